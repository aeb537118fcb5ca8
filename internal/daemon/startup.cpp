#include "internal/daemon/startup.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <ostream>

#include "internal/adapterstate/adapter_state.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/config/schema.h"
#include "internal/conflicts/conflicts.h"
#include "internal/daemon/conflicts_web.h"
#include "internal/audit/recorder.h"
#include "internal/daemon/control.h"
#include "internal/daemon/web_api.h"
#include "internal/nativeroots/roots.h"
#include "internal/daemon/web_ui.h"
#include "internal/web/sse/stream.h"
#include "internal/daemon/project_controller.h"
#include "internal/daemon/projects_web.h"
#include "internal/daemon/reload.h"
#include "internal/daemon/remote_stack.h"
#include "internal/daemon/metrics_listener.h"
#include "internal/daemon/rules_wiring.h"
#include "internal/metrics/metrics.h"
#include "internal/platform/file.h"
#include "internal/platform/process.h"
#include "internal/daemon/engine_activity.h"
#include "internal/daemon/native_backup_manager.h"
#include "internal/daemon/native_cloud.h"
#include "internal/daemon/native_restore.h"
#include "internal/daemon/hermes_watch.h"
#include "internal/daemon/native_safety.h"
#include "internal/nativemanager/manager.h"
#include "internal/nativeroots/roots.h"
#include "internal/daemon/pid_lock.h"
#include "internal/daemon/pressure_cache.h"
#include "internal/daemon/rotating_log.h"
#include "internal/pausestate/pause_store.h"
#include "internal/pending/denied.h"
#include "internal/platform/look_path.h"
#include "internal/plugin/manager/manager.h"
#include "internal/project/registry.h"
#include "internal/trayinstall/trayinstall.h"
#include "internal/projectdiscovery/discovery.h"
#include "internal/secrets/store.h"
#include "internal/sync/orchestrator.h"
#include "internal/syncgate/gate.h"
#include "internal/tcf/core/store.h"
#include "internal/version/version.h"

namespace torvelin::daemon {
namespace {

using namespace std::chrono_literals;

// A clean-up step that runs on every way out of the scope. Declared right after the part it
// closes, so the steps run the last registered first and each before the parts built earlier
// (which the closed part may use) go away.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};

std::string Join(const std::string& dir, std::string_view name) {
  return base::filepath::Join({dir, name});
}

std::string ResolveTrayPath(const std::string& executable) {
  auto tray = trayinstall::ResolveTrayPath(executable);
  return tray ? *tray : std::string();
}

// The engine's background work the serve loop starts: its initial reconciliation scan, native
// live scan, the Codex and Claude session scans and the re-fan-out of every artifact.
EngineLoops MakeEngineLoops(syncd::Orchestrator& e) {
  EngineLoops l;
  e.HoldInboundWritesUntilInitialScan();
  l.InitialScan = [&e](const base::Context& ctx) { return e.InitialScan(ctx); };
  l.RunNativeLiveScan = [&e](const base::Context& ctx, base::Duration d) {
    e.RunNativeLiveScan(ctx, d);
  };
  l.ScanDatedSessionFolders = [&e](const base::Context& ctx) {
    return static_cast<int64_t>(e.ScanDatedSessionFolders(ctx));
  };
  l.ScanHotSessionFiles = [&e](const base::Context& ctx) {
    return static_cast<int64_t>(e.ScanHotSessionFiles(ctx));
  };
  l.RefanOutAll = [&e](const base::Context& ctx) { return e.RefanOutAll(ctx); };
  return l;
}

// The engine as the project-registry controller sees it.
class EngineProjects final : public ProjectEngine {
 public:
  explicit EngineProjects(syncd::Orchestrator& e) : e_(e) {}
  base::Error WatchFolder(const base::Context& ctx, const std::string& folder) override {
    return e_.WatchFolder(ctx, folder);
  }
  base::Error UnwatchFolder(const std::string& folder) override { return e_.UnwatchFolder(folder); }
  base::Result<int64_t> RefanOutByProject(const std::string& id) override {
    return e_.RefanOutByProject(id);
  }

 private:
  syncd::Orchestrator& e_;
};

// The engine's latency observations recorded in the metrics registry.
class LatencyMetric final : public syncd::SyncLatencyObserver {
 public:
  explicit LatencyMetric(metrics::Registry& reg) : reg_(reg) {}
  void Observe(double seconds) override {
    reg_.ObserveHistogram("sync_latency_seconds", seconds);
  }

 private:
  metrics::Registry& reg_;
};

}  // namespace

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
  if (!given("store-high-watermark-gb") && c.StoreHighWatermarkGB > 0) {
    f.StoreHighWatermarkGB = c.StoreHighWatermarkGB;
  }
}

base::Error LaunchTrayCompanionIfEnabled(const Config& cfg, const std::string& executable,
                                         const std::string& state_dir, const std::string& log_dir,
                                         const std::function<const char*(const char*)>& getenv_fn) {
  if (cfg.Tray.Enabled.has_value() && !*cfg.Tray.Enabled) return {};
  std::string tray = ResolveTrayPath(executable);
  if (tray.empty()) {
    return base::NewError("exec: \"torvelintray\": executable file not found in $PATH");
  }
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
  std::ostream& err_out = *env.Err;
  // 1. Elevation.
  TV_TRY_ERR(RefusePrivilegedStartup(env.Elevated));
  // 2. Console detaching has no meaning here.
  // 3. The settings file, read from the state directory the command line names.
  const std::string config_path = Join(flags.StateDir, kConfigFileName);
  auto loaded = LoadConfig(config_path);
  if (!loaded) return base::Errorf("daemon: load config: {}", base::W(loaded.error()));
  const Config file_cfg = *loaded;
  // 4. The one-time notice about the local web UI.
  {
    platform::StringWriter notice;
    if (auto shown = EmitFirstRunWebNotice(config_path, notice); shown && *shown) {
      err_out << notice.Str();
    }
  }
  // 5. The file fills the options the command line did not give.
  ApplyConfigToFlags(flags, file_cfg, given);
  // 6. The layered configuration: the project-scan options the command line did not give, the
  // Claude Code hot-session window and the engine's size limits. Reloads re-apply it.
  LayeredConfig layered(
      [&flags, &env] { return DaemonRetentionEffective(flags.Dir, env.Env, flags.ConfigSet); },
      GivenScanOptions{given("project-scan-interval"), given("project-scan-max-depth"),
                       given("project-scan-roots")},
      err_out);
  if (base::Error err = layered.Apply()) {
    return base::Errorf("daemon: apply config package: {}", base::W(err));
  }
  const LayeredSettings layered_settings = layered.Settings();
  if (!given("project-scan-interval")) flags.ProjectScanInterval = layered_settings.ProjectScanInterval;
  if (!given("project-scan-max-depth")) flags.ProjectScanMaxDepth = layered_settings.ProjectScanMaxDepth;
  if (!given("project-scan-roots")) flags.ProjectScanRoots = layered_settings.ProjectScanRoots;
  if (flags.Dir.empty()) return base::NewError("daemon: --dir is required");
  // The parts below want absolute roots; relative options are taken from the working directory.
  for (std::string* p : {&flags.StateDir, &flags.LogDir, &flags.Store, &flags.SecretsRoot}) {
    if (p->empty() || base::filepath::IsAbs(*p)) continue;
    if (auto abs = base::filepath::Abs(*p)) *p = *abs;
  }

  // 8. The single-instance lock.
  TV_ASSIGN_OR_RETURN_ERR(Lock lock, Acquire(Join(flags.StateDir, kDaemonLockFileName)));
  Defer release_lock([&lock] { (void)lock.Release(); });
  // 9-10. The log.
  TV_ASSIGN_OR_RETURN_ERR(std::unique_ptr<RotatingLogger> log,
                          NewLoggerWithOptions(flags.LogDir, true, *env.Clock));
  Defer close_log([&log] { (void)log->Close(); });
  log->SetLevel(LogLevelFromConfig(file_cfg.LogLevel));
  base::Logger& lg = *log;
  // 11.
  lg.Info("daemon starting", {{"pid", static_cast<int64_t>(getpid())},
                              {"dir", flags.Dir},
                              {"recursive", flags.Recursive}});
  // 12. The tray companion.
  if (base::Error err = LaunchTrayCompanionIfEnabled(file_cfg, env.Executable, flags.StateDir,
                                                     flags.LogDir, env.GetenvFn)) {
    lg.Warn("tray: companion launch skipped", {{"err", err}});
  } else if (!file_cfg.Tray.Enabled.has_value() || *file_cfg.Tray.Enabled) {
    lg.Info("tray: companion launch requested");
  }
  // 13. The canonical store.
  tcf::Store store(flags.Store);
  // Which records are in step with their logs outlives a restart: a start reads no log's tail
  // for a record still as the last run saw it.
  store.KeepRecordsInStep();
  if (base::Error err = store.Init()) {
    lg.Error("store init failed", {{"err", err}});
    return err;
  }
  // 14. The pressure cache and the emergency-quota ingest gate.
  PressureCache pressure;
  bool gate_installed = false;
  if (auto eff = DaemonRetentionEffective(flags.Dir, env.Env, flags.ConfigSet); !eff) {
    lg.Warn("retention config load failed — emergency-quota ingest gate disabled",
            {{"err", eff.error()}});
  } else {
    ResolvedRetention r =
        LoadRetentionConfig([&](std::string_view key) { return eff->Get(key); },
                            given("store-high-watermark-gb"), flags.StoreHighWatermarkGB);
    if (r.Err) {
      lg.Warn("retention config resolve failed — emergency-quota ingest gate disabled",
              {{"err", r.Err}});
    } else if (r.Settings.StoreMaxGB > 0) {
      pressure.SetConfig(r.Settings);
      store.IngestGate = PressureIngestGate(r.Settings, pressure);
      gate_installed = true;
      lg.Info("emergency-quota ingest gate enabled", {{"store_max_gb", r.Settings.StoreMaxGB},
                                                      {"emergency_quota", r.Settings.StoreEmergencyQuota}});
    }
  }
  // 15. The secret store's root.
  secrets::Store secret_store(flags.SecretsRoot);
  if (base::Error err = secret_store.Init()) {
    lg.Error("secrets init failed", {{"err", err}});
    return err;
  }
  if (base::Error err = secret_store.MaintainAuditLog()) {
    lg.Warn("secrets audit log maintenance failed", {{"err", err}});
  }
  // 16. The built-in adapters of this build.
  std::vector<AdapterPtr> builtins =
      env.Adapters.Build ? env.Adapters.Build(flags.SecretsRoot, file_cfg.Sync.RepairForkedMirrors)
                         : std::vector<AdapterPtr>{};
  if (file_cfg.Sync.RepairForkedMirrors) {
    lg.Info("forked conversation-mirror repair enabled (sync.repairForkedMirrors)",
            {{"scope", "synthetic Claude Code mirrors only"},
             {"note",
              "rebuilds in place only when every row in the mirror is provably canonical; "
              "pre-repair bytes are kept under ~/.torvelin/quarantine/claude-conversations"}});
  }
  // 17. The conflict store.
  conflicts::Store conflict_store(Join(flags.StateDir, "conflicts"));
  if (base::Error err = conflict_store.Init()) {
    lg.Error("conflicts store init failed", {{"err", err}});
    return err;
  }
  // 18. Snapshot cadences.
  std::map<std::string, uint64_t> cadence{
      {"conversation", static_cast<uint64_t>(std::max<int64_t>(flags.SnapshotCadenceConv, 0))},
      {"memory", static_cast<uint64_t>(std::max<int64_t>(flags.SnapshotCadenceMem, 0))},
      {"skill", static_cast<uint64_t>(std::max<int64_t>(flags.SnapshotCadenceSkill, 0))},
      {"tool", static_cast<uint64_t>(std::max<int64_t>(flags.SnapshotCadenceTool, 0))}};
  // 19. The project registry.
  auto registry = project::NewRegistry(Join(flags.StateDir, "projects.json"));
  if (!registry) {
    lg.Error("project registry load failed", {{"err", registry.error()}});
    return registry.error();
  }
  // 20. The denied and dismissed lists.
  pending::LoadedDenied denied = pending::LoadDenied(Join(flags.StateDir, "denied.json"));
  if (denied.Err) {
    lg.Warn("denied-projects store load failed; treating as empty", {{"err", denied.Err}});
  }
  pending::LoadedDenied dismissed =
      pending::LoadDenied(Join(flags.StateDir, "suggestions-dismissed.json"));
  if (dismissed.Err) {
    lg.Warn("dismissed-suggestions store load failed; treating as empty", {{"err", dismissed.Err}});
  }
  // 21. The registry goes to the built-in adapters.
  if (env.Adapters.SetRegistry) {
    for (const AdapterPtr& a : builtins) env.Adapters.SetRegistry(*a, registry->get());
  }
  // The watched directory becomes an implicit local project (failures are only logged).
  RegisterImplicitDirProject(**registry, lg, flags.Dir);
  // 22. The pause store and the quarantine tracker.
  pausestate::Store pauses(pausestate::DefaultPath(flags.StateDir), *env.Clock);
  syncd::QuarantineTracker quarantine(3, 10min);
  // 23. The adapter set: disabled adapters out, discovery, the runtime list.
  const std::string adapters_file = adapterstate::DefaultPath(flags.StateDir);
  std::set<std::string> disabled;
  if (auto d = adapterstate::Store(adapters_file).DisabledSet(); d) {
    disabled = std::move(*d);
  } else {
    lg.Warn("adapter state unreadable; no adapter disabled", {{"err", d.error()}});
  }
  std::vector<AdapterPtr> adapters = DropDisabledAdapters(builtins, disabled, adapters_file, lg);
  // Adapter plug-ins join after the built-ins. Declared before the engine, the manager closes
  // them after it (and its last calls to them) has ended.
  plugin::manager::Manager plugins(
      lg, "", std::string(version::kVersion),
      flags.PluginsDir.empty() ? Join(flags.StateDir, "plugins") : flags.PluginsDir);
  Defer close_plugins([&plugins] { (void)plugins.Close(); });
  for (AdapterPtr& a : plugins.Load(base::Background(), ReservedPluginNames(disabled))) {
    adapters.push_back(std::move(a));
  }
  for (const auto& p : plugins.Loaded()) {
    lg.Info("adapter plugin loaded", {{"name", p.PluginName}, {"version", p.PluginVersion}});
  }
  Discoveries discoveries = DiscoverAdapters(adapters, lg);
  std::vector<AdapterPtr> runtime = RuntimeAdaptersFrom(adapters, discoveries);
  // 24. The rules engine of the user's rules file.
  auto [user_rules, rules_err] = BuildRulesEngineFromPath(env.RulesPath);
  if (rules_err) {
    lg.Warn("rules engine init fell back to an empty (deny-all) ruleset", {{"err", rules_err}});
  }
  auto rules = std::make_shared<syncd::SyncRulesEngine>(user_rules);
  // 25. The event bus: what the engine and the remote parts announce reaches the live stream.
  web::sse::Bus bus(*env.Clock);
  SseBusPublisher bus_publisher(&bus);
  CloudRuleStore cloud_rules;
  // One lock orders every change of the device identifier; the control server is reached through
  // the slot once it runs. Both outlive the remote stack, whose callbacks use them.
  DeviceIdentity device_identity;
  std::atomic<ControlServer*> control_slot{nullptr};
  // 26. The remote stack's first phase, only with a configured and enabled remote plug-in.
  std::unique_ptr<RemoteStack> remote;
  if (RemoteStackConfigured(file_cfg.Remote)) {
    if (env.Remote == nullptr) {
      lg.Warn("remote: sync with other devices is not part of this build; running local only",
              {{"executable", file_cfg.Remote.Executable}});
    } else {
      RemotePhaseOneInputs in;
      in.Ctx = base::Background();
      in.Remote = file_cfg.Remote;
      in.StateDir = flags.StateDir;
      in.Version = std::string(version::kVersion);
      in.Secrets = &secret_store;
      in.Registry = registry->get();
      in.Events = &bus_publisher;
      in.Builtins = builtins;
      in.Logger = &lg;
      in.Parts = env.Remote;
      TV_ASSIGN_OR_RETURN_ERR(remote, BuildRemoteStackPhaseOne(in));
    }
  }
  // 28. The adapter blocker and the native safety gate: every agent discovered now is held until
  // a verified snapshot of its current roots exists or the user overrides; the pass runs on a
  // task of its own under the signal context and is cut when the daemon stops.
  syncd::AdapterBlocker blocker;
  std::unique_ptr<nativemanager::Manager> native_backups;
  std::unique_ptr<nativemanager::DecidedSignatures> decided_signatures;
  std::unique_ptr<NativeStartupSafety> startup_safety;
  // A restore that a crash interrupted is finished or rolled back first, before any snapshot or
  // import can see its half-restored folders; agents stay blocked when that fails.
  std::vector<nativemanager::AgentRoots> startup_roots =
      nativeroots::AgentRootsFromDiscoveries(discoveries);
  auto backups_root = nativeroots::NativeBackupsRoot();
  if (backups_root) {
    native_backups = std::make_unique<nativemanager::Manager>(
        *backups_root, [adapters] { return nativeroots::AgentRootsFromAdapters(adapters); }, &lg,
        env.Clock);
  }
  base::Error restore_recovery;
  if (native_backups) {
    restore_recovery = native_backups->RecoverInterruptedRestores(env.Signals);
    if (restore_recovery) {
      lg.Error("native restore recovery failed; blocking agents", {{"err", restore_recovery}});
      for (const auto& a : startup_roots) {
        blocker.Set(a.Name,
                    "interrupted native restore not recovered: " + restore_recovery.Message());
      }
    }
  }
  if (restore_recovery) {
    startup_safety = NativeStartupSafety::Completed();
  } else if (flags.NoInitialBackup) {
    lg.Info("native safety backups disabled (--no-initial-backup)");
    startup_safety = NativeStartupSafety::Completed();
  } else if (!backups_root) {
    lg.Error("native backup manager unavailable; blocking agents", {{"err", backups_root.error()}});
    for (const auto& a : startup_roots) blocker.Set(a.Name, backups_root.error().Message());
    startup_safety = NativeStartupSafety::Completed();
  } else {
    decided_signatures = std::make_unique<nativemanager::DecidedSignatures>(startup_roots);
    startup_safety = NativeStartupSafety::Start(env.Signals, *native_backups, &lg,
                                                std::move(startup_roots), &blocker);
  }
  // 29. Watch roots.
  WatchRoots roots = CollectWatchRoots(adapters, discoveries, lg);
  // 30. The fan-out gate.
  syncgate::Config gate_cfg;
  gate_cfg.All = file_cfg.Sync.All;
  for (const auto& [agent, on] : file_cfg.Sync.Agents) gate_cfg.Agents[agent] = on;
  lg.Info("fan-out gate (await-config)",
          {{"all", file_cfg.Sync.All},
           {"agents", base::FormatV(file_cfg.Sync.Agents)},
           {"note", "discovered agents import to the store; fan-out is enabled only for configured agents"}});
  // 32. The engine.
  syncd::Config ecfg;
  ecfg.Dir = flags.Dir;
  ecfg.AdditionalRoots = roots.Global;
  ecfg.RecursiveRoots = roots.Recursive;
  ecfg.MetadataRoots = roots.Metadata;
  ecfg.WatchFiles = roots.Files;
  ecfg.RootsByAdapter = roots.ByAdapter;
  ecfg.SyncGate = syncgate::New(gate_cfg);
  for (const auto& [agent, n] : file_cfg.Sync.ConvBackfill) {
    ecfg.ConvBackfill[agent] = static_cast<int>(n);
  }
  ecfg.Adapters = runtime;
  ecfg.Store = &store;
  ecfg.QuietPeriod = flags.Quiet;
  ecfg.GuardWindow = flags.GuardWindow;
  ecfg.MaxArtifactBytes = layered_settings.MaxArtifactBytes;
  ecfg.MaxSessionFileBytes = layered_settings.MaxSessionFileBytes;
  ecfg.DynamicAdapterDiscovery = true;
  ecfg.DedicatedDatedSessionScan = true;
  ecfg.HotSessionWindow = layered_settings.ClaudeSessionScanWindow;
  ecfg.Recursive = flags.Recursive;
  ecfg.Conflicts = &conflict_store;
  ecfg.ConflictWindow = 30s;
  ecfg.Pauses = &pauses;
  ecfg.Quarantine = &quarantine;
  ecfg.Blocker = &blocker;
  if (decided_signatures) {
    // An agent that appears or changes its roots is decided on the engine's task that reports
    // it, which waits for the pass; one whose roots are those it was last decided with is not.
    ecfg.RuntimeAdapterActivated = [&](const std::string& agent, const adapter::Discovery& d) {
      if (decided_signatures->Covers(agent, d)) return;
      nativemanager::BlockedMap blocked = native_backups->EnsureStartupSafety(env.Signals, &lg);
      ApplyRuntimeBackupBlocks(&blocker, agent, blocked);
      decided_signatures->Record(agent, d);
    };
  }
  ecfg.SnapshotCadence = cadence;
  ecfg.Projects = registry->get();
  ecfg.Logger = &lg;
  if (remote) {
    ecfg.LocalDeviceID = remote->DeviceID;
    ecfg.RequireEnvelopeV2 = remote->RequireEnvelopeV2;
    ecfg.VerifiedRosters = remote->Rosters.get();
    ecfg.V2Identity = remote->DeviceKeys.get();
    ecfg.NamespaceKeys = remote->NamespaceKeys.get();
  }
  ecfg.Rules = rules.get();
  ecfg.Events = &bus_publisher;
  ecfg.Clock = env.Clock;
  // The metrics registry (37) exists before the engine, which records its sync latency in it.
  metrics::Registry metric_registry(env.Clock->Now());
  SeedMandatedMetricFamilies(metric_registry);
  LatencyMetric latency(metric_registry);
  ecfg.LatencyObserver = &latency;
  auto engine_r = syncd::Orchestrator::NewOrchestrator(std::move(ecfg));
  if (!engine_r) {
    lg.Error("orchestrator init failed", {{"err", engine_r.error()}});
    return engine_r.error();
  }
  std::unique_ptr<syncd::Orchestrator> engine = std::move(*engine_r);
  Defer close_engine([&engine] { (void)engine->Close(); });
  // 33. Restores inside the daemon lease the engine's native-restore gate (and the lock file).
  std::unique_ptr<OrchestratorNativeRestoreCoordinator> restore_coordinator;
  if (native_backups) {
    restore_coordinator = std::make_unique<OrchestratorNativeRestoreCoordinator>(
        *engine, native_backups->RestoreLockPath());
    native_backups->SetRestoreCoordinator(restore_coordinator.get());
  }
  Defer unset_restore_coordinator([&native_backups] {
    if (native_backups) native_backups->SetRestoreCoordinator(nullptr);
  });
  // The re-fan-outs the fan-out switches start run under the serve context and are joined here,
  // before the engine closes.
  RefanOutRunner refan([&engine](const base::Context& ctx) { return engine->RefanOutAll(ctx); },
                       &lg);
  Defer stop_refan([&refan] { refan.Close(); });
  EngineProjects project_engine(*engine);
  // 33-36. The remote stack's second phase: the engine's remote paths and the runner's callbacks.
  ProjectOutbox* outbox = nullptr;
  if (remote) {
    RemotePhaseTwoInputs in;
    in.Ctx = base::Background();
    in.Engine = engine.get();
    in.Adapters = adapters;
    in.Identity = &device_identity;
    in.Control = [&control_slot] { return control_slot.load(); };
    in.CloudRules = &cloud_rules;
    in.UserRulesPath = env.RulesPath;
    in.Logger = &lg;
    in.Clock = env.Clock;
    in.Parts = env.Remote;
    AssembleRemoteStackPhaseTwo(*remote, in);
    outbox = remote->Publisher ? remote->Publisher->Outbox() : nullptr;
  }
  // A republish after a membership change uses the engine: it ends before the engine closes.
  Defer stop_remote_tasks([&remote, &lg] {
    if (!remote) return;
    // The serve context has ended by now; the publisher's tasks (pump, sweep, drain, observer),
    // then the runner's (and its plug-in) end before the engine closes.
    if (remote->Publisher) {
      remote->Publisher->Close();
      lg.Info("remote: publisher stopped");
    }
    if (remote->Runner) {
      if (base::Error err = remote->Runner->Stop(base::Background())) {
        lg.Warn("remote: plugin runner stop failed", {{"err", err}});
      } else {
        lg.Info("remote: plugin runner stopped");
      }
    }
    remote->Tasks.Close();
    remote->Tasks.Wait();
  });
  // 34. The project-registry controller and the convergence sweep run for the life of the
  // process (here: until this function returns, after the engine is closed).
  auto [life_ctx, end_life] = base::WithCancel(base::Background());
  std::vector<std::jthread> life_tasks;
  Defer stop_life([&] {
    end_life();
    life_tasks.clear();
  });
  life_tasks.emplace_back([&, ctx = life_ctx] {
    RunProjectRegistryController(ctx, **registry, &project_engine, outbox, lg, *env.Clock);
  });
  life_tasks.emplace_back([&, ctx = life_ctx] { engine->RunConvergence(ctx); });
  // 37. The metrics endpoint, when the layered configuration asks for it.
  std::unique_ptr<MetricsListener> metrics_endpoint;
  if (auto eff = DaemonRetentionEffective(flags.Dir, env.Env, flags.ConfigSet)) {
    metrics_endpoint = StartMetricsEndpoint(
        eff->Get("metrics.enabled").Value, eff->Get("metrics.listen").Value, metric_registry,
        [&engine] { return static_cast<int64_t>(engine->Debouncer().Pending()); }, lg,
        MetricsListenerOptions{.Clock = env.Clock});
  }
  Defer stop_metrics([&metrics_endpoint] {
    if (metrics_endpoint) metrics_endpoint->Shutdown(std::chrono::seconds(2));
  });
  // 38. The control server.
  StatusInfo info;
  info.PID = getpid();
  info.StartedAt = env.Clock->Now().UTC();
  info.WatchedDir = flags.Dir;
  info.Version = std::string(version::kVersion);
  if (remote) info.LocalDeviceID = remote->DeviceID;
  // 39. The harvest sources and the discovery cache (before the control server: its status and
  // the dashboard read one list of pending projects).
  std::vector<projectdiscovery::HarvestSource*> harvest;
  for (const AdapterPtr& a : runtime) {
    auto* h = dynamic_cast<projectdiscovery::HarvestSource*>(a.get());
    if (h == nullptr) continue;
    // What the sources learnt from their files last run: a restart opens only the changed ones.
    if (!store.Root().empty()) {
      h->KeepPresenceMemoryIn(Join(store.Root(), ".project-presence-" + h->Name() + ".json"));
    }
    harvest.push_back(h);
  }
  if (!store.Root().empty()) {
    nativeroots::KeepContentExclusionMemoriesIn(store.Root());
  }
  projectdiscovery::Cache discovery;
  PendingSources pending_sources;
  pending_sources.Store = &store;
  pending_sources.Registry = registry->get();
  pending_sources.Discovery = &discovery;
  pending_sources.Harvest = harvest;
  pending_sources.StateDir = flags.StateDir;
  pending_sources.ExcludedRoots = roots.Combined();
  pending_sources.Denied = denied.Store.get();
  pending_sources.Dismissed = dismissed.Store.get();
  auto list_pending = [&pending_sources] { return ListPendingProjects(pending_sources); };
  EngineActivity activity(*engine, list_pending);
  ControlServerOptions copts;
  copts.Logger = &lg;
  const std::string socket_path = Join(flags.StateDir, kControlSocketName);
  auto control = std::make_unique<ControlServer>(socket_path, info, &activity, copts);
  control->SetPressureProvider([&pressure] { return pressure.Snapshot(); });
  control->SetAdapterPluginsProvider([&plugins] { return AdapterPluginStatuses(plugins); });
  audit::FileRecorder audit_recorder(Join(flags.StateDir, "audit"), *env.Clock);
  control->SetProjectRemover([&](const std::string& id) {
    return RevokeProject(**registry, &project_engine, outbox, &audit_recorder, id);
  });
  // Until the serve loop installs its own, a reload re-applies the layered settings only.
  control->SetReloader([&]() -> base::Result<base::RawJSON> {
    TV_ASSIGN_OR_RETURN(std::string report, layered.Reload());
    lg.Info("config reload via control socket", {{"report", report}});
    TV_ASSIGN_OR_RETURN(std::string json, base::EncodeJson(report));
    return base::RawJSON{json};
  });
  // `torvelin conflicts resolve` against this daemon: settled by its engine, as the dashboard's.
  control->SetConflictResolver([&](const std::string& id, int64_t pick) {
    return ResolvePickedHeadForCommand({&conflict_store, &store, engine.get()}, id, pick);
  });
  control->SetBackfillRunner([&](const std::vector<std::string>& agents, int64_t depth,
                                 const std::string& scope,
                                 bool dry_run) -> base::Result<base::RawJSON> {
    TV_TRY(ValidateBackfillScope(scope, file_cfg.Sync.CloudBackfill));
    const int d = static_cast<int>(depth);
    if (dry_run) {
      auto [plan, err] = engine->ForcedConversationBackfillPlan(agents, d);
      if (err) return std::unexpected(err);
      TV_ASSIGN_OR_RETURN(std::string json, base::EncodeJson(plan));
      return base::RawJSON{json};
    }
    auto [plan, err] = engine->StartForcedConversationBackfill(agents, d);
    if (err) return std::unexpected(err);
    lg.Info("forced local conversation backfill started",
            {{"conversations", plan.Conversations},
             {"depth", depth},
             {"targets", base::FormatV(plan.Targets)}});
    struct Started {
      bool Started = true;
      syncd::ForcedBackfillResult Plan;
      static constexpr auto Fields() {
        return std::tuple{base::Field("started", &Started::Started),
                          base::Field("plan", &Started::Plan)};
      }
    };
    TV_ASSIGN_OR_RETURN(std::string json, base::EncodeJson(Started{true, plan}));
    return base::RawJSON{json};
  });
  if (native_backups) control->SetNativeRestorer(NativeRestoreControlHook(*native_backups));
  // The hooks only the remote stack serves.
  if (remote) InstallRemoteControlHooks(*remote, *control, *env.Clock);
  if (base::Error err = control->Start()) {
    lg.Error("control server bind failed", {{"err", err}});
    return err;
  }
  control_slot.store(control.get());
  // The server goes before the engine and the log close.
  Defer stop_control([&control, &control_slot] {
    control_slot.store(nullptr);
    control.reset();
  });
  // The local web server, after the control server whose hooks it sets; it goes first.
  std::unique_ptr<WebUI> web_ui =
      WebUI::Build(file_cfg.Web, flags.StateDir, *control, lg, *env.Clock);
  // The Hermes database watcher, run by the serve loop.
  HermesWatchInputs hermes_in;
  hermes_in.Enabled = flags.HermesWatch;
  hermes_in.DBPath = flags.HermesDB;
  hermes_in.Interval = flags.HermesWatchInterval;
  hermes_in.StateDir = flags.StateDir;
  hermes_in.Adapters = adapters;
  hermes_in.Store = &store;
  hermes_in.Engine = engine.get();
  hermes_in.Blocker = &blocker;
  hermes_in.WaitForSafety = [&startup_safety, &blocker, &env](const base::Context& ctx,
                                                              const std::string& agent) {
    return WaitForNativeStartupSafety(ctx, startup_safety->Done(), &blocker, agent, *env.Clock);
  };
  hermes_in.Logger = &lg;
  hermes_in.Clock = env.Clock;
  std::unique_ptr<HermesWatch> hermes_watch = HermesWatch::Build(hermes_in);
  // The serve-context holder.
  ServeContextHolder holder;
  // The web API over the daemon's live objects, registered before the server starts.
  // The web API's view of the native backup manager; declared first, so it goes after them.
  std::unique_ptr<LocalNativeBackupManager> backup_mgr;
  if (native_backups) backup_mgr = std::make_unique<LocalNativeBackupManager>(*native_backups, &lg);
  // The cloud backups hold the record below; the backup jobs that use them end before it goes.
  std::unique_ptr<PluginCloudBackups> cloud_backups;
  WebAPIDeps web_deps;
  if (web_ui) {
    web_deps.Store = &store;
    web_deps.Adapters = adapters;
    for (const auto& [name, d] : discoveries) web_deps.DiscoveryCache.Put(name, d);
    web_deps.ProjectReg = registry->get();
    web_deps.PauseStore = &pauses;
    web_deps.Orch = engine.get();
    web_deps.Conflicts = &conflict_store;
    web_deps.ConfigPath = config_path;
    web_deps.RulesPath = env.RulesPath;
    web_deps.CloudRules = &cloud_rules;
    web_deps.StateDir = flags.StateDir;
    web_deps.StartedAt = env.Clock->Now();
    web_deps.PID = getpid();
    web_deps.WatchedDir = flags.Dir;
    web_deps.Version = std::string(version::kVersion);
    web_deps.Remote = remote ? remote->Runner.get() : nullptr;
    web_deps.RemoteCfg = file_cfg.Remote;
    web_deps.Logger = &lg;
    web_deps.DaemonCtx = [&holder] { return holder.get(); };
    web_deps.Refan = &refan;
    web_deps.Clock = env.Clock;
    web_deps.PendingFn = list_pending;
    web_deps.Denied = denied.Store.get();
    web_deps.SuggestionsDismissed = dismissed.Store.get();
    web_deps.RevokeProject = [&](const std::string& id) {
      return RevokeProject(**registry, &project_engine, outbox, &audit_recorder, id);
    };
    // Native backups: without a backups root (no home folder) there is no manager, and every
    // route but the listing answers "native backup manager not wired".
    if (native_backups) web_deps.BackupsRoot = native_backups->BackupsRoot();
    web_deps.BackupMgr = backup_mgr.get();
    web_deps.BackupBlocker = &blocker;
    web_deps.SecretsRoot = flags.SecretsRoot;
    web_deps.Parts = env.Remote;
    web_deps.ApplyDeviceID = [&, runner = web_deps.Remote](const std::string& id) {
      device_identity.Apply(id, runner, engine.get(), adapters, control_slot.load());
    };
    if (native_backups) {
      cloud_backups = std::make_unique<PluginCloudBackups>(web_deps, *native_backups);
      web_deps.CloudBackups = cloud_backups.get();
    }
    web_deps.NativeBackups = std::make_shared<NativeBackupsWebAccessor>(web_deps);
  }
  // Backup jobs use the engine and web_deps: they end before either goes.
  Defer stop_backup_jobs([&web_deps] {
    if (web_deps.NativeBackups) web_deps.NativeBackups->Jobs().Close();
  });
  if (web_ui) {
    web::sse::StreamOptions so;
    so.Clock = env.Clock;
    so.Closing = [&holder] { return holder.get(); };
    so.Sessions = &web_ui->Server().Sessions();
    UseWebAPI(web_ui->Server(), web_deps, std::make_shared<web::sse::Stream>(bus, so));
  }
  // 41. The serve loop.
  ServeParts parts;
  parts.CtxHolder = &holder;
  parts.Log = log.get();
  parts.Control = control.get();
  parts.SocketPath = socket_path;
  parts.Discovery = &discovery;
  parts.HarvestSources = harvest;
  parts.WatchRoots = roots.Combined();
  parts.Registry = registry->get();
  parts.Engine = engine.get();
  parts.Store = &store;
  parts.Pressure = &pressure;
  parts.IngestGateInstalled = gate_installed;
  parts.Pauses = &pauses;
  parts.Loops = MakeEngineLoops(*engine);
  parts.Layered = &layered;
  parts.CloudRules = &cloud_rules;
  parts.Remote = remote.get();
  parts.ProjectScan = [&](const base::Context& ctx, const std::vector<std::string>& roots,
                          int64_t depth) {
    RunProjectScanTick(ctx, lg, &store, **registry, &project_engine, static_cast<int>(depth), roots);
  };
  parts.Clock = env.Clock;
  parts.HermesWatcher = hermes_watch.get();
  if (web_ui) parts.WebServer = [&web_ui](const base::Context& ctx) { web_ui->Run(ctx); };
  if (web_deps.NativeBackups && web_deps.BackupMgr != nullptr) {
    parts.NativeBackupSchedule = [&web_deps, &lg, clock = env.Clock](const base::Context& ctx) {
      RunNativeBackupSchedule(ctx, *web_deps.NativeBackups, web_deps.BackupMgr, *clock, &lg);
    };
  }
  if (native_backups && !restore_recovery) {
    // Only once the restore journals were recovered (above): a sweep never removes what an
    // interrupted restore still needs.
    parts.NativeCloudSweeps = [&native_backups, &lg](const base::Context&) {
      native_backups->SweepCloudStaging(&lg);
      native_backups->SweepCloudDownloads(&lg);
    };
  }
  if (native_backups) {
    parts.NativeHistorySweep = [&native_backups, &startup_safety, &lg](const base::Context& ctx) {
      RunNativeHistorySweep(ctx, startup_safety->Done(), *native_backups, &lg);
    };
  }
  ServeSettings ss;
  ss.Dir = flags.Dir;
  ss.StateDir = flags.StateDir;
  ss.StoreRoot = flags.Store;
  ss.RulesPath = env.RulesPath;
  ss.ConfigPath = config_path;
  ss.SnapshotMaxAgeConv = flags.SnapshotMaxAgeConv;
  ss.SnapshotMaxAgeMem = flags.SnapshotMaxAgeMem;
  ss.SnapshotMaxAgeSkill = flags.SnapshotMaxAgeSkill;
  ss.SnapshotMaxAgeTool = flags.SnapshotMaxAgeTool;
  ss.StoreHighWatermarkGB = flags.StoreHighWatermarkGB;
  ss.StoreHighWatermarkGiven = given("store-high-watermark-gb");
  ss.ProjectScanInterval = flags.ProjectScanInterval;
  ss.ProjectScanRoots = flags.ProjectScanRoots;
  ss.ProjectScanMaxDepth = flags.ProjectScanMaxDepth;
  ss.BranchAutoArchiveAfterDays = flags.BranchAutoArchiveAfterDays;
  ss.BranchAutoArchiveInterval = flags.BranchAutoArchiveInterval;
  ss.ConfigSet = flags.ConfigSet;
  ss.Env = env.Env;
  auto running = std::make_shared<Config>(file_cfg);
  running->Dir = flags.Dir;
  running->StateDir = flags.StateDir;
  running->LogDir = flags.LogDir;
  running->StoreRoot = flags.Store;
  running->SecretsRoot = flags.SecretsRoot;
  running->Quiet = flags.Quiet;
  running->GuardWindow = flags.GuardWindow;
  running->Recursive = flags.Recursive;
  running->HermesWatch = flags.HermesWatch;
  running->HermesWatchInterval = flags.HermesWatchInterval;
  running->HermesDB = flags.HermesDB;
  running->SnapshotCadenceConversation = flags.SnapshotCadenceConv;
  running->SnapshotCadenceMemory = flags.SnapshotCadenceMem;
  running->SnapshotCadenceSkill = flags.SnapshotCadenceSkill;
  running->SnapshotCadenceTool = flags.SnapshotCadenceTool;
  running->SnapshotMaxAgeConversation = flags.SnapshotMaxAgeConv;
  running->SnapshotMaxAgeMemory = flags.SnapshotMaxAgeMem;
  running->SnapshotMaxAgeSkill = flags.SnapshotMaxAgeSkill;
  running->SnapshotMaxAgeTool = flags.SnapshotMaxAgeTool;
  running->StoreHighWatermarkGB = flags.StoreHighWatermarkGB;
  ss.Running = running;
  ServeHandler serve = [&](const base::Context& ctx) { return Serve(ctx, parts, ss); };

  // 42. The run mode.
  auto service = RunningUnderServiceManager(env.NotifySocket);
  if (!service) {
    lg.Error("daemon: detect SCM context", {{"err", service.error()}});
  } else if (*service) {
    std::unique_ptr<ServiceNotifier> notifier =
        env.Notifier ? std::move(env.Notifier) : SystemdNotifier();
    RunService(env.Signals, serve, lg, *notifier);
    return {};
  }
  return serve(env.Signals);
}

}  // namespace torvelin::daemon
