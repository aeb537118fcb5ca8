/*
 * Runs tray install and tray uninstall against a temporary home with a fake tray program and
 * checks the autostart entry, the printed text and tray.enabled in the settings file. SetUp
 * prepares the environment the commands look at, and Run then executes them in-process. State
 * passes between the calls through the entry and config.json on disk.
 */
#include "cmd/torvelin/tray_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cmd/torvelin/cmd_test_util.h"
#include "cmd/torvelin/root.h"
#include "internal/daemon/config.h"

namespace torvelin::cli {
namespace {

using ::torvelin::testing::ReadFileOrDie;
using ::torvelin::testing::WriteFileOrDie;

// A home with a fake tray program on PATH; PATH and XDG_CONFIG_HOME are restored afterwards.
class TrayCmdTest : public ::testing::Test {
 protected:
  // The old PATH is saved before it is changed. The fake program's folder goes in front, so it
  // wins over a torvelintray installed on the machine, and with XDG_CONFIG_HOME cleared the entry
  // lands in .config below the temporary home.
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    ::unsetenv("XDG_CONFIG_HOME");
    ASSERT_EQ(::mkdir(home_.Join("bin").c_str(), 0755), 0);
    tray_ = home_.Join("bin/torvelintray");
    WriteFileOrDie(tray_, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(tray_.c_str(), 0755), 0);
    ::setenv("PATH", (home_.Join("bin") + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // The tray commands use no agent adapters, so an empty set is enough to build the program.
  test::RunOutcome Run(const std::vector<std::string>& args) {
    AdapterBuilders none;
    auto program = NewProgram(none);
    return test::RunProgram(*program, args);
  }
  // The setting is optional, so nullopt can mean that it was never written, which differs from
  // false. A file that fails to load also gives nullopt, but records a test failure first.
  std::optional<bool> TrayEnabled(const std::string& state_dir) {
    auto cfg = daemon::LoadConfig(state_dir + "/config.json");
    EXPECT_TRUE(cfg.has_value());
    return cfg ? cfg->Tray.Enabled : std::nullopt;
  }

  testutil::TempHome home_;
  std::string old_path_;
  std::string tray_;
};

TEST_F(TrayCmdTest, InstallWritesTheEntryAndEnablesTheTrayUninstallUndoesBoth) {
  // The daemon reads its settings from TORVELIN_STATE_DIR; so do the tray commands.
  std::string state = home_.Join("state");
  ::setenv("TORVELIN_STATE_DIR", state.c_str(), 1);
  // Dir is set to a marker that the tray commands have no reason to change; finding it again shows
  // that the file was edited and not replaced by defaults.
  daemon::Config cfg;
  cfg.Dir = "/kept";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  ASSERT_FALSE(daemon::WriteConfig(state + "/config.json", cfg));

  auto r = Run({"tray", "install", "--interval", "0", "--active-window", "0", "--log-dir",
                "/my logs"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "tray: installed as XDG autostart (.desktop) (target " + tray_ + ")\n");
  std::string entry = ReadFileOrDie(home_.Join(".config/autostart/torvelin-tray.desktop"));
  EXPECT_NE(entry.find("Exec=" + tray_ + " --torvelin "), std::string::npos) << entry;
  // The value has a space, so it must be quoted to stay one argument. The newline in the pattern
  // shows that nothing follows it: the two durations of 0 are left out of the entry.
  EXPECT_NE(entry.find("--log-dir \"/my logs\"\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("--interval"), std::string::npos);
  EXPECT_EQ(entry.find("--active-window"), std::string::npos);
  EXPECT_EQ(TrayEnabled(state), true);
  auto kept = daemon::LoadConfig(state + "/config.json");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->Dir, "/kept") << "other settings survive the change";

  r = Run({"tray", "uninstall"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "tray: uninstalled (XDG autostart (.desktop))\n");
  struct stat st;
  EXPECT_NE(::stat(home_.Join(".config/autostart/torvelin-tray.desktop").c_str(), &st), 0);
  EXPECT_EQ(TrayEnabled(state), false);

  r = Run({"tray", "uninstall"});
  EXPECT_EQ(r.Code, 0) << "nothing installed is success: " << r.Err;
}

TEST_F(TrayCmdTest, MissingTrayProgramAndUnwritableSettings) {
  ::setenv("PATH", "/nonexistent", 1);
  // PATH leads nowhere and no tray program lies beside the test executable, so both places of the
  // lookup fail and the message ends with the cause from the PATH search.
  auto r = Run({"tray", "install"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Err.find("tray install: torvelintray not found next to torvelin or on PATH: exec: "
                       "\"torvelintray\": executable file not found in $PATH"),
            std::string::npos)
      << r.Err;
  ::setenv("PATH", (home_.Join("bin") + ":" + old_path_).c_str(), 1);

  // A settings file that cannot be parsed: the entry is still written, the command warns.
  std::string state = home_.Join("state");
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  WriteFileOrDie(state + "/config.json", "{not json");
  // The broken file is found through --state-dir. The exit code is still 0, because the entry was
  // written before the settings were read.
  r = Run({"tray", "install", "--state-dir", state});
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Err.find("tray install: WARNING — installed autostart entry but failed to set "
                       "tray.enabled in config: load config: "),
            std::string::npos)
      << r.Err;
  EXPECT_EQ(ReadFileOrDie(state + "/config.json"), "{not json") << "an unreadable file is kept";
}

}  // namespace
}  // namespace torvelin::cli
