// Hermes sessions through the store and back, over Hermes-shaped state.db files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/conversation_test_fixtures.h"
#include "internal/adapter/hermes/db/fixture_test_util.h"
#include "internal/adapter/hermes/db/hermesdb.h"
#include "internal/adapter/hermes/hermes.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/conversation/text_turns.h"

namespace torvelin::adapter::hermes {
namespace {

using adapter::hermes::db::testutil::MakeStateDB;
using adapter::hermes::db::testutil::Sql;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two sessions of Hermes' own, the second with a tool call.
const char kTwoSessions[] =
    "INSERT INTO sessions (id, source, started_at, message_count, title) VALUES "
    "('s-one', 'cli', 1714557600.5, 2, 'First'), ('s-two', 'telegram', 1714557700, 3, NULL);"
    "INSERT INTO messages (session_id, role, content, timestamp) VALUES "
    "('s-one', 'user', 'hello', 1714557601), ('s-one', 'assistant', 'hi there', 1714557602),"
    "('s-two', 'user', 'list files', 1714557701);"
    "INSERT INTO messages (session_id, role, content, tool_calls, timestamp) VALUES "
    "('s-two', 'assistant', NULL, "
    "'[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"ls\",\"arguments\":\"{}\"}}]',"
    " 1714557702);"
    "INSERT INTO messages (session_id, role, content, tool_call_id, timestamp) VALUES "
    "('s-two', 'tool', 'a.txt', 'c1', 1714557703);";

// Gives each test a store, an adapter with a fixed device ID and a state.db holding the two
// sessions above. The database lies outside the adapter's home folder, so the tests depend on the
// path they pass in and not on discovery.
class HermesConversationTest : public testutil::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    hermes_.HomeDir = root_ + "/home";
    hermes_.SetDeviceID("dev-1");
    db_ = root_ + "/state.db";
    MakeStateDB(db_, false, kTwoSessions);
  }

  // A failed import is noted as a test failure and returns an empty list, so the test goes on.
  // Callers that need an element use at(), which throws on an empty list.
  std::vector<std::string> ImportOK(const std::string& db, double mark = 0) {
    auto ids = hermes_.ImportConversationsFromDB(ctx_, *store_, db, mark);
    EXPECT_TRUE(ids.has_value()) << (ids ? "" : ids.error().Message());
    return ids ? *ids : std::vector<std::string>{};
  }
  size_t Conversations() {
    auto all = store_->ListArtifacts(tcf::kKindConversation);
    EXPECT_TRUE(all.has_value());
    return all ? all->size() : 0;
  }
  // A canonical conversation of another agent, as the sync engine records one.
  std::string CanonicalConversation(const testutil::EventList& events) {
    // The source path belongs to no Hermes database, so OwnSessionOf finds no session and the
    // export has to create the portable one.
    std::string id = testutil::NewConversationRecord(*store_, "/w/.claude/s.jsonl");
    testutil::AppendConversationEvent(*store_, id, tcf::kEventTypeCreate,
                                      testutil::FullPayload(events));
    return id;
  }

  Adapter hermes_;
  std::string db_;
  base::Context ctx_ = base::Background();
};

// Follows the two sessions through a first import, an unchanged second one, one limited by a mark,
// and one after a title change.
TEST_F(HermesConversationTest, ImportRecordsEachSessionOnceAndKeepsItsRows) {
  const auto ids = ImportOK(db_);
  ASSERT_EQ(ids.size(), 2u);
  auto one = store_->ReadArtifact(tcf::kKindConversation, ids[0]);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Name, "First");
  EXPECT_EQ(one->SourcePath, db_ + "#session=s-one");
  EXPECT_EQ(one->Scope, tcf::kScopeGlobal);
  // The title of this session is NULL, so its ID serves as the name.
  EXPECT_EQ(store_->ReadArtifact(tcf::kKindConversation, ids[1])->Name, "s-two");
  auto events = Events(tcf::kKindConversation, ids[1]);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, tcf::kEventTypeCreate);
  EXPECT_EQ(events[0].Provenance.SourceAgent, "hermes");
  // Pins the adapter version: a change of kAdapterVersion has to be made here too.
  EXPECT_EQ(events[0].Provenance.AdapterVersion, "0.2.1");
  EXPECT_EQ(events[0].Provenance.DeviceID, "dev-1");
  auto payload = tcf::DecodeConversationPayload(events[0]);
  ASSERT_TRUE(payload.has_value());
  // CanonicalConversations is left at its default here, which stores Hermes' own rows.
  EXPECT_EQ(payload->Format, tcf::kFormatHermesSessionV1);
  auto bundle = adapter::hermes::db::UnmarshalBundle(payload->Content);
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle->Session.Source, "telegram");
  ASSERT_EQ(bundle->Messages.size(), 3u);
  EXPECT_EQ(bundle->Messages[2].ToolCallID.value_or(""), "c1");

  // Again: the same IDs, no event; with the mark at the newest start nothing is listed.
  EXPECT_EQ(ImportOK(db_), ids);
  // The encoded payload equals the newest state, so ImportOneSession returns the ID before it
  // writes anything.
  EXPECT_EQ(Events(tcf::kKindConversation, ids[0]).size(), 1u);
  EXPECT_EQ(Events(tcf::kKindConversation, ids[1]).size(), 1u);
  // The mark equals the start of s-two, and s-one started earlier. An empty list shows that a
  // session starting exactly at the mark is left out.
  EXPECT_TRUE(ImportOK(db_, 1714557700).empty());

  // A title changed in Hermes renames the artifact with the next recorded change.
  Sql(db_, "UPDATE sessions SET title = 'Renamed' WHERE id = 's-one';");
  // The title is part of the stored session, so the payload differs although the messages are the
  // same, and an update is recorded under the old ID.
  EXPECT_EQ(ImportOK(db_), ids);
  EXPECT_EQ(store_->ReadArtifact(tcf::kKindConversation, ids[0])->Name, "Renamed");
  EXPECT_EQ(Events(tcf::kKindConversation, ids[0]).back().Type, tcf::kEventTypeUpdate);
}

// A stored Hermes session goes back under its own ID and source, with its tool rows.
TEST_F(HermesConversationTest, StoredSessionGoesBackAsItself) {
  const auto ids = ImportOK(db_);
  const std::string other = root_ + "/other.db";
  // Created without sessions, so the rows found later can have come only from the export.
  MakeStateDB(other);
  // An Error tests true when it is set, so ASSERT_FALSE on an export asserts that it succeeded.
  ASSERT_FALSE(hermes_.ExportConversationsToDB(ctx_, *store_, ids[1], other));
  EXPECT_EQ(Sql(other, "SELECT id, source, message_count FROM sessions;"), "s-two|telegram|3\n");
  // Rows without a tool_call_id print nothing after the bar; the link from the tool row to its
  // call has to survive the trip.
  EXPECT_EQ(Sql(other, "SELECT role, tool_call_id FROM messages ORDER BY id;"),
            "user|\nassistant|\ntool|c1\n");
}

// A canonical conversation becomes the portable session; when Hermes continues it, the new turns
// come back into the same artifact's main branch.
TEST_F(HermesConversationTest, PortableSessionRoundTrip) {
  const std::string id =
      CanonicalConversation({testutil::U("fix the build", 1), testutil::AThinking("done", 2)});
  // Goes through the general Export, which also checks that the kind found in the store leads to
  // the conversation exporter.
  ASSERT_FALSE(hermes_.Export(ctx_, *store_, id, db_));
  // The portable session uses the artifact's ID as its own, which is what lets a later import find
  // the artifact again.
  const std::string row =
      Sql(db_, "SELECT source, title, message_count FROM sessions WHERE id = '" + id + "';");
  EXPECT_THAT(row, StartsWith("torvelin:canonical-import|↪ "));
  EXPECT_THAT(row, HasSubstr("fix the build|2"));
  // The thinking part of the assistant's turn gets no row and adds no text to the answer.
  EXPECT_EQ(
      Sql(db_, "SELECT role, content FROM messages WHERE session_id = '" + id + "' ORDER BY id;"),
      "user|fix the build\nassistant|done\n");
  // A second export changes nothing.
  ASSERT_FALSE(hermes_.Export(ctx_, *store_, id, db_));
  // Two rows and not four: an export repeated over its own session must not append the turns
  // again.
  EXPECT_EQ(Sql(db_, "SELECT COUNT(*) FROM messages WHERE session_id = '" + id + "';"), "2\n");

  ImportOK(db_);  // Hermes' own two sessions
  // The portable session is read by this import too, but it holds no turn the artifact lacks.
  EXPECT_EQ(Events(tcf::kKindConversation, id).size(), 1u);
  // Counted after Hermes' own sessions came in, so it stands at three and a fourth would mean a
  // duplicate of the portable one.
  const size_t before = Conversations();
  // Plays the part of Hermes continuing the session: two rows added straight to the database under
  // the artifact's ID.
  Sql(db_, "INSERT INTO messages (session_id, role, content, timestamp) VALUES ('" + id +
               "', 'user', 'and the tests', 1714557700), ('" + id +
               "', 'assistant', 'green', 1714557701);");
  const auto ids = ImportOK(db_);
  EXPECT_EQ(Conversations(), before);
  EXPECT_THAT(ids, ::testing::Contains(id));
  auto events = Events(tcf::kKindConversation, id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Provenance.SourceAgent, "hermes");
  // Reads the turns from the folded log, so the test holds whether the merge recorded a full state
  // or a delta.
  auto merged = tcf::MaterializedConversationPayload(events);
  ASSERT_TRUE(merged.has_value() && merged->Found);
  auto turns = tcf::ExtractTextTurns(merged->Payload.Events);
  // The two turns exported first and the two that Hermes added.
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_EQ(turns[3].Text, "green");
  // Nothing new: no third event.
  ImportOK(db_);
  EXPECT_EQ(Events(tcf::kKindConversation, id).size(), 2u);
}

// A portable session whose artifact is gone is left alone; one with fewer turns than its branch
// does not roll the branch back.
TEST_F(HermesConversationTest, PortableSessionNeverRevertsOrResurrects) {
  const std::string id = CanonicalConversation(
      {testutil::U("q1", 1), testutil::A("a1", 2), testutil::U("q2", 3), testutil::A("a2", 4)});
  ASSERT_FALSE(hermes_.ExportConversationsToDB(ctx_, *store_, id, db_));
  // Leaves q1 and a1, a session that is two turns behind the four of its artifact.
  Sql(db_, "DELETE FROM messages WHERE session_id = '" + id + "' AND content IN ('q2', 'a2');");
  ImportOK(db_);
  EXPECT_EQ(Events(tcf::kKindConversation, id).size(), 1u);

  // The portable session stays in the database while its artifact goes. With no conversation left
  // to merge into, the import has to skip it because of its source and not record it as new.
  ASSERT_FALSE(store_->DeleteArtifact(tcf::kKindConversation, id));
  const size_t before = Conversations();
  EXPECT_THAT(ImportOK(db_), ::testing::Not(::testing::Contains(id)));
  EXPECT_EQ(Conversations(), before);
}

// A Hermes session whose artifact has moved on in the store (more turns) is not recorded over it.
TEST_F(HermesConversationTest, SessionBehindItsArtifactIsNotRecordedOverIt) {
  // With the canonical form the stored payload has events that the test can lengthen directly.
  hermes_.CanonicalConversations = true;
  const std::string id = ImportOK(db_).at(0);
  auto first = tcf::DecodeConversationPayload(Events(tcf::kKindConversation, id).at(0));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Format, tcf::kFormatConversationV1);
  testutil::EventList longer = first->Events;
  longer.push_back(testutil::U("more", 50));
  longer.push_back(testutil::A("sure", 51));
  // The artifact now has four turns while the session in Hermes still has two.
  testutil::AppendConversationEvent(*store_, id, tcf::kEventTypeUpdate,
                                    testutil::FullPayload(longer));
  Sql(db_, "UPDATE sessions SET title = 'Changed' WHERE id = 's-one';");
  EXPECT_THAT(ImportOK(db_), ::testing::Contains(id));
  // The create and the update above. A third event would mean that the shorter session had become
  // the newest state.
  EXPECT_EQ(Events(tcf::kKindConversation, id).size(), 2u);
}

// A Hermes session continued in another agent goes on in that same session (in either stored
// form); a session whose rows the conversation no longer begins with gets no row of it.
TEST_F(HermesConversationTest, ConversationContinuedElsewhereExtendsItsSession) {
  // Both stored forms are run because the export must end in the same Hermes session whichever
  // form the first import recorded.
  for (bool canonical : {true, false}) {
    SCOPED_TRACE(canonical);
    hermes_.CanonicalConversations = canonical;
    // SQLite keeps its -wal and -shm files beside the database. Left over from the previous round,
    // they would not belong to the new file of the same name.
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((db_ + suffix).c_str());
    MakeStateDB(db_, false, kTwoSessions);
    const std::string id = ImportOK(db_).at(0);
    // Stands for another agent that took the imported conversation from two turns to four.
    testutil::AppendConversationEvent(
        *store_, id, tcf::kEventTypeUpdate,
        testutil::FullPayload({testutil::U("hello", 1), testutil::A("hi there", 2),
                               testutil::U("and now?", 3), testutil::A("now this", 4)}));
    // The first round adds the two missing rows. The second has to recognise them and leave the
    // session at four messages.
    for (int round = 0; round < 2; ++round) {
      ASSERT_FALSE(hermes_.ExportConversationsToDB(ctx_, *store_, id, db_));
      // Still two sessions: the conversation went into s-one and no portable copy was made beside
      // it.
      EXPECT_EQ(Sql(db_, "SELECT COUNT(*) FROM sessions;"), "2\n");
      EXPECT_EQ(Sql(db_,
                    "SELECT role, content FROM messages WHERE session_id = 's-one' "
                    "ORDER BY timestamp;"),
                "user|hello\nassistant|hi there\nuser|and now?\nassistant|now this\n");
      EXPECT_EQ(Sql(db_, "SELECT message_count FROM sessions WHERE id = 's-one';"), "4\n");
    }
    const size_t before = Conversations();
    ImportOK(db_);  // the rows written come back into the same conversation
    EXPECT_EQ(Conversations(), before);
    // After this edit the rows of s-one no longer begin as the conversation does, which still
    // starts with "hello".
    Sql(db_, "UPDATE messages SET content = 'hello, edited' WHERE content = 'hello';");
    testutil::AppendConversationEvent(
        *store_, id, tcf::kEventTypeUpdate,
        testutil::FullPayload({testutil::U("hello", 1), testutil::A("hi there", 2),
                               testutil::U("and now?", 3), testutil::A("now this", 4),
                               testutil::U("more", 5), testutil::A("sure", 6)}));
    ASSERT_FALSE(hermes_.ExportConversationsToDB(ctx_, *store_, id, db_));
    // The conversation has six turns, yet s-one keeps its four rows, because its changed beginning
    // rules out extending it.
    EXPECT_EQ(Sql(db_, "SELECT COUNT(*) FROM messages WHERE session_id = 's-one';"), "4\n");
    // The next round imports s-one from the same path, and a record left behind would be found by
    // its source path instead of a new one being created.
    ASSERT_FALSE(store_->DeleteArtifact(tcf::kKindConversation, id));
  }
}

// The Hermes session stands for the main branch: turns of a fork go elsewhere.
TEST_F(HermesConversationTest, ExportFollowsTheMainBranch) {
  const testutil::EventList start = {testutil::U("q1", 1), testutil::A("a1", 2)};
  const std::string id = CanonicalConversation(start);
  ASSERT_FALSE(hermes_.ExportConversationsToDB(ctx_, *store_, id, db_));
  // Opens the branch "side"; events appended without a branch name belong to main.
  testutil::AppendConversationEvent(*store_, id, tcf::kEventTypeFork, {}, "side");
  testutil::EventList side = start;
  side.push_back(testutil::U("side question", 3));
  side.push_back(testutil::A("side answer", 4));
  // Now the newest state in the log lies on the side branch, so an export that simply took the
  // last event would write the side turns.
  testutil::AppendConversationEvent(*store_, id, tcf::kEventTypeUpdate, testutil::FullPayload(side),
                                    "side");
  const std::string rows =
      "SELECT content FROM messages WHERE session_id = '" + id + "' ORDER BY timestamp;";
  ASSERT_FALSE(hermes_.ExportConversationsToDB(ctx_, *store_, id, db_));
  // The export succeeds and leaves the session as it was, since main has not moved.
  EXPECT_EQ(Sql(db_, rows), "q1\na1\n");
  // Built from the common start without the side turns, as main would grow on its own.
  testutil::EventList main = start;
  main.push_back(testutil::U("main question", 5));
  testutil::AppendConversationEvent(*store_, id, tcf::kEventTypeUpdate,
                                    testutil::FullPayload(main));
  ASSERT_FALSE(hermes_.ExportConversationsToDB(ctx_, *store_, id, db_));
  EXPECT_EQ(Sql(db_, rows), "q1\na1\nmain question\n");
}

// Covers an export with nothing to show, one that is refused after a redaction, and an import from
// a database that is not Hermes' own.
TEST_F(HermesConversationTest, ExportRefusalsAndEmptyConversations) {
  // Only tool calls: no visible message, nothing written, no error.
  const std::string tools = CanonicalConversation({testutil::ToolCall("c1", "{}", 1)});
  // The tool call yields no message row, so the export returns success before it creates a
  // session.
  ASSERT_FALSE(hermes_.ExportConversationsToDB(ctx_, *store_, tools, db_));
  EXPECT_EQ(Sql(db_, "SELECT COUNT(*) FROM sessions WHERE id = '" + tools + "';"), "0\n");

  const std::string redacted = CanonicalConversation({testutil::U("secret", 1)});
  // No state follows the redaction, so the exporter reports an error and does not turn to the
  // compacted events.
  testutil::AppendConversationEvent(*store_, redacted, tcf::kEventTypeRedaction, {});
  base::Error err = hermes_.ExportConversationsToDB(ctx_, *store_, redacted, db_);
  EXPECT_THAT(err.Message(), HasSubstr("is redacted or has no exportable payload"));
  EXPECT_EQ(Sql(db_, "SELECT COUNT(*) FROM sessions WHERE id = '" + redacted + "';"), "0\n");

  // A database without a core column is refused as no Hermes database.
  const std::string foreign = root_ + "/foreign.db";
  // Both tables exist, but sessions has no started_at column, so matching table names are not
  // enough to pass.
  Sql(foreign,
      "CREATE TABLE sessions (id TEXT, source TEXT);"
      "CREATE TABLE messages (session_id TEXT, role TEXT, content TEXT, timestamp REAL);");
  auto listed = hermes_.ImportConversationsFromDB(ctx_, *store_, foreign, 0);
  ASSERT_FALSE(listed.has_value());
  // The import adds its own text around the error, and the original kind must still be found
  // inside it.
  EXPECT_TRUE(base::Is(listed.error(), adapter::hermes::db::ErrNotHermesStateDB))
      << listed.error().Message();
}

}  // namespace
}  // namespace torvelin::adapter::hermes
