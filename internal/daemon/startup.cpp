/*
 * Merges the config file into the command-line options, launches the tray companion and drives the
 * daemon's start-up phases. The phases share one DaemonParts record: each fills in or reads parts
 * of it, so their order matters. Phases wrapped in TV_TRY_ERR can end the start with an error,
 * while the others return nothing and cannot stop it. The last phase runs the serve loop, and its
 * result becomes the result of the whole run.
 */
#include "internal/daemon/startup.h"

#include "internal/daemon/daemon_parts.h"
#include "internal/platform/process.h"
#include "internal/trayinstall/trayinstall.h"

namespace torvelin::daemon {
namespace {

// A failed look-up becomes an empty path, which the caller answers with one fixed message.
std::string ResolveTrayPath(const std::string& executable) {
  auto tray = trayinstall::ResolveTrayPath(executable);
  return tray ? *tray : std::string();
}

}  // namespace

// A given option wins over the config, and the config wins over the default. With Quiet at its
// default of 500 ms, a config value of 2 s gives 2 s unless quiet was on the command line; a
// config value of 0 leaves 500 ms.
void ApplyConfigToFlags(ServeFlags& f, const Config& c, const FlagGiven& given) {
  auto text = [&](std::string_view name, std::string& dst, const std::string& v) {
    if (!given(name) && !v.empty()) dst = v;
  };
  auto dur = [&](std::string_view name, base::Duration& dst, base::Duration v) {
    if (!given(name) && v > base::Duration::zero()) dst = v;
  };
  auto num = [&](std::string_view name, int64_t& dst, int64_t v) {
    if (!given(name) && v > 0) dst = v;
  };
  text("dir", f.Dir, c.Dir);
  text("state-dir", f.StateDir, c.StateDir);
  text("log-dir", f.LogDir, c.LogDir);
  text("store", f.Store, c.StoreRoot);
  text("secrets-root", f.SecretsRoot, c.SecretsRoot);
  dur("quiet", f.Quiet, c.Quiet);
  dur("guard-window", f.GuardWindow, c.GuardWindow);
  // For both switches only true carries over, so a false in the config does not turn off
  // HermesWatch, which is on by default.
  if (!given("recursive") && c.Recursive) f.Recursive = true;
  if (!given("hermes-watch") && c.HermesWatch) f.HermesWatch = true;
  dur("hermes-watch-interval", f.HermesWatchInterval, c.HermesWatchInterval);
  text("hermes-db", f.HermesDB, c.HermesDB);
  num("snapshot-cadence-conv", f.SnapshotCadenceConv, c.SnapshotCadenceConversation);
  num("snapshot-cadence-mem", f.SnapshotCadenceMem, c.SnapshotCadenceMemory);
  num("snapshot-cadence-skill", f.SnapshotCadenceSkill, c.SnapshotCadenceSkill);
  num("snapshot-cadence-tool", f.SnapshotCadenceTool, c.SnapshotCadenceTool);
  dur("snapshot-max-age-conv", f.SnapshotMaxAgeConv, c.SnapshotMaxAgeConversation);
  dur("snapshot-max-age-mem", f.SnapshotMaxAgeMem, c.SnapshotMaxAgeMemory);
  dur("snapshot-max-age-skill", f.SnapshotMaxAgeSkill, c.SnapshotMaxAgeSkill);
  dur("snapshot-max-age-tool", f.SnapshotMaxAgeTool, c.SnapshotMaxAgeTool);
  // Written out because the watermark is a double, which neither dur nor num can take by
  // reference.
  if (!given("store-high-watermark-gb") && c.StoreHighWatermarkGB > 0) {
    f.StoreHighWatermarkGB = c.StoreHighWatermarkGB;
  }
}

base::Error LaunchTrayCompanionIfEnabled(const Config& cfg, const std::string& executable,
                                         const std::string& state_dir, const std::string& log_dir,
                                         const std::function<const char*(const char*)>& getenv_fn) {
  // An unset value counts as enabled; only an explicit false skips the launch, and that is a
  // success, not an error.
  if (cfg.Tray.Enabled.has_value() && !*cfg.Tray.Enabled) return {};
  std::string tray = ResolveTrayPath(executable);
  if (tray.empty()) {
    return base::NewError("exec: \"torvelintray\": executable file not found in $PATH");
  }
  // Checked after the look-up, so a missing tray program is reported ahead of an unsuitable
  // session.
  auto [allowed, reason] = CanLaunchTrayFromCurrentSession(getenv_fn);
  if (!allowed) return base::NewError(reason);
  std::vector<std::string> args{"--torvelin", executable};
  if (!state_dir.empty()) args.insert(args.end(), {"--state-dir", state_dir});
  if (!log_dir.empty()) args.insert(args.end(), {"--log-dir", log_dir});
  if (auto pid = platform::StartDetached(tray, args); !pid) {
    return base::Errorf("start tray: {}", base::W(pid.error()));
  }
  return {};
}

base::Error RunDaemonServe(ServeFlags flags, const FlagGiven& given, StartupEnv& env) {
  // The record outlives every phase and the serve loop; it goes away in the reverse order of
  // its members, also when a phase fails.
  DaemonParts p;
  // The flags are moved away here; later phases work from the record, and use given where they
  // must know whether an option was on the command line.
  TV_TRY_ERR(ReadSettings(p, std::move(flags), given, env));
  TV_TRY_ERR(OpenLockAndLog(p, env));
  TV_TRY_ERR(OpenStores(p, given, env));
  BuildAdapters(p, env);
  TV_TRY_ERR(StartRemoteFirstPhase(p, env));
  StartNativeSafety(p, env);
  TV_TRY_ERR(BuildEngine(p, env));
  StartRemoteSecondPhase(p, env);
  StartLifeTasks(p, env);
  TV_TRY_ERR(StartControl(p, env));
  StartWeb(p, env);
  PrepareServe(p, given, env);
  return RunServeLoop(p, env);
}

}  // namespace torvelin::daemon
