/*
 * Works out the tray's state and log directories from flags and home folder, then looks in the
 * state directory for the daemon's settings and the lock file. A state directory that cannot be
 * worked out travels on as an empty optional. The settings check then lets the tray start, while
 * taking the lock fails.
 */
#include "cmd/torvelintray/settings.h"

#include <fmt/format.h>

#include "internal/base/paths.h"
#include "internal/daemon/config.h"

namespace torvelin::tray {

std::optional<std::string> EffectiveStateDir(std::string_view state_dir_flag,
                                             std::string_view home) {
  if (!state_dir_flag.empty()) {
    base::Result<std::string> abs = base::filepath::Abs(state_dir_flag);
    // A flag that cannot be made absolute is used as given, so a set flag never gives nullopt.
    return abs ? *abs : std::string(state_dir_flag);
  }
  if (home.empty()) return std::nullopt;
  return base::filepath::Join({home, ".torvelin", "state"});
}

std::string LogDirFor(std::string_view log_dir_flag, std::string_view home) {
  if (!log_dir_flag.empty()) return std::string(log_dir_flag);
  return base::filepath::Join({home.empty() ? "" : home, ".torvelin", "logs"});
}

bool TrayEnabledByConfig(const std::optional<std::string>& state_dir, base::Logger& log) {
  if (!state_dir) return true;
  base::Result<daemon::Config> cfg =
      daemon::LoadConfig(base::filepath::Join({*state_dir, daemon::kConfigFileName}));
  if (!cfg) {
    log.Info(fmt::format("config load failed: {} (honoring platform default)", cfg.error()));
    return true;
  }
  return cfg->Tray.Enabled.value_or(true);
}

base::Result<daemon::Lock> AcquireInstanceLock(const std::optional<std::string>& state_dir) {
  if (!state_dir) return std::unexpected(base::NewError("cannot resolve state dir for tray lock"));
  return daemon::Acquire(base::filepath::Join({*state_dir, daemon::kTrayLockFileName}));
}

}  // namespace torvelin::tray
