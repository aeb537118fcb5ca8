#pragma once
// Keeping the daemon running for the user: a per-user registration that starts `daemon serve`
// at log-on, without elevation. Where a systemd user manager runs, that is a user unit
// ("torvelin-daemon.service", enabled into default.target); elsewhere an XDG autostart entry
// ("torvelin-daemon.desktop"), which desktop sessions start at log-in. Installing one form
// removes the other, so that log-on never starts two daemons.
//
// Also the shared pieces of autostart entries (the tray's entry uses them): the Exec line of a
// desktop entry and writing or removing an entry.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/command_output.h"

namespace torvelin::logontask {

// The settings the registration's command line is built from. TorvelinPath and Dir are
// required; every other field is left out of the command line when empty.
struct InstallOptions {
  std::string TorvelinPath;  // the program the registration runs
  std::string Dir;           // --dir
  std::string StoreRoot;     // --store
  std::string SecretsRoot;   // --secrets-root
  std::string StateDir;      // --state-dir
  std::string LogDir;        // --log-dir
  std::string Quiet;         // --quiet (a duration already written as text)
  std::string GuardWindow;   // --guard-window (a duration as text)
  bool Recursive = false;    // --recursive
  std::optional<bool> HermesWatch;  // --hermes-watch=true|false when present
  std::string HermesWatchInterval;  // --hermes-watch-interval
  std::string HermesDB;             // --hermes-db

  // "InstallOptions: TorvelinPath is required", else "InstallOptions: Dir is required".
  [[nodiscard]] base::Error Validate() const;
};

class Installer {
 public:
  virtual ~Installer() = default;
  [[nodiscard]] virtual base::Error Install() = 0;
  virtual std::string PlatformLabel() const = 0;
  [[nodiscard]] virtual base::Error Uninstall() = 0;
};

inline constexpr const char* kUnitName = "torvelin-daemon.service";
inline constexpr const char* kAutostartName = "torvelin-daemon.desktop";
inline constexpr const char* kSystemdLabel = "systemd user unit";
inline constexpr const char* kAutostartLabel = "XDG autostart entry";
inline constexpr const char* kDescription =
    "Torvelin cross-agent state portability daemon (per-user; auto-starts at logon).";

// What the installer touches. FromProcess fills it from the running process; tests replace the
// runners so that no real systemctl or daemon is started.
struct Environment {
  std::string ConfigHome;  // $XDG_CONFIG_HOME, else <home>/.config
  bool UserManager = false;  // a systemd user manager is reachable
  // Runs `systemctl --user <args>` and gives its combined output and outcome.
  std::function<platform::CommandOutputResult(const std::vector<std::string>& args)> Systemctl;
  // Starts argv detached from the caller (own session, standard streams on /dev/null).
  std::function<base::Error(const std::vector<std::string>& argv)> StartDetached;

  // home: the user's home directory (used when XDG_CONFIG_HOME is unset or not absolute).
  static Environment FromProcess(const std::string& home);
};

// The registration's arguments after the program: "daemon", "serve", "--dir", Dir, then each set
// option in a fixed order (--store, --secrets-root, --state-dir, --log-dir, --quiet,
// --guard-window, --recursive, --hermes-watch=…, --hermes-watch-interval, --hermes-db).
std::vector<std::string> ArgumentList(const InstallOptions& opts);

// The unit file and the autostart entry for opts (opts must be valid).
std::string UnitFile(const InstallOptions& opts);
std::string AutostartEntry(const InstallOptions& opts);

// Validates opts (its error unchanged) and gives the installer for env: the systemd form when
// env.UserManager, else the autostart form.
base::Result<std::unique_ptr<Installer>> NewInstaller(const InstallOptions& opts, Environment env);

// The absolute path of the running program.
base::Result<std::string> PersistentExecutable();

// --- autostart entries, shared with the tray's installer ---

// The Exec value of a desktop entry that runs argv exactly: arguments with reserved characters
// quoted and escaped as the desktop-entry rules ask, '%' doubled, then the string-value escapes
// applied.
std::string DesktopExecLine(const std::vector<std::string>& argv);
// A desktop-entry string value: backslash, line feed, tab and carriage return escaped.
std::string DesktopValue(const std::string& s);
// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// <home>/.config.
std::string ConfigHome(const std::string& home);
// <config home>/autostart/<name>.
std::string AutostartPath(const std::string& config_home, const std::string& name);
// Writes an entry (0644), creating the autostart folder (0755) when missing.
[[nodiscard]] base::Error WriteAutostartFile(const std::string& path, const std::string& content);
// Removes path; a missing file is success.
[[nodiscard]] base::Error RemoveIfPresent(const std::string& path);

}  // namespace torvelin::logontask
