// The middle phases of `daemon serve`: the native safety gate, the engine and what lives beside
// it, the remote stack's second phase and the tasks that run for the life of the process.

#include <limits.h>
#include <unistd.h>

#include "internal/agents/registry.h"
#include "internal/base/text.h"
#include "internal/daemon/daemon_parts.h"
#include "internal/nativeroots/roots.h"
#include "internal/syncgate/gate.h"

namespace torvelin::daemon {

using namespace std::chrono_literals;

void StartNativeSafety(DaemonParts& p, StartupEnv& env) {
  base::Logger& lg = p.Lg();
  // The adapter blocker and the native safety gate: every agent discovered now is held until
  // a verified snapshot of its current roots exists or the user overrides; the pass runs on a
  // task of its own under the signal context and is cut when the daemon stops.
  // A restore that a crash interrupted is finished or rolled back first, before any snapshot or
  // import can see its half-restored folders; agents stay blocked when that fails.
  std::vector<nativemanager::AgentRoots> startup_roots =
      nativeroots::AgentRootsFromBackupDiscoveries(p.Adapters, p.Found);
  auto backups_root = nativeroots::NativeBackupsRoot();
  if (backups_root) {
    p.NativeBackups = std::make_unique<nativemanager::Manager>(
        *backups_root,
        [adapters = p.Adapters] { return nativeroots::AgentRootsFromAdapters(adapters); }, &lg,
        env.Clock);
    p.NativeBackups->SetRestoreRoots(
        [adapters = p.Adapters] { return nativeroots::RestoreAgentRootsFromAdapters(adapters); });
  }
  if (p.NativeBackups) {
    p.RestoreRecovery = p.NativeBackups->RecoverInterruptedRestores(env.Signals);
    if (p.RestoreRecovery) {
      lg.Error("native restore recovery failed; blocking agents", {{"err", p.RestoreRecovery}});
      for (const auto& a : startup_roots) {
        p.Blocker.Set(a.Name,
                      "interrupted native restore not recovered: " + p.RestoreRecovery.Message());
      }
    }
  }
  if (p.RestoreRecovery) {
    p.StartupSafety = NativeStartupSafety::Completed();
  } else if (p.Flags.NoInitialBackup) {
    lg.Info("native safety backups disabled (--no-initial-backup)");
    p.StartupSafety = NativeStartupSafety::Completed();
  } else if (!backups_root) {
    lg.Error("native backup manager unavailable; blocking agents", {{"err", backups_root.error()}});
    for (const auto& a : startup_roots) p.Blocker.Set(a.Name, backups_root.error().Message());
    p.StartupSafety = NativeStartupSafety::Completed();
  } else {
    p.DecidedSignatures = std::make_unique<nativemanager::DecidedSignatures>(startup_roots);
    p.StartupSafety = NativeStartupSafety::Start(env.Signals, *p.NativeBackups, &lg,
                                                 std::move(startup_roots), &p.Blocker);
  }
  // Watch roots.
  p.Roots = CollectWatchRoots(p.Adapters, p.Found, lg);
}

namespace {

// The fan-out gate.
std::shared_ptr<const syncgate::Gate> FanOutGate(const Config& file_cfg, base::Logger& lg) {
  syncgate::Config gate_cfg;
  gate_cfg.All = file_cfg.Sync.All;
  for (const auto& [agent, on] : file_cfg.Sync.Agents) gate_cfg.Agents[agent] = on;
  lg.Info(
      "fan-out gate (await-config)",
      {{"all", file_cfg.Sync.All},
       {"agents", base::FormatV(file_cfg.Sync.Agents)},
       {"note",
        "discovered agents import to the store; fan-out is enabled only for configured agents"}});
  return syncgate::New(gate_cfg);
}

// The engine's settings.
syncd::Config EngineConfig(DaemonParts& p, StartupEnv& env) {
  const ServeFlags& flags = p.Flags;
  const LayeredSettings& layered = p.LayeredValues;
  syncd::Config ecfg;
  ecfg.Dir = flags.Dir;
  ecfg.AdditionalRoots = p.Roots.Global;
  ecfg.RecursiveRoots = p.Roots.Recursive;
  ecfg.MetadataRoots = p.Roots.Metadata;
  ecfg.WatchFiles = p.Roots.Files;
  ecfg.RootsByAdapter = p.Roots.ByAdapter;
  ecfg.SyncGate = FanOutGate(p.FileCfg, p.Lg());
  for (const auto& [agent, n] : p.FileCfg.Sync.ConvBackfill) {
    ecfg.ConvBackfill[agent] = static_cast<int>(n);
  }
  ecfg.Adapters = p.Runtime;
  for (const agents::Agent& row : agents::All()) {
    if (row.ImportDatabaseWhenSettled) ecfg.SettledDatabaseAgents.emplace(row.ID);
  }
  ecfg.Store = &*p.Store;
  ecfg.QuietPeriod = flags.Quiet;
  ecfg.GuardWindow = flags.GuardWindow;
  ecfg.MaxArtifactBytes = layered.MaxArtifactBytes;
  ecfg.MaxSessionFileBytes = layered.MaxSessionFileBytes;
  ecfg.DynamicAdapterDiscovery = true;
  ecfg.DedicatedDatedSessionScan = true;
  ecfg.HotSessionWindow = layered.ClaudeSessionScanWindow;
  ecfg.Recursive = flags.Recursive;
  ecfg.Conflicts = &*p.ConflictStore;
  ecfg.ConflictWindow = 30s;
  ecfg.Pauses = &*p.Pauses;
  ecfg.HoldWritesUntilInitialScan = true;
  ecfg.Quarantine = &*p.Quarantine;
  ecfg.Blocker = &p.Blocker;
  if (p.DecidedSignatures) {
    // An agent that appears or changes its roots is decided on the engine's task that reports
    // it, which waits for the pass; one whose roots are those it was last decided with is not.
    // Signatures are of the backup roots (candidates included), as the start-up pass and the
    // manager's root source take them: a folder the fan-out made changes the discovery, not them.
    ecfg.RuntimeAdapterActivated = [&p, &env](const std::string& agent,
                                              const adapter::Discovery& discovered) {
      const adapter::Discovery d =
          nativeroots::BackupDiscoveries(p.Adapters, {{agent, discovered}}).at(agent);
      if (p.DecidedSignatures->Covers(agent, d)) return;
      nativemanager::BlockedMap blocked =
          p.NativeBackups->EnsureStartupSafety(env.Signals, &p.Lg());
      ApplyRuntimeBackupBlocks(&p.Blocker, agent, blocked);
      p.DecidedSignatures->Record(agent, d);
    };
  }
  // Snapshot cadences.
  ecfg.SnapshotCadence = {
      {"conversation", static_cast<uint64_t>(std::max<int64_t>(flags.SnapshotCadenceConv, 0))},
      {"memory", static_cast<uint64_t>(std::max<int64_t>(flags.SnapshotCadenceMem, 0))},
      {"skill", static_cast<uint64_t>(std::max<int64_t>(flags.SnapshotCadenceSkill, 0))},
      {"tool", static_cast<uint64_t>(std::max<int64_t>(flags.SnapshotCadenceTool, 0))}};
  ecfg.Projects = p.Registry.get();
  ecfg.Logger = &p.Lg();
  if (p.Remote) {
    ecfg.LocalDeviceID = p.Remote->DeviceID;
    ecfg.RequireEnvelopeV2 = p.Remote->RequireEnvelopeV2;
    ecfg.VerifiedRosters = p.Remote->Rosters.get();
    ecfg.V2Identity = p.Remote->DeviceKeys.get();
    ecfg.NamespaceKeys = p.Remote->NamespaceKeys.get();
  }
  ecfg.Rules = p.Rules.get();
  ecfg.Events = &*p.BusPublisher;
  ecfg.Clock = env.Clock;
  return ecfg;
}

}  // namespace

base::Error BuildEngine(DaemonParts& p, StartupEnv& env) {
  base::Logger& lg = p.Lg();
  syncd::Config ecfg = EngineConfig(p, env);
  // The metrics registry exists before the engine, which records its sync latency in it.
  p.MetricRegistry.emplace(env.Clock->Now());
  SeedMandatedMetricFamilies(*p.MetricRegistry);
  p.Latency.emplace(*p.MetricRegistry);
  ecfg.LatencyObserver = &*p.Latency;
  auto engine = syncd::Orchestrator::NewOrchestrator(std::move(ecfg));
  if (!engine) {
    lg.Error("orchestrator init failed", {{"err", engine.error()}});
    return engine.error();
  }
  p.Engine = std::move(*engine);
  p.CloseEngine.emplace([&p] { (void)p.Engine->Close(); });
  // Restores inside the daemon lease the engine's native-restore gate (and the lock file).
  if (p.NativeBackups) {
    p.RestoreCoordinator = std::make_unique<OrchestratorNativeRestoreCoordinator>(
        *p.Engine, p.NativeBackups->RestoreLockPath());
    p.NativeBackups->SetRestoreCoordinator(p.RestoreCoordinator.get());
  }
  p.UnsetRestoreCoordinator.emplace([&p] {
    if (p.NativeBackups) p.NativeBackups->SetRestoreCoordinator(nullptr);
  });
  // The re-fan-outs the fan-out switches start run under the serve context and are joined here,
  // before the engine closes.
  p.Refan.emplace([&p](const base::Context& ctx) { return p.Engine->RefanOutAll(ctx); }, &lg);
  p.StopRefan.emplace([&p] { p.Refan->Close(); });
  p.ProjectEngine.emplace(*p.Engine);
  return {};
}

void StartRemoteSecondPhase(DaemonParts& p, StartupEnv& env) {
  // The remote stack's second phase: the engine's remote paths and the runner's callbacks.
  if (p.Remote) {
    RemotePhaseTwoInputs in;
    in.Ctx = base::Background();
    in.Engine = p.Engine.get();
    in.Adapters = p.Adapters;
    in.Identity = &p.Identity;
    in.Control = [&p] { return p.ControlSlot.load(); };
    in.CloudRules = &p.CloudRules;
    in.UserRulesPath = env.RulesPath;
    in.Logger = &p.Lg();
    in.Clock = env.Clock;
    in.Parts = env.Remote;
    AssembleRemoteStackPhaseTwo(*p.Remote, in);
    p.Outbox = p.Remote->Publisher ? p.Remote->Publisher->Outbox() : nullptr;
  }
  // A republish after a membership change uses the engine: it ends before the engine closes.
  p.StopRemoteTasks.emplace([&p] {
    if (!p.Remote) return;
    base::Logger& lg = p.Lg();
    // The serve context has ended by now; the publisher's tasks (pump, sweep, drain, observer),
    // then the runner's (and its plug-in) end before the engine closes.
    if (p.Remote->Publisher) {
      p.Remote->Publisher->Close();
      lg.Info("remote: publisher stopped");
    }
    if (p.Remote->Runner) {
      if (base::Error err = p.Remote->Runner->Stop(base::Background())) {
        lg.Warn("remote: plugin runner stop failed", {{"err", err}});
      } else {
        lg.Info("remote: plugin runner stopped");
      }
    }
    p.Remote->Tasks.Close();
    p.Remote->Tasks.Wait();
  });
}

void StartLifeTasks(DaemonParts& p, StartupEnv& env) {
  // The project-registry controller and the convergence sweep run for the life of the
  // process (here: until the record goes, after the engine is closed).
  std::tie(p.LifeCtx, p.EndLife) = base::WithCancel(base::Background());
  p.StopLife.emplace([&p] {
    p.EndLife();
    p.LifeTasks.clear();
  });
  p.LifeTasks.emplace_back([&p, &env, ctx = p.LifeCtx] {
    RunProjectRegistryController(ctx, *p.Registry, &*p.ProjectEngine, p.Outbox, p.Lg(), *env.Clock);
  });
  p.LifeTasks.emplace_back([&p, ctx = p.LifeCtx] { p.Engine->RunConvergence(ctx); });
  // The metrics endpoint, when the layered configuration asks for it.
  if (auto eff = DaemonRetentionEffective(p.Flags.Dir, env.Env, p.Flags.ConfigSet)) {
    p.MetricsEndpoint = StartMetricsEndpoint(
        eff->Get("metrics.enabled").Value, eff->Get("metrics.listen").Value, *p.MetricRegistry,
        [&p] { return static_cast<int64_t>(p.Engine->Debouncer().Pending()); }, p.Lg(),
        MetricsListenerOptions{.Clock = env.Clock});
  }
  p.StopMetrics.emplace([&p] {
    if (p.MetricsEndpoint) p.MetricsEndpoint->Shutdown(std::chrono::seconds(2));
  });
}

}  // namespace torvelin::daemon
