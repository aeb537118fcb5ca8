// A conversation begun in Claude Code reaches Codex through the engine's fan-out and the real
// Codex adapter. The import scan learns of the engine's own rows, so that a restart does not read
// them back, but never of rows it has not read.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "internal/adapter/testkit/agents.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/sync/engine_test_peer.h"
#include "internal/sync/fake_adapter_test_util.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"
#include "testing/temp_dir.h"

namespace torvelin::syncd {
namespace {

tcf::ConversationEvent Turn(const std::string& role, const std::string& text, base::Time at) {
  tcf::ConversationEvent e;
  e.Type = "turn";
  e.Role = role;
  e.Timestamp = at;
  e.Content = {tcf::ContentBlock{"text", text, ""}};
  return e;
}

// A home where Codex is installed, a store with one conversation, and an engine whose Claude
// Code side is a fake and whose Codex side is the real adapter. Restart() closes the engine and
// makes a new one, with a new Codex adapter, over the same files.
struct CodexHome {
  torvelin::testing::TempDir Tmp;
  std::string Root = torvelin::testing::RealPath(Tmp.path());
  std::string Home = Root + "/home";
  base::FakeClock Clock;
  std::unique_ptr<tcf::Store> Store = std::make_unique<tcf::Store>(Root + "/store");
  std::shared_ptr<testutil::FakeAdapter> Claude;
  std::shared_ptr<adapter::Adapter> Codex;
  std::unique_ptr<Orchestrator> Engine;
  std::string ID = tcf::NewID();
  tcf::Artifact Art;
  tcf::Event Head;
  std::vector<tcf::ConversationEvent> Turns;

  CodexHome() {
    EXPECT_FALSE(base::MkdirAll(Home + "/native", 0755));
    EXPECT_FALSE(base::MkdirAll(Home + "/.codex", 0755));
    torvelin::testing::WriteFileOrDie(Home + "/.codex/config.toml", "model = \"m\"\n");
    EXPECT_FALSE(Store->Init());
    Start();
    Art.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
    Art.ArtifactID = ID;
    Art.Kind = tcf::kKindConversation;
    Art.Scope = tcf::kScopeGlobal;
    Art.Name = ID + ".jsonl";
    Art.CreatedAt = Art.UpdatedAt = Clock.Now();
    EXPECT_FALSE(Store->WriteArtifact(Art));
  }
  ~CodexHome() {
    if (Engine) {
      EXPECT_FALSE(Engine->Close());
    }
  }
  void Start() {
    Claude = std::make_shared<testutil::FakeAdapter>("claude-code", Clock);
    Codex = adapter::testkit::Codex(Home, &Clock);
    Config cfg;
    cfg.Dir = Home + "/native";
    cfg.Store = Store.get();
    cfg.Adapters = {Claude, Codex};
    cfg.Clock = &Clock;
    auto made = Orchestrator::NewOrchestrator(std::move(cfg));
    ASSERT_TRUE(made) << made.error().Message();
    Engine = std::move(*made);
  }
  // fresh_store: the store is opened again too, as a new process finds it (no fold in memory).
  void Restart(bool fresh_store = false) {
    EXPECT_FALSE(Engine->Close());
    Engine.reset();
    if (fresh_store) {
      EXPECT_FALSE(Store->FlushRecords());
      Store = std::make_unique<tcf::Store>(Root + "/store");
      EXPECT_FALSE(Store->Init());
    }
    Start();
  }
  // Two turns more, committed as Claude Code's import would (the body of each of `bytes`): the
  // whole thread as a full state.
  void Commit(const std::string& question, size_t bytes = 0) {
    const std::string body = bytes > 0 ? std::string(bytes, 'q') + " " : "";
    Turns.push_back(Turn("user", body + question, Clock.Now()));
    Turns.push_back(Turn("assistant", body + "answer to " + question, Clock.Now()));
    tcf::ConversationPayload p;
    p.Format = tcf::kFormatConversationV1;
    p.Events = Turns;
    Append(p);
  }
  // Two turns more, committed as a delta onto the head (an appended row's import).
  void CommitDelta(const std::string& question) {
    tcf::ConversationPayload p;
    p.Format = tcf::kFormatConversationDeltaV1;
    p.Events = {Turn("user", question, Clock.Now()),
                Turn("assistant", "answer to " + question, Clock.Now())};
    Turns.insert(Turns.end(), p.Events.begin(), p.Events.end());
    Append(p);
  }
  // An event of Claude Code's with payload p onto the record's head; Head is it.
  void Append(const tcf::ConversationPayload& p) {
    auto rec = Store->ReadArtifact(tcf::kKindConversation, ID);
    EXPECT_TRUE(rec);
    Head = tcf::Event{};
    Head.EventID = tcf::NewID();
    Head.ArtifactID = ID;
    Head.Type = rec->HeadEventHash.empty() ? tcf::kEventTypeCreate : tcf::kEventTypeUpdate;
    Head.Timestamp = Clock.Now().UTC();
    Head.Provenance = tcf::Provenance{"dev-1", "claude-code", "1", "0.0.1", ""};
    Head.Payload = *tcf::EncodePayload(p);
    Head.ParentHash = rec->HeadEventHash;
    EXPECT_FALSE(Store->AppendEvent(tcf::kKindConversation, Head));
  }
  // The visible turns of the committed thread, and of its Codex rollout.
  std::vector<tcf::TextTurn> TextTurns() const { return tcf::ExtractTextTurns(Turns); }
  static std::vector<tcf::TextTurn> CodexTurns(const std::string& rollout) {
    const std::string data = torvelin::testing::ReadFileOrDie(rollout);
    return adapter::testkit::CodexVisibleTurns(data);
  }
  // The committed thread written into Codex by the fan-out.
  base::Error ToCodex() {
    FanOutOptions to_codex;
    to_codex.Targets = std::set<std::string>{"codex"};
    to_codex.Strict = true;
    to_codex.FlushLarge = true;
    return EngineTestPeer::Writer(*Engine).FanOutWithOptions(base::Background(), Claude.get(), {ID},
                                                             to_codex);
  }
  // A source file over the long-conversation threshold (sparse): the writes of the conversation
  // are held.
  void HoldWrites() {
    const std::string big = Root + "/big.jsonl";
    torvelin::testing::WriteFileOrDie(big, "");
    ASSERT_EQ(::truncate(big.c_str(), Writer::kLargeConversationBytes + 1), 0);
    Art.SourcePath = big;
    ASSERT_FALSE(Store->WriteArtifact(Art));
  }
  // The fan-out of a change into Codex, held, then written once the timer fires.
  void HeldWrite() {
    FanOutOptions to_codex;
    to_codex.Targets = std::set<std::string>{"codex"};
    (void)EngineTestPeer::Writer(*Engine).FanOutWithOptions(base::Background(), Claude.get(), {ID},
                                                            to_codex);
    EXPECT_EQ(EngineTestPeer::Writer(*Engine).PendingLargeMaterializations(), 1u);
    Clock.Advance(Writer::kLargeMaterializeDelay);
    EngineTestPeer::Core(*Engine).WaitBackgroundIdle();
    EXPECT_EQ(EngineTestPeer::Writer(*Engine).PendingLargeMaterializations(), 0u);
  }
  std::string Rollout() {
    auto ans =
        adapter::Extension<adapter::ConversationSessionPathTarget>(*Codex)->ConversationSessionPath(
            Art, Head, "claude-code");
    EXPECT_TRUE(ans && ans->OK);
    return ans ? ans->Path : "";
  }
};

TEST(CodexSessionMaterialization, TheScanLearnsOfTheEnginesOwnRowsOnly) {
  CodexHome h;
  base::Error last_err;
  // The thread grows by two turns and is written into Codex; the rollout's path.
  auto grow = [&](const std::string& question) -> std::string {
    h.Commit(question);
    last_err = h.ToCodex();
    return h.Rollout();
  };
  ImportScanCache& scan = EngineTestPeer::ScanCache(*h.Engine);

  // Created, then grown by the engine alone: the scan knows the file as it is.
  const std::string rollout = grow("first");
  ASSERT_FALSE(last_err) << last_err.Message();
  ASSERT_TRUE(std::filesystem::exists(rollout));
  EXPECT_EQ(scan.Entry(rollout), FingerprintPath(rollout));
  const std::string created = torvelin::testing::ReadFileOrDie(rollout);
  EXPECT_EQ(grow("second"), rollout);
  EXPECT_FALSE(last_err) << last_err.Message();
  EXPECT_EQ(scan.Entry(rollout), FingerprintPath(rollout));
  EXPECT_NE(torvelin::testing::ReadFileOrDie(rollout), created);

  // A file whose earlier content the scan never took in: the engine's rows go behind it, and
  // the scan still reads the whole file.
  scan.Invalidate(rollout);
  EXPECT_EQ(grow("third"), rollout);
  EXPECT_FALSE(last_err) << last_err.Message();
  EXPECT_NE(torvelin::testing::ReadFileOrDie(rollout).find("answer to third"), std::string::npos);
  EXPECT_EQ(scan.Entry(rollout), std::nullopt);

  // Codex writes a row of its own: the engine does not write behind a row it has not read, and
  // the scan still has that row to read.
  scan.RecordFingerprint(rollout, *FingerprintPath(rollout));
  FILE* f = std::fopen(rollout.c_str(), "a");
  ASSERT_NE(f, nullptr);
  std::fputs(
      R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"turn_context","payload":{"cwd":"/w"}})"
      "\n",
      f);
  std::fclose(f);
  const std::string with_codex_row = torvelin::testing::ReadFileOrDie(rollout);
  grow("fourth");
  EXPECT_TRUE(last_err);  // declined: the file changed behind the engine's back
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(rollout), with_codex_row);
  EXPECT_FALSE(scan.Unchanged(rollout));
}

// A restart's pass over every conversation trusts what the last write recorded: a Codex copy still
// as the engine left it, of a conversation whose log has not changed since, is neither read nor
// written. A turn committed while no engine ran, or a copy that changed, takes the full road.
TEST(CodexSessionMaterialization, ARestartReadsNoCopyStillInStep) {
  CodexHome h;
  h.Commit("first", 1 << 20);
  h.Commit("second", 1 << 20);
  ASSERT_FALSE(h.ToCodex());
  const std::string rollout = h.Rollout();
  const std::string written = torvelin::testing::ReadFileOrDie(rollout);
  ASSERT_GT(written.size(), size_t{4} << 20);

  h.Restart();
  int64_t before = torvelin::testing::ProcessBytesRead();
  ASSERT_TRUE(h.Engine->RefanOutAll(base::Background()));
  EXPECT_LT(torvelin::testing::ProcessBytesRead() - before, int64_t{1} << 20);
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(rollout), written);

  // Another process commits a turn while the engine is down: the restart writes it.
  ASSERT_FALSE(h.Engine->Close());
  h.Engine.reset();
  h.Commit("third");
  h.Start();
  ASSERT_TRUE(h.Engine->RefanOutAll(base::Background()));
  const std::string grown = torvelin::testing::ReadFileOrDie(rollout);
  EXPECT_NE(grown.find("answer to third"), std::string::npos);
  EXPECT_TRUE(grown.starts_with(written));

  // The copy was removed while the engine was down: the restart writes it again.
  h.Restart();
  ASSERT_TRUE(std::filesystem::remove(rollout));
  ASSERT_TRUE(h.Engine->RefanOutAll(base::Background()));
  const std::string again = torvelin::testing::ReadFileOrDie(rollout);
  EXPECT_NE(again.find("answer to third"), std::string::npos);

  // A table that lacks the copy, and no saved session writes (as an older build left them): the
  // pass reads the copy, finds nothing to write and records it, so that the next restart reads
  // nothing.
  ASSERT_FALSE(h.Engine->Close());
  h.Engine.reset();
  ASSERT_TRUE(std::filesystem::remove(h.Root + "/store/" + SessionWritesFileName("codex")));
  h.Start();
  EngineTestPeer::ScanCache(*h.Engine).ForgetSessionInStep(SessionInStepKey("codex", h.ID, "main"));
  before = torvelin::testing::ProcessBytesRead();
  ASSERT_TRUE(h.Engine->RefanOutAll(base::Background()));
  EXPECT_GT(torvelin::testing::ProcessBytesRead() - before, int64_t{4} << 20);
  h.Restart();
  before = torvelin::testing::ProcessBytesRead();
  ASSERT_TRUE(h.Engine->RefanOutAll(base::Background()));
  EXPECT_LT(torvelin::testing::ProcessBytesRead() - before, int64_t{1} << 20);
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(rollout), again);
}

// After a restart, the held write of a long conversation whose log gained only deltas since the
// engine's last write into Codex appends their turns behind that write: neither the log's state
// nor the rollout is read, and no fold is made. A full state since takes the whole road.
TEST(CodexSessionMaterialization, AHeldWriteAfterARestartAppendsTheDeltasWithoutAFold) {
  CodexHome h;
  ASSERT_NO_FATAL_FAILURE(h.HoldWrites());
  h.Commit("first");
  h.Commit("second", 5 << 20);  // a fold longer than the cold budget
  ASSERT_FALSE(h.ToCodex());
  const std::string rollout = h.Rollout();
  const std::string written = torvelin::testing::ReadFileOrDie(rollout);
  ASSERT_GT(written.size(), size_t{4} << 20);
  h.Restart(true);

  // The rows an import appends as deltas, then the held write once the timer fires.
  auto held_write = [&] { h.HeldWrite(); };
  h.CommitDelta("third");
  h.CommitDelta("fourth");
  int64_t before = torvelin::testing::ProcessBytesRead();
  held_write();
  EXPECT_LT(torvelin::testing::ProcessBytesRead() - before, int64_t{1} << 20);
  const std::string grown = torvelin::testing::ReadFileOrDie(rollout);
  EXPECT_TRUE(grown.starts_with(written));
  EXPECT_EQ(h.CodexTurns(rollout), h.TextTurns());
  auto cached = tcf::CachedConversationHeadFromStore(*h.Store, h.ID);
  ASSERT_TRUE(cached.has_value());
  EXPECT_FALSE(cached->Found) << "the conversation was folded";
  // The scan knows the engine's rows: the next restart reads neither file.
  EXPECT_EQ(EngineTestPeer::ScanCache(*h.Engine).Entry(rollout), FingerprintPath(rollout));

  // A full state since the last write: the whole road, which reads the log's state. Its fold
  // goes once written, and the next row's held write still costs the row.
  h.Commit("fifth");
  before = torvelin::testing::ProcessBytesRead();
  held_write();
  EXPECT_GT(torvelin::testing::ProcessBytesRead() - before, int64_t{4} << 20);
  const std::string whole = torvelin::testing::ReadFileOrDie(rollout);
  EXPECT_TRUE(whole.starts_with(grown));
  EXPECT_EQ(h.CodexTurns(rollout), h.TextTurns());
  cached = tcf::CachedConversationHeadFromStore(*h.Store, h.ID);
  ASSERT_TRUE(cached.has_value());
  EXPECT_FALSE(cached->Found) << "the long fold stayed after its held write";
  // A delta's held write behind what the rollout held costs the row.
  auto appends_the_row = [&](const std::string& question, const std::string& held) {
    h.CommitDelta(question);
    const int64_t at = torvelin::testing::ProcessBytesRead();
    held_write();
    EXPECT_LT(torvelin::testing::ProcessBytesRead() - at, int64_t{1} << 20);
    EXPECT_TRUE(torvelin::testing::ReadFileOrDie(rollout).starts_with(held));
    EXPECT_EQ(h.CodexTurns(rollout), h.TextTurns());
  };
  appends_the_row("sixth", whole);

  // A first write made from passes over the state's line (the rollout gone, the log ending in a
  // full state, no fold at hand) leaves the same road to the restart after it.
  ASSERT_TRUE(std::filesystem::remove(rollout));
  h.Commit("seventh");
  h.Restart(true);
  held_write();
  const std::string streamed = torvelin::testing::ReadFileOrDie(rollout);
  EXPECT_EQ(h.CodexTurns(rollout), h.TextTurns());
  h.Restart(true);
  appends_the_row("eighth", streamed);
}

// After a restart, the held write of a long conversation whose log ends in a full state (a title
// change, the whole list given again) that begins with the turns of the engine's last write into
// Codex appends the turns behind them from passes over that state's line: no fold. A state that
// does not continue the write takes the whole road. A held write that closing handed to the
// deferred-write queue takes the same roads when the queue retries it after the restart.
TEST(CodexSessionMaterialization, AHeldWriteAfterARestartTakesAFullStateThatContinuesItsWrite) {
  CodexHome h;
  ASSERT_NO_FATAL_FAILURE(h.HoldWrites());
  // A state over the streamed size whose fold, once made, stays in the cache.
  h.Commit("first");
  h.Commit("second", 1 << 20);
  ASSERT_FALSE(h.ToCodex());
  const std::string rollout = h.Rollout();
  auto held_write = [&] { h.HeldWrite(); };
  auto folded = [&] {
    auto cached = tcf::CachedConversationHeadFromStore(*h.Store, h.ID);
    EXPECT_TRUE(cached.has_value());
    return cached && cached->Found;
  };
  auto whole_list = [&] {
    tcf::ConversationPayload p;
    p.Format = tcf::kFormatConversationV1;
    p.Events = h.Turns;
    h.Append(p);
  };
  // The deferred-write queue's retry after a restart (a held write that closing handed to it)
  // writes at once, as a forced write does: by the same roads, no fold.
  for (const bool state : {false, true}) {
    SCOPED_TRACE(state ? "a full state, retried" : "deltas, retried");
    h.Restart(true);
    if (state) {
      h.Commit("retried state");
    } else {
      h.CommitDelta("retried");
    }
    ASSERT_FALSE(h.ToCodex());
    EXPECT_EQ(h.CodexTurns(rollout), h.TextTurns());
    EXPECT_FALSE(folded());
  }

  struct Case {
    const char* Name;
    std::function<void()> Change;
    bool Folds;
  };
  const Case cases[] = {
      {"a title change", whole_list, false},
      {"the whole list with turns more", [&] { h.Commit("third"); }, false},
      {"fewer turns than written (the list cut short)",
       [&] {
         h.Turns.resize(h.Turns.size() - 2);
         whole_list();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    h.Restart(true);
    const std::string before = torvelin::testing::ReadFileOrDie(rollout);
    c.Change();
    held_write();
    EXPECT_EQ(folded(), c.Folds);
    if (c.Folds) {
      EXPECT_EQ(torvelin::testing::ReadFileOrDie(rollout), before) << "Codex is ahead: kept";
      continue;
    }
    EXPECT_TRUE(torvelin::testing::ReadFileOrDie(rollout).starts_with(before));
    EXPECT_EQ(h.CodexTurns(rollout), h.TextTurns());
    // The store head it presented is remembered: the next row's write continues it.
    auto behind = adapter::Extension<adapter::ConversationSessionTailTarget>(*h.Codex)
                      ->ConversationSessionBehindWrite(h.Art, "main");
    ASSERT_TRUE(behind.has_value());
    EXPECT_EQ(behind->StoreHead,
              h.Store->ReadArtifact(tcf::kKindConversation, h.ID)->HeadEventHash);
  }
}

}  // namespace
}  // namespace torvelin::syncd
