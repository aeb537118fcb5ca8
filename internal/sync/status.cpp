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
    return policy_.SuppressionConditionLive(agent, reason);
  });
}

}  // namespace torvelin::syncd
