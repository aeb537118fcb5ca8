/*
 * Drives Engine::Check from start to end with a real state directory, fake brew scripts on PATH
 * and a local release listing that offers 1.3.0 unless a test changes it. The fixture's Check
 * makes a new engine for each call, so only the files in the temporary folder and the server's
 * route carry over between calls. The tests follow the engine's order of decisions: ownership
 * first, then the floor, then discovery and the comparison. The last test checks the state
 * directory and floor rules without an engine run.
 */
#include "internal/update/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/update/settings.h"
#include "internal/update/test_util.h"
#include "internal/update/update_error.h"
#include "internal/update/update_floor.h"

namespace torvelin::update {
namespace {

using test::LatestPath;
using test::OkRoute;
using test::ReleaseJSON;
using ::testing::HasSubstr;

// Has the form of a full commit hash. A build whose commit is "unknown" is classified as a source
// build, as a case below shows.
constexpr char kCommit[] = "0123456789abcdef0123456789abcdef01234567";

// A build with both a commit and the release signing label; the source cases below each lack one
// of the two.
BuildInfo Official(const std::string& version) {
  return BuildInfo{version, kCommit, std::string(kReleaseSigningLabel)};
}

// A home for the check: an executable, a PATH folder for fake package managers, a state
// directory, and a local release listing.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    ASSERT_EQ(::mkdir(dir_.Join("bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.Join("state").c_str(), 0700), 0);
    exe_ = dir_.Join("bin/torvelin");
    // An empty file is enough: ownership is judged by where the executable lies, and version,
    // commit and label come from the request.
    testing::WriteFileOrDie(exe_, "");
    server_.SetRoute(LatestPath(), OkRoute(ReleaseJSON("v1.3.0")));
  }

  // The factory captures the fixture, so the engine must not outlive the test. It ignores the
  // state directory it is given and connects to the local server.
  Engine MakeEngine() {
    Engine e;
    e.StateDir = dir_.Join("state");
    e.Factory = [this](const std::string&) -> base::Result<std::unique_ptr<Discovery>> {
      return std::make_unique<ReleaseDiscovery>(test::LocalDiscovery(server_));
    };
    return e;
  }

  CheckOutcome Check(const BuildInfo& build, bool allow_downgrade = false) {
    Request req;
    req.Executable = exe_;
    req.Build = build;
    req.AllowDowngrade = allow_downgrade;
    return MakeEngine().Check(base::Background(), req);
  }

  // The raw text of the floor file, line end included; a missing file reads as "".
  std::string Floor() {
    auto data = base::ReadFile(dir_.Join("state/update-floor"));
    return data ? *data : "";
  }

  testing::TempDir dir_;
  testing::HTTPSServer server_;
  std::string exe_;
  // Declared after dir_ because its initialiser uses it. SetUp does not create this folder, so a
  // test that wants a fake brew has to make it first.
  test::ScopedEnv path_{"PATH", dir_.Join("path")};  // no package manager unless a test adds one
};

TEST_F(EngineTest, OfficialBuildFindsAnUpdateAndRaisesTheFloor) {
  // The build says "v1.2.0" and the answer says "1.2.0". The sequences are 1000000 + 2000 =
  // 1002000 for it and 1003000 for the listed 1.3.0, so an update is available.
  CheckOutcome out = Check(Official("v1.2.0"));
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Answer.Status, "update_available");
  // "unknown" is no failure here: it is the method of an official build that no package manager
  // claims, and the check goes on to the listing.
  EXPECT_EQ(out.Current.Method, "unknown");
  EXPECT_EQ(out.Current.StateDir, dir_.Join("state"));
  auto json = base::EncodeJson(out.Answer, {.EscapeHtml = false});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            "{\"schema\":\"torvelin.update-result/v1\",\"status\":\"update_available\","
            "\"install_method\":\"unknown\",\"channel\":\"stable\",\"current_version\":\"1.2.0\","
            "\"current_sequence\":1002000,\"target_version\":\"1.3.0\",\"target_sequence\":1003000,"
            "\"restart_required\":true,\"manager_command\":null,\"release_notes_url\":\"" +
                ReleasePagePrefix() + "v1.3.0\"}");

  // The floor holds the running version, owner-only.
  EXPECT_EQ(Floor(), "1.2.0\n");
  struct stat st;
  ASSERT_EQ(::stat(dir_.Join("state/update-floor").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same version as the newest is up to date; the floor only rises.
  out = Check(Official("v1.3.0"));
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Answer.Status, "up_to_date");
  EXPECT_FALSE(out.Answer.RestartRequired);
  EXPECT_EQ(Floor(), "1.3.0\n");
  // Running an older version again must not lower the stored floor. The listed 1.3.0 equals that
  // floor, so it is not a rollback.
  out = Check(Official("v1.2.0"));
  EXPECT_EQ(Floor(), "1.3.0\n");
}

// The running version is older than the floor, so it does not move it, and the listed 1.1.0 is
// refused because 1001000 < 1002000. The blank before the stored version is trimmed.
TEST_F(EngineTest, ReleaseBelowTheFloorIsARollback) {
  testing::WriteFileOrDie(dir_.Join("state/update-floor"), " 1.2.0\n");
  server_.SetRoute(LatestPath(), OkRoute(ReleaseJSON("v1.1.0")));
  CheckOutcome out = Check(Official("v1.1.0"));
  ASSERT_TRUE(out.Err);
  const Error* u = AsUpdateError(out.Err);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Code, kExitRollback);
  EXPECT_EQ(u->Class, "security");
  EXPECT_FALSE(u->Quiet);
  EXPECT_EQ(out.Answer.Status, "failed");
  EXPECT_EQ(out.Answer.Message,
            "rollback: stable version 1.1.0 is below accepted floor 1.2.0; pass "
            "--allow-downgrade to accept it");
  EXPECT_EQ(out.Err.Message(), out.Answer.Message);
  EXPECT_EQ(out.Answer.TargetVersion, "1.1.0");

  // The listed 1.1.0 is still below the floor, but the flag skips that test. It is also older than
  // the running 1.2.0, so there is nothing to update to.
  out = Check(Official("v1.2.0"), /*allow_downgrade=*/true);
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Answer.Status, "up_to_date");

  // An invalid floor is no floor.
  testing::WriteFileOrDie(dir_.Join("state/update-floor"), "v9.9.9\n");
  // The leading "v" makes the stored text invalid. Read as 9.9.9 it would have refused the listed
  // 1.1.0.
  out = Check(Official("v1.0.0"));
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Answer.Status, "update_available");
}

TEST_F(EngineTest, PackageManagerOrSourceBuildIsAnsweredLocally) {
  // A fake Homebrew on PATH whose torvelin keg holds the executable, or whose Cellar does.
  ASSERT_EQ(::mkdir(dir_.Join("path").c_str(), 0755), 0);
  // Brew is the body of the fake brew script. Its second argument is "torvelin" when the package's
  // own folder is asked for, which lets a script answer the two questions differently. The "keg"
  // answer has blanks and a trailing slash around the right folder and must still match; "bin" is
  // relative and must not.
  struct Case {
    const char* Name;
    std::string Brew;
    BuildInfo Build;
    std::string Method;
    std::string Err;
  } cases[] = {
      {"keg", "[ \"$2\" = torvelin ] && echo ' " + dir_.path() + "/bin/ '; exit 0",
       Official("v1.2.0"), "homebrew", "package manager owns this installation"},
      {"other keg", "[ \"$2\" = torvelin ] && echo /opt/elsewhere; echo /opt/brew",
       Official("v1.2.0"), "unknown", ""},
      {"relative answer", "echo bin", Official("v1.2.0"), "unknown", ""},
      {"source build", "exit 1", BuildInfo{"v1.2.0", "unknown", std::string(kReleaseSigningLabel)},
       "source", "source owner must update this build"},
      {"unsigned build", "exit 1", BuildInfo{"v1.2.0", kCommit, ""}, "source",
       "source owner must update this build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    test::WriteScript(dir_.Join("path/brew"), c.Brew + "\n");
    ::unlink(dir_.Join("state/update-floor").c_str());
    CheckOutcome out = Check(c.Build);
    EXPECT_EQ(out.Current.Method, c.Method);
    // These cases belong to no manager, so they go on to the listing and write a floor; the checks
    // below would not hold for them.
    if (c.Err.empty()) {
      EXPECT_FALSE(out.Err) << out.Err.Message();
      continue;
    }
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err.Message(), c.Err);
    const Error* u = AsUpdateError(out.Err);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Code, kExitDelegated);
    EXPECT_TRUE(u->Quiet);
    EXPECT_EQ(out.Answer.Status, "manager_delegated");
    EXPECT_EQ(out.Answer.Message, out.Current.Reason);
    EXPECT_FALSE(out.Answer.ManagerCommand.has_value());
    EXPECT_EQ(out.Answer.CurrentVersion, "1.2.0");
    // No target shows that the answer was given without asking the listing.
    EXPECT_FALSE(out.Newest.has_value());
    EXPECT_EQ(Floor(), "");  // never touched
  }
}

TEST_F(EngineTest, CellarUnderTheBrewPrefixBelongsToHomebrew) {
  ASSERT_EQ(::mkdir(dir_.Join("path").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.Join("Cellar").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.Join("Cellar/torvelin").c_str(), 0755), 0);
  // Check reads exe_ when it is called, so it has to be replaced before that.
  exe_ = dir_.Join("Cellar/torvelin/torvelin");
  testing::WriteFileOrDie(exe_, "");
  // The question about the package fails and the one about the prefix answers with the temporary
  // folder, so only the Cellar rule can claim the executable.
  test::WriteScript(dir_.Join("path/brew"),
                    "[ \"$2\" = torvelin ] && exit 1\necho " + dir_.path() + "\n");
  CheckOutcome out = Check(Official("v1.2.0"));
  EXPECT_EQ(out.Current.Method, "homebrew");
  EXPECT_EQ(out.Answer.Status, "manager_delegated");
}

TEST_F(EngineTest, HungProbeIsKilledAtTheProbeLimit) {
  ASSERT_EQ(::mkdir(dir_.Join("path").c_str(), 0755), 0);
  std::string fifo = dir_.Join("started");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The probe says that it runs, then claims the executable only after a minute.
  test::WriteScript(dir_.Join("path/brew"), "echo started > " + fifo + "\n/bin/sleep 60\necho " +
                                                dir_.path() + "/bin\n");
  // Opened for reading before the script starts. Without O_NONBLOCK this open would wait for a
  // writer, which does not exist until the thread below runs.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  base::FakeClock clock;
  Engine e = MakeEngine();
  // The engine passes this clock to the classifier alone, so moving it does not shorten the
  // request to the listing.
  e.Clock = &clock;
  Request req;
  req.Executable = exe_;
  req.Build = Official("v1.2.0");
  CheckOutcome out;
  std::thread t([&] { out = e.Check(base::Background(), req); });
  pollfd p{fd, POLLIN, 0};
  // Waits up to 20 seconds of real time for the script's word that it runs; moving the clock
  // earlier could come before the probe has begun to count its limit.
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  ::close(fd);
  clock.Advance(kProbeTimeout);
  t.join();
  // A probe that was cut off claims nothing. Had the script's last line been taken, the method
  // would be "homebrew".
  EXPECT_EQ(out.Current.Method, "unknown");
  EXPECT_EQ(out.Answer.Status, "update_available");
}

// A discovery that needs setup, or fails plainly.
class FailingDiscovery : public Discovery {
 public:
  explicit FailingDiscovery(base::Error err) : err_(std::move(err)) {}
  base::Result<Target> Refresh(const base::Context&, const std::string&) override {
    return std::unexpected(err_);
  }

 private:
  base::Error err_;
};

// Covers failures from Refresh, from the server and from the request itself. In the "bootstrap"
// case the update failure sits inside another error, and the outer "wrapped: " must not show in
// the answer; the "plain" error gets the "discover: " prefix.
TEST_F(EngineTest, DiscoveryFailures) {
  struct Case {
    const char* Name;
    base::Error Err;
    std::string Status;
    std::string Message;
    int Code;
  } cases[] = {
      {"bootstrap",
       base::Errorf("wrapped: {}", base::W(NewError("setup", "bootstrap", 1, false,
                                                    base::NewError("needs keys")))),
       "bootstrap_required", "setup: needs keys", 1},
      {"plain", base::NewError("boom"), "failed", "discover: boom", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Engine e = MakeEngine();
    base::Error err = c.Err;
    // The factory itself succeeds, so the failure comes from Refresh and takes the path that looks
    // for "bootstrap".
    e.Factory = [err](const std::string&) -> base::Result<std::unique_ptr<Discovery>> {
      return std::make_unique<FailingDiscovery>(err);
    };
    Request req;
    req.Executable = exe_;
    req.Build = Official("v1.2.0");
    CheckOutcome out = e.Check(base::Background(), req);
    EXPECT_EQ(out.Answer.Status, c.Status);
    EXPECT_EQ(out.Answer.Message, c.Message);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(AsUpdateError(out.Err)->Code, c.Code);
  }

  // A release listing that does not answer well fails the check with status 1.
  server_.SetRoute(LatestPath(), R"({"status":500})");
  CheckOutcome out = Check(Official("v1.2.0"));
  EXPECT_EQ(out.Answer.Status, "failed");
  EXPECT_THAT(out.Answer.Message,
              HasSubstr("discover: fetch latest release: GET " + server_.BaseURL()));
  EXPECT_THAT(out.Answer.Message, HasSubstr(": 500 Internal Server Error"));
  EXPECT_EQ(AsUpdateError(out.Err)->Code, kExitFailed);

  // No build is given: the channel is refused before anything is classified. The reason is then in
  // Err, and the answer's message is empty.
  Request req;
  req.Executable = exe_;
  req.Channel = "beta";
  out = MakeEngine().Check(base::Background(), req);
  EXPECT_EQ(out.Answer.Status, "failed");
  EXPECT_EQ(out.Answer.Message, "");
  EXPECT_EQ(out.Err.Message(), "discover: unsupported update channel \"beta\"");
}

TEST(UpdateState, StateDirectoryAndFloorRules) {
  testing::TempDir dir;
  {
    test::ScopedEnv env("TORVELIN_STATE_DIR", "  " + dir.path() + " ");
    EXPECT_EQ(Engine().ResolveStateDir(), dir.path());
    Engine e;
    // A configured directory wins even while the variable is set.
    e.StateDir = "/configured";
    EXPECT_EQ(e.ResolveStateDir(), "/configured");
  }
  {
    // The variable has to be unset, or it would win over HOME.
    test::ScopedEnv env("TORVELIN_STATE_DIR", std::nullopt);
    test::ScopedEnv home("HOME", dir.path());
    EXPECT_EQ(Engine().ResolveStateDir(), dir.path() + "/.torvelin/state");
    test::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(Engine().ResolveStateDir(), "");
  }
  // A missing state directory is not created; the floor is then not written.
  RaiseFloor(dir.Join("missing"), "1.0.0");
  struct stat st;
  EXPECT_NE(::stat(dir.Join("missing").c_str(), &st), 0);
  // 0.0.0 has no sequence, so it sets no floor. The 0 read back holds no release down, since no
  // valid target has a sequence below it.
  RaiseFloor(dir.path(), "0.0.0");
  EXPECT_EQ(ReadFloor(dir.path()).Sequence, 0u);
  RaiseFloor(dir.path(), "2.0.0");
  EXPECT_EQ(ReadFloor(dir.path()).Version, "2.0.0");
}

}  // namespace
}  // namespace torvelin::update
