#pragma once
// The target policy: the one decision whether a committed artifact may be written into one
// target agent now, and if not, why. The fan-out, the deferred-write drain and the one-shot
// export all gather the facts below (TargetPolicy::ArtifactGateFacts, TargetGateFacts) and ask
// DecideTarget, so that the same state gives the same decision and the same reason on every road.
// The policy also holds what the facts are read from that can change while the engine runs: the
// rules and the fan-out gate (the per-agent switches).
//
// Who may call: DecideTarget is a pure function of its facts, for anyone. TargetPolicy: the
// engine's writer, deferred queue and loops, the Orchestrator (a reload sets the rules and the
// gate) and tests.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/sync/engine_config.h"
#include "internal/sync/rules.h"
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

class AgentNotes;
class Discoveries;
class EngineCore;

class TargetPolicy {
 public:
  TargetPolicy(EngineCore& core, AgentNotes& notes, Discoveries& discoveries);

  // ---- the decision ----
  // The policy's decision for a write of the artifact into target now, every fact gathered.
  TargetDecision DecideTargetFor(const std::string& target, const std::string& source,
                                 bool include_primary, const tcf::Artifact& art);
  // The same as (reason, withheld).
  std::pair<SuppressionReason, bool> DeferredMaterializationTargetWithheld(
      const std::string& target, const std::string& source, bool include_primary,
      const tcf::Artifact& artifact);
  // The artifact's own facts: conflict (when asked), project registration and the source
  // agent's switch and block; project receives the registered entry.
  GateFacts ArtifactGateFacts(const std::string& source, bool include_primary,
                              const tcf::Artifact& art, bool check_conflict,
                              std::optional<project::Entry>* project);
  // The target's facts on top of those: decision is the artifact's rule decision when the
  // caller has it (the fan-out), null to evaluate it for the target's branch.
  GateFacts TargetGateFacts(GateFacts f, const std::string& target,
                            adapter::Adapter* target_adapter, const std::string& source,
                            const tcf::Artifact& art, const std::optional<project::Entry>& project,
                            const RuleDecision* decision);
  // Whether the condition of a withheld write still holds: (live, known reason).
  std::pair<bool, bool> SuppressionConditionLive(const std::string& agent,
                                                 const std::string& reason);

  // ---- the rules ----
  void SetRulesEngine(RulesEngine* rules);  // not owned
  // Replaces the rules by an owned engine (a reload of the rules file).
  void SetOwnedRulesEngine(std::shared_ptr<RulesEngine> rules);
  // Reloads the rules file; a refused file leaves the current rules in force and is returned.
  [[nodiscard]] base::Error ReloadRulesFile(const std::string& path);
  std::shared_ptr<RulesEngine> Rules();
  bool RulesEngineIsEmpty();
  bool ConversationRuleAllowsTarget(const std::string& source_agent,
                                    const std::string& target_agent, const std::string& branch,
                                    const tcf::Artifact& artifact);

  // ---- the fan-out gate ----
  void SetSyncGate(std::shared_ptr<const syncgate::Gate> gate);
  std::shared_ptr<const syncgate::Gate> SyncGate();
  bool FanOutEnabled(const std::string& agent);

 private:
  EngineCore& core_;
  const Config& cfg_;
  base::Clock* clock_;
  AgentNotes& notes_;
  Discoveries& discoveries_;

  std::mutex mu_;  // guards the two below
  std::shared_ptr<RulesEngine> rules_;
  std::shared_ptr<const syncgate::Gate> sync_gate_;
};

}  // namespace torvelin::syncd
