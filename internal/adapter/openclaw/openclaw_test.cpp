#include "internal/adapter/openclaw/openclaw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/memory_text.h"
#include "internal/base/json.h"
#include "internal/mcp/json_shapes.h"
#include "internal/mcp/tree.h"
#include "internal/secrets/adapter_views.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::openclaw {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;

// Python's json reading of a file whose comments stand on their own lines, as sorted JSON of one
// expression over it.
std::string JsonTree(const std::string& path, const std::string& expr = "d") {
  std::string out;
  int rc = RunCommand(
      "/usr/bin/python3 -c 'import json,re,sys; t=open(sys.argv[1]).read(); "
      "t=re.sub(r\"(?m)^\\s*//.*$\", \"\", t); d=json.loads(t); print(json.dumps(" +
          expr + ", sort_keys=True))' '" + path + "'",
      &out);
  EXPECT_EQ(rc, 0) << path;
  // Python's print ends the text with a line feed, which is why the expected strings in the tests
  // end in one.
  return out;
}

// The comment line needs a tolerant parser, `gateway` and `agents` are keys that must not travel
// with an export, and "/data" is the value that has to leave the stored payload and come back when
// exported.
const char kConfig[] =
    "{\n"
    "  // gateway settings\n"
    "  \"gateway\": {\"port\": 18789, \"mode\": \"local\"},\n"
    "  \"agents\": {\"defaults\": {\"workspace\": \"~/.openclaw/workspace\"}},\n"
    "  \"mcp\": {\n"
    "    \"enabled\": true,\n"
    "    \"servers\": {\n"
    "      \"files\": {\"command\": \"npx\", \"args\": [\"-y\", \"files-mcp\"],\n"
    "                \"env\": {\"FILES_ROOT\": \"/data\"}}\n"
    "    }\n"
    "  }\n"
    "}\n";

// What `openclaw setup` leaves in the workspace's AGENTS.md (shortened).
const char kTemplate[] =
    "# AGENTS.md - Your Workspace\n\nIf `BOOTSTRAP.md` exists, follow it, then delete it.\n";

const char kInstructions[] =
    "<!-- torvelin:instructions -->\n## Your instructions, kept in step with your other agents\n\n"
    "be brief\n<!-- /torvelin:instructions -->\n";

// A project's section as it stands in a shared MEMORY.md, between an opening and a closing marker.
// The closing one has a slash before the name, so a search for the opening marker does not match
// it.
const char kSection[] =
    "<!-- torvelin:project-memory:p1:notes -->\n## Project: app — notes\n\nkeep\n"
    "<!-- /torvelin:project-memory:p1:notes -->\n";

class OpenClawTest : public testutil::StoreFixture {
 protected:
  // The base fixture is set up first because the lines after it build their paths from root_.
  void SetUp() override {
    StoreFixture::SetUp();
    home_ = root_ + "/home";
    claw_.HomeDir = home_;
    claw_.SetDeviceID("dev-1");
    secrets_ = std::make_shared<secrets::AdapterViews>(secrets::Store(root_ + "/secrets"));
    // A base::Error tests true when it holds a failure, so ASSERT_FALSE here means success; the
    // Export calls in the tests read the same way.
    ASSERT_FALSE(secrets_->GetStore().Init());
    claw_.SecretsStore = secrets_;
  }

  // A failed import is recorded without stopping the test and gives an empty list, so a caller's
  // `.at(0)` then throws instead of going on with an id that does not exist.
  std::vector<std::string> ImportOK(const std::string& path) {
    auto ids = claw_.Import(ctx_, *store_, path);
    EXPECT_TRUE(ids.has_value()) << path << ": " << (ids ? "" : ids.error().Message());
    return ids ? *ids : std::vector<std::string>{};
  }

  std::string home_;
  Adapter claw_;
  // The same object that claw_ holds as its SecretsStore.
  std::shared_ptr<secrets::AdapterViews> secrets_;
  base::Context ctx_ = base::Background();
};

// Every file of an OpenClaw home imports once; a second pass appends nothing.
TEST_F(OpenClawTest, FixtureHomeImportsOnce) {
  struct File {
    std::string Rel, Text;
    const char* Kind;
  };
  const File files[] = {
      {"home/.openclaw/openclaw.json", kConfig, tcf::kKindTool},
      {"home/.openclaw/workspace/MEMORY.md", std::string("long-term\n\n") + kSection,
       tcf::kKindMemory},
      {"home/.openclaw/workspace/AGENTS.md", std::string(kTemplate) + "\n" + kInstructions,
       tcf::kKindMemory},
      {"home/.openclaw/workspace/memory/2026-12-18.md", "shipped\n", tcf::kKindMemory},
      {"home/.openclaw/workspace/memory/2026-12-19-standup.md", "standup\n", tcf::kKindMemory},
      {"home/.openclaw/workspace/skills/demo/SKILL.md",
       "---\nname: demo\ndescription: d\n---\nbody\n", tcf::kKindSkill},
  };
  std::vector<std::string> ids;
  for (const File& f : files) {
    SCOPED_TRACE(f.Rel);
    auto got = ImportOK(Put(f.Rel, f.Text));
    ASSERT_EQ(got.size(), 1u);
    ids.push_back(got.front());
    auto record = store_->ReadArtifact(f.Kind, got.front());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->Scope, tcf::kScopeGlobal);
  }
  for (size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i].Rel);
    EXPECT_EQ(ImportOK(root_ + "/" + files[i].Rel), std::vector<std::string>{ids[i]});
    EXPECT_EQ(Events(files[i].Kind, ids[i]).size(), 1u);
  }
  EXPECT_EQ(tcf::DecodeMemoryPayload(Events(tcf::kKindMemory, ids[1]).back())->Content,
            "long-term\n");
  EXPECT_EQ(tcf::DecodeMemoryPayload(Events(tcf::kKindMemory, ids[2]).back())->Content,
            "be brief\n");
  auto payload = tcf::DecodeToolPayload(Events(tcf::kKindTool, ids[0]).back());
  ASSERT_TRUE(payload.has_value());
  EXPECT_THAT(payload->Content, HasSubstr("${secret:files.FILES_ROOT}"));
  EXPECT_THAT(payload->Content, Not(HasSubstr("/data")));
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_ + "/secrets")) {
    if (!e.is_regular_file()) continue;
    struct stat st;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  for (const char* side : {"sessions.json", "run.trajectory.jsonl"}) {
    auto got = claw_.Import(ctx_, *store_,
                            Put(std::string("home/.openclaw/agents/main/sessions/") + side, "{}"));
    ASSERT_TRUE(got.has_value()) << side;
    EXPECT_TRUE(got->empty()) << side;
  }
}

// The export replaces "mcp"."servers" of another OpenClaw's file and keeps every other key; a
// file that does not parse (unquoted JSON5 keys) is left as it is.
TEST_F(OpenClawTest, ToolExportKeepsEveryOtherKey) {
  const std::string id = ImportOK(Put("home/.openclaw/openclaw.json", kConfig)).at(0);
  ASSERT_FALSE(secrets_->GetStore().SetSyncEnabled("files.FILES_ROOT", true));  // may travel
  const std::string other = Put("other/openclaw.json",
                                "{\n  // theirs\n  \"channels\": {\"telegram\": {\"enabled\": "
                                "false}},\n  \"mcp\": {\"enabled\": false, \"servers\": "
                                "{\"old\": {\"url\": \"https://o.example\"}}},\n}\n");
  // (The file's trailing comma is OpenClaw's JSON5; the merged file is plain JSON.)
  ASSERT_FALSE(claw_.Export(ctx_, *store_, id, other));
  EXPECT_EQ(JsonTree(other, R"(sorted(d))"), "[\"channels\", \"mcp\"]\n");
  EXPECT_EQ(JsonTree(other, R"(d["channels"])"), "{\"telegram\": {\"enabled\": false}}\n");
  EXPECT_EQ(JsonTree(other, R"(d["mcp"]["enabled"])"), "false\n");
  EXPECT_EQ(JsonTree(other, R"(d["mcp"]["servers"])"),
            R"({"files": {"args": ["-y", "files-mcp"], "command": "npx", )"
            R"("env": {"FILES_ROOT": "/data"}}})"
            "\n");

  const char json5[] = "{mcp: {servers: {}}, gateway: {port: 1}}\n";
  const std::string bad = Put("bad/openclaw.json5", json5);
  base::Error err = claw_.Export(ctx_, *store_, id, bad);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("openclaw: merge with existing " + bad));
  EXPECT_EQ(ReadFileOrDie(bad), json5);
  auto imported = claw_.Import(ctx_, *store_, bad);
  ASSERT_FALSE(imported.has_value());
  EXPECT_THAT(imported.error().Message(), HasSubstr("openclaw: mcp: parse openclaw.json"));
}

// A server set written into openclaw.json has OpenClaw's own entry form, which its doctor leaves
// as it is: no "type" on a command server, "transport" for a URL server. Read back, each entry is
// the server written (the same entry), the other agents get their "type" again, and it writes to
// the same text.
TEST(OpenClawToolFormTest, EntriesHaveTheFormDoctorLeaves) {
  struct Case {
    const char* Name;
    const char* Server;  // in Claude Code's form
    const char* Entry;   // in openclaw.json
    const char* Back;    // read back, in Claude Code's form; null: Server
  };
  const Case cases[] = {
      {"command", R"({"type":"stdio","command":"node","args":["s.js"]})",
       R"({"args":["s.js"],"command":"node"})", R"({"command":"node","args":["s.js"]})"},
      {"command without type", R"({"command":"node"})", R"({"command":"node"})", nullptr},
      {"env", R"({"type":"stdio","command":"n","env":{"K":"v","N":1}})",
       R"({"command":"n","env":{"K":"v","N":1}})", R"({"command":"n","env":{"K":"v","N":1}})"},
      {"http", R"({"type":"http","url":"https://h.example/mcp","headers":{"X":"y"}})",
       R"({"headers":{"X":"y"},"transport":"streamable-http","url":"https://h.example/mcp"})",
       nullptr},
      {"streamable-http in capitals", R"({"type":"Streamable-HTTP","url":"https://h.example"})",
       R"({"transport":"streamable-http","url":"https://h.example"})",
       R"({"type":"http","url":"https://h.example"})"},
      {"sse", R"({"type":"sse","url":"https://s.example"})",
       R"({"transport":"sse","url":"https://s.example"})", nullptr},
      {"transport already set", R"({"type":"http","transport":"sse","url":"https://s.example"})",
       R"({"transport":"sse","url":"https://s.example"})",
       R"({"type":"sse","url":"https://s.example"})"},
      {"a type OpenClaw keeps", R"({"type":"ws","url":"wss://w.example"})",
       R"({"type":"ws","url":"wss://w.example"})", nullptr},
      // Codex's URL servers speak streamable HTTP; OpenClaw takes a URL without a kind for SSE.
      {"a URL without a type", R"({"url":"https://c.example/mcp"})",
       R"({"transport":"streamable-http","url":"https://c.example/mcp"})",
       R"({"type":"http","url":"https://c.example/mcp"})"},
  };
  const Adapter claw;
  auto claude_form = [](const char* server) {
    auto set = mcp::FromMCPJSON(std::string(R"({"mcpServers":{"s":)") + server + "}}");
    EXPECT_TRUE(set.has_value()) << server;
    return set ? *set : mcp::Canonical{};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const mcp::Canonical set = claude_form(c.Server);
    auto text = claw.RenderToolSettings(std::nullopt, set, "openclaw.json");
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    auto doc = base::ParseJson(*text);
    ASSERT_TRUE(doc.has_value());
    auto want = base::ParseJson(c.Entry);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(mcp::Normalize(*doc->Find("mcp")->Find("servers")->Find("s")), mcp::Normalize(*want));

    auto back = mcp::FromOpenClawJSON(*text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, claude_form(c.Back != nullptr ? c.Back : c.Server));
    EXPECT_TRUE(mcp::SameOpenClawEntry(back->Servers.at("s"), set.Servers.at("s")));
    EXPECT_EQ(claw.RenderToolSettings(*text, *back, "openclaw.json").value(), *text);
  }
  EXPECT_FALSE(
      mcp::SameOpenClawEntry(claude_form(R"({"type":"sse","url":"https://x"})").Servers["s"],
                             claude_form(R"({"type":"http","url":"https://x"})").Servers["s"]));
  // A URL entry of OpenClaw's own that names no kind is the SSE server OpenClaw runs.
  auto own = mcp::FromOpenClawJSON(R"({"mcp":{"servers":{"s":{"url":"https://o.example"}}}})");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, claude_form(R"({"type":"sse","url":"https://o.example"})"));
}

// What OpenClaw's doctor makes of a file in the older form (the type moved or dropped, the file
// laid out anew) is no edit: the import appends nothing, and the export leaves the file as it is.
TEST_F(OpenClawTest, DoctorRepairIsNoEdit) {
  const std::string path =
      Put("home/.openclaw/openclaw.json",
          R"({"mcp":{"servers":{"c":{"type":"stdio","command":"node","args":["c.js"]},)"
          R"("h":{"type":"http","url":"https://h.example/mcp"}}}})");
  const std::string id = ImportOK(path).at(0);
  const std::string repaired =
      "{\n    \"meta\": {\"lastTouchedVersion\": \"2026.9.6\"},\n    \"mcp\": {\"servers\": {\n"
      "        \"h\": {\"url\": \"https://h.example/mcp\", \"transport\": \"streamable-http\"},\n"
      "        \"c\": {\"command\": \"node\", \"args\": [\"c.js\"]}\n    }}\n}\n";
  Put("home/.openclaw/openclaw.json", repaired);
  EXPECT_EQ(ImportOK(path), std::vector<std::string>{id});
  EXPECT_EQ(Events(tcf::kKindTool, id).size(), 1u);
  ASSERT_FALSE(claw_.Export(ctx_, *store_, id, path));
  EXPECT_EQ(ReadFileOrDie(path), repaired);

  // A server that did change is written, in OpenClaw's form.
  Put("home/.openclaw/openclaw.json",
      R"({"mcp":{"servers":{"c":{"command":"node","args":["c2.js"]}}}})");
  ImportOK(path);
  EXPECT_EQ(Events(tcf::kKindTool, id).size(), 2u);
}

// A project memory is one section of the workspace's MEMORY.md, kept by a later global export.
TEST_F(OpenClawTest, ProjectMemorySections) {
  const std::string repo = root_ + "/app";
  const std::string project_file = Put("app/MEMORY.md", "use tabs\n");
  ASSERT_EQ(RunCommand("cd '" + repo + "' && git init -q"), 0);
  const std::string project = ImportOK(project_file).at(0);
  const std::string shared = Put("home/.openclaw/workspace/MEMORY.md", "long-term\n");
  const std::string global = ImportOK(shared).at(0);
  ASSERT_FALSE(claw_.Export(ctx_, *store_, project, shared));
  // The repeat must replace the project's section rather than add another; the find and rfind
  // comparison further down would show a second one.
  ASSERT_FALSE(claw_.Export(ctx_, *store_, project, shared));
  // Importing the revised text gives the same id a newer version. The file is then set back to the
  // old text, so the global export has a real change to write and a section to carry through it.
  Put("home/.openclaw/workspace/MEMORY.md", "long-term, revised\n");
  ASSERT_EQ(ImportOK(shared), std::vector<std::string>{global});
  Put("home/.openclaw/workspace/MEMORY.md", "long-term\n");
  ASSERT_FALSE(claw_.Export(ctx_, *store_, project, shared));
  ASSERT_FALSE(claw_.Export(ctx_, *store_, global, shared));
  const std::string text = ReadFileOrDie(shared);
  EXPECT_THAT(text, ::testing::StartsWith("long-term, revised\n"));
  EXPECT_THAT(text, HasSubstr("use tabs\n"));
  // Equal offsets mean there is no second opening marker; the "use tabs" check above shows that
  // the section is there at all.
  EXPECT_EQ(text.find("<!-- torvelin:project-memory:"),
            text.rfind("<!-- torvelin:project-memory:"));
  // The exported file must import as unchanged, which holds only if the project section is set
  // aside before the text is compared with the last event.
  const size_t before = Events(tcf::kKindMemory, global).size();
  ASSERT_EQ(ImportOK(shared), std::vector<std::string>{global});
  EXPECT_EQ(Events(tcf::kKindMemory, global).size(), before);
}

// A daily note's name is a date in the form 2024-05-01, optionally a hyphen and a non-empty
// suffix, then ".md". Only the shape counts, so 2024-02-30 passes although no calendar has that
// day. Slashes and backslashes in the suffix are refused, which keeps such a name from pointing
// into another folder.
TEST(OpenClawNamesTest, DailyNotes) {
  struct Case {
    const char* Name;
    bool Daily;
  };
  // The digits of "２０２４" are full-width characters and must not pass for ASCII ones.
  for (const Case& c :
       {Case{"2024-02-30.md", true}, Case{"2024-05-01-standup.md", true},
        Case{"2024-05-01-.md", false}, Case{"2024-5-01.md", false},
        Case{"notes-2024-05-01.md", false}, Case{"2024-05-01.markdown", false},
        Case{"2024-05-01x.md", false}, Case{"２０２４-05-01.md", false}, Case{".md", false},
        Case{"2024-05-01-../../x.md", false}, Case{"2024-05-01-a/b.md", false},
        Case{"2024-05-01-a\\b.md", false}, Case{"2024-24-05-01-..md", false}}) {
    EXPECT_EQ(IsDailyNoteFilename(c.Name), c.Daily) << c.Name;
  }
}

TEST_F(OpenClawTest, DispatchAndNativePaths) {
  auto txt = claw_.Import(ctx_, *store_, Put("home/.openclaw/notes.txt", "x"));
  ASSERT_FALSE(txt.has_value());
  EXPECT_TRUE(base::Is(txt.error(), ErrFileNotHandled));
  EXPECT_EQ(claw_.InferScope(home_ + "/.OpenClaw/openclaw.json"), tcf::kScopeProject);

  auto art = [](const char* kind, const char* scope, const char* name) {
    tcf::Artifact a;
    a.ArtifactID = "0190a000-0000-7000-8000-000000000001";
    a.Kind = kind;
    a.Scope = scope;
    a.Name = name;
    a.SourcePath = std::string("/x/demo/") + name;
    return a;
  };
  const std::string w = home_ + "/.openclaw/workspace";
  struct Path {
    tcf::Artifact A;
    std::string Ctx;
    std::optional<std::string> Want;
  };
  const Path paths[] = {
      {art(tcf::kKindMemory, tcf::kScopeGlobal, "MEMORY.md"), "", w + "/MEMORY.md"},
      {art(tcf::kKindMemory, tcf::kScopeProject, "MEMORY.md"), "/w/app", w + "/MEMORY.md"},
      {art(tcf::kKindMemory, tcf::kScopeGlobal, "2024-05-01.md"), "", w + "/memory/2024-05-01.md"},
      {art(tcf::kKindMemory, tcf::kScopeGlobal, "DREAMS.md"), "", w + "/DREAMS.md"},
      // The user's instructions, whichever agent's file they come from, go into the block of the
      // workspace's AGENTS.md.
      {art(tcf::kKindMemory, tcf::kScopeGlobal, "CLAUDE.md"), "", w + "/AGENTS.md"},
      {art(tcf::kKindMemory, tcf::kScopeGlobal, "AGENTS.md"), "", w + "/AGENTS.md"},
      {art(tcf::kKindSkill, tcf::kScopeProject, "SKILL.md"), "/w/app", "/w/app/SKILL.md"},
      {art(tcf::kKindTool, tcf::kScopeGlobal, "openclaw.json5"), "",
       home_ + "/.openclaw/openclaw.json"},
      {art(tcf::kKindTool, tcf::kScopeProject, "openclaw.json"), "/w/app", "/w/app/openclaw.json"},
      {art(tcf::kKindConversation, tcf::kScopeGlobal, "s.jsonl"), "", w + "/s.jsonl"},
      {art(tcf::kKindConversation, tcf::kScopeGlobal, ""), "", w + "/session.jsonl"},
      // Names from other agents and devices never make folders or leave the tree.
      {art(tcf::kKindConversation, tcf::kScopeGlobal, "a/b.jsonl"), "",
       w + "/0190a000-0000-7000-8000-000000000001.jsonl"},
      {art(tcf::kKindConversation, tcf::kScopeGlobal, "../../x.jsonl"), "",
       w + "/0190a000-0000-7000-8000-000000000001.jsonl"},
      {art(tcf::kKindConversation, tcf::kScopeGlobal, ".."), "",
       w + "/0190a000-0000-7000-8000-000000000001.jsonl"},
      {art(tcf::kKindConversation, tcf::kScopeGlobal, "Fix the build"), "",
       w + "/0190a000-0000-7000-8000-000000000001.jsonl"},
      {art(tcf::kKindConversation, tcf::kScopeProject, "s.jsonl"), "/w/app", "/w/app/s.jsonl"},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.A.Kind + "/" + p.A.Scope + "/" + p.A.Name);
    auto got = claw_.NativePath(p.A, p.Ctx);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, p.Want);
  }
  auto skill = claw_.NativePath(art(tcf::kKindSkill, tcf::kScopeGlobal, "SKILL.md"), "");
  ASSERT_TRUE(skill.has_value() && skill->has_value());
  EXPECT_THAT(**skill, ::testing::StartsWith(w + "/skills/"));
  auto no_ctx = claw_.NativePath(art(tcf::kKindMemory, tcf::kScopeProject, "MEMORY.md"), "");
  ASSERT_FALSE(no_ctx.has_value());
  EXPECT_EQ(no_ctx.error().Message(),
            "openclaw: NativePath needs a contextDir for non-global artifacts");
}

// Discovery with fake programs: the folder counts with openclaw.json or the program.
TEST_F(OpenClawTest, DiscoveryTable) {
  const std::string bin = root_ + "/bin";
  // PATH holds nothing but this folder, so an openclaw program installed on the machine cannot
  // change the outcome.
  testing::ScopedEnv path("PATH", bin);
  struct Case {
    const char* Name;
    std::vector<std::string> Files;
    bool Installed;
    size_t Roots;
  };
  // The marker row has a workspace and expects two roots; the program row has a `.openclaw` folder
  // without one and expects a single root. A workspace alone does not count as an installation.
  const Case cases[] = {
      {"absent", {}, false, 0},
      {"workspace only", {".openclaw/workspace/MEMORY.md"}, false, 0},
      {"marker", {".openclaw/openclaw.json", ".openclaw/workspace/MEMORY.md"}, true, 2},
      {"program", {".openclaw/x", "bin/openclaw"}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string home = root_ + "/case";
    // Both folders are emptied for each row, otherwise the marker or program of an earlier row
    // would still be found.
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(bin);
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(bin);
    for (const std::string& f : c.Files) {
      // Names under "bin/" go to the folder on PATH, the others into the home of the case.
      const std::string p = f.starts_with("bin/") ? root_ + "/" + f : home + "/" + f;
      std::filesystem::create_directories(std::filesystem::path(p).parent_path());
      testing::WriteFileOrDie(p, "#!/bin/sh\n");
      ::chmod(p.c_str(), 0755);
    }
    claw_.HomeDir = home;
    auto d = claw_.Discover();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->Installed, c.Installed) << d->Detail;
    EXPECT_EQ(d->GlobalRoots.size(), c.Roots) << d->Detail;
    // The skill and daily-note folders are watched before a first skill or note makes them.
    const std::vector<std::string> later = {home + "/.openclaw/workspace/skills",
                                            home + "/.openclaw/workspace/memory"};
    EXPECT_EQ(d->RecursiveRoots, c.Installed ? later : std::vector<std::string>{});
  }
}

// The workspace's AGENTS.md carries the user's instructions (in its block), and so does the
// CLAUDE.md earlier releases wrote; its notes are a memory log.
TEST_F(OpenClawTest, MemoryRoles) {
  using R = MemoryRole;
  const std::string ws = home_ + "/.openclaw/workspace/";
  const std::pair<std::string, std::optional<R>> cases[] = {
      {ws + "AGENTS.md", R::kInstructions},
      {ws + "CLAUDE.md", R::kInstructions},
      {ws + "MEMORY.md", R::kMemoryLog},
      {ws + "DREAMS.md", R::kMemoryLog},
      {ws + "memory/2026-12-29.md", R::kMemoryLog},
      {ws + "memory/notes.md", std::nullopt},
      {home_ + "/proj/AGENTS.md", std::nullopt},
  };
  for (const auto& [path, role] : cases) EXPECT_EQ(claw_.MemoryRoleOf(path), role) << path;
}

// The user's instructions reach the workspace's AGENTS.md as its block: OpenClaw's template and
// the user's own text there are kept byte for byte, a later export replaces only the block, and
// the import reads the block alone.
TEST_F(OpenClawTest, InstructionsBlockInWorkspaceAgents) {
  const std::string agents = home_ + "/.openclaw/workspace/AGENTS.md";
  const std::string older = Put("home/.openclaw/workspace/CLAUDE.md", "use tabs\n");
  const std::string id = ImportOK(older).at(0);

  // No AGENTS.md yet: the block alone.
  ASSERT_FALSE(claw_.Export(ctx_, *store_, id, agents));
  EXPECT_EQ(InstructionsBlockBody(ReadFileOrDie(agents)), "use tabs\n");
  EXPECT_EQ(ReadFileOrDie(agents).find("# AGENTS.md"), std::string::npos);

  // A file without the block imports nothing, and no artifact stands for it afterwards.
  Put("home/.openclaw/workspace/AGENTS.md", kTemplate);
  EXPECT_TRUE(ImportOK(agents).empty());
  auto none = store_->FindBySourcePath(tcf::kKindMemory, agents);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  ASSERT_FALSE(claw_.Export(ctx_, *store_, id, agents));
  const std::string first = ReadFileOrDie(agents);
  ASSERT_TRUE(first.starts_with(std::string(kTemplate) + "\n<!-- torvelin:instructions -->\n"))
      << first;
  const std::string mine = first + "\nMy own note to OpenClaw.\n";
  Put("home/.openclaw/workspace/AGENTS.md", mine);
  Put("home/.openclaw/workspace/CLAUDE.md", "use spaces\n");
  ASSERT_EQ(ImportOK(older), std::vector<std::string>{id});
  ASSERT_FALSE(claw_.Export(ctx_, *store_, id, agents));
  const std::string second = ReadFileOrDie(agents);
  std::string want = mine;
  want.replace(want.find("use tabs\n"), 9, "use spaces\n");
  EXPECT_EQ(second, want);

  // Import: the block's body only; an edit outside the block is none of the sync's.
  const std::vector<std::string> got = ImportOK(agents);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(tcf::DecodeMemoryPayload(Events(tcf::kKindMemory, got[0]).back())->Content,
            "use spaces\n");
  Put("home/.openclaw/workspace/AGENTS.md", second + "More of my own.\n");
  EXPECT_EQ(ImportOK(agents), got);
  EXPECT_EQ(Events(tcf::kKindMemory, got[0]).size(), 1u);
  std::string edited = second;
  edited.replace(edited.find("use spaces\n"), 11, "use spaces\nline added in OpenClaw\n");
  Put("home/.openclaw/workspace/AGENTS.md", edited);
  EXPECT_EQ(ImportOK(agents), got);
  EXPECT_EQ(tcf::DecodeMemoryPayload(Events(tcf::kKindMemory, got[0]).back())->Content,
            "use spaces\nline added in OpenClaw\n");
}

}  // namespace
}  // namespace torvelin::adapter::openclaw
