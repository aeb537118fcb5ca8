/*
 * Drives a Watcher against a real SQLite state.db and a real store in a temporary folder. Most
 * tests call Tick directly, so each pass runs on the test's own thread and its returned IDs can be
 * compared at once; two go through Run to cover loading, saving and stopping. Time has two sources
 * here: retry delays and the poll interval follow the fake clock and pass only when a test
 * advances it, while file times come from the kernel, so the fresh window has to be slept through.
 */
#include "internal/adapter/hermes/watch/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/conversation_test_fixtures.h"
#include "internal/adapter/hermes/db/fixture_test_util.h"
#include "internal/adapter/hermes/hermes.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::hermes::watch {
namespace {

using adapter::hermes::db::testutil::MakeStateDB;
using adapter::hermes::db::testutil::Sql;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace tu = adapter::testutil;

// One session of three messages. The newest message, at 1714557603, lies three seconds after
// started_at, which lets a test tell whether the mark follows the messages or the start of the
// session.
const char kSession[] =
    "INSERT INTO sessions (id, source, started_at, message_count, tool_call_count, title) VALUES "
    "('h-1', 'cli', 1714557600, 3, 0, 'Mine');"
    "INSERT INTO messages (session_id, role, content, timestamp) VALUES "
    "('h-1', 'user', 'hello', 1714557601), ('h-1', 'assistant', 'hi', 1714557602),"
    "('h-1', 'user', 'bye', 1714557603);";

// Gives each test its own database holding session h-1, a state file path and a capturing logger.
// Watchers made from one fixture share these, so a second Watcher on the same paths stands for a
// restart of the process.
class WatcherTest : public tu::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    hermes_.SetDeviceID("dev-1");
    db_ = root_ + "/state.db";
    MakeStateDB(db_, false, kSession);
    state_ = root_ + "/state/hermeswatch.state.json";
  }

  // An empty direction means both passes. The config holds raw pointers into the fixture, so a
  // Watcher must not outlive the test body.
  Config Cfg(std::string direction = "") {
    Config c;
    c.Adapter = &hermes_;
    c.Store = store_.get();
    c.DBPath = db_;
    c.Direction = std::move(direction);
    c.StateFile = state_;
    c.Logger = &log_;
    c.Clock = &clock_;
    return c;
  }
  // A failed tick is reported without ending the test and yields an empty list, so a check for
  // IsEmpty that follows would still pass; the recorded failure is what marks the test as failed.
  std::vector<std::string> TickOK(Watcher& w) {
    auto ids = w.Tick(ctx_);
    EXPECT_TRUE(ids.has_value()) << (ids ? "" : ids.error().Message());
    return ids ? *ids : std::vector<std::string>{};
  }
  // Puts a conversation into the store as if another agent had written it: a record with a source
  // path outside Hermes, then one create event with the full payload. That makes it a candidate
  // for the inbound pass.
  std::string Canonical(const tu::EventList& events) {
    std::string id = tu::NewConversationRecord(*store_, "/w/.claude/s.jsonl");
    tu::AppendConversationEvent(*store_, id, tcf::kEventTypeCreate, tu::FullPayload(events));
    return id;
  }
  // One line per message in the form "role|content", in insertion order. The session is pasted
  // into the SQL unescaped, so it must hold no single quote.
  std::string Rows(const std::string& session) {
    return Sql(db_, "SELECT role, content FROM messages WHERE session_id = '" + session +
                        "' ORDER BY id;");
  }

  adapter::hermes::Adapter hermes_;
  std::string db_;
  std::string state_;
  base::CapturingLogger log_;
  // Stands still unless advanced, so a retry that is due in five seconds stays undue however long
  // the test really takes.
  base::FakeClock clock_;
  base::Context ctx_ = base::Background();
};

TEST(StateFileTest, EncodesInItsFixedShape) {
  PersistedState st;
  st.HWM = 1714557600.25;
  st.InboundFormatGateVersion = 3;
  // Given out of order on purpose: the map sorts its keys, so "a" is written before "b" and equal
  // states give equal bytes.
  st.SeenHeads = {{"b", "h2"}, {"a", "h1"}};
  EXPECT_EQ(*EncodeState(st),
            "{\n  \"hwm\": 1714557600.25,\n  \"inbound_format_gate_version\": 3,\n"
            "  \"seen_heads\": {\n    \"a\": \"h1\",\n    \"b\": \"h2\"\n  }\n}");
  // The two members marked kOmitEmpty appear once they hold something, whereas the emptied
  // seen_heads is still written, as {}.
  st.ConversationCatalogModNano = 7;
  st.FailedHeads = {{"a", "h1"}};
  st.SeenHeads.clear();
  EXPECT_EQ(*EncodeState(st),
            "{\n  \"hwm\": 1714557600.25,\n  \"inbound_format_gate_version\": 3,\n"
            "  \"conversation_catalog_mod_nano\": 7,\n  \"seen_heads\": {},\n"
            "  \"failed_heads\": {\n    \"a\": \"h1\"\n  }\n}");
  // Empty input, a non-object, two members of the wrong type and a cut-off object all have to be
  // errors, since a half-read state would pass for a real one.
  for (const char* bad : {"", "[]", "{\"hwm\": \"x\"}", "{\"seen_heads\": []}", "{"}) {
    EXPECT_FALSE(DecodeState(bad).has_value()) << bad;
  }
}

// Both directions in one tick; a second tick, and a restart, import and export nothing.
TEST_F(WatcherTest, BothDirectionsOnceThenIdleAcrossARestart) {
  const std::string conv = Canonical({tu::U("from claude", 1), tu::A("answer", 2)});
  std::vector<std::string> ids;
  {
    Watcher w(Cfg());
    ids = TickOK(w);
    ASSERT_FALSE(w.SaveState());
    // The mark must have reached the last message (1714557603) and not stopped at started_at
    // (1714557600).
    EXPECT_GT(w.HWM(), 1714557602.9);
  }
  ASSERT_EQ(ids.size(), 2u);  // the imported Hermes session, the exported conversation
  EXPECT_EQ(ids[1], conv);
  EXPECT_EQ(Rows(conv), "user|from claude\nassistant|answer\n");
  // The imported session was not written back over itself.
  EXPECT_EQ(Sql(db_, "SELECT COUNT(*) FROM messages WHERE session_id = 'h-1';"), "3\n");

  // Has nothing in memory; what it knows of the mark and the handled heads comes from LoadState.
  Watcher again(Cfg());
  ASSERT_FALSE(again.LoadState());
  EXPECT_THAT(TickOK(again), IsEmpty());
  // A repeated import would have appended a second event to the artifact, even if the tick had
  // returned no ID.
  EXPECT_EQ(Events(tcf::kKindConversation, ids[0]).size(), 1u);
}

// Hermes changes its session between the import and the inbound pass: its counters and its
// title stay as Hermes wrote them.
TEST_F(WatcherTest, ImportedHeadIsNotEchoedBack) {
  Watcher w(Cfg());
  auto ids = w.TickOutbound(ctx_);
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 1u);
  // Changes the row behind the watcher's back. An export of the artifact just imported would
  // overwrite these values, so their survival shows that no write took place.
  Sql(db_,
      "UPDATE sessions SET message_count = 5, tool_call_count = 2, title = 'Renamed' "
      "WHERE id = 'h-1';");
  auto in = w.TickInbound(ctx_);
  ASSERT_TRUE(in.has_value());
  EXPECT_THAT(*in, IsEmpty());
  EXPECT_EQ(Sql(db_, "SELECT message_count, tool_call_count, title FROM sessions;"),
            "5|2|Renamed\n");
  EXPECT_EQ(w.SeenHeads().count(ids->front()), 1u);
}

// An append to a known conversation leaves the catalog folder alone (records are written in
// batches); it still reaches Hermes within two ticks.
TEST_F(WatcherTest, AppendToKnownConversationIsExported) {
  const std::string conv = Canonical({tu::U("one", 1), tu::A("two", 2)});
  Watcher w(Cfg(kDirectionInbound));
  // The first inbound pass is a complete one; it also records the log times that later ticks
  // compare against.
  EXPECT_THAT(TickOK(w), ElementsAre(conv));
  // Let the folder's time age past the fresh window, so that only the log can tell.
  std::this_thread::sleep_for(kFreshWindow + std::chrono::milliseconds(100));
  int reads = 0;
  // The observer refers to a local counter, so it is removed again before the test goes on to
  // append.
  store_->SetReadObserver([&](std::string_view, std::string_view) { ++reads; });
  EXPECT_THAT(TickOK(w), IsEmpty());
  store_->SetReadObserver(nullptr);
  EXPECT_EQ(reads, 0);  // an idle tick lists nothing and reads no record
  tu::AppendConversationEvent(
      *store_, conv, tcf::kEventTypeUpdate,
      tu::FullPayload({tu::U("one", 1), tu::A("two", 2), tu::U("three", 3), tu::A("four", 4)}));
  std::vector<std::string> got = TickOK(w);
  if (got.empty()) got = TickOK(w);
  EXPECT_THAT(got, ElementsAre(conv));
  EXPECT_EQ(Rows(conv), "user|one\nassistant|two\nuser|three\nassistant|four\n");
}

// A write that meets Hermes' lock for longer than the busy time-out is tried again later; a
// failure of any other kind is not, until the head changes, not even after a reset.
TEST_F(WatcherTest, LockedDatabaseIsRetriedOtherFailuresAreNot) {
  const std::string redacted = Canonical({tu::U("secret", 1)});
  // With the redaction as its newest event the artifact cannot be exported, and waiting does not
  // change that. Its head is therefore recorded as failed after a single log line.
  tu::AppendConversationEvent(*store_, redacted, tcf::kEventTypeRedaction, {});
  Watcher w(Cfg(kDirectionInbound));
  EXPECT_THAT(TickOK(w), IsEmpty());
  EXPECT_EQ(w.FailedHeads().count(redacted), 1u);
  EXPECT_EQ(log_.Find("hermeswatch: inbound export failed").size(), 1u);

  const std::string conv = Canonical({tu::U("locked out", 1), tu::A("wait", 2)});
  // Two files synchronise the test with the other process: the holder creates the first once it
  // has the lock, and the test creates the second to have it let go.
  const std::string marker = root_ + "/locked";
  const std::string release = root_ + "/release";
  // The holder keeps the lock until the test has ticked against it (or for 60 s at most).
  std::thread holder([&] {
    std::string out;
    EXPECT_EQ(torvelin::testing::RunCommand(
                  "/usr/bin/python3 -c 'import os,sqlite3,sys,time; c=sqlite3.connect(sys.argv[1], "
                  "isolation_level=None); c.execute(\"BEGIN EXCLUSIVE\"); "
                  "open(sys.argv[2], \"w\").close(); end=time.time()+60\n"
                  "while not os.path.exists(sys.argv[3]) and time.time()<end: time.sleep(0.01)\n"
                  "c.execute(\"COMMIT\")' " +
                      adapter::hermes::db::testutil::ShellQuote(db_) + " " +
                      adapter::hermes::db::testutil::ShellQuote(marker) + " " +
                      adapter::hermes::db::testutil::ShellQuote(release) + " 2>&1",
                  &out),
              0)
        << out;
  });
  // Waits up to 2400 × 25 ms = 60 s for the lock. Ticking earlier could find the database free and
  // export the conversation.
  for (int i = 0; i < 2400 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the holder never took the lock";
  EXPECT_THAT(TickOK(w), IsEmpty());
  // In neither map, the head still counts as unhandled and stays open for a retry.
  EXPECT_EQ(w.FailedHeads().count(conv), 0u);
  EXPECT_EQ(w.SeenHeads().count(conv), 0u);
  // Has to come before the join, which would otherwise wait for the holder's own 60 s limit.
  torvelin::testing::WriteFileOrDie(release, "");
  holder.join();
  // Not before its back-off has passed.
  EXPECT_THAT(TickOK(w), IsEmpty());
  // The first retry is due one interval after the failure, so five seconds on the fake clock are
  // enough.
  clock_.Advance(kDefaultInterval);
  EXPECT_THAT(TickOK(w), ElementsAre(conv));
  EXPECT_EQ(Rows(conv), "user|locked out\nassistant|wait\n");
  // The redacted artifact was never tried again.
  EXPECT_EQ(log_.Find("hermeswatch: inbound export failed").size(), 2u);
}

TEST_F(WatcherTest, DirectionsDecideThePasses) {
  const std::string conv = Canonical({tu::U("q", 1), tu::A("a", 2)});
  {
    Watcher w(Cfg(kDirectionInbound));
    EXPECT_THAT(TickOK(w), ElementsAre(conv));
    // The mark is moved by the outbound pass alone.
    EXPECT_EQ(w.HWM(), 0);
  }
  {
    // Direction names are compared with case, so "Both" is not a known name and no pass runs.
    Watcher w(Cfg("Both"));
    EXPECT_THAT(TickOK(w), IsEmpty());
  }
  Watcher w(Cfg(kDirectionOutbound));
  auto ids = TickOK(w);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(ids[0], conv);
}

// The state file: a corrupt one is logged and replaced by a fresh state; one of an older gate
// gives only its mark; an existing one replaces a mark set before Run.
TEST_F(WatcherTest, StateFileAtStart) {
  struct Case {
    const char* Name;
    std::string File;
    bool LoadError;
    double Hwm;
    size_t Seen;
  };
  // A load error leaves the mark of 7 set before Run. Gate 2 keeps the mark 42.5 but drops its one
  // head, because heads handled under an older gate must be looked at again; gate 3 keeps both.
  const Case cases[] = {
      {"corrupt", "{not json", true, 0, 0},
      {"foreign", "[1, 2]", true, 0, 0},
      {"gate 2", R"({"hwm": 42.5, "inbound_format_gate_version": 2, "seen_heads": {"x": "y"}})",
       false, 42.5, 0},
      {"gate 3", R"({"hwm": 42.5, "inbound_format_gate_version": 3, "seen_heads": {"x": "y"}})",
       false, 42.5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    log_.Clear();
    tu::StoreFixture::Put("state/hermeswatch.state.json", c.File);
    // "none" runs no pass, so whatever the watcher holds afterwards came from the file or from
    // SetHWM.
    Config cfg = Cfg("none");
    Watcher w(cfg);
    w.SetHWM(7);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Cancelled before Run starts: Run still loads the state, saves it once and returns.
    cancel();
    w.Run(ctx);
    EXPECT_EQ(log_.Find("hermeswatch: load state failed (continuing with fresh state)").size(),
              c.LoadError ? 1u : 0u);
    EXPECT_EQ(w.HWM(), c.LoadError ? 7 : c.Hwm);
    EXPECT_EQ(w.SeenHeads().size(), c.Seen);
    auto saved = DecodeState(torvelin::testing::ReadFileOrDie(state_));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->InboundFormatGateVersion, 3);
  }
}

TEST_F(WatcherTest, RunStopsForAForeignDatabaseAndPollsAMissingOne) {
  // Has both table names but lacks columns Hermes uses, such as started_at, so the name of a table
  // alone must not be enough to accept it.
  Sql(root_ + "/foreign.db",
      "CREATE TABLE sessions (id TEXT, source TEXT);"
      "CREATE TABLE messages (session_id TEXT, role TEXT, "
      "content TEXT, timestamp REAL);");
  Config c = Cfg();
  c.DBPath = root_ + "/foreign.db";
  Watcher foreign(c);
  foreign.Run(ctx_);  // returns by itself
  EXPECT_EQ(
      log_.Find("hermeswatch disabled: target is not a Hermes state.db; stopping poll loop").size(),
      1u);
  EXPECT_TRUE(std::filesystem::exists(state_));

  log_.Clear();
  c.DBPath = root_ + "/missing.db";
  Watcher missing(c);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread run([&, ctx = ctx] { missing.Run(ctx); });
  // Polls for up to 500 × 10 ms = 5 s and returns the count, so that a failed assertion shows how
  // many lines were logged.
  auto wait_for = [&](const char* msg, size_t n) {
    for (int i = 0; i < 500 && log_.Find(msg).size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log_.Find(msg).size();
  };
  // Advancing the fake clock before Run waits on it would move no timer.
  clock_.BlockUntilTimers(1);
  ASSERT_EQ(wait_for("hermeswatch tick failed", 1), 1u);
  clock_.Advance(kDefaultInterval);
  ASSERT_EQ(wait_for("hermeswatch tick failed", 2), 2u);
  // Restarts the ticker without running a tick; the third failure comes only after the clock moves
  // by the new second.
  missing.SetInterval(std::chrono::seconds(1));
  ASSERT_EQ(wait_for("hermeswatch interval updated", 1), 1u);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(wait_for("hermeswatch tick failed", 3), 3u);
  cancel();
  run.join();
  EXPECT_EQ(log_.Find("hermeswatch tick failed").size(), 3u);
  ASSERT_EQ(log_.Find("hermeswatch interval updated").size(), 1u);
  EXPECT_EQ(log_.Find("hermeswatch exiting").size(), 1u);
}

}  // namespace
}  // namespace torvelin::adapter::hermes::watch
