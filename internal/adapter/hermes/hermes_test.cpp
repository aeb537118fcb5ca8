/*
 * Checks the Hermes adapter against real files below a temporary root, with fake Hermes homes, a
 * real artifact store and a real secret store. Most tests write a native file, import it, and then
 * inspect either the stored events or the file that an export produces. The fixture's adapter,
 * artifact store and secret store are shared by all steps of a test, so the order of imports and
 * exports inside a test matters. YAML results are compared through Python's parser, so that they
 * do not depend on the adapter's own reading of YAML; comments, which a parser drops, are checked
 * on the raw text.
 */
#include "internal/adapter/hermes/hermes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/secret_config.h"
#include "internal/retention/prune.h"
#include "internal/retention/snapshots.h"
#include "internal/secrets/adapter_views.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::hermes {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;

// Python's YAML reading of a file (or of one expression over it) as sorted JSON.
std::string YamlTree(const std::string& path, const std::string& expr = "d") {
  // Both expr and path are pasted into single-quoted shell words, so neither may hold a single
  // quote; that is why the expressions in the tests quote their keys with double quotes. In expr,
  // d is the loaded document. Keys come out sorted and print adds a newline, so expected strings
  // end in one.
  std::string out;
  int rc = RunCommand(
      "/usr/bin/python3 -c 'import json,sys,yaml; d=yaml.safe_load(open(sys.argv[1])); "
      "print(json.dumps(" +
          expr + ", sort_keys=True))' '" + path + "'",
      &out);
  EXPECT_EQ(rc, 0) << path;
  return out;
}

// One server started by a command with a secret in its env, and one reached by URL, between
// settings and comments that are not about servers. PrunedToolStillExports edits the text after
// the first "url: ", so that must stay the only one here.
const char kConfig[] =
    "# Hermes settings\n"
    "model:\n"
    "  default: claude-x\n"
    "  provider: anthropic\n"
    "toolsets:\n"
    "  - web\n"
    "  - terminal\n"
    "mcp_servers:\n"
    "  files:\n"
    "    command: npx\n"
    "    args: [\"-y\", \"files-mcp\"]\n"
    "    env:\n"
    "      FILES_TOKEN: tok-123\n"
    "  web:\n"
    "    url: https://example.com/mcp\n"
    "# what the terminal shows\n"
    "display:\n"
    "  compact: true\n";

// A project section as it stands in the shared MEMORY.md, with its opening and closing markers. An
// import of the global memory must drop all of it.
const char kSection[] =
    "<!-- torvelin:project-memory:p1:notes -->\n## Project: app — notes\n\nkeep\n"
    "<!-- /torvelin:project-memory:p1:notes -->\n";

// Holds an adapter whose fields are filled in by hand instead of by Adapter::New(), so that
// nothing depends on the real HOME or host name.
class HermesTest : public testutil::StoreFixture {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the paths below are built on its root_.
    StoreFixture::SetUp();
    home_ = root_ + "/home";
    hermes_.HomeDir = home_;
    hermes_.SetDeviceID("dev-1");
    // The secret store lies beside the home folder, not in it, so a test can walk root_/secrets
    // and meet only secret files.
    secrets_ = std::make_shared<secrets::AdapterViews>(secrets::Store(root_ + "/secrets"));
    // A base::Error is true when it holds a failure, so ASSERT_FALSE here and in the tests below
    // means that the call succeeded.
    ASSERT_FALSE(secrets_->GetStore().Init());
    hermes_.SecretsStore = secrets_;
  }

  // A failed import is recorded as a test failure and gives an empty list; a caller that then uses
  // at(0) stops with an exception instead of reading past the end.
  std::vector<std::string> ImportOK(const std::string& path) {
    auto ids = hermes_.Import(ctx_, *store_, path);
    EXPECT_TRUE(ids.has_value()) << path << ": " << (ids ? "" : ids.error().Message());
    return ids ? *ids : std::vector<std::string>{};
  }

  std::string home_;
  Adapter hermes_;
  // Shared with the adapter, so a test can look up stored values directly and can take the store
  // away from the adapter alone.
  std::shared_ptr<secrets::AdapterViews> secrets_;
  base::Context ctx_ = base::Background();
};

// Every file of a Hermes home imports once; a second pass appends nothing.
TEST_F(HermesTest, FixtureHomeImportsOnce) {
  // The checks below pick files by position: index 1 is MEMORY.md and index 4 is config.yaml.
  const std::vector<std::string> files = {
      Put("home/.hermes/SOUL.md", "I am careful.\n"),
      Put("home/.hermes/memories/MEMORY.md", std::string("global facts\n\n") + kSection),
      Put("home/.hermes/memories/USER.md", "likes tea\n"),
      Put("home/.hermes/skills/demo/SKILL.md",
          "---\nname: demo\ndescription: d\nallowed-tools: [read]\n---\nbody\n"),
      Put("home/.hermes/config.yaml", kConfig),
  };
  std::map<std::string, std::string> ids;
  for (const auto& f : files) {
    auto got = ImportOK(f);
    ASSERT_EQ(got.size(), 1u) << f;
    ids[f] = got.front();
  }
  auto memory = store_->ReadArtifact(tcf::kKindMemory, ids[files[1]]);
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(memory->Scope, tcf::kScopeGlobal);
  auto events = Events(tcf::kKindMemory, ids[files[1]]);
  ASSERT_EQ(events.size(), 1u);
  // The stored text loses the project section and also the blank line that stood before it:
  // "global facts\n\n" plus the section becomes "global facts\n".
  EXPECT_EQ(tcf::DecodeMemoryPayload(events[0])->Content, "global facts\n");

  // Unchanged files must give the same IDs again; the loop after this one shows that each log
  // still holds a single event.
  for (const auto& f : files) EXPECT_EQ(ImportOK(f), std::vector<std::string>{ids[f]}) << f;
  for (const auto& [f, id] : ids) {
    std::string kind = f.ends_with("SKILL.md")      ? tcf::kKindSkill
                       : f.ends_with("config.yaml") ? tcf::kKindTool
                                                    : tcf::kKindMemory;
    EXPECT_EQ(Events(kind, id).size(), 1u) << f;
  }

  // The tool payload holds references; the values lie owner-only in the secret store.
  const std::string tool = ids[files[4]];
  // A reference is named by server and variable, here files.FILES_TOKEN, and the same name fetches
  // the value from the secret store under the artifact's ID.
  auto payload = tcf::DecodeToolPayload(Events(tcf::kKindTool, tool).back());
  ASSERT_TRUE(payload.has_value());
  EXPECT_THAT(payload->Content, HasSubstr("${secret:files.FILES_TOKEN}"));
  EXPECT_THAT(payload->Content, Not(HasSubstr("tok-123")));
  EXPECT_EQ(secrets_->Get(tool, "files.FILES_TOKEN").value_or(""), "tok-123");
  // Counted so that the permission check cannot pass merely because the walk found no file.
  int value_files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_ + "/secrets")) {
    if (!e.is_regular_file()) continue;
    struct stat st;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    ++value_files;
  }
  EXPECT_GT(value_files, 0);
}

// The export puts the servers, values expanded, into another Hermes' config.yaml and keeps its
// other settings and its comments; a file that does not parse is left as it is.
TEST_F(HermesTest, ToolExportKeepsEveryOtherSetting) {
  const std::string id = ImportOK(Put("home/.hermes/config.yaml", kConfig)).at(0);
  ASSERT_FALSE(secrets_->GetStore().SetSyncEnabled("files.FILES_TOKEN", true));  // may travel
  const std::string other = Put("other/config.yaml",
                                "# mine\n"
                                "model: {default: gpt-x}\n"
                                "mcp_servers:\n"
                                "  old:\n"
                                "    command: old-mcp\n"
                                "\n"
                                "# keep me\n"
                                "memory:\n"
                                "  memory_enabled: true\n"
                                "  user_char_limit: 1375\n");
  // Taken before the export and compared as parsed data, so a change of layout would pass but a
  // changed, lost or added setting would not.
  const std::string before =
      YamlTree(other, R"({k: v for k, v in d.items() if k != "mcp_servers"})");
  ASSERT_FALSE(hermes_.Export(ctx_, *store_, id, other));
  EXPECT_EQ(YamlTree(other, R"({k: v for k, v in d.items() if k != "mcp_servers"})"), before);
  // The server "old" must be gone: the export replaces the whole mcp_servers mapping and does not
  // merge single servers into it.
  EXPECT_EQ(YamlTree(other, R"(d["mcp_servers"])"),
            R"({"files": {"args": ["-y", "files-mcp"], "command": "npx", )"
            R"("env": {"FILES_TOKEN": "tok-123"}}, "web": {"url": "https://example.com/mcp"}})"
            "\n");
  // Comments are invisible to the parsed comparison, so they are looked for in the text; the
  // second check also shows that "# keep me" still stands directly above its key.
  const std::string text = ReadFileOrDie(other);
  EXPECT_THAT(text, HasSubstr("# mine\n"));
  EXPECT_THAT(text, HasSubstr("# keep me\nmemory:\n"));
  struct stat st;
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  // The file now holds the token in clear text, so group and others may have no access to it.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // A missing file holds only the servers.
  const std::string fresh = root_ + "/fresh/config.yaml";
  ASSERT_FALSE(hermes_.Export(ctx_, *store_, id, fresh));
  EXPECT_EQ(YamlTree(fresh, "sorted(d)"), "[\"mcp_servers\"]\n");

  // The second line alone would be a fine place to write servers, but the unclosed bracket before
  // it makes the whole document unreadable, and the export must refuse it.
  const char broken[] = "model: [unclosed\nmcp_servers: {}\n";
  const std::string bad = Put("bad/config.yaml", broken);
  base::Error err = hermes_.Export(ctx_, *store_, id, bad);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("hermes: mcp: parse existing hermes YAML for merge"));
  EXPECT_EQ(ReadFileOrDie(bad), broken);
}

// Malformed files import nothing; a settings file without servers is no tool yet.
TEST_F(HermesTest, BadToolFiles) {
  struct Case {
    const char* Name;
    const char* Text;
    const char* Want;  // error text; null: no ids and no error
  };
  // The first text is no YAML, the second is valid YAML of the wrong shape, and the third is a
  // valid file that has nothing to import.
  const Case cases[] = {
      {"unclosed flow", "mcp_servers: {files: [\n", "hermes: mcp: parse hermes YAML"},
      {"servers a list", "mcp_servers:\n  - a\n", "hermes: mcp:"},
      {"no servers", "model: x\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets its own folder, so the lookup by source path below cannot meet an artifact of
    // another case.
    const std::string path = Put(std::string("home/.hermes/") + c.Name + "/config.yaml", c.Text);
    auto got = hermes_.Import(ctx_, *store_, path);
    if (c.Want == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Message(), HasSubstr(c.Want));
    }
    EXPECT_EQ(ReadFileOrDie(path), c.Text);
    auto found = store_->FindBySourcePath(tcf::kKindTool, path);
    // Two layers: the lookup itself must succeed, and the optional inside it must be empty.
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->has_value());
  }
  // Only the adapter's pointer is dropped. The settings are valid this time, so the missing secret
  // store is the one reason for the failure.
  hermes_.SecretsStore.reset();
  auto no_store = hermes_.Import(ctx_, *store_, Put("home/.hermes/config.yaml", kConfig));
  ASSERT_FALSE(no_store.has_value());
  EXPECT_THAT(no_store.error().Message(), HasSubstr("hermes: ImportTool requires a SecretsStore"));
}

// After pruning, the active log starts at a snapshot whose parent lies in the archive: the tool
// still reaches Hermes with its newest servers.
TEST_F(HermesTest, PrunedToolStillExports) {
  const std::string cfg = Put("home/.hermes/config.yaml", kConfig);
  const std::string id = ImportOK(cfg).at(0);
  std::string text = kConfig;
  for (const char* url : {"https://a.example/mcp", "https://b.example/mcp"}) {
    text.replace(text.find("url: ") + 5,
                 text.find('\n', text.find("url: ")) - text.find("url: ") - 5, url);
    Put("home/.hermes/config.yaml", text);
    ASSERT_EQ(ImportOK(cfg), std::vector<std::string>{id});
  }
  // The snapshot has to exist before the pruning, as it becomes the first event of the active log.
  ASSERT_TRUE(retention::CreateSnapshot(ctx_, *store_, tcf::kKindTool, id).has_value());
  auto pruned = retention::PruneArtifact(ctx_, *store_, tcf::kKindTool, id, base::Time{});
  ASSERT_TRUE(pruned.has_value()) << pruned.error().Message();
  // These two checks make sure that the log really was cut; without them the export below could
  // succeed from the full log and prove nothing.
  ASSERT_GT(pruned->Moved, 0);
  ASSERT_EQ(Events(tcf::kKindTool, id).front().Type, tcf::kEventTypeSnapshot);

  const std::string dest = root_ + "/elsewhere/config.yaml";
  ASSERT_FALSE(hermes_.Export(ctx_, *store_, id, dest));
  EXPECT_EQ(YamlTree(dest, R"(d["mcp_servers"]["web"]["url"])"), "\"https://b.example/mcp\"\n");
}

// A project memory is one section of Hermes' MEMORY.md: exporting it twice leaves one section,
// a later global export keeps it, and importing the file stores no section.
TEST_F(HermesTest, ProjectMemorySections) {
  const std::string repo = root_ + "/app";
  const std::string project_file = Put("app/MEMORY.md", "use tabs\n");
  // The folder becomes a git working tree before its file is imported, and the import is then
  // expected to give project scope.
  ASSERT_EQ(RunCommand("cd '" + repo + "' && git init -q"), 0);
  const std::string project = ImportOK(project_file).at(0);
  auto record = store_->ReadArtifact(tcf::kKindMemory, project);
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->Scope, tcf::kScopeProject);

  const std::string shared = Put("home/.hermes/memories/MEMORY.md", "global facts\n");
  const std::string global = ImportOK(shared).at(0);
  auto native = hermes_.NativePath(*record, repo);
  ASSERT_TRUE(native.has_value() && native->has_value());
  // Although the context folder is the repository, the native path of a project memory is the
  // shared file in Hermes' home.
  ASSERT_EQ(**native, shared);

  ASSERT_FALSE(hermes_.Export(ctx_, *store_, project, shared));
  ASSERT_FALSE(hermes_.Export(ctx_, *store_, project, shared));
  std::string text = ReadFileOrDie(shared);
  EXPECT_THAT(text, ::testing::StartsWith("global facts\n"));
  EXPECT_THAT(text, HasSubstr("use tabs\n"));
  // Counts opening markers only: a closing marker has a slash before "torvelin", so one complete
  // section counts as 1.
  auto count = [](const std::string& s) {
    size_t n = 0;
    for (size_t at = s.find("<!-- torvelin:project-memory:"); at != std::string::npos;
         at = s.find("<!-- torvelin:project-memory:", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count(text), 1u);

  // The global memory changes elsewhere and comes back: the section stays.
  Put("home/.hermes/memories/MEMORY.md", "global facts, revised\n");
  // The revised text is imported without any section, which makes it the newest version of the
  // same artifact; the file is then put back to its old text with the section, so the export has
  // to change the one and keep the other.
  ASSERT_EQ(ImportOK(shared), std::vector<std::string>{global});
  Put("home/.hermes/memories/MEMORY.md", text);
  ASSERT_FALSE(hermes_.Export(ctx_, *store_, global, shared));
  text = ReadFileOrDie(shared);
  EXPECT_THAT(text, ::testing::StartsWith("global facts, revised\n"));
  EXPECT_EQ(count(text), 1u);
  EXPECT_THAT(text, HasSubstr("use tabs\n"));

  // Re-importing the written file stores no section and appends nothing.
  const size_t before = Events(tcf::kKindMemory, global).size();
  // The file differs from the stored memory only by its section. Since the import drops that, the
  // content equals the newest event and nothing is appended.
  ASSERT_EQ(ImportOK(shared), std::vector<std::string>{global});
  auto events = Events(tcf::kKindMemory, global);
  EXPECT_EQ(events.size(), before);
  EXPECT_THAT(tcf::DecodeMemoryPayload(events.back())->Content, Not(HasSubstr("torvelin:")));

  // Anywhere else the project memory is its text alone.
  const std::string elsewhere = root_ + "/out/MEMORY.md";
  ASSERT_FALSE(hermes_.Export(ctx_, *store_, project, elsewhere));
  EXPECT_EQ(ReadFileOrDie(elsewhere), "use tabs\n");
}

// Covers the choices made from a path or an artifact's fields: whether a file is handled, which
// scope it has and where an artifact lives natively.
TEST_F(HermesTest, DispatchScopeAndNativePaths) {
  struct Case {
    const char* Rel;
    bool NotHandled;
  };
  // File names are matched by case: state.DB is not handled, while state.db is taken as the
  // session database and fails with a different error, because its content "x" is no database.
  for (const Case& c : {Case{"home/.hermes/notes.txt", true}, Case{"home/.hermes/state.DB", true},
                        Case{"home/.hermes/state.db", false}}) {
    SCOPED_TRACE(c.Rel);
    auto got = hermes_.Import(ctx_, *store_, Put(c.Rel, "x"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(base::Is(got.error(), ErrFileNotHandled), c.NotHandled) << got.error().Message();
  }
  EXPECT_EQ(hermes_.InferScope(home_ + "/.hermes/config.yaml"), tcf::kScopeGlobal);
  // The folder must match as a whole and byte for byte; neither other capitals nor a longer name
  // with the same beginning counts as global.
  EXPECT_EQ(hermes_.InferScope(home_ + "/.Hermes/config.yaml"), tcf::kScopeProject);
  EXPECT_EQ(hermes_.InferScope(home_ + "/.hermes-old/config.yaml"), tcf::kScopeProject);

  auto art = [](const char* kind, const char* scope, const char* name) {
    tcf::Artifact a;
    a.ArtifactID = "0190a000-0000-7000-8000-000000000001";
    a.Kind = kind;
    a.Scope = scope;
    a.Name = name;
    return a;
  };
  const std::string h = home_ + "/.hermes";
  struct Path {
    tcf::Artifact A;
    std::string Ctx;
    std::optional<std::string> Want;
  };
  // A global memory whose name Hermes does not know, such as CLAUDE.md, goes to MEMORY.md. Tools
  // and skills of a project go into the context folder, unlike its memory.
  const Path paths[] = {
      {art(tcf::kKindMemory, tcf::kScopeProject, "MEMORY.md"), "/w/app", h + "/memories/MEMORY.md"},
      {art(tcf::kKindMemory, tcf::kScopeGlobal, "SOUL.md"), "", h + "/SOUL.md"},
      {art(tcf::kKindMemory, tcf::kScopeGlobal, "USER.md"), "", h + "/memories/USER.md"},
      {art(tcf::kKindMemory, tcf::kScopeGlobal, "CLAUDE.md"), "", h + "/memories/MEMORY.md"},
      {art(tcf::kKindTool, tcf::kScopeGlobal, "config.yaml"), "", h + "/config.yaml"},
      {art(tcf::kKindTool, tcf::kScopeProject, "config.yaml"), "/w/app", "/w/app/config.yaml"},
      {art(tcf::kKindSkill, tcf::kScopeProject, "SKILL.md"), "/w/app", "/w/app/SKILL.md"},
      {art(tcf::kKindConversation, tcf::kScopeGlobal, "s"), "", h + "/state.db"},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.A.Kind + "/" + p.A.Scope + "/" + p.A.Name);
    auto got = hermes_.NativePath(p.A, p.Ctx);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, p.Want);
  }
  tcf::Artifact skill = art(tcf::kKindSkill, tcf::kScopeGlobal, "SKILL.md");
  skill.SourcePath = "/x/skills/demo/SKILL.md";
  auto skill_path = hermes_.NativePath(skill, "");
  ASSERT_TRUE(skill_path.has_value() && skill_path->has_value());
  // Only the beginning is checked, so the test does not fix how the skill's own folder is named.
  EXPECT_THAT(**skill_path, ::testing::StartsWith(h + "/skills/torvelin/"));
  // A project memory needs a context folder even though the path it gets, as the first row above
  // shows, does not lie in it.
  auto no_ctx = hermes_.NativePath(art(tcf::kKindMemory, tcf::kScopeProject, "MEMORY.md"), "");
  ASSERT_FALSE(no_ctx.has_value());
  EXPECT_EQ(no_ctx.error().Message(),
            "hermes: NativePath needs a contextDir for non-global artifacts");
}

// Discovery with fake programs: a Hermes folder counts only with a marker file or the program.
TEST_F(HermesTest, DiscoveryTable) {
  const std::string bin = root_ + "/bin";
  std::filesystem::create_directories(bin);
  // PATH holds nothing but the test's folder, so a hermes installed on the machine cannot turn a
  // negative case into a positive one.
  testing::ScopedEnv path("PATH", bin);
  struct Case {
    const char* Name;
    std::vector<std::string> Files;  // below root_, executable when under bin or .local/bin
    bool Installed;
    const char* Detail;  // a part of the detail
  };
  const Case cases[] = {
      {"absent", {}, false, "/.hermes not found"},
      {"config only", {".hermes/config.yaml"}, false, "; no install signal (markers: auth.json"},
      {"marker", {".hermes/config.yaml", ".hermes/auth.json"}, true, "/.hermes present"},
      {"program on PATH", {".hermes/config.yaml", "bin/hermes"}, true, "present"},
      {"program in .local/bin", {".hermes/SOUL.md", ".local/bin/hermes"}, true, "present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both folders are emptied for each case; a marker or program left from the case before would
    // count as an install signal.
    std::filesystem::remove_all(root_ + "/case");
    std::filesystem::create_directories(root_ + "/case");
    std::filesystem::remove_all(bin);
    std::filesystem::create_directories(bin);
    for (const std::string& f : c.Files) {
      // "bin/hermes" goes to the folder on PATH, while ".local/bin/hermes" does not start with
      // "bin/" and so lands below the case's home folder.
      const std::string p = f.starts_with("bin/") ? root_ + "/" + f : root_ + "/case/" + f;
      std::filesystem::create_directories(std::filesystem::path(p).parent_path());
      testing::WriteFileOrDie(p, "#!/bin/sh\n");
      ::chmod(p.c_str(), 0755);
    }
    // Moves the same adapter to the home folder of this case; Discover must go by the present
    // value.
    hermes_.HomeDir = root_ + "/case";
    auto d = hermes_.Discover();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->Installed, c.Installed) << d->Detail;
    EXPECT_THAT(d->Detail, HasSubstr(c.Detail));
    if (c.Installed) {
      EXPECT_EQ(d->GlobalRoots, std::vector<std::string>{root_ + "/case/.hermes"});
    } else {
      // A Hermes folder without an install signal is not offered as a root, even when it exists.
      EXPECT_TRUE(d->GlobalRoots.empty());
    }
  }
  hermes_.HomeDir.clear();
  EXPECT_EQ(hermes_.Discover()->Detail, "no home directory");
}

// SOUL.md is Hermes' persona, its memory tool's files a memory log; an AGENTS.md beside them is
// no file of Hermes and takes no other agent's text.
TEST_F(HermesTest, MemoryRoles) {
  using R = MemoryRole;
  const std::string h = home_ + "/.hermes/";
  // No file is created here: the role follows from the path alone. The last row shows that the
  // name SOUL.md means nothing outside Hermes' folder.
  const std::pair<std::string, std::optional<R>> cases[] = {
      {h + "SOUL.md", R::kPersona},
      {h + "memories/MEMORY.md", R::kMemoryLog},
      {h + "memories/USER.md", R::kMemoryLog},
      {h + "memories/AGENTS.md", R::kAgentOwn},
      {home_ + "/proj/SOUL.md", std::nullopt},
  };
  for (const auto& [path, role] : cases) EXPECT_EQ(hermes_.MemoryRoleOf(path), role) << path;
}

}  // namespace
}  // namespace torvelin::adapter::hermes
