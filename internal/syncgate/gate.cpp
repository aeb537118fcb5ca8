/*
 * Looks an agent up in a fixed, shared configuration; the free function settles the null gate
 * first, then asks the agent's entry and the default.
 */
#include "internal/syncgate/gate.h"

namespace torvelin::syncgate {

bool Gate::Enabled(std::string_view agent) const {
  auto it = config_.Agents.find(agent);
  return it != config_.Agents.end() ? it->second : config_.All;
}

std::shared_ptr<const Gate> New(Config config) {
  return std::make_shared<const Gate>(std::move(config));
}

bool Enabled(const std::shared_ptr<const Gate>& gate, std::string_view agent) {
  return gate == nullptr || gate->Enabled(agent);
}

}  // namespace torvelin::syncgate
