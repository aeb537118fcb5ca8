/*
 * Runs the web commands through the whole program against a temporary state directory, and calls
 * the two stream-reporting helpers directly. Where a daemon is needed, a real ControlServer
 * listens on the socket in that directory and its web handlers are swapped between requests. Slow
 * writes are imitated by SlowMaterialize together with a fake clock, and the browser by small
 * shell scripts placed first in PATH. The expected texts are compared literally, so rewording a
 * message in the commands means changing it here too.
 */
#include "cmd/torvelin/web_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/torvelin/cmd_test_util.h"
#include "cmd/torvelin/root.h"
#include "cmd/torvelin/state_dir.h"
#include "internal/base/file_util.h"
#include "internal/daemon/config.h"
#include "internal/daemon/control.h"

namespace torvelin::cli {
namespace {

using ::torvelin::testing::ReadFileOrDie;
using ::torvelin::testing::WriteFileOrDie;

// GoogleTest builds a new fixture for each test, so each gets its own home. The state directory
// reaches the code through an environment variable, which is shared by the whole process.
class WebCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = home_.Join("state");
    ::setenv("TORVELIN_STATE_DIR", state_.c_str(), 1);
  }
  // Builds a new program for each call, so no parsed arguments carry over between runs. The
  // outcome holds the exit status and both output texts, including the "error: " prefix that the
  // commands do not write themselves.
  test::RunOutcome Run(const std::vector<std::string>& args) {
    AdapterBuilders none;
    auto program = NewProgram(none);
    return test::RunProgram(*program, args);
  }

  testutil::TempHome home_;
  std::string state_;
};

TEST_F(WebCmdTest, RequestsThroughTheDaemon) {
  // No daemon: the transport failure names the socket.
  auto r = Run({"web", "issue-token"});
  EXPECT_EQ(r.Code, 1);
  // rfind with position 0 can match only at the start, so this is a prefix test; the system's own
  // wording of the cause stays open.
  EXPECT_EQ(r.Err.rfind("error: daemon not reachable at " + state_ + "/torvelind.sock: ", 0), 0u)
      << r.Err;

  daemon::ControlServer server(ControlSocketIn(state_), daemon::StatusInfo{}, nullptr);
  // A base::Error is true when it holds a failure, hence ASSERT_FALSE for a successful start.
  ASSERT_FALSE(server.Start());
  // A daemon without a web server answers with its fixed refusal.
  r = Run({"web", "revoke-sessions"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "error: daemon: web UI not running\n");

  // Handlers are set on the running server, and the next request already uses them.
  server.SetWebTokenIssuer([] { return base::Result<std::string>("http://127.0.0.1:9/?bootstrap=t"); });
  server.SetWebSessionRevoker([] { return int64_t{0}; });
  r = Run({"web", "issue-token"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "http://127.0.0.1:9/?bootstrap=t\n");
  r = Run({"web", "revoke-sessions"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "Revoked 0 session(s).\n");

  server.SetWebTokenIssuer([] { return base::Result<std::string>(""); });
  r = Run({"web", "issue-token"});
  // The text lacks the "daemon: " prefix of a refusal: the request succeeded, and RunIssueToken's
  // own check rejected the answer.
  EXPECT_EQ(r.Err, "error: daemon returned empty URL\n");
  server.SetWebBootstrapFileIssuer([] { return base::Result<std::string>(""); });
  r = Run({"web", "open"});
  EXPECT_EQ(r.Err, "error: daemon returned empty bootstrap path\n");

  std::ostringstream out, err;
  // With the server stopped no connection is made, which leads to the "not reachable" warning
  // instead of the one for a daemon still writing.
  server.Stop();
  NotifyDaemonMaterializeConversation(out, err, "a1", "codex", "main");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str().rfind("warning: branch pointer saved, but daemon is not reachable for "
                            "immediate materialization: ",
                            0),
            0u)
      << err.str();
}

// An activity whose branch write takes as long as the test wants.
class SlowMaterialize : public daemon::Activity {
 public:
  // The overrides other than MaterializeConversationBranch return neutral values, just enough to
  // satisfy the interface.
  std::map<std::string, std::string> AdapterLastErrors() override { return {}; }
  std::map<std::string, std::string> AdapterStates() override { return {}; }
  std::vector<base::JsonValue> DeferredMaterializations() override { return {}; }
  base::Result<int64_t> DropDeferredMaterializations(const std::string&,
                                                     const std::string&) override {
    return 0;
  }
  base::Time LastActivity() override { return {}; }
  base::Result<Materialized> MaterializeConversationBranch(const std::string&, const std::string&,
                                                           const std::string&) override {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and a Release that came before the wait, which would
    // otherwise be lost.
    cv_.wait(lock, [&] { return released_; });
    return Materialized{"/agent/session.jsonl", true};
  }
  int64_t PendingImports() override { return 0; }
  std::vector<base::JsonValue> PendingProjects() override { return {}; }
  base::Result<int64_t> RefanOutByProject(const std::string&) override { return 0; }
  bool SyncStructurallyDisabled() override { return false; }
  std::vector<base::JsonValue> SyncSuppressions() override { return {}; }
  // Sets the flag under the same mutex that the waiter holds while testing it, so the change
  // cannot slip between its test and its sleep.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and never set back, so writes after the first Release return at once.
  bool released_ = false;
};

// The daemon answers a materialization once the agent's files are written. One that has taken the
// request is waited for beyond the usual control wait, and one still writing when the wait ends is
// reported as such, never as unreachable.
TEST_F(WebCmdTest, MaterializationWaitsForADaemonStillWriting) {
  // Declared before the server that holds a pointer to it, and therefore destroyed after it.
  SlowMaterialize activity;
  daemon::ControlServer server(ControlSocketIn(state_), daemon::StatusInfo{}, &activity);
  ASSERT_FALSE(server.Start());
  // Lets the two-minute wait run out without the test spending two minutes.
  base::FakeClock clock;
  std::ostringstream out, err;
  std::atomic<bool> done = false;
  std::thread notify([&] {
    NotifyDaemonMaterializeConversation(out, err, "a1", "kilo", "main", clock);
    done = true;
  });
  // Time passes for the waiting command only; the daemon goes on writing.
  while (!done) {
    // Repeated because the thread may not have set its deadline yet when the first step is made; a
    // single early step would count for nothing and leave it waiting.
    clock.Advance(kMaterializeTimeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The streams are written by the thread without a lock, so they are read only after the join.
  notify.join();
  // Comes after the join so that the warning is produced while the write is still pending. Without
  // it the handler would stay blocked in its wait.
  activity.Release();
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str().rfind("warning: branch pointer saved; the daemon took the request but had "
                            "not finished writing it after 2m0s",
                            0),
            0u)
      << err.str();
}

TEST_F(WebCmdTest, PortAndSwitch) {
  // The file does not exist yet, and no server is started in this test, since these subcommands
  // work on files alone.
  auto r = Run({"web", "port"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err.rfind("error: read portinfo.json (is the daemon running?): web: read portinfo "
                        "from " + state_ + "/portinfo.json: open ",
                        0),
            0u)
      << r.Err;

  // A fresh machine: the state folder is created owner-only with only the web section.
  r = Run({"web", "enable"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "web UI enabled in " + state_ +
                       "/config.json.\nReload or restart the daemon for the change to take "
                       "effect:\n  torvelin daemon reload\n");
  struct stat st;
  ASSERT_EQ(::stat(state_.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto fresh = daemon::LoadConfig(state_ + "/config.json");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->Web.Enabled, true);
  EXPECT_EQ(fresh->Dir, "");

  daemon::Config cfg;
  // Dir and Port are markers: disable has to load and rewrite the whole file, and both must come
  // back unchanged while Enabled flips from true to false.
  cfg.Dir = "/kept";
  cfg.Web.Enabled = true;
  cfg.Web.Port = 8123;
  ASSERT_FALSE(daemon::WriteConfig(state_ + "/config.json", cfg));
  ASSERT_EQ(Run({"web", "disable"}).Code, 0);
  auto after = daemon::LoadConfig(state_ + "/config.json");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Web.Enabled, false);
  EXPECT_EQ(after->Web.Port, 8123);
  EXPECT_EQ(after->Dir, "/kept");

  WriteFileOrDie(state_ + "/portinfo.json",
                 R"({"instance_id":"i","origin":"http://127.0.0.1:8123","port":8123,)"
                 R"("bind":"127.0.0.1","started_at":"2026-12-18T01:00:00Z","version":"v"})");
  r = Run({"web", "port"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "8123\n");
}

TEST_F(WebCmdTest, OpenInBrowserHandsOverOrTellsTheUser) {
  // Copied into a string because a later setenv may invalidate the pointer that getenv returned;
  // the copy is also what restores PATH at the end.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string bin = home_.Join("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  std::string seen = home_.Join("seen");
  // The script writes to a temporary name and then renames it, so the loop below sees either no
  // file or the full text. printf '%s' adds no newline, which keeps the comparison exact.
  WriteFileOrDie(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen + ".tmp' && mv '" +
                                        seen + ".tmp' '" + seen + "'\n");
  // The spawn needs the execute bit to run the script.
  ASSERT_EQ(::chmod((bin + "/xdg-open").c_str(), 0755), 0);
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  std::ostringstream out, err;
  OpenInBrowser("/tmp/page with space.html", out, err);
  // Waits up to 500 times 10 ms, 5 s, for an opener slower than OpenInBrowser's own polling.
  for (int i = 0; i < 500 && !base::ReadFile(seen).has_value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ReadFileOrDie(seen), "/tmp/page with space.html");
  EXPECT_EQ(out.str() + err.str(), "");

  ::setenv("PATH", "/nonexistent", 1);
  // The call before wrote nothing, so the same streams can be compared as a whole here.
  OpenInBrowser("http://127.0.0.1:1/", out, err);
  EXPECT_EQ(out.str(), "http://127.0.0.1:1/\n");
  EXPECT_EQ(err.str(), "openInBrowser: launch failed; open the URL above manually: exec: "
                       "\"xdg-open\": executable file not found in $PATH\n");

  // An opener that finds no browser (xdg-open's exit status 3) is told as well, not passed over.
  WriteFileOrDie(bin + "/xdg-open", "#!/bin/sh\nexit 3\n");
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  // New streams, because out and err already hold the text of the failed launch above.
  std::ostringstream out3, err3;
  OpenInBrowser("http://127.0.0.1:2/", out3, err3);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(out3.str(), "http://127.0.0.1:2/\n");
  EXPECT_EQ(err3.str(),
            "openInBrowser: launch failed; open the URL above manually: xdg-open exited with "
            "status 3 (no browser is set up for this desktop?)\n");
}

}  // namespace
}  // namespace torvelin::cli
