/*
 * Exercises writing session bundles into a Hermes SQLite state database, each test working on a
 * database in a temporary folder. The tests build bundles in memory, pass them to InsertSession or
 * InsertPortableSession, then read the tables back as text and compare whole strings, so column
 * order and number formatting are part of what is expected. Several write the same bundle twice,
 * or write over rows stored earlier, to pin down which rows count as already present, which are
 * removed and which stay. The last tests cover failure: a rejected insert must roll back
 * completely, and a write lock held by another process is waited for only so long.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "internal/adapter/hermes/db/fixture_test_util.h"
#include "internal/adapter/hermes/db/hermesdb.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::hermes::db {
namespace {

using testing::TempDir;
using testutil::MakeStateDB;
using testutil::Sql;

// Builds a visible text row. The tool, reasoning and token fields keep their defaults, so Rows
// prints such a row as "user|q1|1.0|||||".
MessageRow Text(std::string role, std::string content, double ts) {
  return MessageRow{.Role = std::move(role), .Content = std::move(content), .Timestamp = ts};
}

// An empty message list gives a start time of 0, since there is no first message to take it from.
SessionBundle Portable(std::string id, std::vector<MessageRow> messages) {
  SessionBundle b;
  b.Session.ID = std::move(id);
  b.Session.Source = kPortableSource;
  b.Session.StartedAt = messages.empty() ? 0 : messages.front().Timestamp;
  b.Session.MessageCount = static_cast<int64_t>(messages.size());
  // The move has to come last: the start time and the count above are still read from messages.
  b.Messages = std::move(messages);
  return b;
}

// Prints one line per message. A null content shows as "~" and so differs from an empty one, while
// for the later columns null and empty look alike. Sorting by timestamp first puts a row inserted
// late at its place in the conversation; id only breaks ties.
std::string Rows(const std::string& db, const std::string& id) {
  return Sql(db,
             "SELECT role, COALESCE(content, '~'), timestamp, COALESCE(tool_calls, ''), "
             "COALESCE(tool_call_id, ''), COALESCE(reasoning, ''), COALESCE(token_count, ''), "
             "COALESCE(finish_reason, '') FROM messages WHERE session_id = '" +
                 id + "' ORDER BY timestamp, id");
}

TEST(HermesWriteBack, PortableSessionIsCountedAndASecondWriteAddsNothing) {
  TempDir dir;
  std::string db = dir.Join("state.db");
  MakeStateDB(db);
  SessionBundle b = Portable("0190-aaaa", {Text("user", "hello", 10), Text("assistant", "hi", 11)});
  b.Session.Title = "↪ Codex: hello";
  b.Session.EndedAt = 11;
  b.Session.MessageCount = 99;  // recounted from the rows
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // An Error tests true when it holds a failure, so ASSERT_FALSE here means the write succeeded.
    ASSERT_FALSE(InsertPortableSession(db, b, {}));
    // Compares the rows present with the count stored in the session: 2|2 after both rounds,
    // neither 99 nor 4.
    EXPECT_EQ(Sql(db,
                  "SELECT COUNT(*), (SELECT message_count FROM sessions WHERE id = "
                  "'0190-aaaa') FROM messages WHERE session_id = '0190-aaaa'"),
              "2|2\n");
  }
  EXPECT_EQ(Sql(db, "SELECT source, title, ended_at FROM sessions"),
            "torvelin:canonical-import|↪ Codex: hello|11.0\n");
  // The full-text index saw each row once.
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'hello'"), "1\n");
  // The result has two layers: has_value says the check itself ran, the bool inside says whether
  // history rows are needed.
  auto again = PortableRepairNeedsHistory(db, b);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  b.Messages.pop_back();
  EXPECT_TRUE(*PortableRepairNeedsHistory(db, b)) << "the stored session has one row more";
  // The database still holds the assistant row this bundle lacks, which gave true just above; the
  // tool row alone turns the answer to false.
  b.Messages.push_back(
      MessageRow{.Role = "tool", .Content = "x", .ToolCallID = "c", .Timestamp = 12});
  EXPECT_FALSE(*PortableRepairNeedsHistory(db, b)) << "a bundle with a tool row needs no history";
}

TEST(HermesWriteBack, SessionRowFollowsTheUpsertRules) {
  TempDir dir;
  std::string db = dir.Join("state.db");
  // Row x1 exists only to occupy the title "Chat" for the last case.
  MakeStateDB(db, false,
              "INSERT INTO sessions(id, source, started_at, ended_at, title, message_count, model) "
              "VALUES ('s100', 'cli', 1, 100, 'kept', 3, 'm1'), ('snull', 'cli', 1, NULL, 'n', 3, "
              "'m1'), ('sin', 'cli', 1, 80, 't', 3, 'm1'), ('theirs', 'telegram', 1, NULL, "
              "'theirs', 4, 'm1'), ('x1', 'cli', 1, NULL, 'Chat', 0, NULL);");
  struct Case {
    std::string ID;
    std::optional<double> EndedAt;
    std::optional<std::string> Title;
    std::string Source;
    std::string Want;  // ended_at|title|message_count|model afterwards
  };
  // With the same source, a stored end of 100 survives an incoming 90, a null end takes the 90,
  // and a missing incoming end or title leaves the stored one. The count goes from 3 to 7, while
  // the stored model m1 stays.
  const Case cases[] = {
      {"s100", 90, std::nullopt, "cli", "100.0|kept|7|m1"},
      {"snull", 90, "new", "cli", "90.0|new|7|m1"},
      {"sin", std::nullopt, std::nullopt, "cli", "80.0|t|7|m1"},
      // Another source: the stored row stays as it was, the messages still go in.
      {"theirs", 500, "ours", kPortableSource, "|theirs|4|m1"},
      // A new session whose title is taken: the id's last six characters tell them apart.
      {"abcdef-123456789", 5, "Chat", "cli", "5.0|Chat · 456789|7|m2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ID);
    SessionBundle b;
    // Model m2 and count 7 differ from what is stored, so the row read back shows which side won
    // for each column.
    b.Session = {.ID = c.ID,
                 .Source = c.Source,
                 .Model = "m2",
                 .StartedAt = 1,
                 .EndedAt = c.EndedAt,
                 .MessageCount = 7,
                 .Title = c.Title};
    b.Messages = {Text("user", "q " + c.ID, 2)};
    ASSERT_FALSE(InsertSession(db, b));
    EXPECT_EQ(Sql(db,
                  "SELECT COALESCE(ended_at, ''), title, message_count, model FROM sessions "
                  "WHERE id = '" +
                      c.ID + "'"),
              c.Want + "\n");
    // Holds for "theirs" too, whose session row was left alone.
    EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM messages WHERE session_id = '" + c.ID + "'"), "1\n");
  }
}

TEST(HermesWriteBack, OlderSchemaGetsPlainInsertsAndIdentityWithoutToolColumns) {
  TempDir dir;
  std::string db = dir.Join("state.db");
  // The insert names no columns, so it relies on the minimal sessions table having exactly three.
  MakeStateDB(db, /*minimal=*/true, "INSERT INTO sessions VALUES ('s1', 'cli', 1);");
  SessionBundle b;
  b.Session = {.ID = "s1", .Source = "other", .StartedAt = 5, .Title = "ignored"};
  MessageRow call{
      .Role = "assistant", .Content = "", .ToolCalls = "[{\"id\":\"c\"}]", .Timestamp = 3};
  b.Messages = {Text("user", "q", 2), call};
  // The second round must recognise both rows, including the tool call whose content is empty, or
  // the listing below would show four lines.
  for (int round = 0; round < 2; ++round) ASSERT_FALSE(InsertSession(db, b));
  EXPECT_EQ(Sql(db, "SELECT * FROM sessions"), "s1|cli|1.0\n");
  EXPECT_EQ(Sql(db, "SELECT role, content, timestamp FROM messages ORDER BY id"),
            "user|q|2.0\nassistant||3.0\n");
  SessionBundle p = Portable("p1", {Text("user", "q", 2)});
  for (int round = 0; round < 2; ++round) ASSERT_FALSE(InsertPortableSession(db, p, {}));
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM messages WHERE session_id = 'p1'"), "1\n");
}

// An echo is an assistant text stored again shortly after itself, as a1 at 2 and 2.5. Writing the
// four-row bundle must leave exactly its rows; in "seven" the second a2 and the repeated q2 at 5
// go as well.
TEST(HermesWriteBack, LegacyEchoRowsAreRepaired) {
  const std::vector<MessageRow> four = {Text("user", "q1", 1), Text("assistant", "a1", 2),
                                        Text("user", "q2", 3), Text("assistant", "a2", 4)};
  struct Case {
    std::string Name;
    std::string Stored;  // VALUES rows of the earlier write
  };
  const Case cases[] = {
      {"five",
       "('user','q1',1),('assistant','a1',2),('assistant','a1',2.5),('user','q2',3),"
       "('assistant','a2',4)"},
      {"seven",
       "('user','q1',1),('assistant','a1',2),('assistant','a1',2.5),('user','q2',3),"
       "('assistant','a2',4),('assistant','a2',4.5),('user','q2',5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    std::string db = dir.Join("state.db");
    // The temporary table lets Stored list only role, content and time; the final SELECT adds the
    // session id to each row.
    MakeStateDB(db, false,
                "INSERT INTO sessions(id, source, started_at) VALUES ('p', "
                "'torvelin:canonical-import', 1); CREATE TEMP TABLE v(role, content, ts); "
                "INSERT INTO v VALUES " +
                    c.Stored +
                    "; INSERT INTO messages(session_id, role, content, timestamp) SELECT 'p', "
                    "role, content, ts FROM v;");
    ASSERT_FALSE(InsertPortableSession(db, Portable("p", four), {}));
    EXPECT_EQ(Rows(db, "p"),
              "user|q1|1.0|||||\nassistant|a1|2.0|||||\nuser|q2|3.0|||||\n"
              "assistant|a2|4.0|||||\n");
    EXPECT_EQ(Sql(db, "SELECT message_count FROM sessions"), "4\n");
  }
}

// The fault this guards against: Hermes continues a session this system wrote, adding a tool
// call, its result and an answer with reasoning and a token count. The next portable bundle
// holds only the visible text, which equals the stored visible rows; a rewrite must not take
// Hermes' rows away, with or without history rows.
constexpr char kHermesContinued[] =
    "INSERT INTO messages(session_id, role, content, tool_call_id, tool_calls, tool_name, "
    "timestamp, token_count, finish_reason, reasoning) VALUES "
    "('p', 'user', 'list the files', NULL, NULL, NULL, 20, NULL, NULL, NULL),"
    "('p', 'assistant', '', NULL, '[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":"
    "\"terminal\",\"arguments\":\"{}\"}}]', NULL, 21, 12, 'tool_calls', 'look first'),"
    "('p', 'tool', 'notes.txt', 'c1', NULL, 'terminal', 22, NULL, NULL, NULL),"
    "('p', 'assistant', 'There is notes.txt.', NULL, NULL, NULL, 23, 30, 'stop', 'done');";

// Columns follow Rows: after the timestamp come tool calls, tool call id, reasoning, token count
// and finish reason.
const char kAfterContinuation[] =
    "user|hello|10.0|||||\n"
    "assistant|hi|11.0|||||\n"
    "user|list the files|20.0|||||\n"
    "assistant||21.0|[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"terminal\","
    "\"arguments\":\"{}\"}}]||look first|12|tool_calls\n"
    "tool|notes.txt|22.0||c1|||\n"
    "assistant|There is notes.txt.|23.0|||done|30|stop\n";

TEST(HermesWriteBack, RowsHermesAddedToAPortableSessionStay) {
  const std::vector<MessageRow> merged = {Text("user", "hello", 10), Text("assistant", "hi", 11),
                                          Text("user", "list the files", 20),
                                          Text("assistant", "There is notes.txt.", 23)};
  TempDir dir;
  std::string db = dir.Join("state.db");
  MakeStateDB(db);
  ASSERT_FALSE(InsertPortableSession(
      db, Portable("p", {Text("user", "hello", 10), Text("assistant", "hi", 11)}), {}));
  // Plain SQL stands in for Hermes here, so these four rows did not pass through the writer under
  // test.
  Sql(db, kHermesContinued);

  // Without history rows: the stored text equals the bundle's.
  EXPECT_FALSE(*PortableRepairNeedsHistory(db, Portable("p", merged)));
  ASSERT_FALSE(InsertPortableSession(db, Portable("p", merged), {}));
  EXPECT_EQ(Rows(db, "p"), kAfterContinuation);
  // Counts the rows in the database, not the four in the bundle.
  EXPECT_EQ(Sql(db, "SELECT message_count FROM sessions"), "6\n");

  // With history rows: the conversation's earlier versions held the tool call and its result
  // (as canonical rows decode) and an answer since edited; only that answer, a text row of
  // ours that the bundle no longer holds, goes.
  std::vector<MessageRow> edited = merged;
  // Text and time both change, so the stored "hi" at 11 matches no bundle row any more.
  edited[1] = Text("assistant", "hi, edited", 11.5);
  // Being listed here is not enough to be deleted: the tool call and its result are in the history
  // and absent from the bundle, yet must stay.
  std::vector<MessageRow> history = {
      Text("assistant", "hi", 11),
      MessageRow{.Role = "assistant",
                 .Content = "",
                 .ToolCalls = "[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":"
                              "\"terminal\",\"arguments\":\"{}\"}}]",
                 .Timestamp = 21},
      MessageRow{.Role = "tool", .Content = "notes.txt", .ToolCallID = "c1", .Timestamp = 22},
      Text("assistant", "There is notes.txt.", 23),
  };
  EXPECT_TRUE(*PortableRepairNeedsHistory(db, Portable("p", edited)));
  ASSERT_FALSE(InsertPortableSession(db, Portable("p", edited), history));
  std::string want = kAfterContinuation;
  // 17 is the length of "assistant|hi|11.0"; the empty columns after it are kept.
  want.replace(want.find("assistant|hi|11.0"), 17, "assistant|hi, edited|11.5");
  EXPECT_EQ(Rows(db, "p"), want);
}

TEST(HermesWriteBack, AFailedWriteLeavesNothingBehind) {
  TempDir dir;
  std::string db = dir.Join("state.db");
  // The trigger rejects only the content "boom", so earlier inserts of the same write succeed
  // first and there is something to undo.
  MakeStateDB(db, false,
              "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN new.content = 'boom' BEGIN "
              "SELECT RAISE(ABORT, 'boom refused'); END;"
              "INSERT INTO sessions(id, source, started_at) VALUES ('p', "
              "'torvelin:canonical-import', 1);"
              "INSERT INTO messages(session_id, role, content, timestamp) VALUES ('p', 'user', "
              "'q1', 1), ('p', 'assistant', 'a1', 2), ('p', 'assistant', 'a1', 2.5), ('p', "
              "'user', 'q2', 3), ('p', 'assistant', 'a2', 4);");
  const std::string before = Rows(db, "p");
  // The echo repair deletes the five rows, then the last insert fails: all of it rolls back.
  base::Error err =
      InsertPortableSession(db,
                            Portable("p", {Text("user", "q1", 1), Text("assistant", "a1", 2),
                                           Text("user", "q2", 3), Text("assistant", "boom", 4)}),
                            {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "hermesdb: insert message (session=p ts=4.000000): boom refused");
  EXPECT_EQ(Rows(db, "p"), before);
  // The first message is accepted and the second refused, so the new session row must vanish along
  // with "fine".
  SessionBundle fresh = Portable("new", {Text("user", "fine", 1), Text("user", "boom", 2)});
  ASSERT_TRUE(InsertSession(db, fresh));
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM sessions WHERE id = 'new'"), "0\n");
}

// A python3 writer holds Hermes' write lock for hold seconds.
class LockHolder {
 public:
  // Returns only once the lock is held: the script prints "locked" after BEGIN IMMEDIATE, which
  // takes the write lock at once, and fgets blocks until that line arrives. The flush matters
  // because output to a pipe is otherwise buffered. The hold is timed from then, so interpreter
  // startup does not shorten it.
  LockHolder(const std::string& db, double hold) {
    std::string cmd =
        "/usr/bin/python3 -c 'import sqlite3, sys, time\n"
        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "c.execute(\"BEGIN IMMEDIATE\")\n"
        "print(\"locked\", flush=True)\n"
        "time.sleep(float(sys.argv[2]))\n"
        "c.execute(\"ROLLBACK\")' " +
        testutil::ShellQuote(db) + " " + std::to_string(hold);
    pipe_ = ::popen(cmd.c_str(), "r");
    // Zeroed so that the comparison below reads a valid empty string when nothing arrived.
    char line[32] = {};
    if (pipe_ == nullptr || std::fgets(line, sizeof line, pipe_) == nullptr) {
      ADD_FAILURE() << "the writer did not start";
    }
    EXPECT_STREQ(line, "locked\n");
  }
  // pclose waits for the script to exit, so the lock is gone when the holder leaves scope. Status
  // 0 shows it ran through its ROLLBACK.
  ~LockHolder() {
    if (pipe_ != nullptr) {
      EXPECT_EQ(::pclose(pipe_), 0);
    }
  }

 private:
  FILE* pipe_ = nullptr;
};

// The two holds lie on either side of the busy timeout: a 3 second lock is waited out and the
// write succeeds, a 7 second one ends in an error.
TEST(HermesWriteBack, WaitsForHermesLockUpToTheBusyTimeout) {
  TempDir dir;
  std::string db = dir.Join("state.db");
  MakeStateDB(db);
  SessionBundle b = Portable("p", {Text("user", "hello", 10)});
  {
    LockHolder writer(db, 3);
    ASSERT_FALSE(InsertPortableSession(db, b, {}));
  }
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM messages"), "1\n");
  b.Messages.push_back(Text("assistant", "late", 11));
  {
    LockHolder writer(db, 7);
    base::Error err = InsertPortableSession(db, b, {});
    ASSERT_TRUE(err);
    // The failure comes from opening the transaction, before any row is touched, so the "late"
    // message and the count of 2 never reach the database.
    EXPECT_EQ(err.Message(), "hermesdb: begin: database is locked");
  }
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM messages"), "1\n");
  EXPECT_EQ(Sql(db, "SELECT message_count FROM sessions"), "1\n");
}

}  // namespace
}  // namespace torvelin::adapter::hermes::db
