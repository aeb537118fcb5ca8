/*
 * Tests daemon start-up at three points: the merge of config.json values into the serve flags, the
 * steps of RunDaemonServe that end a start with an error, and the launch of the tray program. Runs
 * of the whole start go through StartFixture, which points the flags into a temporary directory
 * and replaces the environment lookups. Such a test sets up one obstacle, calls Run and then
 * judges by the files left behind how far the start got.
 */
#include "internal/daemon/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <sstream>

#include "internal/base/file_util.h"
#include "internal/daemon/pid_lock.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using namespace std::chrono_literals;

// The set is captured by value, so the predicate stays usable after the argument is gone. An empty
// set stands for a command line without flags.
FlagGiven GivenSet(std::set<std::string> names) {
  return [names](std::string_view n) { return names.contains(std::string(n)); };
}

TEST(StartupTest, SettingsFileFillsOnlyOptionsNotGiven) {
  Config c;
  c.Dir = "/file/dir";
  c.StoreRoot = "/file/store";
  c.Quiet = 2s;
  c.GuardWindow = base::Duration::zero();
  c.Recursive = true;
  c.HermesWatch = false;
  c.SnapshotCadenceMemory = 7;
  c.StoreHighWatermarkGB = 1.5;
  ServeFlags f;
  f.Dir = "/cli/dir";
  f.Store = "/default/store";
  f.HermesWatch = false;  // --hermes-watch=false
  ApplyConfigToFlags(f, c, GivenSet({"dir", "hermes-watch"}));
  EXPECT_EQ(f.Dir, "/cli/dir");           // given wins
  EXPECT_EQ(f.Store, "/file/store");      // not empty in the file
  EXPECT_EQ(f.Quiet, base::Duration(2s));  // above zero
  EXPECT_EQ(f.GuardWindow, base::Duration(5s));  // zero in the file keeps the default
  EXPECT_TRUE(f.Recursive);                      // the file can switch it on
  EXPECT_FALSE(f.HermesWatch);                   // never off through the file; here given
  EXPECT_EQ(f.SnapshotCadenceMem, 7);
  EXPECT_EQ(f.SnapshotCadenceConv, 100);
  EXPECT_EQ(f.StoreHighWatermarkGB, 1.5);

  ServeFlags off;
  off.HermesWatch = true;
  ApplyConfigToFlags(off, c, GivenSet({}));
  EXPECT_TRUE(off.HermesWatch);  // a false in the file does not turn it off
}

// Env.Err points at the Err member of the same object, so a copied or moved fixture would still
// refer to the old one's stream. The constructor creates none of the directories named in Flags,
// which lets a test take their existence as a sign of how far Run got.
struct StartFixture {
  testing::TempDir Tmp;
  ServeFlags Flags;
  std::ostringstream Err;
  StartupEnv Env;
  StartFixture() {
    Flags.StateDir = Tmp.Join("state");
    Flags.LogDir = Tmp.Join("logs");
    Flags.Dir = Tmp.Join("w");
    Flags.Store = Tmp.Join("store");
    Flags.SecretsRoot = Tmp.Join("secrets");
    Env.Err = &Err;
    Env.Elevated = [] { return false; };
    Env.GetenvFn = [](const char*) -> const char* { return nullptr; };
    Env.RulesPath = Tmp.Join("rules.toml");
  }
  base::Error Run() { return RunDaemonServe(Flags, GivenSet({}), Env); }
};

// A failing stat counts as absent, whatever the reason.
bool Exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

TEST(StartupTest, ElevatedProcessIsRefusedBeforeTouchingFiles) {
  StartFixture f;
  f.Env.Elevated = [] { return true; };
  base::Error err = f.Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "torvelin daemon: refusing to run elevated/as administrator; run as your normal user");
  EXPECT_FALSE(Exists(f.Flags.StateDir));
  EXPECT_FALSE(Exists(f.Flags.LogDir));
}

TEST(StartupTest, FatalStepsNameTheirCause) {
  {
    StartFixture f;
    // An Error converts to true when it holds a failure, hence ASSERT_FALSE for success. The
    // directory is made by hand because config.json must lie in it before Run.
    ASSERT_FALSE(base::MkdirAll(f.Flags.StateDir, 0700));
    testing::WriteFileOrDie(f.Flags.StateDir + "/config.json", "{not json");
    base::Error err = f.Run();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("daemon: load config: daemon: parse config ")) << err.Message();
    // The missing log directory shows that the configuration is read before the log is opened.
    EXPECT_FALSE(Exists(f.Flags.LogDir));
  }
  {
    // A second daemon on the same state directory gets the lock's own text.
    StartFixture f;
    // The lock must stay held until Run returns. Its holder is this same process, so the expected
    // text carries getpid().
    auto held = Acquire(f.Flags.StateDir + "/torvelind.lock");
    ASSERT_TRUE(held);
    base::Error err = f.Run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "daemon: lock " + f.Flags.StateDir + "/torvelind.lock held by pid " +
                                 std::to_string(getpid()));
  }
  {
    // A store root that cannot be made ends the start after the log opened; the lock is given
    // back on the way out.
    StartFixture f;
    // A regular file at the store's path prevents a directory there even for root, which
    // permission bits would not stop.
    testing::WriteFileOrDie(f.Tmp.Join("store"), "a file");
    base::Error err = f.Run();
    ASSERT_TRUE(err);
    EXPECT_FALSE(Exists(f.Flags.StateDir + "/torvelind.lock"));
    std::string log = testing::ReadFileOrDie(f.Flags.LogDir + "/torvelind.log");
    EXPECT_NE(log.find("\"msg\":\"store init failed\""), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace torvelin::daemon

namespace torvelin::daemon {
namespace {

TEST(StartupTest, TrayCompanion) {
  testing::TempDir tmp;
  auto no_display = [](const char*) -> const char* { return nullptr; };
  auto display = [](const char* name) -> const char* {
    return std::string_view(name) == "DISPLAY" ? ":0" : nullptr;
  };
  Config off;
  off.Tray.Enabled = false;
  // Checked before bin exists: a disabled tray gives no error although there is no program to
  // start.
  EXPECT_FALSE(LaunchTrayCompanionIfEnabled(off, tmp.Join("bin/torvelin"), "", "", display));

  // The tray program beside the executable, started detached with the daemon's directories.
  ASSERT_FALSE(base::MkdirAll(tmp.Join("bin"), 0700));
  testing::WriteFileOrDie(tmp.Join("bin/torvelin"), "");
  const std::string args_file = tmp.Join("tray-args");
  // The script writes under a .tmp name and then renames, so args_file appears only with its full
  // text and the poll below cannot catch a half-written line.
  testing::WriteFileOrDie(tmp.Join("bin/torvelintray"),
                          "#!/bin/sh\necho \"$@\" > " + args_file + ".tmp && mv " + args_file +
                              ".tmp " + args_file + "\n");
  ASSERT_EQ(chmod(tmp.Join("bin/torvelintray").c_str(), 0700), 0);
  Config on;
  base::Error refused =
      LaunchTrayCompanionIfEnabled(on, tmp.Join("bin/torvelin"), "/s", "/l", no_display);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), kNonInteractiveTrayText);
  ASSERT_FALSE(LaunchTrayCompanionIfEnabled(on, tmp.Join("bin/torvelin"), "/s", "/l", display));
  // The script finishes in its own time, so the test looks every 10 ms and gives up after 20 s.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!Exists(args_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(testing::ReadFileOrDie(args_file),
            "--torvelin " + tmp.Join("bin/torvelin") + " --state-dir /s --log-dir /l\n");
}

}  // namespace
}  // namespace torvelin::daemon
