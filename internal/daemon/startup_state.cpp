// The first phases of `daemon serve`: the settings, the lock and the log, the stores, the
// adapters and the remote stack's first phase.

#include <limits.h>
#include <unistd.h>

#include <ostream>

#include "internal/adapterstate/adapter_state.h"
#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/config/schema.h"
#include "internal/daemon/daemon_parts.h"
#include "internal/platform/file.h"
#include "internal/version/version.h"

namespace torvelin::daemon {

using namespace std::chrono_literals;

base::Error ReadSettings(DaemonParts& p, ServeFlags flags, const FlagGiven& given,
                         StartupEnv& env) {
  std::ostream& err_out = *env.Err;
  // Elevation.
  TV_TRY_ERR(RefusePrivilegedStartup(env.Elevated));
  // Console detaching has no meaning here.
  // The settings file, read from the state directory the command line names.
  p.Flags = std::move(flags);
  p.ConfigPath = JoinPath(p.Flags.StateDir, kConfigFileName);
  auto loaded = LoadConfig(p.ConfigPath);
  if (!loaded) return base::Errorf("daemon: load config: {}", base::W(loaded.error()));
  p.FileCfg = *loaded;
  // The one-time notice about the local web UI.
  {
    platform::StringWriter notice;
    if (auto shown = EmitFirstRunWebNotice(p.ConfigPath, notice); shown && *shown) {
      err_out << notice.Str();
    }
  }
  // The file fills the options the command line did not give.
  ServeFlags& f = p.Flags;
  ApplyConfigToFlags(f, p.FileCfg, given);
  // The layered configuration: the project-scan options the command line did not give, the
  // Claude Code hot-session window and the engine's size limits. Reloads re-apply it.
  p.Layered.emplace(
      [&p, &env] { return DaemonRetentionEffective(p.Flags.Dir, env.Env, p.Flags.ConfigSet); },
      GivenScanOptions{given("project-scan-interval"), given("project-scan-max-depth"),
                       given("project-scan-roots")},
      err_out);
  if (base::Error err = p.Layered->Apply()) {
    return base::Errorf("daemon: apply config package: {}", base::W(err));
  }
  p.LayeredValues = p.Layered->Settings();
  const LayeredSettings& layered = p.LayeredValues;
  if (!given("project-scan-interval")) f.ProjectScanInterval = layered.ProjectScanInterval;
  if (!given("project-scan-max-depth")) f.ProjectScanMaxDepth = layered.ProjectScanMaxDepth;
  if (!given("project-scan-roots")) f.ProjectScanRoots = layered.ProjectScanRoots;
  if (f.Dir.empty()) return base::NewError("daemon: --dir is required");
  // The parts below want absolute roots; relative options are taken from the working directory.
  for (std::string* path : {&f.StateDir, &f.LogDir, &f.Store, &f.SecretsRoot}) {
    if (path->empty() || base::filepath::IsAbs(*path)) continue;
    if (auto abs = base::filepath::Abs(*path)) *path = *abs;
  }
  return {};
}

base::Error OpenLockAndLog(DaemonParts& p, StartupEnv& env) {
  const ServeFlags& flags = p.Flags;
  // The single-instance lock.
  TV_ASSIGN_OR_RETURN_ERR(p.DaemonLock, Acquire(JoinPath(flags.StateDir, kDaemonLockFileName)));
  p.ReleaseLock.emplace([&p] { (void)p.DaemonLock.Release(); });
  // The log.
  TV_ASSIGN_OR_RETURN_ERR(p.Log, NewLoggerWithOptions(flags.LogDir, true, *env.Clock));
  p.CloseLog.emplace([&p] { (void)p.Log->Close(); });
  p.Log->SetLevel(LogLevelFromConfig(p.FileCfg.LogLevel));
  base::Logger& lg = p.Lg();
  lg.Info("daemon starting", {{"pid", static_cast<int64_t>(getpid())},
                              {"dir", flags.Dir},
                              {"recursive", flags.Recursive}});
  // The tray companion.
  if (base::Error err = LaunchTrayCompanionIfEnabled(p.FileCfg, env.Executable, flags.StateDir,
                                                     flags.LogDir, env.GetenvFn)) {
    lg.Warn("tray: companion launch skipped", {{"err", err}});
  } else if (!p.FileCfg.Tray.Enabled.has_value() || *p.FileCfg.Tray.Enabled) {
    lg.Info("tray: companion launch requested");
  }
  return {};
}

namespace {

// The pressure cache and the emergency-quota ingest gate.
void InstallIngestGate(DaemonParts& p, const FlagGiven& given, StartupEnv& env) {
  const ServeFlags& flags = p.Flags;
  base::Logger& lg = p.Lg();
  auto eff = DaemonRetentionEffective(flags.Dir, env.Env, flags.ConfigSet);
  if (!eff) {
    lg.Warn("retention config load failed — emergency-quota ingest gate disabled",
            {{"err", eff.error()}});
    return;
  }
  ResolvedRetention r =
      LoadRetentionConfig([&](std::string_view key) { return eff->Get(key); },
                          given("store-high-watermark-gb"), flags.StoreHighWatermarkGB);
  if (r.Err) {
    lg.Warn("retention config resolve failed — emergency-quota ingest gate disabled",
            {{"err", r.Err}});
  } else if (r.Settings.StoreMaxGB > 0) {
    p.Pressure.SetConfig(r.Settings);
    p.Store->IngestGate = PressureIngestGate(r.Settings, p.Pressure);
    p.GateInstalled = true;
    lg.Info("emergency-quota ingest gate enabled",
            {{"store_max_gb", r.Settings.StoreMaxGB},
             {"emergency_quota", r.Settings.StoreEmergencyQuota}});
  }
}

}  // namespace

base::Error OpenStores(DaemonParts& p, const FlagGiven& given, StartupEnv& env) {
  const ServeFlags& flags = p.Flags;
  base::Logger& lg = p.Lg();
  // The canonical store.
  p.Store.emplace(flags.Store);
  // Which records are in step with their logs outlives a restart: a start reads no log's tail
  // for a record still as the last run saw it.
  p.Store->KeepRecordsInStep();
  if (base::Error err = p.Store->Init()) {
    lg.Error("store init failed", {{"err", err}});
    return err;
  }
  InstallIngestGate(p, given, env);
  // The secret store's root.
  p.Secrets.emplace(flags.SecretsRoot);
  if (base::Error err = p.Secrets->Init()) {
    lg.Error("secrets init failed", {{"err", err}});
    return err;
  }
  if (base::Error err = p.Secrets->MaintainAuditLog()) {
    lg.Warn("secrets audit log maintenance failed", {{"err", err}});
  }
  // The built-in adapters of this build.
  const bool repair = p.FileCfg.Sync.RepairForkedMirrors;
  if (env.Adapters.Build) p.Builtins = env.Adapters.Build(flags.SecretsRoot, repair);
  if (repair) {
    lg.Info("forked conversation-mirror repair enabled (sync.repairForkedMirrors)",
            {{"scope", "synthetic Claude Code mirrors only"},
             {"note",
              "rebuilds in place only when every row in the mirror is provably canonical; "
              "pre-repair bytes are kept under ~/.torvelin/quarantine/claude-conversations"}});
  }
  // The conflict store.
  p.ConflictStore.emplace(JoinPath(flags.StateDir, "conflicts"));
  if (base::Error err = p.ConflictStore->Init()) {
    lg.Error("conflicts store init failed", {{"err", err}});
    return err;
  }
  // The project registry.
  auto registry = project::NewRegistry(JoinPath(flags.StateDir, "projects.json"));
  if (!registry) {
    lg.Error("project registry load failed", {{"err", registry.error()}});
    return registry.error();
  }
  p.Registry = std::move(*registry);
  // The denied and dismissed lists.
  p.Denied = pending::LoadDenied(JoinPath(flags.StateDir, "denied.json"));
  if (p.Denied.Err) {
    lg.Warn("denied-projects store load failed; treating as empty", {{"err", p.Denied.Err}});
  }
  p.Dismissed = pending::LoadDenied(JoinPath(flags.StateDir, "suggestions-dismissed.json"));
  if (p.Dismissed.Err) {
    lg.Warn("dismissed-suggestions store load failed; treating as empty",
            {{"err", p.Dismissed.Err}});
  }
  // The registry goes to the built-in adapters.
  if (env.Adapters.SetRegistry) {
    for (const AdapterPtr& a : p.Builtins) env.Adapters.SetRegistry(*a, p.Registry.get());
  }
  // The watched directory becomes an implicit local project (failures are only logged).
  RegisterImplicitDirProject(*p.Registry, lg, flags.Dir);
  // The pause store and the quarantine tracker.
  p.Pauses.emplace(pausestate::DefaultPath(flags.StateDir), *env.Clock);
  p.Quarantine.emplace(3, 10min);
  return {};
}

void BuildAdapters(DaemonParts& p, StartupEnv& env) {
  const ServeFlags& flags = p.Flags;
  base::Logger& lg = p.Lg();
  // The adapter set: disabled adapters out, discovery, the runtime list.
  const std::string adapters_file = adapterstate::DefaultPath(flags.StateDir);
  std::set<std::string> disabled;
  if (auto d = adapterstate::Store(adapters_file).DisabledSet(); d) {
    disabled = std::move(*d);
  } else {
    lg.Warn("adapter state unreadable; no adapter disabled", {{"err", d.error()}});
  }
  p.Adapters = DropDisabledAdapters(p.Builtins, disabled, adapters_file, lg);
  // Adapter plug-ins join after the built-ins.
  p.Plugins.emplace(
      lg, "", std::string(version::kVersion),
      flags.PluginsDir.empty() ? JoinPath(flags.StateDir, "plugins") : flags.PluginsDir);
  p.ClosePlugins.emplace([&p] { (void)p.Plugins->Close(); });
  for (AdapterPtr& a : p.Plugins->Load(base::Background(), ReservedPluginNames(disabled))) {
    p.Adapters.push_back(std::move(a));
  }
  for (const auto& plugin : p.Plugins->Loaded()) {
    lg.Info("adapter plugin loaded",
            {{"name", plugin.PluginName}, {"version", plugin.PluginVersion}});
  }
  p.Found = DiscoverAdapters(p.Adapters, lg);
  p.Runtime = RuntimeAdaptersFrom(p.Adapters, p.Found);
  // The rules engine of the user's rules file.
  auto [user_rules, rules_err] = BuildRulesEngineFromPath(env.RulesPath);
  if (rules_err) {
    lg.Warn("rules engine init fell back to an empty (deny-all) ruleset", {{"err", rules_err}});
  }
  p.UserRules = std::move(user_rules);
  p.Rules = std::make_shared<syncd::SyncRulesEngine>(p.UserRules);
  // The event bus: what the engine and the remote parts announce reaches the live stream.
  p.Bus.emplace(*env.Clock);
  p.BusPublisher.emplace(&*p.Bus);
}

base::Error StartRemoteFirstPhase(DaemonParts& p, StartupEnv& env) {
  // The remote stack's first phase, only with a configured and enabled remote plug-in.
  if (!RemoteStackConfigured(p.FileCfg.Remote)) return {};
  if (env.Remote == nullptr) {
    p.Lg().Warn("remote: sync with other devices is not part of this build; running local only",
                {{"executable", p.FileCfg.Remote.Executable}});
    return {};
  }
  RemotePhaseOneInputs in;
  in.Ctx = base::Background();
  in.Remote = p.FileCfg.Remote;
  in.StateDir = p.Flags.StateDir;
  in.Version = std::string(version::kVersion);
  in.Secrets = &*p.Secrets;
  in.Registry = p.Registry.get();
  in.Events = &*p.BusPublisher;
  in.Builtins = p.Builtins;
  in.Logger = &p.Lg();
  in.Parts = env.Remote;
  TV_ASSIGN_OR_RETURN_ERR(p.Remote, BuildRemoteStackPhaseOne(in));
  return {};
}

}  // namespace torvelin::daemon
