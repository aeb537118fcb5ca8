/*
 * Asks the adapters in list order which role a memory path has, and compares two such roles to
 * decide whether one file's text may go into the other.
 */
#include "internal/sync/memory_roles.h"

#include "internal/base/paths.h"

namespace torvelin::syncd {

adapter::MemoryRole MemoryRoleOfPath(const std::vector<std::shared_ptr<adapter::Adapter>>& ads,
                                     const std::string& path) {
  if (!path.empty()) {
    const std::string clean = base::filepath::Clean(path);
    for (const auto& ad : ads) {
      const auto* s = adapter::Extension<adapter::MemoryRoleSource>(*ad);
      if (s == nullptr) continue;
      if (auto role = s->MemoryRoleOf(clean)) return *role;
    }
  }
  return adapter::MemoryRole::kInstructions;
}

bool MemoryRoleAdmits(adapter::MemoryRole from, adapter::MemoryRole to) {
  // Equality alone is not enough: two kAgentOwn files have equal roles, and only the second test
  // refuses that pair.
  return from == to && to != adapter::MemoryRole::kAgentOwn;
}

}  // namespace torvelin::syncd
