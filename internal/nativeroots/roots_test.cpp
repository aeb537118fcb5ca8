/*
 * Checks the root rules on plain paths and small folder trees, then takes snapshots, restores and
 * a cloud archive over the roots they yield. The larger tests follow the order a caller needs:
 * discoveries become agent roots, content exclusions are added, and the result goes to
 * nativebackup for the snapshot and, as the current roots, for the restore. Several expectations
 * come from outside the tested code, from python3, grep, diff and sha256sum run through Sh.
 * FiveAgentHome plants the tree that the last two tests share in shape, but not on disk.
 */
#include "internal/nativeroots/roots.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/executable_search_test_util.h"
#include "internal/base/paths.h"
#include "internal/nativebackup/cloud_archive.h"
#include "internal/nativebackup/restore.h"
#include "internal/nativebackup/snapshot.h"
#include "internal/nativebackup/verify_internal.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::nativeroots {
namespace {

using nativebackup::AgentRoots;
using nativebackup::NativeTarget;
using torvelin::testing::TempDir;

// Sets the mode with chmod after writing, because the umask does not narrow chmod and the tests
// compare exact modes. A failed ASSERT leaves only this helper, not the test that called it.
void Write(const std::string& path, const std::string& data, mode_t mode = 0600) {
  std::filesystem::create_directories(base::filepath::Dir(path));
  torvelin::testing::WriteFileOrDie(path, data);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The command has to exit with 0, or the test fails and shows the command with its output. That is
// why a grep that should find nothing is followed by "|| true". EXPECT is used since ASSERT cannot
// stand in a function that returns a value.
std::string Sh(const std::string& cmd) {
  std::string out;
  EXPECT_EQ(torvelin::testing::RunCommand(cmd, &out), 0) << cmd << "\n" << out;
  return out;
}

TEST(BackupRoots, CompactionKeepsOnlyOutermostPaths) {
  struct Case {
    std::vector<std::string> In;
    std::vector<std::string> Want;
  };
  // In turn: an inner path, a trailing slash and an empty entry all fold into one root; /c/ab is
  // no child of /c/a, though it begins with the same letters; paths that differ only in case are
  // two roots; "/" covers everything; and empty entries alone leave no root.
  const Case cases[] = {
      {{"/home/a/.codex", "/home/a/.codex/sessions", "/home/a/.codex/", ""}, {"/home/a/.codex"}},
      {{"/c/a", "/c/ab", "/c/a/../ab/x"}, {"/c/a", "/c/ab"}},
      {{"/home/A/.codex", "/home/a/.codex"}, {"/home/A/.codex", "/home/a/.codex"}},
      {{"/", "/etc", "/home/x"}, {"/"}},
      {{"", ""}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(CompactBackupRoots(c.In), c.Want);
}

TEST(BackupRoots, ExclusionsFollowTheAgentAndTheRootsName) {
  TempDir tmp;
  const std::string oc = tmp.Join(".openclaw");
  std::filesystem::create_directories(oc + "/agents/work/agent/codex-home");
  std::filesystem::create_directories(oc + "/agents/real/agent");
  std::filesystem::create_directories(tmp.Join("elsewhere/agent/codex-home"));
  // Two symlinks at different depths: "linked" is itself a link in place of an agent's folder,
  // while "real" is a true folder whose codex-home is the link. Neither may be followed when the
  // embedded Codex homes are collected.
  ASSERT_EQ(::symlink(tmp.Join("elsewhere").c_str(), (oc + "/agents/linked").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Join("elsewhere/agent/codex-home").c_str(),
                      (oc + "/agents/real/agent/codex-home").c_str()),
            0);
  auto has = [](const std::vector<std::string>& v, const std::string& p) {
    return std::find(v.begin(), v.end(), p) != v.end();
  };
  // The 16 paths all come from /h/.codex; the root /h/codex-other adds none, because the rule goes
  // by the name of the root.
  const auto codex = NativeBackupExcludePaths("codex", {"/h/.codex", "/h/codex-other"});
  EXPECT_EQ(codex.size(), 16u);
  EXPECT_TRUE(has(codex, "/h/.codex/computer-use/Codex Computer Use.app"));
  EXPECT_EQ(NativeBackupExcludePaths("kilo", {"/h/.config/kilo", "/h/.kilo"}).size(), 6u);
  EXPECT_EQ(NativeBackupExcludePaths("hermes", {"/h/.hermes", "/h/hermes2"}).size(), 27u);
  EXPECT_EQ(NativeBackupExcludePaths("claude-code", {"/h/.claude"}).size(), 19u);
  // A name that differs only in case gets no exclusions, and neither does an agent without rules,
  // even when its root is named .codex.
  EXPECT_EQ(NativeBackupExcludePaths("claude-code", {"/h/.Claude"}), std::vector<std::string>{});
  EXPECT_EQ(NativeBackupExcludePaths("plugin-agent", {"/h/.codex"}), std::vector<std::string>{});
  const auto openclaw = NativeBackupExcludePaths("openclaw", {oc});
  // 10 paths belong to the OpenClaw root itself, and each embedded Codex home that counts adds the
  // 16 of Codex. Two count here, main and work, which makes 42; "linked" and "real" add nothing.
  EXPECT_EQ(openclaw.size(), 10u + 2 * 16u);
  EXPECT_TRUE(has(openclaw, oc + "/agents/work/agent/codex-home/plugins/.plugin-appserver"));
  EXPECT_TRUE(std::is_sorted(openclaw.begin(), openclaw.end()));
  // Only real folders on the way count; the main agent's Codex home is left out even unmade.
  EXPECT_FALSE(has(openclaw, oc + "/agents/linked/agent/codex-home/auth.json"));
  EXPECT_FALSE(has(openclaw, oc + "/agents/real/agent/codex-home/auth.json"));
  const std::string none = tmp.Join("none/.openclaw");
  const auto unmade = NativeBackupExcludePaths("openclaw", {none});
  // With no folder on disk, only the main agent's home is assumed: 10 + 16 = 26.
  EXPECT_EQ(unmade.size(), 10u + 16u);
  EXPECT_TRUE(has(unmade, none + "/agents/main/agent/codex-home/auth.json"));

  // OpenClaw's configuration, and the settings of the Codex homes it embeds (real folders only).
  std::vector<std::pair<std::string, std::string>> redact;
  // The second root, "ws", yields nothing, since it is not named .openclaw.
  for (const auto& r : NativeBackupRedactFiles("openclaw", {oc, tmp.Join("ws")})) {
    redact.emplace_back(r.Path, r.Kind);
  }
  // The order is the one in which the rule finds the files, not a sorted one. The entry for main
  // is there although its folder was never made.
  EXPECT_EQ(redact, (std::vector<std::pair<std::string, std::string>>{
                        {oc + "/openclaw.json", "openclaw-config"},
                        {oc + "/agents/main/agent/codex-home/config.toml", "toml-settings"},
                        {oc + "/agents/work/agent/codex-home/config.toml", "toml-settings"}}));
  // The agent's own rules decide, not the look of the folder: an OpenClaw root handed to codex has
  // nothing to redact.
  EXPECT_TRUE(NativeBackupRedactFiles("codex", {oc}).empty());
}

// The root is "/anywhere" throughout and no such folder is needed, because the verdict rests on
// the agent and the relative path.
TEST(BackupRoots, DynamicTargetExclusion) {
  struct Case {
    std::string Agent;
    std::string Rel;
    bool Want;
  };
  // Names are matched whole, so plugins/cache covers cache/x but not cachex. The codex-home folder
  // itself is not excluded, only material inside it. A ".." within the path is resolved before
  // matching, one that leads out of the root matches nothing, and the last row shows that the same
  // path means nothing for codex.
  const Case cases[] = {
      {"openclaw", "agents/work/agent/codex-home/plugins/cache/x", true},
      {"openclaw", "agents/work/agent/codex-home/auth.json", true},
      {"openclaw", "agents/work/agent/codex-home/sqlite/logs_2.sqlite-wal", true},
      {"openclaw", "agents/work/agent/codex-home/plugins/cachex", false},
      {"openclaw", "agents/work/agent/codex-home", false},
      {"openclaw", "agents/work/agent/codex-home/../codex-home/auth.json", true},
      {"openclaw", "../agents/w/agent/codex-home/auth.json", false},
      {"openclaw", "other/work/agent/codex-home/auth.json", false},
      {"codex", "agents/work/agent/codex-home/auth.json", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NativeBackupDynamicTargetExcluded(NativeTarget{c.Agent, "/anywhere", c.Rel}), c.Want)
        << c.Agent << " " << c.Rel;
  }
}

TEST(BackupRoots, SignatureCoversTheNameAndTheSetOfRoots) {
  // The roots are out of order and an exclusion is set, while the expected digest is over the
  // sorted roots alone. Python prints it with an empty end, as a trailing newline would spoil the
  // comparison.
  AgentRoots a{"codex", {"/h/b", "/h/a"}, {"/h/a/x"}, {}};
  // sha256(b"codex\0/h/a\0/h/b"), as python3 hashlib computes it.
  const std::string want =
      Sh("/usr/bin/python3 -c 'import hashlib;print(hashlib.sha256(b\"codex\\0/h/a\\0/h/b\")"
         ".hexdigest(),end=\"\")'");
  EXPECT_EQ(AgentRootSignature(a), want);
  AgentRoots more_exclusions = a;
  more_exclusions.ExcludePaths.push_back("/h/b/y");
  EXPECT_EQ(AgentRootSignature(more_exclusions), want);
  // A change of case in one root and the loss of one root each have to give a new signature, since
  // either means that other folders would be copied.
  EXPECT_NE(AgentRootSignature(AgentRoots{"codex", {"/h/A", "/h/b"}, {}, {}}), want);
  EXPECT_NE(AgentRootSignature(AgentRoots{"codex", {"/h/a"}, {}, {}}), want);
}

TEST(BackupRoots, TheBackupsRootNeedsAnAbsoluteHome) {
  {
    torvelin::testing::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(*NativeBackupsRoot(), "/home/someone/.torvelin/backups");
  }
  // An empty HOME counts like a missing one and holds for the rest of the test, so from here on
  // the account's home decides.
  torvelin::testing::ScopedEnv home("HOME", "");
  {
    adapter::ScopedAccountHomeForTest account("/home/db");
    EXPECT_EQ(*NativeBackupsRoot(), "/home/db/.torvelin/backups");
  }
  // No account home at all and a relative one end in the same error; neither may fall back to a
  // folder below the working directory.
  for (std::optional<std::string> account :
       {std::optional<std::string>(), std::optional<std::string>("rel")}) {
    adapter::ScopedAccountHomeForTest scoped(account);
    auto root = NativeBackupsRoot();
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().Message(), "nativebackup: resolve home dir: no absolute home directory");
  }
}

// ~/.claude.json, where sync writes Claude Code's MCP servers, is a root of its own beside
// ~/.claude, held redacted; a restore gives its settings back with the secrets of now.
TEST(BackupRoots, ClaudeCodesConfigFileIsARootHeldRedacted) {
  TempDir tmp;
  const std::string claude = tmp.Join(".claude");
  const std::string cfg = tmp.Join(".claude.json");
  // One record serves both halves of the test. The projects folder lies inside .claude and is
  // folded away by compaction, so the second root expected below can only come from the rule for
  // files beside a root.
  adapter::Discovery d;
  d.Installed = true;
  d.GlobalRoots = {claude};
  d.RecursiveRoots = {claude + "/projects"};
  // The configuration file has not been written yet: its root follows from the name of the folder
  // .claude, not from what is on disk.
  const std::vector<AgentRoots> agents = AgentRootsFromDiscoveries({{"claude-code", d}});
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].Roots, (std::vector<std::string>{claude, cfg}));
  ASSERT_FALSE(agents[0].RedactFiles.empty());
  EXPECT_TRUE(std::any_of(agents[0].RedactFiles.begin(), agents[0].RedactFiles.end(),
                          [&](const auto& r) { return r.Path == cfg; }));
  // No such file beside a folder of another name.
  d.GlobalRoots = {tmp.Join("claude-dir")};
  d.RecursiveRoots.clear();
  EXPECT_EQ(AgentRootsFromDiscoveries({{"claude-code", d}})[0].Roots,
            std::vector<std::string>{tmp.Join("claude-dir")});

  // Two values vary: the header is a secret that a snapshot must not hold, the theme an ordinary
  // setting that it must.
  auto text = [](const std::string& secret, const std::string& theme) {
    return R"({"mcpServers":{"gh":{"type":"http","url":"https://x","headers":{"Authorization":")" +
           secret + R"("}}},"theme":")" + theme + "\"}";
  };
  Write(cfg, text("PLANTED", "dark"));
  const std::string snap = tmp.Join("data/backups/manual-1");
  ASSERT_TRUE(nativebackup::SnapshotContextAuthenticated(base::Background(), agents, snap));
  EXPECT_EQ(Sh("grep -rl PLANTED '" + snap + "' || true"), "");
  // A snapshot keeps each file at its full source path below the agent's name, here "/claude-code"
  // followed by the absolute path of .claude.json.
  EXPECT_TRUE(std::filesystem::exists(snap + "/claude-code" + cfg));

  // Both values change after the snapshot. The restore has to take them from different places: the
  // theme "dark" from the snapshot, and the secret "ROTATED" from the file as it is now.
  Write(cfg, text("ROTATED", "light"));
  nativebackup::LocalRestoreCoordinator coordinator(
      nativebackup::RestoreLockPathForBackupsRoot(tmp.Join("data/backups")));
  // The options hold only a pointer to the coordinator, so it has to outlive the restore; its lock
  // path is derived from the backups folder that holds the snapshot.
  nativebackup::NativeRestoreOptions opts;
  opts.CurrentAgentRoots = agents;
  opts.Coordinator = &coordinator;
  auto r = nativebackup::RestoreWithOptions(base::Background(), snap, opts);
  ASSERT_TRUE(r) << r.error().Message();
  const std::string now = torvelin::testing::ReadFileOrDie(cfg);
  EXPECT_NE(now.find("ROTATED"), std::string::npos) << now;
  EXPECT_NE(now.find("\"dark\""), std::string::npos) << now;
}

// A snapshot of Codex's folder is restorable after the folder was deleted: a restore may write
// the roots Codex would have, and only those.
TEST(BackupRoots, ADeletedAgentFolderIsRestorable) {
  TempDir tmp;
  adapter::ScopedAccountHomeForTest account(std::nullopt);
  auto codex = std::make_shared<adapter::codex::Adapter>();
  // The adapter is pointed at the temporary home, with CodexHome cleared and an empty list of
  // executables, so that the folder alone decides whether Codex counts as installed. The check
  // after remove_all depends on this.
  codex->HomeDir = tmp.Join("home");
  codex->CodexHome.clear();
  codex->CLIExecutablePaths = std::vector<std::string>{};
  const std::vector<std::shared_ptr<adapter::Adapter>> adapters = {codex};
  const std::string dir = tmp.Join("home/.codex");
  // The modes differ on purpose: a file others can read, an executable script and a private file,
  // to see below what a restore makes of them.
  Write(dir + "/config.toml", "model = \"o3\"\n", 0644);
  Write(dir + "/hooks/notify.sh", "#!/bin/sh\n", 0755);
  Write(dir + "/memories/m.md", "remember\n");

  const std::vector<AgentRoots> installed = AgentRootsFromAdapters(adapters);
  ASSERT_EQ(installed.size(), 1u);
  const std::string backups = tmp.Join("home/.torvelin/backups");
  ASSERT_TRUE(nativebackup::SnapshotContextAuthenticated(
      base::Background(), WithNativeBackupContentExclusions(installed), backups + "/manual-1"));
  std::filesystem::remove_all(dir);
  // With the folder gone, the ordinary path yields no agent at all, so a restore using these roots
  // would have nothing it may write to.
  EXPECT_TRUE(AgentRootsFromAdapters(adapters).empty());

  const std::vector<AgentRoots> restorable = RestoreAgentRootsFromAdapters(adapters);
  ASSERT_EQ(restorable.size(), 1u);
  // The candidate roots must equal those the snapshot was taken of. They do because
  // BackupDiscovery had already added them while Codex was installed.
  EXPECT_EQ(restorable[0].Roots, installed[0].Roots);
  nativebackup::LocalRestoreCoordinator coordinator(
      nativebackup::RestoreLockPathForBackupsRoot(backups));
  nativebackup::NativeRestoreOptions opts;
  opts.CurrentAgentRoots = WithNativeBackupContentExclusions(restorable);
  opts.Coordinator = &coordinator;
  auto r = nativebackup::RestoreWithOptions(base::Background(), backups + "/manual-1", opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Files.size(), 3u);
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(dir + "/config.toml"), "model = \"o3\"\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/hooks/notify.sh").c_str(), &st), 0);
  // Restored files belong to the owner alone but stay executable: the script goes from 0755 to
  // 0700, and config.toml below from 0644 to 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(AgentRootsFromAdapters(adapters).size(), 1u);  // installed again
}

// A home with Linux-shaped trees of the five agents, discovered as their adapters report them:
// the snapshot holds exactly the files that are neither excluded nor sub-agent sessions, byte for
// byte, and OpenClaw's configuration redacted.
class FiveAgentHome : public ::testing::Test {
 protected:
  std::string H(const std::string& rel) const { return tmp_.Join("home/" + rel); }

  void SetUp() override {
    // A session can be marked as a sub-agent's in two ways: thread_source with the value
    // "subagent", or a source object that has a subagent key. Each form is planted once below.
    const std::string subagent =
        R"({"type":"session_meta","payload":{"id":"s2","thread_source":"subagent"}})"
        "\n";
    const std::string spawned =
        R"({"type":"session_meta","payload":{"id":"s3","source":{"subagent":{"parent":"s1"}}}})"
        "\n";
    // The snapshot test compares the manifest with this list, so a file added to the tree has to
    // go either here or among the left-out ones. rollout-c.JSONL keeps its filler text, which
    // marks no sub-agent session, and so it stays in.
    kept_ = {
        ".claude/CLAUDE.md",
        ".claude/settings.json",
        ".claude/plugins/installed.json",
        ".claude/projects/-home-u-p/abc.jsonl",
        ".claude/skills/s/SKILL.md",
        ".codex/AGENTS.md",
        ".codex/config.toml",
        ".codex/memories/m.md",
        ".codex/skills/s/SKILL.md",
        ".codex/sessions/2026/01/02/rollout-a.jsonl",
        ".codex/sessions/2026/01/02/rollout-c.JSONL",
        ".codex/hooks/notify.sh",
        ".hermes/SOUL.md",
        ".hermes/memories/MEMORY.md",
        ".hermes/hermes-agent/README.md",
        ".config/kilo/kilo.json",
        ".kilo/skills/s/SKILL.md",
        ".local/share/kilo/kilo.db",
        ".openclaw/workspace/MEMORY.md",
        ".openclaw/agents/main/agent/codex-home/config.toml",
        ".openclaw/agents/work/agent/codex-home/AGENTS.md",
    };
    kept_.push_back(".claude/backups/.claude.json.backup.1767000000");
    kept_.push_back(".hermes/config.yaml");
    // The filler goes in first and real content replaces it. Each planted file is also in kept_,
    // so with the loops swapped the filler would overwrite the secrets and the redaction checks
    // would prove nothing.
    for (const std::string& rel : kept_) Write(H(rel), "content of " + rel + "\n");
    for (const Planted& p : planted_) Write(H(p.Rel), p.Text);
    // An ordinary session: its record has neither mark of a sub-agent, so the content exclusions
    // must leave it in the snapshot.
    Write(H(".codex/sessions/2026/01/02/rollout-a.jsonl"),
          R"({"type":"session_meta","payload":{"id":"s1"}})"
          "\n");
    Write(H(".codex/hooks/notify.sh"), "#!/bin/sh\n", 0755);
    // These files all lie inside a root, many right beside a kept file, so nothing but an
    // exclusion can hold them back.
    const std::vector<std::string> left_out = {
        ".claude/.credentials.json",
        ".claude/cache/c",
        ".claude/plugins/cache/p/x",
        ".claude/telemetry/t",
        ".claude/node_modules/m.js",
        ".codex/auth.json",
        ".codex/logs_2.sqlite",
        ".codex/plugins/cache/x",
        ".codex/shell_snapshots/s.sh",
        ".hermes/auth.json",
        ".hermes/.env",
        ".hermes/logs/l",
        ".hermes/hermes-agent/.git/HEAD",
        ".config/kilo/auth.json",
        ".kilo/log/l",
        ".local/share/kilo/telemetry-id",
        ".openclaw/openclaw.json.bak",
        ".openclaw/identity/device.json",
        ".openclaw/agents/main/agent/codex-home/auth.json",
        ".openclaw/agents/work/agent/codex-home/cache/c",
    };
    for (const std::string& rel : left_out) Write(H(rel), "machine state\n");
    Write(H(".codex/sessions/2026/01/02/rollout-b.jsonl"), subagent + "{}\n");
    // The blank line in front shows that the session record is recognised even when it is not on
    // the first line.
    Write(H(".codex/sessions/2026/01/03/rollout-d.jsonl"), "\n" + spawned);
    // This file is in neither kept_ nor planted_, because its redacted copy is laid out afresh and
    // is compared on its own.
    Write(H(".openclaw/openclaw.json"),
          R"({"gateway":{"auth":{"token":"gw-secret"}},"model":"m","env":{"KEY":"v","N":1}})");

    auto d = [](std::vector<std::string> global, std::vector<std::string> recursive) {
      adapter::Discovery out;
      out.Installed = true;
      out.GlobalRoots = std::move(global);
      out.RecursiveRoots = std::move(recursive);
      return out;
    };
    // Several roots repeat or lie inside others, as .codex/memories does in .codex, to give
    // compaction some work. "absent" is not installed and has to vanish, so six records make five
    // agents.
    discoveries_ = {
        {"claude-code", d({H(".claude")}, {H(".claude/projects"), H(".claude/skills")})},
        {"codex",
         d({H(".codex"), H(".codex/memories")}, {H(".codex/sessions"), H(".codex/skills")})},
        {"hermes", d({H(".hermes")}, {})},
        {"kilo", d({H(".config/kilo"), H(".local/share/kilo")}, {H(".kilo")})},
        {"openclaw", d({H(".openclaw"), H(".openclaw/workspace")}, {})},
        {"absent", adapter::Discovery{}},
    };
  }

  // A secret in every secret-bearing field of each agent's settings: the file as the agent keeps
  // it and as a snapshot holds it.
  struct Planted {
    std::string Rel, Text, Redacted;
  };
  // Redaction empties the secret values and keeps their keys, the other settings and the layout.
  // In YAML both the bare PLANTED-8 and the single-quoted 'PLANTED-9' become "". The numbers show
  // which field leaked if a check fails.
  const std::vector<Planted> planted_ = {
      {".claude/settings.json",
       R"({"env":{"ANTHROPIC_API_KEY":"PLANTED-1","X":"PLANTED-2"},"theme":"dark"})",
       R"({"env":{"ANTHROPIC_API_KEY":"","X":""},"theme":"dark"})"},
      {".claude/backups/.claude.json.backup.1767000000",
       R"({"mcpServers":{"gh":{"command":"x","env":{"T":"PLANTED-3"},)"
       R"("headers":{"Authorization":"PLANTED-4"}}},"primaryApiKey":"PLANTED-5"})",
       R"({"mcpServers":{"gh":{"command":"x","env":{"T":""},)"
       R"("headers":{"Authorization":""}}},"primaryApiKey":""})"},
      {".codex/config.toml",
       "model = \"o3\"\n[mcp_servers.gh]\ncommand = \"x\"\nenv = { T = \"PLANTED-6\" }\n"
       "http_headers = { Authorization = \"PLANTED-7\" }\n",
       "model = \"o3\"\n[mcp_servers.gh]\ncommand = \"x\"\nenv = { T = \"\" }\n"
       "http_headers = { Authorization = \"\" }\n"},
      {".hermes/config.yaml",
       "model:\n  default: m\n  api_key: PLANTED-8\nmcp_servers:\n  gh:\n    command: x\n"
       "    env:\n      T: 'PLANTED-9'\n    headers:\n      Authorization: PLANTED-10\n",
       "model:\n  default: m\n  api_key: \"\"\nmcp_servers:\n  gh:\n    command: x\n"
       "    env:\n      T: \"\"\n    headers:\n      Authorization: \"\"\n"},
      {".config/kilo/kilo.json",
       "{\"mcp\": {\"gh\": {\"type\": \"local\", \"environment\": {\"T\": \"PLANTED-11\"}},\n"
       "  \"web\": {\"type\": \"remote\", \"headers\": {\"Authorization\": \"PLANTED-12\"}}}}\n",
       "{\"mcp\": {\"gh\": {\"type\": \"local\", \"environment\": {\"T\": \"\"}},\n"
       "  \"web\": {\"type\": \"remote\", \"headers\": {\"Authorization\": \"\"}}}}\n"},
      {".openclaw/agents/main/agent/codex-home/config.toml",
       "[mcp_servers.gh.env]\nT = \"PLANTED-13\"\n", "[mcp_servers.gh.env]\nT = \"\"\n"},
  };
  // gtest builds a new fixture for each TEST_F, so each test has a tree of its own and the
  // rewriting done by the restore test cannot reach the snapshot test.
  TempDir tmp_;
  std::vector<std::string> kept_;
  std::map<std::string, adapter::Discovery> discoveries_;
};

// Examines one snapshot from several sides: the list in its manifest, the bytes of each tree, a
// search for planted secrets before and after a trip through the cloud archive, and the recorded
// checksums.
TEST_F(FiveAgentHome, TheSnapshotHoldsExactlyTheAgentsOwnMaterial) {
  const std::vector<AgentRoots> discovered = AgentRootsFromDiscoveries(discoveries_);
  ASSERT_EQ(discovered.size(), 5u);
  // Agents follow the order of the map, so index 1 is codex, after claude-code. Its four
  // discovered roots all fold into .codex.
  EXPECT_EQ(discovered[1].Roots, std::vector<std::string>{H(".codex")});
  const std::vector<AgentRoots> agents = WithNativeBackupContentExclusions(discovered);
  EXPECT_EQ(discovered[1].ExcludePaths.size(), 16u);  // the input stays as it was
  const std::string snap = tmp_.Join("data/backups/s1");
  auto m = nativebackup::SnapshotContextAuthenticated(base::Background(), agents, snap);
  ASSERT_TRUE(m) << m.error().Message();
  auto verified = nativebackup::VerifyAuthenticatedSnapshot(
      base::Background(), snap, tmp_.Join("data/keys/native-manifest-hmac-v2"), true);
  ASSERT_TRUE(verified) << verified.error().Message();

  // The listed files are exactly the kept ones, plus the redacted configuration.
  std::vector<std::string> want;
  for (const std::string& rel : kept_) {
    // Kilo is the fallback because it has three folders with different beginnings: .config/kilo,
    // .kilo and .local/share/kilo.
    std::string agent = rel.starts_with(".claude")     ? "claude-code"
                        : rel.starts_with(".codex")    ? "codex"
                        : rel.starts_with(".hermes")   ? "hermes"
                        : rel.starts_with(".openclaw") ? "openclaw"
                                                       : "kilo";
    // A manifest path is the agent's name followed directly by the absolute source path, which
    // brings its own slash.
    want.push_back(agent + H(rel));
  }
  want.push_back("openclaw" + H(".openclaw/openclaw.json"));
  std::vector<std::string> got;
  for (const auto& agent : m->Agents) {
    // front() is evaluated only when the check fails, and then the list is not empty.
    EXPECT_TRUE(agent.Skipped.empty()) << agent.Name << ": " << agent.Skipped.front().Reason;
    for (const auto& e : agent.Roots) got.push_back(e.Path);
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  // diff -r: the source without its exclusions (OpenClaw's configuration in redacted form)
  // against each agent's copy.
  const std::string expected = tmp_.Join("expected");
  for (const std::string& rel : kept_) {
    std::filesystem::create_directories(base::filepath::Dir(expected + "/" + rel));
    Sh("cp -p '" + H(rel) + "' '" + expected + "/" + rel + "'");
  }
  // This has to follow the copying, which brought the files over with their secrets still in them.
  for (const Planted& p : planted_) {
    torvelin::testing::WriteFileOrDie(expected + "/" + p.Rel, p.Redacted);
  }
  // The expected text has its keys sorted and is indented anew. Strings under env are emptied,
  // while the number 1 stays.
  torvelin::testing::WriteFileOrDie(
      expected + "/.openclaw/openclaw.json",
      "{\n  \"env\": {\n    \"KEY\": \"\",\n    \"N\": 1\n  },\n  \"gateway\": {\n    \"auth\": {\n"
      "      \"token\": \"\"\n    }\n  },\n  \"model\": \"m\"\n}\n");
  for (const AgentRoots& agent : agents) {
    for (const std::string& root : agent.Roots) {
      // A single-file root (~/.claude.json, absent here) is not a tree to compare.
      if (!std::filesystem::is_directory(root)) continue;
      // Cutting off the home folder gives a path such as .local/share/kilo, which can be used
      // below the expected tree as well.
      const std::string rel = root.substr(H("").size());
      // Folders that hold only left-out material are still reproduced, empty.
      Sh("cd '" + expected + "' && mkdir -p '" + rel + "'");
      // diff -r also reports a folder that exists on one side only, so the folders of the snapshot
      // are made in the expected tree first; what can then differ is the files.
      Sh("cd '" + snap + "/" + agent.Name + root + "' && find . -type d -exec mkdir -p '" +
         expected + "/" + rel + "/{}' \\;");
      // diff prints nothing and exits with 0 when the trees are equal, so "same" is the whole
      // output. On a difference Sh fails as well and shows what diff printed.
      const std::string out = Sh("diff -r '" + expected + "/" + rel + "' '" + snap + "/" +
                                 agent.Name + root + "' && echo same");
      EXPECT_EQ(out, "same\n") << root;
    }
  }
  // No planted secret anywhere in the snapshot, nor in the cloud archive made of it, opened again.
  EXPECT_EQ(Sh("grep -rl -e PLANTED -e gw-secret '" + snap + "' || true"), "");
  const std::string archive = tmp_.Join("data/backups/.cloud-staging/s1.trvbk");
  const std::string keyring = tmp_.Join("data/keys/native-cloud-keyring-v2.cbor");
  // The archive is encrypted, so searching it directly would find nothing whatever it held; it is
  // opened into another folder and searched there.
  auto sealed = nativebackup::EncryptSnapshotDirContext(base::Background(), snap, archive, keyring);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  const std::string opened = tmp_.Join("data/backups/.cloud-downloads/s1");
  auto unsealed = nativebackup::DecryptSnapshotArchive(archive, opened, keyring);
  ASSERT_TRUE(unsealed) << unsealed.error().Message();
  EXPECT_EQ(Sh("grep -rl -e PLANTED -e gw-secret '" + opened + "' || true"), "");
  // The name of the key must still be found. This proves that the search above came up empty
  // because of the redaction and not because the folder was.
  EXPECT_NE(Sh("grep -rl ANTHROPIC_API_KEY '" + opened + "'"), "");
  // sha256sum agrees with every entry.
  for (const auto& agent : m->Agents) {
    for (const auto& e : agent.Roots) {
      // The command runs inside the snapshot since manifest paths are relative to it. sha256sum
      // prints 64 hex digits ahead of the file name, and only those are compared.
      const std::string sum = Sh("cd '" + snap + "' && sha256sum '" + e.Path + "'");
      EXPECT_EQ(sum.substr(0, 64), e.SHA256) << e.Path;
    }
  }
}

// A restore of that snapshot gives each settings file back as the snapshot holds it, with the
// secrets the user has now (rotated since) in their places.
TEST_F(FiveAgentHome, ARestorePutsTheCurrentSecretsBack) {
  const std::vector<AgentRoots> agents =
      WithNativeBackupContentExclusions(AgentRootsFromDiscoveries(discoveries_));
  const std::string backups = tmp_.Join("data/backups");
  ASSERT_TRUE(
      nativebackup::SnapshotContextAuthenticated(base::Background(), agents, backups + "/s1"));
  // The search resumes at the word just replaced, yet the loop ends, as "ROTATED" does not contain
  // "PLANTED". Both words have 7 letters and the number after them stays: PLANTED-3 becomes
  // ROTATED-3.
  auto rotated = [](std::string text) {
    for (size_t at = 0; (at = text.find("PLANTED", at)) != std::string::npos;) {
      text.replace(at, 7, "ROTATED");
    }
    return text;
  };
  for (const Planted& p : planted_) {
    // The secrets rotated, and a setting changed beside them.
    std::string now = rotated(p.Text);
    // Two planted files hold a quoted "x" as their command, the Claude Code backup and Codex's
    // config.toml. There the live setting becomes "y", which the restore has to turn back.
    if (const size_t at = now.find("\"x\""); at != std::string::npos) now.replace(at, 3, "\"y\"");
    Write(H(p.Rel), now);
  }
  nativebackup::LocalRestoreCoordinator coordinator(
      nativebackup::RestoreLockPathForBackupsRoot(backups));
  nativebackup::NativeRestoreOptions opts;
  opts.CurrentAgentRoots = agents;
  opts.Coordinator = &coordinator;
  auto r = nativebackup::RestoreWithOptions(base::Background(), backups + "/s1", opts);
  ASSERT_TRUE(r) << r.error().Message();
  for (const Planted& p : planted_) {
    // The result must be the original text with only the secrets exchanged: "x" comes back from
    // the snapshot, the ROTATED values from the live file. Even the single quotes around
    // 'ROTATED-9' have to be there, although the snapshot holds "" in that place.
    EXPECT_EQ(torvelin::testing::ReadFileOrDie(H(p.Rel)), rotated(p.Text)) << p.Rel;
  }
}

}  // namespace
}  // namespace torvelin::nativeroots
