#include "cmd/torvelintray/app.h"

#include <fmt/format.h>

#include <ostream>

#include "cmd/torvelintray/flags.h"
#include "cmd/torvelintray/locate.h"
#include "cmd/torvelintray/pause.h"
#include "cmd/torvelintray/settings.h"
#include "cmd/torvelintray/shutdown.h"
#include "cmd/torvelintray/status_feed.h"
#include "cmd/torvelintray/tray.h"
#include "internal/base/paths.h"
#include "internal/base/task.h"
#include "internal/traycontrol/protocol.h"
#include "internal/traycontrol/server.h"

namespace torvelin::tray {

namespace {

constexpr base::Duration kFeedMinDelay = std::chrono::seconds(1);
constexpr base::Duration kFeedMaxDelay = std::chrono::seconds(5);
// A feed silent for this many intervals (plus the active window) shows the daemon as stopped.
constexpr int kStaleIntervals = 3;

constexpr char kDisabledText[] =
    "tray disabled by config (~/.torvelin/state/config.json `tray.enabled = false` or platform "
    "default). Daemon is unaffected. To enable: edit the config file, OR run `torvelin tray "
    "install` (sets enabled=true).";

}  // namespace

int RunTray(const std::vector<std::string>& args, AppEnv& env) {
  // 1, 2. Flags and the version.
  ParsedFlags parsed = ParseFlags(args);
  if (parsed.Action == ParsedFlags::Outcome::kHelp) {
    *env.Err << Usage();
    return 0;
  }
  if (parsed.Action == ParsedFlags::Outcome::kError) {
    *env.Err << parsed.Error << "\n" << Usage();
    return 2;
  }
  const Flags& flags = parsed.Values;
  if (flags.Version) {
    *env.Out << "torvelintray " << env.Version << "\n";
    return 0;
  }
  // 3. There is no console to detach from. 4. The log is env.Logger.
  base::Logger& log = *env.Logger;
  base::Clock& clock = *env.Clock;
  const char* home_env = env.Getenv ? env.Getenv("HOME") : nullptr;
  const std::string home = home_env != nullptr ? home_env : "";

  // 5. The programs the tray runs and the log folder.
  Settings settings;
  settings.TorvelinPath = ResolveTorvelinPath(flags.Torvelin, env.Self);
  settings.StatusPath = ResolveStatusWatchPath(settings.TorvelinPath);
  settings.LogDir = LogDirFor(flags.LogDir, home);
  settings.Interval = flags.Interval;
  settings.ActiveWindow = flags.ActiveWindow;
  settings.PausedThreshold = flags.PausedThreshold;
  settings.StateDirFlag = flags.StateDir;
  settings.ConflictsRootFlag = flags.ConflictsRoot;
  settings.StateDir = EffectiveStateDir(flags.StateDir, home);
  settings.Home = home;

  // 6. The daemon's settings may switch the tray off.
  if (!TrayEnabledByConfig(settings.StateDir, log)) {
    log.Info(kDisabledText);
    return 0;
  }
  // 7. One tray per state directory; the lock is released as the very last step.
  base::Result<daemon::Lock> lock = AcquireInstanceLock(settings.StateDir);
  if (!lock) {
    log.Info(fmt::format("another torvelintray instance appears to be running ({}); exiting",
                         lock.error()));
    return 0;
  }
  struct ReleaseAtEnd {
    daemon::Lock& Lock;
    base::Logger& Logger;
    ~ReleaseAtEnd() {
      if (base::Error err = Lock.Release()) Logger.Info("release lock: " + err.Message());
    }
  } release_lock{*lock, log};

  // 8. The program context.
  auto [ctx, cancel_fn] = base::WithCancel(base::Background());
  const std::function<void()> cancel = cancel_fn;
  ShutdownRecorder recorder;
  struct CancelAtEnd {
    const std::function<void()>& Cancel;
    ~CancelAtEnd() { Cancel(); }
  } cancel_at_end{cancel};

  // 9. SIGINT and SIGTERM.
  std::unique_ptr<platform::SignalWatch> signals;
  if (env.WatchSignals) signals = WatchShutdownSignals(cancel, recorder);

  // 10, 11. The control socket; the tray does not run without it.
  if (!settings.StateDir) {
    log.Info("cannot resolve tray control directory");
    return 0;
  }
  traycontrol::Server server(
      base::filepath::Join({*settings.StateDir, traycontrol::kSocketName}), env.Version,
      [&recorder, cancel] {
        recorder.Record(kCauseQuitForUpdate);
        cancel();
      },
      traycontrol::Server::Options{.Clock = &clock, .Log = &log, .PID = ::getpid()});
  if (base::Error err = server.Start()) {
    log.Info(fmt::format("cannot start private tray control socket: {}", err));
    return 0;
  }

  // 12, 13. The facility and the menu, then the status feed; the feed's task closes the channel
  // when the feed is over. Every task of the group ends with the context and is waited for
  // before the menu and the facility go away.
  SnapshotChan status(1);
  std::unique_ptr<TrayFacility> facility = env.MakeFacility();
  Tray tray(*facility, clock, log, recorder,
            Tray::Options{.StaleAfter = kStaleIntervals * settings.Interval + settings.ActiveWindow,
                          .IsSyncPaused = [&] { return SyncPaused(settings.StateDir, clock, log); },
                          .Program = &settings});
  base::TaskGroup tasks;
  struct JoinAtEnd {
    base::TaskGroup& Tasks;
    const std::function<void()>& Cancel;
    ~JoinAtEnd() {
      Cancel();
      Tasks.Close();
      Tasks.Wait();
    }
  } join_tasks{tasks, cancel};
  const std::vector<std::string> feed_args =
      StatusArgs(settings.Interval, settings.StateDirFlag, settings.ConflictsRootFlag);
  (void)tasks.Spawn([&, ctx = ctx, status]() mutable {
    SuperviseStatus(
        ctx,
        [&](const base::Context& run_ctx) {
          return RunStatus(run_ctx, status, settings.StatusPath, feed_args, log);
        },
        kFeedMinDelay, kFeedMaxDelay, clock, log);
    status.Close();
  });

  // The event loop runs on this thread until one of the causes of an end asks it to stop.
  facility->Run(
      [&] {
        tray.OnReady(ctx, tasks);
        (void)tasks.Spawn([&, ctx = ctx, status] { tray.Run(ctx, status, settings.ActiveWindow); });
      },
      [&] {
        recorder.Record(kCauseEventLoopExited);
        cancel();
      });

  // 14. The end steps: the control server (its socket file goes), the signal watch, the
  // context; then the tasks are waited for, and the lock goes last.
  if (base::Error err = server.Close()) log.Info("close tray control socket: " + err.Message());
  signals.reset();
  cancel();
  return 0;
}

}  // namespace torvelin::tray
