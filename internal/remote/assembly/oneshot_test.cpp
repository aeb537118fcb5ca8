// The daemon's one-shot runs of the remote plug-in (pairing, status, connection check,
// unpairing) over the real verified launch of the signed, pinned double.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/daemon/remote_web.h"
#include "internal/daemon/web_api.h"
#include "internal/remote/assembly/runner_test_util.h"
#include "testing/scoped_env.h"

namespace torvelin::remote::assembly {
namespace {

using namespace std::chrono_literals;
using torvelin::testing::ScopedEnv;

constexpr char kPairCapabilities[] =
    R"({"manifest":{"capabilities":["inbound_ack_v2","pair_stdin_v1","trust_protocol_v1"]}})";

// What the double wrote of one run: its arguments, environment and standard input.
struct Record {
  std::vector<std::string> Argv;
  std::vector<std::string> Env;
  std::string Stdin;
  bool Ran = false;
};

// Each line holds a key, one space and the value in hex, so values with blanks or line breaks stay
// on one line: "argv 2d2d70" adds "--p" to Argv. Repeated argv and env lines keep their order,
// while a later stdin line replaces the earlier one. A missing file yields no lines and leaves Ran
// false, which is how a test can tell that the double never started.
Record ReadRecord(const std::string& path) {
  Record r;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    r.Ran = true;
    const size_t sp = line.find(' ');
    auto bytes = base::HexDecode(line.substr(sp + 1));
    const std::string value(bytes->begin(), bytes->end());
    const std::string key = line.substr(0, sp);
    if (key == "argv") r.Argv.push_back(value);
    if (key == "env") r.Env.push_back(value);
    if (key == "stdin") r.Stdin = value;
  }
  return r;
}

// A pinned double with the daemon's web accessor over it. The accessor is built on the first call
// of Acc(), so a test that changes Deps, such as the timeout or the verifier, must do so before
// that call. ApplyDeviceID captures this object's address, and Mu guards the list in case the
// callback runs on another thread.
struct Accessor {
  Accessor() {
    D.Install(kPairCapabilities);
    D.Pin();
    const std::string dir = std::filesystem::path(D.Exe()).parent_path();
    Deps.StateDir = dir + "/state";
    Deps.RemoteCfg.Executable = D.Exe();
    Deps.Parts = &D.HostParts();
    Deps.RemotePluginTimeout = 10s;
    Deps.ApplyDeviceID = [this](const std::string& id) {
      std::lock_guard l(Mu);
      Applied.push_back(id);
    };
    RecordPath = dir + "/record";
  }
  daemon::RemoteWebAccessor& Acc() {
    if (!acc_) acc_ = std::make_unique<daemon::RemoteWebAccessor>(Deps);
    return *acc_;
  }
  std::vector<std::string> AppliedIDs() {
    std::lock_guard l(Mu);
    return Applied;
  }

  testutil::InstalledDouble D;
  daemon::WebAPIDeps Deps;
  std::string RecordPath;
  std::mutex Mu;
  std::vector<std::string> Applied;

 private:
  // Declared last so that it is destroyed first, while the double, the dependencies and the mutex
  // it may use still exist.
  std::unique_ptr<daemon::RemoteWebAccessor> acc_;
};

TEST(RemoteOneShotTest, PairingTokenGoesOnlyToStandardInput) {
  Accessor a;
  // Set in the test's own environment, from which it reaches the double; it has to follow the
  // Accessor, whose constructor chooses the path.
  ScopedEnv record("TORVELIN_FAKEREMOTE_RECORD", a.RecordPath);
  const std::string token = "tok-5ecret-8c1f";
  auto paired = a.Acc().Pair(base::Background(), token, "laptop");
  ASSERT_TRUE(paired.has_value()) << paired.error().Message();
  EXPECT_EQ(paired->DeviceID, "dev-1");
  EXPECT_EQ(paired->AccountID, "acct-1");
  // One entry, not merely the right one: the daemon is told of the new device exactly once.
  EXPECT_EQ(a.AppliedIDs(), std::vector<std::string>{"dev-1"});

  Record r = ReadRecord(a.RecordPath);
  EXPECT_EQ(r.Stdin, token);
  // The whole list is compared, so an extra argument carrying the token would fail. The
  // environment is searched by substring below, which also catches the token inside a longer
  // value.
  EXPECT_EQ(r.Argv,
            (std::vector<std::string>{a.D.Exe(), "--pair-stdin", "--device-name", "laptop"}));
  bool wrap_key = false;
  for (const std::string& e : r.Env) {
    EXPECT_EQ(e.find(token), std::string::npos) << e;
    if (e.starts_with("TORVELIN_WRAP_PUBKEY=")) wrap_key = true;
  }
  EXPECT_FALSE(wrap_key) << "no secrets root, no wrap key";
}

TEST(RemoteOneShotTest, EchoedTokensAreRedactedInEveryError) {
  // The second and third tokens are awkward on purpose: "redacted" is part of the replacement
  // text, and "d" occurs both in that text and in the word "failed" of the fixed prefix. Replacing
  // again inside an earlier replacement would spoil the marker.
  for (const std::string token : {"tok-5ecret", "redacted", "d"}) {
    SCOPED_TRACE(token);
    Accessor a;
    ScopedEnv modes("TORVELIN_FAKEREMOTE_ONESHOT", "echo,fail");
    auto paired = a.Acc().Pair(base::Background(), token, "");
    ASSERT_FALSE(paired.has_value());
    std::string text = paired.error().Message();
    EXPECT_TRUE(base::Is(paired.error(), web::api::ErrRemotePairingFailed)) << text;
    EXPECT_NE(text.find("token [redacted]"), std::string::npos) << text;
    // Apart from the replacements, the token is nowhere in the text.
    for (size_t at; (at = text.find("[redacted]")) != std::string::npos;) text.erase(at, 10);
    // The prefix is cut off before the search, since the token "d" would otherwise be found in
    // "failed".
    const std::string prefix = "api: remote pairing failed: ";
    EXPECT_EQ(text.substr(prefix.size()).find(token), std::string::npos) << text;
  }
}

TEST(RemoteOneShotTest, PairedIdentifiersOutsideTheRuleNeverReachTheDaemon) {
  // A path, a blank, 257 characters and a leading hyphen: each breaks the rule in a different way.
  // The accessor is new for each one, so an empty list means that this id was not applied.
  for (const std::string& id :
       {std::string("../etc"), std::string("dev 1"), std::string(257, 'd'), std::string("-dev")}) {
    Accessor a;
    ScopedEnv device("TORVELIN_FAKEREMOTE_PAIR_DEVICE", id);
    auto paired = a.Acc().Pair(base::Background(), "tok", "");
    ASSERT_FALSE(paired.has_value()) << id;
    EXPECT_TRUE(base::Is(paired.error(), web::api::ErrRemotePairingFailed));
    EXPECT_TRUE(a.AppliedIDs().empty());
  }
}

// Every request keeps at most 64 KiB of output: a plug-in that talks without end ends the run.
TEST(RemoteOneShotTest, EveryRunIsBoundedAt64KiB) {
  Accessor a;
  ScopedEnv modes("TORVELIN_FAKEREMOTE_ONESHOT", "flood");
  auto paired = a.Acc().Pair(base::Background(), "tok", "");
  ASSERT_FALSE(paired.has_value());
  EXPECT_EQ(paired.error().Message(), "api: remote pairing failed: plugin output exceeded limit");
  // The same limit shows differently in each request: Pair and Unpair return it as an error,
  // Verify succeeds with Connected false and the text as its message, and Status only says
  // configured but not paired.
  auto verified = a.Acc().Verify(base::Background());
  ASSERT_TRUE(verified.has_value());
  EXPECT_FALSE(verified->Connected);
  EXPECT_EQ(verified->Message, "plugin output exceeded limit");
  EXPECT_EQ(a.Acc().Unpair(base::Background()).Message(),
            "api: remote unpair failed: plugin output exceeded limit");
  auto st = a.Acc().Status(base::Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Configured);
  EXPECT_FALSE(st->Paired);

  // The bounded run itself keeps exactly the first 65,536 bytes.
  daemon::CommandPreparer prepare = daemon::NewRemoteCommandPreparer(
      a.D.Exe(), a.Deps.StateDir + "/remote-plugin-trust", a.D.HostParts());
  // The accessor's answers do not show how much output was kept, so the run is repeated one level
  // down, where Output can be read.
  auto launch = prepare(base::Background(), a.D.Exe(), {"--status"});
  ASSERT_TRUE(launch.has_value()) << launch.error().Message();
  std::vector<std::string> env{"TORVELIN_FAKEREMOTE_ONESHOT=flood"};
  daemon::RemotePluginRun run = daemon::RunRemoteCommandBounded(
      base::Background(), [&](const daemon::PluginStdio& io) { return (*launch)->StartWith(io); },
      "", env);
  // The error and the output come back together. 64 * 1024 is 65536, and the exact comparison
  // fails if even one byte more or less is kept.
  EXPECT_TRUE(base::Is(run.Err, daemon::ErrPluginOutputLimit)) << run.Err.Message();
  EXPECT_EQ(run.Output, std::string(65536, 'x'));
}

TEST(RemoteOneShotTest, AHangIsKilledAtTheDeadlineWithItsGroup) {
  Accessor a;
  // Shorter than the 10 s the constructor sets, and changed before the accessor exists. The 10 s
  // bound below leaves ample room for a slow machine while still showing that the hang was cut
  // short.
  a.Deps.RemotePluginTimeout = 300ms;
  ScopedEnv modes("TORVELIN_FAKEREMOTE_ONESHOT", "hang");
  ScopedEnv record("TORVELIN_FAKEREMOTE_RECORD", a.RecordPath);
  const auto start = std::chrono::steady_clock::now();
  auto paired = a.Acc().Pair(base::Background(), "tok", "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(paired.has_value());
  EXPECT_EQ(paired.error().Message(), "api: remote pairing failed: context deadline exceeded");
  // The double's own process and its background child are both checked; ending only the double
  // would leave the second one running.
  for (const char* suffix : {".pid", ".bg"}) {
    auto text = base::ReadFile(a.RecordPath + suffix);
    ASSERT_TRUE(text.has_value()) << suffix;
    const pid_t pid = std::stoi(*text);
    // Reaped (the double) or reparented and killed (its child): gone, or a zombie of init.
    EXPECT_TRUE(testutil::Eventually([&] {
      // The process name stands in parentheses and may itself contain ")" or blanks, so the last
      // ")" is the one to look for; the state letter is two characters on. In "42 (a) b) Z 1" that
      // gives 'Z'. A file that cannot be read means the process is gone.
      auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
      if (!stat) return true;
      const size_t close = stat->rfind(')');
      return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
    })) << suffix
        << " " << pid << " still runs";
  }
}

// The file verified is the file that runs: a binary swapped after the last verification is
// refused by the launch's own hash, and nothing starts.
TEST(RemoteOneShotTest, ABinarySwappedAfterVerificationIsRefused) {
  Accessor a;
  ScopedEnv record("TORVELIN_FAKEREMOTE_RECORD", a.RecordPath);
  int calls = 0;
  a.Deps.RemotePluginVerifier = [&](const std::string& exe) {
    // Verification comes first and the append after it, so v still describes the untouched binary
    // and is returned as a success. From then on the bytes on disk no longer match it.
    auto v = a.D.HostParts().VerifyWithCompiledTrust(exe);
    // The accessor verifies twice (locating, then preparing); swap after the second.
    if (++calls == 2) {
      std::ofstream(exe, std::ios::app) << "swapped";
    }
    return v;
  };
  auto paired = a.Acc().Pair(base::Background(), "tok", "");
  ASSERT_FALSE(paired.has_value());
  // Two calls mean that the swap did take place and that no third verification caught it, which
  // leaves the refusal to the launch itself.
  EXPECT_EQ(calls, 2);
  EXPECT_NE(paired.error().Message().find("plugin identity changed before launch: secureexec"),
            std::string::npos)
      << paired.error().Message();
  EXPECT_FALSE(ReadRecord(a.RecordPath).Ran);
  EXPECT_TRUE(a.AppliedIDs().empty());
}

}  // namespace
}  // namespace torvelin::remote::assembly
