#include "internal/daemon/startup.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <ostream>

#include "internal/adapterstate/adapter_state.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/config/schema.h"
#include "internal/conflicts/conflicts.h"
#include "internal/daemon/control.h"
#include "internal/daemon/engine_activity.h"
#include "internal/daemon/pid_lock.h"
#include "internal/daemon/pressure_cache.h"
#include "internal/daemon/rotating_log.h"
#include "internal/pausestate/pause_store.h"
#include "internal/pending/denied.h"
#include "internal/platform/look_path.h"
#include "internal/project/registry.h"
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
class defer {
 public:
  explicit defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~defer() { fn_(); }
  defer(const defer&) = delete;
  defer& operator=(const defer&) = delete;

 private:
  std::function<void()> fn_;
};

std::string join(const std::string& dir, std::string_view name) {
  return base::filepath::Join({dir, name});
}

// The layered configuration's list text: brackets and white space around it dropped, split at
// commas, items trimmed.
std::vector<std::string> listSetting(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (!t.empty() && t.front() == '[') t.remove_prefix(1);
  if (!t.empty() && t.back() == ']') t.remove_suffix(1);
  t = base::TrimSpace(t);
  std::vector<std::string> out;
  if (t.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = t.find(',', start);
    std::string_view item = t.substr(start, comma == std::string_view::npos ? t.npos : comma - start);
    item = base::TrimSpace(item);
    if (item.size() >= 2 && (item.front() == '"' || item.front() == '\'') &&
        item.back() == item.front()) {
      item = item.substr(1, item.size() - 2);
    }
    out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Starts path with args detached: a new session, streams on /dev/null, no zombie left (the
// intermediate child exits at once and is reaped here).
base::Error startDetached(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", std::strerror(errno));
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    return base::Errorf("fork: {}", std::strerror(e));
  }
  if (pid == 0) {
    close(fds[0]);
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execv(path.c_str(), argv.data());
    int e = errno;
    (void)!write(fds[1], &e, sizeof e);
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_err = 0;
  ssize_t n = read(fds[0], &exec_err, sizeof exec_err);
  close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof exec_err)) {
    return base::Errorf("exec {}: {}", path, std::strerror(exec_err));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::NewError("fork: failed");
  return {};
}

std::string resolveTrayPath(const std::string& executable) {
  if (!executable.empty()) {
    char buf[PATH_MAX];
    std::string exe = executable;
    if (realpath(executable.c_str(), buf) != nullptr) exe = buf;
    std::string candidate = join(base::filepath::Dir(exe), "torvelintray");
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  return platform::LookPath("torvelintray");
}

// The engine's background work the serve loop starts: its initial reconciliation scan, native
// live scan, the Codex and Claude session scans and the re-fan-out of every artifact. Each is
// connected here once the engine offers it; an unconnected one is not started.
EngineLoops engineLoops(syncd::Orchestrator&) { return EngineLoops{}; }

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

std::optional<int64_t> DaemonSizeCapBytes(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (n < 0) return -1;
  if (n > (INT64_MAX >> 20)) return INT64_MAX;
  return n << 20;
}

base::Result<LayeredSettings> ApplyDaemonConfigPackage(ServeFlags& flags, const FlagGiven& given,
                                                       const std::vector<std::string>& env,
                                                       std::ostream& err) {
  TV_ASSIGN_OR_RETURN(config::Effective eff,
                      DaemonRetentionEffective(flags.Dir, env, flags.ConfigSet));
  config::SchemaReport report = config::SchemaValidate(eff);
  for (const std::string& w : report.unlisted) err << "config WARN: " << w << "\n";
  for (const std::string& p : report.problems) err << "config ERR : " << p << "\n";
  if (config::Lookup v = eff.Get("daemon.project_scan_interval"); v.ok &&
                                                                   !given("project-scan-interval")) {
    if (auto d = base::ParseDurationDays(base::TrimSpace(v.value))) flags.ProjectScanInterval = *d;
  }
  if (config::Lookup v = eff.Get("daemon.project_scan_max_depth"); v.ok &&
                                                                    !given("project-scan-max-depth")) {
    std::string_view t = base::TrimSpace(v.value);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) flags.ProjectScanMaxDepth = n;
  }
  if (config::Lookup v = eff.Get("daemon.project_scan_roots"); v.ok &&
                                                                !given("project-scan-roots")) {
    flags.ProjectScanRoots = listSetting(v.value);
  }
  LayeredSettings out;
  if (config::Lookup v = eff.Get("limits.max_artifact_size_mb"); v.ok) {
    if (auto b = DaemonSizeCapBytes(v.value)) out.MaxArtifactBytes = *b;
  }
  if (config::Lookup v = eff.Get("limits.max_session_file_mb"); v.ok) {
    if (auto b = DaemonSizeCapBytes(v.value)) out.MaxSessionFileBytes = *b;
  }
  return out;
}

base::Error LaunchTrayCompanionIfEnabled(const Config& cfg, const std::string& executable,
                                         const std::string& state_dir, const std::string& log_dir,
                                         const std::function<const char*(const char*)>& getenv_fn) {
  if (cfg.Tray.Enabled.has_value() && !*cfg.Tray.Enabled) return {};
  std::string tray = resolveTrayPath(executable);
  if (tray.empty()) {
    return base::NewError("exec: \"torvelintray\": executable file not found in $PATH");
  }
  auto [allowed, reason] = CanLaunchTrayFromCurrentSession(getenv_fn);
  if (!allowed) return base::NewError(reason);
  std::vector<std::string> args{"--torvelin", executable};
  if (!state_dir.empty()) args.insert(args.end(), {"--state-dir", state_dir});
  if (!log_dir.empty()) args.insert(args.end(), {"--log-dir", log_dir});
  if (base::Error err = startDetached(tray, args)) return base::Errorf("start tray: {}", base::W(err));
  return {};
}

base::Error RunDaemonServe(ServeFlags flags, const FlagGiven& given, StartupEnv& env) {
  std::ostream& err_out = *env.err;
  // 1. Elevation.
  TV_TRY_ERR(RefusePrivilegedStartup(env.elevated));
  // 2. Console detaching has no meaning here.
  // 3. The settings file, read from the state directory the command line names.
  const std::string config_path = join(flags.StateDir, kConfigFileName);
  auto loaded = LoadConfig(config_path);
  if (!loaded) return base::Errorf("daemon: load config: {}", base::W(loaded.error()));
  const Config file_cfg = *loaded;
  // 4. The first-run notice is about the local web UI, which this build does not serve.
  // 5. The file fills the options the command line did not give.
  ApplyConfigToFlags(flags, file_cfg, given);
  // 6. The layered configuration.
  auto layered = ApplyDaemonConfigPackage(flags, given, env.env, err_out);
  if (!layered) return base::Errorf("daemon: apply config package: {}", base::W(layered.error()));
  if (flags.Dir.empty()) return base::NewError("daemon: --dir is required");
  // The parts below want absolute roots; relative options are taken from the working directory.
  for (std::string* p : {&flags.StateDir, &flags.LogDir, &flags.Store, &flags.SecretsRoot}) {
    if (p->empty() || base::filepath::IsAbs(*p)) continue;
    if (auto abs = base::filepath::Abs(*p)) *p = *abs;
  }

  // 8. The single-instance lock.
  TV_ASSIGN_OR_RETURN_ERR(Lock lock, Acquire(join(flags.StateDir, kDaemonLockFileName)));
  defer release_lock([&lock] { (void)lock.Release(); });
  // 9-10. The log.
  TV_ASSIGN_OR_RETURN_ERR(std::unique_ptr<RotatingLogger> log,
                          NewLoggerWithOptions(flags.LogDir, true, *env.clock));
  defer close_log([&log] { (void)log->Close(); });
  log->SetLevel(LogLevelFromConfig(file_cfg.LogLevel));
  base::Logger& lg = *log;
  // 11.
  lg.Info("daemon starting", {{"pid", static_cast<int64_t>(getpid())},
                              {"dir", flags.Dir},
                              {"recursive", flags.Recursive}});
  // 12. The tray companion.
  if (base::Error err = LaunchTrayCompanionIfEnabled(file_cfg, env.executable, flags.StateDir,
                                                     flags.LogDir, env.getenv_fn)) {
    lg.Warn("tray: companion launch skipped", {{"err", err}});
  } else if (!file_cfg.Tray.Enabled.has_value() || *file_cfg.Tray.Enabled) {
    lg.Info("tray: companion launch requested");
  }
  // 13. The canonical store.
  tcf::Store store(flags.Store);
  if (base::Error err = store.Init()) {
    lg.Error("store init failed", {{"err", err}});
    return err;
  }
  // 14. The pressure cache and the emergency-quota ingest gate.
  PressureCache pressure;
  bool gate_installed = false;
  if (auto eff = DaemonRetentionEffective(flags.Dir, env.env, flags.ConfigSet); !eff) {
    lg.Warn("retention config load failed — emergency-quota ingest gate disabled",
            {{"err", eff.error()}});
  } else {
    ResolvedRetention r =
        LoadRetentionConfig([&](std::string_view key) { return eff->Get(key); },
                            given("store-high-watermark-gb"), flags.StoreHighWatermarkGB);
    if (r.err) {
      lg.Warn("retention config resolve failed — emergency-quota ingest gate disabled",
              {{"err", r.err}});
    } else if (r.settings.StoreMaxGB > 0) {
      pressure.setConfig(r.settings);
      store.IngestGate = PressureIngestGate(r.settings, pressure);
      gate_installed = true;
      lg.Info("emergency-quota ingest gate enabled", {{"store_max_gb", r.settings.StoreMaxGB},
                                                      {"emergency_quota", r.settings.StoreEmergencyQuota}});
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
      env.adapters.Build ? env.adapters.Build(flags.SecretsRoot, file_cfg.Sync.RepairForkedMirrors)
                         : std::vector<AdapterPtr>{};
  if (file_cfg.Sync.RepairForkedMirrors) {
    lg.Info("forked conversation-mirror repair enabled (sync.repairForkedMirrors)",
            {{"scope", "synthetic Claude Code mirrors only"},
             {"note",
              "rebuilds in place only when every row in the mirror is provably canonical; "
              "pre-repair bytes are kept under ~/.torvelin/quarantine/claude-conversations"}});
  }
  // 17. The conflict store.
  conflicts::Store conflict_store(join(flags.StateDir, "conflicts"));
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
  auto registry = project::NewRegistry(join(flags.StateDir, "projects.json"));
  if (!registry) {
    lg.Error("project registry load failed", {{"err", registry.error()}});
    return registry.error();
  }
  // 20. The denied and dismissed lists.
  pending::LoadedDenied denied = pending::LoadDenied(join(flags.StateDir, "denied.json"));
  if (denied.err) {
    lg.Warn("denied-projects store load failed; treating as empty", {{"err", denied.err}});
  }
  pending::LoadedDenied dismissed =
      pending::LoadDenied(join(flags.StateDir, "suggestions-dismissed.json"));
  if (dismissed.err) {
    lg.Warn("dismissed-suggestions store load failed; treating as empty", {{"err", dismissed.err}});
  }
  // 21. The registry goes to the built-in adapters.
  if (env.adapters.SetRegistry) {
    for (const AdapterPtr& a : builtins) env.adapters.SetRegistry(*a, registry->get());
  }
  // 22. The pause store and the quarantine tracker.
  pausestate::Store pauses(pausestate::DefaultPath(flags.StateDir), *env.clock);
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
  Discoveries discoveries = DiscoverAdapters(adapters, lg);
  std::vector<AdapterPtr> runtime = RuntimeAdaptersFrom(adapters, discoveries);
  // 24. The rules engine of the user's rules file.
  std::shared_ptr<syncd::RulesEngine> rules;
  if (auto r = syncd::LoadRulesFile(env.rules_path); r) {
    rules = std::move(*r);
  } else {
    lg.Warn("rules engine init fell back to an empty (deny-all) ruleset", {{"err", r.error()}});
    auto empty = syncrules::Engine::New({});
    rules = std::make_shared<syncd::SyncRulesEngine>(empty ? *empty : nullptr);
  }
  // 26. The remote stack is not part of this build.
  if (!file_cfg.Remote.Executable.empty() &&
      (!file_cfg.Remote.Enabled.has_value() || *file_cfg.Remote.Enabled)) {
    lg.Warn("remote: sync with other devices is not part of this build; running local only",
            {{"executable", file_cfg.Remote.Executable}});
  }
  // 28. The adapter blocker. Native safety snapshots are not part of this build, so no agent is
  // held back for one.
  syncd::AdapterBlocker blocker;
  if (flags.NoInitialBackup) {
    lg.Info("native safety backups disabled (--no-initial-backup)");
  } else {
    lg.Warn("native safety backups are not part of this build; agents are not held for one");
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
  ecfg.Adapters = runtime;
  ecfg.Store = &store;
  ecfg.QuietPeriod = flags.Quiet;
  ecfg.GuardWindow = flags.GuardWindow;
  ecfg.MaxArtifactBytes = layered->MaxArtifactBytes;
  ecfg.MaxSessionFileBytes = layered->MaxSessionFileBytes;
  ecfg.Recursive = flags.Recursive;
  ecfg.Conflicts = &conflict_store;
  ecfg.ConflictWindow = 30s;
  ecfg.Pauses = &pauses;
  ecfg.Quarantine = &quarantine;
  ecfg.Blocker = &blocker;
  ecfg.SnapshotCadence = cadence;
  ecfg.Projects = registry->get();
  ecfg.Logger = &lg;
  ecfg.Rules = rules.get();
  ecfg.Clock = env.clock;
  auto engine_r = syncd::Orchestrator::NewOrchestrator(std::move(ecfg));
  if (!engine_r) {
    lg.Error("orchestrator init failed", {{"err", engine_r.error()}});
    return engine_r.error();
  }
  std::unique_ptr<syncd::Orchestrator> engine = std::move(*engine_r);
  defer close_engine([&engine] { (void)engine->Close(); });
  // 38. The control server.
  StatusInfo info;
  info.PID = getpid();
  info.StartedAt = env.clock->Now().UTC();
  info.WatchedDir = flags.Dir;
  info.Version = std::string(version::Version);
  EngineActivity activity(*engine);
  ControlServerOptions copts;
  copts.Logger = &lg;
  const std::string socket_path = join(flags.StateDir, kControlSocketName);
  auto control = std::make_unique<ControlServer>(socket_path, info, &activity, copts);
  control->SetPressureProvider([&pressure] { return pressure.snapshot(); });
  if (base::Error err = control->Start()) {
    lg.Error("control server bind failed", {{"err", err}});
    return err;
  }
  // The server goes before the engine and the log close.
  defer stop_control([&control] { control.reset(); });
  // 39. The serve-context holder, harvest sources and the discovery cache.
  ServeContextHolder holder;
  std::vector<projectdiscovery::HarvestSource*> harvest;
  for (const AdapterPtr& a : runtime) {
    if (auto* h = dynamic_cast<projectdiscovery::HarvestSource*>(a.get())) harvest.push_back(h);
  }
  projectdiscovery::Cache discovery;
  // 41. The serve loop.
  ServeParts parts;
  parts.ctxHolder = &holder;
  parts.log = log.get();
  parts.control = control.get();
  parts.socketPath = socket_path;
  parts.discovery = &discovery;
  parts.harvestSources = harvest;
  parts.watchRoots = roots.Combined();
  parts.registry = registry->get();
  parts.engine = engine.get();
  parts.store = &store;
  parts.pressure = &pressure;
  parts.ingestGateInstalled = gate_installed;
  parts.pauses = &pauses;
  parts.loops = engineLoops(*engine);
  parts.clock = env.clock;
  ServeSettings ss;
  ss.Dir = flags.Dir;
  ss.StateDir = flags.StateDir;
  ss.StoreRoot = flags.Store;
  ss.RulesPath = env.rules_path;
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
  ss.Env = env.env;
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
  auto service = RunningUnderServiceManager(env.notify_socket);
  if (!service) {
    lg.Error("daemon: detect SCM context", {{"err", service.error()}});
  } else if (*service) {
    std::unique_ptr<ServiceNotifier> notifier =
        env.notifier ? std::move(env.notifier) : SystemdNotifier();
    RunService(env.signals, serve, lg, *notifier);
    return {};
  }
  return serve(env.signals);
}

}  // namespace torvelin::daemon
