/*
 * Decides whether a tool import can be skipped, comparing the payload first and the secrets only
 * when it is equal. A changed payload therefore returns before anything is pruned.
 */
#include "internal/adapter/tool_import.h"

#include "internal/adapter/opaque.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter {

namespace {

// The stored keys cover every extracted key with its value; extra stored keys are allowed. Any
// failure answers false.
bool StoredIsSupersetOf(SecretsReconciler& store, const std::string& tool_id,
                        const ToolSecrets& secrets) {
  auto keys = store.ListForArtifact(tool_id);
  if (!keys) return false;
  size_t matched = 0;
  for (const auto& key : *keys) {
    auto it = secrets.find(key);
    if (it == secrets.end()) continue;
    auto value = store.Get(tool_id, key);
    if (!value || *value != it->second) return false;
    ++matched;
  }
  // Keys not extracted were skipped, so the count shows whether one is absent: stored {A, B}
  // against extracted {A} gives 1 of 1, stored {A} against {A, B} only 1 of 2.
  return matched == secrets.size();
}

}  // namespace

base::Result<bool> ToolImportUnchanged(const tcf::Store& store, SecretsReconciler& secrets_store,
                                       const std::string& tool_id, const base::RawJSON& payload,
                                       const ToolSecrets& secrets) {
  auto same_payload = EventPayloadUnchanged(store, tcf::kKindTool, tool_id, payload);
  if (!same_payload) return std::unexpected(same_payload.error());
  if (!*same_payload) return false;
  auto exact = SecretsUnchanged(secrets_store, tool_id, secrets);
  if (!exact) return std::unexpected(exact.error());
  if (*exact) return true;
  // Stale keys may go only once every extracted one is known to be stored with its value;
  // otherwise false leaves the secrets untouched.
  if (!StoredIsSupersetOf(secrets_store, tool_id, secrets)) return false;
  if (auto err = PruneStaleToolSecrets(secrets_store, tool_id, secrets)) {
    return std::unexpected(err);
  }
  return true;
}

}  // namespace torvelin::adapter
