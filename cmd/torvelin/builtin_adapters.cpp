#include "cmd/torvelin/adapter_builders.h"
#include "cmd/torvelin/root.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/privatefs/root.h"

namespace torvelin::cli {

const AdapterBuilders& BuiltinAdapterBuilders() {
  // The built-in adapters add their builders here as they join the program.
  static const AdapterBuilders builders;
  return builders;
}

base::Result<std::unique_ptr<adapter::Adapter>> buildAdapter(const AdapterBuilders& builders,
                                                             const std::string& name,
                                                             const std::string& secrets_root) {
  auto it = builders.find(name);
  if (it == builders.end()) {
    if (!IsKnownAgent(name)) {
      return std::unexpected(base::Errorf("unknown adapter {}", base::Quote(name)));
    }
    return std::unexpected(base::Errorf("adapter {} is not part of this build", base::Quote(name)));
  }
  privatefs::DirPolicy policy;
  policy.Access = privatefs::DirPrivate;
  policy.RepairOwned = true;
  policy.AllowExisting = true;
  std::string root = secrets_root;
  if (!base::filepath::IsAbs(root)) {
    auto abs = base::filepath::Abs(root);
    if (!abs) return std::unexpected(abs.error());
    root = *abs;
  }
  if (base::Error err = privatefs::EnsureDir(root, policy)) return std::unexpected(err);
  return it->second(root);
}

}  // namespace torvelin::cli
