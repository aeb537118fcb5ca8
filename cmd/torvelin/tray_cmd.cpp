/*
 * Registers the tray program to start at log-in, removes that entry again, and keeps tray.enabled
 * in the daemon's settings in step. AddTrayCommands ties the options to the caller's TrayFlags,
 * which the install handler reads when it runs. Both handlers build an installer from options and
 * the configuration folder, change the autostart entry first and then the setting through
 * UpdateDaemonConfig. A failure with the entry fails the command; a failure with the setting is
 * reported as a warning and the command still succeeds.
 */
#include "cmd/torvelin/tray_cmd.h"

#include <sys/stat.h>

#include <ostream>

#include "cmd/torvelin/entry.h"
#include "cmd/torvelin/state_dir.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/i18n/catalog.h"
#include "internal/logontask/logontask.h"
#include "internal/trayinstall/trayinstall.h"

namespace torvelin::cli {
namespace {

// The home folder is resolved first because the default configuration folder, ~/.config, lies
// below it.
base::Result<std::string> ConfigHome() {
  TV_ASSIGN_OR_RETURN(std::string home, UserHomeDir());
  return logontask::ConfigHome(home);
}

// Both programs and the configuration folder are resolved before Install() runs, so a missing tray
// program ends the command with no entry written and tray.enabled unchanged.
base::Error RunTrayInstall(Invocation& inv, const TrayFlags& f) {
  auto self = logontask::PersistentExecutable();
  if (!self) {
    return base::Errorf("tray install: locate persistent torvelin executable: {}",
                        base::W(self.error()));
  }
  auto tray = trayinstall::ResolveTrayPath(*self);
  if (!tray) {
    return base::Errorf("tray install: torvelintray not found next to torvelin or on PATH: {}",
                        base::W(tray.error()));
  }
  trayinstall::Options opts;
  opts.TrayPath = *tray;
  // --torvelin replaces just the path handed on to the tray. The tray program itself is still
  // looked up from the running executable, *self.
  opts.TorvelinPath = f.Torvelin.empty() ? *self : f.Torvelin;
  opts.Interval = f.Interval;
  opts.LogDir = f.LogDir;
  opts.ActiveWindow = f.ActiveWindow;
  opts.PausedThreshold = f.PausedThreshold;
  opts.StateDir = f.StateDir;
  opts.ConflictsRoot = f.ConflictsRoot;
  TV_ASSIGN_OR_RETURN_ERR(std::string config_home, ConfigHome());
  TV_ASSIGN_OR_RETURN_ERR(auto inst, trayinstall::New(opts, config_home));
  if (base::Error err = inst->Install()) {
    return base::Errorf("tray install ({}): {}", inst->PlatformLabel(), base::W(err));
  }
  // Comes after Install(), so a failed installation doesn't enable the tray in the settings. By
  // now the entry exists, which is why an error here becomes a warning and the success text still
  // follows.
  if (base::Error err = UpdateDaemonConfig(f.StateDir, [](daemon::Config& c) {
        c.Tray.Enabled = true;
      })) {
    inv.Err << "tray install: WARNING — installed autostart entry but failed to set "
               "tray.enabled in config: "
            << err.Message() << "\n";
  }
  inv.Out << i18n::Tf("cmd_tray_installed_format", inst->PlatformLabel(), *tray);
  return {};
}

// Needs no lookup of the tray program, so the entry can be removed even after torvelintray itself
// is gone.
base::Error RunTrayUninstall(Invocation& inv) {
  trayinstall::Options opts;
  opts.TrayPath = "/placeholder";  // only to satisfy validation
  TV_ASSIGN_OR_RETURN_ERR(std::string config_home, ConfigHome());
  TV_ASSIGN_OR_RETURN_ERR(auto inst, trayinstall::New(opts, config_home));
  if (base::Error err = inst->Uninstall()) {
    return base::Errorf("tray uninstall ({}): {}", inst->PlatformLabel(), base::W(err));
  }
  // uninstall has no --state-dir option; the empty string selects the default state directory.
  if (base::Error err = UpdateDaemonConfig("", [](daemon::Config& c) { c.Tray.Enabled = false; })) {
    inv.Err << "tray uninstall: WARNING — removed autostart entry but failed to set "
               "tray.enabled=false in config: "
            << err.Message() << "\n";
  }
  inv.Out << i18n::Tf("cmd_tray_uninstalled_format", inst->PlatformLabel());
  return {};
}

}  // namespace

base::Error UpdateDaemonConfig(const std::string& state_dir,
                               const std::function<void(daemon::Config&)>& change) {
  std::string dir = state_dir;
  // A given folder is used as it is, and the home folder is not needed then. The lookup, and with
  // it the "locate home" error, applies to an empty state_dir alone.
  if (dir.empty()) {
    auto d = DefaultStateDir();
    if (!d) return base::Errorf("locate home: {}", base::W(d.error()));
    dir = *d;
  }
  // The three texts name the steps in the order they run and become the prefix of the error. A
  // settings file that doesn't parse gives "load config: " and the cause, and is not overwritten.
  return UpdateSettingsIn(dir, change, {"mkdir state dir", "load config", "write config"});
}

// flags must outlive root: the options store pointers into it and the install handler holds a
// reference, both used when the command line is parsed and run, after this function has returned.
void AddTrayCommands(Command& root, TrayFlags& flags) {
  Command& group =
      root.Add("tray", "Manage the Torvelin tray indicator's per-user autostart entry");
  group.Long =
      "`tray install` and `tray uninstall` register or remove a per-user, log-in-only autostart\n"
      "entry for the tray program. This is distinct from `daemon install`: the daemon is\n"
      "registered as an always-running background service, while the tray is a log-in program\n"
      "with a window that you can quit without it coming back.\n\n"
      "On Linux the entry is $XDG_CONFIG_HOME/autostart/torvelin-tray.desktop (default\n"
      "~/.config/autostart/torvelin-tray.desktop).\n\n"
      "Installed packages place torvelintray next to torvelin, which this command prefers;\n"
      "other builds may provide it on the PATH.";
  Command& install = group.Add("install", "Register torvelintray to auto-start at login",
                               ArgRule::Any(),
                               [&flags](Invocation& inv) { return RunTrayInstall(inv, flags); });
  FlagSet& f = install.Flags();
  f.String("torvelin", &flags.Torvelin,
           "path to the torvelin CLI baked into the autostart entry (default: current torvelin "
           "executable)");
  f.Duration("interval", &flags.Interval,
             "polling interval forwarded to torvelintray (0 = tray uses its own default)");
  f.String("log-dir", &flags.LogDir,
           "daemon log directory the tray's 'Open logs' menu reveals (default: ~/.torvelin/logs)");
  f.Duration("active-window", &flags.ActiveWindow,
             "snapshot age below which the tray shows the Active state (0 = default)");
  f.Duration("paused-threshold", &flags.PausedThreshold,
             "deprecated quiet threshold forwarded to torvelintray for compatibility (0 = "
             "default)");
  f.String("state-dir", &flags.StateDir,
           "daemon state directory the tray watches (default: torvelin's own default, "
           "~/.torvelin/state)");
  f.String("conflicts-root", &flags.ConflictsRoot,
           "conflicts store root the tray watches (default: <state-dir>/conflicts)");
  group.Add("uninstall", "Remove the tray indicator's autostart entry", ArgRule::Any(),
            [](Invocation& inv) { return RunTrayUninstall(inv); });
}

}  // namespace torvelin::cli
