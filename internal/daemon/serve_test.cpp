#include "internal/daemon/serve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/base/file_util.h"
#include "internal/daemon/control.h"
#include "internal/daemon/pressure_cache.h"
#include "internal/daemon/remote_stack.h"
#include "internal/daemon/rotating_log.h"
#include "internal/daemon/rules_wiring.h"
#include "internal/pausestate/pause_store.h"
#include "internal/project/registry.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/core/store.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& cond, const std::function<void()>& step = {}) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    if (step) step();
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A runner that only records its start.
struct StartedRunner : RemoteRunner {
  std::atomic<bool> Started{false};
  void Start(const base::Context&) override { Started = true; }
  std::string ConnState() override { return "connected"; }
  std::string CurrentDeviceID() override { return ""; }
  void SetDeviceID(const std::string&) override {}
  base::Result<base::RawJSON> Status(const base::Context&) override { return base::RawJSON{"{}"}; }
  void SetDurableStores(DurableCursorStore*, InboundInbox*) override {}
  void SetOnCheckpointNeededV1(std::function<void(const CheckpointNeededNotification&)>) override {}
  void SetRefreshIdentity(std::function<void(const base::Context&)>) override {}
  void SetOnRulesUpdate(
      std::function<void(const std::string&, const std::vector<syncrules::Rule>&)>) override {}
  std::function<void(const std::string&)> OnEnumerateHint() override { return {}; }
  void SetOnEnumerateHint(std::function<void(const std::string&)>) override {}
};

// A pull-side loop: runs until its context ends.
struct BlockingLoop : RemoteLoop {
  std::atomic<int> Running{0};
  std::atomic<int> Ended{0};
  void Run(const base::Context& ctx) override {
    ++Running;
    ctx.Wait();
    ++Ended;
  }
};

// The serve loop's parts over a temporary folder and a fake clock, without a remote stack.
struct ServeRig {
  testing::TempDir Tmp;
  base::FakeClock Clock;
  tcf::Store Store{Tmp.Join("store")};
  base::Result<std::unique_ptr<project::Registry>> Registry =
      project::NewRegistry(Tmp.Join("state/projects.json"));
  base::Result<std::unique_ptr<RotatingLogger>> Log =
      NewLoggerWithOptions(Tmp.Join("logs"), true, Clock);
  pausestate::Store Pauses{Tmp.Join("state/sync-pause.json"), Clock};
  base::Result<std::unique_ptr<syncd::Orchestrator>> Engine =
      std::unexpected(base::NewError("not made"));
  ControlServer Control{Tmp.Join("state/torvelind.sock"), StatusInfo{}, nullptr};
  ServeContextHolder Holder;
  PressureCache Pressure;
  ServeParts Parts;
  ServeSettings Settings;

  // False (with a failure recorded) when a part cannot be made.
  bool Make() {
    EXPECT_FALSE(base::MkdirAll(Tmp.Join("w"), 0700));
    EXPECT_FALSE(Store.Init());
    EXPECT_TRUE(Registry);
    EXPECT_TRUE(Log);
    if (!Registry || !Log) return false;
    syncd::Config ecfg;
    ecfg.Dir = Tmp.Join("w");
    ecfg.Store = &Store;
    ecfg.Clock = &Clock;
    ecfg.Pauses = &Pauses;
    Engine = syncd::Orchestrator::NewOrchestrator(std::move(ecfg));
    EXPECT_TRUE(Engine);
    if (!Engine) return false;
    EXPECT_FALSE(Control.Start());
    Parts.CtxHolder = &Holder;
    Parts.Log = Log->get();
    Parts.Control = &Control;
    Parts.SocketPath = Tmp.Join("state/torvelind.sock");
    Parts.Registry = Registry->get();
    Parts.Engine = Engine->get();
    Parts.Store = &Store;
    Parts.Pressure = &Pressure;
    Parts.Pauses = &Pauses;
    Parts.Clock = &Clock;
    Settings.Dir = Tmp.Join("w");
    Settings.StateDir = Tmp.Join("state");
    Settings.StoreRoot = Tmp.Join("store");
    Settings.RulesPath = Tmp.Join("rules.toml");
    Settings.ConfigPath = Tmp.Join("state/config.json");
    return true;
  }
};

// A stop that comes while the loop's tasks are still starting: each task, held back at its
// start until the loop has run its whole shutdown, still finds what it works on (the branch
// archiver, here: it was freed before its task was joined).
TEST(ServeTest, TasksHeldBackAtTheirStartOutliveNothingTheyUse) {
  ServeRig rig;
  ASSERT_TRUE(rig.Make());
  rig.Settings.BranchAutoArchiveAfterDays = 90;
  rig.Parts.TaskStarting = [] { std::this_thread::sleep_for(200ms); };
  auto [stopped, stop] = base::WithCancel(base::Background());
  stop();
  EXPECT_FALSE(Serve(stopped, rig.Parts, rig.Settings));
  auto text = base::ReadFile(rig.Tmp.Join("logs/torvelind.log"));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"branch auto-archive lifecycle started\""), std::string::npos) << *text;
  EXPECT_EQ(text->find("\"branch auto-archive lifecycle terminated\""), std::string::npos) << *text;
  rig.Control.Stop();
}

// The serve loop on a fake clock: the project-scan task clears expired pauses and scans after
// its first delay, and a stop request over the control socket runs the whole shutdown, which
// ends and joins the remote stack's pull-side loops.
TEST(ServeTest, ProjectScanClearsExpiredPausesAndStopRequestShutsDown) {
  ServeRig rig;
  ASSERT_FALSE(rig.Pauses.PauseGlobal(30min));
  ASSERT_TRUE(rig.Make());
  base::FakeClock& clock = rig.Clock;
  pausestate::Store& pauses = rig.Pauses;
  ControlServer& control = rig.Control;
  ServeContextHolder& holder = rig.Holder;
  ServeParts& parts = rig.Parts;
  testing::TempDir& tmp = rig.Tmp;
  std::atomic<int> scans{0};
  parts.ProjectScan = [&](const base::Context&, const std::vector<std::string>& roots, int64_t) {
    EXPECT_EQ(roots, std::vector<std::string>{"/nowhere"});
    ++scans;
  };
  ServeSettings& s = rig.Settings;
  s.ProjectScanInterval = 1h;
  s.ProjectScanRoots = {"/nowhere"};
  s.BranchAutoArchiveAfterDays = 0;
  RemoteStack remote;
  auto runner = std::make_shared<StartedRunner>();
  remote.Runner = runner;
  auto loops = std::make_shared<BlockingLoop>();
  remote.SyncLoops = {loops, loops, loops};
  parts.Remote = &remote;

  EXPECT_FALSE(holder.get().has_value());
  const size_t threads_before = ThreadCount();
  base::Error served;
  std::thread loop([&] { served = Serve(base::Background(), parts, s); });
  const std::string log_path = tmp.Join("logs/torvelind.log");
  auto log_text = [&] {
    auto t = base::ReadFile(log_path);
    return t ? *t : std::string();
  };
  ASSERT_TRUE(Eventually([&] { return log_text().find("\"daemon ready\"") != std::string::npos; }));
  EXPECT_TRUE(holder.get().has_value());
  EXPECT_TRUE(pauses.IsPaused("", clock.Now()).Paused);
  EXPECT_TRUE(runner->Started.load());
  ASSERT_TRUE(Eventually([&] { return loops->Running.load() == 3; }));
  EXPECT_GE(ThreadCount(), threads_before + 4) << "the serve loop and its three remote loops";

  // The first pass comes after the task's first delay, while the pause is still in force; the
  // next one, an interval later, finds it expired and clears it.
  ASSERT_TRUE(Eventually([&] { return scans.load() >= 1; }, [&] { clock.Advance(11s); }));
  EXPECT_TRUE(pauses.Load()->Global.Paused);
  ASSERT_TRUE(Eventually([&] { return scans.load() >= 2; }, [&] { clock.Advance(10min); }));
  auto st = pauses.Load();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Global.Paused);

  control.Stop();
  loop.join();
  EXPECT_FALSE(served);
  EXPECT_EQ(loops->Ended.load(), 3) << "joined before the serve loop returned";
  // No thread of the serve loop is left (the control server's own has ended too).
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads_before; }))
      << ThreadCount() << " threads, " << threads_before << " before";
  std::string text = log_text();
  size_t stop_req = text.find("\"control-server stop request received\"");
  size_t stopping = text.find("\"daemon stopping\"");
  ASSERT_NE(stop_req, std::string::npos) << text;
  ASSERT_NE(stopping, std::string::npos) << text;
  EXPECT_LT(stop_req, stopping);
  EXPECT_NE(text.find("\"time-based snapshotter disabled"), std::string::npos) << text;
  EXPECT_NE(text.find("\"branch auto-archive lifecycle disabled"), std::string::npos) << text;
  EXPECT_TRUE(holder.get()->Done());
}

// A pause writes nothing down for later: the end of one (a resume, or its time running out)
// sends every artifact out at once, while a pause replaced by another, or one still in force
// beside an ended one, holds on.
TEST(ServeTest, AnEndedPauseSendsEverythingOutAtOnce) {
  ServeRig rig;
  ASSERT_FALSE(rig.Pauses.PauseGlobal(0s));
  ASSERT_FALSE(rig.Pauses.PauseAdapter("codex", 0s));
  ASSERT_TRUE(rig.Make());
  rig.Settings.ProjectScanInterval = 0s;
  rig.Settings.BranchAutoArchiveAfterDays = 0;
  std::atomic<int> refans{0};
  rig.Parts.Loops.RefanOutAll = [&](const base::Context&) -> base::Result<int64_t> {
    ++refans;
    return int64_t{0};
  };
  std::thread loop([&] { (void)Serve(base::Background(), rig.Parts, rig.Settings); });
  const std::string log_path = rig.Tmp.Join("logs/torvelind.log");
  auto log_text = [&] {
    auto t = base::ReadFile(log_path);
    return t ? *t : std::string();
  };
  ASSERT_TRUE(Eventually([&] { return log_text().find("\"daemon ready\"") != std::string::npos; }));
  // A tick is a quarter of a second of the fake clock; a few ticks with nothing ended do nothing.
  auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      rig.Clock.Advance(250ms);
      std::this_thread::sleep_for(2ms);
    }
  };
  ticks(8);
  ASSERT_FALSE(rig.Pauses.PauseGlobal(1h));  // replaced, still in force
  ticks(8);
  EXPECT_EQ(refans.load(), 0);

  ASSERT_FALSE(rig.Pauses.ResumeAdapter("codex"));  // the global pause still holds
  ASSERT_TRUE(Eventually([&] { return refans.load() == 1; }, [&] { rig.Clock.Advance(250ms); }));
  rig.Clock.Advance(1h);  // the global pause runs out
  ASSERT_TRUE(Eventually([&] { return refans.load() == 2; }, [&] { rig.Clock.Advance(250ms); }));
  ticks(8);
  EXPECT_EQ(refans.load(), 2);

  rig.Control.Stop();
  loop.join();
  EXPECT_NE(log_text().find("pause ended"), std::string::npos) << log_text();
}

TEST(ServeTest, RulesSignatureFollowsTheRuleList) {
  syncrules::Rule a;
  a.Name = "a";
  syncrules::Rule b;
  b.Name = "b";
  EXPECT_EQ(RulesSignature({a, b}), RulesSignature({a, b}));
  EXPECT_NE(RulesSignature({a, b}), RulesSignature({b, a}));
  EXPECT_NE(RulesSignature({a}), RulesSignature({}));
  EXPECT_EQ(RulesSignature({}).size(), 64u);
}

}  // namespace
}  // namespace torvelin::daemon
