#include "internal/adapter/codex/adapter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <limits>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/codex/encode_cache.h"
#include "internal/adapter/codex/rollout.h"
#include "internal/adapter/context_values.h"
#include "internal/adapter/conversation_events.h"
#include "internal/adapter/errors.h"
#include "internal/atomicfile/concurrent_writer_test_util.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/platform/fault_sys_calls.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/core/event_hash.h"

namespace torvelin::adapter::codex {
namespace {

const char kFixtureName[] = "rollout-2025-09-14T10-02-11-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
const char kSessionID[] = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

std::string Row(std::string_view type, std::string_view payload) {
  return fmt::format(R"({{"timestamp":"2025-01-01T00:00:00Z","type":"{}","payload":{}}})", type,
                     payload) +
         "\n";
}
std::string Msg(std::string_view role, std::string_view text, std::string_view phase = "") {
  return Row("response_item",
             fmt::format(R"({{"type":"message","role":"{}",{}"content":[{{"type":"{}","text":"{}"}}]}})",
                         role, phase.empty() ? "" : fmt::format(R"("phase":"{}",)", phase),
                         role == "assistant" ? "output_text" : "input_text", text));
}

base::Error AppendFile(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return base::NewError("open for append failed");
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = std::fclose(f) == 0 && ok;
  return ok ? base::Error() : base::NewError("append failed");
}

// The rollout kFixtureName holding data, in a home of its own under dir.
std::string WriteRolloutIn(const std::string& dir, const std::string& data) {
  std::string sessions = dir + "/home/.codex/sessions/2025/09/14";
  EXPECT_FALSE(base::MkdirAll(sessions, 0755));
  std::string path = sessions + "/" + kFixtureName;
  testing::WriteFileOrDie(path, data);
  return path;
}

// An adapter of the daemon's kind for the home under dir.
void DaemonAdapterIn(Adapter& codex, const std::string& dir) {
  codex.HomeDir = dir + "/home";
  codex.CodexHome.clear();
  codex.CanonicalConversations = true;
  codex.SetDeviceID("dev-1");
}

class CodexAdapterTest : public adapter::testutil::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    codex_.HomeDir = root_ + "/home";
    codex_.CodexHome.clear();
    codex_.CanonicalConversations = true;
    codex_.SetDeviceID("dev-1");
  }
  std::string Session(const std::string& name, const std::string& data) {
    return Put("home/.codex/sessions/2025/09/14/" + name, data);
  }
  std::vector<std::string> TurnTexts(const std::string& id) {
    auto head = tcf::MaterializedConversationHeadFromStore(*store_, id);
    EXPECT_TRUE(head.has_value() && head->Found);
    std::vector<std::string> out;
    if (!head) return out;
    for (const auto& e : head->Payload.Events) out.push_back(e.Role + ":" + ContentToText(e.Content));
    return out;
  }

  Adapter codex_;
  base::Context ctx_ = base::Background();
};

TEST_F(CodexAdapterTest, ClaimsOnlyCodexOwnFiles) {
  std::string cargo = Put("proj/Cargo.toml", "[package]\nname = \"x\"\n");
  std::string stray = Put("proj/logs/events.jsonl", Msg("user", "hi"));
  std::string notes = Put("proj/docs/notes.md", "x");
  std::string upper = Put("proj/.codex/config.TOML", "");
  for (const std::string& p : {cargo, stray, notes, upper}) {
    SCOPED_TRACE(p);
    auto r = codex_.Import(ctx_, *store_, p);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), adapter::ErrFileNotHandled));
  }
  EXPECT_TRUE(codex_.IsCodexConfigPath(root_ + "/proj/.codex/config.toml"));
  EXPECT_TRUE(codex_.IsCodexConfigPath(root_ + "/home/.codex/config.toml"));
  EXPECT_FALSE(codex_.IsCodexConfigPath(root_ + "/proj/config.toml"));
  EXPECT_FALSE(codex_.IsRolloutPath(root_ + "/home/.codex/session_index.jsonl"));
  EXPECT_TRUE(codex_.IsRolloutPath(root_ + "/home/.codex/sessions/2025/01/01/rollout-x.jsonl"));
  // Nothing was committed for any of them.
  auto all = store_->ListArtifacts(tcf::kKindTool);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  auto convs = store_->ListArtifacts(tcf::kKindConversation);
  ASSERT_TRUE(convs.has_value());
  EXPECT_TRUE(convs->empty());
  // $CODEX_HOME moves every Codex path.
  codex_.CodexHome = root_ + "/elsewhere";
  EXPECT_TRUE(codex_.IsRolloutPath(root_ + "/elsewhere/sessions/a/rollout-x.jsonl"));
  EXPECT_FALSE(codex_.IsRolloutPath(root_ + "/home/.codex/sessions/a/rollout-x.jsonl"));
}

TEST_F(CodexAdapterTest, ImportsRealShapedRolloutWithTitleAndStaysIncremental) {
  std::string data = testing::ReadFileOrDie(TV_TESTDATA_DIR "/" + std::string(kFixtureName));
  std::string path = Session(kFixtureName, data);
  Put("home/.codex/session_index.jsonl",
      fmt::format("{{\"id\":\"{0}\",\"thread_name\":\"Old name\"}}\nnot json\n"
                  "{{\"id\":\"{0}\",\"thread_name\":\"Fix the  build\"}}\n",
                  kSessionID));
  auto ids = codex_.Import(ctx_, *store_, path);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  ASSERT_EQ(ids->size(), 1u);
  std::string id = (*ids)[0];
  EXPECT_EQ(TurnTexts(id),
            (std::vector<std::string>{"user:Why does the build fail?",
                                      "assistant:The Makefile had no `all` target; I added one.",
                                      "user:Thanks, now run the tests.",
                                      "assistant:All 12 tests pass."}));
  auto rec = store_->ReadArtifact(tcf::kKindConversation, id);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Name, "Fix the build");
  size_t events_before = Events(tcf::kKindConversation, id).size();

  // Unchanged: nothing appended, same id.
  auto again = codex_.Import(ctx_, *store_, path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *ids);
  EXPECT_EQ(Events(tcf::kKindConversation, id).size(), events_before);

  // Appended rows, the last one still being written: only the appended bytes are read, the
  // half row waits for the next pass.
  ConvEncodeStats before = codex_.ConversationCache().Stats();
  std::string more = Msg("user", "And the linter?") + Msg("assistant", "Clean.");
  std::string half = Msg("user", "one more");
  std::string partial = half.substr(0, half.size() - 1);  // no line feed yet
  base::Error err = AppendFile(path, more + partial);
  ASSERT_FALSE(err);
  ASSERT_TRUE(codex_.Import(ctx_, *store_, path).has_value());
  ConvEncodeStats after = codex_.ConversationCache().Stats();
  EXPECT_EQ(after.IncParses, before.IncParses + 1);
  EXPECT_EQ(after.FullParses, before.FullParses);
  EXPECT_EQ(after.IncBytes - before.IncBytes, more.size() + partial.size());
  std::vector<std::string> turns = TurnTexts(id);
  ASSERT_EQ(turns.size(), 6u);
  EXPECT_EQ(turns[5], "assistant:Clean.");

  ASSERT_FALSE(AppendFile(path, "\n"));
  ASSERT_TRUE(codex_.Import(ctx_, *store_, path).has_value());
  EXPECT_EQ(codex_.ConversationCache().Stats().IncBytes - after.IncBytes, 1u);
  turns = TurnTexts(id);
  ASSERT_EQ(turns.size(), 7u);
  EXPECT_EQ(turns[6], "user:one more");
}

// A rollout of several stretches of rows (the encode cache reads 1 MiB at a time): a first import
// that streams the rows appends the event the whole list gave, byte for byte but for the event's
// and artifact's identifiers and time; it leaves no list in the cache, and the next import (a
// row appended, read whole once) reaches the same conversation by the same payload.
TEST_F(CodexAdapterTest, AStreamedFirstImportAppendsWhatTheWholeListGave) {
  auto meta = [](bool generated) {
    return Row("session_meta",
               fmt::format(R"({{"id":"{}","cwd":"/w","cli_version":"{}"}})", kSessionID,
                           generated ? kGeneratedCliVersion : "0.39.0"));
  };
  auto turns = [](int from, int to) {
    std::string out;
    for (int t = from; t < to; ++t) {
      out += Msg("user", fmt::format("Why does <module {}> fail & \\\"where\\\"? {}", t,
                                     std::string(200, 'x')));
      out +=
          Row("response_item",
              fmt::format(
                  R"({{"type":"function_call","name":"shell","arguments":"{{}}","call_id":"c{}"}})",
                  t));
      out += Msg("assistant", "thinking aloud", "commentary");
      if (t % 5 == 0) out += Msg("assistant", kNoResponseRequested);
      out += Msg("assistant", fmt::format("Fixed module {} \u00e9.", t), "final_answer");
    }
    return out;
  };
  // About 2.6 MiB: three stretches.
  constexpr int kTurns = 3000;
  struct Case {
    const char* Name;
    std::string Data;
    size_t Events;  // a user and a final answer a turn, and a filler answer every fifth
  } cases[] = {
      {"plain", meta(false) + turns(0, kTurns), 2 * kTurns + kTurns / 5},
      // Filler answers are dropped from a generated session.
      {"generated", meta(true) + turns(0, kTurns), 2 * kTurns},
      // Told only behind the first stretch: the events before it wait for it.
      {"generated, told late", turns(0, 1500) + meta(true) + turns(1500, kTurns), 2 * kTurns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::TempDir dir;
    std::string path = WriteRolloutIn(dir.path(), c.Data);
    ASSERT_GT(c.Data.size(), 2 * ConvEncodeCache::kReadChunk);

    struct Road {
      std::unique_ptr<tcf::Store> Store;
      Adapter Codex;
      std::string ID;
    } streamed, whole;
    streamed.Codex.StreamedImportMinBytes = 0;
    whole.Codex.StreamedImportMinBytes = std::numeric_limits<int64_t>::max();
    for (Road* r : {&streamed, &whole}) {
      r->Store = std::make_unique<tcf::Store>(dir.path() + (r == &whole ? "/whole" : "/streamed"));
      ASSERT_FALSE(r->Store->Init());
      DaemonAdapterIn(r->Codex, dir.path());
      auto ids = r->Codex.Import(ctx_, *r->Store, path);
      ASSERT_TRUE(ids.has_value()) << ids.error().Message();
      ASSERT_EQ(ids->size(), 1u);
      r->ID = ids->front();
    }
    // Neither holds a copy of the list it imported: the conversation folds to exactly it.
    EXPECT_LT(streamed.Codex.ConversationCache().Stats().TotalBytes, 4096);
    EXPECT_LT(whole.Codex.ConversationCache().Stats().TotalBytes, 4096);

    auto logs = [&](Road& r) {
      auto events = r.Store->ReadEvents(tcf::kKindConversation, r.ID);
      EXPECT_TRUE(events.has_value());
      return events ? *events : std::vector<tcf::Event>{};
    };
    std::vector<tcf::Event> a = logs(streamed), b = logs(whole);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    auto folded = tcf::DecodeConversationPayload(b[0]);
    ASSERT_TRUE(folded.has_value());
    EXPECT_EQ(folded->Events.size(), c.Events);
    // The same event once its identifiers and time are the other's: the same hash and line.
    tcf::Event same = b[0];
    same.EventID = a[0].EventID;
    same.ArtifactID = a[0].ArtifactID;
    same.Timestamp = a[0].Timestamp;
    same.Hash.clear();
    auto hash = tcf::ComputeHash(same);
    ASSERT_TRUE(hash.has_value());
    same.Hash = *hash;
    EXPECT_EQ(a[0].Hash, same.Hash);
    // The streamed log holds that line as it stands.
    EXPECT_EQ(testing::ReadFileOrDie(dir.path() + "/streamed/" +
                                     tcf::EventsRel(tcf::kKindConversation, streamed.ID)),
              tcf::MarshalEvent(same).value_or("b") + "\n");

    ASSERT_FALSE(AppendFile(
        path, Msg("user", "And the linter?") + Msg("assistant", "Clean.", "final_answer")));
    for (Road* r : {&streamed, &whole}) {
      auto ids = r->Codex.Import(ctx_, *r->Store, path);
      ASSERT_TRUE(ids.has_value()) << ids.error().Message();
    }
    // Both read the appended rows alone.
    EXPECT_EQ(streamed.Codex.ConversationCache().Stats().FullParses, 1u);
    EXPECT_EQ(whole.Codex.ConversationCache().Stats().FullParses, 1u);
    a = logs(streamed);
    b = logs(whole);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(a[1].Payload.Bytes, b[1].Payload.Bytes);
  }
}

// Rows appended to a rollout whose conversation folds to exactly the events read so far import
// as one delta of their events: neither the earlier rows nor the conversation's long state line
// are read again, and no list is held, also after a restart (the position and match are saved
// with the adapter's session writes). A log written since, or a rollout changed other than by an
// append, takes the whole import, which reaches the same conversation.
TEST_F(CodexAdapterTest, AnAppendBehindTheStoreMatchReadsOnlyTheAppendedRows) {
  std::string rows;
  for (int t = 0; t < 2500; ++t) {
    rows += Msg("user", fmt::format("Why does module {} fail? {}", t, std::string(300, 'x')));
    rows += Msg("assistant", fmt::format("Fixed module {}.", t), "final_answer");
  }
  const std::string data =
      Row("session_meta", fmt::format(R"({{"id":"{}","cwd":"/w","cli_version":"0.39.0"}})",
                                      kSessionID)) +
      rows;
  const std::string more = Msg("user", "And the linter?") + Msg("assistant", "Clean.", "final_answer");
  enum class Meanwhile { kNothing, kRestart, kLogWritten, kFirstRowChanged };
  struct Case {
    const char* Name;
    bool Streamed;  // the first import streamed the rows (a long rollout)
    Meanwhile Then;
    bool Tail;  // the append imports from the match
  } cases[] = {
      {"streamed first import", true, Meanwhile::kNothing, true},
      {"whole first import", false, Meanwhile::kNothing, true},
      // The daemon stopped and started again: the position and match come from its saved file.
      {"streamed first import, restarted", true, Meanwhile::kRestart, true},
      {"whole first import, restarted", false, Meanwhile::kRestart, true},
      {"log written since", true, Meanwhile::kLogWritten, false},
      {"first row changed", false, Meanwhile::kFirstRowChanged, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::TempDir dir;
    std::string path = WriteRolloutIn(dir.path(), data);
    const std::string writes = dir.path() + "/codex-session-writes.json";
    auto store = std::make_unique<tcf::Store>(dir.path() + "/store");
    ASSERT_FALSE(store->Init());
    auto started = [&] {
      auto a = std::make_unique<Adapter>();
      DaemonAdapterIn(*a, dir.path());
      a->StreamedImportMinBytes = c.Streamed ? 0 : std::numeric_limits<int64_t>::max();
      a->KeepSessionWritesIn(writes);
      return a;
    };
    std::unique_ptr<Adapter> codex = started();
    auto ids = codex->Import(ctx_, *store, path);
    ASSERT_TRUE(ids.has_value()) << ids.error().Message();
    ASSERT_EQ(ids->size(), 1u);
    const std::string id = ids->front();

    const std::string log = dir.path() + "/store/" + tcf::EventsRel(tcf::kKindConversation, id);
    if (c.Then == Meanwhile::kRestart) {
      ASSERT_FALSE(codex->SaveSessionWrites());
      codex = started();
      store = std::make_unique<tcf::Store>(dir.path() + "/store");
    } else if (c.Then == Meanwhile::kLogWritten) {
      // Another writer's append as far as the log's stamp tells.
      struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
      ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
    } else if (c.Then == Meanwhile::kFirstRowChanged) {
      std::string changed = data;
      changed.replace(changed.find("0.39.0"), 6, "0.39.1");
      testing::WriteFileOrDie(path, changed);
    }
    ASSERT_FALSE(AppendFile(path, more));
    const ConvEncodeStats before = codex->ConversationCache().Stats();
    const int64_t read_before = torvelin::testing::ProcessBytesRead();
    ids = codex->Import(ctx_, *store, path);
    const int64_t read = torvelin::testing::ProcessBytesRead() - read_before;
    ASSERT_TRUE(ids.has_value()) << ids.error().Message();
    EXPECT_EQ(*ids, std::vector<std::string>{id});
    const ConvEncodeStats after = codex->ConversationCache().Stats();
    if (c.Tail) {
      EXPECT_EQ(after.FullParses, before.FullParses);
      EXPECT_EQ(after.IncBytes - before.IncBytes, more.size());
      // The rollout is about 2 MiB and the conversation's state line about as long.
      EXPECT_LT(read, static_cast<int64_t>(more.size()) + 65536);
    } else {
      EXPECT_EQ(after.FullParses, before.FullParses + 1);
    }
    EXPECT_LT(after.TotalBytes, 4096);

    auto events = store->ReadEvents(tcf::kKindConversation, id);
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(events->size(), 2u);
    auto delta = tcf::DecodeConversationPayload(events->back());
    ASSERT_TRUE(delta.has_value());
    EXPECT_EQ(delta->Format, tcf::kFormatConversationDeltaV1);
    // The conversation is the whole rollout's events, as a fresh reading gives them.
    ConvEncodeCache fresh;
    auto want = fresh.EncodeFile(path);
    ASSERT_TRUE(want.has_value());
    auto head = tcf::MaterializedConversationHeadFromStore(*store, id);
    ASSERT_TRUE(head.has_value() && head->Found);
    EXPECT_TRUE(adapter::ConversationEventsEqual(head->Payload.Events, *want));
    EXPECT_EQ(delta->Events.size(), 2u);
  }
}

TEST_F(CodexAdapterTest, InternalStampedAndUnreadySessions) {
  struct Case {
    std::string Name, Data;
    bool Internal;
  } cases[] = {
      {"subagent thread source", Row("session_meta", R"({"id":"a","thread_source":"subagent"})"), true},
      {"subagent source object", Row("session_meta", R"({"id":"a","source":{"subagent":"review"}})"), true},
      {"cli source", Row("session_meta", R"({"id":"a","source":"cli"})"), false},
      {"blank first line", "\n\r\n" + Row("session_meta", R"({"thread_source":"subagent"})"), true},
      {"event first", Row("event_msg", R"({"type":"x"})"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string p = Put("s/" + std::to_string(&c - cases) + ".jsonl", c.Data);
    auto internal = SessionIsInternal(p);
    ASSERT_TRUE(internal.has_value());
    EXPECT_EQ(*internal, c.Internal);
  }
  auto missing = SessionIsInternal(root_ + "/none.jsonl");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_TRUE(missing.error().Message().starts_with("codex: open session metadata: "));

  // An internal rollout is never imported; a stamped one that holds no real turn yet waits.
  std::string sub = Session("rollout-sub.jsonl", cases[0].Data + Msg("user", "hi"));
  auto r = codex_.Import(ctx_, *store_, sub);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  std::string stamped_meta = Row("session_meta", R"({"id":"s","torvelin_thread_id":"t1"})");
  std::string stamped = Session("rollout-st.jsonl", stamped_meta + Msg("assistant", "No response requested."));
  r = codex_.Import(ctx_, *store_, stamped);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

// A turn Codex is still running is not handed on: its user row waits for the reply, and the
// whole turn imports once Codex has ended it.
TEST_F(CodexAdapterTest, ARunningTurnImportsOnceItEnds) {
  auto task = [](std::string_view type) {
    return Row("event_msg", fmt::format(R"({{"type":"{}","turn_id":"t"}})", type));
  };
  const std::string meta = Row("session_meta", R"({"id":"s"})");
  struct Case {
    const char* Name;
    std::string Data;
    bool Running;
  } cases[] = {
      {"started", meta + task("task_started") + Msg("user", "u"), true},
      {"completed", meta + task("task_started") + Msg("user", "u") + task("task_complete"), false},
      {"aborted", meta + task("task_started") + task("turn_aborted"), false},
      {"next turn started", meta + task("task_complete") + task("task_started"), true},
      {"completion half written", meta + task("task_started") + R"({"type":"event_msg","pay)",
       true},
      {"no turn events", meta + Msg("user", "u") + Msg("assistant", "a", "final_answer"), false},
      {"started beyond the tail read",
       meta + task("task_started") + Msg("user", std::string(kTurnStateTailBytes, 'x')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CodexTurnRunning(c.Data), c.Running);
    auto on_disk = CodexRolloutTurnRunning(Put("t/" + std::to_string(&c - cases), c.Data));
    ASSERT_TRUE(on_disk.has_value()) << on_disk.error().Message();
    EXPECT_EQ(*on_disk, c.Running);
  }

  std::string rollout = Session(kFixtureName, cases[0].Data);
  auto ids = codex_.Import(ctx_, *store_, rollout);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  EXPECT_TRUE(ids->empty());
  ASSERT_FALSE(AppendFile(rollout, Msg("assistant", "a", "final_answer") + task("task_complete")));
  ids = codex_.Import(ctx_, *store_, rollout);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(TurnTexts(ids->front()), (std::vector<std::string>{"user:u", "assistant:a"}));
}

TEST_F(CodexAdapterTest, StampedRolloutMergesBackIntoItsThread) {
  std::string first = Row("session_meta", R"({"id":"s1"})") + Msg("user", "u1") + Msg("assistant", "a1");
  auto ids = codex_.Import(ctx_, *store_, Session("rollout-2025-01-01T00-00-00-s1.jsonl", first));
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  std::string thread = (*ids)[0];
  std::vector<tcf::TextTurn> written = {{"user", "u1"}, {"assistant", "a1"}};
  std::string meta = Row(
      "session_meta",
      fmt::format(R"({{"id":"s2","cli_version":"0.0.0-torvelin","torvelin_thread_id":"{}",)"
                  R"("torvelin_branch_id":"main","torvelin_turn_count":2,"torvelin_turns_hash":"{}"}})",
                  thread, adapter::ConversationTurnsHash(written)));
  // The agent continued the written session; the echoed first turns are not repeated.
  std::string continued = meta + Msg("user", "u1") + Msg("assistant", "a1") + Msg("user", "u2") +
                          Msg("assistant", "a2");
  std::string path = Session("rollout-2025-01-01T00-00-01-s2.jsonl", continued);
  auto merged = codex_.Import(ctx_, *store_, path);
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  EXPECT_EQ(*merged, std::vector<std::string>{thread});
  EXPECT_EQ(TurnTexts(thread), (std::vector<std::string>{"user:u1", "assistant:a1", "user:u2",
                                                         "assistant:a2"}));
  auto by_path = store_->FindBySourcePath(tcf::kKindConversation, path);
  ASSERT_TRUE(by_path.has_value());
  EXPECT_FALSE(by_path->has_value());
}

// The session layout the engine's scans use: which paths are rollouts, which roots are kept by
// day, and readiness read from the file without following a link.
TEST_F(CodexAdapterTest, SessionLayoutForTheEngineScans) {
  adapter::SessionFileLayout* layout = adapter::Extension<adapter::SessionFileLayout>(codex_);
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->SessionScan(), adapter::SessionScanStyle::kDatedFolders);
  struct Case {
    std::string Path;
    bool Held, DatedRoot;
  } cases[] = {
      {"/h/.codex/sessions/2025/09/14/rollout-a.jsonl", true, false},
      {"C:\\Users\\u\\.codex\\sessions\\2025\\x.jsonl", true, false},
      {"/h/.codex/sessions", false, true},
      {"/h/.codex/config.toml", false, false},
      {"/h/codex/sessions/2025/x.jsonl", false, false},
      {"/h/.claude/projects/p/s.jsonl", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(layout->HoldsSessionFile(c.Path), c.Held);
    EXPECT_EQ(layout->DatedSessionRoot(c.Path), c.DatedRoot);
  }
  const std::string meta = Row("session_meta", R"({"id":"s"})");
  const std::string ready = Session("rollout-ready.jsonl", meta + Msg("user", "hi"));
  const std::string unready = Session("rollout-unready.jsonl", meta);
  EXPECT_TRUE(*layout->SessionFileReady(ready, 0));
  EXPECT_FALSE(*layout->SessionFileReady(unready, 0));
  EXPECT_FALSE(layout->SessionFileReady(ready, 8).has_value()) << "larger than the bound";
  const std::string link = base::filepath::Dir(ready) + "/rollout-link.jsonl";
  ASSERT_EQ(::symlink(ready.c_str(), link.c_str()), 0);
  EXPECT_FALSE(layout->SessionFileReady(link, 0).has_value()) << "a link is not followed";
}

TEST(CodexReadiness, RealTurnsOnly) {
  std::string meta = Row("session_meta", R"({"id":"s"})");
  std::string stamped = Row("session_meta", R"({"id":"s","torvelin_thread_id":"t"})");
  struct Case {
    std::string Name, Data;
    bool Ready;
  } cases[] = {
      {"empty", "", false},
      {"meta only", meta, false},
      {"hidden user context", meta + Msg("user", "<environment_context>x</environment_context>"), false},
      {"commentary", meta + Msg("assistant", "working", "commentary"), false},
      {"final answer phase", meta + Msg("assistant", "done", "Final-Answer"), true},
      {"no phase", meta + Msg("assistant", "done"), true},
      {"stamped filler", stamped + Msg("assistant", "No response requested."), false},
      {"unstamped filler", meta + Msg("assistant", "No response requested."), true},
      {"ready then half row", meta + Msg("user", "hi") + R"({"type":"respo)", true},
      {"function call alone", meta + Row("response_item", R"({"type":"function_call","name":"x"})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = SessionReadyForImport(c.Data);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.Ready);
  }
  // Rows across many read stretches; a reader that fails ends the reading without an error.
  std::string big = meta;
  while (big.size() < 300000) big += Msg("assistant", "working", "commentary");
  EXPECT_TRUE(*SessionReadyForImport(big + Msg("user", "late")));
  EXPECT_FALSE(*SessionReadyForImport(big));
  std::string head = meta + Msg("user", "hi");
  bool served = false;
  auto failing = SessionReadyForImport([&](char* buf, size_t n) -> base::Result<size_t> {
    if (served) return std::unexpected(base::NewError("read failed"));
    served = true;
    std::memcpy(buf, head.data(), std::min(n, head.size()));
    return std::min(n, head.size());
  });
  ASSERT_TRUE(failing.has_value());
  EXPECT_TRUE(*failing);
}

TEST_F(CodexAdapterTest, LegacyFormatRoundTripsAndExportWritesRows) {
  std::string data = Row("session_meta", R"({"id":"s"})") + Msg("user", "hello") +
                     Msg("assistant", "hi there");
  std::string path = Session("rollout-2025-01-01T00-00-00-aaaa.jsonl", data);
  codex_.CanonicalConversations = false;
  auto ids = codex_.Import(ctx_, *store_, path);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  std::string out = root_ + "/out/legacy.jsonl";
  ASSERT_FALSE(codex_.Export(ctx_, *store_, (*ids)[0], out));
  EXPECT_EQ(testing::ReadFileOrDie(out), data);

  codex_.CanonicalConversations = true;
  std::string path2 = Session("rollout-2025-01-01T00-00-01-bbbb.jsonl", data);
  auto ids2 = codex_.Import(ctx_, *store_, path2);
  ASSERT_TRUE(ids2.has_value());
  std::string out2 = root_ + "/out/canonical.jsonl";
  ASSERT_FALSE(codex_.Export(ctx_, *store_, (*ids2)[0], out2));
  std::string rows = testing::ReadFileOrDie(out2);
  EXPECT_EQ(EncodeCanonicalFrom(rows, 0).Events.size(), 2u);
  EXPECT_NE(rows.find(R"("role":"assistant","type":"message")"), std::string::npos);

  auto missing = codex_.Export(ctx_, *store_, "nope", out2);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(), "codex: artifact nope not found as memory, skill, conversation, or tool");
}

TEST_F(CodexAdapterTest, RepairsLegacyProjectionsOfThisAndOtherDevices) {
  // A projection stored by an older reading: system turn, commentary, tool traffic.
  std::string data = Row("session_meta", R"({"id":"s"})") + Msg("developer", "rules") +
                     Msg("user", "run it") + Msg("assistant", "running", "commentary") +
                     Row("response_item", R"({"type":"function_call","name":"shell","arguments":"{\"c\":1}","call_id":"c1"})") +
                     Row("response_item", R"({"type":"function_call_output","call_id":"c1","output":"ok"})") +
                     Msg("assistant", "done");
  RolloutEvents legacy = EncodeCanonicalFromPolicy(data, 0, false, true);
  ASSERT_EQ(legacy.Events.size(), 6u);
  auto payload = adapter::EncodeCanonicalConversationPayload(legacy.Events);
  ASSERT_TRUE(payload.has_value());
  for (std::string device : {"dev-1", "other-device"}) {
    SCOPED_TRACE(device);
    std::string path = Session("rollout-2025-01-01T00-00-00-" + device + ".jsonl", data);
    adapter::ProvenanceArgs prov = codex_.Provenance();
    prov.DeviceID = device;
    auto created = adapter::ImportOpaqueContent(ctx_, *store_, tcf::kKindConversation, path, "",
                                                [&](std::string_view) { return *payload; }, prov);
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    std::string id = (*created)[0];

    auto ids = codex_.Import(ctx_, *store_, path);
    ASSERT_TRUE(ids.has_value()) << ids.error().Message();
    EXPECT_EQ(*ids, std::vector<std::string>{id});
    EXPECT_EQ(TurnTexts(id), (std::vector<std::string>{"user:run it", "assistant:done"}));
    // Clean now: a further import leaves it alone.
    size_t n = Events(tcf::kKindConversation, id).size();
    ASSERT_TRUE(codex_.Import(ctx_, *store_, path).has_value());
    EXPECT_EQ(Events(tcf::kKindConversation, id).size(), n);
  }

  tcf::ConversationEvent e;
  e.Type = "turn";
  e.Role = "assistant";
  e.NativeExtras = base::RawJSON{R"({"phase":"final_answer"})"};
  EXPECT_FALSE(LegacyCodexProjectionResidue(e));
  e.NativeExtras = base::RawJSON{R"({"phase":"commentary"})"};
  EXPECT_TRUE(LegacyCodexProjectionResidue(e));
}

TEST_F(CodexAdapterTest, GlobalMemoryComposesMemoryFilesAndStripsThemOnExport) {
  std::string agents = Put("home/.codex/AGENTS.md", "A\n");
  Put("home/.codex/memories/b.md", "B\nA\nB\n");
  Put("home/.codex/memories/old/c.md", "C\n");
  Put("home/.codex/memories/d.MD", "D\n");
  std::string memfile = root_ + "/home/.codex/memories/b.md";
  auto ids = codex_.Import(ctx_, *store_, memfile);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  ASSERT_EQ(ids->size(), 1u);
  auto rec = store_->ReadArtifact(tcf::kKindMemory, (*ids)[0]);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->SourcePath, agents);
  EXPECT_EQ(rec->Scope, tcf::kScopeGlobal);
  auto content = adapter::ReplayOpaqueContent(*store_, tcf::kKindMemory, (*ids)[0], MemoryDecode);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->Content, "A\n\nB\n");

  // Back to the global file: the memory lines are stripped (b.md holds A too), nothing is left, and
  // the file keeps its text.
  EXPECT_EQ(codex_.Export(ctx_, *store_, (*ids)[0], agents), adapter::ErrBlankMemoryKept);
  EXPECT_EQ(testing::ReadFileOrDie(agents), "A\n");
  // To a project file the content goes as it is.
  std::string proj = root_ + "/proj/AGENTS.md";
  ASSERT_FALSE(codex_.Export(ctx_, *store_, (*ids)[0], proj));
  EXPECT_EQ(testing::ReadFileOrDie(proj), "A\n\nB\n");
  // A project AGENTS.md is its own project memory.
  auto pids = codex_.Import(ctx_, *store_, proj);
  ASSERT_TRUE(pids.has_value());
  EXPECT_NE((*pids)[0], (*ids)[0]);

  // Content made only of memory lines never empties an existing global file: kept, and said so.
  Put("home/.codex/memories/b.md", "A\nB\n");
  EXPECT_EQ(codex_.Export(ctx_, *store_, (*ids)[0], agents), adapter::ErrBlankMemoryKept);
  EXPECT_EQ(testing::ReadFileOrDie(agents), "A\n");
}

// AGENTS.md seen holding text by the engine and read empty is in the middle of a save: nothing
// is committed from that read (the memories beside it would otherwise make it look like text).
TEST_F(CodexAdapterTest, AGlobalMemoryReadEmptyInTheMiddleOfASaveCommitsNothing) {
  std::string agents = Put("home/.codex/AGENTS.md", "A\n");
  Put("home/.codex/memories/b.md", "B\n");
  auto ids = codex_.Import(ctx_, *store_, agents);
  ASSERT_TRUE(ids && ids->size() == 1u);
  Put("home/.codex/AGENTS.md", "");
  auto half = codex_.Import(adapter::WithSeenSource(ctx_, {agents, true, 2, 0}), *store_, agents);
  ASSERT_FALSE(half);
  EXPECT_TRUE(base::Is(half.error(), adapter::ErrSourceChanged)) << half.error().Message();
  EXPECT_EQ(store_->ReadEvents(tcf::kKindMemory, (*ids)[0])->size(), 1u);
}

// The user saves AGENTS.md after the export read it and before it is replaced: the save is kept
// and the export fails with ErrDestinationChanged (a failed write to retry, not a success).
TEST_F(CodexAdapterTest, MemoryExportKeepsASaveMadeDuringTheExport) {
  std::string agents = Put("home/.codex/AGENTS.md", "from the store\n");
  auto ids = codex_.Import(ctx_, *store_, agents);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  ASSERT_EQ(ids->size(), 1u);
  Put("home/.codex/AGENTS.md", "stale\n");  // what the export reads and means to replace

  auto calls = std::make_shared<atomicfile::testutil::SaveBeforeReplace>(
      agents, [&] { Put("home/.codex/AGENTS.md", "saved by the user meanwhile\n"); });
  base::Error err;
  {
    platform::testutil::ScopedSysCalls seam(calls);
    err = codex_.Export(ctx_, *store_, (*ids)[0], agents);
  }
  EXPECT_TRUE(calls->Fired());
  EXPECT_TRUE(base::Is(err, adapter::ErrDestinationChanged)) << err.Message();
  EXPECT_EQ(testing::ReadFileOrDie(agents), "saved by the user meanwhile\n");
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/home/.codex")) {
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }

  // Nobody writing meanwhile: the same export replaces the file.
  Put("home/.codex/AGENTS.md", "stale\n");
  ASSERT_FALSE(codex_.Export(ctx_, *store_, (*ids)[0], agents));
  EXPECT_EQ(testing::ReadFileOrDie(agents), "from the store\n");
}

TEST_F(CodexAdapterTest, NativePathsFormatsAndScope) {
  tcf::Artifact a;
  a.Kind = tcf::kKindTool;
  a.Scope = tcf::kScopeGlobal;
  auto p = codex_.NativePath(a, "");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(**p, root_ + "/home/.codex/config.toml");
  a.Scope = tcf::kScopeProject;
  EXPECT_FALSE(codex_.NativePath(a, "").has_value());
  EXPECT_EQ(**codex_.NativePath(a, "/p"), "/p/.codex/config.toml");
  a.Kind = tcf::kKindMemory;
  EXPECT_EQ(**codex_.NativePath(a, "/p"), "/p/AGENTS.md");
  a.Kind = tcf::kKindConversation;
  auto none = codex_.NativePath(a, "/p");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A global skill goes below ~/.agents/skills, unless it came from Codex's own skill folder.
  a.Kind = tcf::kKindSkill;
  a.Scope = tcf::kScopeGlobal;
  a.Name = "notes";
  EXPECT_EQ(**codex_.NativePath(a, ""), root_ + "/home/.agents/skills/notes/SKILL.md");
  a.SourcePath = root_ + "/home/.codex/skills/notes/SKILL.md";
  EXPECT_EQ(**codex_.NativePath(a, ""), a.SourcePath);
  a.SourcePath = root_ + "/home/.codex/skills/.system/notes/SKILL.md";
  EXPECT_EQ(**codex_.NativePath(a, ""), root_ + "/home/.agents/skills/notes/SKILL.md");
  a.SourcePath = root_ + "/home/.claude/skills/notes/SKILL.md";
  EXPECT_EQ(**codex_.NativePath(a, ""), root_ + "/home/.agents/skills/notes/SKILL.md");

  EXPECT_TRUE(codex_.HandlesFormat(tcf::kKindConversation, "tcf.conversation.delta.v1"));
  EXPECT_FALSE(codex_.HandlesFormat(tcf::kKindMemory, "skill.md"));
  EXPECT_EQ(codex_.InferScope(root_ + "/home/.codex/skills/x/SKILL.md"), tcf::kScopeGlobal);
  EXPECT_EQ(codex_.InferScope(root_ + "/home/.agents/skills/x/SKILL.md"), tcf::kScopeGlobal);
  EXPECT_EQ(codex_.InferScope(root_ + "/home/projects/a/AGENTS.md"), tcf::kScopeProject);

  // Discovery adds only the folders that exist.
  Put("home/.codex/config.toml", "");
  auto d = codex_.Discover();
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->Installed);
  EXPECT_EQ(d->GlobalRoots, std::vector<std::string>{root_ + "/home/.codex"});
  EXPECT_TRUE(d->RecursiveRoots.empty());
  Put("home/.codex/sessions/x", "");
  EXPECT_EQ(codex_.Discover()->RecursiveRoots,
            std::vector<std::string>{root_ + "/home/.codex/sessions"});
}

}  // namespace
}  // namespace torvelin::adapter::codex
