/*
 * Tests an adapter that moves Kilo's settings, rules, skills and notes between their native files
 * and the store. The fixture builds a throwaway home, store and secrets folder. The tests write
 * files into them, import them, and then look at artifact identifiers, event counts and file
 * contents. Exports run the other way, starting from an artifact that was imported first. JSONC
 * results are read through python3, so the check does not rest on the adapter's own parser. Path
 * rules, native paths and program discovery are checked with tables of cases.
 */
#include "internal/adapter/kilo/kilo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/secret_config.h"
#include "internal/secrets/adapter_views.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::kilo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;

// Python's json reading of a kilo.jsonc whose comments stand on their own lines, as sorted JSON
// of one expression over it.
std::string JsoncTree(const std::string& path, const std::string& expr = "d") {
  std::string out;
  int rc = RunCommand(
      "/usr/bin/python3 -c 'import json,re,sys; t=open(sys.argv[1]).read(); "
      "t=re.sub(r\"/\\*.*?\\*/\", \"\", t, flags=re.S); t=re.sub(r\"(?m)^\\s*//.*$\", \"\", t); "
      "d=json.loads(t); print(json.dumps(" +
          expr + ", sort_keys=True))' '" + path + "'",
      &out);
  EXPECT_EQ(rc, 0) << path;
  // The newline that print adds is kept, so an expected text has to end in "\n".
  return out;
}

// Holds both comment styles, members beside "mcp", and one plain token under "environment". It
// leaves "enabled" out, which makes it visible when an export adds that member.
const char kConfig[] =
    "{\n"
    "  // Kilo's own settings\n"
    "  \"$schema\": \"https://app.kilo.ai/config.json\",\n"
    "  \"model\": \"anthropic/claude-x\",\n"
    "  \"mcp\": {\n"
    "    \"files\": {\n"
    "      \"type\": \"local\",\n"
    "      \"command\": [\"npx\", \"-y\", \"files-mcp\"],\n"
    "      \"environment\": {\"FILES_TOKEN\": \"tok-123\"}\n"
    "    }\n"
    "  },\n"
    "  /* what the user sees */\n"
    "  \"theme\": \"dark\"\n"
    "}\n";

// Gives each test its own home below root_ and an adapter whose secrets store the test can also
// reach. Tests may change kilo_.HomeDir freely, since GoogleTest builds a new fixture object for
// each one.
class KiloTest : public testutil::StoreFixture {
 protected:
  void SetUp() override {
    // Has to come first: the lines below build their paths from root_.
    StoreFixture::SetUp();
    home_ = root_ + "/home";
    kilo_.HomeDir = home_;
    kilo_.SetDeviceID("dev-1");
    secrets_ = std::make_shared<secrets::AdapterViews>(secrets::Store(root_ + "/secrets"));
    ASSERT_FALSE(secrets_->GetStore().Init());
    // The adapter and the fixture share one AdapterViews, so a sync setting changed through
    // secrets_ is what a later export by kilo_ sees.
    kilo_.SecretsStore = secrets_;
  }

  // A failed import is recorded without ending the test and gives an empty list. Callers therefore
  // check the size or use at(0), which throws on an empty list, before they use an identifier.
  std::vector<std::string> ImportOK(const std::string& path) {
    auto ids = kilo_.Import(ctx_, *store_, path);
    EXPECT_TRUE(ids.has_value()) << path << ": " << (ids ? "" : ids.error().Message());
    return ids ? *ids : std::vector<std::string>{};
  }

  // Keeps the XDG_DATA_HOME of the machine running the tests out of the way, so the data folder is
  // the .local/share below the test's home. Declared before kilo_, it takes effect before the
  // adapter is constructed.
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", std::nullopt};
  std::string home_;
  Adapter kilo_;
  std::shared_ptr<secrets::AdapterViews> secrets_;
  base::Context ctx_ = base::Background();
};

// Every file of a Kilo home and project imports once; a second pass appends nothing.
TEST_F(KiloTest, FixtureHomeImportsOnce) {
  struct File {
    std::string Rel, Text;
    const char* Kind;
    const char* Scope;
  };
  // kilo.jsonc must stay first: the payload check after the loops reads ids[0] as a tool artifact.
  // The scope follows the place, global below home and project below app.
  const File files[] = {
      {"home/.config/kilo/kilo.jsonc", kConfig, tcf::kKindTool, tcf::kScopeGlobal},
      {"home/.config/kilo/AGENTS.md", "global rules\n", tcf::kKindMemory, tcf::kScopeGlobal},
      {"home/.kilo/rules/style.md", "tabs\n", tcf::kKindMemory, tcf::kScopeGlobal},
      {"home/.kilo/skills/demo/SKILL.md", "---\nname: demo\ndescription: d\n---\nbody\n",
       tcf::kKindSkill, tcf::kScopeGlobal},
      {"app/AGENT.md", "project notes\n", tcf::kKindMemory, tcf::kScopeProject},
      {"app/.kilo/rules/x.md", "x\n", tcf::kKindMemory, tcf::kScopeProject},
      {"app/.kilocode/rules-architect/notes/y.md", "y\n", tcf::kKindMemory, tcf::kScopeProject},
      {"app/mcp.json", R"({"mcpServers":{"web":{"url":"https://e.example/mcp"}}})", tcf::kKindTool,
       tcf::kScopeProject},
  };
  ASSERT_EQ(RunCommand("mkdir -p '" + root_ + "/app' && cd '" + root_ + "/app' && git init -q"), 0);
  std::vector<std::string> ids;
  for (const File& f : files) {
    SCOPED_TRACE(f.Rel);
    auto got = ImportOK(Put(f.Rel, f.Text));
    ASSERT_EQ(got.size(), 1u);
    ids.push_back(got.front());
    auto record = store_->ReadArtifact(f.Kind, got.front());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Scope, f.Scope);
  }
  // Starts only when every file is in, so a count of one also shows that importing a later file
  // added no event to an earlier artifact.
  for (size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i].Rel);
    EXPECT_EQ(ImportOK(root_ + "/" + files[i].Rel), std::vector<std::string>{ids[i]});
    EXPECT_EQ(Events(files[i].Kind, ids[i]).size(), 1u);
  }
  auto payload = tcf::DecodeToolPayload(Events(tcf::kKindTool, ids[0]).back());
  ASSERT_TRUE(payload.has_value());
  // The token is replaced by a reference made of the server's name and the variable's name, here
  // files and FILES_TOKEN. The value itself must not reach the event.
  EXPECT_THAT(payload->Content, HasSubstr("${secret:files.FILES_TOKEN}"));
  EXPECT_THAT(payload->Content, Not(HasSubstr("tok-123")));
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_ + "/secrets")) {
    if (!e.is_regular_file()) continue;
    struct stat st;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // The mask drops the file type bits of st_mode, leaving the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
}

// The export merges the servers, values expanded, into another kilo.jsonc: every other member
// and the comments stay. A tracked project file and one that does not parse are left alone.
TEST_F(KiloTest, ToolExportKeepsEveryOtherMember) {
  const std::string id = ImportOK(Put("home/.config/kilo/kilo.jsonc", kConfig)).at(0);
  // The name is the one inside the ${secret:...} reference, server and variable joined by a dot.
  ASSERT_FALSE(secrets_->GetStore().SetSyncEnabled("files.FILES_TOKEN", true));  // may travel
  const char other_text[] =
      "{\n  // mine\n  \"model\": \"openai/gpt-x\",\n  \"mcp\": {\"old\": {\"type\": "
      "\"remote\", \"url\": \"https://old.example\"}},\n  \"agent\": {\"plan\": {\"model\": "
      "\"m\"}}\n}\n";
  const std::string other = Put("other/kilo.jsonc", other_text);
  const std::string others = R"({k: v for k, v in d.items() if k != "mcp"})";
  // Taken before the export, because the export rewrites this same file.
  const std::string before = JsoncTree(other, others);
  ASSERT_FALSE(kilo_.Export(ctx_, *store_, id, other));
  EXPECT_EQ(JsoncTree(other, others), before);
  // "mcp" is replaced as a whole: the server "old" is gone and only the artifact's server remains.
  // "files" has its real token back and gains "enabled": true, which kConfig does not spell out.
  EXPECT_EQ(JsoncTree(other, R"(d["mcp"])"),
            R"({"files": {"command": ["npx", "-y", "files-mcp"], "enabled": true, )"
            R"("environment": {"FILES_TOKEN": "tok-123"}, "type": "local"}})"
            "\n");
  // Checked on the raw text, since JsoncTree strips comments before it parses.
  EXPECT_THAT(ReadFileOrDie(other), HasSubstr("// mine\n"));

  // A project kilo.jsonc that git tracks never receives expanded secrets.
  const std::string repo = root_ + "/repo";
  const std::string tracked = Put("repo/kilo.jsonc", "{\"model\": \"x\"}\n");
  // Staging is enough to count as tracked; no commit is made.
  ASSERT_EQ(RunCommand("cd '" + repo + "' && git init -q && git add kilo.jsonc"), 0);
  base::Error err = kilo_.Export(ctx_, *store_, id, tracked);
  EXPECT_TRUE(base::Is(err, ErrTrackedSecretConfig)) << err.Message();
  EXPECT_EQ(ReadFileOrDie(tracked), "{\"model\": \"x\"}\n");

  // The first text is cut off and is no JSON. The second parses, but its "mcp" is an array where
  // an object is needed. Both must give an error and leave the bytes as they were.
  for (const char* bad : {"{\"mcp\": {", "{\"mcp\": [1]}"}) {
    SCOPED_TRACE(bad);
    const std::string path = Put("bad/kilo.jsonc", bad);
    EXPECT_TRUE(kilo_.Export(ctx_, *store_, id, path));
    EXPECT_EQ(ReadFileOrDie(path), bad);
  }
}

// A server written in Kilo's form, with the kind and "enabled" Kilo requires spelled out, reads
// back as the server that was written (one without a kind, as Codex keeps it): no edit. A change
// of the server is one.
TEST_F(KiloTest, ServersReadBackInKilosFormAreNoEdit) {
  const std::string path =
      Put("home/.config/kilo/kilo.jsonc", R"({"mcp":{"c":{"command":["run","a"]}}})");
  const std::string id = ImportOK(path).at(0);
  Put("home/.config/kilo/kilo.jsonc",
      R"({"mcp":{"c":{"type":"local","command":["run","a"],"enabled":true}}})");
  // The file now says "type" and "enabled" as well, yet it is the same server: same identifier,
  // still one event. Changing the argument from "a" to "b" below is a real edit and brings the
  // count to two.
  EXPECT_EQ(ImportOK(path), std::vector<std::string>{id});
  EXPECT_EQ(Events(tcf::kKindTool, id).size(), 1u);
  Put("home/.config/kilo/kilo.jsonc",
      R"({"mcp":{"c":{"type":"local","command":["run","b"],"enabled":true}}})");
  EXPECT_EQ(ImportOK(path), std::vector<std::string>{id});
  EXPECT_EQ(Events(tcf::kKindTool, id).size(), 2u);

  // A server another set holds (the fan-out wrote it here) keeps that set's spelling.
  ImportOK(Put("app/mcp.json", R"({"mcpServers":{"d":{"command":"go","args":["x"]}}})"));
  Put("home/.config/kilo/kilo.jsonc",
      R"({"mcp":{"c":{"type":"local","command":["run","b"],"enabled":true},)"
      R"("d":{"type":"local","command":["go","x"],"enabled":true}}})");
  EXPECT_EQ(ImportOK(path), std::vector<std::string>{id});
  auto payload = tcf::DecodeToolPayload(Events(tcf::kKindTool, id).back());
  ASSERT_TRUE(payload.has_value());
  // Kilo's single list ["go","x"] matches the command "go" with args ["x"] imported from
  // app/mcp.json, so the newest event holds d in that split form and not in Kilo's.
  EXPECT_THAT(payload->Content, HasSubstr(R"("d":{"other":{"args":["x"],"command":"go"}})"));
}

// Malformed settings import nothing and stay as they are.
TEST_F(KiloTest, BadToolFiles) {
  struct Case {
    const char* Rel;
    const char* Text;
    const char* Want;
  };
  // The first and last texts are cut off; the middle one is valid JSON whose "mcp" is a string.
  const Case cases[] = {
      {"home/.config/kilo/kilo.jsonc", "{\"mcp\": {\"a\": ", "kilo: mcp: parse kilo.jsonc"},
      {"p1/kilo.jsonc", "{\"mcp\": \"none\"}", "kilo: mcp:"},
      {"p2/mcp.json", "{\"mcpServers\": [", "kilo: mcp:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Rel);
    const std::string path = Put(c.Rel, c.Text);
    auto got = kilo_.Import(ctx_, *store_, path);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.Want));
    EXPECT_EQ(ReadFileOrDie(path), c.Text);
    auto found = store_->FindBySourcePath(tcf::kKindTool, path);
    ASSERT_TRUE(found.has_value());
    // The outer value says that the lookup worked, the inner one whether an artifact was found. A
    // failed import must leave none behind.
    EXPECT_FALSE(found->has_value());
  }
}

TEST(KiloRulesTest, RulePaths) {
  struct Case {
    const char* Path;
    std::optional<std::string> Rel;
    bool RuleMarkdown;
  };
  // Rel starts at the first rules folder, so a second one nested in it stays part of the path.
  // Backslashes become slashes and "." parts vanish, while a ".." gives no path at all. Folder
  // names must match whole: "rulesx" and ".kilo-old" do not count, but "rules-" does. README.MD
  // has a relative path and still is no rule.
  const Case cases[] = {
      {"/w/app/.kilo/rules/style.md", ".kilo/rules/style.md", true},
      {"/w/app/.kilocode/rules-architect/notes/x.md", ".kilocode/rules-architect/notes/x.md", true},
      {"C:\\w\\app\\.kilo\\rules\\style.md", ".kilo/rules/style.md", true},
      {"/w/.kilocode/rules-/x.md", ".kilocode/rules-/x.md", true},
      {"/w/.kilo/rules/a/.kilocode/rules/b.md", ".kilo/rules/a/.kilocode/rules/b.md", true},
      {"/w/app/.kilo/rules/README.MD", ".kilo/rules/README.MD", false},
      {"/w/app/.kilo/rulesx/a.md", std::nullopt, false},
      {"/w/app/.kilo-old/rules/a.md", std::nullopt, false},
      {"/w/app/.kilo/rules/../../etc/passwd.md", std::nullopt, false},
      {"/w/app/./.kilo/./rules/a.md", ".kilo/rules/a.md", true},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(KiloRuleRelPath(c.Path), c.Rel);
    EXPECT_EQ(IsKiloRuleMarkdown(c.Path), c.RuleMarkdown);
  }
  // Number parts compare as numbers: 9 is below 10, though as text "9" sorts after "10". A version
  // that merely continues another, as 1.2.1 does 1.2, is the greater.
  EXPECT_TRUE(VersionLess("kilocode.kilo-code-4.9.0", "kilocode.kilo-code-4.10.0"));
  EXPECT_FALSE(VersionLess("kilocode.kilo-code-4.10.0", "kilocode.kilo-code-4.9.0"));
  EXPECT_TRUE(VersionLess("1.2", "1.2.1"));
}

TEST_F(KiloTest, DispatchAndNativePaths) {
  for (const char* rel : {"app/notes.txt", "app/.kilo/rules/README.MD"}) {
    SCOPED_TRACE(rel);
    auto got = kilo_.Import(ctx_, *store_, Put(rel, "x"));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrFileNotHandled)) << got.error().Message();
  }
  // A .db file is read as Kilo's session database: one that is none fails the import.
  auto db = kilo_.Import(ctx_, *store_, Put("app/kilo.db", "x"));
  ASSERT_FALSE(db.has_value());
  EXPECT_THAT(db.error().Message(), HasSubstr("kilo: list sessions: "));
  auto jsonl = kilo_.Import(ctx_, *store_, Put("app/s.jsonl", "{}"));
  ASSERT_FALSE(jsonl.has_value());
  // Session logs in .jsonl form get an error of their own that points to kilo.db, and not the
  // general one for files the adapter does not handle.
  EXPECT_FALSE(base::Is(jsonl.error(), ErrFileNotHandled));
  EXPECT_THAT(jsonl.error().Message(), HasSubstr("import kilo.db instead"));
  EXPECT_EQ(kilo_.InferScope(home_ + "/Library/Application Support/kilo/kilo.jsonc"),
            tcf::kScopeGlobal);
  // Only the exact folder name makes a path global; ".kilo-old" merely begins like ".kilo".
  EXPECT_EQ(kilo_.InferScope(home_ + "/.kilo-old/kilo.jsonc"), tcf::kScopeProject);

  auto art = [](const char* kind, const char* scope, std::string source) {
    tcf::Artifact a;
    a.ArtifactID = "0190a000-0000-7000-8000-000000000001";
    a.Kind = kind;
    a.Scope = scope;
    a.Name = "SKILL.md";
    a.SourcePath = std::move(source);
    return a;
  };
  struct Path {
    tcf::Artifact A;
    std::string Ctx;
    // An empty Want means that the call succeeds and reports no native path, which differs from an
    // error.
    std::optional<std::string> Want;
  };
  const std::string h = home_;
  // Project memory lands below the context folder. A rule keeps its part from the rules folder on,
  // so D:\w\app\.kilocode\rules-code\b.md becomes /w/p/.kilocode/rules-code/b.md. Other notes, and
  // a source with ".." in it, become AGENTS.md, so the result cannot climb out of /w/p.
  const Path paths[] = {
      {art(tcf::kKindMemory, tcf::kScopeProject, "/x/app/AGENT.md"), "/w/p", "/w/p/AGENTS.md"},
      {art(tcf::kKindMemory, tcf::kScopeGlobal, h + "/.config/kilo/AGENTS.md"), "",
       h + "/.config/kilo/AGENTS.md"},
      {art(tcf::kKindMemory, tcf::kScopeGlobal, h + "/.kilo/rules/a.md"), "",
       h + "/.kilo/rules/a.md"},
      {art(tcf::kKindMemory, tcf::kScopeProject, "D:\\w\\app\\.kilocode\\rules-code\\b.md"), "/w/p",
       "/w/p/.kilocode/rules-code/b.md"},
      {art(tcf::kKindMemory, tcf::kScopeProject, "/x/.kilo/rules/../../../etc/x.md"), "/w/p",
       "/w/p/AGENTS.md"},
      {art(tcf::kKindTool, tcf::kScopeProject, "/x/app/mcp.json"), "/w/p", "/w/p/kilo.jsonc"},
      {art(tcf::kKindTool, tcf::kScopeGlobal, ""), "", h + "/.config/kilo/kilo.jsonc"},
      {art(tcf::kKindConversation, tcf::kScopeGlobal, ""), "", std::nullopt},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.A.Kind + "/" + p.A.Scope + "/" + p.A.SourcePath);
    auto got = kilo_.NativePath(p.A, p.Ctx);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, p.Want);
  }
  auto skill = kilo_.NativePath(art(tcf::kKindSkill, tcf::kScopeGlobal, "/x/demo/SKILL.md"), "");
  ASSERT_TRUE(skill.has_value() && skill->has_value());
  EXPECT_THAT(**skill, ::testing::StartsWith(h + "/.kilo/skills/"));
  // Without a context folder a project conversation is an error, whereas the global one in the
  // table just has no path.
  auto no_ctx = kilo_.NativePath(art(tcf::kKindConversation, tcf::kScopeProject, ""), "");
  ASSERT_FALSE(no_ctx.has_value());
  EXPECT_EQ(no_ctx.error().Message(),
            "kilo: NativePath needs a contextDir (Kilo is project-scoped)");
  // Done last, as the cases above expect paths below the home. With no home a global tool has no
  // native path, and that is no error.
  kilo_.HomeDir.clear();
  EXPECT_EQ(kilo_.NativePath(art(tcf::kKindTool, tcf::kScopeGlobal, ""), "").value(), std::nullopt);
}

// Discovery with fake programs: Kilo's folders count only with its program found.
TEST_F(KiloTest, DiscoveryTable) {
  const std::string bin = root_ + "/bin";
  // PATH holds nothing but the test's folder, so a Kilo installed on the machine cannot change the
  // outcome.
  testing::ScopedEnv path("PATH", bin);
  testing::ScopedEnv npm("NPM_CONFIG_PREFIX", root_ + "/npm");
  struct Case {
    const char* Name;
    std::vector<std::string> Files;  // below the case's home; "bin/..." below root_
    bool Installed;
    std::string Detail;  // a part of the detail
    size_t GlobalRoots;
  };
  // Without a program no roots are reported, even if the config folder exists. With one there is a
  // single root in the cases lacking .config/kilo, and two in the case that has it.
  const Case cases[] = {
      {"nothing", {}, false, "no Kilo global config, skills, or session DB found", 0},
      {"config without program",
       {".config/kilo/kilo.jsonc"},
       false,
       "/.config/kilo present; executable not found: kilo",
       0},
      // The database's folder is watched before Kilo made it.
      {"program on PATH", {".config/kilo/kilo.jsonc", "bin/kilo"}, true, "present", 2},
      {"extension program",
       {".kilo/rules/a.md", ".vscode/extensions/kilocode.kilo-code-4.9.0/bin/kilo"},
       true,
       "/.kilo present",
       1},
      {"two databases, first reported",
       {"Library/Application Support/kilo/kilo.db", ".local/share/kilo/kilo.db", "bin/kilo"},
       true,
       "/Library/Application Support/kilo/kilo.db present",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string home = root_ + "/case";
    // The cases share one home and one bin folder. Both are emptied each time, or a program left
    // by one case would make the next count as installed.
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(bin);
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(bin);
    for (const std::string& f : c.Files) {
      const std::string p = f.starts_with("bin/") ? root_ + "/" + f : home + "/" + f;
      std::filesystem::create_directories(std::filesystem::path(p).parent_path());
      // Each file gets the same stub text, kilo.jsonc and kilo.db too: these cases turn on which
      // files exist, not on what they hold.
      testing::WriteFileOrDie(p, "#!/bin/sh\n");
      ::chmod(p.c_str(), 0755);
    }
    kilo_.HomeDir = home;
    auto d = kilo_.Discover();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->Installed, c.Installed) << d->Detail;
    EXPECT_THAT(d->Detail, HasSubstr(c.Detail));
    // Matters in the last case, where both databases exist and the detail may name only the one
    // below Library.
    EXPECT_THAT(d->Detail, Not(HasSubstr(".local/share/kilo/kilo.db")));
    EXPECT_EQ(d->GlobalRoots.size(), c.GlobalRoots) << d->Detail;
    // ~/.kilo is watched also before the first skill or rule makes it.
    if (c.Installed) {
      EXPECT_THAT(d->RecursiveRoots, ElementsAre(home + "/.kilo"));
    }
  }

  // The newest extension by version, not by text.
  const std::string home = root_ + "/ext";
  // 4.10.0 is neither the first nor the last one written, nor the greatest as text, which would be
  // 4.9.0. Only a comparison by number picks it.
  for (const char* v : {"4.9.0", "4.10.0", "4.2.1"}) {
    const std::string p = home + "/.vscode/extensions/kilocode.kilo-code-" + v + "/bin/kilo";
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    testing::WriteFileOrDie(p, "#!/bin/sh\n");
  }
  // The last table case left bin/kilo behind and PATH still points there; with it gone, the
  // extensions are what remains to be found.
  std::filesystem::remove_all(bin);
  EXPECT_EQ(KiloBinary(home), home + "/.vscode/extensions/kilocode.kilo-code-4.10.0/bin/kilo");
  kilo_.HomeDir.clear();
  EXPECT_EQ(kilo_.Discover()->Detail, "no home directory");
}

}  // namespace
}  // namespace torvelin::adapter::kilo
