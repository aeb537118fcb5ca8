/*
 * Checks the import of Kilo sessions into a conversation store by building a kilo.db from SQL,
 * importing it and reading the stored events and turns back. A typical test creates the database
 * at the fixture's path, imports it, changes rows with further SQL and imports again, so that
 * repeated runs over one store are compared. Artifact identifiers returned by the first import tie
 * the later steps together: they select the events to count, the branch to project and the synced
 * session to write. The projected text turns show what a reader of the main branch would see.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/kilo/kilo.h"
#include "internal/adapter/kilo/kilo_db_test_util.h"
#include "internal/adapter/kilo/sessions.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/core/store.h"
#include "testing/scoped_env.h"

namespace torvelin::adapter::kilo {
namespace {

using ::testing::HasSubstr;
using testutil::ExecKiloDB;
using testutil::MakeKiloDB;
using testutil::Testdata;

// Holds one adapter and one database path per test, on top of the root directory and store of the
// base fixture. db_ is only a path at first: the file appears when a test calls MakeKiloDB.
class KiloSessionDBTest : public adapter::testutil::StoreFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because the paths below are built from root_.
    StoreFixture::SetUp();
    kilo_.HomeDir = root_ + "/home";
    kilo_.SetDeviceID("dev-1");
    db_ = root_ + "/home/.local/share/kilo/kilo.db";
  }

  std::vector<std::string> ImportOK() {
    auto ids = kilo_.Import(ctx_, *store_, db_);
    EXPECT_TRUE(ids.has_value()) << (ids ? "" : ids.error().Message());
    // A failed import gives an empty list, so a caller's size assertion stops the test before
    // ids[0] is read.
    return ids ? *ids : std::vector<std::string>{};
  }

  std::vector<tcf::TextTurn> MainTurns(const std::string& id) {
    auto conv = tcf::ProjectConversationPayloadForBranch(*store_, id, "main", {});
    EXPECT_TRUE(conv.OK) << conv.Err.Message();
    return tcf::ExtractTextTurns(conv.Payload.Events);
  }

  // Gives one line per turn, as in "user: And checkpoints?\n", so a single string comparison
  // covers roles, texts, order and number of turns.
  static std::string Joined(const std::vector<tcf::TextTurn>& turns) {
    std::string out;
    for (const auto& t : turns) out += t.Role + ": " + t.Text + "\n";
    return out;
  }

  // db_ lies under the home's .local/share, so the tests must not depend on an XDG_DATA_HOME of
  // the machine they run on. Declared ahead of the adapter, it is constructed before it and
  // destroyed after it.
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", std::nullopt};
  Adapter kilo_;
  std::string db_;
  base::Context ctx_ = base::Background();
};

// Each session becomes one conversation with the transcoded events; a second import appends
// nothing and names the same artifacts.
TEST_F(KiloSessionDBTest, SessionsImportOnce) {
  MakeKiloDB(db_, Testdata("kilo_sessions.sql"));
  auto ids = ImportOK();
  ASSERT_EQ(ids.size(), 2u);
  auto chat = store_->ReadArtifact(tcf::kKindConversation, ids[0]);
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(chat->Name, "Explain WAL mode");
  // The database path alone would be the same for both sessions; the "#session=" suffix tells them
  // apart.
  EXPECT_EQ(chat->SourcePath, db_ + "#session=ses_4a1b2c3d4e5fChatAbCdEf01");
  EXPECT_EQ(chat->Scope, tcf::kScopeGlobal);  // a folder without version control
  EXPECT_FALSE(chat->Project.has_value());

  auto code = Events(tcf::kKindConversation, ids[1]);
  ASSERT_EQ(code.size(), 1u);
  EXPECT_EQ(code[0].Type, "create");
  EXPECT_EQ(code[0].Provenance.SourceAgent, "kilo");
  EXPECT_EQ(code[0].Provenance.AdapterVersion, "0.1.1");
  auto payload = tcf::DecodeConversationPayload(code[0]);
  ASSERT_TRUE(payload.has_value());
  std::vector<std::string> kinds;
  for (const auto& e : payload->Events) {
    // An event is reduced to its type and first tag: an untagged turn gives "turn", a tagged note
    // "system_note kilo:patch". The two calls tagged kilo:tool-incomplete have no tool_result
    // after them, unlike the two finished calls.
    kinds.push_back(e.Type + (e.Tags.empty() ? "" : " " + e.Tags[0]));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "turn", "system_note kilo:step-start", "system_note kilo:reasoning",
                       "tool_call", "tool_result", "tool_call", "tool_result",
                       "tool_call kilo:tool-incomplete", "tool_call kilo:tool-incomplete",
                       "system_note kilo:patch", "system_note kilo:step-finish",
                       "system_note kilo:compaction", "system_note kilo:error"}));

  EXPECT_EQ(ImportOK(), ids);
  EXPECT_EQ(Events(tcf::kKindConversation, ids[0]).size(), 1u);
  EXPECT_EQ(Events(tcf::kKindConversation, ids[1]).size(), 1u);
}

// Kilo writes an answer's text while it streams and marks the message completed at the end. The
// half-written answer is left for the next import, which takes the finished text as an update.
TEST_F(KiloSessionDBTest, AnAnswerStillStreamingWaitsForTheNextImport) {
  MakeKiloDB(db_, Testdata("kilo_sessions.sql"));
  // Neither new message has time.completed, but that matters only for the assistant's: the user's
  // question msg_a003 is imported at once, while msg_a004 is held back.
  ExecKiloDB(
      db_,
      "INSERT INTO message VALUES ('msg_a003', 'ses_4a1b2c3d4e5fChatAbCdEf01', 1766000006000,"
      " 1766000006000, '{\"role\":\"user\",\"time\":{\"created\":1766000006000}}');"
      "INSERT INTO part VALUES ('prt_a003', 'msg_a003', 'ses_4a1b2c3d4e5fChatAbCdEf01', "
      "1766000006000, 1766000006000, '{\"type\":\"text\",\"text\":\"And checkpoints?\"}');"
      "INSERT INTO message VALUES ('msg_a004', 'ses_4a1b2c3d4e5fChatAbCdEf01', 1766000007000,"
      " 1766000007000, '{\"role\":\"assistant\",\"time\":{\"created\":1766000007000}}');"
      "INSERT INTO part VALUES ('prt_a004', 'msg_a004', 'ses_4a1b2c3d4e5fChatAbCdEf01', "
      "1766000007000, 1766000007000, '{\"type\":\"text\",\"text\":\"They copy the\"}');");
  auto ids = ImportOK();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(Joined(MainTurns(ids[0])),
            "user: What does WAL mode change?\nassistant: Readers keep a snapshot while a writer "
            "appends.\nuser: And checkpoints?\n");

  // Only the data columns change. The session's time_updated stays as it was, so the next import
  // has to notice the finished answer without a newer session time.
  ExecKiloDB(db_,
             "UPDATE part SET data = '{\"type\":\"text\",\"text\":\"They copy the log back.\"}' "
             "WHERE id = 'prt_a004';"
             "UPDATE message SET data = '{\"role\":\"assistant\",\"time\":{\"created\":"
             "1766000007000,\"completed\":1766000009000}}' WHERE id = 'msg_a004';");
  EXPECT_EQ(ImportOK(), ids);
  // The create event of the first import and the one that adds the finished answer.
  EXPECT_EQ(Events(tcf::kKindConversation, ids[0]).size(), 2u);
  EXPECT_THAT(Joined(MainTurns(ids[0])), HasSubstr("assistant: They copy the log back.\n"));
}

// Rows that do not read stop the whole import before anything is stored.
TEST_F(KiloSessionDBTest, BadRowsFailTheImportWhole) {
  struct Case {
    // Want is a prefix, since the message goes on with the text of the underlying error.
    std::string SQL, Want;
  };
  const Case cases[] = {
      {"UPDATE message SET data = '{\"time\":{}}' WHERE id = 'msg_b003'",
       "kilo: list sessions: kilo: parse message msg_b003 role: "},
      {"UPDATE part SET data = 'not json' WHERE id = 'prt_b002g'",
       "kilo: list sessions: kilo: parse part prt_b002g type: "},
      {"UPDATE session SET time_updated = NULL WHERE id = 'ses_4a1b2c3d4e6fCodeAbCdEf02'",
       "kilo: list sessions: kilo: scan session: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.SQL);
    // Each case gets its own directory, store and database, so the damage of one case cannot
    // affect the next.
    testing::TempDir tmp;
    tcf::Store store(tmp.path() + "/store");
    ASSERT_FALSE(store.Init());
    const std::string db = tmp.path() + "/kilo.db";
    // A NULL the schema forbids comes from an older Kilo; the test drops the constraint.
    MakeKiloDB(db, Testdata("kilo_sessions.sql"));
    // The search is case-sensitive and matches the third case alone. The schema edit must precede
    // the UPDATE, which the NOT NULL constraint would otherwise reject.
    if (c.SQL.find("NULL") != std::string::npos) {
      ExecKiloDB(db,
                 "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql = replace(sql, "
                 "'`time_updated` integer NOT NULL', '`time_updated` integer') WHERE name = "
                 "'session'; PRAGMA writable_schema=OFF;");
    }
    ExecKiloDB(db, c.SQL);
    auto ids = kilo_.Import(ctx_, store, db);
    ASSERT_FALSE(ids.has_value());
    EXPECT_TRUE(ids.error().Message().starts_with(c.Want)) << ids.error().Message();
    auto listed = store.ListArtifacts(tcf::kKindConversation);
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());
  }
  // A database that does not exist is no error: the import succeeds with an empty list.
  auto missing = kilo_.Import(ctx_, *store_, root_ + "/nowhere/kilo.db");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

// A session this system wrote merges back into the branch it came from; one that names no
// branch of the store is skipped. Finding the branch writes nothing into the store.
TEST_F(KiloSessionDBTest, OwnSessionsMergeBackIntoTheirBranch) {
  MakeKiloDB(db_, Testdata("kilo_sessions.sql"));
  auto ids = ImportOK();
  ASSERT_EQ(ids.size(), 2u);
  const std::string sid = KiloSyncedSessionIDForBranch(ids[0], "main");
  const std::string index = tcf::BranchIndexPath(*store_, tcf::kKindConversation, ids[0]);
  struct stat before;
  // before is filled only when the index exists, so the later time comparison depends on
  // had_index.
  const bool had_index = ::stat(index.c_str(), &before) == 0;
  auto refs = KiloSyncedThreadRefMap(*store_);
  // Asserted before the lookups because operator[] on a map would insert an empty entry for a
  // missing key.
  ASSERT_TRUE(refs.contains(sid));
  EXPECT_EQ(refs[sid].ArtifactID, ids[0]);
  EXPECT_EQ(refs[sid].BranchID, "main");
  struct stat after;
  EXPECT_EQ(::stat(index.c_str(), &after) == 0, had_index);
  if (had_index) {
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }

  const std::string s = "'" + sid + "'";
  // m1 and m2 repeat the two turns the branch already has, and m3 is the new one. m2 needs its
  // completed time: an unfinished assistant message ends the reading of a session, and m3 would be
  // lost.
  ExecKiloDB(db_,
             "INSERT INTO session (id, project_id, slug, directory, title, version, time_created, "
             "time_updated) VALUES (" +
                 s +
                 ", 'global', 'torvelin-x', '/h', 't', 'torvelin-sync', "
                 "1766000030000, 1766000030000), ('ses_tvlnffffffffffffffffffffffff', 'global', "
                 "'torvelin-y', '/h', 't', 'torvelin-sync', 1766000030000, 1766000030000);"
                 "INSERT INTO message VALUES ('m1', " +
                 s +
                 ", 1, 1, '{\"role\":\"user\"}'),"
                 "('m2', " +
                 s +
                 ", 2, 2, '{\"role\":\"assistant\",\"time\":{\"completed\":2}}'),"
                 "('m3', " +
                 s +
                 ", 3, 3, '{\"role\":\"user\"}');"
                 "INSERT INTO part VALUES ('p1', 'm1', " +
                 s +
                 ", 1, 1, '{\"type\":\"text\",\"text\":"
                 "\"What does WAL mode change?\"}'), ('p2', 'm2', " +
                 s +
                 ", 2, 2, '{\"type\":\"text\","
                 "\"text\":\"Readers keep a snapshot while a writer appends.\"}'), ('p3', 'm3', " +
                 s + ", 3, 3, '{\"type\":\"text\",\"text\":\"Thanks, written in Kilo\"}');");
  auto again = ImportOK();
  EXPECT_EQ(again.size(), 3u);  // the two sessions and the merged one; the unknown one skipped
  // The repeated turns appear once, followed by the turn written in Kilo.
  EXPECT_EQ(Joined(MainTurns(ids[0])),
            "user: What does WAL mode change?\nassistant: Readers keep a snapshot while a writer "
            "appends.\nuser: Thanks, written in Kilo\n");
  auto listed = store_->ListArtifacts(tcf::kKindConversation);
  ASSERT_TRUE(listed.has_value());
  // Three identifiers came back but two conversations exist, so the merged session created none of
  // its own.
  EXPECT_EQ(listed->size(), 2u);
}

// Two databases naming one folder report it once, with the later time.
TEST_F(KiloSessionDBTest, ProjectDirsMergeTheCandidates) {
  // Overrides the fixture's setting for this test, which makes the second database a candidate
  // beside the one under the home directory.
  testing::ScopedEnv xdg("XDG_DATA_HOME", root_ + "/xdg");
  MakeKiloDB(db_, Testdata("kilo_sessions.sql"));
  MakeKiloDB(root_ + "/xdg/kilo/kilo.db",
             "INSERT INTO project VALUES ('global', '/', NULL, NULL, NULL, NULL, NULL, 1, 1, "
             "NULL, '[]', NULL); INSERT INTO session (id, project_id, slug, directory, title, "
             "version, time_created, time_updated) VALUES ('s', 'global', 'x', "
             "'/nonexistent/chat', 't', '1', 1, 1766000009000)");
  // Unlike Import, this call is given no path; the databases are found from the home directory and
  // the environment.
  auto dirs = kilo_.ProjectDirs();
  ASSERT_TRUE(dirs.has_value());
  ASSERT_EQ(dirs->size(), 1u);  // the second session's directory is empty
  EXPECT_EQ((*dirs)[0].Path, "/nonexistent/chat");
  // Nanoseconds divided by 1000000 give milliseconds, the unit of time_updated in the second
  // database's row.
  EXPECT_EQ((*dirs)[0].LastActive.UnixNanos() / 1000000, 1766000009000);
}

}  // namespace
}  // namespace torvelin::adapter::kilo
