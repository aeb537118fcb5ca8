/*
 * Resolves the daemon's state directory and the paths inside it, and edits the settings file
 * there. The functions without a directory argument resolve the default one and hand it to their
 * ...In counterparts, so both ways build a path by the same rule. UpdateSettingsIn takes the
 * directory from its caller and never looks at the environment.
 */
#include "cmd/torvelin/state_dir.h"

#include <cstdlib>

#include "cmd/torvelin/entry.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/daemon/config.h"
#include "internal/daemon/control.h"

namespace torvelin::cli {

base::Result<std::string> DefaultStateDir() {
  const char* env = std::getenv("TORVELIN_STATE_DIR");
  // Copied at once, since a later setenv may invalidate the pointer. The value is used as given,
  // so a relative path stays relative.
  if (env != nullptr && *env != '\0') return std::string(env);
  auto home = UserHomeDir();
  if (!home) return std::unexpected(base::Errorf("resolve home dir: {}", base::W(home.error())));
  return base::filepath::Join({*home, ".torvelin", "state"});
}

std::string ControlSocketIn(const std::string& state_dir) {
  return base::filepath::Join({state_dir, daemon::kControlSocketName});
}

std::string ConfigPathIn(const std::string& state_dir) {
  return base::filepath::Join({state_dir, daemon::kConfigFileName});
}

base::Result<std::string> DaemonControlSocket() {
  TV_ASSIGN_OR_RETURN(std::string dir, DefaultStateDir());
  return ControlSocketIn(dir);
}

base::Result<std::string> DaemonConfigPath() {
  TV_ASSIGN_OR_RETURN(std::string dir, DefaultStateDir());
  return ConfigPathIn(dir);
}

base::Error UpdateSettingsIn(const std::string& state_dir,
                             const std::function<void(daemon::Config&)>& change,
                             const SettingsUpdateTexts& texts) {
  // The directory comes first because config.json lives in it and could not be written on a first
  // run. An Error is true on failure.
  if (base::Error err = base::MkdirAll(state_dir, 0700)) {
    return base::Errorf("{}: {}", texts.Mkdir, base::W(err));
  }
  // The change runs only after a successful read, so a failure after it is the write's.
  bool loaded = false;
  base::Error err = daemon::UpdateConfig(ConfigPathIn(state_dir), [&](daemon::Config& c) {
    loaded = true;
    change(c);
    return base::Error();
  });
  // If the read fails, the callback never ran and loaded is still false, which selects the Load
  // prefix.
  if (err) return base::Errorf("{}: {}", loaded ? texts.Write : texts.Load, base::W(err));
  return {};
}

}  // namespace torvelin::cli
