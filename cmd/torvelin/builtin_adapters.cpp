#include "cmd/torvelin/adapter_builders.h"
#include "cmd/torvelin/root.h"
#include "cmd/torvelin/status_cmd.h"
#include "internal/agents/registry.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/privatefs/root.h"

namespace torvelin::cli {

AdapterBuilders RegistryAdapterBuilders() {
  // Adapters built for a command keep their one-shot defaults: conversations import in the
  // legacy opaque form, no project registry, no forked-mirror repair. Native homes come from the
  // constructors. An empty secrets_root (the status command, which only uses names and
  // discovery) keeps the constructor's own secret store.
  AdapterBuilders out;
  for (const agents::Agent& a : agents::All()) {
    if (!a.InBuild()) continue;
    out.emplace(std::string(a.ID), [build = a.Build](const std::string& secrets_root) {
      agents::BuildOptions o;
      o.SecretsRoot = secrets_root;
      return base::Result<std::unique_ptr<adapter::Adapter>>(build(o));
    });
  }
  return out;
}

const AdapterBuilders& BuiltinAdapterBuilders() {
  static const AdapterBuilders kBuilders = RegistryAdapterBuilders();
  return kBuilders;
}

base::Result<std::unique_ptr<adapter::Adapter>> BuildAdapter(const AdapterBuilders& builders,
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
  policy.Access = privatefs::kDirPrivate;
  policy.RepairOwned = true;
  policy.AllowExisting = true;
  std::string root = secrets_root;
  if (!base::filepath::IsAbs(root)) {
    auto abs = base::filepath::Abs(root);
    if (!abs) return std::unexpected(abs.error());
    root = *abs;
  }
  if (base::Error err = privatefs::EnsureDir(root, policy)) return std::unexpected(err);
  auto built = it->second(root);
  if (!built) return built;
  // A running daemon knows this device's cloud identity; events the command appends carry it.
  if (std::string device = CliCloudDeviceID(); !device.empty()) {
    if (auto* s = adapter::Extension<adapter::DeviceIDSetter>(**built)) s->SetDeviceID(device);
  }
  return built;
}

}  // namespace torvelin::cli
