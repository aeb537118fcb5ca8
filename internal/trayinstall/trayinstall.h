#pragma once
// The tray program's per-user log-in entry: an XDG autostart desktop entry
// ("torvelin-tray.desktop") that desktop sessions start at log-in. Unlike the daemon's
// registration it is never restarted: a user who quits the tray keeps it quit until the next
// log-in.

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/logontask/logontask.h"

namespace torvelin::trayinstall {

// The settings that end up on the tray program's command line.
struct Options {
  std::string TrayPath;             // full path of the tray program; required
  std::string TorvelinPath;         // --torvelin
  base::Duration Interval{};        // --interval when > 0
  std::string LogDir;               // --log-dir
  base::Duration ActiveWindow{};    // --active-window when > 0
  base::Duration PausedThreshold{}; // --paused-threshold when > 0 (accepted, unused by the tray)
  std::string StateDir;             // --state-dir
  std::string ConflictsRoot;        // --conflicts-root

  // "Options: TrayPath is required".
  [[nodiscard]] base::Error Validate() const;
  // The tray arguments in their fixed order, each pair only when set; durations in the
  // hours-minutes-seconds form ("5s", "1m0s").
  std::vector<std::string> ExtraArgs() const;
};

// The same three operations as the daemon's log-on registration.
using Installer = logontask::Installer;

inline constexpr const char* kEntryName = "torvelin-tray.desktop";
inline constexpr const char* kPlatformLabel = "XDG autostart (.desktop)";

// The entry's content for opts.
std::string DesktopEntry(const Options& opts);

// Validates opts (the same error) and gives the installer writing
// <config_home>/autostart/torvelin-tray.desktop.
base::Result<std::unique_ptr<Installer>> New(const Options& opts, const std::string& config_home);

// The tray program: "torvelintray" beside the running program, else on PATH.
base::Result<std::string> ResolveTrayPath(const std::string& self);

}  // namespace torvelin::trayinstall
