// The daemon's lifecycle commands end to end: the built program in a temporary HOME.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "internal/base/file_util.h"
#include "internal/daemon/config.h"
#include "internal/daemon/pid_lock.h"
#include "testing/temp_dir.h"

namespace torvelin::cli {
namespace {

using namespace std::chrono_literals;
using ::torvelin::testing::ReadFileOrDie;
using ::torvelin::testing::RunCommand;
using ::torvelin::testing::WriteFileOrDie;

#ifdef TV_TORVELIN_BIN
constexpr const char* kProgram = TV_TORVELIN_BIN;
#else
constexpr const char* kProgram = "";
#endif

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 20s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class DaemonLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st;
    if (std::string(kProgram).empty() || ::stat(kProgram, &st) != 0) {
      GTEST_SKIP() << "torvelin not built";
    }
    home_ = ::torvelin::testing::RealPath(tmp_.path()) + "/home";
    for (const char* d : {"/.claude", "/.codex", "/work", "/run"}) {
      ASSERT_FALSE(base::MkdirAll(home_ + d, 0700));
    }
    WriteFileOrDie(home_ + "/.codex/config.toml", "model = \"o4\"\n");
  }
  // A daemon a failed test left running is stopped.
  void TearDown() override { (void)Torvelin({"daemon", "stop"}); }
  // Runs the program with HOME pointing at the fixture (no user manager, no display).
  int Torvelin(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string cmd = "env -i PATH=/usr/bin:/bin HOME='" + home_ + "' XDG_RUNTIME_DIR='" + home_ +
                      "/run' '" + std::string(kProgram) + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    return RunCommand(cmd + " 2>&1", out);
  }
  std::string Status() {
    std::string out;
    Torvelin({"daemon", "status"}, &out);
    return out;
  }
  int64_t PidOf(const std::string& started) {
    auto at = started.find("pid=");
    return at == std::string::npos ? -1 : std::stoll(started.substr(at + 4));
  }

  ::torvelin::testing::TempDir tmp_;
  std::string home_;
};

TEST_F(DaemonLifecycle, StartStatusLogsRestartStop) {
  std::string out;
  ASSERT_EQ(Torvelin({"daemon", "status"}, &out), 1) << out;
  EXPECT_NE(out.find("error: daemon: not running or unreachable ("), std::string::npos) << out;
  ASSERT_EQ(Torvelin({"daemon", "logs"}, &out), 1);
  EXPECT_NE(out.find("daemon log not found at " + home_ + "/.torvelin/logs/torvelind.log"),
            std::string::npos)
      << out;

  ASSERT_EQ(Torvelin({"daemon", "start", "--dir", home_ + "/work", "--no-initial-backup"}, &out), 0)
      << out;
  int64_t pid = PidOf(out);
  ASSERT_GT(pid, 0) << out;
  // start returns once the daemon answers: a status right after it finds it.
  std::string top;
  ASSERT_EQ(Torvelin({"status"}, &top), 0) << top;
  EXPECT_NE(top.find("  Daemon: running (pid " + std::to_string(pid) + ","), std::string::npos)
      << top;
  // Detached: its own session, not a child of the command (which has ended), no terminal.
  std::string stat = ReadFileOrDie("/proc/" + std::to_string(pid) + "/stat");
  auto fields_at = stat.rfind(')');
  ASSERT_NE(fields_at, std::string::npos);
  int ppid = 0, pgrp = 0, session = 0, tty = 0;
  ASSERT_EQ(
      std::sscanf(stat.c_str() + fields_at + 2, "%*c %d %d %d %d", &ppid, &pgrp, &session, &tty),
      4);
  EXPECT_NE(ppid, ::getpid());
  EXPECT_NE(session, ::getsid(0));
  EXPECT_EQ(tty, 0);
  EXPECT_NE(Status().find("  watching:   " + home_ + "/work\n"), std::string::npos) << Status();

  ASSERT_EQ(Torvelin({"daemon", "start"}, &out), 0);
  EXPECT_EQ(out.rfind("daemon: already running\n", 0), 0u) << out;
  // The socket answers before the serve loop logs that it is ready.
  EXPECT_TRUE(Eventually([&] {
    return Torvelin({"daemon", "logs"}, &out) == 0 &&
           out.find("\"msg\":\"daemon ready\"") != std::string::npos;
  })) << out;

  // restart comes back watching the same directory.
  ASSERT_EQ(Torvelin({"daemon", "restart"}, &out), 0) << out;
  EXPECT_NE(out.find("daemon: stop signal sent\n"), std::string::npos) << out;
  int64_t pid2 = PidOf(out);
  ASSERT_GT(pid2, 0) << out;
  EXPECT_NE(pid2, pid);
  ASSERT_TRUE(Eventually([&] { return Status().find("daemon: running\n") != std::string::npos; }))
      << ReadFileOrDie(home_ + "/.torvelin/logs/torvelind.log");
  EXPECT_NE(Status().find("  watching:   " + home_ + "/work\n"), std::string::npos) << Status();
  EXPECT_TRUE(Eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }))
      << "the old daemon ended";

  ASSERT_EQ(Torvelin({"daemon", "stop"}, &out), 0) << out;
  EXPECT_EQ(out, "daemon: stop signal sent\n");
  EXPECT_TRUE(Eventually([&] { return ::kill(static_cast<pid_t>(pid2), 0) != 0; }));
}

TEST_F(DaemonLifecycle, LogsFollowAcrossARotation) {
  const std::string logs = home_ + "/.torvelin/logs";
  ASSERT_FALSE(base::MkdirAll(logs, 0700));
  WriteFileOrDie(logs + "/torvelind.log", "{\"msg\":\"one\"}\n");
  std::string out_path = home_ + "/follow.out";
  std::string cmd = "env -i PATH=/usr/bin:/bin HOME='" + home_ + "' '" + std::string(kProgram) +
                    "' daemon logs -f > '" + out_path + "' 2>&1 & echo $!";
  std::string pid_text;
  ASSERT_EQ(RunCommand(cmd, &pid_text), 0);
  pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  auto seen = [&](const char* s) {
    return Eventually([&] {
      auto d = base::ReadFile(out_path);
      return d && d->find(s) != std::string::npos;
    });
  };
  EXPECT_TRUE(seen("one"));
  std::string f = logs + "/torvelind.log";
  RunCommand("printf '%s\\n' '{\"msg\":\"two\"}' >> '" + f + "'");
  EXPECT_TRUE(seen("two"));
  // A rotation: the file at the path is new and shorter than what was read.
  WriteFileOrDie(f + ".new", "{\"msg\":\"3\"}\n");
  ASSERT_EQ(::rename((f + ".new").c_str(), f.c_str()), 0);
  EXPECT_TRUE(seen("\"3\""));
  ::kill(pid, SIGINT);
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; })) << "an interrupt ends the follow";
}

TEST_F(DaemonLifecycle, InstallWritesTheAutostartEntryAndRecordsTheDirectory) {
  // No user manager runs here (XDG_RUNTIME_DIR has no bus): the autostart form.
  std::string out;
  ASSERT_EQ(
      Torvelin({"daemon", "install", "--dir", home_ + "/work", "--tray=false", "--quiet", "2s"},
               &out),
      0)
      << out;
  EXPECT_NE(out.find("daemon: installed as XDG autostart entry (watching " + home_ + "/work)"),
            std::string::npos)
      << out;
  std::string entry = ReadFileOrDie(home_ + "/.config/autostart/torvelin-daemon.desktop");
  EXPECT_NE(entry.find("daemon serve --dir " + home_ + "/work --quiet 2s\n"), std::string::npos)
      << entry << "\nonly the options given are passed";
  auto cfg = daemon::LoadConfig(home_ + "/.torvelin/state/config.json");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Dir, home_ + "/work");
  EXPECT_FALSE(cfg->Tray.Enabled.has_value()) << "--tray=false leaves tray.enabled alone";
  // The registration started the daemon at once.
  EXPECT_TRUE(Eventually([&] { return Status().find("daemon: running\n") != std::string::npos; }));

  ASSERT_EQ(Torvelin({"daemon", "uninstall"}, &out), 0) << out;
  EXPECT_EQ(out, "daemon: uninstalled (XDG autostart entry)\n");
  struct stat st;
  EXPECT_NE(::stat((home_ + "/.config/autostart/torvelin-daemon.desktop").c_str(), &st), 0);
}

// A watched directory that does not exist yet is made; a daemon that cannot start makes start
// fail with the error it logged, not report it started.
TEST_F(DaemonLifecycle, StartMakesTheWatchedDirectoryAndReportsADaemonThatDied) {
  std::string out;
  ASSERT_EQ(
      Torvelin({"daemon", "start", "--dir", home_ + "/projects", "--no-initial-backup"}, &out), 0)
      << out;
  EXPECT_NE(out.find("daemon: created watched directory " + home_ + "/projects\n"),
            std::string::npos)
      << out;
  EXPECT_NE(Status().find("  watching:   " + home_ + "/projects\n"), std::string::npos) << Status();
  ASSERT_EQ(Torvelin({"daemon", "stop"}, &out), 0) << out;
  ASSERT_TRUE(Eventually([&] { return Status().find("daemon: running") == std::string::npos; }));

  WriteFileOrDie(home_ + "/not-a-folder", "x");
  int rc = 0;
  // The old daemon may hold its lock a moment longer: start waits for it.
  rc = Torvelin({"daemon", "start", "--dir", home_ + "/work", "--no-initial-backup", "--store",
                 home_ + "/not-a-folder"},
                &out);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("exited before it answered: store init failed: "), std::string::npos) << out;
  EXPECT_EQ(out.find("daemon: started pid="), std::string::npos) << out;

  ASSERT_EQ(Torvelin({"daemon", "serve", "--dir", home_ + "/file-dir/x", "--store",
                      home_ + "/not-a-folder"},
                     &out),
            1);
  EXPECT_NE(out.find("daemon: created watched directory " + home_ + "/file-dir/x\n"),
            std::string::npos)
      << out;
}

// A start while the lock is still held (a daemon that has removed its socket but not yet ended,
// as right after `daemon stop`) waits for the lock instead of launching a child that stops at it
// and reporting it started; a lock that stays held is an error naming its holder.
TEST_F(DaemonLifecycle, StartWaitsForTheLockOfADaemonStillShuttingDown) {
  const std::string lock_path = home_ + "/.torvelin/state/torvelind.lock";
  std::string out;
  {
    auto held = daemon::Acquire(lock_path);
    ASSERT_TRUE(held) << held.error().Message();
    EXPECT_EQ(Torvelin({"daemon", "start", "--dir", home_ + "/work", "--no-initial-backup"}, &out),
              1)
        << out;
    EXPECT_NE(out.find("error: daemon: not started: daemon: lock " + lock_path + " held by pid " +
                       std::to_string(::getpid())),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("started pid="), std::string::npos) << out;
  }
  auto held = daemon::Acquire(lock_path);
  ASSERT_TRUE(held) << held.error().Message();
  std::thread release([&] {
    std::this_thread::sleep_for(1s);
    (void)held->Release();
  });
  int rc = Torvelin({"daemon", "start", "--dir", home_ + "/work", "--no-initial-backup"}, &out);
  release.join();
  ASSERT_EQ(rc, 0) << out;
  ASSERT_GT(PidOf(out), 0) << out;
  EXPECT_TRUE(Eventually([&] { return Status().find("daemon: running\n") != std::string::npos; }))
      << out;
}

}  // namespace
}  // namespace torvelin::cli
