#pragma once
// Tool secrets: the environment values that a tool import took out of an agent's MCP settings
// (mcp::ExtractSecrets) are stored as per-artifact values under the tool artifact's ID, each key
// ("server.VARIABLE") doubling as the secret name whose sidecar lists the tools that use it.

#include <map>
#include <string>

#include "internal/adapter/adapter.h"
#include "internal/base/error.h"

namespace torvelin::adapter {

// Extracted secrets: per-tool key -> value.
using ToolSecrets = std::map<std::string, std::string>;

// Removes the tool's stored keys that are not in keep (a key already gone is no failure) and
// unlinks them from the tool. Store is any view with Delete, ListForArtifact and UnlinkToolSecret
// (SecretsWriter, SecretsReconciler).
template <class Store, class Keep>
base::Error PruneStaleToolSecrets(Store& store, const std::string& tool_id, const Keep& keep) {
  auto keys = store.ListForArtifact(tool_id);
  if (!keys) return keys.error();
  for (const auto& key : *keys) {
    if (keep.contains(key)) continue;
    if (auto err = store.Delete(tool_id, key); err && !base::Is(err, base::ErrNotExist)) {
      return base::Errorf("delete stale secret {}: {}", key, base::W(err));
    }
    if (auto err = store.UnlinkToolSecret(key, tool_id)) {
      return base::Errorf("unlink stale secret {}: {}", key, base::W(err));
    }
  }
  return {};
}

// Prunes the keys the tool no longer has, then stores and links every extracted secret. The
// first failure ends the call; the entries written before it stay (RollbackToolSecrets removes
// them).
[[nodiscard]] base::Error WriteToolSecrets(SecretsWriter& store, const std::string& tool_id,
                                           const ToolSecrets& secrets);

// Undoes WriteToolSecrets after a failed import: removes every per-artifact value of the tool and
// unlinks the given keys. Failures are ignored.
void RollbackToolSecrets(SecretsUnlinker& store, const std::string& tool_id,
                         const ToolSecrets& secrets);

}  // namespace torvelin::adapter
