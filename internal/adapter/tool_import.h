#pragma once
// Whether a tool import would change nothing: re-reading an agent's MCP settings that this
// program itself wrote must append no event and leave the stored secrets as they are.

#include <string>

#include "internal/adapter/adapter.h"
#include "internal/adapter/tool_secrets.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace torvelin::tcf {
class Store;
}

namespace torvelin::adapter {

// True when the tool's stored keys are exactly the extracted ones, each holding the extracted
// value. View is any secret-store view with ListForArtifact and Get (SecretsReader,
// SecretsReconciler); their errors are returned.
template <class View>
base::Result<bool> SecretsUnchanged(View& store, const std::string& tool_id,
                                    const ToolSecrets& secrets) {
  auto keys = store.ListForArtifact(tool_id);
  if (!keys) return std::unexpected(keys.error());
  if (keys->size() != secrets.size()) return false;
  for (const auto& key : *keys) {
    auto it = secrets.find(key);
    if (it == secrets.end()) return false;
    auto value = store.Get(tool_id, key);
    if (!value) return std::unexpected(value.error());
    if (*value != it->second) return false;
  }
  return true;
}

// True when the payload equals the tool's last event byte for byte and the stored secrets are
// the extracted ones, or are the extracted ones plus stale extra keys, which are then pruned.
// Errors of the store, of the secret listing and reading in the exact test, and of the pruning
// are returned.
base::Result<bool> ToolImportUnchanged(const tcf::Store& store, SecretsReconciler& secrets_store,
                                       const std::string& tool_id, const base::RawJSON& payload,
                                       const ToolSecrets& secrets);

}  // namespace torvelin::adapter
