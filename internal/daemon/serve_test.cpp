#include "internal/daemon/serve.h"
#include "internal/daemon/rules_wiring.h"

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

// The serve loop on a fake clock: the project-scan task clears expired pauses and scans after
// its first delay, and a stop request over the control socket runs the whole shutdown, which
// ends and joins the remote stack's pull-side loops.
TEST(ServeTest, ProjectScanClearsExpiredPausesAndStopRequestShutsDown) {
  testing::TempDir tmp;
  base::FakeClock clock;
  ASSERT_FALSE(base::MkdirAll(tmp.Join("w"), 0700));
  tcf::Store store(tmp.Join("store"));
  ASSERT_FALSE(store.Init());
  auto registry = project::NewRegistry(tmp.Join("state/projects.json"));
  ASSERT_TRUE(registry);
  auto log = NewLoggerWithOptions(tmp.Join("logs"), true, clock);
  ASSERT_TRUE(log);
  pausestate::Store pauses(tmp.Join("state/sync-pause.json"), clock);
  ASSERT_FALSE(pauses.PauseGlobal(30min));

  syncd::Config ecfg;
  ecfg.Dir = tmp.Join("w");
  ecfg.Store = &store;
  ecfg.Clock = &clock;
  ecfg.Pauses = &pauses;
  auto engine = syncd::Orchestrator::NewOrchestrator(std::move(ecfg));
  ASSERT_TRUE(engine);
  ControlServer control(tmp.Join("state/torvelind.sock"), StatusInfo{}, nullptr);
  ASSERT_FALSE(control.Start());

  ServeContextHolder holder;
  PressureCache pressure;
  ServeParts parts;
  parts.CtxHolder = &holder;
  parts.Log = log->get();
  parts.Control = &control;
  parts.SocketPath = tmp.Join("state/torvelind.sock");
  parts.Registry = registry->get();
  parts.Engine = engine->get();
  parts.Store = &store;
  parts.Pressure = &pressure;
  parts.Pauses = &pauses;
  parts.Clock = &clock;
  std::atomic<int> scans{0};
  parts.ProjectScan = [&](const base::Context&, const std::vector<std::string>& roots, int64_t) {
    EXPECT_EQ(roots, std::vector<std::string>{"/nowhere"});
    ++scans;
  };
  ServeSettings s;
  s.Dir = tmp.Join("w");
  s.StateDir = tmp.Join("state");
  s.StoreRoot = tmp.Join("store");
  s.RulesPath = tmp.Join("rules.toml");
  s.ConfigPath = tmp.Join("state/config.json");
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
