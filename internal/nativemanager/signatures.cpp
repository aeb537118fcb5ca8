// The roots signatures the safety pass last decided each agent with.

#include "internal/nativemanager/manager.h"
#include "internal/nativeroots/roots.h"

namespace torvelin::nativemanager {

namespace {

// The signature of the agent's roots under this one discovery; empty when it has none.
std::string SignatureOf(const std::string& agent, const adapter::Discovery& discovery) {
  const std::vector<AgentRoots> roots =
      nativeroots::AgentRootsFromDiscoveries({{agent, discovery}});
  return roots.empty() ? std::string() : nativeroots::AgentRootSignature(roots.front());
}

}  // namespace

DecidedSignatures::DecidedSignatures(const std::vector<AgentRoots>& startup) {
  base::MutexLock lock(mu_);
  for (const AgentRoots& r : startup) signatures_[r.Name] = nativeroots::AgentRootSignature(r);
}

bool DecidedSignatures::Covers(const std::string& agent,
                               const adapter::Discovery& discovery) const {
  const std::string now = SignatureOf(agent, discovery);
  base::MutexLock lock(mu_);
  auto it = signatures_.find(agent);
  return it != signatures_.end() && it->second == now;
}

void DecidedSignatures::Record(const std::string& agent, const adapter::Discovery& discovery) {
  // An agent without roots is recorded too (with the empty signature): one pass decided it, and
  // its later discovery changes without roots need none.
  const std::string now = SignatureOf(agent, discovery);
  base::MutexLock lock(mu_);
  signatures_[agent] = now;
}

}  // namespace torvelin::nativemanager
