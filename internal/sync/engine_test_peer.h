#pragma once
// The tests' way into the engine's parts. The Orchestrator shows its callers only its
// operations; a test (or a benchmark) of a part reaches the part through this peer.
//
// Who may call: tests and benchmarks only.

#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

struct EngineTestPeer {
  static EngineCore& Core(Orchestrator& o) { return o.core_; }
  static AgentNotes& Notes(Orchestrator& o) { return o.notes_; }
  static syncd::Discoveries& Discoveries(Orchestrator& o) { return o.discoveries_; }
  static TargetPolicy& Policy(Orchestrator& o) { return o.policy_; }
  static DestFingerprints& Fingerprints(Orchestrator& o) { return o.fingerprints_; }
  static syncd::Importer& Importer(Orchestrator& o) { return o.importer_; }
  static syncd::Writer& Writer(Orchestrator& o) { return o.writer_; }
  static DeferredQueue& Deferred(Orchestrator& o) { return o.deferred_; }
  static std::vector<SuppressionSnapshot> Suppressions(Orchestrator& o) { return o.Suppressions(); }
};

}  // namespace torvelin::syncd
