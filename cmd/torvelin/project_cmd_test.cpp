/*
 * Runs the `project` commands through a freshly built command tree inside a temporary home and
 * checks exit codes, printed text and the files left behind. The fixture changes into a work
 * folder, so commands without a path act on that folder. Most checks reopen the registry file
 * rather than keep an object, because the commands write to that file. Where a daemon is needed, a
 * test either starts a real ControlServer on the state directory's socket, with RefanoutActivity
 * behind it, or only holds the daemon's lock file to imitate one that does not answer.
 */
#include "cmd/torvelin/project_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/torvelin/cmd_test_util.h"
#include "cmd/torvelin/state_dir.h"
#include "internal/audit/recorder.h"
#include "internal/base/file_util.h"
#include "internal/base/hash.h"
#include "internal/daemon/control.h"
#include "internal/daemon/pid_lock.h"
#include "internal/daemon/project_controller.h"
#include "internal/project/identity.h"
#include "internal/project/registry.h"

namespace torvelin::cli {
namespace {

using testutil::RunTree;

// The engine side of the control server: only the project fan-out is asked for here.
class RefanoutActivity : public daemon::Activity {
 public:
  // The answer to each fan-out request. ThroughTheDaemon sets 3 and expects that number in the
  // text printed by link.
  int64_t Refanouted = 0;
  // IDs in the order they were asked for, so a test can tell one request from none.
  std::vector<std::string> Asked;

  base::Result<int64_t> RefanOutByProject(const std::string& id) override {
    Asked.push_back(id);
    return Refanouted;
  }
  // The remaining overrides give empty or zero answers; no test here depends on them.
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
    return Materialized{};
  }
  int64_t PendingImports() override { return 0; }
  std::vector<base::JsonValue> PendingProjects() override { return {}; }
  bool SyncStructurallyDisabled() override { return false; }
  std::vector<base::JsonValue> SyncSuppressions() override { return {}; }
};

// Runs in a folder of the temporary home, restoring the working directory afterwards.
class ProjectCommandTest : public ::testing::Test {
 protected:
  // The working directory belongs to the whole process, so the old one is saved before the change.
  // The state directory is only named here, not created; a test that writes into it before running
  // a command makes it itself.
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    state_ = home_.Join(".torvelin/state");
    work_ = home_.Join("work/notes-app");
    ASSERT_FALSE(base::MkdirAll(work_, 0755));
    ASSERT_EQ(::chdir(work_.c_str()), 0);
  }
  // Runs before home_ is destroyed, so the process no longer stands inside the temporary home when
  // that goes away.
  void TearDown() override { ASSERT_EQ(::chdir(old_cwd_.c_str()), 0); }

  // Each call starts from default flags and a new tree. The tree writes parsed values into flags_
  // by reference, so without the reset a --json or --ephemeral from one call would still be set in
  // the next. Both are members because the commands refer to flags_ for as long as root_ exists.
  testutil::RunResult Run(std::vector<std::string> args) {
    flags_ = ProjectFlags{};
    root_ = std::make_unique<Command>("torvelin", "test");
    AddProjectCommands(*root_, flags_);
    return RunTree(*root_, std::move(args));
  }

  // Opens the file anew on each call, so the caller sees what the last command wrote. A failed
  // open is recorded as a test failure and gives null.
  std::unique_ptr<project::Registry> OpenRegistry() {
    auto r = project::NewRegistry(state_ + "/projects.json");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? std::move(*r) : nullptr;
  }

  testutil::TempHome home_;
  std::string old_cwd_, state_, work_;
  ProjectFlags flags_;
  std::unique_ptr<Command> root_;
};

// Follows one project through its life with no daemon running: empty list, init, second init, a
// linked neighbour, removal, and registration again after removal.
TEST_F(ProjectCommandTest, OfflineInitListLinkRemove) {
  auto r = Run({"project", "list"});
  EXPECT_EQ(r.Out, "(no projects registered)\n");
  EXPECT_EQ(Run({"project", "list", "--json"}).Out, "[]\n");

  r = Run({"project", "init", "--ephemeral"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const std::string id = project::PathDerivedID(work_);
  EXPECT_EQ(r.Out, "project: initialized " + id + " (none)\n");
  r = Run({"project", "init"});  // again: updated, ephemeral mark cleared, name kept
  EXPECT_EQ(r.Out, "project: updated " + id + "\n");
  auto entry = OpenRegistry()->Get(id);
  ASSERT_TRUE(entry.has_value());
  EXPECT_FALSE(entry->Ephemeral);
  EXPECT_EQ(entry->DisplayName, "notes-app");

  const std::string other = home_.Join("work/checkout");
  ASSERT_FALSE(base::MkdirAll(other, 0755));
  r = Run({"project", "link", "codehost/team/app", other});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "project: linked codehost/team/app \u2192 " + other + "\n");  // no daemon
  // The folder must exist. The failed link leaves the earlier entry alone: the list below still
  // shows codehost/team/app at its first folder.
  r = Run({"project", "link", "codehost/team/app", home_.Join("missing")});
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Err.find("project link: path " + home_.Join("missing") + ": "), std::string::npos);

  r = Run({"project", "list"});
  // Columns are padded to 40 and 5 characters with two spaces between them; the path comes last
  // and is not padded. The linked project has VCS "none" too, since its folder is a plain
  // directory.
  EXPECT_EQ(r.Out,
            fmt::format("{:<40}  {:<5}  {}\n{:<40}  {:<5}  {}\n{:<40}  {:<5}  {}\n", "ID", "VCS",
                        "PATH", "codehost/team/app", "none", other, id, "none", work_));

  // No daemon answers here, so the command does the removal itself, which is why the audit record
  // and the released lock can be checked in the state directory.
  r = Run({"project", "remove", id});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "project: removed " + id + "\n");
  EXPECT_FALSE(OpenRegistry()->Get(id).has_value());
  auto log = base::ReadFile(state_ + "/audit/events.jsonl");
  ASSERT_TRUE(log.has_value());
  EXPECT_NE(log->find("\"project.revoked\""), std::string::npos);
  EXPECT_FALSE(base::ReadFile(state_ + "/torvelind.lock").has_value());  // lock released

  // The user's own command registers a removed identifier again, each time one generation
  // above its tombstone.
  const std::vector<std::vector<std::string>> again = {
      {"project", "add", work_}, {"project", "link", id, work_}, {"project", "init"}};
  // Each round starts with the project removed, registers it by another command and removes it
  // again, so the three commands are tested from the same state.
  for (const auto& args : again) {
    SCOPED_TRACE(args[1]);
    std::vector<project::Tombstone> tombstones = OpenRegistry()->Tombstones();
    // Still one tombstone in later rounds: repeated removals of the same ID do not pile up.
    ASSERT_EQ(tombstones.size(), 1u);
    r = Run(args);
    ASSERT_EQ(r.Code, 0) << r.Err;
    auto back = OpenRegistry()->Get(id);
    ASSERT_TRUE(back.has_value());
    // If the tombstone carries generation 4, for example, the new entry must carry 5, so it can be
    // told apart from the registration that was revoked.
    EXPECT_EQ(back->AuthorizationGeneration, tombstones[0].AuthorizationGeneration + 1);
    ASSERT_EQ(Run({"project", "remove", id}).Code, 0);
  }
}

// The environment variable replaces the default under the home, and --state-dir in turn wins over
// the variable, which is still set when the second command runs.
TEST_F(ProjectCommandTest, StateDirFollowsTheDaemonRule) {
  const std::string other_state = home_.Join("elsewhere");
  ::setenv("TORVELIN_STATE_DIR", other_state.c_str(), 1);
  ASSERT_EQ(Run({"project", "init"}).Code, 0);
  EXPECT_TRUE(base::ReadFile(other_state + "/projects.json").has_value());
  const std::string flag_state = home_.Join("flagged");
  // The flag stands between "project" and "add", so it is accepted by the group and reaches the
  // subcommand.
  ASSERT_EQ(Run({"project", "--state-dir", flag_state, "add", "."}).Code, 0);
  EXPECT_TRUE(base::ReadFile(flag_state + "/projects.json").has_value());
}

// Covers link and remove while a control server answers: link asks it for the fan-out of a new
// project, and remove leaves the work to it.
TEST_F(ProjectCommandTest, ThroughTheDaemon) {
  RefanoutActivity activity;
  activity.Refanouted = 3;
  // Listens on the socket path derived from state_, the same state directory the commands find
  // through the temporary home.
  daemon::ControlServer server(ControlSocketIn(state_), daemon::StatusInfo{}, &activity);
  ASSERT_FALSE(server.Start());
  std::vector<std::string> removed_by_daemon;
  // Stands in for the daemon's removal hook. It refuses one ID to produce an error answer and
  // records each other ID, which proves that the removal went through the server and not through
  // the command's local path.
  server.SetProjectRemover([&](const std::string& id) -> base::Error {
    if (id == "keep/me") return base::NewError("project is pinned");
    removed_by_daemon.push_back(id);
    // Opened for each request, so the hook works on the file as the link command left it.
    auto reg = OpenRegistry();
    audit::FileRecorder recorder(state_ + "/audit");
    return daemon::RevokeProject(*reg, nullptr, nullptr, &recorder, id);
  });

  const std::string dir = home_.Join("work/linked");
  ASSERT_FALSE(base::MkdirAll(dir, 0755));
  auto r = Run({"project", "link", "codehost/team/app", dir});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // The second line appears only because a daemon answered; the offline test gets the first line
  // alone for the same command.
  EXPECT_EQ(r.Out, "project: linked codehost/team/app \u2192 " + dir +
                       "\nproject: materialized 3 pending artifacts to " + dir + "\n");
  EXPECT_EQ(activity.Asked, (std::vector<std::string>{"codehost/team/app"}));
  r = Run({"project", "link", "codehost/team/app", dir});  // known: re-linked, no fan-out asked
  EXPECT_EQ(r.Out, "project: re-linked codehost/team/app \u2192 " + dir + "\n");
  EXPECT_EQ(activity.Asked.size(), 1u);

  r = Run({"project", "remove", "codehost/team/app"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(removed_by_daemon, (std::vector<std::string>{"codehost/team/app"}));
  EXPECT_FALSE(OpenRegistry()->Get("codehost/team/app").has_value());

  // This ID was never registered, yet the daemon's refusal comes back, so remove asks the daemon
  // without first looking for the entry. A refusal is final: the command reports it and does not
  // fall back to a local removal.
  r = Run({"project", "remove", "keep/me"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "error: project: daemon removal failed: project is pinned\n");
  // Stopped while removed_by_daemon still exists. The hook writes to that vector, and since it is
  // declared after server it would be destroyed first.
  server.Stop();
}

// With no answer on the socket, remove may change the registry only if it can take the daemon's
// lock. Here the lock is held, so the command must fail.
TEST_F(ProjectCommandTest, LocalRemoveNeedsTheDaemonLock) {
  ASSERT_EQ(Run({"project", "init"}).Code, 0);
  // A daemon that holds its lock but does not answer on the socket.
  auto lock = daemon::Acquire(state_ + "/torvelind.lock");
  ASSERT_TRUE(lock.has_value());
  auto r = Run({"project", "remove", project::PathDerivedID(work_)});
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Err.find("error: project: daemon control unavailable and running-daemon exclusion "
                       "failed: daemon: lock "),
            std::string::npos)
      << r.Err;
  // The refusal comes before any change, so the entry is still registered.
  EXPECT_TRUE(OpenRegistry()->Get(project::PathDerivedID(work_)).has_value());
  ASSERT_FALSE(lock->Release());
}

// The first part checks refused input, the second a registration with each flag given. "Local" is
// refused because the scope is compared with case.
TEST_F(ProjectCommandTest, AddChecksAndParsesItsFlags) {
  struct Case {
    std::vector<std::string> Args;
    std::string Err;
  };
  testing::WriteFileOrDie(home_.Join("work/file.txt"), "x");
  const Case cases[] = {
      {{"--scope", "Local", "."},
       "error: project add: --scope must be \"local\" or \"global\", got \"Local\"\n"},
      {{home_.Join("work/file.txt")},
       "error: project add: " + home_.Join("work/file.txt") + " is not a directory\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"project", "add"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    auto r = Run(args);
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Err, c.Err);
  }
  // The agent list is split at commas, names are trimmed and empty pieces dropped: " codex ,,
  // kilo," gives "codex" and "kilo". The flags may follow the path, and "." is printed as the full
  // path of the folder.
  auto r = Run({"project", "add", ".", "--scope", "global", "--agents", " codex ,, kilo,"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const std::string id = project::PathDerivedID(work_);
  EXPECT_EQ(r.Out, "project: registered " + id + " (global) -> " + work_ + "\n");
  auto e = OpenRegistry()->Get(id);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Agents, (std::vector<std::string>{"codex", "kilo"}));
  EXPECT_EQ(e->Scope, "global");
  EXPECT_EQ(e->VCS, "none");
}

// A registration that leaves a folder's edits uncarried says so: a global project is not watched,
// and an agent name that no agent answers to (as "claude" for claude-code) keeps the project's
// files from the agent the user meant.
TEST_F(ProjectCommandTest, AddNamesWhatTheDaemonWillNotCarry) {
  const std::string global_note =
      "project add: note: the daemon does not watch a global project's folder";
  // Ends at the parenthesis because the text after it is not pinned here, apart from the check for
  // claude-code below.
  const std::string claude_note = "project add: note: \"claude\" is no built-in agent (";
  struct Case {
    std::vector<std::string> Args;
    bool GlobalNote;
    bool ClaudeNote;
  };
  const Case cases[] = {
      {{"."}, false, false},
      {{".", "--agents", "claude-code,codex"}, false, false},
      {{".", "--agents", "claude,codex"}, false, true},
      {{".", "--scope", "global"}, true, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"project", "add"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    auto r = Run(args);
    // The notes go to the error stream but are not errors: the registration succeeds in each case,
    // even though the same folder is added again each time.
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(r.Err.find(global_note) != std::string::npos, c.GlobalNote) << r.Err;
    EXPECT_EQ(r.Err.find(claude_note) != std::string::npos, c.ClaudeNote) << r.Err;
    // The note must also offer the right name, so the user can correct the command.
    if (c.ClaudeNote) {
      EXPECT_NE(r.Err.find("claude-code"), std::string::npos) << r.Err;
    }
  }
}

// Takes a version 2 file through plan and apply. The plan is tied to the exact input by its
// SHA-256, and apply is given only the hash of the approved plan.
TEST_F(ProjectCommandTest, MigrateV3PlanAndApply) {
  // A version 2 registry whose two entries share one folder.
  const std::string shared = home_.Join("work/shared");
  ASSERT_FALSE(base::MkdirAll(shared, 0755));
  ASSERT_FALSE(base::MkdirAll(state_, 0700));
  // Written by hand, since the hash given to plan must be that of these exact bytes.
  std::string v2 = "{\n  \"version\": \"2\",\n  \"projects\": [";
  const char* ids[] = {"codehost/acme/one", "codehost/acme/two"};
  for (int i = 0; i < 2; ++i) {
    v2 += fmt::format(
        "{}\n    {{\n      \"id\": \"{}\",\n      \"path\": \"{}\",\n      \"vcs\": "
        "\"git\"\n    }}",
        i ? "," : "", ids[i], shared);
  }
  v2 += "\n  ]\n}";
  testing::WriteFileOrDie(state_ + "/projects.json", v2);
  ASSERT_EQ(::chmod((state_ + "/projects.json").c_str(), 0600), 0);
  const std::string input_sha = base::Sha256Hex(v2);
  const std::vector<std::string> plan_args = {
      "project", "migrate-v3",  "plan", "--state-dir", state_, "--expected-input-sha256",
      input_sha, "--retain-id", ids[0], "--remove-id", ids[1]};
  {
    auto daemon_lock = daemon::Acquire(state_ + "/torvelind.lock");  // a running daemon
    ASSERT_TRUE(daemon_lock.has_value());
    auto r = Run(plan_args);
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(
        r.Err.starts_with("error: project: Registry migration requires the daemon to be "
                          "stopped and exclusively locked: "))
        << r.Err;
    // Released so that the same arguments can succeed below; the lock was the only obstacle.
    ASSERT_FALSE(daemon_lock->Release());
  }
  auto r = Run(plan_args);
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Out.find("input-sha256: " + input_sha + "\nplan-sha256: "), std::string::npos);
  // Two entries share one folder, which makes one collision. One ID is retained and one removed,
  // so one project remains and it is active.
  EXPECT_TRUE(r.Out.ends_with("projects=1 active=1 inactive=0 collisions=1 removed=1\n")) << r.Out;
  // "plan-sha256: " is 13 characters long, so the hash starts 13 past the match; a SHA-256 in hex
  // is 64 characters.
  const size_t at = r.Out.find("plan-sha256: ") + 13;
  const std::string plan_sha = r.Out.substr(at, 64);

  r = Run(
      {"project", "migrate-v3", "apply", "--state-dir", state_, "--approve-plan-sha256", plan_sha});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_TRUE(r.Out.starts_with("Registry v3 installed: " + state_ + "/projects.json\n")) << r.Out;
  // The entry given to --remove-id is now counted as a tombstone, where the plan counted it as
  // removed.
  EXPECT_TRUE(r.Out.ends_with("projects=1 active=1 inactive=0 collisions=1 tombstones=1\n"))
      << r.Out;
  EXPECT_TRUE(OpenRegistry()->Get(ids[0]).has_value());
  EXPECT_FALSE(base::ReadFile(state_ + "/torvelind.lock").has_value());  // lock released

  // The trailing slash alone makes the path unclean, so it is refused although it names the same
  // directory.
  r = Run({"project", "migrate-v3", "plan", "--state-dir", state_ + "/"});
  EXPECT_EQ(r.Err, "error: project: migration --state-dir must be clean and absolute\n");
}

}  // namespace
}  // namespace torvelin::cli
