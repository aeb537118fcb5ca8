#pragma once
// The secret store as the adapter framework sees it: one object serving the four narrow views
// (reader, unlinker, reconciler, writer) over a Store.

#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/base/paths.h"
#include "internal/secrets/store.h"

namespace torvelin::secrets {

class AdapterViews final : public adapter::SecretsReader,
                           public adapter::SecretsUnlinker,
                           public adapter::SecretsReconciler,
                           public adapter::SecretsWriter {
 public:
  explicit AdapterViews(Store store) : store_(std::move(store)) {}

  const Store& GetStore() const { return store_; }

  base::Result<std::string> Get(const std::string& artifact_id, const std::string& key) override {
    return store_.Get(artifact_id, key);
  }
  base::Result<std::vector<std::string>> ListForArtifact(const std::string& artifact_id) override {
    return store_.ListForArtifact(artifact_id);
  }
  base::Error DeleteForArtifact(const std::string& artifact_id) override {
    return store_.DeleteForArtifact(artifact_id);
  }
  base::Error UnlinkToolSecret(const std::string& name, const std::string& tool_id) override {
    return store_.UnlinkToolSecret(name, tool_id);
  }
  base::Error Delete(const std::string& artifact_id, const std::string& key) override {
    return store_.Delete(artifact_id, key);
  }
  base::Error AddUsedByTool(const std::string& name, const std::string& tool_id) override {
    return store_.AddUsedByTool(name, tool_id);
  }
  base::Error Put(const std::string& artifact_id, const std::string& key,
                  const std::string& value) override {
    return store_.Put(artifact_id, key, value);
  }

 private:
  Store store_;
};

// The views over the secret store of the account whose home folder is home
// (home/.torvelin/secrets); null without a home. A store that cannot be set up fails on first use.
inline std::shared_ptr<AdapterViews> HomeAdapterViews(const std::string& home) {
  if (home.empty()) return nullptr;
  Store store(base::filepath::Join({home, ".torvelin", "secrets"}));
  (void)store.Init();  // a failure shows on first use of the store
  return std::make_shared<AdapterViews>(std::move(store));
}

}  // namespace torvelin::secrets
