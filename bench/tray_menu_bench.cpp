// Snapshot to menu change: the time from a status snapshot entering the status channel until the
// tray's menu shows it, through the menu loop on its own thread and the Qt facility's posts to the
// GUI thread, on Qt's offscreen platform. The anchor, measured in the same run: one value handed
// over the same kind of channel to another thread, which posts one call back to the GUI thread.
#include <benchmark/benchmark.h>

#include <QAction>
#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "cmd/torvelintray/qt_facility.h"
#include "cmd/torvelintray/tray.h"

namespace torvelin::tray {
namespace {

struct Env {
  base::Logger& log = base::DiscardLogger();
  std::unique_ptr<QtTrayFacility> facility;
  ShutdownRecorder recorder;
  std::unique_ptr<Tray> tray;
  SnapshotChan status{1};
  base::TaskGroup tasks;
  QAction* conflicts = nullptr;
  // The conflict count of the last snapshot sent. It runs on across the benchmark's repeated
  // calls: a count equal to the label already on show would be "seen" before the menu loop took
  // it, and the next send would find the slot still taken.
  int64_t sent = 0;

  Env() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    facility = std::make_unique<QtTrayFacility>("tray_menu_bench", log);
    tray = std::make_unique<Tray>(
        *facility, base::RealClock(), log, recorder,
        Tray::Options{.StaleAfter = std::chrono::hours(1), .IsSyncPaused = [] { return false; }});
    tray->OnReady(base::Background(), tasks);
    QCoreApplication::processEvents();
    for (QAction* a : facility->Menu().actions()) {
      if (a->text().startsWith("Conflicts (")) conflicts = a;
    }
    (void)tasks.Spawn([this] { tray->Run(base::Background(), status, std::chrono::minutes(1)); });
  }
};

Env& TheEnv() {
  static Env* env = new Env();  // lives as long as the process, like the program's own
  return *env;
}

void BM_SnapshotToMenuChange(benchmark::State& state) {
  Env& env = TheEnv();
  for (auto _ : state) {
    StatusSnapshot snap;
    snap.DaemonAvailable = true;
    snap.ConflictCount = ++env.sent;
    const QString want = QString("Conflicts (%1)").arg(env.sent);
    if (!env.status.TrySend(std::move(snap))) {
      state.SkipWithError("the status slot is taken");
      break;
    }
    while (env.conflicts->text() != want) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  }
}
BENCHMARK(BM_SnapshotToMenuChange)->UseRealTime();

void BM_AnchorHandOverAndPostBack(benchmark::State& state) {
  TheEnv();  // the same application
  base::Chan<int> in(1);
  std::atomic<int> seen{0};
  std::thread worker([&] {
    for (;;) {
      base::Result<int> v = in.Recv(base::Background());
      if (!v) return;
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [&seen, x = *v] { seen = x; }, Qt::QueuedConnection);
    }
  });
  int n = 0;
  for (auto _ : state) {
    (void)in.TrySend(++n);
    while (seen.load() != n) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  in.Close();
  worker.join();
}
BENCHMARK(BM_AnchorHandOverAndPostBack)->UseRealTime();

}  // namespace
}  // namespace torvelin::tray
