#pragma once
// The target policy: the one decision whether a committed artifact may be written into one
// target agent now, and if not, why. The fan-out and the deferred-write drain both gather the
// facts below (Orchestrator::TargetGateFacts) and ask DecideTarget, so that the same state gives
// the same decision and the same reason on either road.
//
// Who may call: the engine's fan-out, its deferred-write drain and their tests. The decision is
// a pure function of its facts; gathering them (registry, pauses, rules) is the engine's part.

#include "internal/sync/suppression.h"

namespace torvelin::syncd {

// What the rules say about the target: for a conversation the conversation rule on the target's
// branch, for every other kind the artifact's rule decision.
enum class RuleVerdict {
  kAllowed,  // allowed, or no rules engine at all
  kNoRules,  // the rules engine holds no rules, or its decision allows no agent
  kDenied,   // the rules route the artifact elsewhere
};

struct GateFacts {
  // Facts of the artifact, the same for every target.
  bool ConflictUnresolved = false;
  bool ProjectUnregistered = false;  // a project-scoped artifact whose project is not registered
  bool SourceChecked = false;        // not includePrimary and the source agent is named
  bool SourceSwitchOff = false;      // the fan-out gate has the source agent off
  bool SourceBlocked = false;        // the source agent waits for its safety snapshot
  // Facts of the target.
  bool TargetUnavailable = false;   // not configured here, or not available at run time
  bool TargetBlocked = false;       // the target waits for its safety snapshot
  bool TargetSwitchOff = false;     // the fan-out gate has the target off
  bool ProjectOmitsTarget = false;  // the project lists its agents and the target is not one
  bool SkillStrictRefuses = false;  // strict skill mode, a skill, and a target without skills
  bool Paused = false;
  bool Quarantined = false;
  RuleVerdict Rules = RuleVerdict::kAllowed;
};

struct TargetDecision {
  SuppressionReason Reason;  // empty: the write may go ahead
  // The reason holds for every target of the artifact (conflict, project, source agent): the
  // fan-out passes the artifact over without a ledger row per target.
  bool ArtifactWide = false;
  // The write waits in the target's deferred queue instead of being dropped (a safety block).
  bool Defer = false;

  bool Withheld() const { return !Reason.empty(); }
};

// The gates in their one order; the first that refuses decides:
//   conflict_unresolved, project_unregistered, source_sync_disabled, source_adapter_blocked
//   (the artifact-wide ones), then adapter_not_installed, adapter_blocked_safety,
//   target_sync_disabled, project_agent_not_listed, skill_mode_strict, paused, quarantined, and
//   last the rules (no_rules_configured or rules_denied).
TargetDecision DecideTarget(const GateFacts& f);

}  // namespace torvelin::syncd
