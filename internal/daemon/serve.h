#pragma once
// The serve loop: the running phase of `daemon serve`. It derives the serve context, starts the
// background loops in a fixed order, installs the settings-reload hook, reopens the engine's
// watchers, starts the initial scans, logs "daemon ready" and blocks in the engine's Run until the
// serve context ends. Then it stops the control server, waits for the loops it must wait for and
// returns; the start-up's closing steps follow.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/daemon/config.h"
#include "internal/daemon/reload.h"
#include "internal/sync/rules.h"

namespace torvelin::tcf {
class Store;
}
namespace torvelin::project {
class Registry;
}
namespace torvelin::pausestate {
class Store;
}
namespace torvelin::projectdiscovery {
class Cache;
class HarvestSource;
}
namespace torvelin::syncd {
class Orchestrator;
}

namespace torvelin::daemon {

class ControlServer;
class HermesWatch;
class PressureCache;
struct RemoteStack;
class RotatingLogger;

// Gives parts built before the serve loop the serve context once it exists.
class ServeContextHolder {
 public:
  void Set(const base::Context& ctx);
  // The serve context; nullopt before set.
  std::optional<base::Context> get() const;

 private:
  mutable std::shared_mutex mu_;
  std::optional<base::Context> ctx_;
};

// The engine's background work that the serve loop starts. Each is optional: an absent one is
// neither started nor logged.
struct EngineLoops {
  std::function<base::Error(const base::Context&)> InitialScan;
  std::function<void(const base::Context&, base::Duration)> RunNativeLiveScan;
  std::function<int64_t(const base::Context&)> ScanDatedSessionFolders;
  std::function<int64_t(const base::Context&)> ScanHotSessionFiles;
  // Re-fans out every artifact (a rules change through a reload); the count re-fanned.
  std::function<base::Result<int64_t>(const base::Context&)> RefanOutAll;
};

// One pass of the project scan (the registry controller's scan of the scan roots).
using ProjectScanTick = std::function<void(const base::Context& ctx,
                                           const std::vector<std::string>& roots, int64_t depth)>;

// The values of `daemon serve` the serve loop reads.
struct ServeSettings {
  std::string Dir;
  std::string StateDir;
  std::string StoreRoot;
  std::string RulesPath;   // the user rules file
  std::string ConfigPath;  // config.json as read at start
  // The settings in force (config.json with the options' values at start): the baseline a
  // reload compares the file with.
  std::shared_ptr<const Config> Running;
  base::Duration SnapshotMaxAgeConv{};
  base::Duration SnapshotMaxAgeMem{};
  base::Duration SnapshotMaxAgeSkill{};
  base::Duration SnapshotMaxAgeTool{};
  double StoreHighWatermarkGB = 0;
  bool StoreHighWatermarkGiven = false;
  base::Duration ProjectScanInterval{};
  std::vector<std::string> ProjectScanRoots;
  int64_t ProjectScanMaxDepth = 6;
  int64_t BranchAutoArchiveAfterDays = 90;
  base::Duration BranchAutoArchiveInterval{};
  std::vector<std::string> ConfigSet;  // --config-set
  std::vector<std::string> Env;        // the process environment, NAME=value
};

// The components the start-up hands over, all owned by it and outliving the serve loop.
struct ServeParts {
  ServeContextHolder* CtxHolder = nullptr;
  RotatingLogger* Log = nullptr;
  ControlServer* Control = nullptr;
  std::string SocketPath;
  projectdiscovery::Cache* Discovery = nullptr;
  std::vector<projectdiscovery::HarvestSource*> HarvestSources;
  std::vector<std::string> WatchRoots;  // the combined list
  project::Registry* Registry = nullptr;
  syncd::Orchestrator* Engine = nullptr;
  tcf::Store* Store = nullptr;
  PressureCache* Pressure = nullptr;
  bool IngestGateInstalled = false;
  pausestate::Store* Pauses = nullptr;
  EngineLoops Loops;
  ProjectScanTick ProjectScan;  // absent: the project-scan task only clears expired pauses
  LayeredConfig* Layered = nullptr;     // the layered settings a reload re-applies
  CloudRuleStore* CloudRules = nullptr;  // the relay's rules, merged over the user's
  RemoteStack* Remote = nullptr;  // null without a configured remote plug-in
  base::Clock* Clock = &base::RealClock();
  HermesWatch* HermesWatcher = nullptr;  // null: the Hermes database watcher does not run
  // Serves the local web UI until the context ends; absent: no web UI this run.
  std::function<void(const base::Context&)> WebServer;
  // The native backup schedule loop; absent without a native backup manager.
  std::function<void(const base::Context&)> NativeBackupSchedule;
  // The native backup history sweep, once; absent without a native backup manager.
  std::function<void(const base::Context&)> NativeHistorySweep;
  // The sweeps of the cloud staging and downloads folders, once; absent without a manager.
  std::function<void(const base::Context&)> NativeCloudSweeps;
  // Tests: runs first on the thread of each task the loop starts (one that sleeps holds every
  // task back at its start, as a loaded machine does).
  std::function<void()> TaskStarting;
};

// Runs the serve loop (see the file comment). Returns nothing after an orderly stop, the
// watcher-reopen failure otherwise.
[[nodiscard]] base::Error Serve(const base::Context& parent, ServeParts& parts,
                                const ServeSettings& settings);


}  // namespace torvelin::daemon
