/*
 * Exercises the web accessors for sync switches, settings and pause state, the runner behind
 * fan-out passes, and the event publisher. The sync tests build a real engine over a temporary
 * store, change switches through the accessor, then compare three results: the settings file, the
 * gate the engine runs and the passes logged. Passes run away from the calling thread, so a test
 * polls Busy() before it reads the log. CountingRefan takes the place of the engine's own pass
 * where a test must decide when one ends.
 */
#include "internal/daemon/web_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/file_util.h"
#include "internal/pausestate/pause_store.h"
#include "internal/sharedfile/race_testing.h"
#include "internal/sync/orchestrator.h"
#include "internal/syncgate/gate.h"
#include "internal/tcf/core/store.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using namespace std::chrono_literals;

std::string TargetOf(const base::LogEntry& e) {
  // A missing attribute, or one that is not a string, gives "", so the comparison in the test
  // fails instead of a null pointer being read.
  const base::LogValue* v = e.Attr("target");
  return v != nullptr && v->Get<std::string>() ? *v->Get<std::string>() : "";
}

// A sync engine without adapters whose first gate holds every switch off.
struct Engine {
  explicit Engine(testing::TempDir& tmp) : Canonical(tmp.Join("store")) {
    EXPECT_FALSE(base::MkdirAll(tmp.Join("w"), 0700));
    EXPECT_FALSE(base::MkdirAll(tmp.Join("state"), 0700));
    EXPECT_FALSE(Canonical.Init());
    syncd::Config ecfg;
    ecfg.Dir = tmp.Join("w");
    ecfg.Store = &Canonical;
    ecfg.SyncGate = syncgate::New({});
    auto e = syncd::Orchestrator::NewOrchestrator(std::move(ecfg));
    EXPECT_TRUE(e);
    Orch = std::move(*e);
  }
  // The body runs before the members are destroyed, so the engine is closed while its store still
  // exists.
  ~Engine() { (void)Orch->Close(); }
  // Declared before Orch, which was given a pointer to it: members are destroyed in reverse order,
  // so the store outlives the engine.
  tcf::Store Canonical;
  std::unique_ptr<syncd::Orchestrator> Orch;
};

// Counts the re-fan-outs asked of the engine; each waits until the test lets it finish.
struct CountingRefan {
  base::Result<int64_t> operator()(const base::Context& ctx) {
    // The wait below also depends on ctx, and nothing else would wake it when ctx ends. The
    // callback takes Mu so that its notice cannot fall between the check of the condition and the
    // sleep; for the same reason it is registered before this thread takes Mu.
    base::DoneCallback wake = ctx.OnDone([this] {
      std::lock_guard l(Mu);
      Cv.notify_all();
    });
    std::unique_lock l(Mu);
    ++Started;
    Cv.notify_all();
    // Release counts permits: each finished pass uses up one, and permits given in advance let
    // later passes through without waiting. An ended ctx lets a pass out without a permit, and it
    // then returns ctx's error instead of 7.
    Cv.wait(l, [&] { return Release > 0 || ctx.Done(); });
    if (Release > 0) --Release;
    return ctx.Done() ? base::Result<int64_t>(std::unexpected(ctx.Err())) : int64_t{7};
  }
  void Let(int n) {
    std::lock_guard l(Mu);
    Release += n;
    Cv.notify_all();
  }
  bool WaitStarted(int n) {
    std::unique_lock l(Mu);
    // Started is never reset, so n is the total since construction, not the number of new passes.
    // The limit turns a pass that never starts into a failed assertion instead of a hang.
    return Cv.wait_for(l, 10s, [&] { return Started >= n; });
  }
  std::mutex Mu;
  std::condition_variable Cv;
  int Started = 0;
  int Release = 0;
};

TEST(SyncWebAccessorTest, SwitchesWriteTheFileInstallTheGateAndReFanOutOnlyWhenTurnedOn) {
  testing::TempDir tmp;
  Engine engine(tmp);
  base::CapturingLogger log;
  CountingRefan counting;
  // More permits than this test can use, so no pass blocks.
  counting.Let(100);
  RefanOutRunner refan([&](const base::Context& ctx) { return counting(ctx); }, &log);
  WebAPIDeps deps;
  deps.Orch = engine.Orch.get();
  deps.ConfigPath = tmp.Join("state/config.json");
  deps.Refan = &refan;
  deps.Logger = &log;
  auto [serve_ctx, stop] = base::WithCancel(base::Background());
  deps.DaemonCtx = [ctx = serve_ctx]() -> std::optional<base::Context> { return ctx; };
  SyncWebAccessor sync(deps);
  // Waits at least two seconds before giving up, and reports nothing itself: a pass that is still
  // running shows up in the checks on the log.
  auto settle = [&] {
    for (int i = 0; i < 2000 && refan.Busy(); ++i) std::this_thread::sleep_for(1ms);
  };

  ASSERT_FALSE(sync.SetAll(false));  // {} switches off: no pass
  ASSERT_FALSE(sync.SetAgent("codex", true));
  settle();
  EXPECT_TRUE(engine.Orch->FanOutEnabled("codex"));
  EXPECT_FALSE(engine.Orch->FanOutEnabled("kilo"));
  ASSERT_FALSE(sync.SetAll(true));
  settle();
  ASSERT_FALSE(sync.SetAll(true));            // already on: no pass
  ASSERT_FALSE(sync.SetAgent("kilo", true));  // on through the overall switch: no pass
  settle();
  EXPECT_TRUE(engine.Orch->FanOutEnabled("kilo"));
  auto state = sync.State();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->All);
  EXPECT_EQ(state->Agents, (std::map<std::string, bool>{{"codex", true}, {"kilo", true}}));

  auto done = log.Find("fan-out backfill complete (gate enabled)");
  // Five successful changes, but only two turned something on that was off: codex, then the
  // overall switch.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(TargetOf(done[0]), "codex");
  EXPECT_EQ(TargetOf(done[1]), "all");
  // The 7 is CountingRefan's return value, carried through the runner into the log entry.
  EXPECT_EQ(*done[0].Attr("artifacts_refanned")->Get<int64_t>(), 7);

  testing::WriteFileOrDie(deps.ConfigPath, "{bad");
  base::Error err = sync.SetAll(false);
  EXPECT_TRUE(err.Message().starts_with("daemon: parse config ")) << err.Message();
  EXPECT_TRUE(engine.Orch->FanOutEnabled("kilo"));  // no gate installed from a failed change
  // State fails while the engine's gate is still intact, so its answer depends on the file and not
  // on the gate.
  EXPECT_FALSE(sync.State());
}

// Twenty requests at once and another process's changes of the same file: none is lost, and the
// gate the engine runs agrees with the file it came from.
TEST(SyncWebAccessorTest, ConcurrentChangesAllReachTheFile) {
  testing::TempDir tmp;
  Engine engine(tmp);
  RefanOutRunner refan([](const base::Context&) { return base::Result<int64_t>(0); }, nullptr);
  WebAPIDeps deps;
  deps.Orch = engine.Orch.get();
  deps.ConfigPath = tmp.Join("state/config.json");
  deps.Refan = &refan;
  SyncWebAccessor sync(deps);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back(
        [&, i] { EXPECT_FALSE(sync.SetAgent("web-" + std::to_string(i), i % 2 == 0)); });
  }
  for (auto& t : threads) t.join();
  // Side 0 changes the file through the accessor and side 1 through UpdateConfig directly, ten
  // names each, so both paths have to respect the same exclusion.
  std::string failed = sharedfile::testing::ChangeFromTwoProcesses(10, [&](int side, int i) {
    if (side == 0) return sync.SetAgent("web-late-" + std::to_string(i), true);
    return UpdateConfig(deps.ConfigPath, [i](Config& c) {
      c.Sync.Agents["cli-" + std::to_string(i)] = true;
      return base::Error();
    });
  });
  EXPECT_EQ(failed, "");
  auto cfg = LoadConfig(deps.ConfigPath);
  ASSERT_TRUE(cfg);
  // 20 "web-", 10 "web-late-" and 10 "cli-" names make 40; an update overwritten by another would
  // leave fewer. The size is checked before the lookups below, because operator[] adds a missing
  // name as false.
  EXPECT_EQ(cfg->Sync.Agents.size(), 40u);
  for (int i = 0; i < 20; ++i) {
    const std::string name = "web-" + std::to_string(i);
    EXPECT_EQ(cfg->Sync.Agents[name], i % 2 == 0) << name;
    EXPECT_EQ(engine.Orch->FanOutEnabled(name), i % 2 == 0) << name;
  }
  // These are checked in the file alone: UpdateConfig is given only the path, not the engine.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(cfg->Sync.Agents["cli-" + std::to_string(i)]);
}

TEST(RefanOutRunnerTest, OneRunsOneWaitsAndCloseJoinsTheRunningOne) {
  base::CapturingLogger log;
  CountingRefan counting;
  RefanOutRunner refan([&](const base::Context& ctx) { return counting(ctx); }, &log);
  auto [ctx, stop] = base::WithCancel(base::Background());
  refan.Request(ctx, "a");
  // The first pass must be running, and held for want of a permit, before the next requests
  // arrive; only then are they sure to queue behind it.
  ASSERT_TRUE(counting.WaitStarted(1));
  for (const char* t : {"c", "b", "c", "b"}) refan.Request(ctx, t);  // one queued pass
  counting.Let(1);
  ASSERT_TRUE(counting.WaitStarted(2));
  counting.Let(1);
  for (int i = 0; i < 2000 && refan.Busy(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(counting.Started, 2);
  auto done = log.Find("fan-out backfill complete (gate enabled)");
  ASSERT_EQ(done.size(), 2u);
  // Four requests became one pass, its targets sorted and without duplicates: c, b, c, b gives
  // "b,c".
  EXPECT_EQ(TargetOf(done[1]), "b,c");

  // The daemon stops during a pass: the pass sees the serve context end, the queued one never
  // starts, and Close returns once the running one has.
  refan.Request(ctx, "all");
  ASSERT_TRUE(counting.WaitStarted(3));
  refan.Request(ctx, "kilo");
  // No permit is left, so the held pass can end only through ctx. Stopping comes before Close,
  // which waits for that pass.
  stop();
  refan.Close();
  EXPECT_FALSE(refan.Busy());
  EXPECT_EQ(counting.Started, 3);
  EXPECT_EQ(log.Find("fan-out backfill failed").size(), 1u);
  // A fresh context that has not ended, so it is Close and not the stopped ctx that keeps this
  // pass from starting.
  refan.Request(base::Background(), "late");  // after Close: ignored
  EXPECT_EQ(counting.Started, 3);
}

TEST(ConfigWebAccessorTest, PatchStoresValuesInTheirFileForm) {
  testing::TempDir tmp;
  WebAPIDeps deps;
  deps.ConfigPath = tmp.Join("config.json");
  ConfigWebAccessor acc(deps);
  auto empty = acc.Load();  // no file: the empty record, its sections present
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Bytes, R"({"tray":{},"web":{},"remote":{},"sync":{}})");
  // Covers the conversions: "5s" and the plain number 30 both become durations, 30 being read as
  // seconds, while whole-number fields drop the fraction, 12.9 to 12 and 8080.9 to 8080. The bind
  // value is passed over without failing the patch.
  auto change = base::ParseJson(
      R"({"hermesWatchInterval":"5s","snapshotMaxAgeMemory":30,"snapshotCadenceSkill":12.9,)"
      R"("storeHighWatermarkGB":1.5,"logLevel":"verbose","tray":{"enabled":false},)"
      R"("web":{"port":8080.9,"bind":"0.0.0.0","enabled":true}})");
  ASSERT_TRUE(change);
  ASSERT_FALSE(acc.Patch(change->Members()));
  auto cfg = LoadConfig(deps.ConfigPath);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->HermesWatchInterval, 5s);
  EXPECT_EQ(cfg->SnapshotMaxAgeMemory, 30s);
  EXPECT_EQ(cfg->SnapshotCadenceSkill, 12);
  EXPECT_EQ(cfg->StoreHighWatermarkGB, 1.5);
  EXPECT_EQ(cfg->LogLevel, "verbose");
  EXPECT_EQ(cfg->Tray.Enabled, std::optional<bool>(false));
  EXPECT_EQ(cfg->Web.Port, 8080);
  EXPECT_EQ(cfg->Web.Bind, "");  // not changeable here
  EXPECT_EQ(cfg->Web.Enabled, std::optional<bool>(true));
  EXPECT_EQ(acc.RawPath(), deps.ConfigPath);
}

TEST(DaemonWebAccessorTest, PauseStateAndRelayLink) {
  testing::TempDir tmp;
  base::FakeClock clock;
  pausestate::Store pauses(tmp.Join("sync-pause.json"), clock);
  WebAPIDeps deps;
  deps.Clock = &clock;
  // The accessor sees later changes to deps, as the steps below rely on, so deps must outlive it.
  DaemonWebAccessor acc(deps);
  EXPECT_FALSE(acc.Paused());
  EXPECT_EQ(acc.Pause().Message(), "daemon: pause store not wired");
  EXPECT_EQ(acc.State(), "idle");
  EXPECT_EQ(acc.RemoteConnState(), "unconfigured");
  EXPECT_FALSE(acc.RemoteConfigured());

  deps.PauseStore = &pauses;
  ASSERT_FALSE(acc.Pause());
  clock.Advance(30min);
  // The first pause would end at minute 60, this one at minute 90. The checks fall at minute 75,
  // still paused, and minute 91, over.
  ASSERT_FALSE(acc.Pause());  // a second pause ends an hour after itself
  clock.Advance(45min);
  EXPECT_EQ(acc.State(), "paused");
  clock.Advance(16min);
  EXPECT_FALSE(acc.Paused());
  ASSERT_FALSE(acc.Pause());
  ASSERT_FALSE(acc.Resume());
  EXPECT_FALSE(acc.Paused());

  deps.RemoteCfg.Executable = "/opt/relay";
  deps.RemoteCfg.Enabled = false;
  EXPECT_TRUE(acc.RemoteConfigured());
  EXPECT_FALSE(acc.RemoteEnabled());
  // An executable alone makes the relay configured, even when disabled, so the state moves from
  // "unconfigured" to "unknown".
  EXPECT_EQ(acc.RemoteConnState(), "unknown");
}

TEST(SseBusPublisherTest, PublishesOnTheBusAndNothingWithoutOne) {
  web::sse::Bus bus;
  auto q = std::make_shared<web::sse::Queue>(4);
  bus.Subscribe(q);
  SseBusPublisher none(nullptr);
  none.Publish("artifact.synced", base::JsonValue::Object());
  SseBusPublisher pub(&bus);
  pub.Publish("artifact.synced", *base::ParseJson(R"({"source":"codex","agent":"codex"})"));
  auto next = q->Wait(base::Background());
  auto* ev = std::get_if<web::sse::Event>(&next);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Seq, 1u);
  // The members come out in key order, not in the order they were parsed.
  EXPECT_EQ(ev->Body.Bytes, R"({"agent":"codex","source":"codex"})");
}

}  // namespace
}  // namespace torvelin::daemon
