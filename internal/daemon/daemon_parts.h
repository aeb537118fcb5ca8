#pragma once
// The daemon's live objects, built by the start-up phases of `daemon serve` in their order
// (startup_state.cpp, startup_engine.cpp, startup_front.cpp) and run by the serve loop. The
// members are declared in the order they are built: the record goes away in the reverse order,
// each clean-up step (a Defer member, declared right after the part it closes) before the parts
// built earlier, which the closed part may use. A phase that fails leaves the parts built so far
// to that teardown.

#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/audit/recorder.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/conflicts/conflicts.h"
#include "internal/daemon/adapter_set.h"
#include "internal/daemon/config.h"
#include "internal/daemon/control.h"
#include "internal/daemon/engine_activity.h"
#include "internal/daemon/hermes_watch.h"
#include "internal/daemon/metrics_listener.h"
#include "internal/daemon/native_backup_manager.h"
#include "internal/daemon/native_cloud.h"
#include "internal/daemon/native_restore.h"
#include "internal/daemon/native_safety.h"
#include "internal/daemon/pid_lock.h"
#include "internal/daemon/pressure_cache.h"
#include "internal/daemon/project_controller.h"
#include "internal/daemon/projects_web.h"
#include "internal/daemon/reload.h"
#include "internal/daemon/remote_stack.h"
#include "internal/daemon/rotating_log.h"
#include "internal/daemon/rules_wiring.h"
#include "internal/daemon/serve.h"
#include "internal/daemon/startup.h"
#include "internal/daemon/web_api.h"
#include "internal/daemon/web_ui.h"
#include "internal/metrics/metrics.h"
#include "internal/nativemanager/manager.h"
#include "internal/pausestate/pause_store.h"
#include "internal/pending/denied.h"
#include "internal/plugin/manager/manager.h"
#include "internal/project/registry.h"
#include "internal/projectdiscovery/discovery.h"
#include "internal/secrets/store.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/core/store.h"
#include "internal/web/sse/bus.h"

namespace torvelin::daemon {

// A clean-up step that runs when the record (or a scope) goes away.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};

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
  void Observe(double seconds) override { reg_.ObserveHistogram("sync_latency_seconds", seconds); }

 private:
  metrics::Registry& reg_;
};

inline std::string JoinPath(const std::string& dir, std::string_view name) {
  return base::filepath::Join({dir, name});
}

struct DaemonParts {
  base::Logger& Lg() { return *Log; }

  // The settings (ReadSettings).
  ServeFlags Flags;
  std::string ConfigPath;
  Config FileCfg;
  std::optional<LayeredConfig> Layered;
  LayeredSettings LayeredValues;

  // The lock and the log (OpenLockAndLog).
  Lock DaemonLock;
  std::optional<Defer> ReleaseLock;
  std::unique_ptr<RotatingLogger> Log;
  std::optional<Defer> CloseLog;

  // The stores and the lists kept in the state directory (OpenStores).
  std::optional<tcf::Store> Store;
  PressureCache Pressure;
  bool GateInstalled = false;
  std::optional<secrets::Store> Secrets;
  std::vector<AdapterPtr> Builtins;
  std::optional<conflicts::Store> ConflictStore;
  std::unique_ptr<project::Registry> Registry;
  pending::LoadedDenied Denied;
  pending::LoadedDenied Dismissed;
  std::optional<pausestate::Store> Pauses;
  std::optional<syncd::QuarantineTracker> Quarantine;

  // The adapters, the rules and the event bus (BuildAdapters).
  std::vector<AdapterPtr> Adapters;
  // Declared before the engine, the plug-in manager closes the plug-ins after it (and its last
  // calls to them) has ended.
  std::optional<plugin::manager::Manager> Plugins;
  std::optional<Defer> ClosePlugins;
  Discoveries Found;
  std::vector<AdapterPtr> Runtime;
  std::shared_ptr<syncrules::Engine> UserRules;
  std::shared_ptr<syncd::SyncRulesEngine> Rules;
  std::optional<web::sse::Bus> Bus;
  std::optional<SseBusPublisher> BusPublisher;
  CloudRuleStore CloudRules;
  // One lock orders every change of the device identifier; the control server is reached through
  // the slot once it runs. Both outlive the remote stack, whose callbacks use them.
  DeviceIdentity Identity;
  std::atomic<ControlServer*> ControlSlot{nullptr};
  std::unique_ptr<RemoteStack> Remote;  // StartRemoteFirstPhase

  // The native safety gate (StartNativeSafety).
  syncd::AdapterBlocker Blocker;
  std::unique_ptr<nativemanager::Manager> NativeBackups;
  std::unique_ptr<nativemanager::DecidedSignatures> DecidedSignatures;
  std::unique_ptr<NativeStartupSafety> StartupSafety;
  base::Error RestoreRecovery;  // an interrupted restore not recovered
  WatchRoots Roots;

  // The engine (BuildEngine).
  std::optional<metrics::Registry> MetricRegistry;
  std::optional<LatencyMetric> Latency;
  std::unique_ptr<syncd::Orchestrator> Engine;
  std::optional<Defer> CloseEngine;
  std::unique_ptr<OrchestratorNativeRestoreCoordinator> RestoreCoordinator;
  std::optional<Defer> UnsetRestoreCoordinator;
  std::optional<RefanOutRunner> Refan;
  std::optional<Defer> StopRefan;
  std::optional<EngineProjects> ProjectEngine;

  // The remote stack's second phase (StartRemoteSecondPhase).
  ProjectOutbox* Outbox = nullptr;
  std::optional<Defer> StopRemoteTasks;

  // The tasks that run for the life of the process, and the metrics endpoint (StartLifeTasks).
  base::Context LifeCtx;
  std::function<void()> EndLife;
  std::vector<std::jthread> LifeTasks;
  std::optional<Defer> StopLife;
  std::unique_ptr<MetricsListener> MetricsEndpoint;
  std::optional<Defer> StopMetrics;

  // The control server (StartControl).
  std::vector<projectdiscovery::HarvestSource*> Harvest;
  projectdiscovery::Cache Discovery;
  PendingSources Pending;
  EngineActivity::PendingFn ListPending;
  std::optional<EngineActivity> Activity;
  std::string SocketPath;
  std::unique_ptr<ControlServer> Control;
  std::optional<audit::FileRecorder> AuditRecorder;
  std::optional<Defer> StopControl;

  // The local web server and the Hermes watcher (StartWeb).
  std::unique_ptr<WebUI> Web;
  HermesWatchInputs HermesIn;
  std::unique_ptr<HermesWatch> Hermes;
  ServeContextHolder Holder;
  // The web API's view of the native backup manager; declared first, so it goes after them.
  std::unique_ptr<LocalNativeBackupManager> BackupMgr;
  // The cloud backups hold the record below; the backup jobs that use them end before it goes.
  std::unique_ptr<PluginCloudBackups> CloudBackups;
  WebAPIDeps WebDeps;
  std::optional<Defer> StopBackupJobs;

  // The serve loop's inputs (PrepareServe).
  ServeParts Loop;
  ServeSettings Settings;
};

// The start-up phases of `daemon serve`, in their order; each fills its part of the record.
// The settings: elevation, the settings file, the layered configuration, absolute roots.
[[nodiscard]] base::Error ReadSettings(DaemonParts& p, ServeFlags flags, const FlagGiven& given,
                                       StartupEnv& env);
// The single-instance lock, the log, the tray companion.
[[nodiscard]] base::Error OpenLockAndLog(DaemonParts& p, StartupEnv& env);
// The canonical store and its ingest gate, the secrets, the built-in adapters, the conflict
// store, the project registry and the lists beside it, the pauses.
[[nodiscard]] base::Error OpenStores(DaemonParts& p, const FlagGiven& given, StartupEnv& env);
// The adapter set (plug-ins included), the rules engine and the event bus.
void BuildAdapters(DaemonParts& p, StartupEnv& env);
// The remote stack's first phase, with a configured and enabled remote plug-in.
[[nodiscard]] base::Error StartRemoteFirstPhase(DaemonParts& p, StartupEnv& env);
// The adapter blocker and the native safety pass; the watch roots.
void StartNativeSafety(DaemonParts& p, StartupEnv& env);
// The fan-out gate and the engine, with what lives beside it until it closes.
[[nodiscard]] base::Error BuildEngine(DaemonParts& p, StartupEnv& env);
// The remote stack's second phase: the engine's remote paths and the runner's callbacks.
void StartRemoteSecondPhase(DaemonParts& p, StartupEnv& env);
// The project-registry controller and the convergence sweep; the metrics endpoint.
void StartLifeTasks(DaemonParts& p, StartupEnv& env);
// The harvest sources, the pending projects and the control server with its hooks.
[[nodiscard]] base::Error StartControl(DaemonParts& p, StartupEnv& env);
// The local web server, the Hermes watcher and the web API.
void StartWeb(DaemonParts& p, StartupEnv& env);
// The serve loop's parts and settings.
void PrepareServe(DaemonParts& p, const FlagGiven& given, StartupEnv& env);
// Runs the serve loop, under the service manager when it started the daemon.
[[nodiscard]] base::Error RunServeLoop(DaemonParts& p, StartupEnv& env);

}  // namespace torvelin::daemon
