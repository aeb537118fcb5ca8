/*
 * Keeps a tool's stored values and the usage links of its secrets in step. Writing prunes first,
 * then puts each value before its link; rollback drops all the tool's values but unlinks just the
 * given keys.
 */
#include "internal/adapter/tool_secrets.h"

namespace torvelin::adapter {

base::Error WriteToolSecrets(SecretsWriter& store, const std::string& tool_id,
                             const ToolSecrets& secrets) {
  if (auto err = PruneStaleToolSecrets(store, tool_id, secrets)) return err;
  for (const auto& [key, value] : secrets) {
    if (auto err = store.Put(tool_id, key, value)) {
      return base::Errorf("store secret {}: {}", key, base::W(err));
    }
    // Runs after Put, so a failed Put adds no link for that key.
    if (auto err = store.AddUsedByTool(key, tool_id)) {
      return base::Errorf("link secret {}: {}", key, base::W(err));
    }
  }
  return {};
}

void RollbackToolSecrets(SecretsUnlinker& store, const std::string& tool_id,
                         const ToolSecrets& secrets) {
  (void)store.DeleteForArtifact(tool_id);
  for (const auto& [key, value] : secrets) (void)store.UnlinkToolSecret(key, tool_id);
}

}  // namespace torvelin::adapter
