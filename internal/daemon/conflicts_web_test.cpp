/*
 * Drives the conflict endpoints from the HTTP request down to the event log. A request passes
 * through ConflictsHandler and ConflictsWebAccessor to a record store and a canonical store under
 * a temporary directory, and the test then checks the answer, the record and the artifact's log.
 * Conflicted seeds an artifact with competing heads, Resolve posts an action, and Log returns the
 * chain after verifying it. A successful resolution must add one event and remove the record,
 * while a refusal must leave both as they were.
 */
#include "internal/daemon/conflicts_web.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/conflicts/resolution.h"
#include "internal/daemon/web_store_fixture_test_util.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/web/api/handler_test_util.h"

namespace torvelin::daemon {
namespace {

using testutil::Memory;
using testutil::Turns;
using web::api::testutil::Answer;
using web::api::testutil::Do;
using web::api::testutil::Str;

class ConflictsWebTest : public ::testing::Test {
 protected:
  // The accessor inside handler_ keeps a reference to deps_, not a copy, so the pointers set here,
  // after handler_ has been built, are still the ones it sees when a request comes.
  ConflictsWebTest() {
    deps_.Store = &ws_.Store;
    deps_.Conflicts = &records_;
    engine_ = testutil::NewEngine(ws_, "dev-1", {});
    deps_.Orch = engine_.get();
  }

  // A conflict of two heads of kind (and a third from Kilo when given), recorded as the engine
  // records it.
  conflicts::Conflict Conflicted(std::string_view kind, int id, base::RawJSON a, base::RawJSON b,
                                 const std::string& name = "notes.md",
                                 std::optional<base::RawJSON> third = std::nullopt) {
    tcf::Artifact art = ws_.Record(kind, id, name, "", 0);
    ws_.Write(art);
    // The order of the appends fixes the letters: the codex event becomes head 0 (accept-a), the
    // claude-code event head 1 (accept-b) and the optional kilo event head 2 (accept-c).
    tcf::Event ea = ws_.Append(kind, art, tcf::kEventTypeCreate, 1, "dev-1", "codex", a);
    tcf::Event eb = ws_.Append(kind, art, tcf::kEventTypeUpdate, 2, "dev-1", "claude-code", b);
    conflicts::Conflict c{art.ArtifactID,
                          std::string(kind),
                          {conflicts::HeadFromEvent(ea), conflicts::HeadFromEvent(eb)},
                          false};
    if (third) {
      c.Heads.push_back(conflicts::HeadFromEvent(
          ws_.Append(kind, art, tcf::kEventTypeUpdate, 3, "dev-1", "kilo", *third)));
    }
    // Record returns an error that tests true on failure, so EXPECT_FALSE here means that the
    // record was stored.
    EXPECT_FALSE(records_.Record(c));
    return c;
  }

  // Verifies the hash chain on each read, so a test that looks at the log also proves that an
  // appended resolution links to the event before it. A failed read is reported and continues as
  // an empty log.
  std::vector<tcf::Event> Log(std::string_view kind, const std::string& id) {
    auto events = ws_.Store.ReadEvents(kind, id);
    EXPECT_TRUE(events.has_value());
    std::vector<tcf::Event> log = events.value_or(std::vector<tcf::Event>{});
    base::Error err = tcf::VerifyChain(log);
    EXPECT_FALSE(err) << err.Message();
    return log;
  }

  // The id goes into the path exactly as given, with no escaping; IdsOutsideTheRecordsAreNotFound
  // relies on this to send dot segments and escaped slashes.
  Answer Resolve(const std::string& id, const std::string& body) {
    return Do(handler_, "POST", "/api/conflicts/" + id + "/resolve", body);
  }

  // The order of declaration matters: records_ takes its root from ws_, engine_ is built over ws_,
  // and handler_ refers to deps_. Destruction runs in reverse, so the handler and the engine go
  // before the stores they use.
  testutil::WebStore ws_;
  conflicts::Store records_{ws_.Tmp.Join("state/conflicts")};
  std::unique_ptr<syncd::Orchestrator> engine_;
  WebAPIDeps deps_;
  web::api::ConflictsHandler handler_{std::make_shared<ConflictsWebAccessor>(deps_)};
};

TEST_F(ConflictsWebTest, ResolveCases) {
  struct Case {
    const char* Name;
    std::string Kind = tcf::kKindMemory;
    bool OneHead = false;
    bool ThreeHeads = false;
    std::string Body;
    int Status;
    std::string Error;    // the error text of a refusal
    std::string Payload;  // the resolution's payload when it is appended
  };
  // The two kinds of refusal differ in status. An action that does not have the form of a letter
  // or "manual" gets 400, while a well-formed one that cannot be carried out gets 500. For example
  // accept-c means index 2, so with two heads the answer is "head 2 not present".
  const Case cases[] = {
      {.Name = "accept-b",
       .Body = R"({"action":"accept-b"})",
       .Status = 200,
       .Payload = Memory("from B").Bytes},
      {.Name = "manual memory keeps the heads' format and the text as typed",
       .Body = R"({"action":"manual","manualBody":"  typed\n by hand  "})",
       .Status = 200,
       .Payload = Memory("  typed\n by hand  ").Bytes},
      {.Name = "manual JSON object with a format, trimmed",
       .Kind = tcf::kKindConversation,
       .Body = R"({"action":"manual","manualBody":" {\"format\":\"tcf.conversation.v1\"} \n"})",
       .Status = 200,
       .Payload = R"({"format":"tcf.conversation.v1"})"},
      {.Name = "manual plain text for a conversation",
       .Kind = tcf::kKindConversation,
       .Body = R"({"action":"manual","manualBody":"just text"})",
       .Status = 500,
       .Error = "conflicts: manual conversation merge requires a full JSON conversation payload"},
      {.Name = "blank manual body",
       .Body = R"({"action":"manual","manualBody":" \n "})",
       .Status = 500,
       .Error = "conflicts: manual body is required"},
      {.Name = "accept-b with one head",
       .OneHead = true,
       .Body = R"({"action":"accept-b"})",
       .Status = 500,
       .Error = "conflicts: head 1 not present"},
      {.Name = "accept-c of three heads",
       .ThreeHeads = true,
       .Body = R"({"action":"accept-c"})",
       .Status = 200,
       .Payload = Memory("from C").Bytes},
      {.Name = "accept-c of two heads",
       .Body = R"({"action":"accept-c"})",
       .Status = 500,
       .Error = "conflicts: head 2 not present"},
      {.Name = "another action",
       .Body = R"({"action":"take-both"})",
       .Status = 400,
       .Error = "action must be one of accept-a, accept-b, ... (a letter for each head), manual"},
      {.Name = "no letter",
       .Body = R"({"action":"accept-"})",
       .Status = 400,
       .Error = "action must be one of accept-a, accept-b, ... (a letter for each head), manual"},
  };
  // Each case takes a new id and so its own artifact, which keeps the log sizes and records of one
  // case out of the next.
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const bool conversation = c.Kind == tcf::kKindConversation;
    conflicts::Conflict rec =
        conversation ? Conflicted(c.Kind, id++, Turns({{"user", "a"}}), Turns({{"user", "b"}}))
                     : Conflicted(c.Kind, id++, Memory("from A"), Memory("from B"), "notes.md",
                                  c.ThreeHeads ? std::optional(Memory("from C")) : std::nullopt);
    // The record is written again with one head while the log still holds both events, so the
    // refusal of accept-b must come from the record's heads and not from what the log contains.
    if (c.OneHead) {
      rec.Heads.pop_back();
      ASSERT_FALSE(records_.Record(rec));
    }
    // Counted after seeding, so it already includes the two or three head events, and the
    // resolution alone can raise it by one.
    const size_t before = Log(c.Kind, rec.ArtifactID).size();
    Answer a = Resolve(rec.ArtifactID, c.Body);
    ASSERT_EQ(a.Status, c.Status) << a.Body;
    std::vector<tcf::Event> log = Log(c.Kind, rec.ArtifactID);
    if (c.Status != 200) {
      EXPECT_EQ(Str(a.JSON, "error"), c.Error);
      EXPECT_EQ(log.size(), before);
      EXPECT_TRUE(records_.Get(rec.ArtifactID).has_value());
      continue;
    }
    EXPECT_EQ(a.Body.find("\"resolved\":\"" + rec.ArtifactID + "\""), a.Body.find("\"resolved\""));
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().Type, "resolution");
    // This agent name tells a dashboard resolution from one picked on the command line, which is
    // recorded as "torvelin:resolve".
    EXPECT_EQ(log.back().Provenance.SourceAgent, "torvelin:web-resolve");
    EXPECT_EQ(log.back().Provenance.DeviceID, "dev-1");
    // Compared byte for byte, so a manual body that lost its leading spaces or its line feed would
    // fail here.
    EXPECT_EQ(log.back().Payload.Bytes, c.Payload);
    EXPECT_FALSE(records_.Get(rec.ArtifactID).has_value());
    // A second click finds no record: 404 and nothing appended.
    Answer again = Resolve(rec.ArtifactID, c.Body);
    EXPECT_EQ(again.Status, 404) << again.Body;
    EXPECT_EQ(Str(again.JSON, "error"), "conflict not found: " + rec.ArtifactID);
    EXPECT_EQ(Log(c.Kind, rec.ArtifactID).size(), before + 1);
  }
}

// Ids that name something other than one record are no record: nothing is read or written
// outside the stores.
TEST_F(ConflictsWebTest, IdsOutsideTheRecordsAreNotFound) {
  ASSERT_FALSE(records_.Init());
  // The file lies one level above the records' root state/conflicts, exactly where "../victim"
  // would lead if the id were joined to the root as it stands. Its content is a plausible record,
  // so a lookup that escaped would find something to act on.
  const std::string outside = ws_.Tmp.Join("state/victim.json");
  torvelin::testing::WriteFileOrDie(
      outside, R"({"artifactId":"victim","kind":"memory","heads":[{"eventId":"e"}]})");
  struct Case {
    std::string ID;
    int Status;  // the router sends a path with a dot segment to its clean form
  };
  // "%2F" is an escaped slash, so "..%2Fvictim" reaches the handler as a single path segment and
  // must be refused there. The plain ".." is a real dot segment and is redirected before it gets
  // that far.
  const Case cases[] = {{"..%2Fvictim", 404}, {"a%2Fb", 404}, {"%2E%2E", 404}, {"..", 301}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ID);
    EXPECT_EQ(Resolve(c.ID, R"({"action":"accept-a"})").Status, c.Status);
    EXPECT_EQ(Do(handler_, "GET", "/api/conflicts/" + c.ID).Status, c.Status);
  }
  // The file outside must survive, and no artifact may have appeared in the canonical store under
  // its name.
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists(ws_.Tmp.Join("store/tcf/memories/victim.json")));
}

TEST_F(ConflictsWebTest, DetailAnalysesAndClearsEquivalentHeads) {
  conflicts::Conflict differ =
      Conflicted(tcf::kKindMemory, 1, Memory("same\nb"), Memory("same\nc"));
  // Both heads say "same"; the second is encoded directly with the format "text". The detail
  // request must find them equivalent.
  conflicts::Conflict equal = Conflicted(tcf::kKindMemory, 2, Memory("same"),
                                         *tcf::EncodePayload(tcf::MemoryPayload{"text", "same"}));
  Answer d = Do(handler_, "GET", "/api/conflicts/" + differ.ArtifactID);
  ASSERT_EQ(d.Status, 200) << d.Body;
  const base::JsonValue* analysis = d.JSON.Find("analysis");
  ASSERT_NE(analysis, nullptr) << d.Body;
  EXPECT_EQ(Str(*analysis, "summary"), "Text differs at line 2. Head A has 2 lines; Head B has 2.");
  EXPECT_EQ(d.Body.find("fullPayload"), std::string::npos);
  // Reading the detail of heads that truly differ has no side effect: the record stays until
  // someone resolves it.
  EXPECT_TRUE(records_.Get(differ.ArtifactID).has_value());

  Answer e = Do(handler_, "GET", "/api/conflicts/" + equal.ArtifactID);
  ASSERT_EQ(e.Status, 200) << e.Body;
  // The request that clears the record still answers with the conflict, marked as autoResolvable;
  // later requests no longer find it, and the list below holds the differing conflict alone.
  EXPECT_NE(e.Body.find("\"autoResolvable\":true"), std::string::npos) << e.Body;
  EXPECT_FALSE(records_.Get(equal.ArtifactID).has_value());
  Answer list = Do(handler_, "GET", "/api/conflicts");
  ASSERT_EQ(list.JSON.Items().size(), 1u) << list.Body;
  EXPECT_EQ(Str(list.JSON.Items()[0], "artifactId"), differ.ArtifactID);

  // A record file that cannot be parsed answers 404, the same as an id with no record.
  torvelin::testing::WriteFileOrDie(records_.Root + "/broken.json", "{not json");
  EXPECT_EQ(Do(handler_, "GET", "/api/conflicts/broken").Status, 404);
}

TEST_F(ConflictsWebTest, ConversationTitlesInTheList) {
  // The heads share the user's turn and differ in the reply. The list takes the title from the
  // user's turn and the description from head A's reply, so "ok" is expected and not "done".
  conflicts::Conflict titled = Conflicted(
      tcf::kKindConversation, 1, Turns({{"user", "Fix the parser"}, {"assistant", "ok"}}),
      Turns({{"user", "Fix the parser"}, {"assistant", "done"}}), "");
  // One head has no turns and the other a turn with empty text, so there is nothing to make a
  // title from and the member must be absent, not empty.
  conflicts::Conflict untitled =
      Conflicted(tcf::kKindConversation, 2, Turns({}), Turns({{"assistant", ""}}), "");
  // A memory whose name equals the other conflict's title must still get no title, because titles
  // are derived for conversations.
  Conflicted(tcf::kKindMemory, 3, Memory("a"), Memory("b"), "Fix the parser");
  Answer list = Do(handler_, "GET", "/api/conflicts");
  ASSERT_EQ(list.JSON.Items().size(), 3u) << list.Body;
  EXPECT_EQ(Str(list.JSON.Items()[0], "title"), "Fix the parser");
  EXPECT_EQ(Str(list.JSON.Items()[0], "description"), "ok");
  for (size_t i : {1, 2}) EXPECT_EQ(list.JSON.Items()[i].Find("title"), nullptr) << list.Body;
  (void)titled;
  (void)untitled;
}

// The engine's heads are deltas: accept-a carries A's whole transcript, and the fold after the
// resolution holds each of its turns once.
TEST_F(ConflictsWebTest, AcceptOfADeltaHeadFoldsToItsTurnsOnce) {
  tcf::Artifact art = ws_.Record(tcf::kKindConversation, 9, "", "", 0);
  ws_.Write(art);
  ws_.Append(tcf::kKindConversation, art, tcf::kEventTypeCreate, 1, "dev-1", "claude-code",
             Turns({{"user", "u1"}, {"assistant", "a1"}}));
  // Encodes a payload in the delta format that holds a single assistant turn, without the turns
  // that came before it.
  auto delta = [](const std::string& text) {
    tcf::ConversationPayload p;
    p.Format = tcf::kFormatConversationDeltaV1;
    tcf::ConversationEvent e;
    e.Type = "turn";
    e.Role = "assistant";
    e.Content = {tcf::ContentBlock{"text", text, ""}};
    p.Events.push_back(e);
    return *tcf::EncodePayload(p);
  };
  tcf::Event a = ws_.Append(tcf::kKindConversation, art, tcf::kEventTypeUpdate, 2, "dev-1",
                            "claude-code", delta("from A"));
  tcf::Event b = ws_.Append(tcf::kKindConversation, art, tcf::kEventTypeUpdate, 3, "dev-1", "codex",
                            delta("from B"));
  // Recorded directly instead of through Conflicted, because the log needs the create event with
  // u1 and a1 in front of the two heads.
  ASSERT_FALSE(records_.Record(
      conflicts::Conflict{art.ArtifactID,
                          tcf::kKindConversation,
                          {conflicts::HeadFromEvent(a), conflicts::HeadFromEvent(b)},
                          false}));
  Answer r = Resolve(art.ArtifactID, R"({"action":"accept-a"})");
  ASSERT_EQ(r.Status, 200) << r.Body;
  std::vector<tcf::Event> log = Log(tcf::kKindConversation, art.ArtifactID);
  auto folded = tcf::MaterializedConversationPayload(log);
  ASSERT_TRUE(folded && folded->Found);
  auto turns = tcf::ConversationTextTurns(folded->Payload);
  ASSERT_TRUE(turns.has_value());
  std::vector<std::string> texts;
  for (const auto& t : *turns) texts.push_back(t.Text);
  // Two turns from the create event and one from head A make three. Turns repeated by the
  // resolution's full transcript would show up as a second u1 and a1, and "from B" must be gone
  // because its head lost.
  EXPECT_EQ(texts, (std::vector<std::string>{"u1", "a1", "from A"}));
}

TEST_F(ConflictsWebTest, WithoutStores) {
  // All pointers are left null. The accessor keeps a reference to this object, so it has to
  // outlive the handler below.
  WebAPIDeps none;
  web::api::ConflictsHandler h(std::make_shared<ConflictsWebAccessor>(none));
  EXPECT_EQ(Do(h, "GET", "/api/conflicts").Body, "[]\n");
  EXPECT_EQ(Do(h, "GET", "/api/conflicts/x").Status, 404);
  Answer a = Do(h, "POST", "/api/conflicts/x/resolve", R"({"action":"accept-a"})");
  EXPECT_EQ(Str(a.JSON, "error"), "conflicts: store not wired");
  // With records but no canonical store a conflict can still be shown, but its heads' events
  // cannot be read: the detail answers 200 without an analysis, and resolving is refused.
  WebAPIDeps records_only;
  records_only.Conflicts = &records_;
  Conflicted(tcf::kKindMemory, 1, Memory("a"), Memory("b"));
  web::api::ConflictsHandler h2(std::make_shared<ConflictsWebAccessor>(records_only));
  Answer b = Do(h2, "POST", "/api/conflicts/" + testutil::ArtifactID(1) + "/resolve",
                R"({"action":"accept-a"})");
  EXPECT_EQ(Str(b.JSON, "error"), "conflicts: canonical store not wired");
  Answer d = Do(h2, "GET", "/api/conflicts/" + testutil::ArtifactID(1));
  EXPECT_EQ(d.Status, 200);
  EXPECT_EQ(d.JSON.Find("analysis"), nullptr);
}

}  // namespace
}  // namespace torvelin::daemon
