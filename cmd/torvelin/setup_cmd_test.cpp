/*
 * Drives the `setup` command in-process against a temporary home and checks its exit code, exact
 * output, saved settings and child commands. Run builds a new command tree for each call and
 * replaces the runner, the probe, the login page request, the browser, the clock and the sleep
 * with fakes, while the real limits of SetupDeps stay in force. The fakes record into fixture
 * members, so calls, probes and clock time add up when one test calls Run more than once. A test
 * sets daemon_up_ before Run and reads the settings file back through Saved afterwards.
 */
#include "cmd/torvelin/setup_cmd.h"

#include <gtest/gtest.h>

#include "cmd/torvelin/cmd_test_util.h"
#include "internal/base/file_util.h"
#include "internal/daemon/config.h"

namespace torvelin::cli {
namespace {

using namespace std::chrono_literals;

// Setup owns the runner through a unique_ptr and may destroy it before the test looks, so the
// calls go into a vector borrowed from the fixture. Each command reports success, so the install
// path runs to its end.
struct RecordingRunner : SetupRunner {
  std::vector<std::vector<std::string>>* Calls;
  explicit RecordingRunner(std::vector<std::vector<std::string>>* c) : Calls(c) {}
  base::Error Run(const std::vector<std::string>& args) override {
    Calls->push_back(args);
    return {};
  }
};

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = home_.Join("state");
    ::setenv("TORVELIN_STATE_DIR", state_.c_str(), 1);
  }

  // Runs setup with a recording runner, a probe that fails `failures` times and a fake clock.
  test::RunOutcome Run(const std::vector<std::string>& args, const std::string& input = "",
                       int failures = 0) {
    SetupDeps deps;
    deps.NewRunner = [this]() -> base::Result<std::unique_ptr<SetupRunner>> {
      return std::make_unique<RecordingRunner>(&calls_);
    };
    // The lambda counts down its own copy of failures, which is why it is mutable. With 3, three
    // probes fail and the fourth succeeds; with -1 the first test is already true, so the
    // countdown is never reached and each probe fails.
    deps.Probe = [this, failures]() mutable {
      ++probes_;
      if (failures < 0 || failures-- > 0) return base::NewError("dial unix: connection refused");
      return base::Error();
    };
    // Depends on daemon_up_ alone, not on the probe: a test can have a daemon that passes its
    // probes and still gives no login page.
    deps.IssueBootstrapFile = [this]() -> base::Result<std::string> {
      if (!daemon_up_) return std::unexpected(base::NewError("daemon not reachable"));
      return std::string("/state/web-bootstrap/login.html");
    };
    deps.OpenInBrowser = [this](const std::string& p, std::ostream&, std::ostream&) {
      opened_.push_back(p);
    };
    deps.Clock = &clock_;
    // Sleeping only moves the fake clock, so a wait of minutes costs no real time and the clock's
    // advance equals the sum of the pauses.
    deps.Sleep = [this](base::Duration d) { clock_.Advance(d); };
    Command root("torvelin", "test");
    // The command keeps a reference to these flags, so they have to live until RunTree has
    // returned.
    SetupFlags flags;
    AddSetupCommand(root, flags, deps);
    std::vector<std::string> full{"setup"};
    full.insert(full.end(), args.begin(), args.end());
    return test::RunTree(root, full, input);
  }
  std::optional<daemon::Config> Saved() {
    auto c = daemon::LoadConfig(state_ + "/config.json");
    return c ? std::optional(*c) : std::nullopt;
  }

  testutil::TempHome home_;
  std::string state_;
  base::FakeClock clock_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::string> opened_;
  int probes_ = 0;
  bool daemon_up_ = false;
};

// --yes does not imply installing, so no child command runs. With daemon_up_ false the login page
// request fails, which gives the hint on the error stream but still exit code 0.
TEST_F(SetupTest, YesAloneSavesDefaultsPrintsNextStepsAndTriesToOpen) {
  auto r = Run({"--yes"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_TRUE(calls_.empty());
  auto cfg = Saved();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Tray.Enabled, true);
  EXPECT_EQ(cfg->Web.Enabled, true);
  EXPECT_NE(r.Out.find("✓ Saved settings to " + state_ + "/config.json\n"), std::string::npos);
  EXPECT_NE(r.Out.find("       torvelin daemon install --dir \"$HOME\" --tray\n"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("Attempting to open the web UI...\n"), std::string::npos);
  EXPECT_EQ(r.Err,
            "Couldn't open the web UI automatically.\n"
            "Click the tray icon → Open Torvelin, or run `torvelin web open`.\n");
}

TEST_F(SetupTest, InstallRunsTheChildCommandsWaitsAndSummarises) {
  daemon_up_ = true;
  auto r = Run({"--yes", "--install", "--open=no", "--tray=no", "--cloud", "/opt/plugin",
                "--cloud-initial-rollback-floor", "7", "--dir", "/work"},
               "", 3);
  ASSERT_EQ(r.Code, 0) << r.Err;
  // The order matters to this check: the cloud plugin is installed before the daemon. The rollback
  // floor is passed on under a shorter flag name, and --tray=no becomes --tray=false.
  EXPECT_EQ(calls_, (std::vector<std::vector<std::string>>{
                        {"remote", "install", "/opt/plugin", "--initial-rollback-floor", "7"},
                        {"daemon", "install", "--dir", "/work", "--tray=false"}}));
  EXPECT_EQ(probes_, 4);
  // Each of the three failed probes is followed by a pause of the 100 ms ceiling, and the fourth
  // probe succeeds: 3 × 100 ms = 300 ms.
  EXPECT_EQ(clock_.Now().Sub(base::FakeClock().Now()), 300ms);
  EXPECT_NE(r.Out.find("✓ Torvelin is set up and running.\n"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("  • Tray:"), std::string::npos);
  EXPECT_NE(r.Out.find("  • Cloud: plugin installed. Pair this device at "), std::string::npos);
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(Saved()->Tray.Enabled, false);
}

// A bad --install and a bad --tray are refused with different texts. Both must fail before
// anything is saved, even though the other questions could have taken their defaults.
TEST_F(SetupTest, RefusedAnswersWriteNothing) {
  struct Case {
    std::vector<std::string> Args;
    std::string Err;
  } cases[] = {
      {{"--install=maybe"}, "error: invalid --install \"maybe\" (want yes/no)\n"},
      {{"--tray=on"}, "error: invalid value \"on\" (want yes/no, y/n, true/false)\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.Args);
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Err, c.Err);
    EXPECT_FALSE(base::ReadFile(state_ + "/config.json").has_value());
  }
  auto r = Run({"--tray=YES", "--web", "n", "--install=no"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(Saved()->Tray.Enabled, true);
  EXPECT_EQ(Saved()->Web.Enabled, false);
  EXPECT_EQ(r.Out.find("Attempting to open"), std::string::npos) << "no web, no open question";
}

// Without --yes the input is read line by line. Its three lines serve the first three questions,
// so the question about opening the dashboard meets the end of input and takes its default, yes.
TEST_F(SetupTest, TypedAnswersAndTheEndOfInputTakeDefaults) {
  daemon_up_ = true;
  // tray: not understood (default yes); web: empty line (yes); install: no; open: end of input.
  auto r = Run({}, "maybe\n\nno\n");
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Err, "  (didn't understand \"maybe\"; assuming default)\n");
  EXPECT_NE(r.Out.find("  Enable the system tray app? [Y/n] "), std::string::npos);
  EXPECT_NE(r.Out.find("  Install and start Torvelin now? [Y/n] "), std::string::npos);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(opened_, (std::vector<std::string>{"/state/web-bootstrap/login.html"}));
}

TEST_F(SetupTest, ADaemonThatNeverAnswersEndsTheCommandAfterTheLimit) {
  auto r = Run({"--yes", "--install=yes"}, "", -1);
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err,
            "Torvelin was installed, but the daemon did not become ready.\n"
            "Check `torvelin status` and `torvelin daemon logs`, then retry\n"
            "`torvelin setup --yes --install`.\n"
            "error: daemon did not become ready within 3m0s: dial unix: connection refused\n");
  // 180 s is 1800 pauses of 100 ms, and a pause is never longer than the time left, so the clock
  // stops exactly on the limit.
  EXPECT_EQ(clock_.Now().Sub(base::FakeClock().Now()), 3min);
}

}  // namespace
}  // namespace torvelin::cli
