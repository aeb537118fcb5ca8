#pragma once
// Where every command finds the daemon's state directory, so that a command and the daemon it
// talks to never disagree: TORVELIN_STATE_DIR when it is set and not empty, else
// <home>/.torvelin/state. Commands with a --state-dir flag take this as the flag's default.

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/daemon/config.h"

namespace torvelin::cli {

// The state directory; "resolve home dir: <cause>" when the variable is unset or empty and the
// home directory cannot be found.
base::Result<std::string> DefaultStateDir();
// DefaultStateDir joined with "torvelind.sock" and "config.json"; its error unchanged.
base::Result<std::string> DaemonControlSocket();
base::Result<std::string> DaemonConfigPath();

// The control socket and the settings file inside a given state directory.
std::string ControlSocketIn(const std::string& state_dir);
std::string ConfigPathIn(const std::string& state_dir);

// The prefixes put before ": <cause>" when a step of UpdateSettingsIn fails.
struct SettingsUpdateTexts {
  std::string Mkdir;  // creating the state directory
  std::string Load;   // reading or parsing config.json
  std::string Write;  // writing it back
};
// Creates state_dir owner-only (0700) when missing, then applies change to its config.json under
// the settings file's lock; every other setting stays as loaded.
[[nodiscard]] base::Error UpdateSettingsIn(const std::string& state_dir,
                                           const std::function<void(daemon::Config&)>& change,
                                           const SettingsUpdateTexts& texts);

}  // namespace torvelin::cli
