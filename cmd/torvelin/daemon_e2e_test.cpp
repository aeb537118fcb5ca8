// `daemon serve` end to end: the built program in a temporary HOME holding Claude Code and Codex
// trees, driven through its files, its control socket and signals.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/daemon/control.h"
#include "internal/pausestate/pause_store.h"
#include "internal/project/registry.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace torvelin::cli {
namespace {

using namespace std::chrono_literals;
using testing::ReadFileOrDie;
using testing::WriteFileOrDie;

#ifdef TV_TORVELIN_BIN
constexpr const char* kProgram = TV_TORVELIN_BIN;
#else
constexpr const char* kProgram = "";
#endif

// Polls cond every 20 ms until it holds or the deadline passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 20s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

std::string readOr(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : std::string();
}

std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

bool exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

struct Proc {
  pid_t pid = -1;
  std::string err_path;
  int status = 0;
  bool reaped = false;

  // Waits (with a deadline) for the process to end; false when it did not.
  bool Wait(std::chrono::milliseconds deadline = 20s) {
    return eventually(
        [&] {
          if (reaped) return true;
          pid_t r = waitpid(pid, &status, WNOHANG);
          if (r == pid) reaped = true;
          return reaped;
        },
        deadline);
  }
  std::string Err() const { return readOr(err_path); }
  ~Proc() {
    if (pid > 0 && !reaped) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
};

class DaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(kProgram).empty() || !exists(kProgram)) GTEST_SKIP() << "torvelin not built";
    home_ = testing::RealPath(tmp_.path()) + "/home";
    work_ = home_ + "/work";
    for (const char* d : {"/.claude/projects", "/.claude/skills", "/.codex/sessions",
                          "/.codex/memories", "/work", "/.torvelin/state"}) {
      ASSERT_FALSE(base::MkdirAll(home_ + d, 0700));
    }
    WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nBe brief.\n");
    WriteFileOrDie(home_ + "/.codex/AGENTS.md", "# Codex instructions\n");
    WriteFileOrDie(home_ + "/.codex/config.toml", "model = \"o4\"\n");
    // Fan-out on for both agents, and one rule that routes everything.
    WriteFileOrDie(state("config.json"), R"({"sync":{"all":true}})");
    WriteFileOrDie(home_ + "/.torvelin/rules.toml", "[[sync.rules]]\nname = \"all\"\n");
  }

  std::string state(const std::string& rel) const { return home_ + "/.torvelin/state/" + rel; }
  std::string logText() const { return readOr(home_ + "/.torvelin/logs/torvelind.log"); }
  // Index of the log line with that message, or npos.
  size_t logPos(const std::string& msg) const {
    return logText().find("\"msg\":\"" + msg + "\"");
  }

  std::unique_ptr<Proc> Start(std::vector<std::string> extra_env = {}) {
    std::vector<std::string> args{kProgram, "daemon", "serve", "--dir", work_, "--no-initial-backup",
                                  "--quiet", "100ms", "--project-scan-interval", "0"};
    std::vector<std::string> env{"HOME=" + home_, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto p = std::make_unique<Proc>();
    p->err_path = tmp_.Join("stderr-" + std::to_string(++starts_));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, p->err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&p->pid, kProgram, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    return p;
  }

  // Starts a daemon and waits until it logs "daemon ready".
  std::unique_ptr<Proc> StartReady(std::vector<std::string> extra_env = {}) {
    size_t before = countReady();
    auto p = Start(std::move(extra_env));
    bool ready = eventually([&] { return countReady() > before || waitpid(p->pid, nullptr, WNOHANG) != 0; });
    EXPECT_TRUE(ready && countReady() > before) << p->Err() << logText();
    return p;
  }
  size_t countReady() const {
    std::string t = logText();
    size_t n = 0;
    for (size_t i = t.find("\"msg\":\"daemon ready\""); i != std::string::npos;
         i = t.find("\"msg\":\"daemon ready\"", i + 1)) {
      ++n;
    }
    return n;
  }

  std::vector<base::JsonValue> Suppressions() {
    daemon::Request req;
    req.Command = "status";
    auto r = daemon::SendCommandWithTimeout(state("torvelind.sock"), 5s, req);
    if (!r || !r->OK) return {};
    const base::JsonValue* s = r->Data.Find("syncSuppressions");
    if (s == nullptr || !s->IsArray()) return {};
    return s->Items();
  }

  testing::TempDir tmp_;
  std::string home_;
  std::string work_;
  int starts_ = 0;
};

TEST_F(DaemonE2E, MemoryEditReachesCodexAndShutdownFollowsItsOrder) {
  auto d = StartReady();
  const std::string agents = home_ + "/.codex/AGENTS.md";
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nDeploy on Fridays: never.\n");
  EXPECT_TRUE(eventually([&] { return readOr(agents).find("Deploy on Fridays: never.") != std::string::npos; }))
      << readOr(agents) << logText();

  // A second daemon on the same state directory exits with the lock's text.
  auto second = Start();
  ASSERT_TRUE(second->Wait());
  EXPECT_TRUE(WIFEXITED(second->status) && WEXITSTATUS(second->status) == 1) << second->status;
  EXPECT_EQ(second->Err(), "error: daemon: lock " + state("torvelind.lock") + " held by pid " +
                               std::to_string(d->pid) + "\n");

  ASSERT_EQ(kill(d->pid, SIGTERM), 0);
  ASSERT_TRUE(d->Wait());
  EXPECT_TRUE(WIFEXITED(d->status) && WEXITSTATUS(d->status) == 0) << d->status << d->Err();
  size_t ready = logPos("daemon ready"), stopping = logPos("daemon stopping");
  ASSERT_NE(stopping, std::string::npos) << logText();
  EXPECT_LT(ready, stopping);
  // The control server stopped (its socket is gone) and the lock was released.
  EXPECT_FALSE(exists(state("torvelind.sock")));
  EXPECT_FALSE(exists(state("torvelind.lock")));
}

TEST_F(DaemonE2E, PauseHoldsTheFanOutUntilResumed) {
  auto d = StartReady();
  pausestate::Store pauses(pausestate::DefaultPath(home_ + "/.torvelin/state"));
  ASSERT_FALSE(pauses.PauseGlobal(base::Duration::zero()));
  const std::string agents = home_ + "/.codex/AGENTS.md";
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nPaused edit.\n");
  // The daemon records the withheld write as "paused" and leaves Codex alone.
  EXPECT_TRUE(eventually([&] {
    for (const base::JsonValue& s : Suppressions()) {
      const base::JsonValue* r = s.Find("reason");
      if (r != nullptr && r->AsString() == "paused") return true;
    }
    return false;
  })) << logText();
  EXPECT_EQ(readOr(agents).find("Paused edit."), std::string::npos);

  ASSERT_FALSE(pauses.ResumeGlobal());
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nResumed edit.\n");
  EXPECT_TRUE(eventually([&] { return readOr(agents).find("Resumed edit.") != std::string::npos; }))
      << logText();
}

// Without rules every write is withheld; rules added later take effect through a reload.
TEST_F(DaemonE2E, RulesAddedLaterApplyOnReload) {
  ASSERT_EQ(unlink((home_ + "/.torvelin/rules.toml").c_str()), 0);
  auto d = StartReady();
  const std::string agents = home_ + "/.codex/AGENTS.md";
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nNo rule yet.\n");
  EXPECT_TRUE(eventually([&] {
    for (const base::JsonValue& s : Suppressions()) {
      const base::JsonValue* r = s.Find("reason");
      if (r != nullptr && r->AsString() == "no_rules_configured") return true;
    }
    return false;
  })) << logText();
  EXPECT_EQ(readOr(agents).find("No rule yet."), std::string::npos);

  WriteFileOrDie(home_ + "/.torvelin/rules.toml", "[[sync.rules]]\nname = \"all\"\n");
  WriteFileOrDie(state("config.json"), R"({"sync":{"all":true},"logLevel":"debug"})");
  daemon::Request req;
  req.Command = "reload";
  auto r = daemon::SendCommandWithTimeout(state("torvelind.sock"), 5s, req);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->OK) << r->Error;
  EXPECT_NE(r->Data.AsString().find("  config.json hot fields applied: logLevel\n"),
            std::string::npos)
      << r->Data.AsString();
  EXPECT_NE(r->Data.AsString().find("  rules engine rebuilt (1 rules"), std::string::npos)
      << r->Data.AsString();
  // A second reload finds the same rules.
  r = daemon::SendCommandWithTimeout(state("torvelind.sock"), 5s, req);
  ASSERT_TRUE(r && r->OK);
  EXPECT_NE(r->Data.AsString().find("  config.json: no hot-field changes\n"), std::string::npos);
  EXPECT_NE(r->Data.AsString().find("  rules engine rebuilt (1 rules, unchanged)"),
            std::string::npos)
      << r->Data.AsString();

  // The reload's backfill and the start's reconciliation write the agents' memories into each
  // other; the next edit comes after them. (An edit saved while the daemon writes a file it never
  // wrote before can still be overwritten: see the engine's destination check.)
  EXPECT_TRUE(eventually([&] {
    std::string log = logText();
    return log.find("fan-out backfill complete (rules changed via reload)") != std::string::npos &&
           log.find("fan-out backfill complete (start-up reconciliation)") != std::string::npos;
  })) << logText();
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nRouted now.\n");
  EXPECT_TRUE(eventually([&] { return readOr(agents).find("Routed now.") != std::string::npos; }))
      << logText();
}

// The backfill hook: a scope other than local is refused; a dry run answers the plan.
TEST_F(DaemonE2E, BackfillHookPlansAndRefusesCloudScope) {
  auto d = StartReady();
  daemon::Request req;
  req.Command = "backfill";
  req.Scope = "cloud";
  req.DryRun = true;
  auto r = daemon::SendCommandWithTimeout(state("torvelind.sock"), 5s, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->OK);
  EXPECT_NE(r->Error.find("cloud backfill is disabled"), std::string::npos) << r->Error;
  req.Scope = "";
  req.Depth = 3;
  r = daemon::SendCommandWithTimeout(state("torvelind.sock"), 5s, req);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->OK) << r->Error;
  const base::JsonValue* dry = r->Data.Find("dryRun");
  ASSERT_NE(dry, nullptr);
  EXPECT_TRUE(dry->AsBool());
}

// Whether any file of the tree holds text (the store keeps memory content as JSON text).
bool treeHolds(const std::string& root, const std::string& text) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && readOr(it->path().string()).find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A project removed through the control socket loses its watcher: an edit in its folder is no
// longer imported, while an edit elsewhere (made after it) still is, so the absence is not
// slowness.
TEST_F(DaemonE2E, ProjectRemovedThroughTheSocketLosesItsWatcher) {
  const std::string proj = home_ + "/proj";
  ASSERT_FALSE(base::MkdirAll(proj, 0700));
  WriteFileOrDie(proj + "/CLAUDE.md", "# Project\n");
  {
    auto reg = project::NewRegistry(state("projects.json"));
    ASSERT_TRUE(reg) << reg.error().Message();
    project::Entry e;
    e.ID = "proj-e2e";
    e.Path = proj;
    e.DisplayName = "proj";
    e.Scope = "local";
    e.VCS = "none";
    ASSERT_FALSE((*reg)->AddOrUpdate(e));
  }
  auto d = StartReady();
  ASSERT_TRUE(eventually([&] { return logPos("seed-watching registered local project") != std::string::npos; }))
      << logText();
  const std::string store = home_ + "/.torvelin/store";
  WriteFileOrDie(proj + "/CLAUDE.md", "# Project\n\nWatched-edit-7f3a.\n");
  ASSERT_TRUE(eventually([&] { return treeHolds(store, "Watched-edit-7f3a."); })) << logText();

  daemon::Request remove;
  remove.Command = "project-remove";
  remove.ProjectID = "proj-e2e";
  auto r = daemon::SendCommandWithTimeout(state("torvelind.sock"), 5s, remove);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->OK) << r->Error;

  WriteFileOrDie(proj + "/CLAUDE.md", "# Project\n\nUnwatched-edit-9c1d.\n");
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nLater-edit-5b2e.\n");
  const std::string agents = home_ + "/.codex/AGENTS.md";
  ASSERT_TRUE(eventually([&] { return readOr(agents).find("Later-edit-5b2e.") != std::string::npos; }))
      << logText();
  EXPECT_TRUE(treeHolds(store, "Later-edit-5b2e."));
  EXPECT_FALSE(treeHolds(store, "Unwatched-edit-9c1d.")) << logText();
}

// With the remote plug-in switched off none of the remote stack exists: no identity folder, no
// device identifier, no sync evidence, and the stack's control hooks answer that they are
// unavailable. A plug-in that is configured and on is only logged in this build.
TEST_F(DaemonE2E, NoRemoteStackWithoutAnEnabledPlugin) {
  WriteFileOrDie(state("config.json"),
                 R"({"sync":{"all":true},"remote":{"executable":"/opt/relay/plugin","enabled":false}})");
  {
    auto d = StartReady();
    daemon::Request status;
    status.Command = "status";
    status.IncludeSyncEvidence = true;
    auto r = daemon::SendCommandWithTimeout(state("torvelind.sock"), 5s, status);
    ASSERT_TRUE(r && r->OK);
    EXPECT_EQ(r->Data.Find("localDeviceId"), nullptr);
    EXPECT_EQ(r->Data.Find("syncEvidence"), nullptr);
    struct Case {
      const char* command;
      const char* answer;
    } cases[] = {{"generation-activation-request", "generation activation driver unavailable"},
                 {"device-transition-submit", "device transition service unavailable"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.command);
      daemon::Request req;
      req.Command = c.command;
      req.PlanBlob = {1};
      auto a = daemon::SendCommandWithTimeout(state("torvelind.sock"), 5s, req);
      ASSERT_TRUE(a);
      EXPECT_FALSE(a->OK);
      EXPECT_EQ(a->Error, c.answer);
    }
    EXPECT_EQ(logText().find("\"msg\":\"remote:"), std::string::npos) << logText();
    ASSERT_EQ(kill(d->pid, SIGTERM), 0);
    ASSERT_TRUE(d->Wait());
  }
  EXPECT_FALSE(exists(state("identity")));

  WriteFileOrDie(state("config.json"),
                 R"({"sync":{"all":true},"remote":{"executable":"/opt/relay/plugin"}})");
  auto d = StartReady();
  EXPECT_NE(logPos("remote: sync with other devices is not part of this build; running local only"),
            std::string::npos);
  EXPECT_FALSE(exists(state("identity")));
}

// A reload that changes a snapshot cadence in config.json applies it to the running engine.
TEST_F(DaemonE2E, ReloadAppliesTheSnapshotCadenceLive) {
  auto d = StartReady();
  WriteFileOrDie(state("config.json"), R"({"sync":{"all":true},"snapshotCadenceMemory":3})");
  daemon::Request req;
  req.Command = "reload";
  auto r = daemon::SendCommandWithTimeout(state("torvelind.sock"), 5s, req);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->OK) << r->Error;
  EXPECT_NE(r->Data.AsString().find("  config.json hot fields applied: snapshotCadence\n"),
            std::string::npos)
      << r->Data.AsString();
  EXPECT_NE(logPos("snapshotCadence hot-reload applied"), std::string::npos);
}

// Root acting for another user (sudo) is refused before anything is written; a plain root login
// (the other tests, when run as root) serves.
TEST_F(DaemonE2E, RootStartedThroughSudoIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs an effective uid of 0";
  auto d = Start({"SUDO_UID=" + std::to_string(getuid() + 4242)});
  ASSERT_TRUE(d->Wait());
  EXPECT_TRUE(WIFEXITED(d->status) && WEXITSTATUS(d->status) == 1) << d->status;
  EXPECT_EQ(d->Err(),
            "error: torvelin daemon: refusing to run elevated/as administrator; run as your "
            "normal user\n");
  EXPECT_FALSE(exists(state("torvelind.lock")));
  EXPECT_FALSE(exists(home_ + "/.torvelin/logs"));
}

TEST_F(DaemonE2E, NotifySocketSeesReadyThenStopping) {
  std::string path = tmp_.Join("notify.sock");
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto recvLine = [&] {
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };

  auto d = StartReady({"NOTIFY_SOCKET=" + path});
  EXPECT_EQ(recvLine(), "READY=1");
  ASSERT_EQ(kill(d->pid, SIGTERM), 0);
  EXPECT_EQ(recvLine(), "STOPPING=1");
  ASSERT_TRUE(d->Wait());
  EXPECT_TRUE(WIFEXITED(d->status) && WEXITSTATUS(d->status) == 0) << d->Err();
  EXPECT_NE(logPos("SCM requested stop"), std::string::npos);
  EXPECT_LT(logPos("daemon ready"), logPos("daemon stopping"));
  close(fd);
}

TEST_F(DaemonE2E, CodexSessionBecomesClaudeSession) {
  auto cc = adapter::claudecode::Adapter::New();
  if (adapter::Extension<adapter::ConversationSessionTarget>(*cc) == nullptr) {
    GTEST_SKIP() << "the Claude Code adapter does not write native sessions in this build";
  }
  auto d = StartReady();
  const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  std::string dir = home_ + "/.codex/sessions/2026/12/18";
  ASSERT_FALSE(base::MkdirAll(dir, 0700));
  std::string rollout =
      R"({"timestamp":"2026-12-18T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
      R"(","timestamp":"2026-12-18T10:00:00.000Z","cwd":")" + work_ +
      R"(","originator":"codex_cli_rs","cli_version":"0.50.0","instructions":null,"source":"cli","model_provider":"openai"}})" "\n"
      R"({"timestamp":"2026-12-18T10:00:01.000Z","type":"event_msg","payload":{"type":"user_message","message":"Where is the deploy script?","images":[]}})" "\n"
      R"({"timestamp":"2026-12-18T10:00:01.001Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Where is the deploy script?"}]}})" "\n"
      R"({"timestamp":"2026-12-18T10:00:02.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"In scripts/deploy.sh."}]}})" "\n";
  WriteFileOrDie(dir + "/rollout-2026-12-18T10-00-00-" + id + ".jsonl", rollout);
  // A Claude Code transcript carrying the conversation appears under the project's folder.
  const std::string projects = home_ + "/.claude/projects";
  EXPECT_TRUE(eventually([&] {
    for (const std::string& enc : dirNames(projects)) {
      for (const std::string& f : dirNames(projects + "/" + enc)) {
        if (f.ends_with(".jsonl") &&
            readOr(projects + "/" + enc + "/" + f).find("In scripts/deploy.sh.") !=
                std::string::npos) {
          return true;
        }
      }
    }
    return false;
  })) << logText();
}

// Killed while the change is on its way (settling, imported or being written), a restarted
// daemon still brings the agents in step.
TEST_F(DaemonE2E, KilledDuringFanOutThenRestartedEndsInStep) {
  auto d = StartReady();
  if (logPos("initial reconciliation scan starting") == std::string::npos) {
    GTEST_SKIP() << "the engine has no initial reconciliation scan in this build";
  }
  const std::string agents = home_ + "/.codex/AGENTS.md";
  const std::string events = home_ + "/.torvelin/store/events";
  auto eventFiles = [&] {
    size_t n = 0;
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
      for (const std::string& name : dirNames(dir)) {
        std::string p = dir + "/" + name;
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          walk(p);
        } else {
          n += static_cast<size_t>(st.st_size);
        }
      }
    };
    walk(events);
    return n;
  };
  // The edit comes after the start's own writes into the agents.
  ASSERT_TRUE(eventually([&] {
    return logPos("fan-out backfill complete (start-up reconciliation)") != std::string::npos;
  })) << logText();
  const size_t before = eventFiles();
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nWritten before the kill.\n");
  // Killed the moment the change reaches the store's event log, while its fan-out runs.
  eventually([&] { return eventFiles() > before; }, 5s);
  ASSERT_EQ(kill(d->pid, SIGKILL), 0);
  ASSERT_TRUE(d->Wait());
  auto again = StartReady();
  EXPECT_TRUE(eventually(
      [&] { return readOr(agents).find("Written before the kill.") != std::string::npos; }))
      << logText();
  ASSERT_EQ(kill(again->pid, SIGTERM), 0);
  ASSERT_TRUE(again->Wait());
}

}  // namespace
}  // namespace torvelin::cli
