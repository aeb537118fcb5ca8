#pragma once
// The start-up of `daemon serve`: the composition root that builds every part of the daemon in
// one fixed order, each from the parts built before it, hands them to the serve loop and closes
// them again, the last built first. A failure of the settings file, the layered configuration,
// the PID lock, the log, the canonical store, the secret store's root, the conflict store, the
// project registry, the engine or the control socket ends the start with its error; every other
// failure is logged and the part is left out.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/daemon/adapter_set.h"
#include "internal/daemon/config.h"
#include "internal/daemon/elevation.h"
#include "internal/daemon/serve.h"
#include "internal/daemon/service.h"

namespace torvelin::project {
class Registry;
}

namespace torvelin::daemon {

class RemoteParts;

// The options of `daemon serve` with their defaults (paths are filled by the command layer).
struct ServeFlags {
  std::string StateDir;
  std::string LogDir;
  std::string Dir;
  std::string Store;
  std::string SecretsRoot;
  base::Duration Quiet = std::chrono::milliseconds(500);
  base::Duration GuardWindow = std::chrono::seconds(5);
  bool Recursive = false;
  std::string PluginsDir;
  bool HermesWatch = true;
  base::Duration HermesWatchInterval = std::chrono::seconds(5);
  std::string HermesDB;
  int64_t SnapshotCadenceConv = 100;
  int64_t SnapshotCadenceMem = 50;
  int64_t SnapshotCadenceSkill = 50;
  int64_t SnapshotCadenceTool = 50;
  base::Duration SnapshotMaxAgeConv = std::chrono::hours(24);
  base::Duration SnapshotMaxAgeMem = std::chrono::hours(168);
  base::Duration SnapshotMaxAgeSkill = std::chrono::hours(168);
  base::Duration SnapshotMaxAgeTool = std::chrono::hours(168);
  double StoreHighWatermarkGB = 0;
  std::vector<std::string> ConfigSet;
  base::Duration ProjectScanInterval = std::chrono::hours(1);
  std::vector<std::string> ProjectScanRoots;
  int64_t ProjectScanMaxDepth = 6;
  int64_t BranchAutoArchiveAfterDays = 90;
  base::Duration BranchAutoArchiveInterval = std::chrono::hours(24);
  bool NoInitialBackup = false;
  bool WindowsDetachConsole = false;
};

// Whether the option of that long name was given on the command line.
using FlagGiven = std::function<bool(std::string_view name)>;

// Lets config.json fill the options the command line did not give: texts when not empty,
// durations and numbers when above 0, recursive and hermesWatch only when true.
void ApplyConfigToFlags(ServeFlags& flags, const Config& cfg, const FlagGiven& given);

// What the daemon's built-in adapters need from the program: the adapters compiled in, in the
// fixed order, each set up for the daemon (canonical conversations, the secret store at
// secrets_root), and the hand-over of the project registry once it is open.
struct BuiltinAdapterFactory {
  std::function<std::vector<AdapterPtr>(const std::string& secrets_root,
                                        bool repair_forked_mirrors)>
      Build;
  std::function<void(adapter::Adapter&, const project::Registry*)> SetRegistry;
};

// What the start-up takes from the program besides the options.
struct StartupEnv {
  BuiltinAdapterFactory Adapters;
  ElevationCheck Elevated = DefaultElevationCheck();
  std::ostream* Err = nullptr;  // the command's error stream
  std::vector<std::string> Env;  // NAME=value
  // Ends on SIGINT or SIGTERM (the command layer's signal context).
  base::Context Signals;
  // Where the service manager's socket is named (NOTIFY_SOCKET); null: none.
  const char* NotifySocket = nullptr;
  std::function<const char*(const char*)> GetenvFn;
  std::string Executable;  // this program, for the tray companion
  std::string RulesPath;  // the user rules file (rules.toml in the data directory)
  std::unique_ptr<ServiceNotifier> Notifier;  // null: systemd's
  // The factory of the remote stack's parts; null in a build without them, where a configured
  // remote plug-in is logged and the daemon runs local only.
  RemoteParts* Remote = nullptr;
  base::Clock* Clock = &base::RealClock();
};

// The run function of `daemon serve`; returns when the serve loop has returned or a fatal step
// failed.
[[nodiscard]] base::Error RunDaemonServe(ServeFlags flags, const FlagGiven& given,
                                         StartupEnv& env);

// The tray companion: unless tray.enabled is false, starts the tray program found beside the
// executable or on the PATH, detached with its streams on /dev/null, when the session is
// graphical. Errors: the PATH look-up's, the session's reason, "start tray: <cause>".
[[nodiscard]] base::Error LaunchTrayCompanionIfEnabled(const Config& cfg,
                                                       const std::string& executable,
                                                       const std::string& state_dir,
                                                       const std::string& log_dir,
                                                       const std::function<const char*(const char*)>& getenv_fn);

}  // namespace torvelin::daemon
