// The pieces of start-up: flags, the programs the tray runs, the settings check, the lock, the
// shutdown cause and the log line. The program as a whole is driven by tray_program_test.py.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cmd/torvelintray/flags.h"
#include "cmd/torvelintray/line_logger.h"
#include "cmd/torvelintray/locate.h"
#include "cmd/torvelintray/settings.h"
#include "cmd/torvelintray/shutdown.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::tray {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Outcome = ParsedFlags::Outcome;

TEST(ParseFlags, FormsValuesAndErrors) {
  // One list mixes one and two dashes, and values after "=" or as the next argument. -version is a
  // switch and does not consume "rest", which is therefore the first plain argument and ends the
  // flags.
  ParsedFlags p = ParseFlags({"--torvelin", "/opt/t", "-interval=90s", "--state-dir=/s",
                              "--paused-threshold", "0s", "-version", "rest", "--log-dir", "x"});
  ASSERT_EQ(p.Action, Outcome::kRun);
  EXPECT_EQ(p.Values.Torvelin, "/opt/t");
  EXPECT_EQ(p.Values.Interval, seconds(90));
  EXPECT_EQ(p.Values.StateDir, "/s");
  EXPECT_TRUE(p.Values.Version);
  EXPECT_EQ(p.Values.LogDir, "");  // arguments after the flags are ignored
  EXPECT_EQ(p.Values.ActiveWindow, minutes(1));

  // The bare "--" ends the flags, so the --version after it stays unset and the other values show
  // their defaults.
  ParsedFlags defaults = ParseFlags({"--", "--version"});
  EXPECT_FALSE(defaults.Values.Version);
  EXPECT_EQ(defaults.Values.Torvelin, "torvelin");
  EXPECT_EQ(defaults.Values.Interval, seconds(5));
  // A switch takes its value through "=", which also allows turning it off.
  EXPECT_EQ(ParseFlags({"--version=false"}).Values.Version, false);

  EXPECT_EQ(ParseFlags({"-h"}).Action, Outcome::kHelp);
  EXPECT_EQ(ParseFlags({"--help"}).Action, Outcome::kHelp);
  // Messages name the flag with one dash even when it was given with two; bad syntax is quoted as
  // typed. Zero is refused for --active-window, though --paused-threshold accepted it above.
  struct Case {
    std::vector<std::string> Argv;
    std::string Error;
  } errors[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--interval"}, "flag needs an argument: -interval"},
      {{"--interval", "soon"}, "invalid value \"soon\" for flag -interval: parse error"},
      {{"--active-window=0s"}, "invalid value \"0s\" for flag -active-window: must be positive"},
      {{"--version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const Case& c : errors) {
    SCOPED_TRACE(c.Error);
    ParsedFlags e = ParseFlags(c.Argv);
    EXPECT_EQ(e.Action, Outcome::kError);
    EXPECT_EQ(e.Error, c.Error);
  }
  const std::string usage = Usage();
  EXPECT_TRUE(usage.starts_with("Usage of torvelintray:\n  --active-window duration\n")) << usage;
  EXPECT_NE(usage.find("path to the torvelin CLI (resolved via $PATH if relative) (default "
                       "\"torvelin\")"),
            std::string::npos);
  EXPECT_NE(usage.find("(default 5s)"), std::string::npos);
}

// The default mode makes the file executable, as a program looked up on PATH has to be.
void Touch(const std::string& path, mode_t mode = 0700) {
  testing::WriteFileOrDie(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), mode);
}

// The steps share one folder tree and each adds files to it, so their order matters: a file made
// early would change the answers expected before it.
TEST(Locate, TheMainProgramAndTheStatusHelper) {
  testing::TempDir dir;
  for (const char* d : {"tray", "bin", "other", "real"}) ::mkdir(dir.Join(d).c_str(), 0700);
  Touch(dir.Join("bin/torvelin"));
  // PATH holds only the test's bin folder, so a torvelin installed on the machine cannot be picked
  // up.
  testing::ScopedEnv path("PATH", dir.Join("bin"));
  // This file is never created; the lookup needs only the folder part of the tray's path.
  const std::string self = dir.Join("tray/torvelintray");

  // Nothing beside the tray: PATH, then the value unchanged; paths are taken as they are.
  EXPECT_EQ(ResolveTorvelinPath("torvelin", self), dir.Join("bin/torvelin"));
  EXPECT_EQ(ResolveTorvelinPath("missing", self), "missing");
  EXPECT_EQ(ResolveTorvelinPath("rel/torvelin", self), "rel/torvelin");
  EXPECT_EQ(ResolveTorvelinPath("/no/such/torvelin", self), "/no/such/torvelin");

  // Beside the tray wins over PATH, for "torvelin" and for any other bare name; a folder does
  // not count.
  ::mkdir(dir.Join("other/torvelin").c_str(), 0700);
  // Here the tray's folder is "other", whose torvelin is a directory, so the search moves on to
  // the copy in bin.
  EXPECT_EQ(ResolveTorvelinPath("torvelin", dir.Join("other/torvelintray")),
            dir.Join("bin/torvelin"));
  Touch(dir.Join("tray/torvelin"));
  EXPECT_EQ(ResolveTorvelinPath("torvelin", self), dir.Join("tray/torvelin"));
  // No file called "torv" exists: beside the tray the lookup is for torvelin, whatever bare name
  // was given.
  EXPECT_EQ(ResolveTorvelinPath("torv", self), dir.Join("tray/torvelin"));

  // The status helper: beside the main program, beside the file its link leads to, on PATH, or
  // the main program itself.
  const std::string main = dir.Join("tray/torvelin");
  // No helper exists anywhere yet, so the main program has to serve the feed itself.
  EXPECT_EQ(ResolveStatusWatchPath(main), main);
  Touch(dir.Join("bin/torvelin-status"));
  // The tray folder still has no helper, so the one in bin is found through PATH.
  EXPECT_EQ(ResolveStatusWatchPath(main), dir.Join("bin/torvelin-status"));
  Touch(dir.Join("real/torvelin"));
  Touch(dir.Join("real/torvelin-status"));
  ASSERT_EQ(::symlink(dir.Join("real/torvelin").c_str(), dir.Join("other/link").c_str()), 0);
  // The link's own folder has no helper, while both bin and the link's target folder do: the
  // target's folder comes before PATH.
  EXPECT_EQ(ResolveStatusWatchPath(dir.Join("other/link")), dir.Join("real/torvelin-status"));
  Touch(dir.Join("tray/torvelin-status"));
  // With helpers now in tray and bin, the one beside the main program wins.
  EXPECT_EQ(ResolveStatusWatchPath(main), dir.Join("tray/torvelin-status"));
}

TEST(Settings, StateDirLogDirAndTheTraySwitch) {
  EXPECT_EQ(EffectiveStateDir("", "/home/u"), "/home/u/.torvelin/state");
  EXPECT_EQ(EffectiveStateDir("/s", ""), "/s");
  EXPECT_EQ(EffectiveStateDir("", ""), std::nullopt);
  // A relative flag is resolved against the working directory, which the test does not fix, so
  // only the end of the path is compared.
  EXPECT_TRUE(EffectiveStateDir("rel", "")->ends_with("/rel"));
  EXPECT_EQ(LogDirFor("", "/home/u"), "/home/u/.torvelin/logs");
  EXPECT_EQ(LogDirFor("", ""), ".torvelin/logs");
  EXPECT_EQ(LogDirFor("/l", "/home/u"), "/l");

  testing::TempDir dir;
  base::CapturingLogger log;
  const std::string config = dir.Join("config.json");
  struct Case {
    const char* Content;  // null: no file
    bool Want;
  } cases[] = {{nullptr, true},
               {R"({"tray":{"enabled":false}})", false},
               {R"({"tray":{"enabled":true}})", true},
               {R"({"tray":{}})", true},
               {"{not json", true}};
  // The cases share one path, so the file is removed before each; otherwise a case without a file
  // would read the one left by the case before it. The log is shared too and is counted after the
  // loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Content ? c.Content : "(none)");
    ::unlink(config.c_str());
    if (c.Content) testing::WriteFileOrDie(config, c.Content);
    EXPECT_EQ(TrayEnabledByConfig(dir.path(), log), c.Want);
  }
  EXPECT_TRUE(TrayEnabledByConfig(std::nullopt, log));
  // Six calls were made and only the malformed file logged, so a missing file or a missing key is
  // not treated as a load failure.
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_TRUE(log.Entries()[0].Msg.starts_with("config load failed: daemon: parse config " +
                                               config + ": "));
  EXPECT_TRUE(log.Entries()[0].Msg.ends_with(" (honoring platform default)"));
}

TEST(Settings, TheInstanceLock) {
  testing::TempDir dir;
  // The state folder is not made beforehand, so taking the lock has to create it.
  const std::string state = dir.Join("state");
  base::Result<daemon::Lock> first = AcquireInstanceLock(state);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The first lock is still held by its object, and a second attempt is refused even within the
  // same process. That is why the message names this process's own pid.
  base::Result<daemon::Lock> second = AcquireInstanceLock(state);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "daemon: lock " + state + "/torvelintray.lock held by pid " +
                                          std::to_string(::getpid()));
  EXPECT_EQ(AcquireInstanceLock(std::nullopt).error().Message(),
            "cannot resolve state dir for tray lock");
}

TEST(ShutdownRecorder, TheFirstCauseWins) {
  ShutdownRecorder r;
  // The fallback text is only returned, not stored, so asking early does not stop a later cause
  // from being recorded.
  EXPECT_EQ(r.Cause(), "cancel source not recorded");
  r.Record(kCauseQuitForUpdate);
  r.Record(kCauseEventLoopExited);
  EXPECT_EQ(r.Cause(), "traycontrol quit-for-update");
}

TEST(LineLogger, PrefixLocalTimeToTheMicrosecondAndAttributes) {
  // The format uses local time, so the zone is fixed to keep the expected text the same on every
  // machine.
  testing::ScopedEnv tz("TZ", "UTC");
  const base::LogAttr attrs[] = {{"peer_uid", 65534}, {"why", "x y"}};
  // The 123456789 nanoseconds are cut to .123456, not rounded up to .123457. Of the two attributes
  // only the value with a space is quoted.
  EXPECT_EQ(LineLogger::Format(base::Time::Unix(1'787'739'073, 123'456'789), "hello", attrs),
            "torvelintray: 2026/08/26 10:11:13.123456 hello peer_uid=65534 why=\"x y\"\n");
}

}  // namespace
}  // namespace torvelin::tray
