// Status queries (which never wait for the engine mutex), the per-agent notes, and the rules
// the engine consults.

#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

std::vector<SuppressionSnapshot> Orchestrator::Suppressions() {
  return notes_.Suppressions([this](const std::string& agent, const std::string& reason) {
    return policy_.SuppressionConditionLive(agent, reason);
  });
}

}  // namespace torvelin::syncd
