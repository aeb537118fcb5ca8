/*
 * Exercises validation, both listings and the JSON form of a bundle against real SQLite files in a
 * temporary folder. MakeStateDB builds a database with the full or the minimal schema and runs the
 * given inserts, and the tests then read it through the public functions. Expected error texts are
 * compared literally, so a change of wording or of the known column order shows up here. One test
 * also runs /usr/bin/python3, which reads the same database on its own as an independent check of
 * the JSON.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/adapter/hermes/db/fixture_test_util.h"
#include "internal/adapter/hermes/db/hermesdb.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::hermes::db {
namespace {

using testing::TempDir;
using testutil::MakeStateDB;
using testutil::Sql;

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Pairs one file with each stage at which Validate can refuse, plus a full and a minimal database
// that must pass. NotHermes says whether the error has to match ErrNotHermesStateDB.
TEST(HermesValidate, RefusalsSayWhetherTheFileIsNoHermesDatabase) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("folder.db").c_str(), 0700), 0);
  testing::WriteFileOrDie(dir.Join("empty.db"), "");
  // Not empty, so it passes the size check, and SQLite finds out that it is no database only when
  // the columns are read. That is why the expected text speaks of introspection and the error
  // carries no ErrNotHermesStateDB.
  testing::WriteFileOrDie(dir.Join("notes.db"), "just some text, no database\n");
  // Has the core columns of sessions but no messages table at all; the refusal then names role,
  // the first core column of messages.
  Sql(dir.Join("other.db"), "CREATE TABLE sessions(id TEXT, started_at REAL);");
  Sql(dir.Join("nomsgs.db"),
      "CREATE TABLE sessions(id TEXT, started_at REAL); "
      "CREATE TABLE messages(id INTEGER, role TEXT);");
  MakeStateDB(dir.Join("state.db"));
  MakeStateDB(dir.Join("old.db"), /*minimal=*/true);
  struct Case {
    std::string Name;
    std::string Text;  // "" for a valid database
    bool NotHermes;
  };
  const Case cases[] = {
      {"missing.db", "hermesdb: " + dir.Join("missing.db") + " not present: stat ", true},
      {"folder.db", "hermesdb: " + dir.Join("folder.db") + " is a directory: not a Hermes state.db",
       true},
      {"empty.db", "hermesdb: " + dir.Join("empty.db") + " is empty: not a Hermes state.db", true},
      {"notes.db", "hermesdb: introspect sessions columns: file is not a database", false},
      {"other.db",
       "hermesdb: messages table missing required column \"role\": not a Hermes state.db", true},
      {"nomsgs.db",
       "hermesdb: messages table missing required column \"timestamp\": not a Hermes state.db",
       true},
      {"state.db", "", false},
      {"old.db", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    base::Error err = Validate(dir.Join(c.Name));
    // An error converts to true when it is set, so EXPECT_FALSE means that validation passed.
    if (c.Text.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    // Only the start is compared, because the text for the missing file goes on with the system's
    // own message.
    EXPECT_TRUE(err.Message().starts_with(c.Text)) << err.Message();
    EXPECT_EQ(base::Is(err, ErrNotHermesStateDB), c.NotHermes);
    // The listings refuse the same files; past the file checks, with the same identity.
    auto listed = ListSessions(dir.Join(c.Name), 0);
    ASSERT_FALSE(listed.has_value());
    // ListSessions does not run Validate's file checks: OpenRO only stats the path before opening
    // it, so these two fail without ErrNotHermesStateDB. The empty file gets past the open and is
    // refused for its missing columns, with the same identity as in Validate.
    if (c.Name != "folder.db" && c.Name != "missing.db") {
      EXPECT_EQ(base::Is(listed.error(), ErrNotHermesStateDB), c.NotHermes);
    }
  }
  // The missing file's refusal wraps the file-system error as well.
  base::Error missing = Validate(dir.Join("missing.db"));
  EXPECT_TRUE(base::Is(missing, base::ErrNotExist));
  // The line break in the expected text is what separates the two joined causes.
  EXPECT_TRUE(Contains(missing.Message(), "no such file or directory\nnot a Hermes state.db"));
  struct stat st;
  EXPECT_NE(::stat(dir.Join("missing.db").c_str(), &st), 0) << "validation created the file";
}

// Three sessions: two starting at the same time (listed by id), one without messages; messages
// with equal timestamps come by row id.
constexpr char kThreeSessions[] =
    "INSERT INTO sessions(id, source, started_at, title, message_count, ended_at) VALUES "
    "('s-b', 'cli', 100.5, 'second', 2, 130.25), ('s-a', 'cli', 100.5, 'first', 1, NULL), "
    "('s-c', 'telegram', 50, NULL, 0, NULL);"
    "INSERT INTO messages(session_id, role, content, timestamp) VALUES "
    "('s-b', 'assistant', 'later row, same time', 120), ('s-b', 'user', 'question', 110),"
    "('s-b', 'assistant', 'answer', 120), ('s-c', 'user', 'old session, new message', 300);";

// Runs both listings over the three sessions above with different since values, to pin the order,
// the strict comparison and the returned mark.
TEST(HermesListing, OrderFilterAndMessages) {
  TempDir dir;
  std::string db = dir.Join("state.db");
  MakeStateDB(db, false, kThreeSessions);
  auto all = ListSessions(db, 0);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  // s-c started at 50 and comes first; s-a and s-b share 100.5, so the id decides, although s-b
  // was inserted before s-a.
  EXPECT_EQ((*all)[0].Session.ID, "s-c");
  EXPECT_EQ((*all)[1].Session.ID, "s-a");
  EXPECT_EQ((*all)[2].Session.ID, "s-b");
  // The row claims a message_count of 1, but no message is stored for s-a: the list comes from the
  // messages table, not from the counter.
  EXPECT_TRUE((*all)[1].Messages.empty());
  const auto& msgs = (*all)[2].Messages;
  ASSERT_EQ(msgs.size(), 3u);
  // The question at 110 precedes the two messages at 120, and those two keep their insertion
  // order.
  EXPECT_EQ(*msgs[0].Content, "question");
  EXPECT_EQ(*msgs[1].Content, "later row, same time");
  EXPECT_EQ(*msgs[2].Content, "answer");
  EXPECT_EQ((*all)[2].Session.EndedAt, 130.25);
  EXPECT_FALSE((*all)[1].Session.EndedAt.has_value());
  EXPECT_FALSE((*all)[0].Session.Title.has_value());

  // The filter is started_at > since, so the sessions that start at exactly 100.5 are left out.
  auto later = ListSessions(db, 100.5);
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->empty()) << "a mark at the newest started_at lists nothing";

  // Changed since 100.5: s-b for its messages at 110 and 120, s-c (started long before) for
  // its message at 300, which becomes the mark.
  auto changed = ListChangedSessions(db, 100.5);
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  ASSERT_EQ(changed->Bundles.size(), 2u);
  // Changed sessions are ordered by their start, not by their latest change, so s-c at 50 precedes
  // s-b at 100.5.
  EXPECT_EQ(changed->Bundles[0].Session.ID, "s-c");
  EXPECT_EQ(changed->Bundles[1].Session.ID, "s-b");
  EXPECT_EQ(changed->Bundles[1].Messages.size(), 3u);
  EXPECT_EQ(changed->Mark, 300);
  // The newest message of s-b is at 120, which is not later than 150; only s-c, with its message
  // at 300, remains.
  auto late = ListChangedSessions(db, 150);
  ASSERT_TRUE(late.has_value());
  ASSERT_EQ(late->Bundles.size(), 1u);
  EXPECT_EQ(late->Bundles[0].Session.ID, "s-c");
  auto none = ListChangedSessions(db, 400);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Bundles.empty());
  // Nothing is later than 400, so the mark stays at the since that was passed in and does not fall
  // back to 300.
  EXPECT_EQ(none->Mark, 400);
  // From 0, s-a is listed by its start alone; without messages its newest time counts as 0 and
  // cannot affect the mark.
  auto everything = ListChangedSessions(db, 0);
  ASSERT_TRUE(everything.has_value());
  EXPECT_EQ(everything->Bundles.size(), 3u);
  EXPECT_EQ(everything->Mark, 300);
}

// The minimal sessions table takes just three values here. Counters without a column appear in the
// JSON as 0, while optional members without a column are left out.
TEST(HermesListing, OlderSchemaReadsWhatItHas) {
  TempDir dir;
  std::string db = dir.Join("state.db");
  MakeStateDB(db, /*minimal=*/true,
              "INSERT INTO sessions VALUES ('s1', 'cli', 10);"
              "INSERT INTO messages(session_id, role, content, timestamp) VALUES "
              "('s1', 'user', '', 11), ('s1', 'assistant', NULL, 12);");
  auto all = ListSessions(db, 0);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  auto json = MarshalBundle((*all)[0]);
  ASSERT_TRUE(json.has_value());
  // The first message has empty content and keeps the member as ""; the second has NULL and loses
  // it. Whole-number times are written without a decimal point.
  EXPECT_EQ(*json,
            R"({"session":{"id":"s1","source":"cli","started_at":10,"message_count":0,)"
            R"("tool_call_count":0,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,)"
            R"("cache_write_tokens":0,"reasoning_tokens":0,"api_call_count":0},"messages":[)"
            R"({"role":"user","content":"","timestamp":11},{"role":"assistant","timestamp":12}]})");
}

// One bad row fails the whole listing; it is not skipped.
TEST(HermesListing, NullInAColumnThatCannotBeAbsentFailsTheListing) {
  TempDir dir;
  std::string db = dir.Join("state.db");
  MakeStateDB(db, false,
              "INSERT INTO sessions(id, source, started_at, message_count) VALUES ('s1', 'cli', 1, "
              "NULL);");
  auto listed = ListSessions(db, 0);
  ASSERT_FALSE(listed.has_value());
  // Index 10 is the zero-based place of message_count among the selected columns, so it shifts if
  // a known column is added before it.
  EXPECT_EQ(listed.error().Message(),
            "hermesdb: scan session: sql: Scan error on column index 10, name \"message_count\": "
            "converting NULL to int64 is unsupported");
  auto changed = ListChangedSessions(db, 0);
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(changed.error().Message().starts_with("hermesdb: scan changed session: "));
}

// The values are chosen for their edges: 9007199254740993 is 2^53 + 1, which a double cannot hold,
// so the integer must never pass through one; 1e-7 and 1.5e21 need exponents; user_id is empty but
// not NULL; the text holds quotes, a tab, a control character and U+2028.
TEST(HermesBundleJSON, PythonReadsMembersInOrderAndFloatsExactly) {
  TempDir dir;
  std::string db = dir.Join("state.db");
  MakeStateDB(
      db, false,
      "INSERT INTO sessions(id, source, user_id, started_at, ended_at, estimated_cost_usd, "
      "actual_cost_usd, title, message_count, input_tokens) VALUES ('s<1>', 'cli', '', "
      "1734600000.123456, 1734600123.000001, 1e-7, 0.1, 'T & \"q\"', 2, 9007199254740993);"
      "INSERT INTO messages(session_id, role, content, tool_calls, timestamp, token_count) VALUES"
      " ('s<1>', 'user', 'line\nnext' || char(9) || char(1) || char(8232), NULL, "
      "1734600000.5, NULL),"
      " ('s<1>', 'assistant', '', '[{\"id\":\"c1\"}]', 1.5e21, 7);");
  auto all = ListSessions(db, 0);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  auto json = MarshalBundle((*all)[0]);
  ASSERT_TRUE(json.has_value());
  EXPECT_TRUE(Contains(*json, R"("estimated_cost_usd":1e-7,"actual_cost_usd":0.1)")) << *json;
  EXPECT_TRUE(Contains(*json, R"("timestamp":1.5e+21)")) << *json;
  // The angle brackets of the id are written as escapes, and the next check expects the same for
  // the control character and U+2028; a JSON reader turns them back into the same text.
  EXPECT_TRUE(Contains(*json, R"("id":"s\u003c1\u003e")")) << *json;
  EXPECT_TRUE(Contains(*json, R"(line\nnext\t\u0001\u2028)")) << *json;
  testing::WriteFileOrDie(dir.Join("bundle.json"), *json);

  // Python reads the database itself and the JSON, and compares them member by member.
  const std::string script = R"(
import json, sqlite3, sys
db, path = sys.argv[1], sys.argv[2]
text = open(path, encoding="utf-8").read()
doc = json.loads(text, object_pairs_hook=lambda pairs: pairs)
assert [k for k, _ in doc] == ["session", "messages"], doc
con = sqlite3.connect(db)
known_s = ["id","source","user_id","model","model_config","system_prompt","parent_session_id",
  "started_at","ended_at","end_reason","message_count","tool_call_count","input_tokens",
  "output_tokens","cache_read_tokens","cache_write_tokens","reasoning_tokens","billing_provider",
  "billing_base_url","billing_mode","estimated_cost_usd","actual_cost_usd","cost_status",
  "cost_source","pricing_version","title","api_call_count","handoff_state","handoff_platform",
  "handoff_error","cwd"]
known_m = ["role","content","tool_call_id","tool_calls","tool_name","timestamp","token_count",
  "finish_reason","reasoning","reasoning_content","reasoning_details","codex_reasoning_items",
  "codex_message_items","platform_message_id"]
def check(pairs, row, known):
    expect = [(k, v) for k, v in zip(known, row) if v is not None]
    assert [k for k, _ in pairs] == [k for k, _ in expect], ([k for k, _ in pairs], expect)
    for (k, got), (_, want) in zip(pairs, expect):
        assert type(got) == type(want) and got == want, (k, got, want)
session = dict(doc)["session"]
check(session, con.execute("SELECT " + ",".join(known_s) + " FROM sessions").fetchone(), known_s)
rows = con.execute("SELECT " + ",".join(known_m) + " FROM messages ORDER BY timestamp, id")
for pairs, row in zip(dict(doc)["messages"], rows.fetchall()):
    check(pairs, row, known_m)
print("ok")
)";
  // The script keeps the members as ordered pairs and drops NULL columns from what it expects, so
  // names, order and values must all match. It compares types too, so an integer written as a
  // float would fail.
  testing::WriteFileOrDie(dir.Join("check.py"), script);
  std::string out;
  // Sending stderr to the same place puts a Python traceback into out, where the failed
  // expectation prints it.
  int rc = testing::RunCommand("/usr/bin/python3 " + dir.Join("check.py") + " " + db + " " +
                                   dir.Join("bundle.json") + " 2>&1",
                               &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "ok\n");

  // And the bundle reads back to the same value, whatever the member order.
  auto back = UnmarshalBundle(*json);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, (*all)[0]);
  // Unknown members are ignored, messages may come before session, and a member that is missing,
  // such as content, stays absent.
  auto reordered = UnmarshalBundle(
      R"({"extra":1,"messages":[{"timestamp":2,"role":"user"}],"session":{"started_at":1,"id":"x"}})");
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(reordered->Session.ID, "x");
  EXPECT_EQ(reordered->Session.StartedAt, 1);
  ASSERT_EQ(reordered->Messages.size(), 1u);
  EXPECT_FALSE(reordered->Messages[0].Content.has_value());
}

// In an SQLite URI, ? starts the parameters and # the fragment. If such a path went into a URI
// unescaped, "a?mode=rwc/state.db" would be cut to a file named a, and "b#c/state.db" to b.
TEST(HermesListing, FolderNamesThatLookLikeURIParts) {
  TempDir dir;
  for (const std::string folder : {"a?mode=rwc", "b#c"}) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(::mkdir(dir.Join(folder).c_str(), 0700), 0);
    std::string db = dir.Join(folder + "/state.db");
    MakeStateDB(db, false, "INSERT INTO sessions(id, source, started_at) VALUES ('s1', 'cli', 1);");
    EXPECT_FALSE(Validate(db));
    auto all = ListSessions(db, 0);
    ASSERT_TRUE(all.has_value()) << all.error().Message();
    EXPECT_EQ(all->size(), 1u);
    SessionBundle b;
    b.Session = {.ID = "s2", .Source = "cli", .StartedAt = 2};
    b.Messages = {{.Role = "user", .Content = "hi", .Timestamp = 2}};
    ASSERT_FALSE(InsertSession(db, b));
    // The first session was inserted without messages, so a count of 1 shows that the write
    // reached this very file.
    EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM messages"), "1\n");
    // Missing databases inside such a folder are not created.
    std::string absent = dir.Join(folder + "/absent.db");
    EXPECT_FALSE(InsertSession(absent, b).Ok());
    struct stat st;
    EXPECT_NE(::stat(absent.c_str(), &st), 0);
  }
  struct stat st;
  // A truncated path would have left a file under one of these short names beside the folders.
  EXPECT_NE(::stat(dir.Join("a").c_str(), &st), 0);
  EXPECT_NE(::stat(dir.Join("b").c_str(), &st), 0);
}

}  // namespace
}  // namespace torvelin::adapter::hermes::db
