#pragma once
// The program-wide settings of the tray, fixed once start-up has finished, and the start-up
// decisions that depend on the state directory: whether the daemon's settings allow the tray and
// the single-instance lock.

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/daemon/pid_lock.h"

namespace torvelin::tray {

struct Settings {
  std::string TorvelinPath;  // the main program, resolved
  std::string StatusPath;    // the program that serves the status feed
  std::string LogDir;        // --log-dir, or ~/.torvelin/logs
  base::Duration Interval{};
  base::Duration ActiveWindow{};
  base::Duration PausedThreshold{};
  // The flags' values, possibly empty: the commands the tray runs get them only when set.
  std::string StateDirFlag;
  std::string ConflictsRootFlag;
  // --state-dir (made absolute) when set, else ~/.torvelin/state; none without a home folder.
  std::optional<std::string> StateDir;
  std::string Home;  // the home folder, "" when unknown
};

// The effective state directory. A relative --state-dir is taken from the working directory, so
// that the lock, the socket and the settings file agree with the commands the tray runs.
std::optional<std::string> EffectiveStateDir(std::string_view state_dir_flag,
                                             std::string_view home);

// The log folder: --log-dir, else .torvelin/logs in the home folder (relative to the working
// directory when there is no home folder).
std::string LogDirFor(std::string_view log_dir_flag, std::string_view home);

// Whether the daemon's settings file (config.json in the state directory) allows the tray. No
// state directory, a missing file, no tray.enabled, or a file that cannot be loaded (logged
// "config load failed: <err> (honoring platform default)") all count as enabled.
bool TrayEnabledByConfig(const std::optional<std::string>& state_dir, base::Logger& log);

// Takes torvelintray.lock in the state directory; "cannot resolve state dir for tray lock"
// without one.
base::Result<daemon::Lock> AcquireInstanceLock(const std::optional<std::string>& state_dir);

}  // namespace torvelin::tray
