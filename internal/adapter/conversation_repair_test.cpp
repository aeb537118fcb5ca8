/*
 * Tests the repair at three levels: the pure replacement of one run of events by another, the
 * whole repair of a conversation found by path, and the append on a given head. The store tests
 * seed a conversation with one create event, run the repair and then read the log or the fold
 * back. Log sizes matter throughout: 1 means nothing was appended, 2 means exactly one repair
 * event.
 */
#include "internal/adapter/conversation_repair.h"

#include <gtest/gtest.h>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/conversation_test_fixtures.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/conversation/conversation_cache.h"

namespace torvelin::adapter {
namespace {

using namespace testutil;

// The legacy residue: an assistant reply written with an echo and a leftover note.
const tcf::ConversationEvent kReply = A("Here is the fix.", 5);
// Same text and second as kReply, so the two count as equivalent and just their position tells
// them apart.
const tcf::ConversationEvent kEcho = A("Here is the fix.", 5);
const tcf::ConversationEvent kResidue = Note("<legacy wrapper>", 5);

// The first two rows cover the two ways a repair applies, a complete dirty run and one cut off by
// the end of the projection. The other rows each break one precondition and expect nullopt.
TEST(SanitizedConversationProjectionTest, Cases) {
  const EventList dirty = {kReply, kEcho, kResidue};
  const EventList clean = {kReply};
  const auto q = U("question", 1);
  const auto later = U("later", 9);
  struct Case {
    const char* Name;
    EventList Current, Dirty, Clean;
    std::optional<EventList> Want;
  } cases[] = {
      {"dirty run in the middle",
       {q, kReply, kEcho, kResidue, later},
       dirty,
       clean,
       EventList{q, kReply, later}},
      {"projection ends with the start of the dirty run",
       {q, kReply, kEcho},
       dirty,
       clean,
       EventList{q, kReply}},
      {"clean as long as dirty",
       {q, kReply, kEcho, kResidue},
       dirty,
       {kReply, kEcho, kResidue},
       std::nullopt},
      {"clean not a subsequence of dirty",
       {q, kReply, kEcho, kResidue},
       dirty,
       {later},
       std::nullopt},
      {"dirty run absent", {q, later}, dirty, clean, std::nullopt},
      {"empty projection", {}, dirty, clean, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = SanitizedConversationProjection(c.Current, c.Dirty, c.Clean);
    // Fatal on a mismatch, so the dereference of both optionals below is reached only when both
    // hold a value.
    ASSERT_EQ(got.has_value(), c.Want.has_value());
    if (got) {
      EXPECT_TRUE(ConversationEventsEqual(*got, *c.Want));
    }
  }
}

class ConversationRepairTest : public StoreFixture {
 protected:
  // The repair looks conversations up by source path, so path must be the one later passed to it.
  std::string Seed(const std::string& path, const EventList& events) {
    const std::string id = NewConversationRecord(*store_, path);
    AppendConversationEvent(*store_, id, tcf::kEventTypeCreate, FullPayload(events), "", "codex");
    return id;
  }
};

TEST_F(ConversationRepairTest, RepairAppendsOneFullState) {
  const std::string path = Put("codex/rollout.jsonl", "{}\n");
  const EventList dirty = {kReply, kEcho, kResidue};
  // The question stands before the dirty run, so the test also shows that events outside the run
  // survive.
  const std::string id = Seed(path, {U("question", 1), kReply, kEcho, kResidue});
  ProvenanceArgs prov = TestProvenance();
  prov.AgentName = "codex";

  ProjectionRepair r = RepairCanonicalConversationProjection(base::Background(), *store_, path,
                                                             dirty, prov, EventList{kReply});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_TRUE(r.Repaired);
  EXPECT_EQ(r.IDs, std::vector<std::string>{id});
  auto log = Events(tcf::kKindConversation, id);
  // The create event and one repair: the old state stays in the log, and the next check ties the
  // new event to it.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].ParentHash, log[0].Hash);
  EXPECT_EQ(log[1].Provenance.SourceAgent, "codex");
  auto payload = tcf::DecodeConversationPayload(log[1]);
  ASSERT_TRUE(payload.has_value());
  // A full state, not a delta: removing events cannot be expressed by adding some.
  EXPECT_EQ(payload->Format, tcf::kFormatConversationV1);
  EXPECT_TRUE(ConversationEventsEqual(payload->Events, EventList{U("question", 1), kReply}));

  // Clean already: repaired, nothing appended.
  r = RepairCanonicalConversationProjection(base::Background(), *store_, path,
                                            EventList{kReply, kEcho}, prov, EventList{kReply});
  ASSERT_FALSE(r.Err);
  // The head is now {question, reply}. Its last event matches the start of dirty, and putting
  // clean there gives the same list, so the repair reports success and the artifact ID while the
  // log stays at 2 events.
  EXPECT_TRUE(r.Repaired);
  EXPECT_EQ(r.IDs, std::vector<std::string>{id});
  EXPECT_EQ(Events(tcf::kKindConversation, id).size(), 2u);

  // An unknown path repairs nothing and is no error.
  r = RepairCanonicalConversationProjection(base::Background(), *store_, root_ + "/other.jsonl",
                                            dirty, prov, EventList{kReply});
  EXPECT_FALSE(r.Err);
  // Repaired is what separates this from the clean case above, since neither reports an error.
  EXPECT_FALSE(r.Repaired);
}

TEST_F(ConversationRepairTest, ReplacementParentsOnTheInspectedHead) {
  const std::string id = Seed(Put("codex/r.jsonl", "{}\n"), {U("q", 1), kReply, kEcho});
  // The tests below need the real head, both to derive a wrong one from it and as the aligned head
  // of the baseline.
  auto head = tcf::MaterializedConversationHeadFromStore(*store_, id);
  ASSERT_TRUE(head.has_value() && head->Found);
  const EventList repaired = {U("q", 1), kReply};

  // A head that is no longer main's: the store refuses, nothing is appended.
  ConversationHeadRecord stale{TestProvenance(), head->Head, {}};
  // Any hash other than main's head will do; 64 characters keep the shape of a hash.
  stale.Head.Hash = std::string(64, 'a');
  auto refused = ReplaceCanonicalConversationProjectionAtHead(base::Background(), *store_, id,
                                                              repaired, stale);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), tcf::ErrParentHashMismatch));
  // Still just the create event, so the refusal left the log as it was.
  EXPECT_EQ(Events(tcf::kKindConversation, id).size(), 1u);

  // A baseline head stands for the head it is aligned with.
  ConversationHeadRecord baseline = stale;
  // The copy keeps the wrong Hash from the refused attempt. The append can therefore succeed only
  // if the parent is taken from AlignedHead, which holds main's real head.
  baseline.Head.Type = tcf::kEventTypeBaseline;
  baseline.Head.AlignedHead = head->Head.Hash;
  tcf::Attachment screenshot;
  screenshot.Kind = "image";
  screenshot.MimeType = "image/png";
  screenshot.ContentHash = std::string(64, 'b');
  screenshot.Bytes = 3;
  // The seeded conversation has no attachment, so the one found in the fold at the end must have
  // come through this record.
  baseline.Attachments = {screenshot};
  auto ids = ReplaceCanonicalConversationProjectionAtHead(base::Background(), *store_, id, repaired,
                                                          baseline);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  auto folded = tcf::MaterializedConversationPayloadFromStore(*store_, id);
  ASSERT_TRUE(folded.has_value());
  // Read back through the store: the echo is gone and the attachment is part of the same state.
  EXPECT_TRUE(ConversationEventsEqual(folded->Payload.Events, repaired));
  EXPECT_EQ(folded->Payload.Attachments.size(), 1u);
}

}  // namespace
}  // namespace torvelin::adapter
