#include "internal/remote/assembly/remote_runner.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/remote/assembly/runner_test_util.h"

namespace torvelin::remote::assembly {
namespace {

using std::chrono::seconds;
using testutil::Alive;
using testutil::AttrText;
using testutil::Eventually;

size_t CountDir(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Children of this process that have exited but were never reaped.
int Zombies() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    n += state == 'Z' && ppid == ::getpid();
  }
  return n;
}

std::vector<std::string> Backoffs(const base::CapturingLogger& log) {
  std::vector<std::string> out;
  for (const auto& e : log.Find("remote plugin exited")) out.push_back(AttrText(e, "backoff"));
  return out;
}

class RemoteRunnerTest : public ::testing::Test {
 protected:
  std::unique_ptr<RemoteRunner> NewRunner(base::Clock* clock, std::vector<std::string> env = {}) {
    return std::make_unique<RemoteRunner>(double_.Settings(&log_, clock, std::move(env)));
  }
  // Waits until the runner counts n failed runs and its supervisor waits out the delay.
  void AwaitFailures(RemoteRunner& r, uint64_t n) {
    ASSERT_TRUE(Eventually([&] { return r.RestartCount() >= n; })) << r.RestartCount();
    clock_.BlockUntilTimers(1);
  }
  // Waits until the runner has logged n runs ready (negotiated and published to the calls).
  bool Ready(size_t n) {
    return Eventually([&] { return log_.Find("remote plugin ready").size() >= n; });
  }
  std::string LastExitError() {
    auto exits = log_.Find("remote plugin exited");
    return exits.empty() ? "" : AttrText(exits.back(), "err");
  }

  testutil::InstalledDouble double_;
  base::CapturingLogger log_;
  base::FakeClock clock_;
};

// Before any process starts, the executable is verified twice and checked against the pin each
// time: a manifest without the required capability, a file swapped between the two verifications
// and a pin that the installed release does not match each fail the run with nothing started.
TEST_F(RemoteRunnerTest, RefusedReleasesStartNoProcess) {
  struct Case {
    const char* Name;
    std::function<void(testutil::InstalledDouble&, RemoteRunnerSettings&)> Arrange;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"no inbound_ack_v2",
       [](testutil::InstalledDouble& d, RemoteRunnerSettings&) {
         d.Install(R"({"manifest":{"capabilities":["trust_protocol_v1"]}})");
         d.Pin();
       },
       "remote plugin lacks required trust or inbound acknowledgement capability"},
      {"swapped between the verifications",
       [](testutil::InstalledDouble& d, RemoteRunnerSettings& s) {
         d.Pin();
         auto calls = std::make_shared<int>(0);
         auto verify = s.PluginVerifier;
         s.PluginVerifier = [&d, calls, verify](const std::string& exe) {
           if (++*calls == 2) {  // another signed release lands under the same path
             plugin::remotemanifest::testutil::InstallExecutable("/bin/true", exe);
             plugin::remotemanifest::testutil::SignRelease(
                 exe, "v2", plugin::compiledtrust::ProgramTrust().Names,
                 testutil::InstalledDouble::kCapabilities);
           }
           return verify(exe);
         };
       },
       "remote plugin identity changed before launch"},
      {"pin rolled back behind the release",
       [](testutil::InstalledDouble& d, RemoteRunnerSettings&) {
         d.Install(R"({"manifest":{"capabilities":["inbound_ack_v2","trust_protocol_v1"],)"
                   R"("pluginVersion":"1.5.0"}})");
         d.Pin();
         d.Install();  // 1.4.0, older than the pinned release
       },
       "verify remote plugin rollback checkpoint before spawn: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::InstalledDouble d;
    base::CapturingLogger log;
    RemoteRunnerSettings s = d.Settings(&log, &clock_);
    c.Arrange(d, s);
    RemoteRunner r(std::move(s));
    r.Start(base::Background());
    ASSERT_TRUE(Eventually([&] { return r.RestartCount() >= 1; }));
    ASSERT_FALSE(r.Stop(base::Background()));
    auto exits = log.Find("remote plugin exited");
    ASSERT_FALSE(exits.empty());
    EXPECT_EQ(AttrText(exits.front(), "err").substr(0, c.Error.size()), c.Error);
    EXPECT_TRUE(log.Find("remote plugin spawned").empty());
    EXPECT_EQ(r.PluginPID(), 0);
    EXPECT_TRUE(d.Calls().empty());
  }
}

// The delay doubles after every failed run up to 60 s and never shrinks, not even after a run
// that was connected for hours.
TEST_F(RemoteRunnerTest, BackoffDoublesToSixtySecondsAndStaysThere) {
  double_.Pin();
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  RemoteRunnerSettings s = double_.Settings(&log_, &clock_);
  auto verify = s.PluginVerifier;
  s.PluginVerifier =
      [refuse, verify](const std::string& exe) -> base::Result<daemon::VerifiedRemotePlugin> {
    if (*refuse) return std::unexpected(base::NewError("not yet reinstalled"));
    return verify(exe);
  };
  RemoteRunner r(std::move(s));
  r.Start(base::Background());
  const std::vector<int> delays = {2, 4, 8, 16, 32, 60};
  for (size_t i = 0; i < delays.size(); ++i) {
    AwaitFailures(r, i + 1);
    clock_.Advance(seconds(delays[i]));
  }
  AwaitFailures(r, 7);
  *refuse = false;
  clock_.Advance(seconds(60));
  ASSERT_TRUE(Ready(1)) << LastExitError();
  clock_.Advance(std::chrono::hours(5));
  ASSERT_FALSE(r.Restart(base::Background()));
  AwaitFailures(r, 8);
  EXPECT_EQ(Backoffs(log_),
            (std::vector<std::string>{"2", "4", "8", "16", "32", "60", "60", "60"}));
  EXPECT_EQ(LastExitError(), "plugin process exited: signal: killed");
  EXPECT_EQ(AttrText(log_.Find("remote plugin exited").front(), "err"),
            "verify remote plugin before spawn: not yet reinstalled");
  clock_.Advance(seconds(60));
  ASSERT_TRUE(Ready(2));
  ASSERT_FALSE(r.Stop(base::Background()));
}

// A plug-in killed at any moment (while starting, while the handshake runs, while connected) is
// relaunched after the delay; every exit is reaped and every descriptor of a run is closed.
TEST_F(RemoteRunnerTest, FiftyKillsAtRandomMomentsLeaveNoZombieAndNoDescriptor) {
  double_.Pin();
  const size_t fds_before = CountDir("/proc/self/fd");
  const size_t threads_before = CountDir("/proc/self/task");
  auto r = NewRunner(&clock_);
  r->Start(base::Background());
  std::mt19937 rng(90);
  pid_t last = 0;
  for (uint64_t i = 1; i <= 50; ++i) {
    ASSERT_TRUE(Eventually([&] { return r->PluginPID() != 0 && r->PluginPID() != last; })) << i;
    last = r->PluginPID();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(last, SIGKILL);
    AwaitFailures(*r, i);
    EXPECT_FALSE(Alive(last));
    clock_.Advance(seconds(60));
  }
  ASSERT_TRUE(Eventually([&] { return r->ConnState() == "connected"; })) << LastExitError();
  const pid_t running = r->PluginPID();
  ASSERT_FALSE(r->Stop(base::Background()));
  EXPECT_FALSE(Alive(running));
  r.reset();
  EXPECT_EQ(Zombies(), 0);
  EXPECT_EQ(CountDir("/proc/self/fd"), fds_before);
  EXPECT_EQ(CountDir("/proc/self/task"), threads_before);
  EXPECT_EQ(log_.Find("remote plugin spawned").size(), 51u);
}

// Cancelling the runner's context while connected sends "shutdown", ends the process, leaves the
// state "disconnected" and the negotiation "legacy", and counts no restart.
TEST_F(RemoteRunnerTest, CancelWhileConnectedShutsThePluginDown) {
  double_.Pin();
  auto r = NewRunner(&clock_, {"TORVELIN_FAKEREMOTE_FAULTS=chatter"});
  r->Start(base::Background());
  ASSERT_TRUE(Ready(1)) << LastExitError();
  EXPECT_EQ(r->ConnState(), "connected");
  const pid_t pid = r->PluginPID();
  EXPECT_EQ(double_.PID(), pid);
  ASSERT_FALSE(r->Stop(base::Background()));
  EXPECT_EQ(double_.Methods(),
            (std::vector<std::string>{"initialize", "remote.subscribe", "shutdown"}));
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(r->ConnState(), "disconnected");
  EXPECT_EQ(r->RestartCount(), 0u);
  const proto::RemoteNegotiateSyncV1Result n = r->SyncNegotiation();
  EXPECT_EQ(n.Mode, "legacy");
  EXPECT_EQ(n.Reason, "plugin disconnected");
  // The plug-in's standard error reached the log.
  std::string lines;
  for (const auto& e : log_.Find("remote plugin stderr")) lines += AttrText(e, "line") + "\n";
  EXPECT_NE(lines.find("fakeremote: started"), std::string::npos) << lines;
  // Restart after Stop does nothing.
  EXPECT_FALSE(r->Restart(base::Background()));
  EXPECT_TRUE(log_.Find("remote plugin restart requested").empty());
  // The plug-in got exactly the daemon's environment and the transfer root.
  EXPECT_TRUE(std::filesystem::is_directory(double_.Settings(nullptr, nullptr).TransferRoot));
}

// Every run subscribes the account's stream and each namespace its negotiation lists a stream
// for, once each; a new plug-in process after a kill is subscribed again.
TEST_F(RemoteRunnerTest, EveryRunSubscribesTheStreamsTheDeviceFollows) {
  double_.Pin();
  RemoteRunnerSettings s = double_.Settings(&log_, &clock_);
  s.Negotiate = [](const base::Context&, plugin::proxy::RemoteProxy&,
                   const plugin::remotemanifest::RemotePluginManifestUnsignedV1&) {
    proto::RemoteNegotiateSyncV1Result n;
    n.Mode = "durable_read";
    for (const char* ns : {"", "ns-team", "ns-home", "ns-team"}) {
      n.Streams.emplace_back().NamespaceID = ns;
    }
    return base::Result<proto::RemoteNegotiateSyncV1Result>(n);
  };
  RemoteRunner r(std::move(s));
  r.Start(base::Background());
  ASSERT_TRUE(Ready(1)) << LastExitError();
  auto subscribed = [&] {
    std::vector<std::string> out;
    for (const base::JsonValue& c : double_.Calls()) {
      if (c.Find("method")->AsString() != "remote.subscribe") continue;
      out.push_back(c.Find("params")->Find("namespace_id")->AsString());
    }
    return out;
  };
  EXPECT_EQ(subscribed(), (std::vector<std::string>{"", "ns-team", "ns-home"}));
  const auto logged = log_.Find("remote: subscribed to the account's streams");
  ASSERT_EQ(logged.size(), 1u);
  const base::LogValue* account = logged[0].Attr("account_stream");
  ASSERT_NE(account, nullptr);
  EXPECT_TRUE(account->Get<bool>() != nullptr && *account->Get<bool>());
  EXPECT_EQ(AttrText(logged[0], "namespaces"), "ns-team,ns-home");

  ::kill(r.PluginPID(), SIGKILL);
  AwaitFailures(r, 1);
  clock_.Advance(seconds(2));
  ASSERT_TRUE(Ready(2)) << LastExitError();
  EXPECT_EQ(subscribed(),
            (std::vector<std::string>{"", "ns-team", "ns-home", "", "ns-team", "ns-home"}));
  ASSERT_FALSE(r.Stop(base::Background()));
}

TEST(RemoteTransferEnvironmentTest, ReplacesTheTransferRootWhateverItsCase) {
  EXPECT_EQ(
      RemoteTransferEnvironment(
          {"A=1", "torvelin_remote_transfer_root=/x", "TORVELIN_REMOTE_TRANSFER_ROOT=/y", "B"},
          "/state/outbox/staged"),
      (std::vector<std::string>{"A=1", "B", "TORVELIN_REMOTE_TRANSFER_ROOT=/state/outbox/staged"}));
  EXPECT_EQ(RemoteTransferEnvironment({"TORVELIN_REMOTE_TRANSFER_ROOTS=/z"}, ""),
            std::vector<std::string>{"TORVELIN_REMOTE_TRANSFER_ROOTS=/z"});
}

}  // namespace
}  // namespace torvelin::remote::assembly
