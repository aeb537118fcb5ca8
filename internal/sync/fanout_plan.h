#pragma once
// The fan-out's decisions for one artifact, apart from the reads that gather their inputs and
// the writes that carry them out (fanout.cpp): which agents are targets and by which road their
// write goes, and which destinations are written, credited as covered by another write, or passed
// over. Nothing here reads a file, the store or an adapter.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/sync/target_policy.h"
#include "internal/tcf/core/records.h"

namespace torvelin::syncd {

// One planned write of an artifact into a destination file.
struct FanOutPlan {
  adapter::Adapter* Ad = nullptr;
  tcf::Artifact Art;  // as read when planned
  std::string Dest;
  bool Mirror = false;     // the destination is a native mirror
  std::string SourceHash;  // the artifact's last event hash when planned
};

// An agent whose destination is a file another plan (or the source file itself) covers: it is
// credited instead of written. Dest is empty when the source file covers it.
struct FanOutCoTarget {
  std::string ArtifactID;
  std::string Kind;
  std::string Name;
  std::string Dest;
};

// What the fan-out knows of one agent for one artifact before it decides.
struct FanOutTargetFacts {
  bool Listed = true;                  // no target list was given, or it names the agent
  bool Source = false;                 // the agent the change came from
  bool IncludePrimary = false;         // the source agent is a target like any other
  bool Conversation = false;           // the artifact is a conversation
  bool SourceFileIsArtifacts = false;  // the file fanned out is the artifact's own source path
  bool MirrorTarget = false;           // the agent keeps native mirrors
  bool SessionTarget = false;          // the agent writes (or declines) conversation sessions
  bool DocTarget = false;              // the agent keeps conversation documents
  bool Strict = false;                 // every shortfall fails the call; nothing is deferred
  bool CanDefer = false;               // a deferred-write queue takes held writes
};

enum class FanOutRoute {
  kPass,      // not a target of this call, or nothing of the agent takes the artifact
  kWithheld,  // a gate refuses the write: recorded in the ledger
  kSession,   // a conversation session write
  kDoc,       // a conversation document
  kNative,    // the agent's native path (and its mirrors)
};

struct FanOutTargetStep {
  FanOutRoute Route = FanOutRoute::kPass;
  TargetDecision Gate;      // the gate's refusal, for kWithheld
  bool Unsettled = false;   // the refusal defers: the same call would do more later
  bool FailStrict = false;  // a strict call fails on the deferral
  bool Defer = false;       // the write waits in the target's deferred queue
};

// The questions whose answers cost a call (a plug-in agent answers over its pipe), asked only
// when the decision needs them.
struct FanOutTargetAsks {
  std::function<TargetDecision()> Gate;  // the target gates: pauses, quarantine, rules, ...
  std::function<bool()> HandlesFormat;   // the agent takes the artifact's format (or it is unknown)
};

// Decides the road of one agent's write: the gate is asked once the agent is a target of this
// call, the format only for the native road.
FanOutTargetStep PlanFanOutTarget(const FanOutTargetFacts& f, const FanOutTargetAsks& ask);

// The native destinations of one agent's write of an artifact, as its adapter named them.
struct FanOutDestinations {
  adapter::Adapter* Ad = nullptr;
  std::string Name;     // the agent
  bool Source = false;  // the agent the change came from
  std::string SourcePath;
  bool MirrorsOnly = false;
  std::string Native;                // the native path
  std::vector<std::string> Mirrors;  // its native mirrors
  std::string LastHash;              // the artifact's last event hash
};

// Adds a plan per destination not yet planned; a destination that is the source file or that
// another plan holds makes the agent a co-target instead (the source agent's own file credits
// nothing). Empty paths are passed over.
void PlanFanOutDestinations(const FanOutDestinations& d, const tcf::Artifact& art,
                            std::map<std::string, FanOutPlan>& plans,
                            std::vector<FanOutCoTarget>& co_targets);

}  // namespace torvelin::syncd
