#include "cmd/torvelin/state_dir.h"

#include <cstdlib>

#include "cmd/torvelin/entry.h"
#include "internal/base/paths.h"
#include "internal/daemon/config.h"
#include "internal/daemon/control.h"

namespace torvelin::cli {

base::Result<std::string> defaultStateDir() {
  const char* env = std::getenv("TORVELIN_STATE_DIR");
  if (env != nullptr && *env != '\0') return std::string(env);
  auto home = UserHomeDir();
  if (!home) return std::unexpected(base::Errorf("resolve home dir: {}", base::W(home.error())));
  return base::filepath::Join({*home, ".torvelin", "state"});
}

std::string controlSocketIn(const std::string& state_dir) {
  return base::filepath::Join({state_dir, daemon::kControlSocketName});
}

std::string configPathIn(const std::string& state_dir) {
  return base::filepath::Join({state_dir, daemon::kConfigFileName});
}

base::Result<std::string> daemonControlSocket() {
  TV_ASSIGN_OR_RETURN(std::string dir, defaultStateDir());
  return controlSocketIn(dir);
}

base::Result<std::string> daemonConfigPath() {
  TV_ASSIGN_OR_RETURN(std::string dir, defaultStateDir());
  return configPathIn(dir);
}

}  // namespace torvelin::cli
