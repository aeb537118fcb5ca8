// Status queries (which never wait for the engine mutex), the per-agent notes, and the rules
// the engine consults.

#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

base::Time Orchestrator::LastActivity() { return notes_.LastActivity(); }

std::map<std::string, std::string> Orchestrator::AdapterStates() { return notes_.AdapterStates(); }

std::map<std::string, std::string> Orchestrator::AdapterLastErrors() {
  return notes_.AdapterLastErrors();
}

size_t Orchestrator::PendingImports() { return debouncer_ ? debouncer_->Pending() : 0; }

std::vector<SuppressionSnapshot> Orchestrator::Suppressions() {
  return notes_.Suppressions([this](const std::string& agent, const std::string& reason) {
    return SuppressionConditionLive(agent, reason);
  });
}

void Orchestrator::SetRulesEngine(RulesEngine* rules) {
  // Not owned: the caller keeps it alive while the engine runs.
  SetOwnedRulesEngine(std::shared_ptr<RulesEngine>(rules, [](RulesEngine*) {}));
}

void Orchestrator::SetOwnedRulesEngine(std::shared_ptr<RulesEngine> rules) {
  std::lock_guard lock(mu_);
  if (!rules || rules.get() == nullptr) {
    rules_.reset();
  } else {
    rules_ = std::move(rules);
  }
}

base::Error Orchestrator::ReloadRulesFile(const std::string& path) {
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

std::shared_ptr<RulesEngine> Orchestrator::Rules() {
  std::lock_guard lock(mu_);
  return rules_;
}

bool Orchestrator::RulesEngineIsEmpty() {
  auto r = Rules();
  return r != nullptr && r->RuleCount() == 0;
}

bool Orchestrator::ConversationRuleAllowsTarget(const std::string& source_agent,
                                                const std::string& target_agent,
                                                const std::string& branch,
                                                const tcf::Artifact& artifact) {
  auto r = Rules();
  if (r == nullptr) return true;  // without rules every conversation may go everywhere
  std::vector<std::string> agents;
  for (const auto& a : cfg_.Adapters) agents.push_back(a->Name());
  RuleDecision d = r->Evaluate(agents, ruleInputFor(source_agent, branch, artifact));
  return std::find(d.AllowedAgents.begin(), d.AllowedAgents.end(), target_agent) !=
         d.AllowedAgents.end();
}

void Orchestrator::SetSyncGate(std::shared_ptr<const syncgate::Gate> gate) {
  std::lock_guard lock(mu_);
  cfg_.SyncGate = std::move(gate);
}

std::shared_ptr<const syncgate::Gate> Orchestrator::SyncGate() {
  std::lock_guard lock(mu_);
  return cfg_.SyncGate;
}

bool Orchestrator::FanOutEnabled(const std::string& agent) {
  return syncgate::Enabled(SyncGate(), agent);
}

}  // namespace torvelin::syncd
