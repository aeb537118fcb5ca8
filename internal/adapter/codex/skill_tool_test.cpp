#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/opaque.h"
#include "internal/adapter/secret_config.h"
#include "internal/adapter/tool_settings.h"
#include "internal/mcp/canonical.h"
#include "internal/secrets/adapter_views.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::codex {
namespace {

using ::testing::HasSubstr;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;

// Python's tomllib reading of a file as sorted JSON.
std::string TomlTree(const std::string& path, const std::string& expr = "d") {
  std::string out;
  int rc = RunCommand(
      "/usr/bin/python3 -c 'import json,sys,tomllib; d=tomllib.load(open(sys.argv[1],\"rb\")); "
      "print(json.dumps(" +
          expr + ", sort_keys=True))' '" + path + "'",
      &out);
  EXPECT_EQ(rc, 0) << path;
  return out;
}

const char kConfig[] =
    "# my Codex settings\n"
    "model = \"o3\"\n"
    "profile = \"fast\"\n"
    "\n"
    "[mcp_servers.files]\n"
    "command = \"files-mcp\"\n"
    "args = [\"--root\", \"/data\"]\n"
    "\n"
    "[mcp_servers.files.env]\n"
    "ROOT_DIR = \"/data\"\n"
    "\n"
    "# profiles keep their own models\n"
    "[profiles.fast]\n"
    "model = \"o4-mini\"\n";

class CodexToolTest : public testutil::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    home_ = root_ + "/home";
    codex_.HomeDir = home_;
    codex_.CodexHome.clear();
    codex_.SetDeviceID("dev-1");
    secrets_ = std::make_shared<secrets::AdapterViews>(secrets::Store(root_ + "/secrets"));
    ASSERT_FALSE(secrets_->GetStore().Init());
    codex_.SecretsStore = secrets_;
  }
  tcf::ToolPayload LastTool(const std::string& id) {
    auto evs = Events(tcf::kKindTool, id);
    if (evs.empty()) return {};
    return tcf::DecodeToolPayload(evs.back()).value_or(tcf::ToolPayload{});
  }

  std::string home_;
  Adapter codex_;
  std::shared_ptr<secrets::AdapterViews> secrets_;
  base::Context ctx_ = base::Background();
};

TEST_F(CodexToolTest, SecretRoundTripKeepsEveryOtherSetting) {
  const std::string cfg = Put("home/.codex/config.toml", kConfig);
  const std::string before = TomlTree(cfg);
  auto ids = codex_.Import(ctx_, *store_, cfg);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  ASSERT_EQ(ids->size(), 1u);
  const std::string id = ids->front();

  auto art = store_->ReadArtifact(tcf::kKindTool, id);
  ASSERT_TRUE(art.has_value());
  EXPECT_EQ(art->Scope, tcf::kScopeGlobal);
  EXPECT_EQ(art->Name, "config.toml");
  EXPECT_EQ(art->SourcePath, cfg);
  tcf::ToolPayload p = LastTool(id);
  EXPECT_EQ(p.Format, tcf::kFormatMCPV1);
  EXPECT_THAT(p.Content, HasSubstr("${secret:files.ROOT_DIR}"));
  EXPECT_THAT(p.Content, ::testing::Not(HasSubstr("\"/data\"}")));
  EXPECT_EQ(secrets_->Get(id, "files.ROOT_DIR").value_or(""), "/data");
  auto evs = Events(tcf::kKindTool, id);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Type, tcf::kEventTypeCreate);
  EXPECT_EQ(evs[0].Provenance.SourceAgent, "codex");
  EXPECT_EQ(evs[0].Provenance.AdapterVersion, "0.9.3");

  // The same file again: same artifact, no event.
  auto again = codex_.Import(ctx_, *store_, cfg);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *ids);
  EXPECT_EQ(Events(tcf::kKindTool, id).size(), 1u);

  // Export back over the file: the value comes back, every other key and the comments stay.
  ASSERT_FALSE(codex_.Export(ctx_, *store_, id, cfg));
  EXPECT_EQ(TomlTree(cfg), before);
  const std::string text = ReadFileOrDie(cfg);
  EXPECT_THAT(text, HasSubstr("# my Codex settings\n"));
  EXPECT_THAT(text, HasSubstr("# profiles keep their own models\n[profiles.fast]\n"));
  // A second export over its own output changes no byte, and re-importing it changes nothing.
  ASSERT_FALSE(codex_.Export(ctx_, *store_, id, cfg));
  EXPECT_EQ(ReadFileOrDie(cfg), text);
  ASSERT_TRUE(codex_.Import(ctx_, *store_, cfg).has_value());
  EXPECT_EQ(Events(tcf::kKindTool, id).size(), 1u);

  // A rotated value alone (same references) is stored and announced by an update with the same
  // payload, so that the other agents get the new value.
  Put("home/.codex/config.toml",
      std::string(kConfig).replace(std::string(kConfig).find("ROOT_DIR = \"/data\""),
                                   std::string("ROOT_DIR = \"/data\"").size(),
                                   "ROOT_DIR = \"/srv\""));
  ASSERT_TRUE(codex_.Import(ctx_, *store_, cfg).has_value());
  evs = Events(tcf::kKindTool, id);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].Type, tcf::kEventTypeUpdate);
  EXPECT_EQ(evs[1].Payload, evs[0].Payload);
  EXPECT_EQ(secrets_->Get(id, "files.ROOT_DIR").value_or(""), "/srv");
}

TEST_F(CodexToolTest, ExportDestinations) {
  const std::string cfg = Put("home/.codex/config.toml", kConfig);
  auto ids = codex_.Import(ctx_, *store_, cfg);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  const std::string id = ids->front();
  ASSERT_FALSE(secrets_->GetStore().SetSyncEnabled("files.ROOT_DIR", true));  // may travel

  // A missing file holds only the servers.
  const std::string fresh = root_ + "/other/.codex/config.toml";
  ASSERT_FALSE(codex_.Export(ctx_, *store_, id, fresh));
  EXPECT_EQ(TomlTree(fresh),
            R"({"mcp_servers": {"files": {"args": ["--root", "/data"], "command": "files-mcp", )"
            R"("env": {"ROOT_DIR": "/data"}}}})"
            "\n");

  // An unparseable file is refused and left as it was.
  const std::string broken = Put("broken/.codex/config.toml", "model = \"o3\n[mcp_servers\n");
  base::Error err = codex_.Export(ctx_, *store_, id, broken);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("codex: config.toml cannot be parsed; refusing to rewrite"));
  EXPECT_EQ(ReadFileOrDie(broken), "model = \"o3\n[mcp_servers\n");

  // A deleted secret fails the export and writes nothing.
  const std::string target = Put("t/.codex/config.toml", "model = \"x\"\n");
  ASSERT_FALSE(secrets_->Delete(id, "files.ROOT_DIR"));
  err = codex_.Export(ctx_, *store_, id, target);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("codex: mcp: missing secrets: [files.ROOT_DIR]"));
  EXPECT_EQ(ReadFileOrDie(target), "model = \"x\"\n");
}

TEST_F(CodexToolTest, ProjectScopeAndTrackedProjectConfig) {
  // Not a repository: the project artifact of that folder, never a global one.
  const std::string adhoc = Put("adhoc/.codex/config.toml", kConfig);
  auto ids = codex_.Import(ctx_, *store_, adhoc);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  auto art = store_->ReadArtifact(tcf::kKindTool, ids->front());
  ASSERT_TRUE(art.has_value());
  EXPECT_EQ(art->Scope, tcf::kScopeProject);
  ASSERT_TRUE(art->Project.has_value());
  EXPECT_EQ(art->Project->Path, root_ + "/adhoc");
  EXPECT_EQ(art->Project->VCS, "none");

  // A repository that tracks its .codex/config.toml: a project artifact, and the expanded value
  // is never written into the tracked file.
  const std::string repo = root_ + "/repo";
  const std::string cfg = Put("repo/.codex/config.toml", kConfig);
  ASSERT_EQ(RunCommand("cd '" + repo + "' && git init -q && git add .codex/config.toml"), 0);
  auto proj = codex_.Import(ctx_, *store_, cfg);
  ASSERT_TRUE(proj.has_value()) << proj.error().Message();
  auto part = store_->ReadArtifact(tcf::kKindTool, proj->front());
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->Scope, tcf::kScopeProject);
  ASSERT_TRUE(part->Project.has_value());
  auto native = codex_.NativePath(*part, repo);
  ASSERT_TRUE(native.has_value() && native->has_value());
  EXPECT_EQ(**native, cfg);
  Put("repo/.codex/config.toml", "model = \"o3\"\n");
  base::Error err = codex_.Export(ctx_, *store_, proj->front(), cfg);
  EXPECT_TRUE(base::Is(err, ErrTrackedProjectCodexConfig)) << err.Message();
  EXPECT_EQ(ReadFileOrDie(cfg), "model = \"o3\"\n");

  // The same repository with the file untracked takes the export.
  ASSERT_EQ(RunCommand("cd '" + repo + "' && git rm -q -f --cached .codex/config.toml"), 0);
  ASSERT_FALSE(codex_.Export(ctx_, *store_, proj->front(), cfg));
  EXPECT_THAT(ReadFileOrDie(cfg), HasSubstr("ROOT_DIR = '/data'"));
}

TEST_F(CodexToolTest, ImportFailures) {
  const std::string cfg = Put("home/.codex/config.toml", kConfig);
  // Without a secret store nothing is imported.
  codex_.SecretsStore.reset();
  auto no_store = codex_.Import(ctx_, *store_, cfg);
  ASSERT_FALSE(no_store.has_value());
  EXPECT_EQ(no_store.error().Message(),
            "codex: ImportTool requires a SecretsStore (call New() or set Adapter.SecretsStore)");

  // A secret store that cannot be written: the new artifact does not stay behind.
  const std::string blocked = Put("not-a-folder", "x");
  codex_.SecretsStore = std::make_shared<secrets::AdapterViews>(secrets::Store(blocked));
  auto failed = codex_.Import(ctx_, *store_, cfg);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(), HasSubstr("codex: secrets: list "));
  EXPECT_TRUE(
      store_->ListArtifacts(tcf::kKindTool).value_or(std::vector<tcf::Artifact>{1}).empty());

  // mcp_servers that is not a table.
  codex_.SecretsStore = secrets_;
  Put("home/.codex/config.toml", "mcp_servers = 3\n");
  auto bad = codex_.Import(ctx_, *store_, cfg);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "codex: mcp: mcp_servers is not a table");

  // A cancelled import and an old payload format.
  base::Context cancelled = base::Background();
  auto [cctx, cancel] = base::WithCancel(cancelled);
  cancel();
  auto c = codex_.Import(cctx, *store_, cfg);
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().Message(), HasSubstr("codex: import cancelled: "));
}

// A fresh config.toml that only sets a model is Codex's general configuration, not an empty
// server set that would wipe Claude Code's servers on fan-out; once tracked, removing the table
// does sync as "no servers".
TEST_F(CodexToolTest, FileWithoutServersIsNotAnEmptySetUntilTracked) {
  const std::string cfg = Put("home/.codex/config.toml", "model = \"o3\"\n");
  auto none = codex_.Import(ctx_, *store_, cfg);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(
      store_->ListArtifacts(tcf::kKindTool).value_or(std::vector<tcf::Artifact>{1}).empty());

  Put("home/.codex/config.toml", "model = \"o3\"\n[mcp_servers]\n");
  auto empty = codex_.Import(ctx_, *store_, cfg);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ(LastTool(empty->front()).Content, R"({"servers":{}})");

  Put("home/.codex/config.toml", kConfig);
  ASSERT_TRUE(codex_.Import(ctx_, *store_, cfg).has_value());
  Put("home/.codex/config.toml", "model = \"o3\"\n");
  auto removed = codex_.Import(ctx_, *store_, cfg);
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_EQ(*removed, *empty);
  EXPECT_EQ(LastTool(empty->front()).Content, R"({"servers":{}})");
  EXPECT_EQ(Events(tcf::kKindTool, empty->front()).size(), 3u);
}

TEST_F(CodexToolTest, SkillsRoundTripInCodexDialect) {
  const std::string skill = Put("home/.agents/skills/review/SKILL.md",
                                "---\nname: review\nallowed-tools: shell\n---\nReview the diff.\n");
  auto ids = codex_.Import(ctx_, *store_, skill);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  auto art = store_->ReadArtifact(tcf::kKindSkill, ids->front());
  ASSERT_TRUE(art.has_value());
  EXPECT_EQ(art->Scope, tcf::kScopeGlobal);
  auto native = codex_.NativePath(*art, "");
  ASSERT_TRUE(native.has_value() && native->has_value());
  EXPECT_EQ(**native, skill);
  const std::string out = root_ + "/out/SKILL.md";
  ASSERT_FALSE(codex_.Export(ctx_, *store_, ids->front(), out));
  EXPECT_EQ(ReadFileOrDie(out), ReadFileOrDie(skill));
}

// Counts the folders a native write creates and flushes, doing both for real.
class CountingFolderOps : public NativeFolderOps {
 public:
  int Mkdir(const std::string& path, mode_t mode) override {
    Ops.push_back("mkdir " + path);
    return NativeFolderOps::Mkdir(path, mode);
  }
  base::Error FlushFolder(const std::string& path) override {
    Ops.push_back("flush " + path);
    return NativeFolderOps::FlushFolder(path);
  }
  std::vector<std::string> Ops;
};

// A skill from Claude Code lands in a folder of its own below ~/.agents/skills. The store then
// counts Codex's copy as in step, so that copy must survive a power cut: the folder holding each
// folder the export created is flushed after it, and a folder already there costs nothing.
TEST_F(CodexToolTest, ASkillsNewFolderIsFlushedIntoTheFolderHoldingIt) {
  auto counted = std::make_shared<CountingFolderOps>();
  SetNativeFolderOpsForTest(counted);
  struct Restore {
    ~Restore() { SetNativeFolderOpsForTest(nullptr); }
  } restore;
  claudecode::Adapter claude;
  claude.HomeDir = home_;
  claude.SetDeviceID("dev-1");
  auto export_skill = [&](const std::string& name, const std::string& body) {
    const std::string src = Put("home/.claude/skills/" + name + "/SKILL.md",
                                "---\nname: " + name + "\n---\n" + body + "\n");
    auto ids = claude.Import(ctx_, *store_, src);
    EXPECT_TRUE(ids.has_value() && ids->size() == 1u);
    if (!ids || ids->size() != 1u) return std::string();
    auto art = store_->ReadArtifact(tcf::kKindSkill, ids->front());
    auto dest = codex_.NativePath(*art, "");
    EXPECT_TRUE(dest.has_value() && dest->has_value());
    EXPECT_EQ(**dest, home_ + "/.agents/skills/" + name + "/SKILL.md");
    counted->Ops.clear();
    EXPECT_FALSE(codex_.Export(ctx_, *store_, ids->front(), **dest));
    EXPECT_THAT(ReadFileOrDie(**dest), HasSubstr(body));
    return ids->front();
  };
  const std::string agents = home_ + "/.agents";
  const std::string skills = agents + "/skills";

  // No ~/.agents yet: each folder is created and then flushed into its parent, in order.
  export_skill("review", "Review the diff.");
  EXPECT_THAT(
      counted->Ops,
      ::testing::ElementsAre("mkdir " + agents, "flush " + home_, "mkdir " + skills,
                             "flush " + agents, "mkdir " + skills + "/review", "flush " + skills));
  // ~/.agents/skills is there: one folder, one flush of ~/.agents/skills.
  export_skill("triage", "Triage the issue.");
  EXPECT_THAT(counted->Ops,
              ::testing::ElementsAre("mkdir " + skills + "/triage", "flush " + skills));
  // A changed skill whose folder exists: nothing but the file's own write.
  export_skill("review", "Review the diff twice.");
  EXPECT_THAT(counted->Ops, ::testing::IsEmpty());
}

// A server added in Claude Code reaches Codex's [mcp_servers.<name>] with the environment values
// whose sync is on; one whose sync is off stays in Claude Code's file only, and no round trip
// through Codex's file loses it there or stores it anew.
TEST_F(CodexToolTest, ClaudeCodeServerAppearsInCodexConfig) {
  claudecode::Adapter claude;
  claude.HomeDir = home_;
  claude.SecretsStore = secrets_;
  claude.SetDeviceID("dev-1");
  const std::string claude_json = Put("home/.claude.json", R"({"numStartups": 4, "mcpServers": {
      "gh": {"type": "stdio", "command": "gh-mcp", "args": ["--stdio"], "timeout": 30,
             "env": {"GITHUB_TOKEN": "ghp_secret_1", "GH_HOST": "github.com"}}}})");
  auto ids = claude.Import(ctx_, *store_, claude_json);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  const std::string claude_id = ids->front();
  auto art = store_->ReadArtifact(tcf::kKindTool, claude_id);
  ASSERT_TRUE(art.has_value());
  auto dest = codex_.NativePath(*art, "");
  ASSERT_TRUE(dest.has_value() && dest->has_value());
  EXPECT_EQ(**dest, home_ + "/.codex/config.toml");
  Put("home/.codex/config.toml", "# mine\nmodel = \"o3\"\n");
  ASSERT_FALSE(secrets_->GetStore().SetSyncEnabled("gh.GH_HOST", true));
  std::vector<std::string> withheld;
  ASSERT_FALSE(codex_.Export(WithWithheldSecrets(ctx_, &withheld), *store_, claude_id, **dest));
  EXPECT_EQ(TomlTree(**dest),
            R"({"mcp_servers": {"gh": {"args": ["--stdio"], "command": "gh-mcp", "env": )"
            R"({"GH_HOST": "github.com"}, "timeout": 30, "type": "stdio"}}, "model": "o3"})"
            "\n");
  EXPECT_EQ(withheld, std::vector<std::string>{"gh.GITHUB_TOKEN"});
  EXPECT_THAT(ReadFileOrDie(**dest), HasSubstr("# mine\n"));

  // Codex's import of that file reads as Claude Code's servers, references and all, and stores no
  // value for the token.
  auto back = codex_.Import(ctx_, *store_, **dest);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  const std::string codex_id = back->front();
  EXPECT_EQ(LastTool(codex_id).Content, LastTool(claude_id).Content);
  EXPECT_EQ(secrets_->ListForArtifact(codex_id).value(), std::vector<std::string>{"gh.GH_HOST"});
  EXPECT_EQ(secrets_->Get(claude_id, "gh.GITHUB_TOKEN").value_or(""), "ghp_secret_1");
  // Codex's artifact written into Claude Code's file brings the token from the tool that read it
  // there; into Codex's file it still goes without it.
  ASSERT_FALSE(claude.Export(ctx_, *store_, codex_id, claude_json));
  EXPECT_THAT(ReadFileOrDie(claude_json), HasSubstr(R"("GITHUB_TOKEN": "ghp_secret_1")"));
  ASSERT_FALSE(codex_.Export(ctx_, *store_, codex_id, **dest));
  EXPECT_THAT(ReadFileOrDie(**dest), ::testing::Not(HasSubstr("GITHUB_TOKEN")));
  // An edit of the server in Codex's file is no removal of the token it never held: Claude
  // Code's file gets the edit with its token.
  std::string edited = ReadFileOrDie(**dest);
  edited.replace(edited.find("--stdio"), 7, "--verbose");
  Put("home/.codex/config.toml", edited);
  ASSERT_TRUE(codex_.Import(ctx_, *store_, **dest).has_value());
  ASSERT_FALSE(claude.Export(ctx_, *store_, codex_id, claude_json));
  EXPECT_THAT(ReadFileOrDie(claude_json), HasSubstr(R"("GITHUB_TOKEN": "ghp_secret_1")"));
  EXPECT_THAT(ReadFileOrDie(claude_json), HasSubstr("--verbose"));

  // Turned on, the token travels.
  ASSERT_FALSE(secrets_->GetStore().SetSyncEnabled("gh.GITHUB_TOKEN", true));
  ASSERT_FALSE(codex_.Export(ctx_, *store_, claude_id, **dest));
  EXPECT_THAT(ReadFileOrDie(**dest), HasSubstr("ghp_secret_1"));
}

}  // namespace
}  // namespace torvelin::adapter::codex
