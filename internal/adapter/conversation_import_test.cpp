/*
 * Runs conversation import, replay and export against a real store and checks both the returned
 * result and the events left in the log. Most import tests seed a canonical conversation for Path,
 * import a native event list for the same path, and then compare the log, the folded conversation
 * or the fold cache with what was expected. The record and the import must share that path,
 * because it is what ties the native session to its conversation. The replay tests build on the
 * same fixture and add two small text encoders whose output shows which decoder ran and on which
 * branch's events.
 */
#include "internal/adapter/conversation_import.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/conversation_test_fixtures.h"
#include "internal/adapter/conversation_thread_ref.h"
#include "internal/adapter/errors.h"
#include "internal/base/file_util.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter {
namespace {

using namespace testutil;

// Encodes events under the given format as a payload ready to append. A failed encoding is
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, and the
// test goes on with an empty payload.
base::RawJSON PayloadOf(const char* format, const EventList& events,
                        std::vector<tcf::Attachment> attachments = {}) {
  tcf::ConversationPayload p;
  p.Format = format;
  p.Events = events;
  p.Attachments = std::move(attachments);
  auto raw = tcf::EncodePayload(p);
  EXPECT_TRUE(raw.has_value());
  return raw ? *raw : base::RawJSON{};
}

// An image attachment whose fields agree with each other: the hash is taken over "png bytes", and
// Bytes is the length of that same string, 9.
tcf::Attachment Screenshot() {
  tcf::Attachment a;
  a.Kind = "image";
  a.MimeType = "image/png";
  a.ContentHash = base::Sha256Hex("png bytes");
  a.Bytes = 9;
  a.Filename = "screenshot.png";
  return a;
}

// Ties one native session path to the store of the base fixture, with helpers to seed the log and
// to import a list of events for that path.
class ConversationImportTest : public StoreFixture {
 public:
  // The base fixture is set up first, because Put and the store used by the tests come from it.
  void SetUp() override {
    StoreFixture::SetUp();
    Path = Put("projects/demo/session.jsonl", "{}\n");
  }

  // Creates a record for the current value of Path, so a test that changes Path must do so before
  // calling this.
  std::string NewConversation() { return NewConversationRecord(*store_, Path); }

  // Appends one event to the log of conversation id. The default empty branch is what the tests
  // use for main; side branch events pass "alt".
  void Append(const std::string& id, const char* type, base::RawJSON payload,
              const std::string& branch = "") {
    AppendConversationEvent(*store_, id, type, std::move(payload), branch);
  }

  // Imports native for Path. The events are supplied through Gives in the parser's position, which
  // is why the file at Path can hold a bare "{}" row.
  base::Result<std::vector<std::string>> Import(const EventList& native) {
    return ImportCanonicalConversation(base::Background(), *store_, Path, Gives(native),
                                       TestProvenance());
  }

  // The source path given to new records and to the import. RelationToResult replaces it for each
  // case.
  std::string Path;
};

// The relation of the native list to the canonical one, and what reaches the log.
TEST_F(ConversationImportTest, RelationToResult) {
  // Six events with four visible turns: c[0], c[3], c[4] and c[5] carry a turn, c[1] and c[2] do
  // not. Cases that leave out c[1] therefore keep the same visible turns with one event fewer.
  const EventList c = Session();
  const EventList extra = {U("Thanks, that fixed it", 20), A("Glad to hear it.", 21)};
  // kCreate expects a create event with the full format, kFull an update with the full format,
  // kDelta an update with the delta format, and kNothing an unchanged log.
  enum Want { kCreate, kFull, kDelta, kNothing };
  struct Case {
    const char* Name;
    std::function<void(ConversationImportTest*, const std::string& id)> Seed;  // null: no artifact
    EventList Native;
    Want Expect;
    size_t Events = 0;  // events in the appended payload
    // Text of the first appended event; an empty string skips that check, as for the tool call
    // case.
    std::string FirstText;
  };
  // Seeds one create event holding the given events. They are captured by value because the
  // returned function outlives the parameter.
  auto full = [](EventList events) {
    return [events](ConversationImportTest* t, const std::string& id) {
      t->Append(id, tcf::kEventTypeCreate, PayloadOf(tcf::kFormatConversationV1, events));
    };
  };
  const Case cases[] = {
      {"no artifact yet", nullptr, c, kCreate, 6, ""},
      {"equal to the last full event", full(c), c, kNothing, 0, ""},
      {"the canonical events followed by more", full(c), Concat(c, extra), kDelta, 2,
       "Thanks, that fixed it"},
      {"more turns where the native list dropped a tool event", full(c),
       Concat({c[0], c[2], c[3], c[4], c[5]}, {extra[0]}), kDelta, 1, "Thanks, that fixed it"},
      {"equal turns and a trailing tool call", full(c),
       Concat(c, {ToolCall("call-9", R"({"command":"git status"})", 30)}), kDelta, 1, ""},
      {"equal turns with a tool event dropped",
       full(c),
       {c[0], c[2], c[3], c[4], c[5]},
       kNothing,
       0,
       ""},
      {"shorter and equal to the first turns", full(c), {c[0], c[1], c[2], c[3]}, kNothing, 0, ""},
      {"resumed session repeating the last two turns",
       full(c),
       {U(c[4].Content[0].Text, 50), A(c[5].Content[0].Text, 51), U("One more thing", 52)},
       kDelta,
       1,
       "One more thing"},
      {"last event a delta of the same agent, found natively",
       [&](ConversationImportTest* t, const std::string& id) {
         // The canonical conversation is spread over two events, 6 in the create and 2 in the
         // delta. The native list has 9, so one event is new when compared with the fold of 8.
         t->Append(id, tcf::kEventTypeCreate, PayloadOf(tcf::kFormatConversationV1, c));
         t->Append(id, tcf::kEventTypeUpdate, PayloadOf(tcf::kFormatConversationDeltaV1, extra));
       },
       Concat(Concat(c, extra), {U("And the docs?", 40)}), kDelta, 1, "And the docs?"},
      {"last delta of the same agent and nothing behind it",
       [&](ConversationImportTest* t, const std::string& id) {
         // The native list equals the fold of both events, 8 in all. Compared with the last
         // payload alone, which holds 2, it would wrongly look longer.
         t->Append(id, tcf::kEventTypeCreate, PayloadOf(tcf::kFormatConversationV1, c));
         t->Append(id, tcf::kEventTypeUpdate, PayloadOf(tcf::kFormatConversationDeltaV1, extra));
       },
       Concat(c, extra), kNothing, 0, ""},
      {"no canonical turns yet", full({Note("session started", 0)}), c, kDelta, 6, ""},
      {"diverged, the native continuation newer",
       full(c),
       {c[0], c[1], c[2], c[3], U("Different follow-up", 60), A("Different answer", 61)},
       kDelta,
       2,
       "Different follow-up"},
      {"head in a legacy format",
       [](ConversationImportTest* t, const std::string& id) {
         // A legacy payload keeps its rows as raw text in Content and has no canonical events, so
         // there is nothing a delta could build on and the full list is expected.
         tcf::ConversationPayload p{
             tcf::kFormatClaudeCodeSessionJSONL, "{\"type\":\"user\"}\n", {}, {}};
         t->Append(id, tcf::kEventTypeCreate, *tcf::EncodePayload(p));
       },
       c, kFull, 6, ""},
      {"redacted conversation",
       [&](ConversationImportTest* t, const std::string& id) {
         // The create event already holds the same six events, yet the redaction behind it means
         // the native list is expected to be written again in full.
         t->Append(id, tcf::kEventTypeCreate, PayloadOf(tcf::kFormatConversationV1, c));
         t->Append(id, tcf::kEventTypeRedaction, {});
       },
       c, kFull, 6, ""},
      // A side branch's newer event says nothing about main: the native extra turns still reach
      // main (judged by the last event alone they would look already imported).
      {"last event on a forked branch",
       [&](ConversationImportTest* t, const std::string& id) {
         t->Append(id, tcf::kEventTypeCreate, PayloadOf(tcf::kFormatConversationV1, c));
         t->Append(id, tcf::kEventTypeFork, {}, "alt");
         t->Append(id, tcf::kEventTypeUpdate,
                   PayloadOf(tcf::kFormatConversationV1, Concat(c, extra)), "alt");
       },
       Concat(c, extra), kDelta, 2, "Thanks, that fixed it"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    // All cases share one store, so each gets its own path; otherwise the import could find the
    // conversation of an earlier case by its source path.
    Path = Put("projects/case-" + std::to_string(++n) + "/session.jsonl", "{}\n");
    std::string id;
    // Without a seed the id stays empty, and the import has to create the conversation itself.
    if (tc.Seed) {
      id = NewConversation();
      tc.Seed(this, id);
    }
    const size_t before = id.empty() ? 0 : Events(tcf::kKindConversation, id).size();
    auto ids = Import(tc.Native);
    ASSERT_TRUE(ids.has_value()) << ids.error().Message();
    // One ID comes back even when nothing is appended, so an up-to-date session still reports its
    // conversation.
    ASSERT_EQ(ids->size(), 1u);
    if (!id.empty()) {
      EXPECT_EQ(ids->front(), id);
    }
    // For the case without a seed this is where the new conversation's ID is picked up; for the
    // others it is the same ID again.
    id = ids->front();
    auto log = Events(tcf::kKindConversation, id);
    if (tc.Expect == kNothing) {
      EXPECT_EQ(log.size(), before);
      continue;
    }
    ASSERT_EQ(log.size(), before + 1);
    const tcf::Event& last = log.back();
    // Writing the full list into an existing conversation is still an update; a create is expected
    // just where no artifact existed.
    EXPECT_EQ(last.Type, tc.Expect == kCreate ? "create" : "update");
    EXPECT_EQ(last.Provenance.AgentVersion, "unknown");
    auto payload = tcf::DecodeConversationPayload(last);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->Format,
              tc.Expect == kDelta ? tcf::kFormatConversationDeltaV1 : tcf::kFormatConversationV1);
    ASSERT_EQ(payload->Events.size(), tc.Events);
    if (!tc.FirstText.empty()) {
      EXPECT_EQ(payload->Events[0].Content[0].Text, tc.FirstText);
    }
    // Import and fold agree on the resulting conversation.
    auto head = tcf::MaterializedConversationPayloadFromStore(*store_, id);
    ASSERT_TRUE(head.has_value() && head->Found);
    // The span starts where the appended events should begin in the fold. With 6 events and a
    // delta of 2 the fold has 8 and the span covers the last 2; for a full payload of 6 it covers
    // the whole fold.
    EXPECT_TRUE(ConversationEventsPrefix(
        payload->Events,
        std::span(head->Payload.Events).subspan(head->Payload.Events.size() - tc.Events)));
  }
}

// A native session that went its own way without a newer continuation must not be dropped in
// silence: main stays, the native events are kept on a branch, and the import reports it.
TEST_F(ConversationImportTest, DivergenceIsReportedAndKept) {
  const EventList c = Session();
  const std::string id = NewConversation();
  // The attachment is there to show later that main keeps it when the import is refused.
  Append(id, tcf::kEventTypeCreate, PayloadOf(tcf::kFormatConversationV1, c, {Screenshot()}));
  // Shares the first exchange, then continues with turns stamped before the canonical ones.
  const EventList native = {c[0], c[3], U("Rewritten question", 4), A("Rewritten answer", 5)};

  auto ids = Import(native);
  ASSERT_FALSE(ids.has_value());
  // The error matches both sentinels, so a caller that checks for ErrNoNewerTurns also catches a
  // divergence.
  EXPECT_TRUE(base::Is(ids.error(), ErrTurnsDiverged));
  EXPECT_TRUE(base::Is(ids.error(), ErrNoNewerTurns));
  const std::string msg = ids.error().Message();
  EXPECT_NE(msg.find("current has 4 visible turns/6 events; import has 4 visible turns/4 events"),
            std::string::npos)
      << msg;
  // The branch name is the prefix plus the first 12 characters of the hash over the native visible
  // turns. The same session therefore maps to the same branch, which lets the second import below
  // add nothing.
  const std::string branch = std::string(kDivergedBranchPrefix) +
                             ConversationTurnsHash(VisibleTurnsOf(native).Turns).substr(0, 12);
  EXPECT_NE(msg.find("native session kept on branch \"" + branch + "\""), std::string::npos) << msg;

  // Main is untouched; the branch folds to exactly the native events.
  auto head = tcf::MaterializedConversationPayloadFromStore(*store_, id);
  ASSERT_TRUE(head.has_value() && head->Found);
  EXPECT_TRUE(ConversationEventsEqual(head->Payload.Events, c));
  EXPECT_EQ(head->Payload.Attachments.size(), 1u);
  tcf::BranchConversation kept =
      tcf::ProjectConversationPayloadForBranch(*store_, id, branch, tcf::BranchProjectionOpts{});
  ASSERT_TRUE(kept.OK) << (kept.Err ? kept.Err.Message() : "");
  EXPECT_TRUE(ConversationEventsEqual(kept.Payload.Events, native));

  // The same session again: reported again, nothing more written.
  const size_t count = Events(tcf::kKindConversation, id).size();
  auto again = Import(native);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrTurnsDiverged));
  EXPECT_EQ(Events(tcf::kKindConversation, id).size(), count);

  // The export still writes main.
  const std::string dest = root_ + "/out/session.jsonl";
  // The encoder writes the number of events it was given, so the file tells main's 6 events from
  // the 4 on the kept branch, and "legacy" would show that the wrong decoder ran.
  ASSERT_FALSE(ExportCanonicalConversation(
      base::Background(), *store_, id, dest,
      [](ConversationEvents events) -> base::Result<std::string> {
        return std::to_string(events.size()) + " events";
      },
      [](const tcf::Event&) -> base::Result<std::string> { return std::string("legacy"); }));
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(dest), "6 events");
}

TEST_F(ConversationImportTest, ParseFailureLeavesStoreUntouched) {
  auto ids = ImportCanonicalConversation(
      base::Background(), *store_, Path,
      [](std::string_view) -> base::Result<EventList> {
        return std::unexpected(base::NewError("bad row"));
      },
      TestProvenance());
  ASSERT_FALSE(ids.has_value());
  EXPECT_EQ(ids.error().Message(), "adapter: encode payload: bad row");
  // The outer check says the lookup itself worked, the inner one that it found no record: the
  // parse error came before anything was created for this path.
  auto found = store_->FindBySourcePath(tcf::kKindConversation, Path);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());
}

TEST_F(ConversationImportTest, FileParserAndDeltaImportsPrimeTheFold) {
  const EventList c = Session();
  std::string seen;
  // This parser form receives the path and hands its events to a callback rather than returning
  // them. An empty base::Error means success.
  auto parse = [&](const std::string& abs, const std::function<void(ConversationEvents)>& use) {
    seen = abs;
    use(c);
    return base::Error();
  };
  auto first =
      ImportCanonicalConversationFile(base::Background(), *store_, Path, parse, TestProvenance());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(seen, Path);
  // One event longer than the first import, so the second import has to extend the six canonical
  // events to seven.
  auto grown = Concat(c, {U("next", 30)});
  auto second = ImportCanonicalConversationFile(
      base::Background(), *store_, Path,
      [&](const std::string&, const std::function<void(ConversationEvents)>& use) {
        use(grown);
        return base::Error();
      },
      TestProvenance());
  ASSERT_TRUE(second.has_value());
  // The cache answers for the new head without reading the log.
  auto cached = tcf::ValidatedCachedMaterializedConversationPayload(*store_, first->front());
  ASSERT_TRUE(cached.has_value());
  ASSERT_TRUE(cached->Found);
  EXPECT_TRUE(ConversationEventsEqual(cached->Payload.Events, grown));
}

// After a restart nothing of a long conversation is in memory: its first appended row reads the
// long state the log ends with once, and the fold it leaves in the cache is the whole
// conversation.
TEST_F(ConversationImportTest, FirstRowAfterARestartReadsTheLongStateOnce) {
  EventList long_session;
  // 32 turns of 64 KiB make 2 MiB of text, so with the JSON around it the log must exceed the 2 <<
  // 20 bytes asserted below.
  for (int i = 0; i < 32; ++i) long_session.push_back(U(std::string(64 << 10, 'a' + i % 26), i));
  const std::string id = NewConversation();
  Append(id, "create", PayloadOf(tcf::kFormatConversationV1, long_session));
  const std::string log = root_ + "/store/" + tcf::EventsRel(tcf::kKindConversation, id);
  const auto log_bytes = static_cast<int64_t>(torvelin::testing::ReadFileOrDie(log).size());
  ASSERT_GT(log_bytes, 2 << 20);

  // A new Store over the same directory stands for the restart: the log stays on disk while the
  // old object and what it held in memory are gone.
  store_ = std::make_unique<tcf::Store>(root_ + "/store");
  const EventList grown = Concat(long_session, {U("next", 40)});
  // The counter is sampled directly around the import, so the reads made by the setup and by the
  // later checks stay out of the difference.
  const int64_t before = torvelin::testing::ProcessBytesRead();
  auto ids = Import(grown);
  const int64_t read = torvelin::testing::ProcessBytesRead() - before;
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  // The limit is one and a half times the log size. Reading the long state once fits with room for
  // small reads, while reading it twice would go over.
  EXPECT_LT(read, log_bytes * 3 / 2);
  auto cached = tcf::ValidatedCachedMaterializedConversationPayload(*store_, id);
  ASSERT_TRUE(cached.has_value()) << cached.error().Message();
  ASSERT_TRUE(cached->Found);
  EXPECT_TRUE(ConversationEventsEqual(cached->Payload.Events, grown));
}

// Adds the two decoders that replay and export take, both with output simple enough to compare as
// plain text.
class ConversationReplayTest : public ConversationImportTest {
 protected:
  // Writes one line for each event, its type followed by the first content text if there is one,
  // so a turn saying hello becomes "turn:hello".
  static base::Result<std::string> Canonical(ConversationEvents events) {
    std::string out;
    for (const auto& e : events) {
      out += e.Type + (e.Content.empty() ? "" : ":" + e.Content[0].Text) + "\n";
    }
    return out;
  }
  // Returns the raw content of a legacy payload unchanged and passes a decoding error on.
  static base::Result<std::string> Legacy(const tcf::Event& ev) {
    auto p = tcf::DecodeConversationPayload(ev);
    if (!p) return std::unexpected(p.error());
    return p->Content;
  }
};

TEST_F(ConversationReplayTest, ReplayAndExport) {
  // A legacy payload goes to the legacy decoder.
  std::string legacy_id = NewConversation();
  tcf::ConversationPayload p{tcf::kFormatClaudeCodeSessionJSONL, "raw native rows\n", {}, {}};
  Append(legacy_id, tcf::kEventTypeCreate, *tcf::EncodePayload(p));
  // Getting the raw rows back shows that Legacy ran; Canonical would have produced nothing from a
  // payload without events.
  auto legacy = ReplayCanonicalConversationContent(*store_, legacy_id, Canonical, Legacy);
  ASSERT_TRUE(legacy.has_value()) << legacy.error().Message();
  EXPECT_EQ(legacy->Content, "raw native rows\n");

  // A canonical conversation with a side branch replays main only.
  std::string id = NewConversation();
  Append(id, tcf::kEventTypeCreate, PayloadOf(tcf::kFormatConversationV1, {U("hello", 0)}));
  Append(id, tcf::kEventTypeFork, {}, "alt");
  Append(id, tcf::kEventTypeUpdate, PayloadOf(tcf::kFormatConversationV1, {U("other", 0)}), "alt");
  tcf::Store fresh(store_->Root());  // no fold cache
  auto replay = ReplayCanonicalConversationContent(fresh, id, Canonical, Legacy);
  ASSERT_TRUE(replay.has_value()) << replay.error().Message();
  // The turn "other" was written later but on alt, so it must not show up here.
  EXPECT_EQ(replay->Content, "turn:hello\n");

  // Tombstoned: empty content, the flag, and the export writes nothing.
  auto record = store_->ReadArtifact(tcf::kKindConversation, id);
  ASSERT_TRUE(record.has_value());
  record->Tombstoned = true;
  // WriteArtifact returns an error, so a false value means the record was stored.
  ASSERT_FALSE(store_->WriteArtifact(*record));
  auto gone = ReplayCanonicalConversationContent(*store_, id, Canonical, Legacy);
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->Tombstoned);
  EXPECT_EQ(gone->Content, "");
  const std::string dest = root_ + "/export/a/b.jsonl";
  EXPECT_TRUE(base::Is(
      ExportCanonicalConversation(base::Background(), *store_, id, dest, Canonical, Legacy),
      ErrArtifactTombstoned));
  // A non-zero result from access means that the file does not exist.
  EXPECT_NE(::access(dest.c_str(), F_OK), 0);

  // No events at all.
  std::string empty = NewConversation();
  // A record with an empty log is an error, unlike a tombstoned one, which replays as empty
  // content.
  auto none = ReplayCanonicalConversationContent(*store_, empty, Canonical, Legacy);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "adapter: no events for artifact " + empty);
}

}  // namespace
}  // namespace torvelin::adapter
