/*
 * Drives the tray through a recording facility and checks what its clicks cause: command lines,
 * log entries, dialogs and the pause file. The fixture puts shell scripts first on PATH in place
 * of the programs the tray starts; they append their arguments to files in a temporary directory,
 * and marker files there steer output and exit status. Actions run on the tray's tasks, so the
 * tests poll for effects with a time limit. Further tests call RunTorvelin and the argv functions
 * directly, and one sets the tray against a forked process on the same pause file.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cmd/torvelintray/icons.h"
#include "cmd/torvelintray/recording_facility_test_util.h"
#include "cmd/torvelintray/tray.h"
#include "internal/pausestate/pause_store.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::tray {
namespace {

using namespace std::chrono_literals;
using testing::ReadFileOrDie;
using testing::WriteFileOrDie;

// The menu's items in the order OnReady adds them (1-based handles of the recording facility).
constexpr ItemId kOpenWeb = 1, kFirstConflictSlot = 4, kFirstPendingSlot = 22, kOpenDir = 39,
                 kPauseResume = 40, kDaemonControl = 41, kPauseFor1H = 43, kPauseForRestart = 45,
                 kPauseForCustom = 46, kOpenLogs = 47, kOpenStatusReport = 48, kOpenConfig = 49,
                 kAbout = 50, kQuit = 51;

// Waits up to 10 s for cond.
template <typename F>
bool Eventually(F cond) {
  // 1000 rounds of 10 ms make the 10 s; the last check after the loop catches a condition that
  // became true during the final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

std::string Lines(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0 ? ReadFileOrDie(path) : "";
}

// Recorders for the programs the tray starts: `torvelin` (its arguments, one line per run, then
// what the test asked it to print and its exit status), `xdg-open` and `x-terminal-emulator`
// (their arguments, one line per start).
class TrayActionsTest : public ::testing::Test {
 protected:
  // path_ is built from tmp_, which is declared before it and so exists by then. The scripts'
  // folder comes first, ahead of real programs of the same name, and the system folders stay for
  // cat and sleep.
  TrayActionsTest() : path_("PATH", tmp_.Join("bin") + ":/usr/bin:/bin") {
    const std::string bin = tmp_.Join("bin");
    (void)::mkdir(bin.c_str(), 0755);
    (void)::mkdir(tmp_.Join("state").c_str(), 0700);
    // The pid is logged first. When the file hang exists, exec keeps that pid for the sleep, so a
    // test can watch the hanging process by it. Otherwise the script prints the file say, if there
    // is one, and exits with the number in status, or 0 without that file.
    WriteRecorder(bin + "/torvelin", "echo \"$$ $*\" >> '" + tmp_.Join("torvelin.log") +
                                         "'\n"
                                         "[ -f '" +
                                         tmp_.Join("hang") +
                                         "' ] && exec sleep 600\n"
                                         "cat '" +
                                         tmp_.Join("say") +
                                         "' 2>/dev/null\n"
                                         "exit $(cat '" +
                                         tmp_.Join("status") + "' 2>/dev/null || echo 0)\n");
    WriteRecorder(bin + "/xdg-open", "echo \"$*\" >> '" + tmp_.Join("open.log") + "'\n");
    WriteRecorder(bin + "/x-terminal-emulator",
                  "echo \"$*\" >> '" + tmp_.Join("terminal.log") + "'\n");
    settings_.TorvelinPath = bin + "/torvelin";
    settings_.LogDir = tmp_.Join("logs");
    settings_.ActiveWindow = 1min;
    settings_.StateDir = tmp_.Join("state");
    settings_.Home = tmp_.Join("home");
    Start();
  }
  ~TrayActionsTest() override { Stop(); }

  void Start() {
    tray_ = std::make_unique<Tray>(facility_, base::RealClock(), log_, recorder_,
                                   Tray::Options{.StaleAfter = 1h, .Program = &settings_});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    tray_->OnReady(ctx, tasks_);
  }
  void Stop() {
    // Cancelling has to come first: the click tasks wait until their context ends, so Wait() would
    // otherwise not return. Both happen in the destructor's body, before tray_ and the other
    // members used by the tasks are destroyed.
    if (cancel_) cancel_();
    tasks_.Wait();
  }

  static void WriteRecorder(const std::string& path, const std::string& body) {
    WriteFileOrDie(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  // A click once the dispatcher waits for it.
  void Click(ItemId item) {
    // Click returns false while no task waits for the item, for instance because the dispatcher is
    // busy, so the click is repeated until one takes it. Returning shows that the click was
    // received, not that its action has ended.
    ASSERT_TRUE(Eventually([&] { return facility_.Click(item); })) << "no receiver for " << item;
  }
  bool Logged(const std::string& msg) {
    return Eventually([&] { return !log_.Find(msg).empty(); });
  }
  // A separate store on the tray's file, so the tests see what was written to disk and not what
  // the tray holds in memory.
  pausestate::Store Pauses() {
    return pausestate::Store(pausestate::DefaultPath(*settings_.StateDir));
  }
  void Apply(StatusSnapshot s) {
    tray_->Apply(base::RealClock().Now(), settings_.ActiveWindow, std::move(s), true);
  }

  testing::TempDir tmp_;
  testing::ScopedEnv path_;
  Settings settings_;
  RecordingFacility facility_;
  base::CapturingLogger log_;
  ShutdownRecorder recorder_;
  std::function<void()> cancel_;
  base::TaskGroup tasks_;
  std::unique_ptr<Tray> tray_;
};

TEST_F(TrayActionsTest, PauseItems) {
  Click(kPauseForRestart);
  ASSERT_TRUE(Logged("sync pause ok"));
  auto s = Pauses().Load();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Global.Paused);
  EXPECT_TRUE(s->Global.Until.IsZero());

  // Taken before the click, so the expected end is too early by no more than the click's delay; a
  // second of slack covers it.
  const base::Time before = base::RealClock().Now();
  Click(kPauseFor1H);
  ASSERT_TRUE(Logged("sync pause ok: auto-resume after 1h0m0s"));
  s = Pauses().Load();
  ASSERT_TRUE(s);
  EXPECT_LT(std::chrono::abs(s->Global.Until.Sub(before.Add(1h))), 1s);

  // Resume keeps what another process paused for one agent; read as any program would.
  ASSERT_FALSE(Pauses().PauseAdapter("codex", 0s));
  Click(kPauseResume);
  ASSERT_TRUE(Logged("sync resume ok"));
  std::string out;
  // A separate JSON reader shows that the file itself is right, not just that the store can read
  // back its own format: the global pause is gone and codex is still listed.
  ASSERT_EQ(
      testing::RunCommand("/usr/bin/python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                          "print(d['global'].get('paused', False), sorted(d['adapters']))\" '" +
                              pausestate::DefaultPath(*settings_.StateDir) + "'",
                          &out),
      0);
  EXPECT_EQ(out, "False ['codex']\n");
  Click(kPauseResume);  // not paused: pauses until resumed
  ASSERT_TRUE(Eventually([&] { return log_.Find("sync pause ok").size() == 2; }));
}

TEST_F(TrayActionsTest, CustomPause) {
  const struct {
    base::Result<std::string> Answer;
    std::string Log;  // "" for none
    base::Duration Want;
  } cases[] = {
      {std::string("90m"), "sync pause ok: auto-resume after 1h30m0s", 90min},
      {std::string("0s"), "custom pause: duration must be > 0, got 0s", 0s},
      {std::string("-1m"), "custom pause: duration must be > 0, got -1m0s", 0s},
      {std::string(" garbage \n"),
       "custom pause: invalid duration \"garbage\": time: invalid duration \"garbage\" (try 30m, "
       "2h, 1h30m)",
       0s},
      {std::string("   "), "", 0s},
      {std::unexpected(ErrPromptCancelled), "", 0s},
  };
  // Each round starts unpaused with a clean log, so the outcome belongs to its own answer. Want is
  // 0s where no pause may result, which covers zero, negative, unreadable, blank and cancelled
  // answers.
  for (const auto& c : cases) {
    ASSERT_FALSE(Pauses().ResumeGlobal());
    log_.Clear();
    const size_t prompts = facility_.Prompts().size();
    facility_.PushAnswer(c.Answer);
    Click(kPauseForCustom);
    ASSERT_TRUE(Eventually([&] { return facility_.Prompts().size() == prompts + 1; }));
    if (!c.Log.empty()) {
      EXPECT_TRUE(Logged(c.Log)) << c.Log;
    }
    const size_t dialogs = facility_.Dialogs().size();
    Click(kAbout);  // the dispatcher is free again: the custom pause has ended
    ASSERT_TRUE(Eventually([&] { return facility_.Dialogs().size() == dialogs + 1; }));
    auto s = Pauses().Load();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Global.Paused, c.Want > 0s) << c.Log;
    if (c.Want > 0s) {
      EXPECT_LT(std::chrono::abs(s->Global.Until.Sub(base::RealClock().Now().Add(c.Want))), 5s);
    }
    if (c.Log.empty()) {
      // The About dialog has been shown by now, so the custom pause has returned and a line from
      // it would already be in the log.
      for (const auto& e : log_.Entries()) EXPECT_FALSE(e.Msg.starts_with("custom pause")) << e.Msg;
    }
  }
  const auto prompt = facility_.Prompts().front();
  EXPECT_EQ(prompt.Title, "Torvelin");
  EXPECT_EQ(prompt.Body, "Pause sync for how long?\n(e.g. 30m, 2h, 1h30m)|30m");
}

TEST_F(TrayActionsTest, DaemonStopAndStart) {
  StatusSnapshot running;
  running.DaemonAvailable = true;
  running.Info.emplace();
  running.Info->WatchedDir = "/home/u/work";
  Apply(running);
  const int icons = facility_.IconSets();
  Click(kDaemonControl);
  ASSERT_TRUE(Logged("daemon stop ok: "));
  EXPECT_EQ(facility_.Icon(), StateIcon(TrayState::kError));  // at once, not at the next snapshot
  EXPECT_GT(facility_.IconSets(), icons);
  // Stopped: the next click starts it again on the folder last reported.
  Click(kDaemonControl);
  ASSERT_TRUE(Logged("daemon start ok: "));
  const std::string runs = Lines(tmp_.Join("torvelin.log"));
  EXPECT_NE(runs.find(" daemon stop\n"), std::string::npos) << runs;
  // The snapshot applied after the stop carries no folder, yet the start still gets the reported
  // one, so WatchedDir() remembers it past that snapshot. The unset state directory flag leaves no
  // trace in the command line.
  EXPECT_NE(runs.find(" daemon --log-dir " + settings_.LogDir + " start --dir /home/u/work\n"),
            std::string::npos)
      << runs;
}

TEST_F(TrayActionsTest, DaemonStartDirectory) {
  // No folder reported yet and a config.json that does not parse: the dialog, no command.
  const std::string cfg = *settings_.StateDir + "/config.json";
  WriteFileOrDie(cfg, "{");
  Click(kDaemonControl);
  ASSERT_TRUE(Logged("daemon start: no previously-watched dir known; cannot daemon start"));
  ASSERT_EQ(facility_.Dialogs().size(), 1u);
  EXPECT_EQ(facility_.Dialogs()[0].Title, "Start daemon");
  EXPECT_NE(facility_.Dialogs()[0].Body.find("torvelin daemon start --dir <path>"),
            std::string::npos);
  EXPECT_EQ(Lines(tmp_.Join("torvelin.log")), "");
  // A dir in config.json is watched; without one, the home folder.
  WriteFileOrDie(cfg, "{\"dir\": \"/srv/projects\"}");
  EXPECT_EQ(tray_->DaemonStartDir(), "/srv/projects");
  WriteFileOrDie(cfg, "{}");
  EXPECT_EQ(tray_->DaemonStartDir(), settings_.Home);
  // A failing start logs the command's output.
  WriteFileOrDie(tmp_.Join("status"), "3");
  WriteFileOrDie(tmp_.Join("say"), "cannot start\n");
  Click(kDaemonControl);
  // Exit status 3 comes from the status file, the text after it from say; the log keeps the
  // newline, since DoDaemonStart does not trim.
  EXPECT_TRUE(Logged("daemon start failed: exit status 3: cannot start\n"));
}

TEST_F(TrayActionsTest, OpenWebFailureShowsItsOutput) {
  WriteFileOrDie(tmp_.Join("status"), "1");
  WriteFileOrDie(tmp_.Join("say"), "  web: daemon not running  \n");
  Click(kOpenWeb);
  ASSERT_TRUE(Eventually([&] { return !facility_.Dialogs().empty(); }));
  EXPECT_EQ(facility_.Dialogs()[0].Title, "Open Torvelin");
  EXPECT_EQ(facility_.Dialogs()[0].Body,
            "The local web UI isn't available — see logs\n\nweb: daemon not running");
}

TEST_F(TrayActionsTest, TerminalsFoldersAndRefusedIdentifiers) {
  StatusSnapshot s;
  s.DaemonAvailable = true;
  s.Info.emplace();
  s.Info->WatchedDir = "/home/u/work";
  s.Info->Version = "1.2.3";
  // Of the three conflict ids one is usable: ".." is no plain path component, and the 256 letters
  // below are one over the limit of 255.
  for (const char* id : {"mem-1", ".."}) {
    Conflict c;
    c.ArtifactID = id;
    s.Conflicts.push_back(c);
  }
  Conflict long_id;
  long_id.ArtifactID = std::string(256, 'a');
  s.Conflicts.push_back(long_id);
  // One id that passes, one refused for its space, and one that is a JSON number and is ignored
  // without a log line.
  s.Info->PendingProjects = {{{"id", base::JsonValue::String("git:host/r@main")}},
                             {{"id", base::JsonValue::String("a b")}},
                             {{"id", base::JsonValue::Number("7")}}};
  s.ConflictCount = 3;
  Apply(s);

  Click(kFirstConflictSlot);
  Click(kFirstConflictSlot + 1);
  Click(kFirstConflictSlot + 2);
  Click(kFirstConflictSlot + 4);  // beyond the list: nothing
  Click(kFirstPendingSlot);
  Click(kFirstPendingSlot + 1);
  Click(kFirstPendingSlot + 2);  // not a text: nothing
  Click(kOpenStatusReport);
  Click(kOpenDir);
  Click(kOpenLogs);
  Click(kAbout);
  const std::string t = settings_.TorvelinPath;
  ASSERT_TRUE(Eventually([&] {
    return Lines(tmp_.Join("terminal.log")).find("status") != std::string::npos &&
           Lines(tmp_.Join("open.log")).find("logs") != std::string::npos;
  }));
  EXPECT_EQ(log_.Find("refusing terminal open for unsafe conflict identifier").size(), 2u);
  EXPECT_TRUE(Logged("refusing terminal open for unsafe pending-project id \"a b\""));
  const std::string terminal = Lines(tmp_.Join("terminal.log"));
  EXPECT_NE(terminal.find("-e " + t + " --wait-before-exit conflicts show mem-1\n"),
            std::string::npos)
      << terminal;
  EXPECT_NE(terminal.find("-e " + t +
                          " --wait-before-exit project link git:host/r@main "
                          "<local-path>\n"),
            std::string::npos);
  EXPECT_NE(terminal.find("-e " + t + " --wait-before-exit status\n"), std::string::npos);
  // Three starts: the conflict, the pending project and the status report. Refused or empty slots
  // must not add a line.
  EXPECT_EQ(std::count(terminal.begin(), terminal.end(), '\n'), 3) << terminal;
  const std::string opened = Lines(tmp_.Join("open.log"));
  EXPECT_NE(opened.find("/home/u/work\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find(settings_.LogDir + "\n"), std::string::npos) << opened;
  ASSERT_TRUE(Eventually([&] { return !facility_.Dialogs().empty(); }));
  EXPECT_EQ(facility_.Dialogs()[0].Title, "Torvelin Tray");
  EXPECT_NE(facility_.Dialogs()[0].Body.find("Daemon version: 1.2.3"), std::string::npos);
}

// A fresh home has no user configuration: the file the program reads is made from the template
// before it opens; a second click (and a user's own file) finds it as it is.
TEST_F(TrayActionsTest, OpenConfigOpensTheUserFileMakingItWhenMissing) {
  const std::string path = settings_.Home + "/.torvelin/config.toml";
  Click(kOpenConfig);
  ASSERT_TRUE(Eventually([&] { return Lines(tmp_.Join("open.log")) == path + "\n"; }))
      << Lines(tmp_.Join("open.log"));
  EXPECT_NE(ReadFileOrDie(path).find("# Torvelin user config"), std::string::npos);

  // The user's own content differs from the template, so the final comparison would show if the
  // second click wrote the file again.
  WriteFileOrDie(path, "[sync]\nquiet = \"2s\"\n");
  Click(kOpenConfig);
  ASSERT_TRUE(
      Eventually([&] { return Lines(tmp_.Join("open.log")) == path + "\n" + path + "\n"; }));
  EXPECT_EQ(ReadFileOrDie(path), "[sync]\nquiet = \"2s\"\n");
}

TEST_F(TrayActionsTest, QuitIsServedWhileACommandHangs) {
  WriteFileOrDie(tmp_.Join("hang"), "");
  Click(kOpenWeb);
  // The log line proves that the stub is running and begins with its pid; stoi stops at the space
  // after the number.
  ASSERT_TRUE(Eventually([&] { return !Lines(tmp_.Join("torvelin.log")).empty(); }));
  const pid_t stub = std::stoi(Lines(tmp_.Join("torvelin.log")));
  Click(kQuit);
  EXPECT_TRUE(Eventually([&] { return facility_.Quits() == 1; }));
  EXPECT_EQ(recorder_.Cause(), kCauseQuitItem);
  // The hung command ends with the dispatcher.
  EXPECT_TRUE(Eventually([&] { return ::kill(stub, 0) != 0; }));
}

TEST(RunTorvelinTest, DeadlineKillsTheGroup) {
  testing::TempDir tmp;
  const std::string script = tmp.Join("slow");
  // The script leaves a child in the background and waits for it, so killing the shell alone would
  // leave the sleep alive. The child's pid goes into a file to check that the whole group is gone.
  WriteFileOrDie(script, "#!/bin/sh\necho started\nsleep 600 &\necho $! > '" + tmp.Join("child") +
                             "'\nwait\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  CommandResult r = RunTorvelin(base::Background(), base::RealClock(), script, {}, 300ms);
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.Message().find("did not finish within 300ms"), std::string::npos)
      << r.Err.Message();
  EXPECT_EQ(r.Output, "started\n");
  const pid_t child = std::stoi(ReadFileOrDie(tmp.Join("child")));
  EXPECT_TRUE(Eventually([&] { return ::kill(child, 0) != 0; }));
}

TEST(LaunchArgvTest, Validation) {
  const struct {
    std::vector<std::string> Argv;
    const char* Want;  // "" for valid
  } cases[] = {
      {{}, "tray: launch executable is empty"},
      {{""}, "tray: launch executable is empty"},
      {{"/bin/t", "conflicts", "show", "it's fine"}, ""},
      {{"/bin/t", "a\nb"}, "tray: launch argument contains a control character"},
      {{"/bin/t", "a\x7f"}, "tray: launch argument contains a control character"},
      {{"/bin/t", "a\xc2\x85"}, "tray: launch argument contains a control character"},
      {{"/bin/t", "\xff"}, "tray: launch argument is not valid UTF-8"},
      {{"/bin/t", "caf\xc3\xa9"}, ""},
  };
  // The control character cases hit both ranges: newline is 10, \x7f is 127 and \xc2\x85 decodes
  // to 133. The byte \xff occurs in no valid UTF-8, and \xc3\xa9 is 233, beyond the second range.
  for (const auto& c : cases) {
    base::Error err = ValidateLaunchArgv(c.Argv);
    EXPECT_EQ(err ? err.Message() : "", c.Want);
  }
  auto argv = TerminalArgv({"/bin/t", "conflicts", "list"});
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{"/bin/t", "--wait-before-exit", "conflicts", "list"}));
}

// The pause file changed by two processes at once: the tray toggling the global pause while
// another process pauses agents one after another. Every change either made is kept.
TEST(PauseRaceTest, NoChangeOfAnotherProcessIsLost) {
  testing::TempDir tmp;
  Settings settings;
  settings.StateDir = tmp.Join("state");
  settings.TorvelinPath = "/bin/false";
  RecordingFacility facility;
  base::CapturingLogger log;
  ShutdownRecorder recorder;
  Tray tray(facility, base::RealClock(), log, recorder, Tray::Options{.Program = &settings});
  constexpr int kRounds = 1000;
  // Forked before the tray has started tasks of its own: OnReady is not called here. The child
  // writes through a store of its own, and the two processes meet in the pause file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pausestate::Store store(pausestate::DefaultPath(*settings.StateDir));
    int failed = 0;
    for (int i = 0; i < kRounds; ++i) {
      // The child's results do not reach the parent's test run by themselves, so it counts
      // failures and turns them into its exit status.
      if (store.PauseAdapter("agent-" + std::to_string(i), 0s)) ++failed;
    }
    ::_exit(failed == 0 ? 0 : 1);
  }
  for (int i = 0; i < kRounds; ++i) tray.TogglePauseResume();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an agent pause failed";
  // DoSyncPause returns nothing, so a failed write shows in the log alone.
  for (const auto& e : log.Entries()) EXPECT_FALSE(e.Msg.starts_with("sync pause failed")) << e.Msg;
  auto s = pausestate::Store(pausestate::DefaultPath(*settings.StateDir)).Load();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Adapters);
  // The names agent-0 to agent-999 are distinct, so one lost change makes the count fall below
  // 1000.
  EXPECT_EQ(s->Adapters->size(), static_cast<size_t>(kRounds));
  EXPECT_FALSE(s->Global.Paused);  // an even number of toggles
}

}  // namespace
}  // namespace torvelin::tray
