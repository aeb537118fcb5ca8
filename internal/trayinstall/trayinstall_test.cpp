/*
 * Checks the argument list as plain values, then runs install, reinstall and uninstall against a
 * temporary config directory and reads the entry back from disk. A base::Error tests true when it
 * holds a failure, so ASSERT_FALSE on a call expects success.
 */
#include "internal/trayinstall/trayinstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace torvelin::trayinstall {
namespace {

using namespace std::chrono_literals;
using ::torvelin::testing::ReadFileOrDie;
using ::torvelin::testing::RunCommand;
using ::torvelin::testing::TempDir;

TEST(TrayInstallTest, ArgumentsInOrderOnlyWhenSet) {
  Options o;
  EXPECT_EQ(o.Validate().Message(), "Options: TrayPath is required");
  EXPECT_FALSE(New(o, "/tmp").has_value());
  o.TrayPath = "/usr/bin/torvelintray";
  o.StateDir = "/home/u/my state";
  EXPECT_EQ(o.ExtraArgs(), (std::vector<std::string>{"--state-dir", "/home/u/my state"}));

  // Positional initialisers follow the field order of Options, so reordering the fields there
  // changes this case. 90s becomes "1m30s" and 1h + 30min becomes "1h30m0s".
  Options all{"/t", "/usr/bin/torvelin", 5s, "/logs", 90s, 1h + 30min, "/state", "/conflicts"};
  EXPECT_EQ(all.ExtraArgs(),
            (std::vector<std::string>{"--torvelin", "/usr/bin/torvelin", "--interval", "5s",
                                      "--log-dir", "/logs", "--active-window", "1m30s",
                                      "--paused-threshold", "1h30m0s", "--state-dir", "/state",
                                      "--conflicts-root", "/conflicts"}));
}

TEST(TrayInstallTest, EntryIsValidAndReplacedOnReinstallAndRemoved) {
  TempDir tmp;
  Options o;
  o.TrayPath = "/opt/tör velin/torvelintray";
  o.StateDir = "/home/u/stäte dir";
  auto inst = New(o, tmp.path());
  ASSERT_TRUE(inst.has_value());
  EXPECT_EQ((*inst)->PlatformLabel(), "XDG autostart (.desktop)");
  ASSERT_FALSE((*inst)->Install());
  std::string path = tmp.Join("autostart/torvelin-tray.desktop");
  std::string entry = ReadFileOrDie(path);
  // The space forces quotes in Exec, while Path takes the directory unquoted and the non-ASCII
  // letter stays as it is.
  EXPECT_NE(entry.find("Exec=\"/opt/tör velin/torvelintray\" --state-dir \"/home/u/stäte dir\"\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("Path=/opt/tör velin\n"), std::string::npos) << entry;
  if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
    std::string out;
    EXPECT_EQ(RunCommand("desktop-file-validate '" + path + "' 2>&1", &out), 0) << out;
    EXPECT_EQ(out, "");
  }

  o.Interval = 10s;
  // The first installer holds its own copy of the options, so the new interval needs a second one.
  auto again = New(o, tmp.path());
  ASSERT_TRUE(again.has_value());
  ASSERT_FALSE((*again)->Install());
  EXPECT_NE(ReadFileOrDie(path).find("--interval 10s"), std::string::npos);

  ASSERT_FALSE((*again)->Uninstall());
  struct stat st;
  // lstat also sees a dangling link, so its failure means that nothing is left at the path.
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
  EXPECT_FALSE((*again)->Uninstall()) << "no entry is success";
}

}  // namespace
}  // namespace torvelin::trayinstall
