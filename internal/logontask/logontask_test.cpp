/*
 * Runs installers over temporary folders and checks the files they leave, the commands they issue
 * and the text of their errors. Recorder stands in for systemctl and for the detached start, so an
 * installer's calls show up as argument lists; the last test alone starts a real program, through
 * Environment::FromProcess. An Error converts to true when it holds a failure, so EXPECT_FALSE
 * around Install, Uninstall or Validate means success. Where the system's own validator is
 * installed, the written unit or entry goes through it as well.
 */
#include "internal/logontask/logontask.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/temp_dir.h"

namespace torvelin::logontask {
namespace {

using ::torvelin::testing::ReadFileOrDie;
using ::torvelin::testing::RunCommand;
using ::torvelin::testing::TempDir;
using ::torvelin::testing::WriteFileOrDie;

// lstat looks at the link itself, so a symlink whose target is gone still counts as present. The
// autostart test needs this: with stat, an enablement link left dangling after its unit was
// deleted would pass as removed.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Inside single quotes the shell expands nothing. A single quote in s closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(LogonTaskTest, ValidationAndArgumentOrder) {
  InstallOptions o;
  EXPECT_EQ(o.Validate().Message(), "InstallOptions: TorvelinPath is required");
  o.TorvelinPath = "/usr/bin/torvelin";
  EXPECT_EQ(o.Validate().Message(), "InstallOptions: Dir is required");
  // Dir is still empty, so validation refuses the options and the unset runners of Environment{}
  // are not reached.
  EXPECT_FALSE(NewInstaller(o, Environment{}).has_value());
  o.Dir = "/home/u";
  EXPECT_FALSE(o.Validate());
  EXPECT_EQ(ArgumentList(o), (std::vector<std::string>{"daemon", "serve", "--dir", "/home/u"}));

  // An optional that holds false still writes its flag, whereas a false Recursive writes nothing.
  o.HermesWatch = false;
  EXPECT_EQ(ArgumentList(o).back(), "--hermes-watch=false");

  // The values are matched by position, so reordering or inserting a field in InstallOptions
  // shifts them. The two bare true values are Recursive and HermesWatch.
  InstallOptions all{"/p", "/d",  "/s", "/sec", "/st", "/l",
                     "2s", "10s", true, true,   "30s", "/h.db"};
  EXPECT_EQ(ArgumentList(all), (std::vector<std::string>{"daemon",
                                                         "serve",
                                                         "--dir",
                                                         "/d",
                                                         "--store",
                                                         "/s",
                                                         "--secrets-root",
                                                         "/sec",
                                                         "--state-dir",
                                                         "/st",
                                                         "--log-dir",
                                                         "/l",
                                                         "--quiet",
                                                         "2s",
                                                         "--guard-window",
                                                         "10s",
                                                         "--recursive",
                                                         "--hermes-watch=true",
                                                         "--hermes-watch-interval",
                                                         "30s",
                                                         "--hermes-db",
                                                         "/h.db"}));
}

TEST(LogonTaskTest, DesktopExecQuoting) {
  // Two escaping layers stack here: the single backslash of c:\d becomes two by the quoting and
  // four by the value escape. An empty argument must appear as "" or it would vanish from the
  // line, and a percent sign is doubled without needing quotes.
  struct Case {
    std::vector<std::string> Argv;
    std::string Want;
  } cases[] = {
      {{"/usr/bin/torvelin", "daemon"}, "/usr/bin/torvelin daemon"},
      {{"/opt/a b/t", ""}, "\"/opt/a b/t\" \"\""},
      // Inside quotes ", `, $ and \ take a backslash; the value escape then doubles every
      // backslash.
      {{"x", "a\"b"}, "x \"a\\\\\"b\""},
      {{"x", "$HOME"}, "x \"\\\\$HOME\""},
      {{"x", "c:\\d"}, "x \"c:\\\\\\\\d\""},
      {{"x", "100%"}, "x 100%%"},
      {{"x", "line\nbreak"}, "x \"line\\nbreak\""},
      {{"x", "ünï cödé"}, "x \"ünï cödé\""},
  };
  // The last argument is what tells the cases apart, so it labels a failure.
  for (const auto& c : cases) EXPECT_EQ(DesktopExecLine(c.Argv), c.Want) << c.Argv.back();
}

// Records each call in order. The runners made by Env capture this, so the Recorder has to stay in
// place and outlive the installer that holds them.
struct Recorder {
  std::vector<std::vector<std::string>> Calls;
  std::vector<std::vector<std::string>> Started;
  std::string FailVerb;  // a systemctl verb that fails
  std::string FailOutput;

  Environment Env(const std::string& config_home, bool user_manager) {
    Environment env;
    env.ConfigHome = config_home;
    env.UserManager = user_manager;
    env.Systemctl = [this](const std::vector<std::string>& args) {
      Calls.push_back(args);
      platform::CommandOutputResult r;
      // FailVerb and FailOutput are read at call time, so a test can change the outcome between
      // two calls on the same installer. A failing call is recorded too.
      if (!args.empty() && args[0] == FailVerb) {
        r.Output = FailOutput;
        r.Err = base::NewError("exit status 1");
      }
      return r;
    };
    env.StartDetached = [this](const std::vector<std::string>& argv) {
      Started.push_back(argv);
      return base::Error();
    };
    return env;
  }
};

TEST(LogonTaskTest, SystemdFormWritesAVerifiableUnitAndEnablesIt) {
  TempDir tmp;
  // systemd-analyze checks that the program exists and is executable.
  std::string prog = tmp.Join("bin dir/tor velin");
  ASSERT_EQ(::mkdir(tmp.Join("bin dir").c_str(), 0755), 0);
  WriteFileOrDie(prog, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  InstallOptions o;
  o.TorvelinPath = prog;
  // A double quote, a dollar sign and a percent sign each need their own escape in a unit's
  // command line, and the spaces need quotes around the argument.
  o.Dir = "/home/u/my \"work\" $HOME 100%";
  o.Quiet = "2s";
  std::string home = tmp.Join("config");
  WriteFileOrDie(tmp.Join("placeholder"), "");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  // Plants an entry of the other form, which Install must remove.
  ASSERT_EQ(::mkdir((home + "/autostart").c_str(), 0755), 0);
  WriteFileOrDie(AutostartPath(home, kAutostartName), "[Desktop Entry]\n");

  Recorder rec;
  auto inst = NewInstaller(o, rec.Env(home, true));
  ASSERT_TRUE(inst.has_value());
  EXPECT_EQ((*inst)->PlatformLabel(), "systemd user unit");
  ASSERT_FALSE((*inst)->Install());
  // The order matters: the manager has to reload before it can enable and start a unit file that
  // was just written. With --no-block, start queues the job and returns without waiting for it.
  EXPECT_EQ(rec.Calls, (std::vector<std::vector<std::string>>{
                           {"daemon-reload"},
                           {"enable", "torvelin-daemon.service"},
                           {"start", "--no-block", "torvelin-daemon.service"}}));
  EXPECT_FALSE(Exists(AutostartPath(home, kAutostartName))) << "both forms would start two daemons";
  std::string unit_path = home + "/systemd/user/torvelin-daemon.service";
  std::string unit = ReadFileOrDie(unit_path);
  // In the unit, " becomes \", $ becomes $$ and % becomes %%; otherwise systemd would expand $HOME
  // as a variable and read % as the start of a specifier. Unlike the desktop form, plain words are
  // quoted too.
  EXPECT_NE(unit.find("ExecStart=\"" + prog +
                      "\" \"daemon\" \"serve\" \"--dir\" \"/home/u/my \\\"work\\\" $$HOME 100%%\" "
                      "\"--quiet\" \"2s\"\n"),
            std::string::npos)
      << unit;
  // The skip comes after the checks above, so these still run on a machine without
  // systemd-analyze.
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze missing";
  std::string out;
  EXPECT_EQ(RunCommand("systemd-analyze verify " + ShellQuote(unit_path) + " 2>&1", &out), 0)
      << out;
}

TEST(LogonTaskTest, AutostartFormWhereNoUserManagerRuns) {
  TempDir tmp;
  std::string home = tmp.path();
  InstallOptions o;
  o.TorvelinPath = "/usr/bin/torvelin";
  o.Dir = "/home/u/a b";
  o.Recursive = true;
  // A unit left from an install under a user manager goes, link included.
  std::string unit_dir = home + "/systemd/user";
  ASSERT_EQ(RunCommand("mkdir -p " + ShellQuote(unit_dir + "/default.target.wants")), 0);
  WriteFileOrDie(unit_dir + "/torvelin-daemon.service", "[Unit]\n");
  // The target is relative to the wants folder and so resolves to the unit file one level up, as
  // an enabled unit's link would.
  ASSERT_EQ(::symlink("../torvelin-daemon.service",
                      (unit_dir + "/default.target.wants/torvelin-daemon.service").c_str()),
            0);

  Recorder rec;
  auto inst = NewInstaller(o, rec.Env(home, false));
  ASSERT_TRUE(inst.has_value());
  EXPECT_EQ((*inst)->PlatformLabel(), "XDG autostart entry");
  ASSERT_FALSE((*inst)->Install());
  // With no user manager to talk to, the old unit and its link have to go by plain file removal.
  EXPECT_TRUE(rec.Calls.empty());
  EXPECT_FALSE(Exists(unit_dir + "/torvelin-daemon.service"));
  EXPECT_FALSE(Exists(unit_dir + "/default.target.wants/torvelin-daemon.service"));
  // A desktop session reads autostart entries at log-in, so Install also starts the daemon once
  // for the current session.
  ASSERT_EQ(rec.Started.size(), 1u);
  EXPECT_EQ(rec.Started[0], (std::vector<std::string>{"/usr/bin/torvelin", "daemon", "serve",
                                                      "--dir", "/home/u/a b", "--recursive"}));
  std::string path = AutostartPath(home, kAutostartName);
  std::string entry = ReadFileOrDie(path);
  // The same arguments that went to StartDetached unquoted are quoted here, because the entry is a
  // single line that gets split again.
  EXPECT_NE(entry.find("Exec=/usr/bin/torvelin daemon serve --dir \"/home/u/a b\" --recursive\n"),
            std::string::npos)
      << entry;
  if (::access("/usr/bin/desktop-file-validate", X_OK) != 0) {
    GTEST_SKIP() << "desktop-file-validate missing";
  }
  std::string out;
  EXPECT_EQ(RunCommand("desktop-file-validate " + ShellQuote(path) + " 2>&1", &out), 0) << out;
  // Empty output is required as well, so that a remark printed along with exit status 0 still
  // fails the test.
  EXPECT_EQ(out, "");

  ASSERT_FALSE((*inst)->Uninstall());
  EXPECT_FALSE(Exists(path));
  ASSERT_FALSE((*inst)->Uninstall()) << "nothing installed is success";
}

TEST(LogonTaskTest, UninstallTreatsAMissingUnitAsSuccessAndReportsOtherFailures) {
  TempDir tmp;
  std::string home = tmp.path();
  InstallOptions o;
  o.TorvelinPath = "/usr/bin/torvelin";
  o.Dir = "/d";
  Recorder rec;
  auto inst = NewInstaller(o, rec.Env(home, true));
  ASSERT_TRUE(inst.has_value());
  ASSERT_FALSE((*inst)->Install());
  std::string unit = home + "/systemd/user/torvelin-daemon.service";

  // Only disable fails from here on; its output says that the unit does not exist, which Uninstall
  // takes as nothing left to disable, and it goes on to delete the file.
  rec.FailVerb = "disable";
  rec.FailOutput = "Failed to disable unit: Unit file torvelin-daemon.service does not exist.\n";
  EXPECT_FALSE((*inst)->Uninstall());
  EXPECT_FALSE(Exists(unit));

  // Puts back the unit file the previous Uninstall deleted. Install does not call disable, so the
  // failing verb leaves it alone.
  ASSERT_FALSE((*inst)->Install());
  rec.FailOutput = "  Access denied\n";
  // The output is trimmed before it enters the message: "  Access denied\n" is reported as "Access
  // denied".
  base::Error err = (*inst)->Uninstall();
  EXPECT_EQ(err.Message(),
            "daemon: systemctl --user disable \"torvelin-daemon.service\": exit status 1 "
            "(output: Access denied)");
  EXPECT_TRUE(Exists(unit)) << "a unit systemd still knows is kept";

  // Moves the failure to Install's second command; daemon-reload before it still succeeds.
  rec.FailVerb = "enable";
  rec.FailOutput = "bad unit";
  EXPECT_EQ((*inst)->Install().Message(),
            "daemon: systemctl --user enable \"torvelin-daemon.service\": exit status 1 "
            "(output: bad unit)");
}

TEST(LogonTaskTest, DetachedStartLeavesNoChildAndNoTerminal) {
  TempDir tmp;
  std::string out = tmp.Join("out");
  // Uses the real runners of the process, of which the test calls StartDetached alone.
  Environment env = Environment::FromProcess(tmp.path());
  // The started program reports its session and its parent.
  std::string script =
      "import os,sys\n"
      "open(sys.argv[1]+'.tmp','w').write('%d %d %d' % (os.getsid(0), os.getppid(), "
      "os.isatty(0)))\n"
      "os.rename(sys.argv[1]+'.tmp', sys.argv[1])\n";
  // The script writes to a temporary name and renames it at the end, so the file called out
  // appears with its content complete and the loop below cannot read half of it.
  ASSERT_FALSE(env.StartDetached({"/usr/bin/python3", "-c", script, out}));
  // The start gives back no handle to wait on, so the test polls for up to 500 × 10 ms, about 5
  // seconds.
  for (int i = 0; i < 500 && !Exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Exists(out));
  int sid = 0, ppid = 0, tty = 0;
  ASSERT_EQ(std::sscanf(ReadFileOrDie(out).c_str(), "%d %d %d", &sid, &ppid, &tty), 3);
  EXPECT_NE(sid, ::getsid(0)) << "a session of its own: no terminal of ours can reach it";
  EXPECT_NE(ppid, ::getpid()) << "the program must not stay our child (a zombie when it ends)";
  EXPECT_EQ(tty, 0);
}

}  // namespace
}  // namespace torvelin::logontask
