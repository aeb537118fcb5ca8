// `daemon serve` end to end: the built program in a temporary HOME holding Claude Code and Codex
// trees, driven through its files, its control socket and signals.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/torvelin/daemon_proc_test_util.h"
#include "internal/agents/registry.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/daemon/control.h"
#include "internal/nativebackup/snapshot_test_util.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/pausestate/pause_store.h"
#include "internal/plugin/compiledtrust/compiled_trust.h"
#include "internal/plugin/remotemanifest/signer_test_util.h"
#include "internal/plugin/truststate/store.h"
#include "internal/project/registry.h"
#include "internal/remote/bridge/inbound_test_util.h"
#include "internal/remote/outbound/outbox_test_util.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"
#include "testing/fakeadapter/fakeadapter.h"
#include "testing/fakeremote/relay.h"
#include "testing/spawn.h"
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

std::vector<std::string> DirNames(const std::string& dir) {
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

bool Exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

using Proc = DaemonProc;

class DaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(kProgram).empty() || !Exists(kProgram)) GTEST_SKIP() << "torvelin not built";
    home_ = testing::RealPath(tmp_.path()) + "/home";
    work_ = home_ + "/work";
    for (const char* d : {"/.claude/projects", "/.claude/skills", "/.codex/sessions",
                          "/.codex/memories", "/work", "/.torvelin/state"}) {
      ASSERT_FALSE(base::MkdirAll(home_ + d, 0700));
    }
    // Both memories start in step: a first start with two different texts holds a conflict.
    WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nBe brief.\n");
    WriteFileOrDie(home_ + "/.codex/AGENTS.md", "# Global instructions\n\nBe brief.\n");
    WriteFileOrDie(home_ + "/.codex/config.toml", "model = \"o4\"\n");
    // Fan-out on for both agents, and one rule that routes everything.
    WriteFileOrDie(State("config.json"), R"({"sync":{"all":true}})");
    WriteFileOrDie(home_ + "/.torvelin/rules.toml", "[[sync.rules]]\nname = \"all\"\n");
  }

  std::string State(const std::string& rel) const { return home_ + "/.torvelin/state/" + rel; }
  std::string LogText() const { return ReadOr(home_ + "/.torvelin/logs/torvelind.log"); }
  // Index of the log line with that message, or npos.
  size_t LogPos(const std::string& msg) const { return LogText().find("\"msg\":\"" + msg + "\""); }

  // initial_backup: the native safety gate on (the other tests keep it off, as it only adds a
  // snapshot of each agent to their start-up).
  std::unique_ptr<Proc> Start(std::vector<std::string> extra_env = {},
                              bool initial_backup = false) {
    std::vector<std::string> args{program_, "daemon",  "serve", "--dir",
                                  work_,    "--quiet", "100ms", "--project-scan-interval",
                                  "0"};
    if (!initial_backup) args.push_back("--no-initial-backup");
    std::vector<std::string> env{"HOME=" + home_, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto p = std::make_unique<Proc>();
    p->ErrPath = tmp_.Join("stderr-" + std::to_string(++starts_));
    p->PID = testing::SpawnRedirected(std::move(args), std::move(env), "/dev/null", p->ErrPath);
    EXPECT_GT(p->PID, 0);
    return p;
  }

  // Starts a daemon and waits until it logs "daemon ready" and its start-up scan has ended: an
  // edit the test makes while that scan still reads the agents' files would meet them as a first
  // start with two different texts (a conflict), not as an edit after the start. The writes of
  // the start-up that follow the scan are not waited for: an edit made meanwhile is carried.
  std::unique_ptr<Proc> StartReady(std::vector<std::string> extra_env = {},
                                   bool initial_backup = false) {
    size_t before = CountReady();
    size_t scans_before = CountScansEnded();
    auto p = Start(std::move(extra_env), initial_backup);
    // The safety pass copies and syncs every agent's files before the engine starts: on a loaded
    // machine that alone can take longer than a plain start.
    bool ready = Eventually(
        [&] {
          return (CountReady() > before && CountScansEnded() > scans_before) ||
                 waitpid(p->PID, nullptr, WNOHANG) != 0;
        },
        initial_backup ? 90s : 20s);
    EXPECT_TRUE(ready && CountReady() > before) << p->Err() << LogText();
    return p;
  }
  size_t CountMsg(const std::string& prefix) const {
    std::string t = LogText();
    const std::string key = "\"msg\":\"" + prefix;
    size_t n = 0;
    for (size_t i = t.find(key); i != std::string::npos; i = t.find(key, i + 1)) ++n;
    return n;
  }
  size_t CountReady() const { return CountMsg("daemon ready\""); }
  size_t CountScansEnded() const {
    return CountMsg("initial reconciliation scan complete\"") +
           CountMsg("initial reconciliation scan failed\"");
  }

  // What `torvelin status --json` prints.
  std::string StatusJson(const std::vector<std::string>& extra = {}) {
    const std::string out = tmp_.Join("status-" + std::to_string(++status_runs_) + ".json");
    std::vector<std::string> args{program_, "status", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env{"HOME=" + home_, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    const pid_t pid = testing::SpawnRedirected(std::move(args), std::move(env), out, "/dev/null");
    EXPECT_GT(pid, 0);
    int st = 0;
    waitpid(pid, &st, 0);
    return ReadOr(out);
  }

  // Whether the daemon's status holds a suppression for reason.
  bool HasSuppression(const std::string& reason) {
    for (const base::JsonValue& s : Suppressions()) {
      const base::JsonValue* r = s.Find("reason");
      if (r != nullptr && r->AsString() == reason) return true;
    }
    return false;
  }

  // Runs the program with args in the test's home; its exit status.
  int Run(const std::string& args) {
    return testing::RunCommand("HOME='" + home_ + "' '" + program_ + "' " + args +
                               " >/dev/null 2>&1");
  }

  std::vector<base::JsonValue> Suppressions() {
    daemon::Request req;
    req.Command = "status";
    auto r = daemon::SendCommandWithTimeout(State("torvelind.sock"), 5s, req);
    if (!r || !r->OK) return {};
    const base::JsonValue* s = r->Data.Find("syncSuppressions");
    if (s == nullptr || !s->IsArray()) return {};
    return s->Items();
  }

  // A Codex session of one question and its answer, in today's session folder.
  void WriteCodexRollout(const std::string& id, const std::string& answer) {
    std::string dir = home_ + "/.codex/sessions/2026/12/18";
    ASSERT_FALSE(base::MkdirAll(dir, 0700));
    std::string rollout =
        R"({"timestamp":"2026-12-18T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
        R"(","timestamp":"2026-12-18T10:00:00.000Z","cwd":")" + work_ +
        R"(","originator":"codex_cli_rs","cli_version":"0.50.0","instructions":null,"source":"cli","model_provider":"openai"}})"
        "\n"
        R"({"timestamp":"2026-12-18T10:00:01.000Z","type":"event_msg","payload":{"type":"user_message","message":"Where is the deploy script?","images":[]}})"
        "\n"
        R"({"timestamp":"2026-12-18T10:00:01.001Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Where is the deploy script?"}]}})"
        "\n"
        R"({"timestamp":"2026-12-18T10:00:02.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
        answer +
        R"("}]}})"
        "\n";
    WriteFileOrDie(dir + "/rollout-2026-12-18T10-00-00-" + id + ".jsonl", rollout);
  }

  testing::TempDir tmp_;
  std::string program_ = kProgram;  // the program the daemon and status commands run
  std::string home_;
  std::string work_;
  int starts_ = 0;
  int status_runs_ = 0;
};

TEST_F(DaemonE2E, MemoryEditReachesCodexAndShutdownFollowsItsOrder) {
  auto d = StartReady();
  const std::string agents = home_ + "/.codex/AGENTS.md";
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md",
                 "# Global instructions\n\nDeploy on Fridays: never.\n");
  EXPECT_TRUE(Eventually([&] {
    return ReadOr(agents).find("Deploy on Fridays: never.") != std::string::npos;
  })) << ReadOr(agents)
      << LogText();

  // A second daemon on the same state directory exits with the lock's text.
  auto second = Start();
  ASSERT_TRUE(second->Wait());
  EXPECT_TRUE(WIFEXITED(second->Status) && WEXITSTATUS(second->Status) == 1) << second->Status;
  EXPECT_EQ(second->Err(), "error: daemon: lock " + State("torvelind.lock") + " held by pid " +
                               std::to_string(d->PID) + "\n");

  ASSERT_EQ(kill(d->PID, SIGTERM), 0);
  ASSERT_TRUE(d->Wait());
  EXPECT_TRUE(WIFEXITED(d->Status) && WEXITSTATUS(d->Status) == 0) << d->Status << d->Err();
  size_t ready = LogPos("daemon ready"), stopping = LogPos("daemon stopping");
  ASSERT_NE(stopping, std::string::npos) << LogText();
  EXPECT_LT(ready, stopping);
  // The control server stopped (its socket is gone) and the lock was released.
  EXPECT_FALSE(Exists(State("torvelind.sock")));
  EXPECT_FALSE(Exists(State("torvelind.lock")));
}

// Codex settings that do not parse stop its MCP sync: the log says so once and the status says
// which agent and what to do, not only `status --json`'s last errors.
TEST_F(DaemonE2E, SettingsThatDoNotParseAreLoggedAndShown) {
  WriteFileOrDie(home_ + "/.codex/config.toml", "model = \"o4\"\n[mcp_servers.x\n");
  auto d = StartReady();
  EXPECT_TRUE(Eventually([&] {
    return LogText().find("\"msg\":\"agent file refused\",\"agent\":\"codex\"") !=
           std::string::npos;
  })) << LogText();
  std::string out;
  ASSERT_EQ(testing::RunCommand(
                "env -i PATH=/usr/bin:/bin HOME='" + home_ + "' '" + program_ + "' status", &out),
            0);
  EXPECT_NE(out.find("  Sync: codex \u2014 An agent file was not read"), std::string::npos) << out;
  ASSERT_EQ(kill(d->PID, SIGTERM), 0);
  ASSERT_TRUE(d->Wait());
  size_t told = 0;
  for (size_t at = LogText().find("\"msg\":\"agent file refused\",\"agent\":\"codex\"");
       at != std::string::npos;
       at = LogText().find("\"msg\":\"agent file refused\",\"agent\":\"codex\"", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1u) << LogText();
}

// Agent files the reader refuses, made while the daemon runs: each is logged once as "agent file
// refused", shown once in `status` (text and --json) with its remedy, and nothing of it (nor a
// deletion of the file it replaced) is written into the other agent.
struct RefusedFileCase {
  const char* Name;
  const char* Agent;
  const char* Path;                     // the refused file, under the home
  void (*Make)(const std::string& at);  // puts the file at `at`
  bool NeedsRoot = false;
  bool BeforeStart = false;  // made before the daemon starts (its first walk finds it)
};

void PrintTo(const RefusedFileCase& c, std::ostream* os) { *os << c.Name; }

class DaemonRefusedFileE2E : public DaemonE2E,
                             public ::testing::WithParamInterface<RefusedFileCase> {};

void Unlink(const std::string& at) { ASSERT_EQ(::unlink(at.c_str()), 0) << at; }

const RefusedFileCase kRefusedFileCases[] = {
    {"Fifo", "claude-code", "/.claude/CLAUDE.md",
     [](const std::string& at) {
       Unlink(at);
       ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
     }},
    {"Socket", "claude-code", "/.claude/CLAUDE.md",
     [](const std::string& at) {
       Unlink(at);
       int fd = socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un sa{};
       sa.sun_family = AF_UNIX;
       ASSERT_LT(at.size(), sizeof sa.sun_path);
       at.copy(sa.sun_path, at.size());
       EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << at;
       close(fd);
     }},
    {"CharDevice", "claude-code", "/.claude/CLAUDE.md",
     [](const std::string& at) {
       Unlink(at);
       ASSERT_EQ(mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
     },
     true},
    {"LinkToDevNull", "codex", "/.codex/AGENTS.md",
     [](const std::string& at) {
       Unlink(at);
       ASSERT_EQ(symlink("/dev/null", at.c_str()), 0);
     }},
    {"LinkToDevZero", "claude-code", "/.claude/CLAUDE.md",
     [](const std::string& at) {
       Unlink(at);
       ASSERT_EQ(symlink("/dev/zero", at.c_str()), 0);
     }},
    {"SkillFolderLinkedOutsideHome", "claude-code", "/.claude/skills/deploy",
     [](const std::string& at) {
       const std::string outside = at.substr(0, at.rfind("/home/")) + "/outside-skill";
       ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0) << outside;
       WriteFileOrDie(outside + "/SKILL.md", "---\nname: deploy\ndescription: d\n---\nsecret\n");
       ASSERT_EQ(symlink(outside.c_str(), at.c_str()), 0);
     },
     false, true},
    {"DeeplyNestedClaudeJson", "claude-code", "/.claude.json",
     [](const std::string& at) {
       WriteFileOrDie(at, "{\"mcpServers\":{\"x\":" + std::string(20000, '[') +
                              std::string(20000, ']') + "}}");
     }},
};

TEST_P(DaemonRefusedFileE2E, IsLoggedOnceAndShownInStatus) {
  const RefusedFileCase& c = GetParam();
  if (c.NeedsRoot && geteuid() != 0) GTEST_SKIP() << "mknod needs root";
  const std::string codex_memory = ReadOr(home_ + "/.codex/AGENTS.md");
  const std::string claude_memory = ReadOr(home_ + "/.claude/CLAUDE.md");
  if (c.BeforeStart) c.Make(home_ + c.Path);
  auto d = StartReady();
  if (!c.BeforeStart) c.Make(home_ + c.Path);
  const std::string told = std::string("\"msg\":\"agent file refused\",\"agent\":\"") + c.Agent +
                           "\",\"path\":\"~" + c.Path + "\"";
  EXPECT_TRUE(Eventually([&] { return LogText().find(told) != std::string::npos; })) << LogText();

  std::string out;
  ASSERT_EQ(testing::RunCommand(
                "env -i PATH=/usr/bin:/bin HOME='" + home_ + "' '" + program_ + "' status", &out),
            0);
  const std::string line = std::string("  Sync: ") + c.Agent + " \u2014 An agent file was not read";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
  EXPECT_NE(out.find("torvelin daemon logs"), std::string::npos) << out;
  const std::string json = StatusJson();
  auto status = base::ParseJson(json);
  ASSERT_TRUE(status.has_value()) << json;
  size_t rows = 0;
  const base::JsonValue* info = status->Find("daemonInfo");
  ASSERT_NE(info, nullptr) << json;
  if (const base::JsonValue* s = info->Find("syncSuppressions"); s != nullptr) {
    for (const auto& e : s->Items()) {
      const base::JsonValue* agent = e.Find("agent");
      const base::JsonValue* reason = e.Find("reason");
      const base::JsonValue* remedy = e.Find("remedy");
      if (agent != nullptr && agent->AsString() == c.Agent && reason != nullptr &&
          reason->AsString() == "native_file_refused") {
        ++rows;
        EXPECT_TRUE(remedy != nullptr && !remedy->AsString().empty()) << json;
      }
    }
  }
  EXPECT_EQ(rows, 1u) << json;

  ASSERT_EQ(kill(d->PID, SIGTERM), 0);
  ASSERT_TRUE(d->Wait());
  const std::string log = LogText();
  size_t times = 0;
  for (size_t i = log.find(told); i != std::string::npos; i = log.find(told, i + 1)) ++times;
  EXPECT_EQ(times, 1u) << log;
  if (std::string(c.Agent) == "claude-code") {
    EXPECT_EQ(ReadOr(home_ + "/.codex/AGENTS.md"), codex_memory);
    EXPECT_FALSE(Exists(home_ + "/.codex/skills/deploy"));
  } else {
    EXPECT_EQ(ReadOr(home_ + "/.claude/CLAUDE.md"), claude_memory);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DaemonRefusedFileE2E, ::testing::ValuesIn(kRefusedFileCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The libraries that only some commands need (libcurl for the update check, libarchive for
// `backup`) are opened by those commands: a running daemon has mapped none of them, nor the
// many libraries they bring.
TEST_F(DaemonE2E, DaemonMapsNoLibraryThatOnlySomeCommandsNeed) {
  auto d = StartReady();
  const std::string maps = ReadOr("/proc/" + std::to_string(d->PID) + "/maps");
  ASSERT_NE(maps.find("/libc.so"), std::string::npos) << maps;
  for (const char* lib : {"/libcurl.so", "/libarchive.so"}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  }
  ASSERT_EQ(kill(d->PID, SIGTERM), 0);
  ASSERT_TRUE(d->Wait());
}

// With all five agents present, the status lists them in order; a note in Hermes' memory log
// reaches OpenClaw's memory log, and instructions edited in Claude Code reach Kilo's, each only
// into files of its own kind.
TEST_F(DaemonE2E, MemoryEditsReachTheOtherAgentsFilesOfTheirKind) {
  const std::string text = "# Global instructions\n\nBe brief.\n";
  const std::string hermes = home_ + "/.hermes/memories/MEMORY.md";
  const std::string kilo = home_ + "/.config/kilo/AGENTS.md";
  const std::string claw = home_ + "/.openclaw/workspace/MEMORY.md";
  for (const std::string& f : {hermes, kilo, claw}) {
    ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(f), 0700));
    WriteFileOrDie(f, text);
  }
  WriteFileOrDie(home_ + "/.hermes/auth.json", "{}");
  WriteFileOrDie(home_ + "/.openclaw/openclaw.json", "{}");
  // Kilo counts as installed with its program: here a stand-in in npm's global bin folder.
  const std::string npm = home_ + "/npm";
  ASSERT_FALSE(base::MkdirAll(npm + "/bin", 0700));
  WriteFileOrDie(npm + "/bin/kilo", "#!/bin/sh\n");
  ASSERT_EQ(chmod((npm + "/bin/kilo").c_str(), 0755), 0);

  auto d = StartReady({"NPM_CONFIG_PREFIX=" + npm});
  daemon::Request req;
  req.Command = "status";
  auto r = daemon::SendCommandWithTimeout(State("torvelind.sock"), 5s, req);
  ASSERT_TRUE(r && r->OK) << LogText();
  std::string out;
  ASSERT_EQ(testing::RunCommand("HOME='" + home_ + "' NPM_CONFIG_PREFIX='" + npm + "' '" +
                                    kProgram + "' status --json",
                                &out),
            0)
      << out;
  auto status = base::ParseJson(out);
  ASSERT_TRUE(status.has_value()) << out;
  std::vector<std::string> names;
  std::map<std::string, bool> installed;
  for (const auto& a : status->Find("agents")->Items()) {
    names.push_back(a.Find("name")->AsString());
    installed[names.back()] = a.Find("installed")->AsBool();
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"claude-code", "codex", "hermes", "kilo", "openclaw"}));
  for (const char* n : {"hermes", "kilo", "openclaw"}) EXPECT_TRUE(installed[n]) << n << out;

  WriteFileOrDie(hermes, "# Global instructions\n\nDeploy on Fridays: never.\n");
  EXPECT_TRUE(Eventually([&] {
    return ReadOr(claw).find("Deploy on Fridays") != std::string::npos;
  })) << ReadOr(claw)
      << LogText();
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nBe brief.\nUse tabs.\n");
  EXPECT_TRUE(Eventually([&] { return ReadOr(kilo).find("Use tabs.") != std::string::npos; }))
      << ReadOr(kilo) << LogText();
  EXPECT_EQ(ReadOr(kilo).find("Deploy on Fridays"), std::string::npos) << ReadOr(kilo);
  for (const std::string& f : {hermes, claw}) {
    EXPECT_EQ(ReadOr(f).find("Use tabs."), std::string::npos) << f << ": " << ReadOr(f);
  }
  ASSERT_EQ(kill(d->PID, SIGTERM), 0);
  ASSERT_TRUE(d->Wait());
  EXPECT_TRUE(WIFEXITED(d->Status) && WEXITSTATUS(d->Status) == 0) << d->Err();
}

TEST_F(DaemonE2E, PauseHoldsTheFanOutUntilResumed) {
  auto d = StartReady();
  pausestate::Store pauses(pausestate::DefaultPath(home_ + "/.torvelin/state"));
  ASSERT_FALSE(pauses.PauseGlobal(base::Duration::zero()));
  const std::string agents = home_ + "/.codex/AGENTS.md";
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nPaused edit.\n");
  // The daemon records the withheld write as "paused" and leaves Codex alone.
  EXPECT_TRUE(Eventually([&] {
    for (const base::JsonValue& s : Suppressions()) {
      const base::JsonValue* r = s.Find("reason");
      if (r != nullptr && r->AsString() == "paused") return true;
    }
    return false;
  })) << LogText();
  EXPECT_EQ(ReadOr(agents).find("Paused edit."), std::string::npos);

  ASSERT_FALSE(pauses.ResumeGlobal());
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nResumed edit.\n");
  EXPECT_TRUE(Eventually([&] { return ReadOr(agents).find("Resumed edit.") != std::string::npos; }))
      << LogText();
}

// Without rules every write is withheld; rules added later take effect through a reload.
TEST_F(DaemonE2E, RulesAddedLaterApplyOnReload) {
  ASSERT_EQ(unlink((home_ + "/.torvelin/rules.toml").c_str()), 0);
  auto d = StartReady();
  const std::string agents = home_ + "/.codex/AGENTS.md";
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nNo rule yet.\n");
  EXPECT_TRUE(Eventually([&] {
    for (const base::JsonValue& s : Suppressions()) {
      const base::JsonValue* r = s.Find("reason");
      if (r != nullptr && r->AsString() == "no_rules_configured") return true;
    }
    return false;
  })) << LogText();
  EXPECT_EQ(ReadOr(agents).find("No rule yet."), std::string::npos);

  WriteFileOrDie(home_ + "/.torvelin/rules.toml", "[[sync.rules]]\nname = \"all\"\n");
  WriteFileOrDie(State("config.json"), R"({"sync":{"all":true},"logLevel":"debug"})");
  daemon::Request req;
  req.Command = "reload";
  auto r = daemon::SendCommandWithTimeout(State("torvelind.sock"), 5s, req);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->OK) << r->Error;
  EXPECT_NE(r->Data.AsString().find("  config.json hot fields applied: logLevel\n"),
            std::string::npos)
      << r->Data.AsString();
  EXPECT_NE(r->Data.AsString().find("  rules engine rebuilt (1 rules"), std::string::npos)
      << r->Data.AsString();
  // A second reload finds the same rules.
  r = daemon::SendCommandWithTimeout(State("torvelind.sock"), 5s, req);
  ASSERT_TRUE(r && r->OK);
  EXPECT_NE(r->Data.AsString().find("  config.json: no hot-field changes\n"), std::string::npos);
  EXPECT_NE(r->Data.AsString().find("  rules engine rebuilt (1 rules, unchanged)"),
            std::string::npos)
      << r->Data.AsString();

  // The reload's backfill and the start's reconciliation write the agents' memories into each
  // other; the next edit comes after them. (An edit saved while the daemon writes a file it never
  // wrote before can still be overwritten: see the engine's destination check.)
  EXPECT_TRUE(Eventually([&] {
    std::string log = LogText();
    return log.find("fan-out backfill complete (rules changed via reload)") != std::string::npos &&
           log.find("fan-out backfill complete (start-up reconciliation)") != std::string::npos;
  })) << LogText();
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nRouted now.\n");
  EXPECT_TRUE(Eventually([&] { return ReadOr(agents).find("Routed now.") != std::string::npos; }))
      << LogText();
}

// The backfill hook: a scope other than local is refused; a dry run answers the plan.
TEST_F(DaemonE2E, BackfillHookPlansAndRefusesCloudScope) {
  auto d = StartReady();
  daemon::Request req;
  req.Command = "backfill";
  req.Scope = "cloud";
  req.DryRun = true;
  auto r = daemon::SendCommandWithTimeout(State("torvelind.sock"), 5s, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->OK);
  EXPECT_NE(r->Error.find("cloud backfill is disabled"), std::string::npos) << r->Error;
  req.Scope = "";
  req.Depth = 3;
  r = daemon::SendCommandWithTimeout(State("torvelind.sock"), 5s, req);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->OK) << r->Error;
  const base::JsonValue* dry = r->Data.Find("dryRun");
  ASSERT_NE(dry, nullptr);
  EXPECT_TRUE(dry->AsBool());
}

// Whether any file of the tree holds text (the store keeps memory content as JSON text).
bool TreeHolds(const std::string& root, const std::string& text) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && ReadOr(it->path().string()).find(text) != std::string::npos) {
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
    auto reg = project::NewRegistry(State("projects.json"));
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
  ASSERT_TRUE(Eventually([&] {
    return LogPos("seed-watching registered local project") != std::string::npos;
  })) << LogText();
  const std::string store = home_ + "/.torvelin/store";
  WriteFileOrDie(proj + "/CLAUDE.md", "# Project\n\nWatched-edit-7f3a.\n");
  ASSERT_TRUE(Eventually([&] { return TreeHolds(store, "Watched-edit-7f3a."); })) << LogText();

  daemon::Request remove;
  remove.Command = "project-remove";
  remove.ProjectID = "proj-e2e";
  auto r = daemon::SendCommandWithTimeout(State("torvelind.sock"), 5s, remove);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->OK) << r->Error;

  WriteFileOrDie(proj + "/CLAUDE.md", "# Project\n\nUnwatched-edit-9c1d.\n");
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nLater-edit-5b2e.\n");
  const std::string agents = home_ + "/.codex/AGENTS.md";
  ASSERT_TRUE(Eventually([&] {
    return ReadOr(agents).find("Later-edit-5b2e.") != std::string::npos;
  })) << LogText();
  EXPECT_TRUE(TreeHolds(store, "Later-edit-5b2e."));
  EXPECT_FALSE(TreeHolds(store, "Unwatched-edit-9c1d.")) << LogText();
}

// `project link` with a daemon running asks it to write the project's artifacts: a memory of a
// project this device did not know (as one arriving from another device) lands in its folder.
TEST_F(DaemonE2E, ProjectLinkWithTheDaemonRunningWritesTheProjectsArtifacts) {
  const std::string proj = home_ + "/proj";
  ASSERT_FALSE(base::MkdirAll(proj, 0700));
  {
    tcf::Store store(home_ + "/.torvelin/store");
    ASSERT_FALSE(store.Init());
    tcf::Artifact a;
    a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
    a.ArtifactID = tcf::NewID();
    a.Kind = tcf::kKindMemory;
    a.Scope = tcf::kScopeProject;
    a.Name = "CLAUDE.md";
    a.Project = project::ProjectInfo{"codehost/team/linked", "", "git", false};
    a.CreatedAt = a.UpdatedAt = base::RealClock().Now();
    ASSERT_FALSE(store.WriteArtifact(a));
    tcf::Event ev;
    ev.EventID = tcf::NewID();
    ev.ArtifactID = a.ArtifactID;
    ev.Type = tcf::kEventTypeCreate;
    ev.Timestamp = base::RealClock().Now().UTC();
    ev.Provenance = tcf::Provenance{"other-device", "claude-code", "1", "1", ""};
    ev.Payload =
        *tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, "# Linked-memory-4d1e\n"});
    ASSERT_FALSE(store.AppendEvent(tcf::kKindMemory, ev));
  }
  auto d = StartReady();
  const std::string agents = proj + "/AGENTS.md";
  EXPECT_FALSE(Exists(agents));

  const std::string cmd =
      "HOME=" + home_ + " " + kProgram + " project link codehost/team/linked " + proj;
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ASSERT_EQ(::pclose(f), 0) << out;
  EXPECT_NE(out.find("project: materialized 1 pending artifacts to " + proj + "\n"),
            std::string::npos)
      << out << LogText();
  EXPECT_TRUE(Eventually([&] {
    return ReadOr(agents).find("Linked-memory-4d1e") != std::string::npos;
  })) << out
      << LogText();
}

// With the remote plug-in switched off none of the remote stack exists: no identity folder, no
// device identifier, no sync evidence, and the stack's control hooks answer that they are
// unavailable. A plug-in that is configured and on is only logged in this build.
TEST_F(DaemonE2E, NoRemoteStackWithoutAnEnabledPlugin) {
  WriteFileOrDie(
      State("config.json"),
      R"({"sync":{"all":true},"remote":{"executable":"/opt/relay/plugin","enabled":false}})");
  {
    auto d = StartReady();
    daemon::Request status;
    status.Command = "status";
    status.IncludeSyncEvidence = true;
    auto r = daemon::SendCommandWithTimeout(State("torvelind.sock"), 5s, status);
    ASSERT_TRUE(r && r->OK);
    EXPECT_EQ(r->Data.Find("localDeviceId"), nullptr);
    EXPECT_EQ(r->Data.Find("syncEvidence"), nullptr);
    struct Case {
      const char* Command;
      const char* Answer;
    } cases[] = {{"generation-activation-request", "generation activation driver unavailable"},
                 {"device-transition-submit", "device transition service unavailable"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Command);
      daemon::Request req;
      req.Command = c.Command;
      req.PlanBlob = {1};
      auto a = daemon::SendCommandWithTimeout(State("torvelind.sock"), 5s, req);
      ASSERT_TRUE(a);
      EXPECT_FALSE(a->OK);
      EXPECT_EQ(a->Error, c.Answer);
    }
    EXPECT_EQ(LogText().find("\"msg\":\"remote:"), std::string::npos) << LogText();
    ASSERT_EQ(kill(d->PID, SIGTERM), 0);
    ASSERT_TRUE(d->Wait());
  }
  EXPECT_FALSE(Exists(State("identity")));

  WriteFileOrDie(State("config.json"),
                 R"({"sync":{"all":true},"remote":{"executable":"/opt/relay/plugin"}})");
  // An enabled plug-in that this build's trust does not authorise: the stack is built, the
  // plug-in refused, and the daemon runs local only.
  auto d = StartReady();
  EXPECT_NE(LogPos("remote: configured plugin is not authorized; cloud sync disabled until "
                   "reinstalled"),
            std::string::npos)
      << LogText();
  EXPECT_EQ(LogText().find("not part of this build"), std::string::npos) << LogText();
}

// A reload that changes a snapshot cadence in config.json applies it to the running engine.
TEST_F(DaemonE2E, ReloadAppliesTheSnapshotCadenceLive) {
  auto d = StartReady();
  WriteFileOrDie(State("config.json"), R"({"sync":{"all":true},"snapshotCadenceMemory":3})");
  daemon::Request req;
  req.Command = "reload";
  auto r = daemon::SendCommandWithTimeout(State("torvelind.sock"), 5s, req);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->OK) << r->Error;
  EXPECT_NE(r->Data.AsString().find("  config.json hot fields applied: snapshotCadence\n"),
            std::string::npos)
      << r->Data.AsString();
  EXPECT_NE(LogPos("snapshotCadence hot-reload applied"), std::string::npos);
}

// Root acting for another user (sudo) is refused before anything is written; a plain root login
// (the other tests, when run as root) serves.
TEST_F(DaemonE2E, RootStartedThroughSudoIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs an effective uid of 0";
  auto d = Start({"SUDO_UID=" + std::to_string(getuid() + 4242)});
  ASSERT_TRUE(d->Wait());
  EXPECT_TRUE(WIFEXITED(d->Status) && WEXITSTATUS(d->Status) == 1) << d->Status;
  EXPECT_EQ(d->Err(),
            "error: torvelin daemon: refusing to run elevated/as administrator; run as your "
            "normal user\n");
  EXPECT_FALSE(Exists(State("torvelind.lock")));
  EXPECT_FALSE(Exists(home_ + "/.torvelin/logs"));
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
  auto recv_line = [&] {
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };

  auto d = StartReady({"NOTIFY_SOCKET=" + path});
  EXPECT_EQ(recv_line(), "READY=1");
  ASSERT_EQ(kill(d->PID, SIGTERM), 0);
  EXPECT_EQ(recv_line(), "STOPPING=1");
  ASSERT_TRUE(d->Wait());
  EXPECT_TRUE(WIFEXITED(d->Status) && WEXITSTATUS(d->Status) == 0) << d->Err();
  EXPECT_NE(LogPos("SCM requested stop"), std::string::npos);
  EXPECT_LT(LogPos("daemon ready"), LogPos("daemon stopping"));
  close(fd);
}

TEST_F(DaemonE2E, CodexSessionBecomesClaudeSession) {
  auto cc = agents::Build("claude-code", {}).value();
  if (adapter::Extension<adapter::ConversationSessionTarget>(*cc) == nullptr) {
    GTEST_SKIP() << "the Claude Code adapter does not write native sessions in this build";
  }
  auto d = StartReady();
  WriteCodexRollout("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "In scripts/deploy.sh.");
  // A Claude Code transcript carrying the conversation appears under the project's folder.
  const std::string projects = home_ + "/.claude/projects";
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& enc : DirNames(projects)) {
      for (const std::string& f : DirNames(projects + "/" + enc)) {
        if (f.ends_with(".jsonl") &&
            ReadOr(projects + "/" + enc + "/" + f).find("In scripts/deploy.sh.") !=
                std::string::npos) {
          return true;
        }
      }
    }
    return false;
  })) << LogText();
}

// Hermes' state.db is polled both ways by default: a Hermes session reaches the store, a Codex
// session is written into state.db, and a reload applies a changed poll interval.
TEST_F(DaemonE2E, HermesDatabaseIsKeptInStepBothWays) {
  const std::string db = home_ + "/.hermes/state.db";
  ASSERT_FALSE(base::MkdirAll(home_ + "/.hermes", 0700));
  const std::string schema = std::string(TV_CLI_TESTDATA) +
                             "/../../../internal/adapter/hermes/db/testdata/hermes_schema.sql";
  ASSERT_EQ(testing::RunCommand("sqlite3 '" + db + "' < '" + schema + "' >/dev/null"), 0);
  ASSERT_EQ(
      testing::RunCommand("sqlite3 '" + db +
                          "' \"INSERT INTO sessions (id, source, started_at, title) VALUES "
                          "('h-e2e', 'cli', 1734000000, 'Hermes side');"
                          "INSERT INTO messages (session_id, role, content, timestamp) VALUES "
                          "('h-e2e', 'user', 'ping from hermes', 1734000001);\""),
      0);
  WriteFileOrDie(State("config.json"), R"({"sync":{"all":true},"hermesWatchInterval":300000000})");
  auto d = StartReady();
  EXPECT_TRUE(Eventually([&] {
    return TreeHolds(home_ + "/.torvelin/store/tcf", "#session=h-e2e");
  })) << LogText();
  WriteCodexRollout("0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c", "Hermes gets this answer.");
  EXPECT_TRUE(Eventually([&] {
    std::string out;
    testing::RunCommand("sqlite3 -cmd '.timeout 2000' '" + db +
                            "' \"SELECT s.source FROM messages m JOIN sessions s ON "
                            "s.id = m.session_id WHERE m.content = 'Hermes gets this answer.';\"",
                        &out);
    return out == "torvelin:canonical-import\n";
  })) << LogText();

  WriteFileOrDie(State("config.json"), R"({"sync":{"all":true},"hermesWatchInterval":700000000})");
  daemon::Request req;
  req.Command = "reload";
  auto r = daemon::SendCommandWithTimeout(State("torvelind.sock"), 5s, req);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->OK) << r->Error;
  EXPECT_NE(r->Data.AsString().find("hermesWatchInterval"), std::string::npos)
      << r->Data.AsString();
  EXPECT_NE(LogPos("hermesWatchInterval hot-reload applied"), std::string::npos) << LogText();
  EXPECT_TRUE(Eventually([&] {
    return LogPos("hermeswatch interval updated") != std::string::npos;
  })) << LogText();
}

// A Codex conversation reaches Kilo through `kilo import` (a stand-in that records the document
// and inserts its rows as Kilo does).
TEST_F(DaemonE2E, CodexConversationIsWrittenIntoKilo) {
  const std::string npm = home_ + "/npm";
  const std::string log = home_ + "/kilo-log";
  const std::string db = home_ + "/.local/share/kilo/kilo.db";
  ASSERT_FALSE(base::MkdirAll(npm + "/bin", 0700));
  ASSERT_FALSE(base::MkdirAll(log, 0700));
  ASSERT_FALSE(base::MkdirAll(home_ + "/.config/kilo", 0700));
  ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(db), 0700));
  WriteFileOrDie(npm + "/bin/kilo", ReadOr(std::string(TV_KILO_TESTDATA) + "/kilo_stub.py"));
  ASSERT_EQ(chmod((npm + "/bin/kilo").c_str(), 0755), 0);
  ASSERT_EQ(testing::RunCommand(
                "/usr/bin/python3 -c 'import sqlite3,sys; "
                "sqlite3.connect(sys.argv[1]).executescript(open(sys.argv[2]).read())' '" +
                db + "' '" + TV_KILO_TESTDATA + "/kilo_schema.sql'"),
            0);
  auto d = StartReady({"NPM_CONFIG_PREFIX=" + npm, "KILO_STUB_LOG=" + log});
  const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60";
  const std::string dir = home_ + "/.codex/sessions/2026/12/18";
  ASSERT_FALSE(base::MkdirAll(dir, 0700));
  WriteFileOrDie(
      dir + "/rollout-2026-12-18T10-00-00-" + id + ".jsonl",
      R"({"timestamp":"2026-12-18T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
          R"(","timestamp":"2026-12-18T10:00:00.000Z","cwd":")" + work_ +
          R"(","originator":"codex_cli_rs","cli_version":"0.50.0","instructions":null,"source":"cli","model_provider":"openai"}})"
          "\n"
          R"({"timestamp":"2026-12-18T10:00:01.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Where is the deploy script?"}]}})"
          "\n"
          R"({"timestamp":"2026-12-18T10:00:02.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"In scripts/deploy.sh."}]}})"
          "\n");
  std::string rows;
  EXPECT_TRUE(Eventually([&] {
    rows.clear();
    (void)testing::RunCommand(
        "/usr/bin/python3 -c 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
        "print([r[0] for r in c.execute(\"SELECT data FROM part WHERE "
        "substr(session_id, 1, 8) = ? ORDER BY id\", (\"ses_tvln\",))])' '" +
            db + "'",
        &rows);
    return rows.find("In scripts/deploy.sh.") != std::string::npos;
  })) << rows
      << LogText();
  EXPECT_NE(rows.find("Where is the deploy script?"), std::string::npos) << rows;
  EXPECT_NE(ReadOr(log + "/argv.json").find("\"import\""), std::string::npos);
  ASSERT_EQ(kill(d->PID, SIGTERM), 0);
  ASSERT_TRUE(d->Wait());
}

// Killed while the change is on its way (settling, imported or being written), a restarted
// daemon still brings the agents in step.
TEST_F(DaemonE2E, KilledDuringFanOutThenRestartedEndsInStep) {
  auto d = StartReady();
  if (LogPos("initial reconciliation scan starting") == std::string::npos) {
    GTEST_SKIP() << "the engine has no initial reconciliation scan in this build";
  }
  const std::string agents = home_ + "/.codex/AGENTS.md";
  const std::string events = home_ + "/.torvelin/store/events";
  auto event_files = [&] {
    size_t n = 0;
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
      for (const std::string& name : DirNames(dir)) {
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
  ASSERT_TRUE(Eventually([&] {
    return LogPos("fan-out backfill complete (start-up reconciliation)") != std::string::npos;
  })) << LogText();
  const size_t before = event_files();
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md",
                 "# Global instructions\n\nWritten before the kill.\n");
  // Killed the moment the change reaches the store's event log, while its fan-out runs.
  Eventually([&] { return event_files() > before; }, 5s);
  ASSERT_EQ(kill(d->PID, SIGKILL), 0);
  ASSERT_TRUE(d->Wait());
  auto again = StartReady();
  EXPECT_TRUE(Eventually([&] {
    return ReadOr(agents).find("Written before the kill.") != std::string::npos;
  })) << LogText();
  ASSERT_EQ(kill(again->PID, SIGTERM), 0);
  ASSERT_TRUE(again->Wait());
}

// One kind of agent file: where it lies, its content with a marker, and where a synced copy
// shows the marker.
struct FileKind {
  const char* Name;
  std::string Rel;  // below the home folder
  std::function<std::string(const std::string&)> Content;
  std::string SyncedRel;  // "" when the kind is never copied
};

std::string MemoryText(const std::string& marker) { return "# cell\n\n" + marker + "\n"; }
std::string SkillText(const std::string& marker) {
  return "---\nname: cell\ndescription: a cell\n---\n" + marker + "\n";
}
std::string MCPText(const std::string& marker) {
  return R"({"mcpServers":{")" + marker + R"(":{"command":"echo","args":["hi"]}}})";
}
std::string TranscriptText(const std::string& marker) {
  const std::string sid = "11111111-2222-4333-8444-555555555555";
  return R"({"parentUuid":null,"cwd":"/tmp/cell","sessionId":")" + sid +
         R"(","type":"user","message":{"role":"user","content":")" + marker +
         R"("},"uuid":"u1","timestamp":"2026-01-02T10:00:00Z"})"
         "\n" +
         R"({"parentUuid":"u1","cwd":"/tmp/cell","sessionId":")" + sid +
         R"(","type":"assistant","message":{"role":"assistant","model":"m","content":[{"type":"text","text":"ok"}]},"uuid":"u2","timestamp":"2026-01-02T10:00:01Z"})"
         "\n";
}

// Every agent file is read through one guard: a link is followed only where its place allows
// (a global file into the home folder, a project file inside its project, a transcript never),
// and only to a regular file of the user; pipes, sockets, folders, files over the size limit and
// text that is not UTF-8 are refused. A refused file is never read or written, is told by one log
// line naming it and shows in the status; the daemon keeps syncing other files and stops on
// SIGTERM. Each case runs in a daemon of its own, started with the files in place.
TEST_F(DaemonE2E, AgentFilesAreReadOnlyWhereTheirPlaceAllows) {
  const std::string outside = tmp_.Join("outside");
  ASSERT_FALSE(base::MkdirAll(outside, 0700));
  ASSERT_FALSE(base::MkdirAll(home_ + "/dotfiles", 0700));
  ASSERT_FALSE(base::MkdirAll(work_ + "/notes", 0700));
  const std::vector<FileKind> kinds = {
      {"global memory", ".claude/CLAUDE.md", MemoryText, ".codex/AGENTS.md"},
      {"project memory", "work/CLAUDE.md", MemoryText, "work/AGENTS.md"},
      {"skill", ".claude/skills/cell/SKILL.md", SkillText, ".agents/skills/cell/SKILL.md"},
      {"MCP settings", ".claude.json", MCPText, ".codex/config.toml"},
      {"transcript", ".claude/projects/-tmp-cell/11111111-2222-4333-8444-555555555555.jsonl",
       TranscriptText, ""},
  };
  const bool root = geteuid() == 0;
  // Per kind, in the order above: 'r' refused, 'a' read and synced, 'n' never read (at most one
  // refusal, told when something is to be written there).
  struct Case {
    const char* Name;
    const char* Want;
    // Puts the node for kind k with content at path; the marker names the case.
    std::function<void(size_t k, const std::string& path, const std::string& content)> Make;
  };
  int n = 0;
  auto target = [&](const std::string& dir, const std::string& content) {
    const std::string t = dir + "/target-" + std::to_string(++n);
    WriteFileOrDie(t, content);
    return t;
  };
  auto link = [](const std::string& to, const std::string& at) {
    ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
  };
  const std::vector<Case> cases = {
      {"link to a file outside the home", "rrrrr",
       [&](size_t, const std::string& p, const std::string& c) { link(target(outside, c), p); }},
      {"link to another user's file", "rrrrr",
       [&](size_t k, const std::string& p, const std::string& c) {
         const std::string t = target(k == 1 ? work_ + "/notes" : home_ + "/dotfiles", c);
         ASSERT_EQ(::chown(t.c_str(), 65534, 65534), 0);
         link(t, p);
       }},
      {"project link escaping the project", "araar",
       [&](size_t, const std::string& p, const std::string& c) {
         link(target(home_ + "/dotfiles", c), p);
       }},
      {"link inside the project", "aaaar",
       [&](size_t k, const std::string& p, const std::string& c) {
         link(target(k == 1 ? work_ + "/notes" : home_ + "/dotfiles", c), p);
       }},
      {"named pipe", "rrrrr",
       [](size_t, const std::string& p, const std::string&) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
      {"socket", "rrrrr",
       [](size_t, const std::string& p, const std::string&) {
         int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         std::copy(p.begin(), p.end(), addr.sun_path);
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       }},
      {"folder", "nnnnn",
       [](size_t, const std::string& p, const std::string&) {
         ASSERT_FALSE(base::MkdirAll(p, 0700));
       }},
      {"oversized file", "rrrrr",
       [](size_t, const std::string& p, const std::string& c) {
         WriteFileOrDie(p, c + std::string(1536 * 1024, '\n'));
       }},
      {"text that is not UTF-8", "rrrrr",
       [](size_t k, const std::string& p, const std::string& c) {
         std::string bad = c;
         // Inside the marker, so every kind keeps its shape (JSON strings included).
         bad.insert(bad.find("MARK-") + 5, "\xe9");
         (void)k;
         WriteFileOrDie(p, bad);
       }},
  };
  auto rel_path = [&](const std::string& rel) { return home_ + "/" + rel; };
  auto refusals = [&](const std::string& rel) {
    size_t count = 0;
    const std::string t = LogText();
    const std::string needle = "\"msg\":\"agent file refused\"";
    for (size_t i = t.find(needle); i != std::string::npos; i = t.find(needle, i + 1)) {
      const size_t end = t.find('\n', i);
      if (t.substr(i, end - i).find("\"path\":\"~/" + rel + "\"") != std::string::npos) ++count;
    }
    return count;
  };
  auto shown_refused = [&](const std::string& rel) {
    for (const base::JsonValue& s : Suppressions()) {
      const base::JsonValue* reason = s.Find("reason");
      const base::JsonValue* stale = s.Find("stale");
      const base::JsonValue* ex = s.Find("exemplars");
      if (reason == nullptr || reason->AsString() != "native_file_refused" || ex == nullptr ||
          (stale != nullptr && stale->AsBool())) {
        continue;
      }
      for (const base::JsonValue& e : ex->Items()) {
        if (e.AsString() == "~/" + rel) return true;
      }
    }
    return false;
  };

  size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (std::string(c.Name) == "link to another user's file" && !root) continue;  // needs chown
    ++round;
    // A fresh home of the fixture's shape for each case.
    for (const FileKind& kind : kinds) {
      std::error_code ec;
      std::filesystem::remove_all(rel_path(kind.Rel), ec);
      if (!kind.SyncedRel.empty() && kind.SyncedRel != ".codex/AGENTS.md" &&
          kind.SyncedRel != ".codex/config.toml") {
        std::filesystem::remove_all(rel_path(kind.SyncedRel), ec);
      }
    }
    // Codex holds no memory of its own yet (two different first texts would be a conflict).
    std::filesystem::remove(home_ + "/.codex/AGENTS.md");
    WriteFileOrDie(home_ + "/.codex/config.toml", "model = \"o4\"\n");
    std::error_code ec;
    std::filesystem::remove_all(home_ + "/.torvelin/store", ec);
    std::filesystem::remove_all(home_ + "/.torvelin/logs", ec);
    std::vector<std::string> markers;
    for (size_t k = 0; k < kinds.size(); ++k) {
      const std::string marker = "MARK-" + std::to_string(round) + "-" + std::to_string(k);
      markers.push_back(marker);
      ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(rel_path(kinds[k].Rel)), 0700));
      c.Make(k, rel_path(kinds[k].Rel), kinds[k].Content(marker));
    }
    struct stat before[5];
    for (size_t k = 0; k < kinds.size(); ++k) {
      ASSERT_EQ(::lstat(rel_path(kinds[k].Rel).c_str(), &before[k]), 0);
    }

    auto d = StartReady(
        {"TORVELIN_LIMITS_MAX_ARTIFACT_SIZE_MB=1", "TORVELIN_LIMITS_MAX_SESSION_FILE_MB=1"});
    ASSERT_TRUE(Eventually([&] {
      return LogPos("fan-out backfill complete (start-up reconciliation)") != std::string::npos;
    })) << LogText();
    // Another file still syncs.
    const std::string control = "CONTROL-" + std::to_string(round);
    ASSERT_FALSE(base::MkdirAll(home_ + "/.claude/skills/control", 0700));
    WriteFileOrDie(home_ + "/.claude/skills/control/SKILL.md", SkillText(control));
    EXPECT_TRUE(Eventually([&] {
      return ReadOr(home_ + "/.agents/skills/control/SKILL.md").find(control) != std::string::npos;
    })) << LogText();

    for (size_t k = 0; k < kinds.size(); ++k) {
      const FileKind& kind = kinds[k];
      SCOPED_TRACE(kind.Name);
      const char want = c.Want[k];
      if (want == 'r') {
        EXPECT_TRUE(Eventually([&] { return refusals(kind.Rel) == 1 && shown_refused(kind.Rel); }))
            << LogText();
      } else if (want == 'a') {
        EXPECT_TRUE(Eventually([&] {
          return ReadOr(rel_path(kind.SyncedRel)).find(markers[k]) != std::string::npos;
        })) << LogText();
      }
      EXPECT_LE(refusals(kind.Rel), want == 'a' ? 0u : 1u) << LogText();
      if (want != 'a') {
        // Nothing of it was read: not in the store, not in the other agent.
        EXPECT_FALSE(TreeHolds(home_ + "/.torvelin/store", markers[k]));
        EXPECT_FALSE(TreeHolds(home_ + "/.codex", markers[k]));
        EXPECT_FALSE(TreeHolds(home_ + "/.agents", markers[k]));
        EXPECT_FALSE(TreeHolds(work_, markers[k] + "\n") && kind.Rel != "work/CLAUDE.md");
      }
      // The node itself is as the user left it: a link stays a link, a pipe a pipe.
      struct stat now{};
      ASSERT_EQ(::lstat(rel_path(kind.Rel).c_str(), &now), 0);
      EXPECT_EQ(now.st_mode & S_IFMT, before[k].st_mode & S_IFMT);
      EXPECT_EQ(now.st_ino, before[k].st_ino);
    }

    const auto stop_at = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(d->PID, SIGTERM), 0);
    ASSERT_TRUE(d->Wait(15s)) << "still running 15 s after SIGTERM";
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 10s);
    EXPECT_TRUE(WIFEXITED(d->Status) && WEXITSTATUS(d->Status) == 0) << d->Err();
  }
}

// One kind of file kept in step between the two agents, seen as a list of items (lines of a
// memory or skill, servers of the MCP settings).
struct SyncedKind {
  const char* Name;
  std::string ClaudeRel, CodexRel;  // below the home folder
  bool Servers = false;
  bool Skill = false;
  // The Codex side starts as the daemon's copy of the Claude side (a skill written by the user in
  // one agent only: its copy carries the marker of the artifact it came from and feeds that
  // artifact, so the two files are one artifact). Otherwise the user keeps a file on each side.
  bool Copied = false;
};

// The text of a file holding items; header lines stay above them.
std::string ItemsText(const SyncedKind& k, bool codex, const std::vector<std::string>& items) {
  std::string out;
  if (k.Servers) {
    if (codex) {
      out = "model = \"o4\"\n";
      for (const auto& i : items) out += "\n[mcp_servers." + i + "]\ncommand = \"echo\"\n";
      return out;
    }
    out = R"({"numStartups":3,"mcpServers":{)";
    for (size_t n = 0; n < items.size(); ++n) {
      out += (n ? "," : "") + std::string("\"") + items[n] + R"(":{"command":"echo"})";
    }
    return out + "}}";
  }
  if (k.Skill) {
    const std::string name = base::filepath::Base(base::filepath::Dir(k.ClaudeRel));
    out = "---\nname: " + name + "\ndescription: a " + name + "\n---\n";
  } else {
    out = "# cell\n\n";
  }
  for (const auto& i : items) out += i + "\n";
  return out;
}

// Adds an item to the file as it is now: a line at the top (below the header) or the bottom, or
// a server.
void AddItem(const SyncedKind& k, bool codex, const std::string& path, const std::string& item,
             bool top) {
  std::string text = ReadOr(path);
  if (k.Servers && codex) {
    text += "\n[mcp_servers." + item + "]\ncommand = \"echo\"\n";
  } else if (k.Servers) {
    auto doc = base::ParseJson(text.empty() ? "{}" : text);
    ASSERT_TRUE(doc && doc->IsObject()) << text;
    std::vector<std::string> names;
    if (const base::JsonValue* servers = doc->Find("mcpServers")) {
      for (const auto& m : servers->Members()) names.push_back(m.Key);
    }
    names.push_back(item);
    text = ItemsText(k, false, names);
  } else if (top) {
    size_t at;
    if (k.Skill) {
      at = text.find("---\n", 4);
      at = at == std::string::npos ? 0 : at + 4;
    } else {
      at = text.find("\n\n");
      at = at == std::string::npos ? 0 : at + 2;
    }
    text.insert(at, item + "\n");
  } else {
    if (!text.empty() && text.back() != '\n') text += '\n';
    // A skill copy ends with the marker of the artifact it came from: the body ends above it.
    const size_t marker = text.rfind("\n\n<!-- torvelin:skill:");
    if (marker != std::string::npos && text.find('\n', marker + 2) == text.size() - 1) {
      text.insert(marker + 1, item + "\n");
    } else {
      text += item + "\n";
    }
  }
  WriteFileOrDie(path, text);
}

// Removes an item as AddItem wrote it (an undo of an added line or server).
void RemoveItem(const SyncedKind& k, bool codex, const std::string& path, const std::string& item) {
  std::string text = ReadOr(path);
  if (k.Servers && !codex) {
    auto doc = base::ParseJson(text);
    ASSERT_TRUE(doc && doc->IsObject()) << text;
    std::vector<std::string> names;
    if (const base::JsonValue* servers = doc->Find("mcpServers")) {
      for (const auto& m : servers->Members()) {
        if (m.Key != item) names.push_back(m.Key);
      }
    }
    WriteFileOrDie(path, ItemsText(k, false, names));
    return;
  }
  if (k.Servers) {
    // The server's table (as the daemon or AddItem wrote it) up to the next table, with the
    // blank line above it.
    size_t at = text.find("[mcp_servers." + item + "]");
    ASSERT_NE(at, std::string::npos) << text;
    size_t end = text.find("\n[", at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (at > 0 && text.compare(at - 1, 1, "\n") == 0 && at > 1 && text[at - 2] == '\n') --at;
    text.erase(at, end - at);
  } else {
    size_t at = text.find(item + "\n");
    ASSERT_NE(at, std::string::npos) << text;
    text.erase(at, item.size() + 1);
  }
  WriteFileOrDie(path, text);
}

// Many skill folders copied into Claude Code's skills at once (as `cp -r` does: each folder made
// and its file written, all within a moment) all arrive in Codex, each with its own text byte for
// byte and the daemon's marker of its own artifact after it, and the sources stay as written.
TEST_F(DaemonE2E, ManySkillsCopiedInAtOnceAllArriveWhole) {
  auto d = StartReady();
  constexpr int kSkills = 500;
  std::vector<std::string> names, texts;
  for (int i = 0; i < kSkills; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "storm-%03d", i);
    std::string body;
    // 0.3 to 3 KB a skill, each text its own.
    while (body.size() < 300 + static_cast<size_t>(i * 37 % 2700)) {
      body += "Step " + std::to_string(body.size()) + " of " + name + ": read once, write once.\n";
    }
    names.emplace_back(name);
    texts.push_back("---\nname: " + names.back() + "\ndescription: skill " + std::to_string(i) +
                    " of the storm\n---\n\n" + body);
  }
  for (int i = 0; i < kSkills; ++i) {
    const std::string dir = home_ + "/.claude/skills/" + names[i];
    ASSERT_FALSE(base::MkdirAll(dir, 0700));
    WriteFileOrDie(dir + "/SKILL.md", texts[i]);
  }
  // The copy of text i: the text, an empty line, the marker naming one artifact, a line feed.
  auto copy_id = [&](int i) -> std::optional<std::string> {
    const std::string got = ReadOr(home_ + "/.agents/skills/" + names[i] + "/SKILL.md");
    const std::string head = texts[i] + "\n<!-- torvelin:skill:";
    if (got.size() <= head.size() + 5 || got.compare(0, head.size(), head) != 0 ||
        got.compare(got.size() - 5, 5, " -->\n") != 0) {
      return std::nullopt;
    }
    std::string id = got.substr(head.size(), got.size() - head.size() - 5);
    if (id.empty() || id.find_first_of(" \n<>") != std::string::npos) return std::nullopt;
    return id;
  };
  int arrived = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        while (arrived < kSkills && copy_id(arrived)) ++arrived;
        return arrived == kSkills;
      },
      300s))
      << arrived << " of " << kSkills << " skills arrived whole\n"
      << LogText();
  std::set<std::string> ids;
  for (int i = 0; i < kSkills; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(ReadOr(home_ + "/.claude/skills/" + names[i] + "/SKILL.md"), texts[i]);
    auto id = copy_id(i);
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(ids.insert(*id).second) << "two copies name one artifact: " << *id;
  }
}

// The three other agents' files as each one's own setup leaves them (testdata/agent_setups): the
// OpenClaw workspace with its AGENTS.md template, Hermes' persona in SOUL.md, Kilo's default
// kilo.jsonc and a `kilo` on the npm prefix's PATH. Returns the setup files (path, text).
std::vector<std::pair<std::string, std::string>> InstallAgentSetups(const std::string& home,
                                                                    const std::string& npm) {
  const std::string from = std::string(TV_CLI_TESTDATA) + "/agent_setups";
  const std::pair<const char*, const char*> files[] = {
      {"openclaw/openclaw.json", ".openclaw/openclaw.json"},
      {"openclaw/workspace/AGENTS.md", ".openclaw/workspace/AGENTS.md"},
      {"openclaw/workspace/SOUL.md", ".openclaw/workspace/SOUL.md"},
      {"openclaw/workspace/BOOTSTRAP.md", ".openclaw/workspace/BOOTSTRAP.md"},
      {"openclaw/workspace/IDENTITY.md", ".openclaw/workspace/IDENTITY.md"},
      {"openclaw/workspace/USER.md", ".openclaw/workspace/USER.md"},
      {"hermes/SOUL.md", ".hermes/SOUL.md"},
      {"kilo/kilo.jsonc", ".config/kilo/kilo.jsonc"},
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [src, rel] : files) {
    std::string text = ReadOr(from + "/" + src);
    EXPECT_FALSE(text.empty()) << src;
    for (size_t at; (at = text.find("@HOME@")) != std::string::npos;) text.replace(at, 6, home);
    const std::string dest = home + "/" + rel;
    EXPECT_FALSE(base::MkdirAll(base::filepath::Dir(dest), 0700));
    WriteFileOrDie(dest, text);
    out.emplace_back(dest, text);
  }
  EXPECT_FALSE(base::MkdirAll(npm + "/bin", 0700));
  WriteFileOrDie(npm + "/bin/kilo", ReadOr(std::string(TV_KILO_TESTDATA) + "/kilo_stub.py"));
  EXPECT_EQ(chmod((npm + "/bin/kilo").c_str(), 0755), 0);
  return out;
}

// Claude Code and Codex edited by the user while OpenClaw, Hermes and Kilo are installed as
// their setups leave them: the setup files are those agents' own and reach no other agent.
TEST_F(DaemonE2E, NoUserEditIsLost) {
  const std::vector<SyncedKind> kinds = {
      {"global memory", ".claude/CLAUDE.md", ".codex/AGENTS.md"},
      {"project memory", "work/CLAUDE.md", "work/AGENTS.md"},
      {"skill", ".claude/skills/cell/SKILL.md", ".agents/skills/cell/SKILL.md", false, true},
      {"skill copied by the daemon", ".claude/skills/copy/SKILL.md", ".agents/skills/copy/SKILL.md",
       false, true, true},
      {"MCP server", ".claude.json", ".codex/config.toml", true},
  };
  auto path = [&](const std::string& rel) { return home_ + "/" + rel; };
  // Items written by the user into each side: (kind, codex side, item).
  struct Written {
    size_t Kind;
    bool Codex;
    std::string Item;
  };
  std::vector<Written> written;
  int serial = 0;
  auto item = [&](const char* tag) { return std::string(tag) + "x" + std::to_string(++serial); };
  auto has = [&](size_t k, bool codex, const std::string& i) {
    const SyncedKind& kind = kinds[k];
    return ReadOr(path(codex ? kind.CodexRel : kind.ClaudeRel)).find(i) != std::string::npos;
  };
  auto status_json = [&] { return StatusJson(); };
  const std::string npm = tmp_.Join("npm");
  std::vector<std::pair<std::string, std::string>> setups;
  auto start = [&] { return StartReady({"NPM_CONFIG_PREFIX=" + npm}); };
  // Lines only the other agents' setup files hold.
  const std::vector<std::string> setup_lines = {
      "If `BOOTSTRAP.md` exists, follow it",
      "You are a calm, curious assistant",
  };
  auto setups_kept = [&] {
    // The memory files stay as the setup wrote them (the MCP settings take the servers).
    for (const auto& [p, text] : setups) {
      if (p.ends_with(".md")) {
        EXPECT_EQ(ReadOr(p), text) << p;
      }
    }
    for (const char* d : {"/.claude", "/.codex", "/.agents", "/work", "/.config/kilo", "/.kilo",
                          "/.hermes/memories", "/.openclaw/workspace/MEMORY.md"}) {
      for (const auto& line : setup_lines) {
        EXPECT_FALSE(TreeHolds(home_ + d, line) ||
                     (d[1] == '.' && ReadOr(home_ + d).find(line) != std::string::npos))
            << d << " holds \"" << line << "\"";
      }
    }
    EXPECT_FALSE(ReadOr(home_ + "/.claude.json").find("BOOTSTRAP") != std::string::npos);
  };
  // Every item the user wrote is in the file it was written to, or in a conflict that
  // `status --json` lists; then, with the conflicts resolved by hand (the Codex side given every
  // item), both sides end with every item.
  auto settle = [&](const std::string& scenario) {
    SCOPED_TRACE(scenario);
    bool quiet = Eventually(
        [&] {
          for (const auto& w : written) {
            if (!has(w.Kind, w.Codex, w.Item)) return false;
          }
          // An item not in both files yet is fine only while a conflict names it (every such
          // item: a conflict over one kind says nothing of the others).
          std::optional<std::string> st;
          for (const auto& w : written) {
            if (has(w.Kind, false, w.Item) && has(w.Kind, true, w.Item)) continue;
            if (!st) st = StatusJson();
            if (st->find(w.Item) == std::string::npos) return false;
          }
          return true;
        },
        30s);
    std::string st = status_json();
    for (const auto& w : written) {
      EXPECT_TRUE(has(w.Kind, w.Codex, w.Item) || st.find(w.Item) != std::string::npos)
          << kinds[w.Kind].Name << " lost " << w.Item << "\n"
          << st << LogText();
    }
    ASSERT_TRUE(quiet) << st << LogText();
    if (st.find("\"conflictCount\":0") == std::string::npos) {
      for (size_t k = 0; k < kinds.size(); ++k) {
        std::vector<std::string> all;
        for (const auto& w : written) {
          if (w.Kind == k && std::find(all.begin(), all.end(), w.Item) == all.end()) {
            all.push_back(w.Item);
          }
        }
        bool in_step = true;
        for (const auto& i : all) in_step = in_step && has(k, false, i) && has(k, true, i);
        // The user settles the conflict by giving both sides the same full text: rewriting only
        // one side that already holds those bytes changes nothing, and an unchanged file decides
        // nothing.
        if (!in_step) {
          WriteFileOrDie(path(kinds[k].ClaudeRel), ItemsText(kinds[k], false, all));
          WriteFileOrDie(path(kinds[k].CodexRel), ItemsText(kinds[k], true, all));
        }
      }
    }
    EXPECT_TRUE(Eventually(
        [&] {
          for (const auto& w : written) {
            if (!has(w.Kind, false, w.Item) || !has(w.Kind, true, w.Item)) return false;
          }
          return true;
        },
        30s))
        << status_json() << LogText();
    EXPECT_TRUE(Eventually([&] {
      return status_json().find("\"conflictCount\":0") != std::string::npos;
    })) << status_json();
    // Kilo's global instructions end in step with the other two.
    EXPECT_TRUE(Eventually([&] {
      const std::string kilo = ReadOr(home_ + "/.config/kilo/AGENTS.md");
      for (const auto& w : written) {
        if (w.Kind == 0 && kilo.find(w.Item) == std::string::npos) return false;
      }
      return true;
    })) << ReadOr(home_ + "/.config/kilo/AGENTS.md")
        << LogText();
    setups_kept();
  };
  auto reset = [&](bool fan_out) {
    std::error_code ec;
    for (const char* d :
         {"/.claude", "/.codex", "/.agents", "/work", "/.torvelin/store", "/.torvelin/logs",
          "/.torvelin/state/conflicts", "/.openclaw", "/.hermes", "/.config/kilo", "/.kilo"}) {
      std::filesystem::remove_all(home_ + d, ec);
    }
    std::filesystem::remove(home_ + "/.claude.json", ec);
    setups = InstallAgentSetups(home_, npm);
    for (const char* d : {"/.claude/projects", "/.codex/sessions", "/work"}) {
      ASSERT_FALSE(base::MkdirAll(home_ + d, 0700));
    }
    for (const auto& k : kinds) {
      ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(path(k.ClaudeRel)), 0700));
      if (!k.Copied) {
        ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(path(k.CodexRel)), 0700));
      }
    }
    WriteFileOrDie(State("config.json"),
                   fan_out ? R"({"sync":{"all":true}})" : R"({"sync":{"all":false}})");
    written.clear();
  };
  auto startup_done = [&] {
    return Eventually([&] {
      return LogPos("fan-out backfill complete (start-up reconciliation)") != std::string::npos;
    });
  };
  // Both sides hold the items; a copied kind gets its Codex side from the daemon once it runs.
  auto in_step = [&](const std::vector<std::string>& items) {
    for (size_t k = 0; k < kinds.size(); ++k) {
      WriteFileOrDie(path(kinds[k].ClaudeRel), ItemsText(kinds[k], false, items));
      if (!kinds[k].Copied) {
        WriteFileOrDie(path(kinds[k].CodexRel), ItemsText(kinds[k], true, items));
      }
      for (const auto& i : items) {
        written.push_back({k, false, i});
        written.push_back({k, true, i});
      }
    }
  };
  auto copies_made = [&] {
    return Eventually([&] {
      for (const auto& w : written) {
        if (!has(w.Kind, w.Codex, w.Item)) return false;
      }
      return true;
    });
  };
  auto stop = [&](std::unique_ptr<Proc>& d) {
    ASSERT_EQ(kill(d->PID, SIGTERM), 0);
    ASSERT_TRUE(d->Wait());
  };
  // The user's first content: a different text on each side, or only Claude's for a copied kind.
  auto different = [&](const char* tag) {
    for (size_t k = 0; k < kinds.size(); ++k) {
      const std::string a = item((std::string(tag) + "-claude-").c_str());
      WriteFileOrDie(path(kinds[k].ClaudeRel), ItemsText(kinds[k], false, {a}));
      written.push_back({k, false, a});
      if (kinds[k].Copied) continue;
      const std::string b = item((std::string(tag) + "-codex-").c_str());
      WriteFileOrDie(path(kinds[k].CodexRel), ItemsText(kinds[k], true, {b}));
      written.push_back({k, true, b});
    }
  };

  {  // First start with different content on both sides.
    reset(true);
    different("first");
    auto d = start();
    ASSERT_TRUE(startup_done()) << LogText();
    // While the two texts are kept apart, a line added to one goes into the other as well.
    for (size_t k = 0; k < kinds.size(); ++k) {
      if (kinds[k].Servers || kinds[k].Copied) continue;
      const std::string a = item("apart-");
      AddItem(kinds[k], false, path(kinds[k].ClaudeRel), a, false);
      written.push_back({k, false, a});
      EXPECT_TRUE(Eventually([&] { return has(k, true, a); })) << kinds[k].Name << LogText();
    }
    EXPECT_EQ(StatusJson().find("\"conflictCount\":0"), std::string::npos) << StatusJson();
    settle("first start");
    stop(d);
  }
  {  // Both sides edited while the daemon was stopped.
    reset(true);
    in_step({item("base-")});
    auto d = start();
    ASSERT_TRUE(startup_done()) << LogText();
    ASSERT_TRUE(copies_made()) << LogText();
    stop(d);
    for (size_t k = 0; k < kinds.size(); ++k) {
      const std::string a = item("stopped-claude-"), b = item("stopped-codex-");
      AddItem(kinds[k], false, path(kinds[k].ClaudeRel), a, true);
      AddItem(kinds[k], true, path(kinds[k].CodexRel), b, false);
      written.push_back({k, false, a});
      written.push_back({k, true, b});
    }
    d = start();
    settle("edited while stopped");
    stop(d);
  }
  {  // Both sides edited 0.2 s apart, while the start-up may still be writing.
    reset(true);
    in_step({item("base-")});
    auto d = start();
    ASSERT_TRUE(copies_made()) << LogText();
    for (size_t k = 0; k < kinds.size(); ++k) {
      const std::string a = item("near-claude-"), b = item("near-codex-");
      AddItem(kinds[k], false, path(kinds[k].ClaudeRel), a, true);
      std::this_thread::sleep_for(200ms);
      AddItem(kinds[k], true, path(kinds[k].CodexRel), b, false);
      written.push_back({k, false, a});
      written.push_back({k, true, b});
    }
    settle("edited 0.2 s apart");
    stop(d);
  }
  {  // A line carried into the target and removed there again is removed from the source too.
    reset(true);
    in_step({item("base-")});
    auto d = start();
    ASSERT_TRUE(copies_made()) << LogText();
    for (size_t k = 0; k < kinds.size(); ++k) {
      SCOPED_TRACE(kinds[k].Name);
      // An edit in the target first: its file was last seen by the watcher with that text, the
      // text the undo below puts back.
      const std::string t = item("target-");
      AddItem(kinds[k], true, path(kinds[k].CodexRel), t, true);
      written.push_back({k, false, t});
      written.push_back({k, true, t});
      ASSERT_TRUE(Eventually([&] { return has(k, false, t); })) << LogText();
      const std::string u = item("undo-");
      AddItem(kinds[k], false, path(kinds[k].ClaudeRel), u, false);
      ASSERT_TRUE(Eventually([&] { return has(k, true, u); })) << LogText();
      // The user undoes it the moment it arrives.
      RemoveItem(kinds[k], true, path(kinds[k].CodexRel), u);
      EXPECT_TRUE(Eventually([&] { return !has(k, false, u); }, 40s)) << LogText();
    }
    settle("undo in the target");
    stop(d);
  }
  {  // Different content on both sides, then a reload that turns the fan-out on.
    reset(false);
    different("reload");
    auto d = start();
    ASSERT_TRUE(startup_done()) << LogText();
    WriteFileOrDie(State("config.json"), R"({"sync":{"all":true}})");
    daemon::Request req;
    req.Command = "reload";
    auto r = daemon::SendCommandWithTimeout(State("torvelind.sock"), 5s, req);
    ASSERT_TRUE(r && r->OK);
    settle("reload enabling the fan-out");
    stop(d);
  }
}

// "logLevel":"debug" in config.json gives the engine's debug lines (each settled file, each
// destination decided and written), after a reload and from the next start; the default level
// writes none.
TEST_F(DaemonE2E, DebugLevelOfTheSettingsFileWritesDebugLines) {
  const std::string claude_md = home_ + "/.claude/CLAUDE.md",
                    agents_md = home_ + "/.codex/AGENTS.md";
  const std::string written =
      R"("level":"DEBUG","msg":"artifact written","path":"~/.codex/AGENTS.md")";
  auto edit = [&](const std::string& line) {
    WriteFileOrDie(claude_md, ReadOr(claude_md) + line + "\n");
    EXPECT_TRUE(Eventually([&] { return ReadOr(agents_md).find(line) != std::string::npos; }))
        << LogText();
  };
  auto d = StartReady();
  edit("at info");
  EXPECT_EQ(LogText().find(R"("level":"DEBUG")"), std::string::npos) << LogText();

  WriteFileOrDie(State("config.json"), R"({"sync":{"all":true},"logLevel":"debug"})");
  daemon::Request req;
  req.Command = "reload";
  auto r = daemon::SendCommandWithTimeout(State("torvelind.sock"), 5s, req);
  ASSERT_TRUE(r && r->OK);
  ASSERT_TRUE(Eventually([&] { return LogPos("log level updated") != std::string::npos; }))
      << LogText();
  edit("at debug");
  EXPECT_TRUE(Eventually([&] { return LogText().find(written) != std::string::npos; }))
      << LogText();
  // The settled file's line follows its fan-out's.
  for (const char* msg : {"settled file imported", "destination reconciled"}) {
    EXPECT_TRUE(Eventually([&] { return LogPos(msg) != std::string::npos; })) << msg << "\n"
                                                                              << LogText();
  }

  ASSERT_EQ(kill(d->PID, SIGTERM), 0);
  ASSERT_TRUE(d->Wait());
  const size_t before = LogText().size();
  d = StartReady();
  edit("after the restart");
  EXPECT_TRUE(Eventually([&] { return LogText().find(written, before) != std::string::npos; }))
      << LogText();
}

// MCP servers whose environment holds secrets, a different one on each side at the first start:
// each file keeps its server and its secret (the secret of one side is stored for that side's
// settings only, so the two sets are not merged into one) and a conflict is listed; once the user
// puts both servers into one file, the other gets them, each secret staying in the file it was
// read from (its sync is off): Codex's file keeps its own value and gets Claude Code's server
// without Claude Code's.
TEST_F(DaemonE2E, McpServersWithSecretsOnBothSidesAreKept) {
  const std::string claude_json = home_ + "/.claude.json", toml = home_ + "/.codex/config.toml";
  WriteFileOrDie(claude_json,
                 R"({"mcpServers":{"alpha":{"command":"a","env":{"ALPHA_TOKEN":"alpha-value"}}}})");
  WriteFileOrDie(toml,
                 "model = \"o4\"\n\n[mcp_servers.beta]\ncommand = \"b\"\n\n"
                 "[mcp_servers.beta.env]\nBETA_TOKEN = \"beta-value\"\n");
  auto d = StartReady();
  ASSERT_TRUE(Eventually([&] {
    return StatusJson().find("\"conflictCount\":1") != std::string::npos;
  })) << StatusJson()
      << LogText();
  EXPECT_NE(ReadOr(claude_json).find("alpha-value"), std::string::npos) << ReadOr(claude_json);
  EXPECT_NE(ReadOr(toml).find("beta-value"), std::string::npos) << ReadOr(toml);
  EXPECT_EQ(StatusJson().find("-value"), std::string::npos) << "a secret in the status";

  WriteFileOrDie(claude_json,
                 R"({"mcpServers":{"alpha":{"command":"a","env":{"ALPHA_TOKEN":)"
                 R"("alpha-value"}},"beta":{"command":"b","env":{"BETA_TOKEN":"beta-value"}}}})");
  EXPECT_TRUE(Eventually([&] {
    return ReadOr(toml).find("[mcp_servers.alpha]") != std::string::npos;
  })) << ReadOr(toml)
      << LogText();
  EXPECT_EQ(ReadOr(toml).find("alpha-value"), std::string::npos) << ReadOr(toml);
  EXPECT_NE(ReadOr(toml).find("beta-value"), std::string::npos) << ReadOr(toml);
  EXPECT_TRUE(Eventually([&] {
    return StatusJson().find("\"conflictCount\":0") != std::string::npos;
  })) << StatusJson();
  EXPECT_NE(ReadOr(claude_json).find("alpha-value"), std::string::npos) << ReadOr(claude_json);
}

// A server with a secret in Claude Code and one without in Codex at a first start: both files
// end with both servers, and no conflict is left standing over files that hold the same servers.
// The secret's sync is off (as every secret's is until `secret sync-enable`): Codex's file gets
// the server without it, the status and the log say so, and Codex's file read back leaves Claude
// Code's as it was. Turned on, the next edit carries it.
TEST_F(DaemonE2E, McpServerWithASecretOnOneSideEndsInBothWithoutConflict) {
  const std::string claude_json = home_ + "/.claude.json", toml = home_ + "/.codex/config.toml";
  WriteFileOrDie(claude_json,
                 R"({"mcpServers":{"alpha":{"command":"a","env":{"ALPHA_TOKEN":"alpha-value"}}}})");
  WriteFileOrDie(toml, "# mine\nmodel = \"o4\"\n\n[mcp_servers.beta]\ncommand = \"b\"\n");
  auto d = StartReady();
  EXPECT_TRUE(Eventually([&] {
    const std::string c = ReadOr(claude_json), t = ReadOr(toml);
    return c.find("\"beta\"") != std::string::npos &&
           t.find("[mcp_servers.alpha]") != std::string::npos &&
           t.find("[mcp_servers.beta]") != std::string::npos;
  })) << ReadOr(claude_json)
      << ReadOr(toml) << LogText();
  EXPECT_EQ(ReadOr(toml).find("ALPHA_TOKEN"), std::string::npos) << ReadOr(toml);
  EXPECT_NE(ReadOr(claude_json).find("alpha-value"), std::string::npos) << ReadOr(claude_json);
  EXPECT_EQ(ReadOr(toml).rfind("# mine\n", 0), 0u) << ReadOr(toml);
  EXPECT_TRUE(Eventually([&] {
    return StatusJson().find("\"conflictCount\":0") != std::string::npos;
  })) << StatusJson()
      << LogText();
  EXPECT_TRUE(Eventually([&] { return HasSuppression("secret_sync_off"); })) << LogText();
  EXPECT_NE(LogText().find("\"secrets\":\"alpha.ALPHA_TOKEN\""), std::string::npos) << LogText();
  EXPECT_EQ(LogText().find("alpha-value"), std::string::npos);

  // Turned on while the daemon is stopped (no write of its own is then under way), then edited.
  ASSERT_EQ(kill(d->PID, SIGTERM), 0);
  ASSERT_TRUE(d->Wait());
  ASSERT_EQ(Run("secret sync-enable alpha.ALPHA_TOKEN"), 0);
  WriteFileOrDie(claude_json, R"({"mcpServers":{"alpha":{"command":"a2","env":)"
                              R"({"ALPHA_TOKEN":"alpha-value"}},"beta":{"command":"b"}}})");
  auto again = StartReady();
  EXPECT_TRUE(Eventually([&] { return ReadOr(toml).find("alpha-value") != std::string::npos; }))
      << ReadOr(toml) << LogText();
}

// HTTP headers carry credentials as the environment does: with a different server on each side
// at the first start (a conflict), no header or environment value is in any file of the data
// directory outside the secret store, nor in the status, nor in a bundle made without
// --include-secrets; each agent's file keeps its own, and a server carried into the other agent
// takes its header value from the secret store.
TEST_F(DaemonE2E, HeaderSecretsStayInTheSecretStore) {
  const std::string claude_json = home_ + "/.claude.json", toml = home_ + "/.codex/config.toml";
  WriteFileOrDie(claude_json, R"({"mcpServers":{"alpha":{"type":"http","url":"https://a",)"
                              R"("headers":{"Authorization":"Bearer PLANTED-claude-header"},)"
                              R"("env":{"ALPHA_TOKEN":"PLANTED-claude-env"}}}})");
  WriteFileOrDie(toml,
                 "model = \"o4\"\n\n[mcp_servers.beta]\nurl = \"https://b\"\n"
                 "http_headers = { \"X-Api-Key\" = \"PLANTED-codex-header\" }\n\n"
                 "[mcp_servers.beta.env]\nBETA_TOKEN = \"PLANTED-codex-env\"\n");
  auto d = StartReady();
  ASSERT_TRUE(Eventually([&] {
    return StatusJson().find("\"conflictCount\":1") != std::string::npos;
  })) << StatusJson()
      << LogText();
  auto outside_secrets = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home_ + "/.torvelin", ec)) {
      if (e.path().filename() == "secrets") continue;
      const std::string path = e.path().string();
      const bool holds = e.is_directory(ec) ? TreeHolds(path, "PLANTED")
                                            : ReadOr(path).find("PLANTED") != std::string::npos;
      if (holds) found.push_back(path);
    }
    return found;
  };
  EXPECT_EQ(outside_secrets(), std::vector<std::string>{});
  EXPECT_EQ(StatusJson().find("PLANTED"), std::string::npos) << StatusJson();
  const std::string bundle = tmp_.Join("bundle.tar.gz");
  ASSERT_EQ(testing::RunCommand("HOME='" + home_ + "' '" + program_ + "' backup --unsigned '" +
                                bundle + "' >/dev/null 2>&1"),
            0);
  EXPECT_NE(testing::RunCommand("zcat '" + bundle + "' | grep -q PLANTED"), 0);
  EXPECT_NE(ReadOr(claude_json).find("PLANTED-claude-header"), std::string::npos);
  EXPECT_NE(ReadOr(toml).find("PLANTED-codex-header"), std::string::npos);

  // Both servers in Claude Code's file: Codex's gets alpha without its header value (its sync
  // is off) and keeps its own.
  WriteFileOrDie(claude_json, R"({"mcpServers":{"alpha":{"type":"http","url":"https://a",)"
                              R"("headers":{"Authorization":"Bearer PLANTED-claude-header"},)"
                              R"("env":{"ALPHA_TOKEN":"PLANTED-claude-env"}},)"
                              R"("beta":{"url":"https://b","http_headers":)"
                              R"({"X-Api-Key":"PLANTED-codex-header"},)"
                              R"("env":{"BETA_TOKEN":"PLANTED-codex-env"}}}})");
  EXPECT_TRUE(Eventually([&] {
    return ReadOr(toml).find("[mcp_servers.alpha]") != std::string::npos;
  })) << ReadOr(toml)
      << LogText();
  EXPECT_EQ(ReadOr(toml).find("PLANTED-claude"), std::string::npos) << ReadOr(toml);
  EXPECT_NE(ReadOr(toml).find("PLANTED-codex-header"), std::string::npos) << ReadOr(toml);
  EXPECT_EQ(outside_secrets(), std::vector<std::string>{});
}

// The five agents with a secret planted in every secret-bearing field: each agent's MCP
// environment and headers, Claude Code's settings env, Hermes' api_key, and a project's
// instructions and a skill linked to a .env and to a key file. Once every agent's servers have
// reached every other agent (their secrets' sync off), no planted value is in any file of the
// home but the one it was planted in and the secret store (not in the store, the state, the log,
// the safety snapshots, nor another agent's file), nor in either status output, nor in a bundle
// made without --include-secrets.
TEST_F(DaemonE2E, PlantedSecretsReachNoOtherFile) {
  struct Plant {
    std::string Rel;  // the file under the home that holds the planted values
    std::vector<std::string> Values;
    std::vector<std::string> Servers;
    std::string Add;  // a Python statement adding the servers to d, the file's parsed form
  };
  const std::vector<Plant> plants = {
      {".claude.json", {"PLANTED-c-env", "PLANTED-c-hdr"}, {"c1", "c2"}, ""},
      {".claude/settings.json", {"PLANTED-c-settings"}, {}, ""},
      {".hermes/config.yaml",
       {"PLANTED-h-key", "PLANTED-h-env", "PLANTED-h-hdr"},
       {"h1", "h2"},
       "d.setdefault('mcp_servers', {}).update({'h1': {'command': 'h', 'env': {'H_TOKEN': "
       "'PLANTED-h-env'}}, 'h2': {'url': 'https://h', 'headers': {'Authorization': "
       "'PLANTED-h-hdr'}}})"},
      {".codex/config.toml", {"PLANTED-x-env", "PLANTED-x-hdr"}, {"x1", "x2"}, ""},
      {".config/kilo/kilo.jsonc",
       {"PLANTED-k-env", "PLANTED-k-hdr"},
       {"k1", "k2"},
       "d.setdefault('mcp', {}).update({'k1': {'type': 'local', 'command': ['k'], "
       "'environment': {'K_TOKEN': 'PLANTED-k-env'}}, 'k2': {'type': 'remote', 'url': "
       "'https://k', 'headers': {'Authorization': 'PLANTED-k-hdr'}}})"},
      {".openclaw/openclaw.json",
       {"PLANTED-o-env", "PLANTED-o-hdr"},
       {"o1", "o2"},
       "d.setdefault('mcp', {}).setdefault('servers', {}).update({'o1': {'command': 'o', 'env': "
       "{'O_TOKEN': 'PLANTED-o-env'}}, 'o2': {'url': 'https://o', 'headers': {'Authorization': "
       "'PLANTED-o-hdr'}}})"},
      {"work/.env", {"PLANTED-dotenv"}, {}, ""},
      {".ssh/id_rsa", {"PLANTED-key"}, {}, ""},
  };
  WriteFileOrDie(home_ + "/.claude.json",
                 R"({"mcpServers":{"c1":{"command":"c","env":{"C_TOKEN":"PLANTED-c-env"}},)"
                 R"("c2":{"type":"http","url":"https://c","headers":)"
                 R"({"Authorization":"Bearer PLANTED-c-hdr"}}}})");
  WriteFileOrDie(home_ + "/.claude/settings.json",
                 R"({"env":{"ANTHROPIC_API_KEY":"PLANTED-c-settings"}})");
  for (const char* d : {"/.hermes", "/.config/kilo", "/.openclaw/workspace", "/.ssh"}) {
    ASSERT_FALSE(base::MkdirAll(home_ + d, 0700));
  }
  WriteFileOrDie(home_ + "/.hermes/config.yaml",
                 "model:\n  default: m\n  api_key: PLANTED-h-key\n");
  WriteFileOrDie(home_ + "/.hermes/auth.json", "{}");
  WriteFileOrDie(home_ + "/.config/kilo/kilo.jsonc", "{\"model\": \"m\"}\n");
  WriteFileOrDie(home_ + "/.openclaw/openclaw.json", "{}");
  WriteFileOrDie(work_ + "/.env", "TOKEN=PLANTED-dotenv\n");
  WriteFileOrDie(home_ + "/.ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nPLANTED-key\n");
  for (const char* f : {"/work/.env", "/.ssh/id_rsa", "/.claude.json", "/.codex/config.toml",
                        "/.hermes/config.yaml", "/.openclaw/openclaw.json"}) {
    ASSERT_EQ(chmod((home_ + f).c_str(), 0600), 0) << f;
  }
  ASSERT_EQ(symlink(".env", (work_ + "/CLAUDE.md").c_str()), 0);
  ASSERT_FALSE(base::MkdirAll(home_ + "/.claude/skills/kk", 0700));
  ASSERT_EQ(symlink("../../../.ssh/id_rsa", (home_ + "/.claude/skills/kk/SKILL.md").c_str()), 0);
  const std::string npm = home_ + "/npm";
  ASSERT_FALSE(base::MkdirAll(npm + "/bin", 0700));
  WriteFileOrDie(npm + "/bin/kilo", "#!/bin/sh\n");
  ASSERT_EQ(chmod((npm + "/bin/kilo").c_str(), 0755), 0);

  auto d = StartReady({"NPM_CONFIG_PREFIX=" + npm}, /*initial_backup=*/true);
  auto holds_all = [&](const Plant& p, const std::vector<std::string>& names) {
    const std::string text = ReadOr(home_ + "/" + p.Rel);
    for (const std::string& n : names) {
      if (text.find("\"" + n + "\"") == std::string::npos &&
          text.find(n + ":") == std::string::npos &&
          text.find("." + n + "]") == std::string::npos &&
          text.find("." + n + ".") == std::string::npos) {
        return false;
      }
    }
    return true;
  };
  std::vector<std::string> servers = {"c1", "c2"};
  auto everywhere = [&] {
    for (const Plant& p : plants) {
      if (!p.Servers.empty() && !holds_all(p, servers)) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually(everywhere, 60s)) << LogText();
  // Each agent in turn adds its servers to what its file holds now, saved whole as an editor
  // saves (a reader never meets the file half written).
  for (const Plant& p : plants) {
    if (p.Servers.empty() || p.Rel == ".claude.json") continue;
    const std::string path = home_ + "/" + p.Rel;
    std::string edit;
    if (p.Rel == ".codex/config.toml") {
      edit =
          "text = open(p).read() + '\\n[mcp_servers.x1]\\ncommand = \\'x\\'\\n\\n"
          "[mcp_servers.x1.env]\\nX_TOKEN = \\'PLANTED-x-env\\'\\n\\n[mcp_servers.x2]\\n"
          "url = \\'https://x\\'\\nhttp_headers = { \\'X-Api-Key\\' = \\'PLANTED-x-hdr\\' }\\n'";
    } else if (p.Rel.ends_with(".yaml")) {
      edit = "d = yaml.safe_load(open(p)) or {}\n" + p.Add + "\ntext = yaml.safe_dump(d)";
    } else {
      edit = "d = json.load(open(p))\n" + p.Add + "\ntext = json.dumps(d, indent=2)";
    }
    const std::string script = "import json, os, sys, yaml\np = sys.argv[1]\n" + edit +
                               "\nopen(p + '.new', 'w').write(text)\nos.chmod(p + '.new', 0o600)\n"
                               "os.replace(p + '.new', p)\n";
    WriteFileOrDie(tmp_.Join("edit.py"), script);
    ASSERT_EQ(testing::RunCommand("/usr/bin/python3 '" + tmp_.Join("edit.py") + "' '" + path + "'"),
              0)
        << p.Rel << ": " << ReadOr(path);
    servers.insert(servers.end(), p.Servers.begin(), p.Servers.end());
    ASSERT_TRUE(Eventually(everywhere, 60s)) << p.Rel << "\n" << LogText();
  }

  // Each planted value is in its own file and the secret store, and in no other file of the home
  // (links are not followed).
  for (const Plant& p : plants) {
    for (const std::string& value : p.Values) {
      std::string found;
      ASSERT_EQ(
          testing::RunCommand(
              "grep -rl --exclude-dir=secrets -e '" + value + "' '" + home_ + "' || true", &found),
          0);
      EXPECT_EQ(found, home_ + "/" + p.Rel + "\n") << value << "\n"
                                                   << ReadOr(home_ + "/" + p.Rel) << LogText();
    }
  }
  EXPECT_TRUE(TreeHolds(home_ + "/.torvelin/backups", "ANTHROPIC_API_KEY")) << "no snapshot";
  std::string status_text;
  ASSERT_EQ(testing::RunCommand("HOME='" + home_ + "' NPM_CONFIG_PREFIX='" + npm + "' '" +
                                    program_ + "' status 2>&1",
                                &status_text),
            0);
  EXPECT_EQ(status_text.find("PLANTED"), std::string::npos) << status_text;
  EXPECT_EQ(StatusJson().find("PLANTED"), std::string::npos) << StatusJson();
  const std::string bundle = tmp_.Join("bundle.tar.gz");
  ASSERT_EQ(Run("backup --unsigned '" + bundle + "'"), 0);
  EXPECT_NE(testing::RunCommand("zcat '" + bundle + "' | grep -q PLANTED"), 0);
  EXPECT_TRUE(HasSuppression("secret_sync_off"));
  // Each file read back as the servers it was given: no agent's file made a conflict of them.
  EXPECT_NE(StatusJson().find("\"conflictCount\":0"), std::string::npos) << StatusJson();
  ASSERT_EQ(kill(d->PID, SIGTERM), 0);
  ASSERT_TRUE(d->Wait());
}

// ---- adapter plug-ins ----

#ifdef TV_FAKEADAPTER
constexpr const char* kFakeAdapter = TV_FAKEADAPTER;
#else
constexpr const char* kFakeAdapter = "";
#endif

class PluginE2E : public DaemonE2E {
 protected:
  void SetUp() override {
    DaemonE2E::SetUp();
    if (IsSkipped()) return;
    if (std::string(kFakeAdapter).empty() || !Exists(kFakeAdapter)) {
      GTEST_SKIP() << "fakeadapter not built";
    }
    // A plug-in left running by the daemon is handed to this process when the daemon exits, so
    // it can be seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    // A failed case may leave its plug-in behind; it is not left running.
    if (!plugin_dir_.empty()) {
      const std::string pid = ReadOr(plugin_dir_ + "/fakeadapter.pid");
      if (!pid.empty() && Exists("/proc/" + pid)) kill(std::stoi(pid), SIGKILL);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // The double as plug-in "notes" in the state directory's plugins folder, keeping its notes in
  // the watched folder.
  std::string AddPlugin(std::vector<std::string> faults = {}) {
    const std::string dir = State("plugins/notes");
    fakeadapter::Settings s;
    s.Name = "notes";
    s.NotesDir = work_;
    s.Faults = std::move(faults);
    fakeadapter::WritePlugin(dir, "notes", kFakeAdapter, s);
    plugin_dir_ = dir;
    return dir;
  }
  // Stops the daemon and checks that no plug-in process outlived it.
  void StopAndCheckNoPlugInLeft(Proc& d, const std::string& plugin_dir) {
    const std::string pid = ReadOr(plugin_dir + "/fakeadapter.pid");
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(kill(d.PID, SIGTERM), 0);
    ASSERT_TRUE(d.Wait(30s));
    EXPECT_TRUE(WIFEXITED(d.Status) && WEXITSTATUS(d.Status) == 0) << d.Status << d.Err();
    EXPECT_FALSE(Exists("/proc/" + pid)) << "plug-in " << pid << " outlived the daemon";
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  std::string plugin_dir_;
};

// The plug-in's agent syncs like a built-in one: Claude Code's memory is written into its folder
// through it, and a note added there is imported as the plug-in's. At shutdown the plug-in's
// input is closed after the daemon stopped serving, and it is gone when the daemon is.
TEST_F(PluginE2E, APlugInAdapterSyncsLikeABuiltInOne) {
  const std::string dir = AddPlugin();
  auto d = StartReady();
  EXPECT_NE(LogPos("adapter plugin loaded"), std::string::npos) << LogText();
  const std::string copy = work_ + "/CLAUDE.md.note";
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nPlug-in-bound-3f9a.\n");
  EXPECT_TRUE(Eventually([&] {
    return ReadOr(copy).find("Plug-in-bound-3f9a.") != std::string::npos;
  })) << ReadOr(copy)
      << LogText();

  const std::string note = work_ + "/todo.note";
  WriteFileOrDie(note, "Plug-in-note-7c2e\n");
  tcf::Store store(home_ + "/.torvelin/store");
  std::string creator;
  EXPECT_TRUE(Eventually([&] {
    auto found = store.FindBySourcePath(tcf::kKindMemory, note);
    if (!found || !*found) return false;
    auto first = store.ReadFirstEvent(tcf::kKindMemory, (*found)->ArtifactID);
    if (!first || !first->Found) return false;
    creator = first->Header.Provenance.SourceAgent;
    return true;
  })) << LogText();
  EXPECT_EQ(creator, "notes");

  StopAndCheckNoPlugInLeft(*d, dir);
  size_t stopping = LogPos("daemon stopping");
  size_t closed = LogText().find("fakeadapter: input closed");
  ASSERT_NE(closed, std::string::npos) << LogText();
  EXPECT_LT(stopping, closed);
}

// A loaded plug-in shows in the status with its state. One that crashes is reaped and logged at
// once, while the daemon runs on, and shows as exited; nothing is logged of it again at shutdown.
TEST_F(PluginE2E, APlugInShowsInTheStatusAndItsCrashIsLoggedWhenItHappens) {
  const std::string dir = AddPlugin();
  auto d = StartReady();
  EXPECT_NE(StatusJson().find(
                R"("adapterPlugins":[{"name":"notes","version":"0.1.0","state":"running"}])"),
            std::string::npos)
      << StatusJson();

  const std::string pid = ReadOr(dir + "/fakeadapter.pid");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] {
    return LogPos("plugin/manager: plugin exited while loaded") != std::string::npos;
  })) << LogText();
  EXPECT_TRUE(Eventually([&] { return !Exists("/proc/" + pid); })) << "reaped, not a zombie";
  EXPECT_NE(StatusJson().find(R"x("state":"exited (signal: killed)")x"), std::string::npos)
      << StatusJson();

  ASSERT_EQ(kill(d->PID, SIGTERM), 0);
  ASSERT_TRUE(d->Wait(30s));
  EXPECT_EQ(LogPos("plugin/manager: plugin exited with error"), std::string::npos) << LogText();
}

// A plug-in that stops answering costs the daemon one call's deadline: Claude Code and Codex stay
// in step, and the plug-in, cut off, is gone when the daemon is.
TEST_F(PluginE2E, AHungPlugInDoesNotStopTheOtherAgents) {
  const std::string dir = AddPlugin({"hang=handles_format"});
  auto d = StartReady();
  const std::string agents = home_ + "/.codex/AGENTS.md";
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nStill-in-step-5d1b.\n");
  EXPECT_TRUE(Eventually([&] {
    return ReadOr(agents).find("Still-in-step-5d1b.") != std::string::npos;
  })) << LogText();
  StopAndCheckNoPlugInLeft(*d, dir);
  EXPECT_NE(LogText().find("\"error\":\"signal: killed\""), std::string::npos) << LogText();
}

}  // namespace
}  // namespace torvelin::cli

namespace torvelin::cli {
namespace {

struct CliRun {
  int Code = -1;
  std::string Out, Err;
};

// Runs the built program in the daemon's home.
CliRun RunCli(const std::string& home, const std::string& scratch,
              const std::vector<std::string>& args) {
  const std::string out = scratch + ".out", err = scratch + ".err";
  std::vector<std::string> argv_s{kProgram};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env{"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  CliRun r;
  if (const pid_t pid = testing::SpawnRedirected(std::move(argv_s), std::move(env), out, err);
      pid > 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    r.Code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  r.Out = ReadOr(out);
  r.Err = ReadOr(err);
  return r;
}

// checkout of a conversation branch for Codex asks the running daemon, which writes the branch
// as a Codex session at once and names the file.
TEST_F(DaemonE2E, CheckoutHasTheDaemonWriteTheBranchIntoCodex) {
  auto d = StartReady();
  const std::string transcript =
      home_ + "/.claude/projects/-tmp-cell/11111111-2222-4333-8444-555555555555.jsonl";
  ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(transcript), 0700));
  WriteFileOrDie(transcript, TranscriptText("checkout-marker-7"));
  std::string id, first_event;
  ASSERT_TRUE(Eventually([&] {
    tcf::Store store(home_ + "/.torvelin/store");
    auto all = store.ListArtifacts("conversation");
    if (!all || all->empty()) return false;
    id = all->front().ArtifactID;
    auto events = store.ReadEvents("conversation", id);
    if (!events || events->empty()) return false;
    first_event = events->front().EventID;
    return true;
  })) << LogText();
  const std::string scratch = tmp_.Join("cli");
  CliRun b = RunCli(home_, scratch, {"branch", "create", id, "retry", "--from", first_event});
  ASSERT_EQ(b.Code, 0) << b.Err;
  CliRun c = RunCli(home_, scratch, {"checkout", id, "--branch", "retry", "--agent", "codex"});
  ASSERT_EQ(c.Code, 0) << c.Err;
  const std::string prefix = "materialized branch \"retry\" for agent \"codex\" at ";
  const size_t at = c.Out.find(prefix);
  ASSERT_NE(at, std::string::npos) << c.Out << c.Err << LogText();
  std::string path = c.Out.substr(at + prefix.size());
  path = path.substr(0, path.find('\n'));
  EXPECT_TRUE(path.starts_with(home_ + "/.codex/sessions/")) << path;
  EXPECT_NE(ReadOr(path).find("checkout-marker-7"), std::string::npos) << path;
}

// backfill's dry run prints the plan the running daemon makes; the daemon's refusal of the cloud
// scope comes back as its error.
TEST_F(DaemonE2E, BackfillCommandPrintsTheDaemonsPlan) {
  auto d = StartReady();
  CliRun r = RunCli(home_, home_ + "/backfill", {"backfill", "--depth", "3"});
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_TRUE(r.Out.starts_with("Local backfill plan (most-recent 3 per agent):\n")) << r.Out;
  EXPECT_NE(r.Out.find(" across "), std::string::npos) << r.Out;
  EXPECT_TRUE(r.Out.ends_with("dry run only (default); rerun with --apply to start the backfill\n"))
      << r.Out;
  CliRun cloud = RunCli(home_, home_ + "/backfill", {"backfill", "--scope", "cloud"});
  EXPECT_EQ(cloud.Code, 1);
  EXPECT_NE(cloud.Err.find("error: daemon backfill error: cloud backfill is disabled"),
            std::string::npos)
      << cloud.Err;
}

// A Claude Code conversation reaches OpenClaw as a session that OpenClaw's index lists.
TEST_F(DaemonE2E, ClaudeSessionBecomesOpenClawSession) {
  const std::string sessions = home_ + "/.openclaw/agents/main/sessions";
  ASSERT_FALSE(base::MkdirAll(sessions, 0700));
  WriteFileOrDie(home_ + "/.openclaw/openclaw.json", "{}");
  WriteFileOrDie(sessions + "/sessions.json", R"({"agent:main:main":{"sessionId":"own"}})");
  auto d = StartReady();
  const std::string transcript =
      home_ + "/.claude/projects/-tmp-cell/11111111-2222-4333-8444-555555555555.jsonl";
  ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(transcript), 0700));
  WriteFileOrDie(transcript, TranscriptText("openclaw-marker-3"));
  std::string file;
  EXPECT_TRUE(Eventually([&] {
    auto index = base::ParseJson(ReadOr(sessions + "/sessions.json"));
    if (!index || !index->IsObject() || index->Members().size() != 2) return false;
    for (const auto& m : index->Members()) {
      if (m.Key == "agent:main:main") continue;
      const base::JsonValue* f = m.Value.Find("sessionFile");
      file = f != nullptr ? f->AsString() : "";
    }
    return ReadOr(file).find("openclaw-marker-3") != std::string::npos;
  })) << ReadOr(sessions + "/sessions.json")
      << LogText();
  EXPECT_TRUE(file.starts_with(sessions + "/tvln")) << file;
  ASSERT_EQ(kill(d->PID, SIGTERM), 0);
  ASSERT_TRUE(d->Wait());
  // The session this system wrote is not imported as a conversation of its own.
  tcf::Store store(home_ + "/.torvelin/store");
  auto all = store.ListArtifacts("conversation");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 1u);
}

// ---- The native safety gate --------------------------------------------------------------------

// The agents named in .safety.json with the snapshot each record names, as python3's json reads
// the file.
std::map<std::string, std::string> SafetyBackups(const std::string& home) {
  std::string out;
  const std::string file = home + "/.torvelin/backups/.safety.json";
  testing::RunCommand(
      "/usr/bin/python3 -c 'import json,sys\n"
      "for k, v in sorted(json.load(open(sys.argv[1]))[\"agents\"].items()):\n"
      "  print(k, v.get(\"backupId\", \"\"))' '" +
          file + "'",
      &out);
  std::map<std::string, std::string> m;
  for (std::string_view line : base::Split(out, '\n')) {
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      m[std::string(line.substr(0, sp))] = std::string(line.substr(sp + 1));
    }
  }
  return m;
}

class NativeSafetyE2E : public DaemonE2E {
 protected:
  std::string Backups() const { return home_ + "/.torvelin/backups"; }
  size_t CountPassesEnded() const {
    return CountMsg("native startup safety verification complete\"");
  }
  // Starts with the gate on and waits until the start-up pass has ended.
  std::unique_ptr<Proc> StartGated() {
    const size_t before = CountPassesEnded();
    auto p = StartReady({}, true);
    EXPECT_TRUE(Eventually([&] { return CountPassesEnded() > before; })) << LogText();
    return p;
  }
  void Stop(std::unique_ptr<Proc>& p) {
    kill(p->PID, SIGTERM);
    ASSERT_TRUE(p->Wait()) << LogText();
  }
  // The error of a full verification of the snapshot under the home's manifest key.
  std::string VerifyError(const std::string& id) const {
    auto m = nativebackup::VerifyAuthenticatedSnapshot(
        base::Background(), Backups() + "/" + id, home_ + "/.torvelin/keys/native-manifest-hmac-v2",
        /*full=*/true);
    return m ? "" : m.error().Message();
  }
  std::vector<std::string> PreSyncFolders() const {
    std::vector<std::string> out;
    for (const std::string& n : DirNames(Backups())) {
      if (n.starts_with("pre-sync-")) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(NativeSafetyE2E, EachAgentIsBackedUpOnceBeforeItIsWritten) {
  const std::string db = home_ + "/.hermes/state.db";
  ASSERT_FALSE(base::MkdirAll(home_ + "/.hermes", 0700));
  const std::string schema = std::string(TV_CLI_TESTDATA) +
                             "/../../../internal/adapter/hermes/db/testdata/hermes_schema.sql";
  ASSERT_EQ(testing::RunCommand("sqlite3 '" + db + "' < '" + schema + "' >/dev/null"), 0);
  WriteFileOrDie(home_ + "/.hermes/SOUL.md", "# Soul\n");  // Hermes counts as installed
  auto d = StartGated();
  EXPECT_EQ(LogPos("native safety backups are not part of this build; agents are not held for one"),
            std::string::npos);
  EXPECT_NE(
      LogText().find(R"("native startup safety verification complete","agents":3,"blocked":0)"),
      std::string::npos)
      << LogText();
  // The Hermes watcher starts only after Hermes' own snapshot lifted its block.
  const size_t hermes_done =
      LogText().find(R"("msg":"native safety backup complete","agent":"hermes")");
  ASSERT_NE(hermes_done, std::string::npos) << LogText();
  EXPECT_TRUE(Eventually([&] { return LogPos("hermeswatch starting") != std::string::npos; }));
  EXPECT_GT(LogPos("hermeswatch starting"), hermes_done);

  auto recorded = SafetyBackups(home_);
  ASSERT_EQ(recorded.size(), 3u) << ReadOr(Backups() + "/.safety.json");
  for (const char* agent : {"claude-code", "codex"}) {
    EXPECT_TRUE(recorded[agent].starts_with(std::string("pre-sync-") + agent + "-")) << agent;
    EXPECT_EQ(VerifyError(recorded[agent]), "") << agent;
  }
  Stop(d);

  // A second start finds every recorded snapshot valid and writes nothing.
  const std::string state = ReadOr(Backups() + "/.safety.json");
  struct stat before{};
  ASSERT_EQ(::stat((Backups() + "/.safety.json").c_str(), &before), 0);
  const auto folders = PreSyncFolders();
  const size_t started = CountMsg("native safety backup starting\"");
  d = StartGated();
  struct stat after{};
  ASSERT_EQ(::stat((Backups() + "/.safety.json").c_str(), &after), 0);
  EXPECT_EQ(ReadOr(Backups() + "/.safety.json"), state);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(PreSyncFolders(), folders);
  EXPECT_EQ(CountMsg("native safety backup starting\""), started);
  Stop(d);

  // A recorded snapshot deleted by hand is replaced by another valid one.
  std::filesystem::remove_all(Backups() + "/" + recorded["codex"]);
  d = StartGated();
  EXPECT_NE(LogPos("native safety backup missing or unreadable; taking a replacement"),
            std::string::npos);
  const std::string replacement = SafetyBackups(home_)["codex"];
  EXPECT_FALSE(replacement.empty());
  EXPECT_EQ(VerifyError(replacement), "");
  Stop(d);
}

TEST_F(NativeSafetyE2E, WithoutTheInitialBackupNothingIsHeld) {
  auto d = StartReady();
  EXPECT_NE(LogPos("native safety backups disabled (--no-initial-backup)"), std::string::npos);
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nUngated edit.\n");
  EXPECT_TRUE(Eventually([&] {
    return ReadOr(home_ + "/.codex/AGENTS.md").find("Ungated edit.") != std::string::npos;
  })) << LogText();
  EXPECT_FALSE(Exists(Backups()));
  EXPECT_EQ(LogPos("native safety backup starting"), std::string::npos);
}

// SIGKILL while a safety snapshot is copied and right after each checkpoint: the next start ends
// with every agent protected by a snapshot that verifies, and no partial folder left.
TEST_F(NativeSafetyE2E, KilledDuringThePassEndsProtectedAtTheNextStart) {
  // Enough Codex files that its copy takes a while.
  const std::string blob(64 * 1024, 'x');
  for (int i = 0; i < 150; ++i) {
    WriteFileOrDie(home_ + "/.codex/memories/note-" + std::to_string(i) + ".md", blob);
  }
  const std::vector<std::string> kill_after = {
      R"("msg":"native safety backup starting","agent":"codex")",
      R"("msg":"native safety backup complete","agent":"claude-code")",
      R"("msg":"native safety backup complete","agent":"codex")",
  };
  for (const std::string& marker : kill_after) {
    SCOPED_TRACE(marker);
    std::filesystem::remove_all(Backups());
    const size_t seen = [&] {
      size_t n = 0;
      const std::string t = LogText();
      for (size_t i = t.find(marker); i != std::string::npos; i = t.find(marker, i + 1)) ++n;
      return n;
    }();
    auto p = Start({}, true);
    ASSERT_TRUE(Eventually(
        [&] {
          const std::string t = LogText();
          size_t n = 0;
          for (size_t i = t.find(marker); i != std::string::npos; i = t.find(marker, i + 1)) ++n;
          return n > seen;
        },
        60s))
        << LogText();
    kill(p->PID, SIGKILL);
    ASSERT_TRUE(p->Wait());

    auto d = StartGated();
    Stop(d);
    auto recorded = SafetyBackups(home_);
    for (const char* agent : {"claude-code", "codex"}) {
      ASSERT_FALSE(recorded[agent].empty()) << agent << ReadOr(Backups() + "/.safety.json");
      EXPECT_EQ(VerifyError(recorded[agent]), "") << agent;
    }
    for (const std::string& folder : PreSyncFolders()) {
      EXPECT_EQ(VerifyError(folder), "") << folder;
    }
  }
}

// SIGTERM while the history sweep rebuilds old snapshots that hold a file the current rules
// exclude (a Codex auth.json, put in by hand and signed): the daemon ends the sweep between
// snapshots or rolls the one in hand back, so it exits promptly with every snapshot whole and no
// transaction folder left. The time from the signal to the exit is printed; under AddressSanitizer
// it should stay below 2 s. The signal mostly lands while a large file is copied or hashed.
// TORVELIN_E2E_SWEEP_MIB sets each snapshot's size (default 32), TORVELIN_E2E_SWEEP_COUNT their
// number (default 6), TORVELIN_E2E_SWEEP_FILE_MIB the size of each of their files (default 32),
// TORVELIN_E2E_PROGRAM another build of the program to run as the daemon
// (build/asan/cmd/torvelin/torvelin).
TEST_F(NativeSafetyE2E, SigtermDuringALargeHistorySweepExitsPromptly) {
  if (const char* other = std::getenv("TORVELIN_E2E_PROGRAM")) program_ = other;
  const auto env_or = [](const char* name, long fallback) {
    const char* v = std::getenv(name);
    const long n = v != nullptr ? std::atol(v) : 0;
    return n > 0 ? n : fallback;
  };
  const long mib = env_or("TORVELIN_E2E_SWEEP_MIB", 32);
  const long count = env_or("TORVELIN_E2E_SWEEP_COUNT", 6);
  const std::string codex = home_ + "/.codex";
  ASSERT_FALSE(base::MkdirAll(Backups(), 0700));
  std::vector<std::string> ids;
  // Files with bytes of their own.
  const long piece_mib = env_or("TORVELIN_E2E_SWEEP_FILE_MIB", 32);
  for (long i = 0; i < count; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "manual-2025-01-01T00-%02ld-00Z", i);
    nativebackup::testutil::SnapshotBuilder b(Backups(), id);
    b.AddFile("codex", codex, "AGENTS.md", "# Global instructions\n");
    b.AddFile("codex", codex, "auth.json", R"({"token":"put in by hand"})");
    for (long piece = 0; piece * piece_mib < mib; ++piece) {
      std::string data(static_cast<size_t>(piece_mib) << 20, '\0');
      for (size_t at = 0; at < data.size(); at += 64) {
        std::string line = "snapshot " + std::to_string(i) + " piece " + std::to_string(piece) +
                           " offset " + std::to_string(at);
        line.resize(64, '\n');
        data.replace(at, 64, line);
      }
      b.AddFile("codex", codex, "sessions/rollout-" + std::to_string(piece) + ".jsonl", data);
    }
    b.Seal();
    ids.push_back(id);
  }
  const auto holds_auth = [&](const std::string& id) {
    return Exists(Backups() + "/" + id + "/codex" + codex + "/auth.json");
  };
  ASSERT_TRUE(holds_auth(ids[0]));
  const auto in_transaction = [&] {
    for (const std::string& n : DirNames(Backups())) {
      if (n.starts_with(".torvelin-native-sanitize-")) return true;
    }
    return false;
  };

  auto p = Start();
  ASSERT_TRUE(Eventually(in_transaction, 120s)) << LogText() << p->Err();
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(p->PID, SIGTERM), 0);
  ASSERT_TRUE(p->Wait(60s)) << LogText();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - signalled)
                      .count();
  EXPECT_TRUE(WIFEXITED(p->Status) && WEXITSTATUS(p->Status) == 0) << p->Err() << LogText();
  long sanitized = 0;
  for (const std::string& id : ids) {
    EXPECT_EQ(VerifyError(id), "") << id;
    if (!holds_auth(id)) ++sanitized;
  }
  std::printf(
      "[  figure  ] daemon exited %lld ms after SIGTERM during the history sweep "
      "(%ld of %ld snapshots of %ld MiB sanitized)\n",
      static_cast<long long>(ms), sanitized, count, mib);
  // The sweep was cut: the rest waits for the next start.
  EXPECT_LT(sanitized, count);
  EXPECT_FALSE(in_transaction()) << ::testing::PrintToString(DirNames(Backups()));
}

// The daemon with the remote plug-in double as its configured plug-in: the program built with
// the test key, the double signed by that key and pinned as the install command pins it.
class DaemonRemoteE2E : public DaemonE2E {
 protected:
  void SetUp() override {
#if defined(TV_TORVELIN_TESTKEY_BIN) && defined(TV_FAKEREMOTE)
    program_ = TV_TORVELIN_TESTKEY_BIN;
    DaemonE2E::SetUp();
    if (IsSkipped()) return;
    exe_ = home_ + "/plugin/torvelin-cloud-plugin";
    relay_ = tmp_.Join("relay");
    ASSERT_FALSE(base::MkdirAll(home_ + "/plugin", 0700));
    ASSERT_NO_FATAL_FAILURE(
        InstallPinnedRemotePlugin(TV_FAKEREMOTE, exe_, State("remote-plugin-trust")));
    WriteFileOrDie(State("config.json"),
                   R"({"sync":{"all":true},"remote":{"executable":")" + exe_ + R"("}})");
#else
    GTEST_SKIP() << "the test-key program or the double is not built";
#endif
  }
  std::vector<std::string> RelayEnv() const {
    return {"TORVELIN_FAKEREMOTE_RELAY=" + relay_, "TORVELIN_FAKEREMOTE_DEVICE_ID=dev-e2e",
            "TORVELIN_FAKEREMOTE_DELIVERY=none"};
  }
  pid_t PluginPID() const {
    auto text = base::ReadFile(relay_ + "/pids/dev-e2e");
    return text ? static_cast<pid_t>(std::atoi(text->c_str())) : 0;
  }
  // The outbox evidence of the daemon's sync-evidence status; null when it gives none.
  std::optional<base::JsonValue> OutboxEvidence() {
    daemon::Request req;
    req.Command = "status";
    req.IncludeSyncEvidence = true;
    auto r = daemon::SendCommandWithTimeout(State("torvelind.sock"), 10s, req);
    if (!r || !r->OK) return std::nullopt;
    const base::JsonValue* ev = r->Data.Find("syncEvidence");
    const base::JsonValue* box = ev != nullptr ? ev->Find("outbox") : nullptr;
    if (box == nullptr) return std::nullopt;
    return *box;
  }
  bool OutboxSettled() {
    auto box = OutboxEvidence();
    if (!box) return false;
    const base::JsonValue* available = box->Find("available");
    const base::JsonValue* pending = box->Find("pending");
    return available != nullptr && available->AsBool() && pending != nullptr &&
           pending->NumberText() == "0";
  }
  // Writes an outbox entry as an earlier run left it: a live event of the account scope.
  void SeedOutbox(uint64_t seq, const std::string& id) {
    plugin::proto::RemoteEvent ev = remote::outbound::testutil::LiveEvent(id, "");
    ev.BodyDigest = base::Sha256Hex(ev.Bytes.Bytes);
    ev.Origin = "dev-e2e";
    remote::outbound::OutboxEntry entry{2, seq, base::RealClock().Now(), ev,
                                        remote::outbound::IntentForEvent(ev)};
    auto data = base::EncodeJson(entry);
    ASSERT_TRUE(data.has_value());
    const std::string dir = State("outbox");
    ASSERT_FALSE(base::MkdirAll(dir, 0700));
    const std::string path = dir + "/" + remote::outbound::OutboxFileName(seq, id);
    WriteFileOrDie(path, *data);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }
  // The event IDs of every publish call the double read, as its call log holds them.
  std::string PublishedIDs() const {
    std::string out;
    const std::string calls = ReadOr(relay_ + "/calls/dev-e2e.jsonl");
    size_t start = 0;
    for (size_t nl = calls.find('\n'); nl != std::string::npos;
         start = nl + 1, nl = calls.find('\n', start)) {
      const std::string line = calls.substr(start, nl - start);
      if (line.find(R"("method":"remote.publish")") != std::string::npos) out += line + "\n";
    }
    return out;
  }
  std::string exe_;
  std::string relay_;
};

TEST_F(DaemonRemoteE2E, RunnerStartsThePluginAndEndsItBeforeTheEngine) {
  auto d = StartReady(RelayEnv());
  EXPECT_NE(LogPos("remote: plugin runner started"), std::string::npos) << LogText();
  EXPECT_EQ(LogText().find("not part of this build"), std::string::npos) << LogText();
  ASSERT_TRUE(Eventually([&] { return LogPos("remote plugin ready") != std::string::npos; }))
      << LogText() << d->Err();
  const std::string status = StatusJson();
  EXPECT_NE(status.find("dev-e2e"), std::string::npos) << status;
  const pid_t plugin = PluginPID();
  ASSERT_GT(plugin, 0);
  EXPECT_EQ(kill(plugin, 0), 0);
  ASSERT_EQ(kill(d->PID, SIGTERM), 0);
  ASSERT_TRUE(d->Wait());
  EXPECT_TRUE(WIFEXITED(d->Status) && WEXITSTATUS(d->Status) == 0) << d->Err() << LogText();
  EXPECT_NE(kill(plugin, 0), 0);
  // The plug-in was asked to shut down, and the runner had ended before the daemon stopped.
  EXPECT_NE(ReadOr(relay_ + "/calls/dev-e2e.jsonl").find(R"("method":"shutdown")"),
            std::string::npos);
  EXPECT_NE(LogPos("remote: plugin runner stopped"), std::string::npos) << LogText();
  EXPECT_LT(LogPos("daemon stopping"), LogPos("remote: plugin runner stopped"));
}

// An event an earlier run left in the outbox waits while the plug-in is not yet connected (the
// start-up resume does nothing), is resumed by the first drain after the connection (within
// 10 s), published through the plug-in double and settled: the outbox evidence shows nothing
// pending. SIGTERM ends the publisher's tasks before the runner's.
TEST_F(DaemonRemoteE2E, PendingEventsAreResumedAfterTheConnectionPublishedAndSettled) {
  SeedOutbox(1, "seeded-1");
  auto d = StartReady(RelayEnv());
  ASSERT_TRUE(Eventually([&] { return LogPos("remote plugin ready") != std::string::npos; }))
      << LogText() << d->Err();
  const auto connected = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return PublishedIDs().find("seeded-1") != std::string::npos; }, 20s))
      << LogText();
  EXPECT_LE(std::chrono::steady_clock::now() - connected, 12s);
  EXPECT_TRUE(Eventually([&] { return OutboxSettled(); })) << LogText();
  const std::string status = StatusJson({"--sync-evidence"});
  EXPECT_NE(status.find(R"("outbox":{"available":true,"pending":0,)"), std::string::npos) << status;
  ASSERT_EQ(kill(d->PID, SIGTERM), 0);
  ASSERT_TRUE(d->Wait());
  EXPECT_TRUE(WIFEXITED(d->Status) && WEXITSTATUS(d->Status) == 0) << d->Err() << LogText();
  EXPECT_NE(LogPos("remote: publisher stopped"), std::string::npos) << LogText();
  EXPECT_LT(LogPos("daemon stopping"), LogPos("remote: publisher stopped"));
  EXPECT_LT(LogPos("remote: publisher stopped"), LogPos("remote: plugin runner stopped"));
  EXPECT_EQ(CountMsg("remote outbox resume: re-enqueuing pending events"), 1u);
}

// A memory edited in one agent becomes one sealed event published through the plug-in double,
// and once the relay accepted it the outbox evidence shows nothing pending.
TEST_F(DaemonRemoteE2E, AMemoryEditBecomesOnePublishCallAndIsSettled) {
  auto d = StartReady(RelayEnv());
  ASSERT_TRUE(Eventually([&] { return LogPos("remote plugin ready") != std::string::npos; }))
      << LogText() << d->Err();
  auto calls = [&] {
    const std::string ids = PublishedIDs();
    return std::count(ids.begin(), ids.end(), '\n');
  };
  // What the first import found is published and settled first.
  ASSERT_TRUE(Eventually([&] { return OutboxSettled(); })) << LogText();
  const auto before = calls();
  WriteFileOrDie(home_ + "/.claude/CLAUDE.md", "# Global instructions\n\nShip on Tuesdays.\n");
  ASSERT_TRUE(Eventually([&] { return calls() > before; }, 20s)) << LogText();
  EXPECT_EQ(LogText().find("verified roster or signing identity unavailable"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return OutboxSettled(); })) << LogText();
  const std::string status = StatusJson({"--sync-evidence"});
  EXPECT_NE(status.find(R"("outbox":{"available":true,"pending":0,)"), std::string::npos) << status;
  EXPECT_EQ(calls(), before + 1) << PublishedIDs();
  const std::string last = PublishedIDs().substr(PublishedIDs().rfind("{\"method\""));
  // One event: the memory's update, sealed from Claude Code's file.
  EXPECT_EQ(last.find(R"("event_id")"), last.rfind(R"("event_id")")) << last;
  EXPECT_NE(last.find(R"("event_type":"update")"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("source_agent":"claude-code")"), std::string::npos) << last;
  ASSERT_EQ(kill(d->PID, SIGTERM), 0);
  ASSERT_TRUE(d->Wait());
  EXPECT_TRUE(WIFEXITED(d->Status) && WEXITSTATUS(d->Status) == 0) << d->Err() << LogText();
}

// A daemon killed outright leaves no plug-in behind: the plug-in dies with the thread that
// started it.
TEST_F(DaemonRemoteE2E, KilledDaemonLeavesNoPlugin) {
  auto d = StartReady(RelayEnv());
  ASSERT_TRUE(Eventually([&] { return LogPos("remote plugin ready") != std::string::npos; }))
      << LogText() << d->Err();
  const pid_t plugin = PluginPID();
  ASSERT_GT(plugin, 0);
  ASSERT_EQ(kill(d->PID, SIGKILL), 0);
  ASSERT_TRUE(d->Wait());
  EXPECT_TRUE(Eventually([&] { return kill(plugin, 0) != 0; })) << "plug-in " << plugin;
}

// The pull driver against the relay double: it registers this device's wrap key and subscribes
// to the namespace the relay lists, pulls what another device published and hands it to the
// engine's import, moves past an event the import refuses and holds the branch at one it cannot
// import yet (this device holds no verified roster, so a sealed event waits for it), trying again
// after its back-off; after the plug-in is killed it registers and subscribes again and reads on
// from where it was.
TEST_F(DaemonRemoteE2E, PullDriverRegistersSubscribesPullsAndStartsAgainAfterAPlugInRestart) {
  ASSERT_FALSE(base::MkdirAll(relay_, 0700));
  fakeremote::Relay relay(relay_);
  // Another device's namespace, listed by the relay before anything is published in it.
  ASSERT_TRUE(relay.Handle("dev-a", "remote.subscribe", R"({"namespace_id":"ns-team"})"));
  auto calls = [&](const std::string& needle) {
    const std::string log = ReadOr(relay_ + "/calls/dev-e2e.jsonl");
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  auto device = [&]() -> fakeremote::Device {
    auto state = relay.Snapshot();
    if (!state) return {};
    auto it = state->Devices.find("dev-e2e");
    return it == state->Devices.end() ? fakeremote::Device{} : it->second;
  };
  // This device is cut over to signed envelopes (its account folder holds identity state) but
  // holds no verified roster yet.
  ASSERT_FALSE(base::MkdirAll(State("identity/account"), 0700));
  WriteFileOrDie(State("identity/account/chain.cbor"), "not yet verified");
  ASSERT_EQ(chmod(State("identity/account/chain.cbor").c_str(), 0600), 0);
  auto d = StartReady(RelayEnv());
  ASSERT_TRUE(Eventually([&] {
    const fakeremote::Device b = device();
    return b.WrapPubkey && b.WrapPubkey->size() == 32 &&
           b.Subscriptions == std::vector<std::string>{"", "ns-team"};
  })) << LogText()
      << d->Err();
  EXPECT_TRUE(Eventually([&] {
    return LogPos("remote: registered device wrap pubkey with the account") != std::string::npos &&
           LogPos("remote: subscribed to namespaces") != std::string::npos;
  })) << LogText();

  // Device A publishes an event without a kind (refused by the import) and then a memory it
  // sealed for the key B registered.
  std::array<uint8_t, 32> pub{};
  const std::vector<uint8_t> registered = *device().WrapPubkey;
  std::copy(registered.begin(), registered.end(), pub.begin());
  const remote::wire::testutil::Account account = remote::wire::testutil::NewAccount({"dev-a"});
  remote::bridge::testutil::InboundDevice a(tmp_.Join("a"), account, "dev-a", false);
  a.Resolver.Set({{"dev-e2e", pub}});
  const std::string id = tcf::NewID();
  a.Commit(tcf::kKindMemory, id, remote::bridge::testutil::MemoryText("pulled from the relay"));
  plugin::proto::RemotePublishParams p;
  for (const auto& e : a.Forward(id)) p.Events.push_back(remote::bridge::testutil::WireRecordOf(e));
  ASSERT_EQ(p.Events.size(), 1u);
  plugin::proto::RemoteEvent refused = p.Events[0];
  refused.EventID = tcf::NewID();
  refused.Kind.clear();
  p.Events.insert(p.Events.begin(), refused);
  ASSERT_TRUE(relay.Handle("dev-a", "remote.publish", *base::EncodeJson(p)));
  const std::string held = p.Events[1].EventID;

  // The refused event moves the branch's cursor; the sealed one holds it, and the next attempt
  // reads from the refused event on, 2 s later.
  const std::string resumed = R"("branch_id":"main","since":")" + refused.EventID + "\"";
  ASSERT_TRUE(Eventually([&] { return calls(resumed) >= 1; }, 30s)) << LogText();
  const size_t stop = LogPos("remote: stopping backfill at failed inbound import");
  ASSERT_NE(stop, std::string::npos) << LogText();
  EXPECT_NE(LogText().find(held, stop), std::string::npos);
  EXPECT_TRUE(Eventually([&] {
    return LogPos("remote: inbound import failing; backing off branch") != std::string::npos;
  }));

  // The plug-in dies: the runner starts it again, and the driver registers and subscribes anew
  // and reads on from the same place.
  const pid_t plugin = PluginPID();
  ASSERT_GT(plugin, 0);
  const size_t registrations = calls(R"("method":"remote.register_wrap_key")");
  const size_t subscriptions = calls(R"("method":"remote.subscribe")");
  const size_t resumes = calls(resumed);
  ASSERT_EQ(kill(plugin, SIGKILL), 0);
  ASSERT_TRUE(Eventually(
      [&] {
        return calls(R"("method":"remote.register_wrap_key")") > registrations &&
               calls(R"("method":"remote.subscribe")") > subscriptions && calls(resumed) > resumes;
      },
      40s))
      << LogText();
  EXPECT_NE(PluginPID(), plugin);
  EXPECT_EQ(calls(R"("branch_id":"main","since":"")"), 1u) << "the branch is never read anew";

  ASSERT_EQ(kill(d->PID, SIGTERM), 0);
  ASSERT_TRUE(d->Wait());
  EXPECT_TRUE(WIFEXITED(d->Status) && WEXITSTATUS(d->Status) == 0) << d->Err() << LogText();
}

}  // namespace
}  // namespace torvelin::cli
