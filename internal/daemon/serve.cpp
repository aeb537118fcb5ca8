#include "internal/daemon/serve.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/adapter/quiet_caches.h"
#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/blobstore/blob_store.h"
#include "internal/daemon/config.h"
#include "internal/daemon/control.h"
#include "internal/daemon/hermes_watch.h"
#include "internal/daemon/pressure_cache.h"
#include "internal/daemon/remote_stack.h"
#include "internal/daemon/rotating_log.h"
#include "internal/pausestate/pause_store.h"
#include "internal/pending/scan.h"
#include "internal/project/registry.h"
#include "internal/projectdiscovery/discovery.h"
#include "internal/retention/periodic.h"
#include "internal/retention/pressure.h"
#include "internal/sync/orchestrator.h"
#include "internal/syncgate/gate.h"
#include "internal/syncrules/syncrules.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/core/store.h"

namespace torvelin::daemon {
namespace {

constexpr base::Duration kRecordFlushInterval = std::chrono::minutes(1);

using namespace std::chrono_literals;

constexpr base::Duration kDiscoveryInterval = 2min;
constexpr base::Duration kSnapshotTick = 1h;
constexpr base::Duration kPressureInterval = 5min;
constexpr base::Duration kProjectScanDelay = 10s;
constexpr base::Duration kSeedWatchDelay = 2s;
constexpr base::Duration kNativeLiveScanInterval = 30s;
constexpr base::Duration kSessionScanInterval = 500ms;
// How often the pause file is looked at for a pause that ended: well inside the quiet period
// that an edit waits anyway, so what a pause held back goes out about as fast as an edit.
constexpr base::Duration kPauseWatchInterval = 250ms;

// Blocks until either context ends.
void WaitEither(const base::Context& a, const base::Context& b) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto wake = [&] {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  };
  base::DoneCallback ca = a.OnDone(wake);
  base::DoneCallback cb = b.OnDone(wake);
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done; });
  l.unlock();
}

std::string AbsOrSame(const std::string& p) {
  auto abs = base::filepath::Abs(p);
  return abs ? *abs : p;
}

// The serve loop's state shared with its tasks and the reload hook.
class ServeLoop {
 public:
  ServeLoop(ServeParts& p, const ServeSettings& s) : p_(p), s_(s), lg_(*p.Log) {
    if (s.Running) running_ = *s.Running;
  }

  base::Error Run(const base::Context& parent);

 private:
  void Go(std::vector<std::jthread>& group, std::function<void()> fn) {
    group.emplace_back([starting = p_.TaskStarting, fn = std::move(fn)] {
      if (starting) starting();
      fn();
    });
  }
  void StartPressureTask(const base::Context& ctx, int64_t watermark,
                         const retention::Config& settings);
  void ProjectScanTask(const base::Context& ctx);
  std::optional<std::set<std::string>> PausesInForce();
  void PauseEndTask(const base::Context& ctx, std::set<std::string> before);
  base::Result<base::RawJSON> Reload();
  HotTargets CollectHotTargets();

  ServeParts& p_;
  const ServeSettings& s_;
  base::Logger& lg_;
  std::unique_ptr<retention::Runner> snapshotter_;
  // The branch archiver's task is one of others_, joined when Run ends: as a local of Run the
  // archiver went before that join, under its task when that had not yet started or not ended.
  std::unique_ptr<retention::AutoArchiveRunner> archiver_;
  std::mutex reload_mu_;     // one reload at a time; guards rules_
  RulesReloadState rules_;  // the user rules file, the cloud rules, the last signature
  Config running_;          // the settings in force; replaced by each reload
  std::vector<std::jthread> waited_;  // snapshotter, pressure task, project scan, in that order
  std::vector<std::jthread> others_;
  base::TaskGroup refan_;  // re-fan-outs started by reloads; not tied to the serve context
};

base::Error ServeLoop::Run(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  p_.CtxHolder->Set(ctx);
  // Every way out cancels the serve context and ends the tasks that follow it.
  // The reload hook is taken back (and a reload in flight waited for), since the control
  // server outlives this loop.
  struct Finish {
    ServeLoop* Loop;
    std::function<void()>& Cancel;
    ~Finish() {
      Cancel();
      Loop->others_.clear();
      Loop->p_.Control->SetReloader(nullptr);
      std::lock_guard l(Loop->reload_mu_);
    }
  };
  std::function<void()> cancel_fn = cancel;
  Finish fin{this, cancel_fn};

  // 2. midnight rotation.
  p_.Log->StartMidnightRotation(ctx);
  // 3. stop requests over the control socket end the serve context.
  Go(others_, [this, ctx = ctx, cancel_fn] {
    WaitEither(p_.Control->Done(), ctx);
    if (p_.Control->Done().Done()) {
      lg_.Info("control-server stop request received");
      cancel_fn();
    }
  });
  // The local web UI, under the serve context.
  if (p_.WebServer) Go(others_, [this, ctx = ctx] { p_.WebServer(ctx); });
  if (p_.NativeBackupSchedule) Go(others_, [this, ctx = ctx] { p_.NativeBackupSchedule(ctx); });
  if (p_.NativeHistorySweep) Go(others_, [this, ctx = ctx] { p_.NativeHistorySweep(ctx); });
  if (p_.NativeCloudSweeps) Go(others_, [this, ctx = ctx] { p_.NativeCloudSweeps(ctx); });
  // 4. project discovery.
  if (p_.Discovery != nullptr) {
    Go(others_, [this, ctx = ctx] {
      p_.Discovery->Run(ctx, p_.HarvestSources, p_.Registry, s_.StateDir, kDiscoveryInterval,
                        p_.WatchRoots, *p_.Clock);
    });
  }
  // 5. the remote stack's runner and its drivers (a pass at once, then at their intervals).
  if (p_.Remote != nullptr && p_.Remote->Runner) {
    RemoteStack& r = *p_.Remote;
    r.Runner->Start(ctx);
    for (RemoteLoop* loop :
         {static_cast<RemoteLoop*>(r.Transitions.get()), r.ActivationDriver.get(),
          r.RosterRenewalDriver.get(), static_cast<RemoteLoop*>(r.Joins.get())}) {
      if (loop != nullptr) Go(others_, [loop, ctx = ctx] { loop->Run(ctx); });
    }
    // The pull driver, the changed-head republisher and the retained backfill; joined with the
    // other tasks when the serve context ends.
    for (const std::shared_ptr<RemoteLoop>& loop : r.SyncLoops) {
      if (loop != nullptr) Go(others_, [loop, ctx = ctx] { loop->Run(ctx); });
    }
    lg_.Info("remote: plugin runner started",
             {{"executable", r.Executable},
              {"sync_mode", r.SyncMode.empty() ? std::string("scheduled") : r.SyncMode}});
  }
  // 9. time-based snapshotter.
  retention::MaxAgeMap ages{{"conversation", s_.SnapshotMaxAgeConv},
                            {"memory", s_.SnapshotMaxAgeMem},
                            {"skill", s_.SnapshotMaxAgeSkill},
                            {"tool", s_.SnapshotMaxAgeTool}};
  snapshotter_ = std::make_unique<retention::Runner>(*p_.Store, ages, *p_.Clock);
  bool any_age = false;
  for (const auto& [kind, age] : ages) any_age = any_age || age > base::Duration::zero();
  if (any_age) {
    Go(waited_, [this, ctx = ctx] {
      if (base::Error err = snapshotter_->Run(ctx, kSnapshotTick)) {
        lg_.Error("time-based snapshotter terminated", {{"err", err}});
      }
    });
    lg_.Info("time-based snapshotter started", {{"tick", kSnapshotTick},
                                                {"max_age_conv", s_.SnapshotMaxAgeConv},
                                                {"max_age_mem", s_.SnapshotMaxAgeMem},
                                                {"max_age_skill", s_.SnapshotMaxAgeSkill},
                                                {"max_age_tool", s_.SnapshotMaxAgeTool}});
  } else {
    lg_.Info("time-based snapshotter disabled — all per-kind max-ages are 0");
  }
  // 10. disk pressure.
  {
    int64_t watermark = 0;
    retention::Config settings;
    auto eff = DaemonRetentionEffective(s_.Dir, s_.Env, s_.ConfigSet);
    if (!eff) {
      lg_.Error("retention config load failed — disk-pressure sweep disabled", {{"err", eff.error()}});
    } else {
      ResolvedRetention r = LoadRetentionConfig(
          [&](std::string_view key) { return eff->Get(key); }, s_.StoreHighWatermarkGiven,
          s_.StoreHighWatermarkGB);
      if (r.Err) {
        lg_.Error("retention config resolve failed — disk-pressure sweep disabled", {{"err", r.Err}});
      } else {
        watermark = r.WatermarkBytes;
        settings = r.Settings;
      }
    }
    if (watermark > 0 || p_.IngestGateInstalled) {
      StartPressureTask(ctx, watermark, settings);
      lg_.Info("disk-pressure retention sweep enabled", {{"watermark_bytes", watermark},
                                                         {"attachments_only", settings.AttachmentsOnly},
                                                         {"interval", kPressureInterval}});
    } else {
      lg_.Info("disk-pressure retention sweep disabled (watermark resolves to 0)");
    }
  }
  // 11. project scan (it also clears expired pauses).
  if (s_.ProjectScanInterval < std::chrono::nanoseconds(1)) {
    lg_.Info("project-detection scan disabled (project-scan-interval=0)");
  } else {
    std::vector<std::string> roots =
        s_.ProjectScanRoots.empty() ? pending::DefaultScanRoots() : s_.ProjectScanRoots;
    Go(waited_, [this, ctx = ctx] { ProjectScanTask(ctx); });
    lg_.Info("project-detection scan enabled", {{"interval", s_.ProjectScanInterval},
                                                {"roots", base::QuotedList(roots)},
                                                {"max_depth", s_.ProjectScanMaxDepth}});
  }
  // Records of artifacts that went quiet are brought up to their logs once a minute, so that
  // record files on disk never lag far behind (readers answer from the logs either way); the
  // folds of conversations read once and quiet since go as well, and so do the agents' files
  // parsed once and not used since.
  Go(others_, [this, ctx = ctx] {
    base::Ticker ticker(*p_.Clock, kRecordFlushInterval);
    while (ticker.Wait(ctx)) {
      if (base::Error err = p_.Store->FlushRecords()) {
        lg_.Warn("store record flush failed", {{"err", err}});
      }
      tcf::ReleaseQuietConversationFolds(*p_.Store);
      p_.Store->ReleaseQuietPayloads();
      adapter::ReleaseQuietCaches();
      p_.Store->RepackSettledTables();
      if (p_.Engine != nullptr) p_.Engine->RepackSettledTables();
    }
  });
  // A pause holds writes back without queueing them: when one ends (resumed from the command
  // line, the tray or the web UI, or run out), every artifact goes where the rules send it.
  if (p_.Pauses != nullptr && p_.Loops.RefanOutAll) {
    // The pauses in force are read before the task starts: one that ends right after the
    // start is then seen to end.
    Go(others_, [this, ctx = ctx, before = PausesInForce().value_or(std::set<std::string>{})] {
      PauseEndTask(ctx, before);
    });
  }
  // 12. branch archiver.
  if (s_.BranchAutoArchiveAfterDays < 1) {
    lg_.Info("branch auto-archive lifecycle disabled (branch-auto-archive-after-days=0)");
  } else {
    base::Duration interval = s_.BranchAutoArchiveInterval > base::Duration::zero()
                                  ? s_.BranchAutoArchiveInterval
                                  : base::Duration(24h);
    base::Duration stale = std::chrono::hours(24 * s_.BranchAutoArchiveAfterDays);
    archiver_ =
        std::make_unique<retention::AutoArchiveRunner>(*p_.Store, stale, interval, *p_.Clock);
    Go(others_, [this, ctx = ctx, a = archiver_.get()] {
      if (base::Error err = a->Run(ctx)) {
        lg_.Error("branch auto-archive lifecycle terminated", {{"err", err}});
      }
    });
    lg_.Info("branch auto-archive lifecycle started", {{"stale_after", stale}, {"interval", interval}});
  }
  // 13. the rules signature.
  rules_.UserRulesPath = s_.RulesPath;
  rules_.Cloud = p_.CloudRules;
  rules_.SetEngine = [this](std::shared_ptr<syncrules::Engine> e) {
    p_.Engine->SetOwnedRulesEngine(std::make_shared<syncd::SyncRulesEngine>(std::move(e)));
  };
  {
    auto user = syncrules::LoadFile(s_.RulesPath);
    rules_.LastSignature = RulesSignature(MergeRules(
        user ? *user : std::vector<syncrules::Rule>{},
        p_.CloudRules != nullptr ? p_.CloudRules->Get() : std::vector<syncrules::Rule>{}));
  }
  // 14. the reload hook.
  p_.Control->SetReloader([this] { return Reload(); });
  // 15. seed watch of the registered local projects.
  Go(others_, [this, ctx = ctx] {
    if (p_.Clock->Sleep(ctx, kSeedWatchDelay)) return;
    const std::string watched = AbsOrSame(s_.Dir);
    for (const project::Entry& e : p_.Registry->List()) {
      if (e.Inactive || e.EffectiveScope() != "local") continue;
      std::string path = AbsOrSame(e.Path);
      if (path == watched) continue;
      if (base::Error err = p_.Engine->WatchFolder(ctx, path)) {
        lg_.Warn("seed-watch registered local project failed",
                 {{"id", e.ID}, {"path", path}, {"err", err}});
      } else {
        lg_.Info("seed-watching registered local project", {{"id", e.ID}, {"path", path}});
      }
    }
  });
  // 16. watchers.
  if (base::Error err = p_.Engine->ReopenWatchersBeforeRun()) {
    lg_.Error("watcher reopen before live run failed", {{"err", err}});
    cancel();
    for (auto& t : waited_) t.join();
    waited_.clear();
    return err;
  }
  // 17. initial scans.
  if (p_.Loops.InitialScan) {
    Go(others_, [this, ctx = ctx] {
      lg_.Info("initial reconciliation scan starting");
      if (base::Error err = p_.Loops.InitialScan(ctx)) {
        lg_.Error("initial reconciliation scan failed", {{"err", err}});
      } else {
        lg_.Info("initial reconciliation scan complete");
      }
      // A daemon killed after committing a change and before writing it into the other agents
      // would leave them behind until the next change: the start writes every committed memory,
      // skill and tool where the rules send it (a target that already holds it is not touched).
      if (p_.Loops.RefanOutAll && !ctx.Done()) {
        LogRefanOutResult(lg_, "start-up reconciliation", p_.Loops.RefanOutAll(ctx));
      }
    });
  }
  if (p_.Loops.RunNativeLiveScan) {
    Go(others_, [this, ctx = ctx] {
      lg_.Info("native live scan starting", {{"interval", kNativeLiveScanInterval}});
      p_.Loops.RunNativeLiveScan(ctx, kNativeLiveScanInterval);
    });
  }
  auto session_scan = [this](const base::Context& ctx, const char* start, const char* processed,
                             const std::function<int64_t(const base::Context&)>& scan) {
    lg_.Info(start, {{"interval", kSessionScanInterval}});
    base::Ticker ticker(*p_.Clock, kSessionScanInterval);
    while (ticker.Wait(ctx)) {
      int64_t n = scan(ctx);
      if (n > 0) lg_.Info(processed, {{"count", n}});
    }
  };
  if (p_.Loops.ScanDatedSessionFolders) {
    Go(others_, [this, session_scan, ctx = ctx] {
      session_scan(ctx, "dated session live scan starting",
                   "dated session live scan processed candidates",
                   p_.Loops.ScanDatedSessionFolders);
    });
  }
  if (p_.Loops.ScanHotSessionFiles) {
    Go(others_, [this, session_scan, ctx = ctx] {
      session_scan(ctx, "hot session live scan starting",
                   "hot session live scan processed candidates", p_.Loops.ScanHotSessionFiles);
    });
  }
  // The Hermes database watcher, waited for at shutdown.
  if (p_.HermesWatcher != nullptr) {
    Go(waited_, [this, ctx = ctx] { p_.HermesWatcher->Run(ctx); });
  }
  // 18. run.
  lg_.Info("daemon ready", {{"socket", p_.SocketPath}});
  p_.Engine->Run(ctx);
  ctx.Wait();  // Run may return early when its watcher fails; the daemon runs until told to stop

  lg_.Info("daemon stopping");
  p_.Control->Stop();
  for (auto& t : waited_) t.join();
  waited_.clear();
  return {};
}

void ServeLoop::StartPressureTask(const base::Context& ctx, int64_t watermark,
                                  const retention::Config& settings) {
  Go(waited_, [this, ctx, watermark, settings] {
    const std::string root = s_.StoreRoot;
    blobstore::Store blobs{base::filepath::Join({root, "blobs"})};
    // The first measurement only fills the cache.
    p_.Pressure->Update(retention::CheckPressure(root, watermark).Size);
    base::Ticker ticker(*p_.Clock, kPressureInterval);
    while (ticker.Wait(ctx)) {
      retention::PressureCheck check = retention::CheckPressure(root, watermark);
      p_.Pressure->Update(check.Size);
      if (watermark <= 0 || !check.Over) continue;
      lg_.Warn("store exceeds high watermark — running retention sweep",
               {{"bytes", check.Size.Total},
                {"watermark_bytes", watermark},
                {"attachments_only", settings.AttachmentsOnly}});
      auto still_over = [&] { return retention::CheckPressure(root, watermark).Over; };
      retention::GCRunResult res =
          retention::RunPressureSweep(ctx, *p_.Store, blobs, still_over, settings, lg_, *p_.Clock);
      if (res.Err) {
        lg_.Error("retention sweep partial failure",
                  {{"err", res.Err},
                   {"actions", static_cast<int64_t>(res.Report.Actions.size())},
                   {"bytes_reclaimed", res.Report.BytesSaved}});
      } else {
        lg_.Info("retention sweep complete under pressure",
                 {{"actions", static_cast<int64_t>(res.Report.Actions.size())},
                  {"bytes_reclaimed", res.Report.BytesSaved}});
      }
    }
  });
}

void ServeLoop::ProjectScanTask(const base::Context& ctx) {
  std::vector<std::string> roots =
      s_.ProjectScanRoots.empty() ? pending::DefaultScanRoots() : s_.ProjectScanRoots;
  base::Ticker ticker(*p_.Clock, s_.ProjectScanInterval);
  if (p_.Clock->Sleep(ctx, kProjectScanDelay)) return;
  do {
    if (p_.Pauses != nullptr) {
      if (base::Error err = p_.Pauses->CleanExpired(p_.Clock->Now())) {
        lg_.Warn("expired-pause cleanup failed", {{"err", err}});
      }
    }
    if (p_.ProjectScan) p_.ProjectScan(ctx, roots, s_.ProjectScanMaxDepth);
  } while (ticker.Wait(ctx));
}

std::optional<std::set<std::string>> ServeLoop::PausesInForce() {
  auto st = p_.Pauses->Load();
  if (!st) return std::nullopt;  // a file that does not read ends no pause
  return pausestate::InForcePauses(*st, p_.Clock->Now());
}

void ServeLoop::PauseEndTask(const base::Context& ctx, std::set<std::string> before) {
  base::Ticker ticker(*p_.Clock, kPauseWatchInterval);
  while (ticker.Wait(ctx)) {
    auto now = PausesInForce();
    if (!now) continue;
    const bool ended = std::ranges::any_of(before, [&](const std::string& p) {
      return !now->contains(p);
    });
    before = std::move(*now);
    if (!ended) continue;
    (void)refan_.Spawn([this] {
      LogRefanOutResult(lg_, "pause ended", p_.Loops.RefanOutAll(base::Background()));
    });
  }
}

HotTargets ServeLoop::CollectHotTargets() {
  HotTargets t;
  t.SetLogLevel = [this](base::LogLevel level) { p_.Log->SetLevel(level); };
  t.SetQuiet = [this](base::Duration d) { p_.Engine->Debouncer().SetQuietPeriod(d); };
  t.SetGuardWindow = [this](base::Duration d) { p_.Engine->Guard().SetWindow(d); };
  t.SetSnapshotCadence = [this](const std::map<std::string, int64_t>& cadence) {
    std::map<std::string, uint64_t> counts;
    for (const auto& [kind, n] : cadence) {
      counts[kind] = static_cast<uint64_t>(std::max<int64_t>(n, 0));
    }
    p_.Engine->SetSnapshotCadence(std::move(counts));
  };
  t.SetSnapshotMaxAge = [this](const std::map<std::string, base::Duration>& ages) {
    snapshotter_->SetMaxAge(ages);
  };
  t.SetSyncGate = [this](const SyncConfig& sync) {
    syncgate::Config gate;
    gate.All = sync.All;
    for (const auto& [agent, on] : sync.Agents) gate.Agents[agent] = on;
    p_.Engine->SetSyncGate(syncgate::New(gate));
    std::map<std::string, int> depths;
    for (const auto& [agent, n] : sync.ConvBackfill) depths[agent] = static_cast<int>(n);
    p_.Engine->SetConvBackfill(std::move(depths));
  };
  if (p_.HermesWatcher != nullptr) {
    t.SetHermesWatchInterval = [this](base::Duration d) { p_.HermesWatcher->SetInterval(d); };
  }
  if (p_.Loops.RefanOutAll) {
    t.StartRefanOut = [this](const std::string& reason) {
      (void)refan_.Spawn([this, reason] {
        LogRefanOutResult(lg_, reason, p_.Loops.RefanOutAll(base::Background()));
      });
    };
  }
  return t;
}

// The full reload: the layered settings, config.json's hot fields, then the rules engine.
base::Result<base::RawJSON> ServeLoop::Reload() {
  std::lock_guard l(reload_mu_);
  TV_ASSIGN_OR_RETURN(std::string report, FullReload(*p_.Layered, lg_, s_.ConfigPath, running_,
                                                     CollectHotTargets(), rules_));
  auto data = base::EncodeJson(report);
  if (!data) return std::unexpected(data.error());
  return base::RawJSON{*data};
}

}  // namespace

void ServeContextHolder::Set(const base::Context& ctx) {
  std::unique_lock l(mu_);
  ctx_ = ctx;
}

std::optional<base::Context> ServeContextHolder::get() const {
  std::shared_lock l(mu_);
  return ctx_;
}

base::Error Serve(const base::Context& parent, ServeParts& parts, const ServeSettings& settings) {
  ServeLoop loop(parts, settings);
  return loop.Run(parent);
}

}  // namespace torvelin::daemon
