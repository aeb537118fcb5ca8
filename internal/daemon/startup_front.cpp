// The last phases of `daemon serve`: the control server, the local web server and the serve
// loop.

#include <limits.h>
#include <unistd.h>

#include "internal/base/text.h"
#include "internal/daemon/conflicts_web.h"
#include "internal/daemon/daemon_parts.h"
#include "internal/daemon/native_backups.h"
#include "internal/nativeroots/roots.h"
#include "internal/version/version.h"
#include "internal/web/sse/stream.h"

namespace torvelin::daemon {

namespace {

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

// The harvest sources and the discovery cache (before the control server: its status and
// the dashboard read one list of pending projects).
void CollectPendingSources(DaemonParts& p) {
  for (const AdapterPtr& a : p.Runtime) {
    auto* h = dynamic_cast<projectdiscovery::HarvestSource*>(a.get());
    if (h == nullptr) continue;
    // What the sources learnt from their files last run: a restart opens only the changed ones.
    if (!p.Store->Root().empty()) {
      h->KeepPresenceMemoryIn(
          JoinPath(p.Store->Root(), ".project-presence-" + h->Name() + ".json"));
    }
    p.Harvest.push_back(h);
  }
  if (!p.Store->Root().empty()) {
    nativeroots::KeepContentExclusionMemoriesIn(p.Store->Root());
  }
  p.Pending.Store = &*p.Store;
  p.Pending.Registry = p.Registry.get();
  p.Pending.Discovery = &p.Discovery;
  p.Pending.Harvest = p.Harvest;
  p.Pending.StateDir = p.Flags.StateDir;
  p.Pending.ExcludedRoots = p.Roots.Combined();
  p.Pending.Denied = p.Denied.Store.get();
  p.Pending.Dismissed = p.Dismissed.Store.get();
  p.ListPending = [&p] { return ListPendingProjects(p.Pending); };
}

// `torvelin conflicts backfill` against this daemon.
base::Result<base::RawJSON> RunBackfill(DaemonParts& p, const std::vector<std::string>& agents,
                                        int64_t depth, const std::string& scope, bool dry_run) {
  TV_TRY(ValidateBackfillScope(scope, p.FileCfg.Sync.CloudBackfill));
  const int d = static_cast<int>(depth);
  if (dry_run) {
    auto [plan, err] = p.Engine->ForcedConversationBackfillPlan(agents, d);
    if (err) return std::unexpected(err);
    TV_ASSIGN_OR_RETURN(std::string json, base::EncodeJson(plan));
    return base::RawJSON{json};
  }
  auto [plan, err] = p.Engine->StartForcedConversationBackfill(agents, d);
  if (err) return std::unexpected(err);
  p.Lg().Info("forced local conversation backfill started",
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
}

}  // namespace

base::Error StartControl(DaemonParts& p, StartupEnv& env) {
  base::Logger& lg = p.Lg();
  // The control server.
  StatusInfo info;
  info.PID = getpid();
  info.StartedAt = env.Clock->Now().UTC();
  info.WatchedDir = p.Flags.Dir;
  info.Version = std::string(version::kVersion);
  if (p.Remote) info.LocalDeviceID = p.Remote->DeviceID;
  CollectPendingSources(p);
  p.Activity.emplace(*p.Engine, p.ListPending);
  ControlServerOptions copts;
  copts.Logger = &lg;
  p.SocketPath = JoinPath(p.Flags.StateDir, kControlSocketName);
  p.Control = std::make_unique<ControlServer>(p.SocketPath, info, &*p.Activity, copts);
  ControlServer& control = *p.Control;
  control.SetPressureProvider([&p] { return p.Pressure.Snapshot(); });
  control.SetAdapterPluginsProvider([&p] { return AdapterPluginStatuses(*p.Plugins); });
  p.AuditRecorder.emplace(JoinPath(p.Flags.StateDir, "audit"), *env.Clock);
  control.SetProjectRemover([&p](const std::string& id) {
    return RevokeProject(*p.Registry, &*p.ProjectEngine, p.Outbox, &*p.AuditRecorder, id);
  });
  // Until the serve loop installs its own, a reload re-applies the layered settings only.
  control.SetReloader([&p]() -> base::Result<base::RawJSON> {
    TV_ASSIGN_OR_RETURN(std::string report, p.Layered->Reload());
    p.Lg().Info("config reload via control socket", {{"report", report}});
    TV_ASSIGN_OR_RETURN(std::string json, base::EncodeJson(report));
    return base::RawJSON{json};
  });
  // `torvelin conflicts resolve` against this daemon: settled by its engine, as the dashboard's.
  control.SetConflictResolver([&p](const std::string& id, int64_t pick) {
    return ResolvePickedHeadForCommand({&*p.ConflictStore, &*p.Store, p.Engine.get()}, id, pick);
  });
  control.SetBackfillRunner(
      [&p](const std::vector<std::string>& agents, int64_t depth, const std::string& scope,
           bool dry_run) { return RunBackfill(p, agents, depth, scope, dry_run); });
  if (p.NativeBackups) control.SetNativeRestorer(NativeRestoreControlHook(*p.NativeBackups));
  // The hooks only the remote stack serves.
  if (p.Remote) {
    InstallRemoteControlHooks(*p.Remote, control, *env.Clock);
  } else {
    // No stack: status still says whether a remote plug-in is configured and why it does not run.
    control.SetRemoteLinkProvider(
        [link = RemoteLinkWithoutStack(p.FileCfg.Remote)](base::Time) { return link; });
  }
  if (base::Error err = control.Start()) {
    lg.Error("control server bind failed", {{"err", err}});
    return err;
  }
  p.ControlSlot.store(p.Control.get());
  // The server goes before the engine and the log close.
  p.StopControl.emplace([&p] {
    p.ControlSlot.store(nullptr);
    p.Control.reset();
  });
  return {};
}

namespace {

// The web API over the daemon's live objects.
void FillWebDeps(DaemonParts& p, StartupEnv& env) {
  WebAPIDeps& d = p.WebDeps;
  d.Store = &*p.Store;
  d.Adapters = p.Adapters;
  for (const auto& [name, found] : p.Found) d.DiscoveryCache.Put(name, found);
  d.ProjectReg = p.Registry.get();
  d.PauseStore = &*p.Pauses;
  d.Orch = p.Engine.get();
  d.Conflicts = &*p.ConflictStore;
  d.ConfigPath = p.ConfigPath;
  d.RulesPath = env.RulesPath;
  d.CloudRules = &p.CloudRules;
  d.StateDir = p.Flags.StateDir;
  d.StartedAt = env.Clock->Now();
  d.PID = getpid();
  d.WatchedDir = p.Flags.Dir;
  d.Version = std::string(version::kVersion);
  d.Remote = p.Remote ? p.Remote->Runner.get() : nullptr;
  if (p.Remote && p.Remote->Joins) {
    d.Joins = p.Remote->Joins;
    d.Joiner = AccountJoinerOf(p.Remote->Joins);
  }
  if (p.Remote && p.Remote->Runner) d.TrustAnchor = TrustAnchorReaderOf(p.Remote->Runner);
  d.RemoteCfg = p.FileCfg.Remote;
  d.Logger = &p.Lg();
  d.DaemonCtx = [&p] { return p.Holder.get(); };
  d.Refan = &*p.Refan;
  d.Clock = env.Clock;
  d.PendingFn = p.ListPending;
  d.Denied = p.Denied.Store.get();
  d.SuggestionsDismissed = p.Dismissed.Store.get();
  d.RevokeProject = [&p](const std::string& id) {
    return RevokeProject(*p.Registry, &*p.ProjectEngine, p.Outbox, &*p.AuditRecorder, id);
  };
  // Native backups: without a backups root (no home folder) there is no manager, and every
  // route but the listing answers "native backup manager not wired".
  if (p.NativeBackups) d.BackupsRoot = p.NativeBackups->BackupsRoot();
  d.BackupMgr = p.BackupMgr.get();
  d.BackupBlocker = &p.Blocker;
  d.SecretsRoot = p.Flags.SecretsRoot;
  d.Parts = env.Remote;
  d.ApplyDeviceID = [&p, runner = d.Remote](const std::string& id) {
    p.Identity.Apply(id, runner, p.Engine.get(), p.Adapters, p.ControlSlot.load());
  };
  if (p.NativeBackups) {
    p.CloudBackups = std::make_unique<PluginCloudBackups>(d, *p.NativeBackups);
    d.CloudBackups = p.CloudBackups.get();
  }
  d.NativeBackups = std::make_shared<NativeBackupsWebAccessor>(d);
}

}  // namespace

void StartWeb(DaemonParts& p, StartupEnv& env) {
  base::Logger& lg = p.Lg();
  // The local web server, after the control server whose hooks it sets; it goes first.
  p.Web = WebUI::Build(p.FileCfg.Web, p.Flags.StateDir, *p.Control, lg, *env.Clock);
  // The Hermes database watcher, run by the serve loop.
  HermesWatchInputs& hermes = p.HermesIn;
  hermes.Enabled = p.Flags.HermesWatch;
  hermes.DBPath = p.Flags.HermesDB;
  hermes.Interval = p.Flags.HermesWatchInterval;
  hermes.StateDir = p.Flags.StateDir;
  hermes.Adapters = p.Adapters;
  hermes.Store = &*p.Store;
  hermes.Engine = p.Engine.get();
  hermes.Blocker = &p.Blocker;
  hermes.WaitForSafety = [&p, &env](const base::Context& ctx, const std::string& agent) {
    return WaitForNativeStartupSafety(ctx, p.StartupSafety->Done(), &p.Blocker, agent, *env.Clock);
  };
  hermes.Logger = &lg;
  hermes.Clock = env.Clock;
  p.Hermes = HermesWatch::Build(hermes);
  // The web API over the daemon's live objects, registered before the server starts.
  if (p.NativeBackups) {
    p.BackupMgr = std::make_unique<LocalNativeBackupManager>(*p.NativeBackups, &lg);
  }
  if (p.Web) FillWebDeps(p, env);
  // Backup jobs use the engine and the web API's record: they end before either goes.
  p.StopBackupJobs.emplace([&p] {
    if (p.WebDeps.NativeBackups) p.WebDeps.NativeBackups->Jobs().Close();
  });
  if (p.Web) {
    web::sse::StreamOptions so;
    so.Clock = env.Clock;
    so.Closing = [&p] { return p.Holder.get(); };
    so.Sessions = &p.Web->Server().Sessions();
    UseWebAPI(p.Web->Server(), p.WebDeps, std::make_shared<web::sse::Stream>(*p.Bus, so));
  }
}

namespace {

// The settings as the daemon runs with them, for the reloads to compare against.
std::shared_ptr<Config> RunningConfig(const Config& file_cfg, const ServeFlags& flags) {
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
  return running;
}

ServeSettings MakeServeSettings(DaemonParts& p, const FlagGiven& given, StartupEnv& env) {
  const ServeFlags& flags = p.Flags;
  ServeSettings ss;
  ss.Dir = flags.Dir;
  ss.StateDir = flags.StateDir;
  ss.StoreRoot = flags.Store;
  ss.RulesPath = env.RulesPath;
  ss.ConfigPath = p.ConfigPath;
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
  ss.Running = RunningConfig(p.FileCfg, flags);
  return ss;
}

}  // namespace

void PrepareServe(DaemonParts& p, const FlagGiven& given, StartupEnv& env) {
  // The serve loop.
  ServeParts& parts = p.Loop;
  parts.CtxHolder = &p.Holder;
  parts.Log = p.Log.get();
  parts.Control = p.Control.get();
  parts.SocketPath = p.SocketPath;
  parts.Discovery = &p.Discovery;
  parts.HarvestSources = p.Harvest;
  parts.WatchRoots = p.Roots.Combined();
  parts.Registry = p.Registry.get();
  parts.Engine = p.Engine.get();
  parts.Store = &*p.Store;
  parts.Pressure = &p.Pressure;
  parts.IngestGateInstalled = p.GateInstalled;
  parts.Pauses = &*p.Pauses;
  parts.Loops = MakeEngineLoops(*p.Engine);
  parts.Layered = &*p.Layered;
  parts.CloudRules = &p.CloudRules;
  parts.Remote = p.Remote.get();
  parts.ProjectScan = [&p](const base::Context& ctx, const std::vector<std::string>& roots,
                           int64_t depth) {
    RunProjectScanTick(ctx, p.Lg(), &*p.Store, *p.Registry, &*p.ProjectEngine,
                       static_cast<int>(depth), roots);
  };
  parts.Clock = env.Clock;
  parts.HermesWatcher = p.Hermes.get();
  if (p.Web) parts.WebServer = [&p](const base::Context& ctx) { p.Web->Run(ctx); };
  if (p.WebDeps.NativeBackups && p.WebDeps.BackupMgr != nullptr) {
    parts.NativeBackupSchedule = [&p, clock = env.Clock](const base::Context& ctx) {
      RunNativeBackupSchedule(ctx, *p.WebDeps.NativeBackups, p.WebDeps.BackupMgr, *clock, &p.Lg());
    };
  }
  if (p.NativeBackups && !p.RestoreRecovery) {
    // Only once the restore journals were recovered: a sweep never removes what an interrupted
    // restore still needs.
    parts.NativeCloudSweeps = [&p](const base::Context&) {
      p.NativeBackups->SweepCloudStaging(&p.Lg());
      p.NativeBackups->SweepCloudDownloads(&p.Lg());
    };
  }
  if (p.NativeBackups) {
    parts.NativeHistorySweep = [&p](const base::Context& ctx) {
      RunNativeHistorySweep(ctx, p.StartupSafety->Done(), *p.NativeBackups, &p.Lg());
    };
  }
  p.Settings = MakeServeSettings(p, given, env);
}

base::Error RunServeLoop(DaemonParts& p, StartupEnv& env) {
  ServeHandler serve = [&p](const base::Context& ctx) { return Serve(ctx, p.Loop, p.Settings); };
  // The run mode.
  auto service = RunningUnderServiceManager(env.NotifySocket);
  if (!service) {
    p.Lg().Error("daemon: detect SCM context", {{"err", service.error()}});
  } else if (*service) {
    std::unique_ptr<ServiceNotifier> notifier =
        env.Notifier ? std::move(env.Notifier) : SystemdNotifier();
    RunService(env.Signals, serve, p.Lg(), *notifier);
    return {};
  }
  return serve(env.Signals);
}

}  // namespace torvelin::daemon
