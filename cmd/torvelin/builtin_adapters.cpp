#include "cmd/torvelin/adapter_builders.h"
#include "cmd/torvelin/root.h"
#include "cmd/torvelin/status_cmd.h"
#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/codex/adapter.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/privatefs/root.h"
#include "internal/secrets/adapter_views.h"
#include "internal/secrets/store.h"

namespace torvelin::cli {

namespace {

// Adapters built for a command keep their one-shot defaults: conversations import in the
// legacy opaque form, no project registry, no forked-mirror repair. Native homes come from the
// constructors ($HOME, and $CODEX_HOME for Codex). An empty secrets_root (the status command,
// which only uses names and discovery) keeps the constructor's own secret store.
base::Result<std::unique_ptr<adapter::Adapter>> buildClaudeCode(const std::string& secrets_root) {
  std::unique_ptr<adapter::claudecode::Adapter> a = adapter::claudecode::Adapter::New();
  if (!secrets_root.empty()) {
    a->SecretsStore = std::make_shared<secrets::AdapterViews>(secrets::Store(secrets_root));
  }
  return std::unique_ptr<adapter::Adapter>(std::move(a));
}

base::Result<std::unique_ptr<adapter::Adapter>> buildCodex(const std::string& secrets_root) {
  auto a = std::make_unique<adapter::codex::Adapter>();
  if (!secrets_root.empty()) {
    a->SecretsStore = std::make_shared<secrets::AdapterViews>(secrets::Store(secrets_root));
  }
  return std::unique_ptr<adapter::Adapter>(std::move(a));
}

}  // namespace

const AdapterBuilders& BuiltinAdapterBuilders() {
  static const AdapterBuilders builders{
      {adapter::claudecode::AgentName, buildClaudeCode},
      {adapter::codex::AdapterName, buildCodex},
  };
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
  auto built = it->second(root);
  if (!built) return built;
  // A running daemon knows this device's cloud identity; events the command appends carry it.
  if (std::string device = cliCloudDeviceID(); !device.empty()) {
    if (auto* s = adapter::Extension<adapter::DeviceIDSetter>(**built)) s->SetDeviceID(device);
  }
  return built;
}

}  // namespace torvelin::cli
