/*
 * Runs command lines of the `sync` group in a temporary home and checks exit codes, output and the
 * files left behind. The base fixture builds a new command tree for each run, so one command
 * affects the next through files on disk, not through leftover flags. A derived fixture adds an
 * artifact store, switches fan-out on and writes a routing rule, without which run-once would
 * withhold its exports. Its tests fill the store and the adapter builders first, then run the
 * command against them. The progress test also points fd 2 at a pseudo-terminal and then at a
 * pipe.
 */
#include "cmd/torvelin/sync_cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "cmd/torvelin/cmd_test_util.h"
#include "internal/base/file_util.h"
#include "internal/daemon/config.h"
#include "internal/pausestate/pause_store.h"
#include "internal/tcf/core/store_test_util.h"

namespace torvelin::cli {
namespace {

using testutil::RunTree;
using testutil::ShapedAdapter;

// Any stat failure counts as absent, including a dangling symlink or an unreadable parent
// directory.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Holds what outlives a single command: the home directory, the fake clock and the builders. Flags
// and tree are replaced by each Run.
class SyncCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable is process-wide, so the overwrite argument of 1 matters: each test replaces the
    // path set by the one before it.
    state_ = home_.Join("state");
    ::setenv("TORVELIN_STATE_DIR", state_.c_str(), 1);
  }

  // A fresh tree each run, as each run of the program has fresh flag variables.
  testutil::RunResult Run(std::vector<std::string> args) {
    // Without this reset a flag would leak into the next command: after `pause --agent codex`, a
    // plain `pause` would still carry the agent and not be global.
    flags_ = SyncFlags{};
    flags_.StateDir = state_;
    flags_.Store = home_.Join("store");
    flags_.SecretsRoot = home_.Join("secrets");
    root_ = std::make_unique<Command>("torvelin", "test");
    // The tree receives flags_, builders_ and clock_ by reference, so a test must assign builders_
    // before it calls Run.
    AddSyncCommands(*root_, flags_, builders_, clock_);
    return RunTree(*root_, std::move(args));
  }

  // Members are destroyed in reverse order: root_ goes first, while the flags, builders and clock
  // it was given still exist, and the home directory goes last.
  testutil::TempHome home_;
  std::string state_;
  // This instant is 2027-01-15T08:00:00Z, the base for the expiry times expected below.
  base::FakeClock clock_{base::Time::Unix(1800000000, 0)};
  SyncFlags flags_;
  AdapterBuilders builders_;
  std::unique_ptr<Command> root_;
};

TEST_F(SyncCommandTest, PauseResumeAndPauseStatus) {
  auto r = Run({"sync", "pause-status"});
  EXPECT_EQ(r.Out, "sync: not paused\n");

  r = Run({"sync", "pause", "--agent", "codex", "--for", "30m"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // 30 minutes are 1800 seconds, so the pause ends at 1800000000 + 1800 = 1800001800. The pause
  // command prints that in local time, while the status table below prints the same instant in UTC
  // as 08:30:00Z.
  const std::string until = base::FormatRFC3339(base::Time::Unix(1800001800, 0).Local());
  EXPECT_EQ(r.Out, "paused adapter:codex (until " + until + ")\n");
  // A negative duration is not an error: the pause is stored without an expiry and lasts until a
  // resume.
  r = Run({"sync", "pause", "--for", "-5m"});
  EXPECT_EQ(r.Out, "paused global (until explicit resume)\n");

  r = Run({"sync", "pause-status"});
  EXPECT_EQ(r.Out,
            "SCOPE          STATE   EXPIRES\n"
            "global         paused  (no expiry)\n"
            "adapter:codex  paused  2027-01-15T08:30:00Z\n");
  // What the daemon consults at every check.
  pausestate::Store store(pausestate::DefaultPath(state_), clock_);
  // kilo has no entry of its own, so a true result here must come from the global pause.
  EXPECT_TRUE(store.IsPaused("kilo", clock_.Now()).Paused);

  r = Run({"sync", "resume"});
  EXPECT_EQ(r.Out, "resumed global\n");
  EXPECT_EQ(store.IsPaused("codex", clock_.Now()).Scope, "adapter");  // agent pauses stay
  EXPECT_FALSE(store.IsPaused("kilo", clock_.Now()).Paused);

  // 31 minutes go just past the 30-minute expiry of the codex pause, so it lapses without a
  // resume.
  clock_.Advance(std::chrono::minutes(31));
  r = Run({"sync", "pause-status"});
  EXPECT_EQ(r.Out, "sync: not paused\n");
  r = Run({"sync", "pause-status-json"});
  EXPECT_NE(r.Out.find("\"adapters\": {\n    \"codex\": {\n      \"paused\": true,"),
            std::string::npos)
      << r.Out;  // expired entries are shown as stored

  EXPECT_EQ(Run({"sync", "pause", "extra"}).Code, 1);  // no arguments taken
}

TEST_F(SyncCommandTest, ResumeAgentWithoutFileWritesNothing) {
  auto r = Run({"sync", "resume", "--agent", "codex"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "resumed adapter:codex\n");
  EXPECT_FALSE(Exists(pausestate::DefaultPath(state_)));

  // With no pause file the JSON still has a global entry. Its unset time prints as year 1, and the
  // adapters key is left out.
  r = Run({"sync", "pause-status-json"});
  EXPECT_EQ(r.Out,
            "{\n  \"global\": {\n    \"paused\": false,\n    \"until\": \"0001-01-01T00:00:00Z\"\n"
            "  }\n}\n");
}

TEST_F(SyncCommandTest, FanOutSwitches) {
  const std::string config = state_ + "/config.json";
  auto r = Run({"sync", "enable"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "error: specify one or more agent names, or --all\n");
  // The missing-name error comes before any write, so a failed command leaves no settings file
  // behind.
  EXPECT_FALSE(Exists(config));

  r = Run({"sync", "agents", "ignored"});
  EXPECT_EQ(r.Out,
            "Fan-out (await-config gate):\n  all agents: false\n  per-agent overrides: (none)\n"
            "\nNo agents enabled \u2014 discovered agents import to the store but\n"
            "fan-out is withheld. Enable with: torvelin sync enable <agent> | --all\n");

  // An unknown name gives a note, not a failure, and is stored as typed.
  r = Run({"sync", "enable", "claude"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out,
            "note: \"claude\" is not a built-in agent name; setting it anyway\n"
            "Cross-agent fan-out enabled for: [claude]\n"
            "Reload the daemon to apply:\n  torvelin daemon reload\n");
  ASSERT_EQ(Run({"sync", "disable", "codex"}).Code, 0);
  r = Run({"sync", "enable", "--all", "kilo"});
  EXPECT_EQ(r.Out,
            "Cross-agent fan-out enabled for all installed agents.\n"
            "Reload the daemon to apply:\n  torvelin daemon reload\n");

  auto cfg = daemon::LoadConfig(config);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->Sync.All);
  // --all sets its own switch and leaves the per-agent entries alone, so codex stays false. kilo,
  // named next to --all, gets no entry.
  EXPECT_EQ(cfg->Sync.Agents, (std::map<std::string, bool>{{"claude", true}, {"codex", false}}));
  r = Run({"sync", "agents"});
  EXPECT_EQ(r.Out,
            "Fan-out (await-config gate):\n  all agents: true\n  per-agent overrides:\n"
            "    claude       enabled\n    codex        disabled\n");
}

// Prepares the conditions under which run-once may export to codex, so that a test needs to change
// only the one it is about.
class RunOnceTest : public SyncCommandTest {
 protected:
  void SetUp() override {
    SyncCommandTest::SetUp();
    // Must be the same path that Run puts in flags_.Store, or the commands would not see the
    // artifacts added here.
    store_ = std::make_unique<tcf::Store>(home_.Join("store"));
    ASSERT_FALSE(store_->Init());
    // The run goes through the daemon's policy: fan-out on and a rule that routes to codex.
    ASSERT_EQ(Run({"sync", "enable", "--all"}).Code, 0);
    ASSERT_FALSE(base::MkdirAll(home_.Join(".torvelin"), 0700));
    torvelin::testing::WriteFileOrDie(home_.Join(".torvelin/rules.toml"),
                                      "[[sync.rules]]\nname = \"to-codex\"\n"
                                      "route.agents = [\"codex\"]\n");
  }
  // An artifact of kind whose first event came from source.
  std::string Add(const std::string& kind, const std::string& source) {
    tcf::Artifact a = tcf::testutil::NewRecord(kind);
    EXPECT_FALSE(store_->WriteArtifact(a));
    tcf::Event ev = tcf::testutil::NewEvent(a.ArtifactID, tcf::kEventTypeCreate, "");
    // run-once matches --from against this source, so it decides whether the artifact is
    // considered or passed over.
    ev.Provenance.SourceAgent = source;
    EXPECT_FALSE(store_->AppendEvent(kind, ev));
    return a.ArtifactID;
  }
  std::unique_ptr<tcf::Store> store_;
};

TEST_F(RunOnceTest, ReportCountsEveryOutcome) {
  const std::string mem_ok = Add("memory", "claude-code");
  const std::string mem_bad = Add("memory", "claude-code");
  const std::string mem_gone = Add("memory", "claude-code");
  Add("memory", "kilo");                                // another source: passed over
  const std::string skill = Add("skill", "claude-code");  // no native place for skills
  ShapedAdapter codex("codex");
  codex.DirByKind["memory"] = home_.Join("codex/memories");
  codex.ExportErrors[mem_bad] = base::NewError("disk full");
  // The sentinel is wrapped on purpose: the run must recognise a tombstone through the error chain
  // and count it apart from errors.
  codex.ExportErrors[mem_gone] = base::Errorf("wrapped: {}", base::W(adapter::ErrArtifactTombstoned));
  // Only codex has a builder: --from selects recorded artifacts and needs no adapter of its own
  // here.
  builders_ = testutil::BuildersOf({{"codex", codex}});

  auto r = Run({"sync", "run-once", "--from", "claude-code", "--to", "codex", "--verbose"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "error: sync run-once: 1 error(s) (see report above)\n");  // no progress
  const std::string dest = home_.Join("codex/memories/" + mem_ok + ".md");
  std::vector<std::string> want_notes = {"  - memory " + mem_bad + ": Export: disk full",
                                         "  - memory " + mem_ok + ": ok \u2192 " + dest,
                                         "  - skill " + skill + ": codex does not support kind=skill"};
  // The four claude-code artifacts fall one into each count; the kilo one appears in none.
  EXPECT_NE(r.Out.find("sync run-once: claude-code \u2192 codex\n  exported:   1\n"
                       "  skipped:    1\n  tombstoned: 1\n  errors:     1\n"),
            std::string::npos)
      << r.Out;
  // Notes are looked up one by one, so their order in the report does not matter.
  for (const std::string& note : want_notes) {
    EXPECT_NE(r.Out.find(note + "\n"), std::string::npos) << note << "\n" << r.Out;
  }
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(dest), mem_ok);

  codex.ExportErrors.clear();
  builders_ = testutil::BuildersOf({{"codex", codex}});
  r = Run({"sync", "run-once", "--from", "claude-code", "--to", "codex"});
  EXPECT_EQ(r.Code, 0) << r.Err;  // skipped artifacts do not fail the run
}

// The run asks the same target policy as the daemon's fan-out: what the user switched off,
// paused or did not route is skipped with the policy's reason, and nothing is written.
TEST_F(RunOnceTest, WithheldWritesAreSkippedWithTheirReason) {
  const std::string mem = Add("memory", "claude-code");
  ShapedAdapter codex("codex");
  codex.DirByKind["memory"] = home_.Join("codex/memories");
  ShapedAdapter claude("claude-code");
  builders_ = testutil::BuildersOf({{"codex", codex}, {"claude-code", claude}});
  struct Case {
    const char* Name;
    std::vector<std::vector<std::string>> Setup;  // commands run before
    // Emptiness selects the default rule, so the case without rules uses a lone TOML comment to
    // get a file that is not empty.
    std::string Rules;                            // rules.toml; empty: unchanged
    std::string Reason;
  } cases[] = {
      {"source switched off", {{"sync", "disable", "claude-code"}}, "", "source_sync_disabled"},
      {"target switched off", {{"sync", "disable", "codex"}}, "", "target_sync_disabled"},
      {"target paused", {{"sync", "pause", "--agent", "codex"}}, "", "paused"},
      {"rules route elsewhere", {}, "[[sync.rules]]\nname = \"x\"\nroute.agents = [\"claude-code\"]\n",
       "rules_denied"},
      {"no rules", {}, "# none\n", "no_rules_configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(Run({"sync", "enable", "--all"}).Code, 0);
    // --all does not undo a per-agent disable, so both agents are enabled by name to clear what an
    // earlier case switched off.
    ASSERT_EQ(Run({"sync", "enable", "claude-code", "codex"}).Code, 0);
    ASSERT_EQ(Run({"sync", "resume", "--agent", "codex"}).Code, 0);
    torvelin::testing::WriteFileOrDie(home_.Join(".torvelin/rules.toml"),
                                      c.Rules.empty() ? "[[sync.rules]]\nname = \"to-codex\"\n"
                                                        "route.agents = [\"codex\"]\n"
                                                      : c.Rules);
    for (const auto& cmd : c.Setup) ASSERT_EQ(Run(cmd).Code, 0);
    auto r = Run({"sync", "run-once", "--from", "claude-code", "--to", "codex"});
    EXPECT_EQ(r.Code, 0) << r.Err;
    EXPECT_NE(r.Out.find("  exported:   0\n  skipped:    1\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("  - memory " + mem + ": withheld: " + c.Reason + "\n"), std::string::npos)
        << r.Out;
    // One artifact serves all cases, so an export in any of them would leave this file and fail
    // the later ones too.
    EXPECT_FALSE(std::filesystem::exists(home_.Join("codex/memories/" + mem + ".md")));
  }
}

// Standard error (fd 2) pointed at another file for one scope.
class StderrRedirect {
 public:
  explicit StderrRedirect(int fd) : saved_(::dup(2)) {
    // Text buffered earlier must reach the old target before fd 2 changes.
    std::cerr.flush();
    ::dup2(fd, 2);
  }
  ~StderrRedirect() {
    // Flushes while fd 2 is still redirected, so the last output lands in the file under test and
    // not in the restored one.
    std::cerr.flush();
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Reads what is already there and stops. Non-blocking mode is needed because the terminal's slave
// end is still open when its master is drained, and a blocking read would wait for more.
std::string Drain(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  return data;
}

// Progress goes to standard error only while it is a terminal.
TEST_F(RunOnceTest, ProgressOnlyOnATerminal) {
  Add("memory", "claude-code");
  Add("memory", "claude-code");
  ShapedAdapter codex("codex");
  codex.DirByKind["memory"] = home_.Join("codex");
  builders_ = testutil::BuildersOf({{"codex", codex}});
  const std::vector<std::string> args = {"sync", "run-once", "--from", "claude-code", "--to",
                                         "codex"};
  // Does the work of Run but hands Main the real std::cerr, because the terminal check has to see
  // whatever fd 2 points at.
  auto run_with_cerr = [&] {
    flags_ = SyncFlags{};
    flags_.Store = home_.Join("store");
    flags_.SecretsRoot = home_.Join("secrets");
    root_ = std::make_unique<Command>("torvelin", "test");
    AddSyncCommands(*root_, flags_, builders_, clock_);
    std::istringstream in;
    std::ostringstream out;
    return Main(*root_, args, in, out, std::cerr);
  };

  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pty here";
  {
    StderrRedirect redirect(slave);
    ASSERT_EQ(run_with_cerr(), 0);
  }
  const std::string shown = Drain(master);
  // The carriage return goes back to the start of the line and the escape sequence erases the
  // rest, so each update overwrites the last. Two artifacts make the count end at 2/2.
  EXPECT_NE(shown.find("\rsync run-once: memory 2/2\x1b[K"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << shown;  // the line is cleared at the end
  ::close(slave);
  ::close(master);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    // A pipe is not a terminal, so the same successful run must leave it empty.
    StderrRedirect redirect(pipe_fds[1]);
    ASSERT_EQ(run_with_cerr(), 0);
  }
  ::close(pipe_fds[1]);
  EXPECT_EQ(Drain(pipe_fds[0]), "");
  ::close(pipe_fds[0]);
}

TEST_F(RunOnceTest, FlagChecks) {
  struct Case {
    std::vector<std::string> Args;
    std::string Err;
  };
  // builders_ is empty in this test. The second case still reports equal names, so that check
  // comes before any adapter is built, and the third names the --to adapter although codex has no
  // builder either.
  const Case cases[] = {
      {{"--to", "codex"}, "error: --from and --to are required\n"},
      {{"--from", "codex", "--to", "codex"}, "error: --from and --to must be different adapters\n"},
      {{"--from", "codex", "--to", "nope"},
       "error: build --to adapter \"nope\": unknown adapter \"nope\"\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"sync", "run-once"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    auto r = Run(args);
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Err, c.Err);
  }
}

}  // namespace
}  // namespace torvelin::cli
