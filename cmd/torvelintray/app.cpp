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
  if (parsed.outcome == ParsedFlags::Outcome::kHelp) {
    *env.err << Usage();
    return 0;
  }
  if (parsed.outcome == ParsedFlags::Outcome::kError) {
    *env.err << parsed.error << "\n" << Usage();
    return 2;
  }
  const Flags& flags = parsed.flags;
  if (flags.version) {
    *env.out << "torvelintray " << env.version << "\n";
    return 0;
  }
  // 3. There is no console to detach from. 4. The log is env.log.
  base::Logger& log = *env.log;
  base::Clock& clock = *env.clock;
  const char* home_env = env.getenv ? env.getenv("HOME") : nullptr;
  const std::string home = home_env != nullptr ? home_env : "";

  // 5. The programs the tray runs and the log folder.
  Settings settings;
  settings.torvelin_path = ResolveTorvelinPath(flags.torvelin, env.self);
  settings.status_path = ResolveStatusWatchPath(settings.torvelin_path);
  settings.log_dir = LogDirFor(flags.log_dir, home);
  settings.interval = flags.interval;
  settings.active_window = flags.active_window;
  settings.paused_threshold = flags.paused_threshold;
  settings.state_dir_flag = flags.state_dir;
  settings.conflicts_root_flag = flags.conflicts_root;
  settings.state_dir = EffectiveStateDir(flags.state_dir, home);

  // 6. The daemon's settings may switch the tray off.
  if (!TrayEnabledByConfig(settings.state_dir, log)) {
    log.Info(kDisabledText);
    return 0;
  }
  // 7. One tray per state directory; the lock is released as the very last step.
  base::Result<daemon::Lock> lock = AcquireInstanceLock(settings.state_dir);
  if (!lock) {
    log.Info(fmt::format("another torvelintray instance appears to be running ({}); exiting",
                         lock.error()));
    return 0;
  }
  struct ReleaseAtEnd {
    daemon::Lock& lock;
    base::Logger& log;
    ~ReleaseAtEnd() {
      if (base::Error err = lock.Release()) log.Info("release lock: " + err.Message());
    }
  } release_lock{*lock, log};

  // 8. The program context.
  auto [ctx, cancel_fn] = base::WithCancel(base::Background());
  const std::function<void()> cancel = cancel_fn;
  ShutdownRecorder recorder;
  struct CancelAtEnd {
    const std::function<void()>& cancel;
    ~CancelAtEnd() { cancel(); }
  } cancel_at_end{cancel};

  // 9. SIGINT and SIGTERM.
  std::unique_ptr<platform::SignalWatch> signals;
  if (env.watch_signals) signals = WatchShutdownSignals(cancel, recorder);

  // 10, 11. The control socket; the tray does not run without it.
  if (!settings.state_dir) {
    log.Info("cannot resolve tray control directory");
    return 0;
  }
  traycontrol::Server server(
      base::filepath::Join({*settings.state_dir, traycontrol::kSocketName}), env.version,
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
  std::unique_ptr<TrayFacility> facility = env.make_facility();
  Tray tray(
      *facility, clock, log, recorder,
      Tray::Options{.stale_after = kStaleIntervals * settings.interval + settings.active_window,
                    .sync_paused = [&] { return SyncPaused(settings.state_dir, clock, log); }});
  base::TaskGroup tasks;
  struct JoinAtEnd {
    base::TaskGroup& tasks;
    const std::function<void()>& cancel;
    ~JoinAtEnd() {
      cancel();
      tasks.Close();
      tasks.Wait();
    }
  } join_tasks{tasks, cancel};
  const std::vector<std::string> feed_args =
      StatusArgs(settings.interval, settings.state_dir_flag, settings.conflicts_root_flag);
  (void)tasks.Spawn([&, ctx = ctx, status]() mutable {
    SuperviseStatus(
        ctx,
        [&](const base::Context& run_ctx) {
          return RunStatus(run_ctx, status, settings.status_path, feed_args, log);
        },
        kFeedMinDelay, kFeedMaxDelay, clock, log);
    status.Close();
  });

  // The event loop runs on this thread until one of the causes of an end asks it to stop.
  facility->Run(
      [&] {
        tray.OnReady(ctx, tasks);
        (void)tasks.Spawn(
            [&, ctx = ctx, status] { tray.Run(ctx, status, settings.active_window); });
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
