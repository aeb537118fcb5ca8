#include "internal/adapter/claudecode/claudecode.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <thread>

#include "internal/adapter/context_values.h"
#include "internal/adapter/errors.h"
#include "internal/agentfile/agentfile.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/project/registry.h"
#include "internal/secrets/adapter_views.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/store.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::claudecode {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string EventsJSON(const std::vector<tcf::ConversationEvent>& evs) {
  return base::EncodeJson(evs).value_or("<encode failed>");
}

class ClaudeCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = torvelin::testing::RealPath(tmp_.path());
    home_ = root_ + "/home";
    store_ = std::make_unique<tcf::Store>(root_ + "/store");
    ASSERT_FALSE(store_->Init());
    a_.HomeDir = home_;
    a_.SetDeviceID("dev-1");
  }

  std::string Put(const std::string& path, const std::string& data) {
    EXPECT_FALSE(base::MkdirAll(base::filepath::Dir(path), 0755));
    torvelin::testing::WriteFileOrDie(path, data);
    return path;
  }
  void Append(const std::string& path, const std::string& data) {
    torvelin::testing::WriteFileOrDie(path, torvelin::testing::ReadFileOrDie(path) + data);
  }
  std::vector<tcf::Event> Events(std::string_view kind, const std::string& id) {
    return store_->ReadEvents(kind, id).value_or(std::vector<tcf::Event>{});
  }
  std::string MemoryContent(const std::string& id) {
    auto evs = Events(tcf::kKindMemory, id);
    if (evs.empty()) return "<none>";
    return tcf::DecodeMemoryPayload(evs.back()).value_or(tcf::MemoryPayload{}).Content;
  }
  std::vector<tcf::ConversationEvent> Conversation(const std::string& id) {
    auto p = tcf::MaterializedConversationPayload(Events(tcf::kKindConversation, id));
    EXPECT_TRUE(p.has_value());
    return p ? p->Payload.Events : std::vector<tcf::ConversationEvent>{};
  }
  // A restarted daemon's adapter importing canonical conversations, streaming the first import of
  // transcripts of at least streamed_from bytes.
  void Canonical(Adapter& a, int64_t streamed_from) {
    a.HomeDir = home_;
    a.SetDeviceID("dev-1");
    a.CanonicalConversations = true;
    a.StreamedImportMinBytes = streamed_from;
  }
  void UseRegistry() {
    auto reg = project::NewRegistry(root_ + "/state/projects.json");
    ASSERT_TRUE(reg) << reg.error().Message();
    registry_ = std::move(*reg);
    a_.Registry = registry_.get();
  }
  void Register(const std::string& id, const std::string& path, const std::string& scope = "") {
    ASSERT_FALSE(base::MkdirAll(path, 0755));
    project::Entry e;
    e.ID = id;
    e.Path = path;
    e.VCS = "none";
    e.Scope = scope;
    ASSERT_FALSE(registry_->Add(e));
  }

  torvelin::testing::TempDir tmp_;
  std::string root_, home_;
  std::unique_ptr<tcf::Store> store_;
  std::unique_ptr<project::Registry> registry_;
  Adapter a_;
  base::Context ctx_ = base::Background();
};

TEST_F(ClaudeCodeTest, ScopeNativePathAndFormats) {
  struct ScopeCase {
    std::string Path, Want;
  };
  for (const auto& c : std::vector<ScopeCase>{{home_ + "/.claude/settings.json", "global"},
                                              {home_ + "/.claude.json", "global"},
                                              {home_ + "/.claudeX/file", "project"},
                                              {home_ + "/.claude", "project"},
                                              {"/srv/p/CLAUDE.md", "project"}}) {
    EXPECT_EQ(a_.InferScope(c.Path), c.Want) << c.Path;
  }
  tcf::Artifact skill;
  skill.Kind = tcf::kKindSkill;
  skill.Scope = tcf::kScopeProject;
  skill.SourcePath = "/x/.claude/skills/review/SKILL.md";
  EXPECT_EQ(a_.NativePath(skill, "/c").value(), "/c/.claude/skills/review/SKILL.md");
  skill.Scope = tcf::kScopeGlobal;
  EXPECT_EQ(a_.NativePath(skill, "").value(), home_ + "/.claude/skills/review/SKILL.md");
  tcf::Artifact tool;
  tool.Kind = tcf::kKindTool;
  tool.Scope = tcf::kScopeGlobal;
  EXPECT_EQ(a_.NativePath(tool, "/c").value(), home_ + "/.claude.json");
  tool.Scope = tcf::kScopeProject;
  EXPECT_EQ(a_.NativePath(tool, "/c").value(), "/c/.mcp.json");
  EXPECT_FALSE(a_.NativePath(tool, "").has_value());
  tcf::Artifact conv;
  conv.Kind = tcf::kKindConversation;
  conv.Scope = tcf::kScopeGlobal;
  auto none = a_.NativePath(conv, "/c");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  EXPECT_TRUE(a_.HandlesFormat(tcf::kKindConversation, "tcf.conversation.delta.v1"));
  EXPECT_TRUE(a_.HandlesFormat(tcf::kKindConversation, "claude-code.session.jsonl"));
  EXPECT_FALSE(a_.HandlesFormat(tcf::kKindConversation, "codex.session.jsonl"));
  EXPECT_FALSE(a_.HandlesFormat(tcf::kKindMemory, "skill.md"));
  EXPECT_EQ(EncodeProjectDir("/home/u/my_proj.v2/a b:c\\d"), "-home-u-my-proj-v2-a-b-c-d");
}

TEST_F(ClaudeCodeTest, DispatchRefusesAndSkips) {
  auto lower = a_.Import(ctx_, *store_, Put(root_ + "/p/claude.md", "x"));
  ASSERT_FALSE(lower.has_value());
  EXPECT_TRUE(base::Is(lower.error(), ErrFileNotHandled));
  EXPECT_THAT(lower.error().Message(), HasSubstr("unrecognized filename \"claude.md\""));

  const std::string row = R"({"type":"user","content":"hi","sessionId":"s"})";
  struct Case {
    std::string Path, Data;
  };
  for (const auto& c : std::vector<Case>{
           {home_ + "/.claude/projects/x/s1/subagents/agent-1.jsonl", row + "\n"},
           {home_ + "/.claude/projects/x/side.jsonl",
            "\n" + std::string(R"({"isSidechain":true,"type":"user","content":"hi"})") + "\n"},
           {home_ + "/.claude/projects/x/agent.jsonl",
            std::string(R"({"agentId":"a1","type":"user","content":"hi"})") + "\n"}}) {
    auto ids = a_.Import(ctx_, *store_, Put(c.Path, c.Data));
    ASSERT_TRUE(ids.has_value()) << c.Path << ": " << ids.error().Message();
    EXPECT_TRUE(ids->empty()) << c.Path;
  }
  // A first line that is not JSON, and a marker on the second line only, import as usual.
  for (const std::string& data :
       {"not json\n" + row + "\n", row + "\n" + R"({"torvelinThreadId":"t-1"})" + "\n"}) {
    auto ids = a_.Import(ctx_, *store_, Put(home_ + "/.claude/projects/x/plain.jsonl", data));
    ASSERT_TRUE(ids.has_value()) << ids.error().Message();
    EXPECT_EQ(ids->size(), 1u);
  }
}

TEST(AutoMemoryEntry, Parse) {
  struct Case {
    const char* Text;
    const char* Type;
    const char* Body;
  };
  const Case cases[] = {
      {"---\nname: x\ntype: user\n---\n\nPrefers tabs.\n", "user", "Prefers tabs."},
      {"---\ntype:\ntype: user\n---\nB", "user", "B"},
      {" --- \ntype : project \n ---\nB\nC\n", "project", "B\nC"},
      {"---\ntype: user\nno closing\n", "", "---\ntype: user\nno closing"},
      {"plain text\n", "", "plain text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    AutoMemoryEntry e = ParseAutoMemoryEntry(c.Text);
    EXPECT_EQ(e.Type, c.Type);
    EXPECT_EQ(e.Body, c.Body);
  }
}

TEST_F(ClaudeCodeTest, MemoriesComposeAndStrip) {
  UseRegistry();
  const std::string proj = root_ + "/work/proj";
  const std::string global_proj = root_ + "/work/shared";
  Register("p1", proj);
  Register("p2", global_proj, "global");
  const std::string mem = home_ + "/.claude/projects/" + EncodeProjectDir(proj) + "/memory/";
  const std::string gmem =
      home_ + "/.claude/projects/" + EncodeProjectDir(global_proj) + "/memory/";
  Put(mem + "user_tabs.md", "---\ntype: user\n---\nUser prefers tabs.\n");
  const std::string project_entry = Put(mem + "build.md", "---\ntype: project\n---\nRun make.\n");
  Put(mem + "MEMORY.md", "---\ntype: user\n---\nIndex line.\n");
  Put(mem + "upper.MD", "---\ntype: user\n---\nUpper line.\n");
  ASSERT_FALSE(base::MkdirAll(mem + "folder.md", 0755));
  Put(gmem + "g.md", "---\ntype: project\n---\nShared project note.\n");
  const std::string global = Put(home_ + "/.claude/CLAUDE.md", "Global rules\n");
  Put(proj + "/CLAUDE.md", "Project rules\n");

  auto gids = a_.Import(ctx_, *store_, global);
  ASSERT_TRUE(gids.has_value()) << gids.error().Message();
  ASSERT_EQ(gids->size(), 1u);
  EXPECT_EQ(MemoryContent(gids->front()), "Global rules\n\nUser prefers tabs.\n");

  auto both = a_.Import(ctx_, *store_, project_entry);
  ASSERT_TRUE(both.has_value()) << both.error().Message();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ(both->at(0), gids->front());
  EXPECT_EQ(Events(tcf::kKindMemory, gids->front()).size(), 1u);  // unchanged: nothing appended
  EXPECT_EQ(MemoryContent(both->at(1)), "Project rules\n\nRun make.\n");

  // The project's own CLAUDE.md goes the same way; a globally scoped project's is plain.
  auto again = a_.Import(ctx_, *store_, proj + "/CLAUDE.md");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::vector<std::string>{both->at(1)});
  auto plain = a_.Import(ctx_, *store_, Put(global_proj + "/CLAUDE.md", "Shared\n"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(MemoryContent(plain->front()), "Shared\n");

  // Export strips the composed lines; a missing file is recreated, an unregistered target gets
  // the content unchanged.
  std::filesystem::remove(global);
  ASSERT_FALSE(a_.Export(ctx_, *store_, gids->front(), global));
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(global), "Global rules\n");
  ASSERT_FALSE(a_.Export(ctx_, *store_, both->at(1), proj + "/CLAUDE.md"));
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(proj + "/CLAUDE.md"), "Project rules\n");
  ASSERT_FALSE(a_.Export(ctx_, *store_, both->at(1), root_ + "/other/CLAUDE.md"));
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(root_ + "/other/CLAUDE.md"),
            "Project rules\n\nRun make.\n");
}

TEST_F(ClaudeCodeTest, ExportNeverEmptiesAnInstructionFile) {
  Put(home_ + "/.claude/projects/-p/memory/u.md", "---\ntype: user\n---\nOnly user.\n");
  const std::string global = Put(home_ + "/.claude/CLAUDE.md", "");
  auto ids = a_.Import(ctx_, *store_, global);
  ASSERT_TRUE(ids.has_value());
  Put(global, "Hand-written\n");
  EXPECT_EQ(a_.Export(ctx_, *store_, ids->front(), global), ErrBlankMemoryKept);
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(global), "Hand-written\n");
  std::filesystem::remove(global);
  ASSERT_FALSE(a_.Export(ctx_, *store_, ids->front(), global));
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(global), "");
}

// A memory file the engine saw holding text and read empty is in the middle of a save (truncated,
// not yet written): nothing is committed from that read, also where the memory is composed with
// the auto-memory entries. Seen empty, the file is imported as it is.
TEST_F(ClaudeCodeTest, AMemoryReadEmptyInTheMiddleOfASaveCommitsNothing) {
  Put(home_ + "/.claude/projects/-p/memory/u.md", "---\ntype: user\n---\nOnly user.\n");
  for (const std::string rel : {".claude/CLAUDE.md", "elsewhere/CLAUDE.md"}) {
    SCOPED_TRACE(rel);
    const std::string path = Put(home_ + "/" + rel, "Rules\n");
    auto ids = a_.Import(ctx_, *store_, path);
    ASSERT_TRUE(ids && ids->size() == 1u);
    const std::string id = ids->front();
    Put(path, "");
    auto seen = [&](int64_t size) { return adapter::WithSeenSource(ctx_, {path, true, size, 0}); };
    auto half = a_.Import(seen(6), *store_, path);
    ASSERT_FALSE(half);
    EXPECT_TRUE(base::Is(half.error(), adapter::ErrSourceChanged)) << half.error().Message();
    EXPECT_EQ(Events(tcf::kKindMemory, id).size(), 1u) << "half a save committed";
    auto emptied = a_.Import(seen(0), *store_, path);
    ASSERT_TRUE(emptied) << emptied.error().Message();
    EXPECT_EQ(Events(tcf::kKindMemory, id).size(), 2u);
  }
}

// A home in Claude Code's shapes: memories, a skill, MCP settings with a secret, and a transcript
// that grows while the agent writes it.
TEST_F(ClaudeCodeTest, FixtureHomeImportsIncrementally) {
  a_.CanonicalConversations = true;
  a_.SecretsStore = std::make_shared<secrets::AdapterViews>(secrets::Store(root_ + "/secrets"));
  ASSERT_FALSE(a_.SecretsStore->GetStore().Init());

  Put(home_ + "/.claude/projects/-w-p/memory/u.md", "---\ntype: user\n---\nUser note.\n");
  auto mem = a_.Import(ctx_, *store_, Put(home_ + "/.claude/CLAUDE.md", "Rules\n"));
  ASSERT_TRUE(mem.has_value()) << mem.error().Message();
  EXPECT_EQ(MemoryContent(mem->front()), "Rules\n\nUser note.\n");

  auto skill = a_.Import(ctx_, *store_,
                         Put(home_ + "/.claude/skills/review/SKILL.md",
                             "---\nname: review\ndescription: Review code\n---\nCheck it.\n"));
  ASSERT_TRUE(skill.has_value()) << skill.error().Message();
  ASSERT_EQ(skill->size(), 1u);
  auto skill_rec = store_->ReadArtifact(tcf::kKindSkill, skill->front());
  ASSERT_TRUE(skill_rec.has_value());
  EXPECT_EQ(skill_rec->Scope, tcf::kScopeGlobal);

  const std::string cfg = Put(home_ + "/.claude.json", R"({"numStartups": 3, "mcpServers": {
      "gh": {"command": "gh-mcp", "env": {"GITHUB_TOKEN": "ghp_secret_1"}}}})");
  auto tool = a_.Import(ctx_, *store_, cfg);
  ASSERT_TRUE(tool.has_value()) << tool.error().Message();
  ASSERT_EQ(tool->size(), 1u);
  auto tool_events = Events(tcf::kKindTool, tool->front());
  ASSERT_EQ(tool_events.size(), 1u);
  EXPECT_THAT(tool_events[0].Payload.Bytes, Not(HasSubstr("ghp_secret_1")));
  EXPECT_EQ(a_.SecretsStore->Get(tool->front(), "gh.GITHUB_TOKEN").value_or(""), "ghp_secret_1");
  ASSERT_TRUE(a_.Import(ctx_, *store_, cfg).has_value());
  EXPECT_EQ(Events(tcf::kKindTool, tool->front()).size(), 1u);
  // Written back into ~/.claude.json, the other keys stay and the value comes back.
  ASSERT_FALSE(a_.Export(ctx_, *store_, tool->front(), cfg));
  const std::string written = torvelin::testing::ReadFileOrDie(cfg);
  EXPECT_THAT(written, HasSubstr("\"numStartups\": 3"));
  EXPECT_THAT(written, HasSubstr("ghp_secret_1"));

  // The transcript arrives in three steps: two rows and half of a third, the rest of the file,
  // then nothing new.
  const std::string all =
      torvelin::testing::ReadFileOrDie(std::string(TV_TESTDATA_DIR) + "/real_shaped.jsonl");
  const std::string session = home_ + "/.claude/projects/-w-p/0b5e-session.jsonl";
  size_t third = 0;
  for (int i = 0; i < 3; ++i) third = all.find('\n', third) + 1;
  const size_t cut = third + 40;
  Put(session, all.substr(0, cut));
  auto first = a_.Import(ctx_, *store_, session);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_EQ(first->size(), 1u);
  const std::string conv = first->front();
  EXPECT_EQ(EventsJSON(Conversation(conv)),
            EventsJSON(EncodeCanonicalInto(all.substr(0, third), 0, {}).first.Events));

  Append(session, all.substr(cut));
  auto second = a_.Import(ctx_, *store_, session);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*second, std::vector<std::string>{conv});
  const auto full = EncodeCanonicalInto(all, 0, {}).first.Events;
  EXPECT_EQ(EventsJSON(Conversation(conv)), EventsJSON(full));
  EXPECT_EQ(a_.ConversationCache().InspectFile(session).value().Events.size(), full.size());

  const size_t logged = Events(tcf::kKindConversation, conv).size();
  auto third_import = a_.Import(ctx_, *store_, session);
  ASSERT_TRUE(third_import.has_value()) << third_import.error().Message();
  EXPECT_EQ(Events(tcf::kKindConversation, conv).size(), logged);

  // One-shot commands keep the legacy payload: the transcript text, given back unchanged.
  Adapter oneshot;
  oneshot.HomeDir = home_;
  const std::string legacy = Put(home_ + "/.claude/projects/-w-p/legacy.jsonl", all);
  auto lids = oneshot.Import(ctx_, *store_, legacy);
  ASSERT_TRUE(lids.has_value()) << lids.error().Message();
  auto levs = Events(tcf::kKindConversation, lids->front());
  ASSERT_EQ(levs.size(), 1u);
  EXPECT_EQ(ConversationDecode(levs[0]).value_or(""), all);
}

TEST_F(ClaudeCodeTest, DiscoverListsWhatExists) {
  a_.CLIExecutablePaths = std::vector<std::string>{};
  a_.DesktopAppPaths = std::vector<std::string>{};
  Discovery none = a_.Discover().value();
  EXPECT_FALSE(none.Installed);
  EXPECT_EQ(none.Detail, home_ + "/.claude and Claude surfaces not found");

  ASSERT_FALSE(base::MkdirAll(home_ + "/.claude/projects", 0755));
  Put(home_ + "/.claude.json", "{}");
  Discovery d = a_.Discover().value();
  EXPECT_TRUE(d.Installed);
  EXPECT_TRUE(d.ActiveSurfaces.empty());
  EXPECT_EQ(d.GlobalRoots, std::vector<std::string>{home_ + "/.claude"});
  EXPECT_EQ(d.RecursiveRoots, std::vector<std::string>{home_ + "/.claude/projects"});
  EXPECT_EQ(d.WatchFiles, std::vector<std::string>{home_ + "/.claude.json"});
  EXPECT_EQ(d.Detail, "Claude surfaces: cli=false desktop=false shared-storage=true");

  const std::string cli = Put(root_ + "/bin/claude", "#!/bin/sh\n");
  a_.CLIExecutablePaths = std::vector<std::string>{cli};
  ASSERT_FALSE(base::MkdirAll(home_ + "/.claude/skills", 0755));
  d = a_.Discover().value();
  EXPECT_EQ(d.ActiveSurfaces, std::vector<std::string>{"cli"});
  EXPECT_EQ(d.RecursiveRoots,
            (std::vector<std::string>{home_ + "/.claude/projects", home_ + "/.claude/skills"}));
}

// A turn Claude Code is still inside is not handed on: the prompt waits for its reply, and the
// whole turn imports once the reply is there.
TEST_F(ClaudeCodeTest, ARunningTurnImportsOnceItEnds) {
  const std::string prompt =
      R"({"type":"user","sessionId":"s","uuid":"u1","parentUuid":null,"message":{"role":"user","content":"hello"}})"
      "\n";
  const std::string request = R"({"type":"api-request","sessionId":"s","params":{}})"
                              "\n";
  auto reply = [](std::string_view stop) {
    return fmt::format(
               R"({{"type":"assistant","sessionId":"s","uuid":"a1","parentUuid":"u1","message":{{"role":"assistant","stop_reason":{},"content":[{{"type":"text","text":"hi"}}]}}}})",
               stop) +
           "\n";
  };
  const std::string tool_result =
      R"({"type":"user","sessionId":"s","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]}})"
      "\n";
  const std::string interrupted =
      R"({"type":"user","sessionId":"s","message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user]"}]}})"
      "\n";
  struct Case {
    const char* Name;
    std::string Lines;
    bool Running;
  } cases[] = {
      {"request sent", prompt + request, true},
      {"replied", prompt + request + reply(R"("end_turn")"), false},
      {"reply asks for a tool", prompt + request + reply(R"("tool_use")"), true},
      {"tool result", prompt + request + reply(R"("tool_use")") + tool_result, true},
      {"interrupted", prompt + request + interrupted, false},
      {"a prompt alone", prompt, false},
      {"a release without request rows", prompt + reply("null"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ClaudeTurnRunning(c.Lines), c.Running);
  }

  a_.CanonicalConversations = true;
  const std::string session = Put(home_ + "/.claude/projects/-w/s.jsonl", prompt + request);
  auto ids = a_.Import(ctx_, *store_, session);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  EXPECT_TRUE(ids->empty());
  // Left alone for longer than an agent waits inside a turn, the turn counts as ended.
  const struct timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, session.c_str(), old, 0), 0);
  auto running = ClaudeSessionTurnRunning(session);
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(*running);
  Put(session, prompt + request + reply(R"("end_turn")"));
  ids = a_.Import(ctx_, *store_, session);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  EXPECT_EQ(ids->size(), 1u);
}

TEST_F(ClaudeCodeTest, StampedSessionOfAnUnknownThreadImportsByPath) {
  a_.CanonicalConversations = true;
  const std::string session = Put(
      home_ + "/.claude/projects/-w/s.jsonl",
      R"({"type":"user","content":"hello","torvelinThreadId":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","torvelinBranchId":"main","sessionId":"s"})"
      "\n");
  auto ids = a_.Import(ctx_, *store_, session);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_NE(ids->front(), "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  auto evs = Conversation(ids->front());
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Content.at(0).Text, "hello");
  EXPECT_TRUE(a_.ConversationCache().InspectFile(session).value().HasExplicitThreadStamp);
}

// A restart keeps where each transcript's parse stood and the store head its events fold to: the
// row appended meanwhile is imported as one delta without the transcript's earlier rows or the
// conversation's long state line being read. A changed prefix, or a log written since, is
// imported whole. Either way the log ends as an import without a saved position leaves it.
TEST_F(ClaudeCodeTest, AfterARestartAnAppendedRowImportsAsOneDelta) {
  using torvelin::testing::ProcessBytesRead;
  using torvelin::testing::RunCommand;
  const std::string session = home_ + "/.claude/projects/-w-p/s.jsonl";
  const std::string memory = root_ + "/store/.session-writes-claude-code.json";
  auto row = [](const std::string& type, const std::string& text) {
    return R"({"type":")" + type + R"(","sessionId":"s","cwd":"/w/p","content":")" + text + "\"}\n";
  };
  // The long row lies past the first line, which every import reads for its metadata.
  Put(session, row("user", "first question") + row("assistant", std::string(300000, 'a')) +
                   row("user", "second question"));
  a_.CanonicalConversations = true;
  a_.KeepSessionWritesIn(memory);
  auto first = a_.Import(ctx_, *store_, session);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_FALSE(a_.SaveSessionWrites());
  ASSERT_FALSE(store_->FlushRecords());  // as the daemon's stop leaves them
  const std::string conv = first->front();
  const std::string log = root_ + "/store/events/conversations/" + conv + ".jsonl";
  // The home and store as the daemon left them, file times kept.
  ASSERT_EQ(RunCommand("mkdir " + root_ + "/kept && cp -a " + home_ + " " + root_ + "/store " +
                       root_ + "/kept/"),
            0);
  auto restore = [&] {
    store_.reset();
    ASSERT_EQ(RunCommand("rm -rf " + home_ + " " + root_ + "/store && cp -a " + root_ +
                         "/kept/home " + root_ + "/kept/store " + root_ + "/"),
              0);
  };
  const std::string appended = row("assistant", "an answer appended while the daemon was down");

  struct Case {
    const char* Name;
    bool ChangePrefix;
    bool ChangeLog;
    bool Delta;  // imported from the saved position alone
  };
  for (const Case& c :
       {Case{"appended row", false, false, true}, Case{"first row changed", true, false, false},
        Case{"log written since", false, true, false}}) {
    SCOPED_TRACE(c.Name);
    // Each run: the files as they are now, a fresh store and adapter as after a restart, with the
    // saved memory or without it. What the log holds after the import, without ids and times.
    auto run = [&](bool with_memory, int64_t* read) {
      restore();
      if (c.ChangePrefix) {
        std::string text = torvelin::testing::ReadFileOrDie(session);
        text.replace(text.find("first question"), 5, "FIRST");
        torvelin::testing::WriteFileOrDie(session, text);
      }
      if (c.ChangeLog) {
        EXPECT_EQ(RunCommand("touch -d '+1 hour' " + log), 0);
      }
      Append(session, appended);
      store_ = std::make_unique<tcf::Store>(root_ + "/store");
      EXPECT_FALSE(store_->Init());
      Adapter restarted;
      restarted.HomeDir = home_;
      restarted.SetDeviceID("dev-1");
      restarted.CanonicalConversations = true;
      if (with_memory) restarted.KeepSessionWritesIn(memory);
      const int64_t before = ProcessBytesRead();
      auto ids = restarted.Import(ctx_, *store_, session);
      if (read != nullptr) *read = ProcessBytesRead() - before;
      std::vector<std::string> out{ids ? "ok" : ids.error().Message()};
      for (const auto& ev : Events(tcf::kKindConversation, conv)) {
        out.push_back(ev.Type + " " + ev.Branch + " " + ev.Payload.Bytes);
      }
      return out;
    };
    int64_t read = 0;
    const auto with_memory = run(true, &read);
    const auto whole = run(false, nullptr);
    EXPECT_EQ(with_memory, whole);
    ASSERT_GE(with_memory.size(), 2u);
    const int64_t transcript =
        static_cast<int64_t>(torvelin::testing::ReadFileOrDie(session).size());
    if (c.Delta) {
      EXPECT_EQ(with_memory.front(), "ok");
      ASSERT_EQ(with_memory.size(), 3u);
      EXPECT_THAT(with_memory.back(), HasSubstr(tcf::kFormatConversationDeltaV1));
      EXPECT_THAT(with_memory.back(), HasSubstr("an answer appended"));
      EXPECT_THAT(with_memory.back(), Not(HasSubstr("second question")));
      EXPECT_LT(read, static_cast<int64_t>(appended.size()) + 65536);
    } else {
      EXPECT_GT(read, transcript);
    }
  }
}

// The first line answers both questions an import asks of it (an agent's internal session, a
// stamped one) from one read: a long first row is read once per appended row, not twice.
TEST_F(ClaudeCodeTest, AnAppendedRowReadsTheFirstLineOnce) {
  using torvelin::testing::ProcessBytesRead;
  const std::string first_row = R"({"type":"user","sessionId":"s","cwd":"/w/p","content":")" +
                                std::string(200000, 'q') + "\"}\n";
  const std::string session = Put(home_ + "/.claude/projects/-w-p/s.jsonl", first_row);
  a_.CanonicalConversations = true;
  ASSERT_TRUE(a_.Import(ctx_, *store_, session).has_value());
  const std::string row =
      R"({"type":"assistant","sessionId":"s","cwd":"/w/p","content":"an answer"})"
      "\n";
  Append(session, row);
  const int64_t before = ProcessBytesRead();
  auto ids = a_.Import(ctx_, *store_, session);
  const int64_t read = ProcessBytesRead() - before;
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  EXPECT_EQ(Conversation(ids->front()).size(), 2u);
  EXPECT_LT(read, static_cast<int64_t>(first_row.size()) + 65536);
}

// The origin check after a start: a session whose visible chain was found to be its events'
// turns is known to present its conversation from the rows appended since alone (neither the
// session nor the conversation's log is read whole), while those rows hang below the chain's
// end; a rewind, a new root or a moved leaf is left to the whole check, which then finds what
// the known answer would have hidden.
TEST_F(ClaudeCodeTest, AnOriginKnownToPresentIsJudgedByItsNewRowsAlone) {
  using torvelin::testing::ProcessBytesRead;
  const std::string session = home_ + "/.claude/projects/-w-p/s.jsonl";
  const std::string memory = root_ + "/store/.session-writes-claude-code.json";
  auto row = [](const std::string& type, const std::string& uuid, const std::string& parent,
                const std::string& text) {
    const std::string p = parent.empty() ? "null" : "\"" + parent + "\"";
    const std::string content =
        type == "user" ? "\"" + text + "\"" : R"([{"type":"text","text":")" + text + "\"}]";
    return R"({"type":")" + type + R"(","uuid":")" + uuid + R"(","parentUuid":)" + p +
           R"(,"sessionId":"s","cwd":"/w/p","timestamp":"2026-01-01T00:00:00Z","message":{"role":")" +
           type + R"(","content":)" + content + "}}\n";
  };
  Put(session, row("user", "u1", "", "first question") +
                   row("assistant", "a1", "u1", std::string(300000, 'a')) +
                   row("user", "u2", "a1", "second question"));
  a_.CanonicalConversations = true;
  a_.KeepSessionWritesIn(memory);
  auto ids = a_.Import(ctx_, *store_, session);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  const std::string conv = ids->front();
  auto head = [&] {
    auto events = Events(tcf::kKindConversation, conv);
    EXPECT_FALSE(events.empty());
    tcf::Event h = events.empty() ? tcf::Event{} : events.back();
    auto p = std::make_shared<tcf::ConversationPayload>();
    p->Format = tcf::kFormatConversationV1;
    p->Events = Conversation(conv);
    h.MaterializedConversation = p;
    return h;
  };
  auto artifact = [&] {
    auto art = store_->ReadArtifact(tcf::kKindConversation, conv);
    EXPECT_TRUE(art.has_value());
    return art.value_or(tcf::Artifact{});
  };
  auto known = [&](Adapter& a, const tcf::Artifact& art) {
    const int64_t size = store_->EventLogSize(tcf::kKindConversation, conv).value_or(-1);
    const int64_t mod = store_->EventLogModTime(tcf::kKindConversation, conv).value().UnixNanos();
    auto r = a.ConversationSessionSourceNeedsNoRepair(art, size, mod);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(false);
  };
  // Not known before the whole check found the chain; known after it.
  EXPECT_FALSE(known(a_, artifact()));
  auto inspected = a_.InspectConversationSessionSource(artifact(), head());
  ASSERT_TRUE(inspected.has_value()) << inspected.error().Message();
  EXPECT_TRUE(inspected->Presents);
  EXPECT_TRUE(known(a_, artifact()));
  ASSERT_FALSE(a_.SaveSessionWrites());
  ASSERT_FALSE(store_->FlushRecords());
  ASSERT_EQ(torvelin::testing::RunCommand("cp -a " + home_ + " " + root_ + "/kept-home && cp -a " +
                                          root_ + "/store " + root_ + "/kept-store"),
            0);

  struct Case {
    const char* Name;
    std::string Rows;
    bool Known;
    bool Presents;  // what the whole check finds
  };
  for (const Case& c : {
           Case{"rows below the chain's end",
                row("assistant", "a2", "u2", "second answer") +
                    row("user", "u3", "a2", "third question"),
                true, true},
           Case{"a rewind below an earlier row", row("user", "u3", "a1", "asked again"), false,
                false},
           Case{"a new root", row("user", "u3", "", "a new start"), false, false},
           Case{"a marker moving the leaf",
                row("assistant", "a2", "u2", "second answer") +
                    R"({"type":"last-prompt","leafUuid":"u1","sessionId":"s"})"
                    "\n",
                false, true},
       }) {
    SCOPED_TRACE(c.Name);
    store_.reset();
    ASSERT_EQ(torvelin::testing::RunCommand("rm -rf " + home_ + " " + root_ + "/store && cp -a " +
                                            root_ + "/kept-home " + home_ + " && cp -a " + root_ +
                                            "/kept-store " + root_ + "/store"),
              0);
    store_ = std::make_unique<tcf::Store>(root_ + "/store");
    ASSERT_FALSE(store_->Init());
    Append(session, c.Rows);
    Adapter restarted;
    restarted.HomeDir = home_;
    restarted.SetDeviceID("dev-1");
    restarted.CanonicalConversations = true;
    restarted.KeepSessionWritesIn(memory);
    auto again = restarted.Import(ctx_, *store_, session);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    const tcf::Artifact art = artifact();
    int64_t before = ProcessBytesRead();
    EXPECT_EQ(known(restarted, art), c.Known);
    EXPECT_LT(ProcessBytesRead() - before, static_cast<int64_t>(c.Rows.size()) + 65536);
    if (!c.Known) {
      // A chain found not to go on is forgotten: the rows since are not read again for it.
      before = ProcessBytesRead();
      EXPECT_FALSE(known(restarted, art));
      EXPECT_LT(ProcessBytesRead() - before, 1024);
    }
    // The whole check of a daemon that never knew the chain: where the answer is known, it
    // agrees.
    Adapter fresh;
    fresh.HomeDir = home_;
    fresh.SetDeviceID("dev-1");
    fresh.CanonicalConversations = true;
    auto whole = fresh.InspectConversationSessionSource(artifact(), head());
    ASSERT_TRUE(whole.has_value()) << whole.error().Message();
    EXPECT_TRUE(whole->Inspected);
    EXPECT_EQ(whole->Presents, c.Presents) << whole->Reason;
  }
}

// Rows shaped as Claude Code writes them, each hung below its parent.
std::string SessionRow(const std::string& type, const std::string& uuid, const std::string& parent,
                       const std::string& content, const std::string& extra = "") {
  const std::string p = parent.empty() ? "null" : "\"" + parent + "\"";
  return R"({"type":")" + type + R"(","uuid":")" + uuid + R"(","parentUuid":)" + p +
         R"(,"sessionId":"s","cwd":"/w/p","timestamp":"2026-01-01T00:00:00Z")" + extra +
         R"(,"message":{"role":")" + type + R"(","content":)" + content + "}}\n";
}
std::string TextContent(const std::string& text) {
  return R"([{"type":"text","text":")" + text + "\"}]";
}

// 1,500 questions and answers (u0, a0, ... a1499), over a read chunk.
std::string LongSession() {
  std::string rows;
  std::string parent;
  for (int i = 0; i < 1500; ++i) {
    const std::string u = "u" + std::to_string(i), a = "a" + std::to_string(i);
    rows += SessionRow("user", u, parent, "\"question " + std::to_string(i) + "\"") +
            SessionRow("assistant", a, u, TextContent(std::string(3000, 'a')));
    parent = a;
  }
  return rows;
}

// The first import of a long transcript streams its rows into the store's line: for every shape
// of transcript the line is the one the whole import appends, it is read once (the origin checks
// a start asks next read none of it again), the encode cache holds none of
// its events afterwards, and the row appended next imports as the same delta from where the
// stream ended. A transcript that cannot be read fails as the whole import does, leaving no
// conversation behind.
TEST_F(ClaudeCodeTest, ALongTranscriptsFirstImportStreamsTheWholeImportsLine) {
  using torvelin::testing::ProcessBytesRead;
  // n question and answer rows, the first hung below from; their uuids start with prefix.
  auto pairs = [](int n, size_t answer_len, const std::string& from = "",
                  const std::string& prefix = "") {
    std::string rows;
    std::string parent = from;
    for (int i = 0; i < n; ++i) {
      const std::string u = prefix + "u" + std::to_string(i), a = prefix + "a" + std::to_string(i);
      rows += SessionRow("user", u, parent, "\"question " + std::to_string(i) + "\"") +
              SessionRow(
                  "assistant", a, u,
                  TextContent("answer " + std::to_string(i) + " " + std::string(answer_len, 'a')));
      parent = a;
    }
    return rows;
  };
  const std::string tools =
      pairs(40, 1500) +
      SessionRow(
          "assistant", "t1", "a39",
          R"([{"type":"text","text":"Looking."},{"type":"tool_use","id":"toolu_1","name":"Read","input":{"file_path":"/w/p/a.go"}}])") +
      SessionRow(
          "user", "t2", "t1",
          R"([{"tool_use_id":"toolu_1","type":"tool_result","content":[{"type":"text","text":"line1\n"}],"is_error":false}])") +
      SessionRow("assistant", "t3", "t2", TextContent("read it"));
  // A fork below a1 (the later branch is the visible one) and a side task.
  const std::string branched =
      pairs(40, 1500) + SessionRow("user", "f1", "a1", "\"asked again\"") +
      SessionRow("assistant", "f2", "f1", TextContent("a second answer")) +
      SessionRow("user", "s1", "f2", "\"side task\"", R"(,"isSidechain":true)") +
      SessionRow("assistant", "s2", "s1", TextContent("done aside"), R"(,"isSidechain":true)");
  const std::string compacted =
      pairs(40, 1500) +
      R"({"parentUuid":"a39","type":"system","subtype":"compact_boundary","content":"Conversation compacted","timestamp":"2026-01-01T00:00:00Z","uuid":"c1","sessionId":"s","compactMetadata":{"trigger":"auto","preTokens":1000}})"
      "\n" +
      SessionRow("user", "c2", "c1", "\"the summary so far\"", R"(,"isCompactSummary":true)") +
      pairs(3, 100, "c2", "after-");
  const std::string torn_row = SessionRow("user", "z1", "a39", "\"a row still being written\"");
  const std::string real =
      torvelin::testing::ReadFileOrDie(std::string(TV_TESTDATA_DIR) + "/real_shaped.jsonl");
  struct Case {
    const char* Name;
    std::string Data;
    std::string Appended;  // completes a torn last row, or adds one
    bool Readable;
  };
  const std::string next = SessionRow("user", "n1", "", "\"one more question\"");
  const Case cases[] = {
      // Over two read chunks: rows are cut at the chunks' ends.
      {"plain", pairs(1500, 3000), next, true},
      {"tool use and results", tools, next, true},
      {"a fork and a side task", branched, next, true},
      {"a compaction marker", compacted, next, true},
      {"a torn last line", pairs(40, 1500) + torn_row.substr(0, 60), torn_row.substr(60), true},
      {"a row over the read chunk",
       pairs(2, 100) + SessionRow("assistant", "big", "a1", TextContent(std::string(5 << 20, 'b'))),
       next, true},
      {"real shaped", real, next, true},
      {"a row not UTF-8", pairs(40, 1500) + SessionRow("user", "x", "a39", "\"bad \xff\""), next,
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    struct Road {
      std::unique_ptr<tcf::Store> Store;
      Adapter Claude;
      base::Result<std::vector<std::string>> IDs;
      int64_t Read = 0;
    } streamed, whole;
    Canonical(streamed.Claude, 0);
    Canonical(whole.Claude, std::numeric_limits<int64_t>::max());
    // Named as its session ID, as the origin checks expect.
    const std::string named = Put(home_ + "/.claude/projects/-w-p/s.jsonl", c.Data);
    ++n;
    for (Road* r : {&streamed, &whole}) {
      r->Store = std::make_unique<tcf::Store>(root_ + (r == &whole ? "/whole-" : "/streamed-") +
                                              std::to_string(n));
      ASSERT_FALSE(r->Store->Init());
      const int64_t before = ProcessBytesRead();
      r->IDs = r->Claude.Import(ctx_, *r->Store, named);
      r->Read = ProcessBytesRead() - before;
    }
    if (!c.Readable) {
      for (Road* r : {&streamed, &whole}) {
        ASSERT_FALSE(r->IDs.has_value());
        EXPECT_TRUE(base::Is(r->IDs.error(), agentfile::ErrRefused)) << r->IDs.error().Message();
        auto found = r->Store->FindBySourcePath(tcf::kKindConversation, named);
        ASSERT_TRUE(found.has_value());
        EXPECT_FALSE(found->has_value());
      }
      ASSERT_EQ(::unlink(named.c_str()), 0);
      continue;
    }
    for (Road* r : {&streamed, &whole}) ASSERT_TRUE(r->IDs.has_value()) << r->IDs.error().Message();
    const int64_t size = static_cast<int64_t>(c.Data.size());
    EXPECT_LT(streamed.Read, size + 65536);
    auto log = [&](Road& r) {
      return r.Store->ReadEvents(tcf::kKindConversation, r.IDs->front())
          .value_or(std::vector<tcf::Event>{});
    };
    std::vector<tcf::Event> a = log(streamed), b = log(whole);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // The same event once its identifiers and time are the other's: the same hash.
    tcf::Event same = b[0];
    same.EventID = a[0].EventID;
    same.ArtifactID = a[0].ArtifactID;
    same.Timestamp = a[0].Timestamp;
    same.Hash.clear();
    EXPECT_EQ(tcf::ComputeHash(same).value_or("?"), a[0].Hash);
    EXPECT_EQ(streamed.Claude.ConversationCache().HeldBytes(), 0);
    EXPECT_GT(whole.Claude.ConversationCache().HeldBytes(), size / 2);

    // The origin checks a start asks next answer as after the whole import, without reading the
    // transcript again: the stream built its row graph too. A session known to present its
    // conversation right after the stream (its linear chain found on the way) is the one the whole
    // road knows so once its inspection found the chain.
    // The road's conversation as the origin checks are asked about it: its artifact, its head
    // event with the conversation folded, its log's size and modification time.
    auto conversation = [&](Road& r) {
      auto art = r.Store->ReadArtifact(tcf::kKindConversation, r.IDs->front());
      auto events = log(r);
      tcf::Event head = events.back();
      head.MaterializedConversation = std::make_shared<const tcf::ConversationPayload>(
          tcf::MaterializedConversationPayload(events).value().Payload);
      return std::tuple{
          art.value(), head,
          r.Store->EventLogSize(tcf::kKindConversation, r.IDs->front()).value_or(-1),
          r.Store->EventLogModTime(tcf::kKindConversation, r.IDs->front()).value().UnixNanos()};
    };
    std::string verdict[2];
    bool known_first = false;
    for (Road* r : {&streamed, &whole}) {
      auto [art, head, log_size, log_mod] = conversation(*r);
      const int64_t before = ProcessBytesRead();
      auto known = r->Claude.ConversationSessionSourceNeedsNoRepair(art, log_size, log_mod);
      ASSERT_TRUE(known.has_value()) << known.error().Message();
      if (r == &streamed) known_first = *known;
      auto inspected = r->Claude.InspectConversationSessionSource(art, head);
      ASSERT_TRUE(inspected.has_value()) << inspected.error().Message();
      auto where = r->Claude.ConversationSessionPathReason(art, head, "claude-code");
      ASSERT_TRUE(where.has_value()) << where.error().Message();
      known = r->Claude.ConversationSessionSourceNeedsNoRepair(art, log_size, log_mod);
      ASSERT_TRUE(known.has_value()) << known.error().Message();
      if (r == &streamed) {
        EXPECT_LT(ProcessBytesRead() - before, 65536);
      } else {
        EXPECT_EQ(known_first, *known);
      }
      // A chain noted linear is judged by its end alone from here on: no row graph is kept.
      if (*known) {
        EXPECT_EQ(r->Claude.ConversationCache().HeldGraphBytes(), 0);
      }
      verdict[r == &whole] = std::to_string(inspected->Inspected) +
                             std::to_string(inspected->Presents) + " " + inspected->Reason + " " +
                             where->Path + " " + std::to_string(where->OK) + " " + where->Reason +
                             " known " + std::to_string(*known);
    }
    EXPECT_EQ(verdict[0], verdict[1]);

    Append(named, c.Appended);
    for (Road* r : {&streamed, &whole}) {
      const int64_t before = ProcessBytesRead();
      auto ids = r->Claude.Import(ctx_, *r->Store, named);
      r->Read = ProcessBytesRead() - before;
      ASSERT_TRUE(ids.has_value()) << ids.error().Message();
    }
    a = log(streamed);
    b = log(whole);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(a[1].Payload.Bytes, b[1].Payload.Bytes);
    EXPECT_THAT(a[1].Payload.Bytes, HasSubstr(tcf::kFormatConversationDeltaV1));
    EXPECT_LT(streamed.Read, static_cast<int64_t>(c.Appended.size()) + 65536);
    // The row appended is judged by itself (it breaks a linear chain: it hangs below none), and
    // the inspection after it reads the graph again where none is kept: the same verdicts.
    for (Road* r : {&streamed, &whole}) {
      auto [art, head, log_size, log_mod] = conversation(*r);
      const int64_t before = ProcessBytesRead();
      auto known = r->Claude.ConversationSessionSourceNeedsNoRepair(art, log_size, log_mod);
      ASSERT_TRUE(known.has_value()) << known.error().Message();
      if (r == &streamed) {
        EXPECT_LT(ProcessBytesRead() - before, static_cast<int64_t>(c.Appended.size()) + 65536);
      }
      auto inspected = r->Claude.InspectConversationSessionSource(art, head);
      ASSERT_TRUE(inspected.has_value()) << inspected.error().Message();
      verdict[r == &whole] = std::to_string(inspected->Inspected) +
                             std::to_string(inspected->Presents) + " " + inspected->Reason +
                             " known " + std::to_string(*known);
    }
    EXPECT_EQ(verdict[0], verdict[1]);
    ASSERT_EQ(::unlink(named.c_str()), 0);
  }
}

// The stream relies on reading one version of the transcript: rows appended while it reads are
// left to the next import, but a transcript rewritten under it is imported by the whole road,
// and what the store holds is then what the whole import of the file as it ends up gives.
TEST_F(ClaudeCodeTest, ATranscriptRewrittenUnderTheStreamIsImportedWhole) {
  const std::string rows = LongSession();
  const std::string appended = SessionRow("user", "n1", "a1499", "\"asked meanwhile\"");
  struct Case {
    const char* Name;
    bool Rewrite;  // the first row rewritten in place; else a row appended
  };
  for (const Case& c : {Case{"rows appended", false}, Case{"first row rewritten", true}}) {
    SCOPED_TRACE(c.Name);
    const std::string session = Put(home_ + "/.claude/projects/-w-p/s.jsonl", rows);
    auto store = std::make_unique<tcf::Store>(root_ + "/store-" + c.Name);
    ASSERT_FALSE(store->Init());
    Adapter streamed;
    Canonical(streamed, 0);
    int chunks = 0;
    streamed.AfterStreamedChunk = [&] {
      if (++chunks != 1) return;
      std::FILE* f = std::fopen(session.c_str(), c.Rewrite ? "r+" : "a");
      ASSERT_NE(f, nullptr);
      if (c.Rewrite) {
        const size_t at = rows.find("question 0");
        ASSERT_EQ(std::fseek(f, static_cast<long>(at), SEEK_SET), 0);
        std::fputs("QUESTION 0", f);
      } else {
        std::fputs(appended.c_str(), f);
      }
      ASSERT_EQ(std::fclose(f), 0);
    };
    auto ids = streamed.Import(ctx_, *store, session);
    ASSERT_TRUE(ids.has_value()) << ids.error().Message();
    EXPECT_GE(chunks, 2);
    auto listed = store->ListArtifacts(tcf::kKindConversation);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 1u);
    auto events = store->ReadEvents(tcf::kKindConversation, ids->front());
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(events->size(), 1u);
    // The whole import of the file as it is now (the rewrite); of the rows read (the append).
    const std::string expect = torvelin::testing::ReadFileOrDie(session);
    Put(home_ + "/.claude/projects/-w-p/s.jsonl", c.Rewrite ? expect : rows);
    auto whole_store = std::make_unique<tcf::Store>(root_ + "/whole-" + c.Name);
    ASSERT_FALSE(whole_store->Init());
    Adapter whole;
    Canonical(whole, std::numeric_limits<int64_t>::max());
    auto whole_ids = whole.Import(ctx_, *whole_store, session);
    ASSERT_TRUE(whole_ids.has_value()) << whole_ids.error().Message();
    auto want = whole_store->ReadEvents(tcf::kKindConversation, whole_ids->front());
    ASSERT_TRUE(want.has_value());
    ASSERT_EQ(want->size(), 1u);
    EXPECT_TRUE(events->front().Payload.Bytes == want->front().Payload.Bytes);
    EXPECT_EQ(events->front().Payload.Bytes.find("question 0") == std::string::npos, c.Rewrite);
    if (!c.Rewrite) {
      // The appended row is the next import's delta.
      Put(session, expect);
      auto again = streamed.Import(ctx_, *store, session);
      ASSERT_TRUE(again.has_value()) << again.error().Message();
      events = store->ReadEvents(tcf::kKindConversation, ids->front());
      ASSERT_TRUE(events.has_value());
      ASSERT_EQ(events->size(), 2u);
      EXPECT_THAT(events->back().Payload.Bytes, HasSubstr("asked meanwhile"));
      EXPECT_THAT(events->back().Payload.Bytes, HasSubstr(tcf::kFormatConversationDeltaV1));
    }
  }
}

// The start's scans may ask for the same long transcript at once: the second import waits for
// the first (which streams it) and imports nothing more, instead of finding the conversation made
// but not yet matched and reading the transcript again whole.
TEST_F(ClaudeCodeTest, TwoImportsOfALongTranscriptAtOnceReadItOnce) {
  using torvelin::testing::ProcessBytesRead;
  const std::string rows = LongSession();
  const std::string session = Put(home_ + "/.claude/projects/-w-p/s.jsonl", rows);
  Adapter claude;
  Canonical(claude, 0);
  std::thread second;
  base::Result<std::vector<std::string>> second_ids = std::vector<std::string>{};
  claude.AfterStreamedChunk = [&] {
    if (second.joinable()) return;
    second = std::thread([&] { second_ids = claude.Import(ctx_, *store_, session); });
    // Time for the second import to reach the transcript while this one streams it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  const int64_t before = ProcessBytesRead();
  auto ids = claude.Import(ctx_, *store_, session);
  ASSERT_TRUE(second.joinable());
  second.join();
  const int64_t read = ProcessBytesRead() - before;
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  ASSERT_TRUE(second_ids.has_value()) << second_ids.error().Message();
  EXPECT_EQ(*second_ids, *ids);
  EXPECT_EQ(Events(tcf::kKindConversation, ids->front()).size(), 1u);
  EXPECT_LT(read, static_cast<int64_t>(rows.size()) + 262144);
}

TEST_F(ClaudeCodeTest, ExportPicksTheFirstKind) {
  auto ids = a_.Import(ctx_, *store_, Put(root_ + "/p/AGENTS.md", "agents\n"));
  ASSERT_TRUE(ids.has_value());
  ASSERT_FALSE(a_.Export(ctx_, *store_, ids->front(), root_ + "/out/AGENTS.md"));
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(root_ + "/out/AGENTS.md"), "agents\n");
  auto missing = a_.Export(ctx_, *store_, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", root_ + "/x");
  EXPECT_EQ(missing.Message(),
            "claudecode: artifact 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b not found as memory, "
            "skill, conversation, or tool");
}

}  // namespace
}  // namespace torvelin::adapter::claudecode
