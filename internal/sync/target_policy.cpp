/*
 * Decides whether a write of an artifact into an agent goes ahead or is withheld, and for which
 * reason. Facts are gathered first, about the artifact and its source and then about the one
 * target, and a function with no state of its own turns them into a decision. The gathering runs
 * in two stages, so an artifact refused as a whole costs no lookups for the target. The rules
 * engine and the sync gate can be replaced while decisions are being made, so both are held as
 * shared pointers and copied out under a mutex. A last query tells the status views whether a
 * recorded reason still holds.
 */
#include "internal/sync/target_policy.h"

#include <algorithm>

#include "internal/sync/agent_notes.h"
#include "internal/sync/discoveries.h"
#include "internal/sync/engine_core.h"

namespace torvelin::syncd {

// The first fact that holds names the reason, so the order of the tests is part of the result: a
// target that is both paused and denied by the rules is reported as paused. Facts that refuse the
// artifact for every target come before those about one target. Only a blocked target sets the
// third member of the decision.
TargetDecision DecideTarget(const GateFacts& f) {
  auto artifact_wide = [](const char* r) { return TargetDecision{r, true, false}; };
  auto target = [](const char* r) { return TargetDecision{r, false, false}; };
  if (f.ConflictUnresolved) return artifact_wide(reasons::kConflictUnresolved);
  if (f.ProjectUnregistered) return artifact_wide(reasons::kProjectUnregistered);
  if (f.SourceChecked && f.SourceSwitchOff) return artifact_wide(reasons::kSourceSyncDisabled);
  if (f.SourceChecked && f.SourceBlocked) return artifact_wide(reasons::kSourceAdapterBlocked);
  if (f.TargetUnavailable) return target(reasons::kAdapterNotInstalled);
  if (f.TargetBlocked) return TargetDecision{reasons::kAdapterBlockedSafety, false, true};
  if (f.TargetSwitchOff) return target(reasons::kTargetSyncDisabled);
  if (f.ProjectOmitsTarget) return target(reasons::kProjectAgentNotListed);
  if (f.SkillStrictRefuses) return target(reasons::kSkillModeStrict);
  if (f.Paused) return target(reasons::kPaused);
  if (f.Quarantined) return target(reasons::kQuarantined);
  switch (f.Rules) {
    case RuleVerdict::kAllowed:
      return {};
    case RuleVerdict::kNoRules:
      return target(reasons::kNoRulesConfigured);
    case RuleVerdict::kDenied:
      return target(reasons::kRulesDenied);
  }
  return {};
}

}  // namespace torvelin::syncd

// ---- the engine's facts for the policy ----

namespace torvelin::syncd {

TargetPolicy::TargetPolicy(EngineCore& core, AgentNotes& notes, Discoveries& discoveries)
    : core_(core),
      cfg_(core.Cfg()),
      clock_(&core.Clock()),
      notes_(notes),
      discoveries_(discoveries),
      sync_gate_(cfg_.SyncGate) {
  // The no-op deleter leaves ownership with whoever filled the config, so that engine must outlive
  // its use here.
  if (cfg_.Rules != nullptr) rules_ = std::shared_ptr<RulesEngine>(cfg_.Rules, [](RulesEngine*) {});
}

TargetDecision TargetPolicy::DecideTargetFor(const std::string& target, const std::string& source,
                                             bool include_primary, const tcf::Artifact& art) {
  std::optional<project::Entry> proj;
  GateFacts f = ArtifactGateFacts(source, include_primary, art, true, &proj);
  // With only the artifact's facts filled in, a refusal here already stands for any target, and
  // the target's own facts are not looked up.
  if (!DecideTarget(f).Withheld()) {
    f = TargetGateFacts(f, target, core_.AdapterNamed(target), source, art, proj, nullptr);
  }
  return DecideTarget(f);
}

// The project entry is handed back through the pointer only when the project is registered, so the
// target stage can read its agent list without a second lookup. An artifact outside project scope,
// or one with an empty project ID, is never marked unregistered.
GateFacts TargetPolicy::ArtifactGateFacts(const std::string& source, bool include_primary,
                                          const tcf::Artifact& art, bool check_conflict,
                                          std::optional<project::Entry>* project) {
  GateFacts f;
  f.ConflictUnresolved = check_conflict && core_.InUnresolvedConflict(art.ArtifactID);
  if (cfg_.Projects != nullptr && art.Scope == tcf::kScopeProject && art.Project &&
      !art.Project->ID.empty()) {
    auto entry = cfg_.Projects->Get(art.Project->ID);
    f.ProjectUnregistered = !entry;
    if (entry && project != nullptr) *project = std::move(*entry);
  }
  // The source's switch and block count only when include_primary is false and a source is named;
  // otherwise both facts stay unset and DecideTarget passes over them.
  f.SourceChecked = !include_primary && !source.empty();
  if (f.SourceChecked) {
    f.SourceSwitchOff = !FanOutEnabled(source);
    f.SourceBlocked = core_.AdapterBlocked(source).second;
  }
  return f;
}

// Takes the artifact's facts by value and adds the target's. A non-null decision is used as it
// stands, which spares an evaluation; conversations ignore it and ask the rules themselves.
GateFacts TargetPolicy::TargetGateFacts(GateFacts f, const std::string& target,
                                        adapter::Adapter* target_adapter, const std::string& source,
                                        const tcf::Artifact& art,
                                        const std::optional<project::Entry>& project,
                                        const RuleDecision* decision) {
  f.TargetUnavailable = target_adapter == nullptr || !discoveries_.AdapterAvailable(target);
  f.TargetBlocked = core_.AdapterBlocked(target).second;
  f.TargetSwitchOff = !FanOutEnabled(target);
  // An empty agent list restricts nothing. A local project listing only "a" withholds target "b"
  // as project_agent_not_listed.
  if (project && project->EffectiveScope() == "local" && !project->Agents.empty()) {
    f.ProjectOmitsTarget =
        std::find(project->Agents.begin(), project->Agents.end(), target) == project->Agents.end();
  }
  // One clock reading serves both tests, so pause and quarantine are judged at the same instant.
  const base::Time now = clock_->Now();
  f.Paused = cfg_.Pauses != nullptr && cfg_.Pauses->IsPaused(target, now).Paused;
  f.Quarantined = cfg_.Quarantine != nullptr && cfg_.Quarantine->IsQuarantined(target, now);
  // The rules are asked only when every cheaper gate let the target through.
  if (DecideTarget(f).Withheld()) return f;
  const std::string branch = SelectedBranchForAgent(target, art);
  if (art.Kind == tcf::kKindConversation) {
    if (!ConversationRuleAllowsTarget(source, target, branch, art)) {
      f.Rules = RulesEngineIsEmpty() ? RuleVerdict::kNoRules : RuleVerdict::kDenied;
    }
    return f;
  }
  // This copy is used for both the evaluation and the rule count below, so a reload in between
  // cannot mix two rule sets.
  auto rules = Rules();
  if (rules == nullptr) return f;
  RuleDecision evaluated;
  if (decision == nullptr) {
    // Every configured agent is passed, not just the target, because the test below tells an empty
    // allowed list from one that merely lacks the target.
    std::vector<std::string> agents;
    for (const auto& a : cfg_.Adapters) agents.push_back(a->Name());
    evaluated = rules->Evaluate(agents, RuleInputFor(source, branch, art));
    decision = &evaluated;
  }
  const auto& allowed = decision->AllowedAgents;
  // If the list holds only "a", target "b" is denied; if the list is empty, the verdict is
  // kNoRules, whatever the rule count.
  if (std::find(allowed.begin(), allowed.end(), target) == allowed.end()) {
    f.Rules =
        allowed.empty() || rules->RuleCount() == 0 ? RuleVerdict::kNoRules : RuleVerdict::kDenied;
  }
  // DecideTarget tests this before the rules' verdict, so a strict skill is reported as
  // skill_mode_strict even when the rules also leave the target out.
  f.SkillStrictRefuses = decision->SkillMode == "strict" && art.Kind == tcf::kKindSkill &&
                         target_adapter != nullptr &&
                         !target_adapter->Capabilities().Artifacts.Skill;
  return f;
}

// ---- the rules and the fan-out gate ----

std::pair<SuppressionReason, bool> TargetPolicy::DeferredMaterializationTargetWithheld(
    const std::string& target, const std::string& source, bool include_primary,
    const tcf::Artifact& art) {
  TargetDecision d = DecideTargetFor(target, source, include_primary, art);
  return {d.Reason, d.Withheld()};
}

void TargetPolicy::SetRulesEngine(RulesEngine* rules) {
  // Not owned: the caller keeps it alive while the engine runs.
  SetOwnedRulesEngine(std::shared_ptr<RulesEngine>(rules, [](RulesEngine*) {}));
}

void TargetPolicy::SetOwnedRulesEngine(std::shared_ptr<RulesEngine> rules) {
  std::lock_guard lock(mu_);
  // A null engine passed to SetRulesEngine arrives as a pointer that tests false and clears the
  // rules.
  if (!rules || rules.get() == nullptr) {
    rules_.reset();
  } else {
    rules_ = std::move(rules);
  }
}

base::Error TargetPolicy::ReloadRulesFile(const std::string& path) {
  // The file is loaded in full before anything is swapped, so a failed load leaves the current
  // engine in use.
  auto loaded = LoadRulesFile(path);
  if (!loaded) {
    if (cfg_.Logger != nullptr) {
      cfg_.Logger->Warn("sync: rules file refused; keeping the previous rules",
                        {{"path", path}, {"err", loaded.error()}});
    }
    return loaded.error();
  }
  SetOwnedRulesEngine(std::move(*loaded));
  return {};
}

// The lock covers only the pointer copy. For an owned engine, the caller's copy keeps it alive
// through an evaluation even if a reload replaces it meanwhile.
std::shared_ptr<RulesEngine> TargetPolicy::Rules() {
  std::lock_guard lock(mu_);
  return rules_;
}

// No engine at all is not the same as an engine with zero rules: only the latter counts as empty.
bool TargetPolicy::RulesEngineIsEmpty() {
  auto r = Rules();
  return r != nullptr && r->RuleCount() == 0;
}

bool TargetPolicy::ConversationRuleAllowsTarget(const std::string& source_agent,
                                                const std::string& target_agent,
                                                const std::string& branch,
                                                const tcf::Artifact& artifact) {
  auto r = Rules();
  if (r == nullptr) return true;  // without rules every conversation may go everywhere
  std::vector<std::string> agents;
  for (const auto& a : cfg_.Adapters) agents.push_back(a->Name());
  RuleDecision d = r->Evaluate(agents, RuleInputFor(source_agent, branch, artifact));
  return std::find(d.AllowedAgents.begin(), d.AllowedAgents.end(), target_agent) !=
         d.AllowedAgents.end();
}

void TargetPolicy::SetSyncGate(std::shared_ptr<const syncgate::Gate> gate) {
  std::lock_guard lock(mu_);
  sync_gate_ = std::move(gate);
}

std::shared_ptr<const syncgate::Gate> TargetPolicy::SyncGate() {
  std::lock_guard lock(mu_);
  return sync_gate_;
}

bool TargetPolicy::FanOutEnabled(const std::string& agent) {
  return syncgate::Enabled(SyncGate(), agent);
}

// The second value is false when the reason cannot be judged from the agent alone, as with
// rules_denied or conflict_unresolved; the first value then says nothing about the condition.
std::pair<bool, bool> TargetPolicy::SuppressionConditionLive(const std::string& agent,
                                                             const std::string& reason) {
  if (agent.empty()) return {false, false};
  const base::Time now = clock_->Now();
  if (reason == reasons::kPaused) {
    return {cfg_.Pauses != nullptr && cfg_.Pauses->IsPaused(agent, now).Paused, true};
  }
  if (reason == reasons::kQuarantined) {
    return {cfg_.Quarantine != nullptr && cfg_.Quarantine->IsQuarantined(agent, now), true};
  }
  if (reason == reasons::kNoRulesConfigured) return {RulesEngineIsEmpty(), true};
  if (reason == reasons::kSourceSyncDisabled || reason == reasons::kTargetSyncDisabled) {
    return {SyncGate() != nullptr && !FanOutEnabled(agent), true};
  }
  if (reason == reasons::kAdapterNotInstalled) {
    // An agent missing from the configured adapters counts as not installed, and its availability
    // is not asked.
    bool configured = false;
    for (const auto& a : cfg_.Adapters) configured = configured || a->Name() == agent;
    return {!configured || !discoveries_.AdapterAvailable(agent), true};
  }
  if (reason == reasons::kAdapterBlockedSafety || reason == reasons::kSourceAdapterBlocked) {
    return {core_.AdapterBlocked(agent).second, true};
  }
  if (reason == reasons::kNativeFileRefused) return {notes_.HasRefusedFiles(agent), true};
  if (reason == reasons::kSecretSyncOff) return {notes_.HasWithheldSecrets(agent), true};
  return {false, false};
}

}  // namespace torvelin::syncd
