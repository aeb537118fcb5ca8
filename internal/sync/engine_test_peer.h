#pragma once
// The tests' way into the engine's parts. The Orchestrator shows its callers only its
// operations; a test (or a benchmark) of a part reaches the part through this peer.
//
// Who may call: tests and benchmarks only.

#include <utility>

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
  // The engine's own entries and loop steps, for tests that drive them one at a time.
  template <class... A>
  static decltype(auto) OnSettled(Orchestrator& o, A&&... a) {
    return o.OnSettled(std::forward<A>(a)...);
  }
  template <class... A>
  static decltype(auto) HandleScanEvent(Orchestrator& o, A&&... a) {
    return o.HandleScanEvent(std::forward<A>(a)...);
  }
  template <class... A>
  static decltype(auto) ScanRootRecursive(Orchestrator& o, A&&... a) {
    return o.ScanRootRecursive(std::forward<A>(a)...);
  }
  template <class... A>
  static decltype(auto) ScanNativeRoots(Orchestrator& o, A&&... a) {
    return o.ScanNativeRoots(std::forward<A>(a)...);
  }
  static ImportScanCache& ScanCache(Orchestrator& o) { return o.ScanCache(); }
  template <class... A>
  static decltype(auto) MarkHotSession(Orchestrator& o, A&&... a) {
    return o.MarkHotSession(std::forward<A>(a)...);
  }
  template <class... A>
  static decltype(auto) RefreshRuntimeAdapterDiscovery(Orchestrator& o, A&&... a) {
    return o.RefreshRuntimeAdapterDiscovery(std::forward<A>(a)...);
  }
  template <class... A>
  static decltype(auto) ConvergenceSweepOnce(Orchestrator& o, A&&... a) {
    return o.ConvergenceSweepOnce(std::forward<A>(a)...);
  }
  template <class... A>
  static decltype(auto) MarkConvergenceBaseline(Orchestrator& o, A&&... a) {
    return o.MarkConvergenceBaseline(std::forward<A>(a)...);
  }
  template <class... A>
  static decltype(auto) ReadmitStuckMaterializations(Orchestrator& o, A&&... a) {
    return o.ReadmitStuckMaterializations(std::forward<A>(a)...);
  }
  template <class... A>
  static decltype(auto) QueueForkedOriginSessions(Orchestrator& o, A&&... a) {
    return o.QueueForkedOriginSessions(std::forward<A>(a)...);
  }
  static ConvergenceState ConvergenceSnapshot(Orchestrator& o) { return o.ConvergenceSnapshot(); }
};

}  // namespace torvelin::syncd
