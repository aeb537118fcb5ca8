#include "internal/adapter/codex/session_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/codex/project_dirs_test_util.h"
#include "internal/adapter/codex/rollout.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::codex {
namespace {

constexpr char kThread[] = "01926f3e-1c2a-7b3c-9d4e-5f60718293a4";

tcf::ConversationEvent Turn(std::string role, std::string text) {
  tcf::ConversationEvent e;
  e.Type = "turn";
  e.Role = std::move(role);
  e.Content = {tcf::ContentBlock{"text", std::move(text), ""}};
  return e;
}

// A branch head carrying its folded conversation, as the engine hands it over.
tcf::Event Head(const std::vector<std::pair<std::string, std::string>>& turns,
                std::string branch = "", std::string format = tcf::kFormatConversationV1) {
  auto payload = std::make_shared<tcf::ConversationPayload>();
  payload->Format = std::move(format);
  for (const auto& [role, text] : turns) payload->Events.push_back(Turn(role, text));
  tcf::Event ev;
  ev.EventID = "ev-1";
  ev.ArtifactID = kThread;
  ev.Timestamp = base::Time::Unix(1717000000, 0);
  ev.Branch = std::move(branch);
  ev.MaterializedConversation = std::move(payload);
  return ev;
}

// Every line of the file through Python's json module: "<type>/<payload type>" per row, or the
// failure. The first row is printed whole with sorted keys.
std::string PythonRows(const std::string& path, std::string* first_row) {
  std::string cmd =
      "/usr/bin/python3 -c '\n"
      "import json, sys\n"
      "rows = [json.loads(l) for l in open(sys.argv[1], encoding=\"utf-8\").read().split(\"\\n\") "
      "if l]\n"
      "print(json.dumps(rows[0], sort_keys=True, separators=(\",\", \":\"), ensure_ascii=False))\n"
      "for r in rows: print(r[\"type\"] + \"/\" + str(r[\"payload\"].get(\"type\", \"\")) + \"/\" "
      "+ "
      "r[\"timestamp\"])\n"
      "' " +
      path;
  std::string out;
  EXPECT_EQ(testing::RunCommand(cmd, &out), 0) << out;
  size_t lf = out.find('\n');
  if (first_row != nullptr) *first_row = out.substr(0, lf);
  return lf == std::string::npos ? "" : out.substr(lf + 1);
}

// Appends a row as Codex writes one (a turn context) to the rollout at path.
void AppendCodexRow(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr);
  std::fputs(
      R"({"timestamp":"2024-05-31T16:00:00.000Z","type":"turn_context","payload":{"cwd":"/w"}})"
      "\n",
      f);
  std::fclose(f);
}

class CodexSessionWriterTest : public adapter::testutil::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    codex_.HomeDir = root_ + "/home";
    codex_.CodexHome.clear();
    codex_.SessionClock = &clock_;
    art_.ArtifactID = kThread;
    art_.Kind = tcf::kKindConversation;
    art_.CreatedAt = base::Time::Unix(1714554187, 123987654);  // 2024-05-01T09:03:07.123987654Z
  }
  std::string Planned(const std::string& branch = "main") {
    return CodexRolloutPath(codex_.SessionsDir(), art_.CreatedAt, CodexSessionID(kThread, branch));
  }
  // An adapter as a daemon run makes it, keeping its session writes in memory (a file).
  std::unique_ptr<Adapter> Run(const std::string& memory) {
    auto a = std::make_unique<Adapter>();
    a->HomeDir = codex_.HomeDir;
    a->SessionClock = &clock_;
    a->KeepSessionWritesIn(memory);
    return a;
  }
  // head written by a run that then stops.
  void WriteAndStop(const tcf::Event& head, const std::string& memory) {
    auto run = Run(memory);
    auto r = run->MaterializeConversationSessionReason(art_, head, "claude-code");
    ASSERT_TRUE(r && r->OK);
    ASSERT_FALSE(run->SaveSessionWrites());
  }
  adapter::SessionAnswer Write(const tcf::Event& head, const std::string& source = "claude-code") {
    auto r = codex_.MaterializeConversationSessionReason(art_, head, source);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? *r : adapter::SessionAnswer{};
  }

  base::FakeClock clock_{base::Time::Unix(1717171717, 250000000)};
  Adapter codex_;
  tcf::Artifact art_;
};

TEST_F(CodexSessionWriterTest, CreatesThenAppendsAndEveryRowParses) {
  // The provider of Codex's configuration: Codex lists and resumes only that provider's threads.
  Put("home/.codex/config.toml", "model_provider = \"standin\"\n");
  auto first = Write(Head({{"user", "Fix <the> build & tests"}, {"assistant", "Done."}}));
  ASSERT_TRUE(first.OK);
  EXPECT_EQ(first.Path, codex_.SessionsDir() + "/2024/05/01/rollout-2024-05-01T09-03-07-" +
                            std::string(kThread) + ".jsonl");
  std::string created = testing::ReadFileOrDie(first.Path);
  struct stat st;
  ASSERT_EQ(::stat(first.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::string meta;
  std::string rows = PythonRows(first.Path, &meta);
  const std::string ts = "2024-05-01T09:03:07.123Z";
  std::vector<tcf::TextTurn> turns{{"user", "Fix <the> build & tests"}, {"assistant", "Done."}};
  EXPECT_EQ(
      meta,
      R"({"payload":{"base_instructions":{"text":"You are Codex, a coding agent based on GPT-5. Collaborate with the user until their goal is genuinely handled."},"cli_version":"0.0.0-torvelin","cwd":")" +
          codex_.HomeDir + R"(","id":")" + kThread +
          R"(","model_provider":"standin","originator":"codex-tui","source":"cli","thread_source":"user","timestamp":")" +
          ts +
          R"(","torvelin_branch_id":"main","torvelin_source_agent":"claude-code","torvelin_thread_id":")" +
          kThread + R"(","torvelin_turn_count":2,"torvelin_turns_hash":")" +
          adapter::ConversationTurnsHash(turns) + R"("},"timestamp":")" + ts +
          R"(","type":"session_meta"})");
  EXPECT_EQ(rows, "session_meta//" + ts + "\nevent_msg/task_started/" + ts +
                      "\nevent_msg/user_message/" + ts + "\nresponse_item/message/" + ts +
                      "\nresponse_item/message/" + ts + "\nevent_msg/agent_message/" + ts +
                      "\nevent_msg/task_complete/" + ts + "\n");
  // The JSON form of the rows: <, > and & escaped, compact, sorted keys.
  EXPECT_NE(
      created.find(R"("message":"Fix \u003cthe\u003e build \u0026 tests","text_elements":[])"),
      std::string::npos);
  EXPECT_NE(
      created.find(
          R"({"collaboration_mode_kind":"default","model_context_window":258400,"turn_id":")" +
          DeterministicCodexID(kThread, 0) + R"(","type":"task_started"})"),
      std::string::npos);

  // The thread grows: only the new turns are appended, stamped with the current time.
  auto second = Write(Head({{"user", "Fix <the> build & tests"},
                            {"assistant", "Done."},
                            {"user", "Now the docs"},
                            {"assistant", "Updated."}}));
  ASSERT_TRUE(second.OK);
  EXPECT_EQ(second.Path, first.Path);
  std::string grown = testing::ReadFileOrDie(first.Path);
  ASSERT_TRUE(grown.starts_with(created));
  const std::string now = "2024-05-31T16:08:37.25Z";
  EXPECT_EQ(PythonRows(first.Path, nullptr),
            rows + "event_msg/task_started/" + now + "\nevent_msg/user_message/" + now +
                "\nresponse_item/message/" + now + "\nresponse_item/message/" + now +
                "\nevent_msg/agent_message/" + now + "\nevent_msg/task_complete/" + now + "\n");
  EXPECT_NE(grown.find(DeterministicCodexID(kThread, 2)), std::string::npos);
  auto ref = CodexThreadRef(grown);
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->ArtifactID, kThread);
  EXPECT_EQ(ref->MaterializedTurnCount, 2);
  EXPECT_FALSE(ref->GeneratedSnapshot);  // rows of two writes
  EXPECT_EQ(tcf::ExtractTextTurns(EncodeCanonicalFrom(grown, 0).Events).size(), 4u);

  // Nothing new, or Codex ahead of the thread: nothing is written, still a success.
  auto again = Write(Head({{"user", "Fix <the> build & tests"}, {"assistant", "Done."}}));
  EXPECT_TRUE(again.OK);
  EXPECT_EQ(testing::ReadFileOrDie(first.Path), grown);
}

TEST_F(CodexSessionWriterTest, PlansAndDeclines) {
  // Nothing materialisable: opt_out, no path, no error.
  struct OptOut {
    const char* Name;
    tcf::Event Head;
    bool NoHome;
  };
  OptOut opt_outs[] = {
      {"no turns", Head({}), false},
      {"only hidden context", Head({{"user", "   "}}), false},
      {"delta payload", Head({{"user", "hi"}}, "", tcf::kFormatConversationDeltaV1), false},
      {"no home", Head({{"user", "hi"}}), true},
  };
  for (auto& c : opt_outs) {
    SCOPED_TRACE(c.Name);
    if (c.NoHome) codex_.HomeDir.clear();
    auto plan = codex_.ConversationSessionPathReason(art_, c.Head, "claude-code");
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->Path, "");
    EXPECT_FALSE(plan->OK);
    EXPECT_EQ(plan->Reason, adapter::kDeclineOptOut);
    EXPECT_EQ(Write(c.Head).Reason, adapter::kDeclineOptOut);
    codex_.HomeDir = root_ + "/home";
  }

  // Another branch: its own file and derived session id; a zero createdAt dates by the event.
  art_.CreatedAt = base::Time();
  auto branch = Write(Head({{"user", "hi"}}, "Feature X"));
  ASSERT_TRUE(branch.OK);
  std::string sid = CodexSessionID(kThread, "feature-x");
  EXPECT_NE(sid, kThread);
  EXPECT_EQ(sid.size(), 36u);
  EXPECT_EQ(branch.Path,
            CodexRolloutPath(codex_.SessionsDir(), base::Time::Unix(1717000000, 0), sid));
  auto ref = CodexThreadRef(testing::ReadFileOrDie(branch.Path));
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->BranchID, "feature-x");
  EXPECT_TRUE(ref->GeneratedSnapshot);
  EXPECT_EQ(CodexSessionMetaID(testing::ReadFileOrDie(branch.Path)), sid);
  art_.CreatedAt = base::Time::Unix(1714554187, 0);

  // A generated copy that holds a turn the thread lacks: mirror_diverged, untouched.
  ASSERT_TRUE(Write(Head({{"user", "one"}, {"assistant", "two"}})).OK);
  std::string before = testing::ReadFileOrDie(Planned());
  auto diverged = Write(Head({{"user", "other"}}));
  EXPECT_FALSE(diverged.OK);
  EXPECT_EQ(diverged.Reason, adapter::kDeclineMirrorDiverged);
  EXPECT_EQ(testing::ReadFileOrDie(Planned()), before);

  // A file of another thread at the planned path is never overwritten.
  std::string foreign =
      TranscodeToCodexRollout({{"user", "q"}}, kThread, "01926f3e-0000-7000-8000-000000000000",
                              "main", "/", "codex", art_.CreatedAt, "openai");
  testing::WriteFileOrDie(Planned(), foreign);
  auto refused = codex_.MaterializeConversationSessionReason(art_, Head({{"user", "q"}}), "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "codex: write rollout: refusing to overwrite unrelated existing session " + Planned());
  EXPECT_EQ(testing::ReadFileOrDie(Planned()), foreign);
}

TEST_F(CodexSessionWriterTest, AdoptsTheThreadsOwnRollout) {
  // A session Codex wrote, imported into the thread: the plan writes back into that file.
  std::string sid = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  std::string native =
      R"({"timestamp":"2025-09-14T10:02:11Z","type":"session_meta","payload":{"id":")" + sid +
      R"(","cwd":"/w"}})"
      "\n"
      R"({"timestamp":"2025-09-14T10:02:12Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hello"}]}})"
      "\n";
  std::string path =
      Put("home/.codex/sessions/2025/09/14/rollout-2025-09-14T10-02-11-" + sid + ".jsonl", native);
  art_.SourcePath = "  " + path + "\n";
  auto plan = codex_.ConversationSessionPath(art_, Head({{"user", "hello"}}), "codex");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->Path, path);

  auto grown = Write(Head({{"user", "hello"}, {"assistant", "hi there"}}), "codex");
  ASSERT_TRUE(grown.OK);
  std::string data = testing::ReadFileOrDie(path);
  EXPECT_TRUE(data.starts_with(native));
  EXPECT_EQ(tcf::ExtractTextTurns(EncodeCanonicalFrom(data, 0).Events).size(), 2u);

  auto diverged = Write(Head({{"user", "bye"}}), "codex");
  EXPECT_EQ(diverged.Reason, adapter::kDeclineDiverged);
  EXPECT_EQ(testing::ReadFileOrDie(path), data);

  // While Codex runs a turn in the file, nothing goes behind it; once the turn ends, it does.
  const std::string started =
      R"({"timestamp":"2025-09-14T10:03:00Z","type":"event_msg","payload":{"type":"task_started","turn_id":"t2"}})"
      "\n"
      R"({"timestamp":"2025-09-14T10:03:01Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"more"}]}})"
      "\n";
  testing::WriteFileOrDie(path, data + started);
  const std::vector<std::pair<std::string, std::string>> five = {{"user", "hello"},
                                                                 {"assistant", "hi there"},
                                                                 {"user", "more"},
                                                                 {"assistant", "sure"},
                                                                 {"user", "from elsewhere"}};
  auto running = Write(Head(five), "codex");
  EXPECT_EQ(running.Reason, adapter::kDeclineRace);
  EXPECT_EQ(testing::ReadFileOrDie(path), data + started);
  const std::string ended =
      R"({"timestamp":"2025-09-14T10:03:02Z","type":"response_item","payload":{"type":"message","role":"assistant","phase":"final_answer","content":[{"type":"output_text","text":"sure"}]}})"
      "\n"
      R"({"timestamp":"2025-09-14T10:03:03Z","type":"event_msg","payload":{"type":"task_complete","turn_id":"t2"}})"
      "\n";
  const std::string before = data + started + ended;
  testing::WriteFileOrDie(path, before);
  auto after_turn = Write(Head(five), "codex");
  ASSERT_TRUE(after_turn.OK) << after_turn.Reason;
  data = testing::ReadFileOrDie(path);
  EXPECT_TRUE(data.starts_with(before));
  EXPECT_EQ(tcf::ExtractTextTurns(EncodeCanonicalFrom(data, 0).Events).size(), 5u);

  // From another device, or on another branch, the thread gets a file of its own.
  art_.RemoteOriginDeviceID = "dev-2";
  EXPECT_EQ(codex_.ConversationSessionPath(art_, Head({{"user", "hello"}}), "codex")->Path,
            Planned());
}

// A session Codex wrote in its paginated form ("history_mode":"paginated", an ordinal on every
// row), as Codex 0.177 writes it: appended turns continue the ordinals and tell their messages by
// item_completed events of Codex's own thread id, the form Codex resumes and shows; the thread is
// registered under that id, with the command line's app server too (Codex takes appended rows
// into a paginated thread's history only when the thread is resumed).
TEST_F(CodexSessionWriterTest, AppendsToAPaginatedRolloutInItsOwnForm) {
  const std::string sid = "01a2881b-0d87-7792-a3c2-4b3ee3c8bd53";
  const std::string turn = "01a2881b-0d9b-7d50-a4af-265c9ab5a125";
  auto row = [](int ordinal, const std::string& type, const std::string& payload) {
    return R"({"timestamp":"2026-12-18T07:43:24.075Z","ordinal":)" + std::to_string(ordinal) +
           R"(,"type":")" + type + R"(","payload":)" + payload + "}\n";
  };
  std::string native =
      row(0, "session_meta",
          R"({"session_id":")" + sid + R"(","id":")" + sid +
              R"(","cwd":"/w","originator":"codex_exec","cli_version":"0.177.3","source":"exec","thread_source":"user","model_provider":"standin","history_mode":"paginated"})") +
      row(1, "event_msg", R"({"type":"task_started","turn_id":")" + turn + R"("})") +
      row(2, "response_item",
          R"({"type":"message","id":"m1","role":"user","content":[{"type":"input_text","text":"say hi"}]})") +
      row(3, "event_msg",
          R"({"type":"item_completed","thread_id":")" + sid + R"(","turn_id":")" + turn +
              R"(","item":{"type":"UserMessage","id":"u1","content":[{"type":"text","text":"say hi","text_elements":[]}]}})") +
      row(4, "event_msg",
          R"({"type":"item_completed","thread_id":")" + sid + R"(","turn_id":")" + turn +
              R"(","item":{"type":"AgentMessage","id":"msg_1","content":[{"type":"Text","text":"ack"}]}})") +
      row(5, "response_item",
          R"({"type":"message","status":"completed","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"ack","annotations":[]}]})") +
      row(6, "event_msg", R"({"type":"task_complete","turn_id":")" + turn + R"("})");
  std::string path =
      Put("home/.codex/sessions/2026/12/18/rollout-2026-12-18T07-43-24-" + sid + ".jsonl", native);
  art_.SourcePath = path;
  std::vector<std::string> registered;
  codex_.FindAppServerExecutables = [](const std::string&) { return std::vector<std::string>{}; };
  codex_.FindCLIAppServerExecutables = [](const std::string&) {
    return std::vector<std::string>{"cli"};
  };
  codex_.RegisterAppServerThread = [&](const base::Context&, const std::string& exe,
                                       const std::string&, const std::string& id,
                                       const std::string&, const std::string&) {
    registered.push_back(exe + " " + id);
    return base::Error();
  };

  auto grown = Write(Head({{"user", "say hi"},
                           {"assistant", "ack"},
                           {"user", "from <claude>"},
                           {"assistant", "claude answered"}}));
  ASSERT_TRUE(grown.OK);
  EXPECT_EQ(grown.Path, path);
  EXPECT_EQ(registered, std::vector<std::string>{"cli " + sid});
  std::string data = testing::ReadFileOrDie(path);
  ASSERT_TRUE(data.starts_with(native));
  // Python's json: every row decodes, the ordinals run on without a gap, and the new turn's
  // messages are items of Codex's thread.
  std::string out;
  ASSERT_EQ(testing::RunCommand(
                "/usr/bin/python3 -c '\n"
                "import json, sys\n"
                "rows = [json.loads(l) for l in open(sys.argv[1]).read().splitlines()]\n"
                "assert [r[\"ordinal\"] for r in rows] == list(range(len(rows))), rows\n"
                "for r in rows[7:]:\n"
                "  p = r[\"payload\"]\n"
                "  if p.get(\"type\") == \"item_completed\":\n"
                "    assert p[\"thread_id\"] == sys.argv[2]\n"
                "    print(p[\"item\"][\"type\"], p[\"item\"][\"content\"][0][\"text\"])\n"
                "  else: print(r[\"type\"], p[\"type\"])\n"
                "' " +
                    path + " " + sid,
                &out),
            0)
      << out;
  EXPECT_EQ(out,
            "event_msg task_started\nresponse_item message\nUserMessage from <claude>\n"
            "AgentMessage claude answered\nresponse_item message\nevent_msg task_complete\n");
  EXPECT_EQ(tcf::ExtractTextTurns(EncodeCanonicalFrom(data, 0).Events).size(), 4u);
  CodexRolloutFormat form = CodexRolloutFormatOf(data);
  EXPECT_TRUE(form.Known && form.Paginated);
  EXPECT_EQ(form.NextOrdinal, 13);

  // Written again with nothing new: nothing appended.
  EXPECT_TRUE(Write(Head({{"user", "say hi"}, {"assistant", "ack"}})).OK);
  EXPECT_EQ(testing::ReadFileOrDie(path), data);

  // A last line still being written: left alone for now ("race").
  testing::WriteFileOrDie(path, data + R"({"timestamp":"x","ordinal":13,"ty)");
  auto partial = Write(Head({{"user", "say hi"},
                             {"assistant", "ack"},
                             {"user", "from <claude>"},
                             {"assistant", "claude answered"},
                             {"user", "third"}}));
  EXPECT_EQ(partial.Reason, adapter::kDeclineRace);
  EXPECT_EQ(testing::ReadFileOrDie(path), data + R"({"timestamp":"x","ordinal":13,"ty)");
}

// A file in a form this system does not write keeps its own turns alone: the thread is written
// as a separate session of ours at its own planned path.
TEST_F(CodexSessionWriterTest, AnUnknownRolloutFormIsLeftAloneForASeparateSession) {
  const std::string sid = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  auto meta = [&](const std::string& extra) {
    return R"({"timestamp":"t","type":"session_meta","payload":{"id":")" + sid + R"(")" + extra +
           "}}\n";
  };
  const std::string user =
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hello"}]})";
  struct Case {
    const char* Name;
    std::string Content;
  };
  const Case cases[] = {
      {"another history mode", meta(R"(,"history_mode":"windowed")") +
                                   R"({"timestamp":"t","type":"response_item","payload":)" + user +
                                   "}\n"},
      {"paginated, last row without an ordinal",
       meta(R"(,"history_mode":"paginated")").insert(1, R"("ordinal":0,)") +
           R"({"timestamp":"t","type":"response_item","payload":)" + user + "}\n"},
      {"ordinals in a plain file",
       meta("") + R"({"timestamp":"t","ordinal":1,"type":"response_item","payload":)" + user +
           "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(CodexRolloutFormatOf(c.Content).Known);
    std::string path = Put(
        "home/.codex/sessions/2025/09/14/rollout-2025-09-14T10-02-11-" + sid + ".jsonl", c.Content);
    art_.SourcePath = path;
    auto written = Write(Head({{"user", "hello"}, {"assistant", "from claude"}}));
    ASSERT_TRUE(written.OK);
    EXPECT_EQ(written.Path, Planned());
    EXPECT_EQ(testing::ReadFileOrDie(path), c.Content);
    ASSERT_EQ(::unlink(Planned().c_str()), 0);
  }
}

TEST(CodexModelProvider, TheProviderThatConfigTomlSelects) {
  struct Case {
    const char* Name;
    const char* TOML;
    const char* Want;
  };
  const Case cases[] = {
      {"no file", "", "openai"},
      {"top level", "model_provider = \"standin\"\n", "standin"},
      {"the active profile wins",
       "model_provider = \"a\"\nprofile = \"work\"\n[profiles.work]\nmodel_provider = \"b\"\n",
       "b"},
      {"a profile without one", "model_provider = \"a\"\nprofile = \"p\"\n[profiles.p]\n", "a"},
      {"not TOML", "model_provider = ", "openai"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CodexConfiguredModelProvider(c.TOML), c.Want);
  }
}

// Session files are created only where nothing exists, and the final name is never followed.
TEST_F(CodexSessionWriterTest, NeverReplacesOrFollowsLinks) {
  std::string dir = root_ + "/home/.codex/sessions/2024/05/01";
  ASSERT_FALSE(base::MkdirAll(dir, 0755));
  std::string path = dir + "/new.jsonl";
  testing::WriteFileOrDie(path, "theirs\n");
  EXPECT_TRUE(base::Is(CreateCodexSessionFile(path, "ours\n"), ErrCodexSessionChanged));
  EXPECT_EQ(testing::ReadFileOrDie(path), "theirs\n");
  std::string listing;
  testing::RunCommand("ls -A " + dir, &listing);
  EXPECT_EQ(listing, "new.jsonl\n");  // no temporary left behind

  // A link at the planned path, dangling or not: refused, nothing written through it.
  std::string victim = root_ + "/victim.jsonl";
  ASSERT_EQ(::symlink(victim.c_str(), Planned().c_str()), 0);
  auto dangling = codex_.MaterializeConversationSessionReason(art_, Head({{"user", "hi"}}), "x");
  EXPECT_FALSE(dangling.has_value());
  EXPECT_NE(::access(victim.c_str(), F_OK), 0);
  testing::WriteFileOrDie(
      victim, TranscodeToCodexRollout({{"user", "hi"}}, kThread, kThread, "main", "/", "x",
                                      art_.CreatedAt, "openai"));
  std::string victim_before = testing::ReadFileOrDie(victim);
  auto linked = codex_.MaterializeConversationSessionReason(
      art_, Head({{"user", "hi"}, {"assistant", "more"}}), "x");
  EXPECT_FALSE(linked.has_value());
  EXPECT_EQ(testing::ReadFileOrDie(victim), victim_before);
}

TEST_F(CodexSessionWriterTest, GuardedAppendRefusesAChangedFile) {
  std::string dir = root_ + "/s";
  ASSERT_FALSE(base::MkdirAll(dir, 0755));
  std::string path = dir + "/r.jsonl";
  struct Case {
    const char* Name;
    std::function<void()> Change;
    std::string Expect;
  };
  Case cases[] = {
      {"grown", [&] { ASSERT_EQ(testing::RunCommand("printf x >> " + path), 0); }, "base\nx"},
      {"rewritten in place, same size", [&] { testing::WriteFileOrDie(path, "BASE\n"); }, "BASE\n"},
      {"replaced by rename",
       [&] {
         testing::WriteFileOrDie(dir + "/other", "base\n");
         ASSERT_EQ(::rename((dir + "/other").c_str(), path.c_str()), 0);
       },
       "base\n"},
      {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::WriteFileOrDie(path, "base\n");
    auto snap = ReadCodexSessionSnapshot(path);
    ASSERT_TRUE(snap.has_value());
    c.Change();
    EXPECT_TRUE(
        base::Is(AppendCodexRolloutIfUnchanged(path, *snap, "tail\n"), ErrCodexSessionChanged));
    if (!c.Expect.empty()) {
      EXPECT_EQ(testing::ReadFileOrDie(path), c.Expect);
    }
  }
  testing::WriteFileOrDie(path, "base\n");
  auto snap = ReadCodexSessionSnapshot(path);
  ASSERT_TRUE(snap.has_value());
  EXPECT_FALSE(AppendCodexRolloutIfUnchanged(path, *snap, "tail\n"));
  EXPECT_EQ(testing::ReadFileOrDie(path), "base\ntail\n");
}

TEST_F(CodexSessionWriterTest, AppendsBehindItsOwnWriteWithoutReadingTheFileAgain) {
  // A long thread: its second write appends the new turns after reading only the file's tail.
  std::vector<std::pair<std::string, std::string>> turns;
  for (int i = 0; i < 64; ++i) {
    turns.emplace_back(i % 2 ? "assistant" : "user", std::string(64 << 10, 'a' + i % 26));
  }
  auto first = Write(Head(turns));
  ASSERT_TRUE(first.OK);
  const std::string created = testing::ReadFileOrDie(first.Path);
  ASSERT_GT(created.size(), size_t{4} << 20);
  turns.emplace_back("user", "one more");
  turns.emplace_back("assistant", "Updated.");
  const int64_t before = torvelin::testing::ProcessBytesRead();
  ASSERT_TRUE(Write(Head(turns)).OK);
  EXPECT_LT(torvelin::testing::ProcessBytesRead() - before, int64_t{1} << 20);
  std::string grown = testing::ReadFileOrDie(first.Path);
  ASSERT_TRUE(grown.starts_with(created));
  std::vector<tcf::TextTurn> want;
  for (const auto& [role, text] : turns) want.push_back({role, text});
  EXPECT_EQ(CodexSessionTurns(grown, CodexThreadRef(grown)), want);
  // Nothing new: nothing written.
  ASSERT_TRUE(Write(Head(turns)).OK);
  EXPECT_EQ(testing::ReadFileOrDie(first.Path), grown);
}

TEST_F(CodexSessionWriterTest, AFileChangedSinceItsLastWriteIsReadWholeAgain) {
  const std::vector<std::pair<std::string, std::string>> two{{"user", "Fix the build"},
                                                             {"assistant", "Updated."}};
  std::vector<std::pair<std::string, std::string>> four = two;
  four.emplace_back("user", "Now the docs");
  four.emplace_back("assistant", "Done.");
  // The file's node, size and modification time as they were, the content changed.
  auto keep_time = [](const std::string& path, const std::function<void()>& change) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    change();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  struct Case {
    const char* Name;
    std::function<void(const std::string&)> Change;
    std::vector<std::pair<std::string, std::string>> Next;
    bool Written;  // the new turns end the file
  };
  const Case cases[] = {
      {"an agent appended a row", [](const std::string& p) { AppendCodexRow(p); }, four, true},
      {"rewritten in place under its old time",
       [&](const std::string& p) {
         keep_time(p, [&] {
           std::string data = testing::ReadFileOrDie(p);
           for (size_t at = data.find("Updated."); at != std::string::npos;
                at = data.find("Updated.", at)) {
             data[at + 6] = 'x';
           }
           testing::WriteFileOrDie(p, data);
         });
       },
       four, false},
      {"replaced by an identical copy",
       [&](const std::string& p) {
         testing::WriteFileOrDie(p + ".copy", testing::ReadFileOrDie(p));
         ASSERT_EQ(::rename((p + ".copy").c_str(), p.c_str()), 0);
       },
       four, true},
      {"the thread's earlier turns changed",
       [](const std::string&) {},
       {{"user", "Fix the tests"}, {"assistant", "Updated."}, four[2], four[3]},
       false},
      {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, four, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = Planned();
    (void)::unlink(path.c_str());
    ASSERT_TRUE(Write(Head(two)).OK);
    c.Change(path);
    const std::string changed =
        ::access(path.c_str(), F_OK) == 0 ? testing::ReadFileOrDie(path) : "";
    auto answer = Write(Head(c.Next));
    EXPECT_EQ(answer.OK, c.Written) << answer.Reason;
    const std::string now = testing::ReadFileOrDie(path);
    // Whatever was there stays; only whole turns are added behind it.
    ASSERT_TRUE(now.starts_with(changed));
    std::vector<tcf::TextTurn> turns = CodexSessionTurns(now, CodexThreadRef(now));
    ASSERT_FALSE(turns.empty());
    EXPECT_EQ(turns.back().Text == "Done.", c.Written);
    if (!c.Written) {
      EXPECT_EQ(now, changed);
    }
  }
}

// A conversation continued on two devices merges with the other device's exchange before this
// device's own: the copy here, which holds this device's exchange right behind the first one, is
// no prefix of the merged thread. A copy that is still exactly what this system wrote is replaced
// whole (same file, same session id); a copy anyone else touched is left alone.
TEST_F(CodexSessionWriterTest, ACopyOfItsOwnIsReplacedByTheMergedThread) {
  using Turns = std::vector<std::pair<std::string, std::string>>;
  const Turns first{{"user", "Plan the release"}, {"assistant", "Step one."}};
  Turns own = first;  // this device's exchange
  own.insert(own.end(), {{"user", "from b"}, {"assistant", "b done."}});
  Turns merged = first;  // the other device's exchange first
  merged.insert(merged.end(), {{"user", "from a"}, {"assistant", "a done."}});
  merged.insert(merged.end(), own.begin() + 2, own.end());
  // Each run of the daemon has its own adapter, and so its own memory of its writes.
  auto run = [&] {
    auto a = std::make_unique<Adapter>();
    a->HomeDir = codex_.HomeDir;
    a->CodexHome.clear();
    a->SessionClock = &clock_;
    return a;
  };
  auto write = [&](Adapter& a, const Turns& turns) {
    auto r = a.MaterializeConversationSessionReason(art_, Head(turns), "claude-code");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? *r : adapter::SessionAnswer{};
  };
  struct Case {
    const char* Name;
    bool OneGo;     // own written whole, else first then own appended
    bool SameRun;   // the merged thread comes while the writer's memory is there
    bool CodexRow;  // Codex added a row since
    bool Replaced;
  };
  const Case cases[] = {
      {"appended by this system, as its last write left it", false, true, false, true},
      {"written in one go, the memory of the write lost", true, false, false, true},
      {"appended by this system, the memory of the write lost", false, false, false, false},
      {"Codex added a row", false, true, true, false},
      {"written in one go, Codex added a row", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = Planned();
    (void)::unlink(path.c_str());
    auto writer = run();
    if (!c.OneGo) {
      ASSERT_TRUE(write(*writer, first).OK);
    }
    ASSERT_TRUE(write(*writer, own).OK);
    if (c.CodexRow) AppendCodexRow(path);
    auto later = c.SameRun ? std::move(writer) : run();
    const std::string before = testing::ReadFileOrDie(path);
    auto answer = write(*later, merged);
    EXPECT_EQ(answer.OK, c.Replaced) << answer.Reason;
    const std::string now = testing::ReadFileOrDie(path);
    if (!c.Replaced) {
      EXPECT_EQ(answer.Reason, adapter::kDeclineMirrorDiverged);
      EXPECT_EQ(now, before);
      continue;
    }
    EXPECT_EQ(answer.Path, path);
    std::vector<tcf::TextTurn> want;
    for (const auto& [role, text] : merged) want.push_back({role, text});
    EXPECT_EQ(CodexSessionTurns(now, CodexThreadRef(now)), want);
    EXPECT_EQ(CodexSessionMetaID(now), std::optional<std::string>(kThread));
    EXPECT_EQ(CodexThreadRef(now)->MaterializedTurnCount, static_cast<int>(merged.size()));
    // Nothing left beside it, and the next turn is appended behind the replacement.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base::filepath::Dir(path)),
                            std::filesystem::directory_iterator()),
              1);
    Turns next = merged;
    next.emplace_back("user", "and then");
    ASSERT_TRUE(write(*later, next).OK);
    EXPECT_TRUE(testing::ReadFileOrDie(path).starts_with(now));
  }
  // The thread no longer holds one of the copy's turns: left alone, even though it is ours.
  const std::string path = Planned();
  (void)::unlink(path.c_str());
  ASSERT_TRUE(Write(Head(own)).OK);
  const std::string before = testing::ReadFileOrDie(path);
  Turns edited = merged;
  edited.back().second = "b changed.";
  EXPECT_EQ(Write(Head(edited)).Reason, adapter::kDeclineMirrorDiverged);
  EXPECT_EQ(testing::ReadFileOrDie(path), before);
}

TEST_F(CodexSessionWriterTest, AReplacementNeverLandsOverAFileChangedSinceItsSnapshot) {
  ASSERT_TRUE(Write(Head({{"user", "hi"}})).OK);
  auto snap = ReadCodexSessionSnapshot(Planned());
  ASSERT_TRUE(snap);
  AppendCodexRow(Planned());
  const std::string changed = testing::ReadFileOrDie(Planned());
  EXPECT_EQ(ReplaceCodexSessionIfUnchanged(Planned(), *snap, "{}\n"), ErrCodexSessionChanged);
  EXPECT_EQ(testing::ReadFileOrDie(Planned()), changed);
  ASSERT_EQ(::unlink(Planned().c_str()), 0);
  EXPECT_EQ(ReplaceCodexSessionIfUnchanged(Planned(), *snap, "{}\n"), ErrCodexSessionChanged);
  EXPECT_FALSE(std::filesystem::exists(Planned()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base::filepath::Dir(Planned())),
                          std::filesystem::directory_iterator()),
            0);
}

TEST_F(CodexSessionWriterTest, ARestartAppendsBehindTheWriteItsLastRunSaved) {
  std::vector<std::pair<std::string, std::string>> turns;
  for (int i = 0; i < 64; ++i) {
    turns.emplace_back(i % 2 ? "assistant" : "user", std::string(64 << 10, 'a' + i % 26));
  }
  auto more = turns;
  more.emplace_back("user", "one more");
  more.emplace_back("assistant", "Updated.");
  const std::string memory = root_ + "/.session-writes-codex.json";
  struct Case {
    const char* Name;
    std::function<void(const std::string& session)> Between;  // while no daemon runs
    bool Trusted;  // the write after the restart reads only the file's tail
  };
  const Case cases[] = {
      {"nothing changed", [](const std::string&) {}, true},
      {"an agent appended a row", [](const std::string& p) { AppendCodexRow(p); }, false},
      {"the saved memory is of another form",
       [&](const std::string&) { testing::WriteFileOrDie(memory, R"({"version":2,"tails":[]})"); },
       false},
      {"the saved memory is cut short",
       [&](const std::string&) {
         std::string data = testing::ReadFileOrDie(memory);
         testing::WriteFileOrDie(memory, data.substr(0, data.size() / 2));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = Planned();
    (void)::unlink(path.c_str());
    (void)::unlink(memory.c_str());
    ASSERT_NO_FATAL_FAILURE(WriteAndStop(Head(turns), memory));
    c.Between(path);
    const std::string before_write = testing::ReadFileOrDie(path);
    auto restarted = Run(memory);
    const int64_t read_before = torvelin::testing::ProcessBytesRead();
    auto r = restarted->MaterializeConversationSessionReason(art_, Head(more), "claude-code");
    const int64_t read = torvelin::testing::ProcessBytesRead() - read_before;
    ASSERT_TRUE(r && r->OK);
    if (c.Trusted) {
      EXPECT_LT(read, int64_t{1} << 20);
    } else {
      EXPECT_GE(read, static_cast<int64_t>(before_write.size()));
    }
    // Whatever the file held stays, the thread's new turns behind it.
    const std::string now = testing::ReadFileOrDie(path);
    ASSERT_TRUE(now.starts_with(before_write));
    std::vector<tcf::TextTurn> want;
    for (const auto& [role, text] : more) want.push_back({role, text});
    EXPECT_EQ(CodexSessionTurns(now, CodexThreadRef(now)), want);
  }
}

TEST_F(CodexSessionWriterTest, ARestartAppendsTheTurnsAfterTheStoreHeadItsLastRunWrote) {
  // A long thread written at store head h1 and saved; a restarted adapter appends the turns of the
  // events after h1 alone (no fold of the thread, the file's tail alone read), and a whole write
  // after it still finds the file as its own. Anything else gives no answer and writes nothing.
  std::vector<std::pair<std::string, std::string>> turns{{"user", "Fix the build"}};
  for (int i = 1; i < 64; ++i) {
    turns.emplace_back(i % 2 ? "assistant" : "user", std::string(64 << 10, 'a' + i % 26));
  }
  auto at = [](std::vector<std::pair<std::string, std::string>> t, const std::string& hash) {
    tcf::Event ev = Head(t);
    ev.Hash = hash;
    return ev;
  };
  tcf::ConversationPayload delta;
  delta.Format = tcf::kFormatConversationDeltaV1;
  delta.Events = {Turn("user", "one more"), Turn("tool", "ignored"), Turn("assistant", "Updated.")};
  tcf::Event h2;  // the newest event: a delta, its payload not looked at
  h2.EventID = "ev-2";
  h2.ArtifactID = kThread;
  h2.Timestamp = base::Time::Unix(1717000100, 0);
  h2.Hash = "h2";
  auto more = turns;
  more.emplace_back("user", "one more");
  more.emplace_back("assistant", "Updated.");
  std::vector<tcf::TextTurn> want;
  for (const auto& [role, text] : more) want.push_back({role, text});

  const std::string memory = root_ + "/.session-writes-codex.json";
  // A copy of the thread as written, put beside it under an older name of the same session.
  const std::string copy = base::filepath::Dir(Planned()) + "/rollout-2024-05-01T08-00-00-" +
                           std::string(kThread) + ".jsonl";
  struct Case {
    const char* Name;
    std::function<void(const std::string& session)> Between;  // while no daemon runs
    std::string Head;  // the store head the restart's write continues
    bool Trusted;
    bool FileAsWritten = false;  // the session file itself is what the write left
  };
  const Case cases[] = {
      {"nothing changed", [](const std::string&) {}, "h1", true},
      {"an agent appended a row", [](const std::string& p) { AppendCodexRow(p); }, "h1", false},
      {"a copy of the thread was put into its day folder",
       [&](const std::string& p) { testing::WriteFileOrDie(copy, testing::ReadFileOrDie(p)); },
       "h1", false, true},
      {"the write was at another head", [](const std::string&) {}, "h0", false},
      {"the saved memory is an older build's",
       [&](const std::string&) {
         std::string data = testing::ReadFileOrDie(memory);
         for (const char* key : {"\"turns_chain_sha256\"", "\"store_head\""}) {
           const size_t k = data.find(key);
           ASSERT_NE(k, std::string::npos);
           data.replace(k, std::string_view(key).size(), "\"turns_sha256\"");
         }
         testing::WriteFileOrDie(memory, data);
       },
       "h1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = Planned();
    (void)::unlink(path.c_str());
    (void)::unlink(memory.c_str());
    ASSERT_NO_FATAL_FAILURE(WriteAndStop(at(turns, "h1"), memory));
    c.Between(path);
    const std::string before_write = testing::ReadFileOrDie(path);
    auto restarted = Run(memory);
    auto behind = restarted->ConversationSessionBehindWrite(art_, "main");
    if (c.Trusted) {
      ASSERT_TRUE(behind.has_value());
      EXPECT_EQ(behind->Path, path);
      EXPECT_EQ(behind->StoreHead, c.Head);
    } else if (behind && c.Head == "h1" && !c.FileAsWritten) {
      ADD_FAILURE() << "a write that no longer continues is offered";
    }
    const int64_t read_before = torvelin::testing::ProcessBytesRead();
    auto r = restarted->AppendConversationSessionTurns(
        art_, h2, adapter::SessionBehindWrite{path, c.Head}, {delta}, "claude-code");
    const int64_t read = torvelin::testing::ProcessBytesRead() - read_before;
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    if (!c.Trusted) {
      EXPECT_FALSE(r->has_value());
      EXPECT_EQ(testing::ReadFileOrDie(path), before_write);
      // The whole road writes the thread as before, and puts the older copy aside.
      auto whole = restarted->MaterializeConversationSessionReason(art_, at(more, "h2"), "x");
      ASSERT_TRUE(whole && whole->OK);
      EXPECT_FALSE(std::filesystem::exists(copy));
    } else {
      ASSERT_TRUE(r->has_value() && (*r)->OK);
      EXPECT_EQ((*r)->Path, path);
      // Of the 4 MiB rollout its last few KiB alone: the write it continues is known by them.
      EXPECT_LT(read, int64_t{32} << 10);
      EXPECT_EQ(restarted->ConversationSessionBehindWrite(art_, "main")->StoreHead, "h2");
      // The next whole write knows the file as its own: it reads only the tail again.
      auto next = more;
      next.emplace_back("user", "and again");
      want.push_back({"user", "and again"});
      const int64_t next_before = torvelin::testing::ProcessBytesRead();
      auto whole = restarted->MaterializeConversationSessionReason(art_, at(next, "h3"), "x");
      ASSERT_TRUE(whole && whole->OK);
      EXPECT_LT(torvelin::testing::ProcessBytesRead() - next_before, int64_t{1} << 20);
    }
    const std::string now = testing::ReadFileOrDie(path);
    ASSERT_TRUE(now.starts_with(before_write));
    std::vector<tcf::TextTurn> got = CodexSessionTurns(now, CodexThreadRef(now));
    EXPECT_EQ(got, c.Trusted ? want : std::vector<tcf::TextTurn>(want.begin(), want.begin() + 66));
    if (c.Trusted) want.pop_back();
  }
}

TEST_F(CodexSessionWriterTest, TheProjectHarvestTakesTheCwdOfItsOwnWritesFromTheWriter) {
  const std::string memory = root_ + "/.project-presence-codex.json";
  codex_.KeepPresenceMemoryIn(memory);
  const std::string home = codex_.HomeDir, forged = root_ + "/hxme";
  ASSERT_EQ(home.size(), forged.size());
  auto harvest = testutil::WalkedProjectDirs;
  // The header's cwd changed in place to another of its length, the file's node, size and
  // modification time kept: a walk that still reports the old cwd did not open the file.
  auto swap_cwd = [](const std::string& path, const std::string& from, const std::string& to) {
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string text = testing::ReadFileOrDie(path);
    const size_t at = text.find(R"("cwd":")" + from + "\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at + 7, from.size(), to);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    EXPECT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  };

  // Just created, and then appended to by this system: each time the walk knows the cwd.
  std::vector<std::pair<std::string, std::string>> turns{{"user", "q"}, {"assistant", "a"}};
  const std::string path = Write(Head(turns)).Path;
  for (int write = 0; write < 2; ++write) {
    SCOPED_TRACE(write == 0 ? "created" : "appended");
    swap_cwd(path, home, forged);
    EXPECT_EQ(harvest(codex_), std::set<std::string>{home});
    // The next start too, from what the walk saved.
    Adapter restarted;
    restarted.HomeDir = codex_.HomeDir;
    restarted.CodexHome.clear();
    restarted.KeepPresenceMemoryIn(memory);
    EXPECT_EQ(harvest(restarted), std::set<std::string>{home});
    swap_cwd(path, forged, home);
    turns.emplace_back("user", "more");
    turns.emplace_back("assistant", "done");
    ASSERT_TRUE(Write(Head(turns)).OK);
  }
  // A row Codex appended since: the walk opens the rollout again.
  AppendCodexRow(path);
  swap_cwd(path, home, forged);
  EXPECT_EQ(harvest(codex_), std::set<std::string>{forged});

  // Created by the streamed whole write of a long thread: known as well.
  ASSERT_TRUE(std::filesystem::remove(path));
  const std::vector<tcf::ConversationEvent> events{Turn("user", "q"), Turn("assistant", "a")};
  const adapter::ConversationEventPass pass =
      [&](const std::function<base::Error(tcf::ConversationEvent&&)>& each) {
        for (tcf::ConversationEvent e : events) TV_TRY_ERR(each(std::move(e)));
        return base::Error{};
      };
  tcf::Event head = Head({});
  head.MaterializedConversation.reset();
  auto streamed = codex_.MaterializeConversationSessionStreamed(art_, head, "claude-code", pass);
  ASSERT_TRUE(streamed && *streamed && (**streamed).OK);
  ASSERT_EQ((**streamed).Path, path);
  swap_cwd(path, home, forged);
  EXPECT_EQ(harvest(codex_), std::set<std::string>{home});
}

TEST_F(CodexSessionWriterTest, QuarantinesOlderPrefixCopies) {
  std::vector<tcf::TextTurn> two{{"user", "a"}, {"assistant", "b"}};
  std::string dir = root_ + "/home/.codex/sessions/2024/05/01";
  ASSERT_FALSE(base::MkdirAll(dir, 0755));
  auto older = [&](const std::string& hhmmss, const std::vector<tcf::TextTurn>& turns) {
    std::string p = dir + "/rollout-2024-05-01T" + hhmmss + "-" + kThread + ".jsonl";
    testing::WriteFileOrDie(p, TranscodeToCodexRollout(turns, kThread, kThread, "main", "/", "x",
                                                       art_.CreatedAt, "openai"));
    return p;
  };
  std::string prefix = older("08-00-00", two);
  std::vector<tcf::TextTurn> extra = two;
  extra.push_back({"user", "not in the thread"});
  std::string ahead = older("07-00-00", extra);
  std::string unrelated_name = dir + "/rollout-2024-05-01T06-00-00-other.jsonl";
  testing::WriteFileOrDie(
      unrelated_name,
      TranscodeToCodexRollout(two, kThread, kThread, "main", "/", "x", art_.CreatedAt, "openai"));

  // Another thread's prefix copy, named after its own session: its header names another thread.
  const std::string other_thread = "0190a0a0-0000-7000-8000-00000000beef";
  std::string other_name = dir + "/rollout-2024-05-01T05-00-00-" + other_thread + ".jsonl";
  testing::WriteFileOrDie(other_name,
                          TranscodeToCodexRollout(two, other_thread, other_thread, "main", "/", "x",
                                                  art_.CreatedAt, "openai"));

  ASSERT_TRUE(Write(Head({{"user", "a"}, {"assistant", "b"}, {"user", "c"}})).OK);
  std::string qdir = codex_.CodexQuarantineDir(kThread, "main");
  EXPECT_EQ(base::filepath::Dir(qdir), root_ + "/home/.torvelin/quarantine/codex-conversations");
  EXPECT_EQ(base::filepath::Base(qdir).size(), 16u);
  EXPECT_NE(::access(prefix.c_str(), F_OK), 0);
  EXPECT_EQ(::access((qdir + "/" + base::filepath::Base(prefix)).c_str(), F_OK), 0);
  EXPECT_EQ(::access(ahead.c_str(), F_OK), 0);           // holds a turn the thread lacks
  EXPECT_EQ(::access(unrelated_name.c_str(), F_OK), 0);  // name does not end in its own id
  EXPECT_EQ(::access(other_name.c_str(), F_OK), 0);      // another thread's copy
  struct stat st;
  ASSERT_EQ(::stat(qdir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The headers of settled rollouts are remembered; one rewritten since is read again. A file
  // named after this thread first holds another thread's copy, then this thread's older copy.
  auto settle = [](const std::string& p, int minutes_ago) {
    timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= minutes_ago * 60;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  };
  std::string reused = dir + "/rollout-2024-05-01T04-00-00-" + kThread + ".jsonl";
  testing::WriteFileOrDie(reused, TranscodeToCodexRollout(two, other_thread, other_thread, "main",
                                                          "/", "x", art_.CreatedAt, "openai"));
  settle(reused, 60);
  ASSERT_TRUE(Write(Head({{"user", "a"}, {"assistant", "b"}, {"user", "c"}, {"user", "d"}})).OK);
  EXPECT_EQ(::access(reused.c_str(), F_OK), 0);
  testing::WriteFileOrDie(reused, TranscodeToCodexRollout(two, kThread, kThread, "main", "/", "x",
                                                          art_.CreatedAt, "openai"));
  settle(reused, 30);
  ASSERT_TRUE(
      Write(Head({{"user", "a"}, {"assistant", "b"}, {"user", "c"}, {"user", "d"}, {"user", "e"}}))
          .OK);
  EXPECT_NE(::access(reused.c_str(), F_OK), 0);
  EXPECT_EQ(::access((qdir + "/" + base::filepath::Base(reused)).c_str(), F_OK), 0);
}

// The duplicate check after each write looks at the rollouts of the day folder that changed since
// the previous write, not at every rollout there (a first start writes every conversation into
// today's folder); where the folder is not watched it looks at each, with the same result.
TEST_F(CodexSessionWriterTest, TheDuplicateCheckLooksAtWhatChangedInTheDayFolder) {
  const std::string other_thread = "0190a0a0-0000-7000-8000-00000000beef";
  const std::vector<tcf::TextTurn> two{{"user", "a"}, {"assistant", "b"}};
  std::vector<std::pair<std::string, std::string>> turns{{"user", "a"}, {"assistant", "b"}};
  for (bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    codex_.RolloutDays().UseFolderWatch(watched);
    // Each mode writes into a day folder of its own.
    art_.CreatedAt = base::Time::Unix(watched ? 1714554187 : 1714640587, 0);
    const std::string dir = base::filepath::Dir(Planned());
    ASSERT_FALSE(base::MkdirAll(dir, 0755));
    // Named after their day too: the quarantine folder is the thread's, in both modes.
    const std::string day = watched ? "rollout-2024-05-01T" : "rollout-2024-05-02T";
    auto put = [&](const std::string& name, const std::string& thread,
                   const std::vector<tcf::TextTurn>& t) {
      std::string p = dir + "/" + day + name + ".jsonl";
      testing::WriteFileOrDie(p, TranscodeToCodexRollout(t, thread, thread, "main", "/", "x",
                                                         art_.CreatedAt, "openai"));
      return p;
    };
    auto quarantined = [&](const std::string& p) {
      return ::access(p.c_str(), F_OK) != 0 &&
             ::access((codex_.CodexQuarantineDir(kThread, "main") + "/" + base::filepath::Base(p))
                          .c_str(),
                      F_OK) == 0;
    };
    // Rollouts of other threads, which every write used to look at again.
    std::vector<std::string> others;
    for (int i = 0; i < 30; ++i) {
      const std::string id = "0190a0a0-0000-7000-8000-0000000000" + std::to_string(10 + i);
      others.push_back(put("01-00-" + std::to_string(10 + i) + "-" + id, id, two));
    }
    const std::string dup = put("08-00-00-" + std::string(kThread), kThread, two);
    std::vector<tcf::TextTurn> ahead_turns = two;
    ahead_turns.push_back({"user", "not in the thread"});
    const std::string ahead = put("07-00-00-" + std::string(kThread), kThread, ahead_turns);
    // Named after this thread, holding another thread's copy at first.
    const std::string reused = put("04-00-00-" + std::string(kThread), other_thread, two);

    const uint64_t listings = codex_.RolloutDays().Listings();
    turns.push_back({"user", "c"});
    ASSERT_TRUE(Write(Head(turns)).OK);
    EXPECT_TRUE(quarantined(dup));
    EXPECT_EQ(::access(ahead.c_str(), F_OK), 0);   // holds a turn the thread lacks
    EXPECT_EQ(::access(reused.c_str(), F_OK), 0);  // another thread's copy
    for (const auto& p : others) EXPECT_EQ(::access(p.c_str(), F_OK), 0) << p;

    // Changed since the folder was looked at: the copy named after this thread now holds this
    // thread's older turns; one removed; a new prefix copy put beside them.
    put("04-00-00-" + std::string(kThread), kThread, two);
    ASSERT_EQ(::unlink(ahead.c_str()), 0);
    const std::string added = put("03-00-00-" + std::string(kThread), kThread, two);
    const uint64_t reads = codex_.RolloutDays().HeaderReads();
    turns.push_back({"user", "d"});
    ASSERT_TRUE(Write(Head(turns)).OK);
    EXPECT_TRUE(quarantined(reused));
    EXPECT_TRUE(quarantined(added));
    for (const auto& p : others) EXPECT_EQ(::access(p.c_str(), F_OK), 0) << p;
    if (watched) {
      // The two files put there and the write's own rollout; nothing listed again.
      EXPECT_LE(codex_.RolloutDays().HeaderReads() - reads, 3u);
      EXPECT_EQ(codex_.RolloutDays().Listings(), listings + 1);
    }

    // The folder replaced by another one holding a prefix copy: its rollouts are looked at anew.
    ASSERT_EQ(::rename(dir.c_str(), (dir + ".old").c_str()), 0);
    ASSERT_FALSE(base::MkdirAll(dir, 0755));
    const std::string fresh = put("02-00-00-" + std::string(kThread), kThread, two);
    turns.push_back({"user", "e"});
    ASSERT_TRUE(Write(Head(turns)).OK);
    EXPECT_TRUE(quarantined(fresh));
    if (watched) {
      EXPECT_EQ(codex_.RolloutDays().Listings(), listings + 2);
    }
    turns.resize(2);
  }
}

// After every successful write, also one that wrote nothing, the thread is registered with the
// app server under its display title. A thread file made here is named in Codex's session index
// (which Codex's thread list reads for a thread it has no title of its own for) instead of
// through the command line's app server; an index it cannot write leaves that server to it.
TEST_F(CodexSessionWriterTest, RegistersTheWrittenThread) {
  struct Call {
    std::string Exe, Home, ID, Cwd, Title;
  };
  std::vector<Call> calls;
  codex_.FindAppServerExecutables = [](const std::string&) {
    return std::vector<std::string>{"desktop"};
  };
  codex_.FindCLIAppServerExecutables = [](const std::string&) {
    return std::vector<std::string>{"cli"};
  };
  codex_.RegisterAppServerThread = [&](const base::Context&, const std::string& exe,
                                       const std::string& home, const std::string& id,
                                       const std::string& cwd, const std::string& title) {
    calls.push_back({exe, home, id, cwd, title});
    return base::NewError("not this one");
  };
  base::FakeClock clock(base::Time::Unix(1798560000, 5));
  codex_.SessionClock = &clock;
  const std::string home = codex_.HomeDir + "/.codex";
  const std::string index = home + "/session_index.jsonl";
  ASSERT_FALSE(base::MkdirAll(home, 0755));
  testing::WriteFileOrDie(index, "{\"id\":\"other\",\"thread_name\":\"Codex's own\"}\n");
  ASSERT_TRUE(Write(Head({{"user", "  First   question "}, {"assistant", "a"}})).OK);
  ASSERT_TRUE(Write(Head({{"user", "First   question"}, {"assistant", "a"}})).OK);
  art_.Name = "Named thread";
  ASSERT_TRUE(Write(Head({{"user", "First   question"}}, "Feature X")).OK);
  const std::string branch_id = CodexSessionID(kThread, "feature-x");
  ASSERT_EQ(calls.size(), 3u);
  // Named after the agent it came from: Codex lists a title equal to the first prompt unnamed.
  EXPECT_EQ(calls[0].Exe + calls[0].Home + calls[0].ID + calls[0].Cwd + calls[0].Title,
            "desktop" + home + kThread + codex_.HomeDir + "↪ Claude-code: First question");
  EXPECT_EQ(calls[1].Exe + calls[1].Title, "desktop↪ Claude-code: First question");
  EXPECT_EQ(calls[2].Exe + calls[2].ID + calls[2].Title,
            "desktop" + branch_id + "[feature-x] Named thread");
  EXPECT_EQ(testing::ReadFileOrDie(index),
            "{\"id\":\"other\",\"thread_name\":\"Codex's own\"}\n"
            "{\"id\":\"" +
                std::string(kThread) +
                "\",\"thread_name\":\"↪ Claude-code: First question\",\"updated_at\":"
                "\"2026-12-29T16:00:00.000000005Z\"}\n"
                "{\"id\":\"" +
                branch_id +
                "\",\"thread_name\":\"[feature-x] Named thread\",\"updated_at\":"
                "\"2026-12-29T16:00:00.000000005Z\"}\n");

  // An index that is a link is left as it is: the new thread is named through the app servers.
  calls.clear();
  ASSERT_EQ(::unlink(index.c_str()), 0);
  testing::WriteFileOrDie(codex_.HomeDir + "/elsewhere", "");
  ASSERT_EQ(::symlink((codex_.HomeDir + "/elsewhere").c_str(), index.c_str()), 0);
  ASSERT_TRUE(Write(Head({{"user", "Second"}}, "Other branch")).OK);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Exe + calls[1].Exe, "desktopcli");
  EXPECT_EQ(testing::ReadFileOrDie(codex_.HomeDir + "/elsewhere"), "");
}

TEST(CodexSessionIDs, DerivedIdentifiers) {
  std::string id = DeterministicCodexID("s", 7);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id, DeterministicCodexID("s", 7));
  EXPECT_NE(id, DeterministicCodexID("s", 8));
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
  EXPECT_EQ(CodexSessionID(kThread, "main"), kThread);
  EXPECT_EQ(NormalizeCodexBranchID(""), "main");
  EXPECT_EQ(NormalizeCodexBranchID("Feature X"), "feature-x");
  EXPECT_EQ(NormalizeCodexBranchID("///"), "main");
  // Two user turns in a row each get their task; a leading assistant turn gets its two rows.
  std::string text = TranscodeCodexTurnAppend(
      {{"assistant", "first"}, {"user", "u1"}, {"user", "u2"}, {"assistant", "a"}}, "sid", 3,
      base::Time::Unix(0, 5));
  std::vector<std::string> kinds;
  ScanRows(text, true, [&](const RawCodexRow& row, size_t) {
    EXPECT_EQ(row.Timestamp, "1970-01-01T00:00:00.000000005Z");
    auto v = base::ParseJson(row.Payload.Bytes);
    kinds.push_back(v->Find("type")->AsString());
    return true;
  });
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"message", "agent_message", "task_started", "user_message",
                                      "message", "task_complete", "task_started", "user_message",
                                      "message", "message", "agent_message", "task_complete"}));
  EXPECT_NE(text.find(DeterministicCodexID("sid", 4)), std::string::npos);
  EXPECT_NE(text.find(DeterministicCodexID("sid", 5)), std::string::npos);
}

}  // namespace
}  // namespace torvelin::adapter::codex

namespace torvelin::adapter::codex {
namespace {

tcf::ConversationEvent Other(std::string type, std::string branch = "") {
  tcf::ConversationEvent e;
  e.Type = std::move(type);
  e.Role = "assistant";
  e.CallID = "call_1";
  e.ToolName = "Read";
  e.Input = base::RawJSON{R"({"file_path":"/w/a.cc"})"};
  e.Content = {tcf::ContentBlock{"text", "tool output", ""}};
  e.BranchID = std::move(branch);
  return e;
}

// Passes over events, each handed on alone; the second and later passes may give other events.
struct EventPasses {
  std::vector<tcf::ConversationEvent> First, Later;
  int Passes = 0;
  adapter::ConversationEventPass Pass() {
    return [this](const std::function<base::Error(tcf::ConversationEvent&&)>& each) {
      const auto& events = Passes++ == 0 || Later.empty() ? First : Later;
      for (tcf::ConversationEvent e : events) TV_TRY_ERR(each(std::move(e)));
      return base::Error{};
    };
  }
};

tcf::Event HeadOf(const std::vector<tcf::ConversationEvent>& events) {
  tcf::Event head = Head({});
  head.Hash = "h1";
  auto payload = std::make_shared<tcf::ConversationPayload>();
  payload->Format = tcf::kFormatConversationV1;
  payload->Events = events;
  head.MaterializedConversation = std::move(payload);
  return head;
}

class StreamedWriteTest : public CodexSessionWriterTest {
 protected:
  base::Result<std::optional<adapter::SessionAnswer>> Streamed(
      const std::vector<tcf::ConversationEvent>& events, Adapter* by = nullptr) {
    EventPasses passes{events, {}};
    tcf::Event head = HeadOf({});
    head.MaterializedConversation.reset();
    return (by != nullptr ? *by : codex_)
        .MaterializeConversationSessionStreamed(art_, head, "claude-code", passes.Pass());
  }
};

// The streamed whole write gives the whole write's bytes, and leaves what the next append needs:
// the rows appended behind it, by the next whole write or after a restart by the turns of the
// deltas since the store head it presented, are those appended behind the whole write, read from
// its tail.
TEST_F(StreamedWriteTest, GivesTheWholeWritesBytesAndTail) {
  using tcf::ConversationEvent;
  struct Case {
    const char* Name;
    std::vector<ConversationEvent> Events;
  };
  std::vector<ConversationEvent> long_thread;
  for (int i = 0; i < 48; ++i) {
    long_thread.push_back(Turn(i % 2 ? "assistant" : "user", std::string(64 << 10, 'a' + i % 26)));
  }
  const Case cases[] = {
      {"long", long_thread},
      {"plain",
       {Turn("user", "Fix <the> build"), Turn("assistant", "Done."), Turn("user", "and tests"),
        Turn("assistant", "Both."), Turn("assistant", "Also lint.")}},
      {"with tool use",
       {Turn("user", "read a.cc"), Other("tool_use"), Other("tool_result"),
        Turn("user", "<environment_context>hidden</environment_context>"), Turn("assistant", " "),
        Turn("assistant", "It reads a file.")}},
      {"with a branch point",
       {Turn("user", "one"), Turn("assistant", "two"), Other("branch_point", "b-1"),
        Turn("user", "three"), Other("merge", "b-1")}},
      {"one turn", {Turn("assistant", "alone")}},
      {"empty", {Other("tool_use")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<ConversationEvent> grown = c.Events;
    grown.push_back(Turn("user", "one more"));
    grown.push_back(Turn("assistant", "Updated."));

    adapter::SessionAnswer whole = Write(HeadOf(c.Events));
    const bool empty = whole.Path.empty();
    std::string whole_bytes, whole_grown;
    std::optional<adapter::SessionBehindWrite> whole_behind;
    if (!empty) {
      whole_bytes = testing::ReadFileOrDie(whole.Path);
      whole_behind = codex_.ConversationSessionBehindWrite(art_, "main");
      ASSERT_TRUE(Write(HeadOf(grown)).OK);
      whole_grown = testing::ReadFileOrDie(whole.Path);
      std::filesystem::remove(whole.Path);
    }
    ASSERT_EQ(whole_behind.has_value(), !empty);

    tcf::ConversationPayload delta;
    delta.Format = tcf::kFormatConversationDeltaV1;
    delta.Events = {grown.end() - 2, grown.end()};
    tcf::Event h2 = Head({});
    h2.Hash = "h2";
    const std::string memory = root_ + "/.session-writes-codex.json";
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(restart ? "the deltas after a restart" : "the next whole write");
      (void)::unlink(memory.c_str());
      auto run = Run(memory);
      auto streamed = Streamed(c.Events, run.get());
      ASSERT_TRUE(streamed.has_value()) << streamed.error().Message();
      if (empty) {
        EXPECT_FALSE(streamed->has_value()) << "no turns: left to the whole road's decline";
        EXPECT_FALSE(std::filesystem::exists(Planned()));
        break;
      }
      ASSERT_TRUE(streamed->has_value());
      EXPECT_TRUE((*streamed)->OK);
      ASSERT_EQ((*streamed)->Path, whole.Path);
      EXPECT_EQ(testing::ReadFileOrDie(whole.Path), whole_bytes);
      auto reported = run->LastSessionWrite(whole.Path);
      ASSERT_TRUE(reported.has_value());
      EXPECT_TRUE(reported->Created);
      EXPECT_EQ(reported->Size, static_cast<int64_t>(whole_bytes.size()));
      auto behind = run->ConversationSessionBehindWrite(art_, "main");
      ASSERT_TRUE(behind.has_value()) << "the store head it presented is remembered";
      EXPECT_EQ(behind->Path, whole_behind->Path);
      EXPECT_EQ(behind->StoreHead, whole_behind->StoreHead);

      const int64_t before = torvelin::testing::ProcessBytesRead();
      if (restart) {
        ASSERT_FALSE(run->SaveSessionWrites());
        run = Run(memory);
        auto appended = run->AppendConversationSessionTurns(
            art_, h2, *run->ConversationSessionBehindWrite(art_, "main"), {delta}, "claude-code");
        ASSERT_TRUE(appended.has_value()) << appended.error().Message();
        ASSERT_TRUE(appended->has_value()) << "the tail road takes it";
        EXPECT_TRUE((*appended)->OK);
      } else {
        auto next = run->MaterializeConversationSessionReason(art_, HeadOf(grown), "claude-code");
        ASSERT_TRUE(next && next->OK);
      }
      if (whole_bytes.size() > size_t{4} << 20) {
        EXPECT_LT(torvelin::testing::ProcessBytesRead() - before, int64_t{1} << 20)
            << "appended behind the remembered tail";
      }
      EXPECT_EQ(testing::ReadFileOrDie(whole.Path), whole_grown);
      std::filesystem::remove(whole.Path);
    }
  }
}

// The rows go out in pieces of whole rows while the turns pass: what is held at once is one
// piece, however long the thread; the text is TranscodeToCodexRollout's.
TEST(CodexStreamedRollout, IsHandedOnInPiecesOfWholeRows) {
  EventPasses passes;
  std::vector<tcf::TextTurn> turns;
  for (int i = 0; i < 3000; ++i) {
    const std::string role = i % 3 == 2 ? "assistant" : (i % 3 == 0 ? "user" : "assistant");
    const std::string text = "turn " + std::to_string(i) + " " + std::string(900, 'a' + i % 26);
    passes.First.push_back(Turn(role, text));
    turns.push_back({role, text});
  }
  const base::Time start = base::Time::Unix(1714554187, 0);
  auto summary = SummarizeCodexTurns(passes.Pass());
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->Count, 3000);
  EXPECT_EQ(summary->TurnsHash, adapter::ConversationTurnsHash(turns));
  EXPECT_EQ(summary->Digest, CodexTurnsDigest(turns, turns.size()));
  const std::string want =
      TranscodeToCodexRollout(turns, "sid", kThread, "main", "/w", "claude-code", start, "openai");
  std::string got;
  size_t pieces = 0, largest = 0;
  base::Error err = StreamCodexRollout(passes.Pass(), *summary, "sid", kThread, "main", "/w",
                                       "claude-code", start, "openai", [&](std::string_view piece) {
                                         ++pieces;
                                         largest = std::max(largest, piece.size());
                                         EXPECT_TRUE(piece.ends_with('\n'));
                                         got.append(piece);
                                         return base::Error{};
                                       });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got, want);
  EXPECT_GT(want.size(), size_t{5} << 20);
  EXPECT_GT(pieces, 20u);
  EXPECT_LE(largest, (size_t{256} << 10) + (8 << 10));

  // A second pass that gives other turns than the first writes nothing usable.
  passes.Later = passes.First;
  passes.Later.pop_back();
  err = StreamCodexRollout(passes.Pass(), *summary, "sid", kThread, "main", "/w", "claude-code",
                           start, "openai", [](std::string_view) { return base::Error{}; });
  EXPECT_TRUE(base::Is(err, ErrCodexSessionChanged)) << err.Message();
}

// Whatever the streamed road cannot take it leaves untouched to the whole road, which then
// writes it as before.
TEST_F(StreamedWriteTest, LeavesWhatItCannotTakeToTheWholeRoad) {
  const std::vector<tcf::ConversationEvent> events = {Turn("user", "hi"), Turn("assistant", "yo")};
  std::vector<tcf::ConversationEvent> grown = events;
  grown.push_back(Turn("user", "more"));
  const std::string day = base::filepath::Dir(Planned());

  // The session exists already: the whole road compares it with the turns.
  ASSERT_TRUE(Write(HeadOf(events)).OK);
  const std::string written = testing::ReadFileOrDie(Planned());
  auto existing = Streamed(grown);
  ASSERT_TRUE(existing.has_value());
  EXPECT_FALSE(existing->has_value());
  EXPECT_EQ(testing::ReadFileOrDie(Planned()), written);
  ASSERT_TRUE(Write(HeadOf(grown)).OK);
  EXPECT_EQ(CodexSessionTurns(testing::ReadFileOrDie(Planned()), CodexThreadRef(written)).size(),
            3u);

  // An older copy of the thread lies in the day folder: the whole road puts it aside.
  const std::string copy =
      day + "/rollout-2024-05-01T09-03-07-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
  std::filesystem::rename(Planned(), copy);
  auto beside_copy = Streamed(grown);
  ASSERT_TRUE(beside_copy.has_value());
  EXPECT_FALSE(beside_copy->has_value());
  EXPECT_FALSE(std::filesystem::exists(Planned()));
  std::filesystem::remove(copy);

  // A second pass unlike the first: nothing is left behind, not even a temporary file.
  EventPasses changing{grown, events};
  tcf::Event head = Head({});
  head.MaterializedConversation.reset();
  auto changed = codex_.MaterializeConversationSessionStreamed(art_, head, "x", changing.Pass());
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(changed->has_value());
  EXPECT_EQ(changing.Passes, 2);
  EXPECT_TRUE(std::filesystem::is_empty(day));

  // The thread's own Codex rollout is written back into that file by the whole road alone.
  art_.SourcePath = copy;
  testing::WriteFileOrDie(copy, written);
  auto own = codex_.StreamedConversationSessionPath(art_, head);
  ASSERT_TRUE(own.has_value());
  EXPECT_FALSE(own->has_value());
  auto own_write = Streamed(grown);
  ASSERT_TRUE(own_write.has_value());
  EXPECT_FALSE(own_write->has_value());
}

// After a restart, a log that ends in a full state (a title change, the whole list given again)
// continues the last write from passes over that state: when its first turns are exactly those
// the file holds, the turns behind them are appended as the whole road appends them, the file's
// tail alone read. Anything else writes nothing and the whole road decides as before.
TEST_F(StreamedWriteTest, AFullStateThatContinuesItsWriteIsAppendedFromItsPasses) {
  using tcf::ConversationEvent;
  std::vector<ConversationEvent> written{Turn("user", "Fix the build")};
  for (int i = 1; i < 64; ++i) {
    written.push_back(Turn(i % 2 ? "assistant" : "user", std::string(64 << 10, 'a' + i % 26)));
  }
  std::vector<ConversationEvent> grown = written;
  grown.push_back(Other("tool_use"));
  grown.push_back(Turn("user", "one more"));
  grown.push_back(Turn("assistant", "Updated."));
  std::vector<ConversationEvent> changed = grown;
  changed[5] = Turn("user", "said otherwise");
  const std::vector<ConversationEvent> fewer(written.begin(), written.end() - 2);
  std::vector<ConversationEvent> between = grown;  // another device's turn among the written ones
  between.insert(between.begin() + 3, Turn("user", "from the other device"));
  const std::string copy = base::filepath::Dir(Planned()) + "/rollout-2024-05-01T08-00-00-" +
                           std::string(kThread) + ".jsonl";
  struct Case {
    const char* Name;
    std::vector<ConversationEvent> State;
    bool Taken;
    bool Copy = false;  // a copy of the written thread put beside it meanwhile
  };
  const Case cases[] = {
      {"the same turns (a title change)", written, true},
      {"the whole list with turns more", grown, true},
      {"a turn written differs", changed, false},
      {"fewer turns than written", fewer, false},
      {"another device's turn among the written ones", between, false},
      {"a copy of the thread beside it", grown, false, true},
  };
  const std::string memory = root_ + "/.session-writes-codex.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = Planned();
    (void)::unlink(path.c_str());
    (void)::unlink(memory.c_str());
    // What the whole road makes of the state after a restart, then the same start again.
    std::string whole_text;
    for (const bool whole : {true, false}) {
      (void)::unlink(path.c_str());
      (void)::unlink(memory.c_str());
      std::filesystem::remove_all(codex_.CodexQuarantineDir(kThread, "main"));
      ASSERT_NO_FATAL_FAILURE(WriteAndStop(HeadOf(written), memory));
      if (c.Copy) testing::WriteFileOrDie(copy, testing::ReadFileOrDie(path));
      if (!whole) break;
      ASSERT_TRUE(Run(memory)->MaterializeConversationSessionReason(art_, HeadOf(c.State), "x"));
      whole_text = testing::ReadFileOrDie(path);
    }
    const std::string before = testing::ReadFileOrDie(path);
    auto restarted = Run(memory);
    auto behind = restarted->ConversationSessionBehindWrite(art_, "main");
    ASSERT_TRUE(behind.has_value());
    EventPasses passes{c.State, {}};
    tcf::Event head = HeadOf({});
    head.Hash = "h2";
    head.MaterializedConversation.reset();
    const int64_t read_before = torvelin::testing::ProcessBytesRead();
    auto r = restarted->AppendConversationSessionStateTurns(art_, head, *behind, passes.Pass(),
                                                            "claude-code");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(passes.Passes, c.Copy ? 0 : 1);
    if (!c.Taken) {
      EXPECT_FALSE(r->has_value());
      EXPECT_EQ(testing::ReadFileOrDie(path), before);
      // The whole road then writes what it wrote from the same start.
      ASSERT_TRUE(restarted->MaterializeConversationSessionReason(art_, HeadOf(c.State), "x"));
      EXPECT_EQ(testing::ReadFileOrDie(path), whole_text);
      if (c.Copy) {
        EXPECT_FALSE(std::filesystem::exists(copy));
      }
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_TRUE((*r)->OK);
    EXPECT_LT(torvelin::testing::ProcessBytesRead() - read_before, int64_t{1} << 20);
    EXPECT_EQ(testing::ReadFileOrDie(path), whole_text);
    EXPECT_EQ(restarted->ConversationSessionBehindWrite(art_, "main")->StoreHead, "h2");
  }
}

}  // namespace
}  // namespace torvelin::adapter::codex
