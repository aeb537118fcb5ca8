#pragma once
// `tray install` and `tray uninstall`: the tray program's per-user log-in entry, kept in step
// with `tray.enabled` in the daemon's settings file (the tray exits at start when it is false).

#include <functional>
#include <string>

#include "cmd/torvelin/command.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/daemon/config.h"

namespace torvelin::cli {

struct TrayFlags {
  std::string Torvelin;
  base::Duration Interval{};
  std::string LogDir;
  base::Duration ActiveWindow{};
  base::Duration PausedThreshold{};
  std::string StateDir;
  std::string ConflictsRoot;
};

// Loads config.json in state_dir (empty: the daemon's state directory), applies change and writes
// it back under the settings file's lock, creating the folder owner-only first. Texts:
// "locate home: <cause>", "mkdir state dir: <cause>", "load config: <cause>", "write config:
// <cause>".
[[nodiscard]] base::Error UpdateDaemonConfig(const std::string& state_dir,
                                             const std::function<void(daemon::Config&)>& change);

void AddTrayCommands(Command& root, TrayFlags& flags);

}  // namespace torvelin::cli
