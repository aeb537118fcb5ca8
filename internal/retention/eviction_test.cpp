#include "internal/retention/eviction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/retention/blob_collect.h"
#include "internal/retention/eviction_test_util.h"
#include "internal/retention/prune.h"

namespace torvelin::retention {
namespace {

using testutil::Att;
using testutil::H;
using testutil::TestTime;
using testutil::Turn;

constexpr base::Duration kMinAge = std::chrono::hours(30 * 24);

class Eviction : public testutil::ConversationFixture {
 protected:
  base::Result<EvictPlan> Plan(const std::string& id, std::string_view reason = "gc") {
    return PlanEvictAttachments(base::Background(), GetStore(), tcf::kKindConversation, id, kMinAge,
                                reason, clock_);
  }
  EvictResult Evict(const std::string& id, std::string_view reason = "gc") {
    return EvictAttachments(base::Background(), GetStore(), Blobs(), tcf::kKindConversation, id,
                            kMinAge, reason, clock_);
  }
  // The fold as it should read after evicting the attachments at the given positions now.
  tcf::ConversationPayload Marked(tcf::ConversationPayload fold, std::vector<size_t> positions,
                                  std::string_view reason) {
    for (size_t i : positions) {
      tcf::Attachment& a = fold.Attachments[i];
      a.Evicted = tcf::EvictedInfo{clock_.Now(), std::string(reason), a.Bytes, a.ContentHash};
    }
    return fold;
  }
};

// The old full state and the old delta must not be replayed: the conversation reads exactly as
// before, newest entries included, with markers on the two attachments whose content was last
// mentioned before the cutoff. The attachment re-mentioned recently keeps its content in both
// places, the recent one too.
TEST_F(Eviction, KeepsTheFoldExactlyApartFromMarkers) {
  std::string id = NewConversation();
  AppendConv(id, tcf::kEventTypeCreate, tcf::kFormatConversationV1, {Turn("t1", TestTime(1))},
             {Att('a', 10), Att('b', 20)}, TestTime(1));
  AppendConv(id, tcf::kEventTypeUpdate, tcf::kFormatConversationDeltaV1, {Turn("t2", TestTime(2))},
             {Att('d', 40)}, TestTime(2));
  AppendConv(id, tcf::kEventTypeUpdate, tcf::kFormatConversationDeltaV1, {Turn("t3", Recent())},
             {Att('c', 30), Att('a', 10)}, Recent());
  const tcf::ConversationPayload before = Fold(id);
  ASSERT_EQ(before.Events.size(), 3u);
  ASSERT_EQ(before.Attachments.size(), 5u);  // a b d c a
  const std::string head_before = MainHead(tcf::kKindConversation, id);

  auto plan = Plan(id, "pressure");
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Attachments, 2);
  EXPECT_EQ(plan->Bytes, 60);
  ASSERT_EQ(plan->Events.size(), 1u);
  EXPECT_EQ(plan->Events[0].AttachmentsEvicted, 2);
  EXPECT_EQ(plan->Events[0].BytesReclaimable, 60);
  EXPECT_TRUE(plan->Events[0].Timestamp.Equal(clock_.Now()));

  EvictResult r = Evict(id, "pressure");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Evicted, 2);
  EXPECT_EQ(Encode(Fold(id)), Encode(Marked(before, {1, 2}, "pressure")));

  // The appended event: an update on main after the old head, without provenance.
  auto last = GetStore().LastEvent(tcf::kKindConversation, id);
  ASSERT_TRUE(last && last->Found);
  EXPECT_EQ(last->Header.Type, tcf::kEventTypeUpdate);
  EXPECT_EQ(last->Header.ParentHash, head_before);
  EXPECT_TRUE(last->Header.Branch.empty());
  EXPECT_EQ(last->Header.Provenance, tcf::Provenance{});
  EXPECT_TRUE(last->Header.Timestamp.Equal(clock_.Now()));

  // Nothing is left to plan, and the evicted contents are no longer live.
  auto again = Plan(id);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Events.empty());
  EXPECT_EQ(again->Attachments, 0);
  r = Evict(id);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Evicted, 0);
  auto live = LiveBlobSet(base::Background(), GetStore());
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_EQ(*live, (blobstore::LiveSet{{H('a'), true}, {H('c'), true}}));
}

// A redaction removed the first state: evicting the attachment that came after it must not bring
// the redacted entry back. The redacted content stays live: it is no longer in the conversation,
// so no event can mark it without changing what the conversation reads.
TEST_F(Eviction, DoesNotBringBackRedactedContent) {
  std::string id = NewConversation();
  AppendConv(id, tcf::kEventTypeCreate, tcf::kFormatConversationV1,
             {Turn("my password is hunter2", TestTime(1))}, {Att('e', 7)}, TestTime(1));
  AppendRedaction(id, TestTime(2));
  AppendConv(id, tcf::kEventTypeUpdate, tcf::kFormatConversationV1, {Turn("clean", TestTime(3))},
             {Att('a', 10)}, TestTime(3));
  const tcf::ConversationPayload before = Fold(id);

  EvictResult r = Evict(id);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Evicted, 1);
  const std::string after = Encode(Fold(id));
  EXPECT_EQ(after, Encode(Marked(before, {0}, "gc")));
  EXPECT_EQ(after.find("hunter2"), std::string::npos);
  auto live = LiveBlobSet(base::Background(), GetStore());
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, (blobstore::LiveSet{{H('e'), true}}));
}

// Markers already present are neither counted nor changed; a content that two attachments share
// is counted once and both carry the same marker; a marker on a content's last mention is copied
// onto the fold's unmarked copy, not counted.
TEST_F(Eviction, ReusesMarkersAndCountsEachContentOnce) {
  std::string id = NewConversation();
  tcf::Attachment f = Att('f', 50);
  f.Evicted = tcf::EvictedInfo{TestTime(5), "gc", 50, H('f')};
  tcf::Attachment nine_marked = Att('9', 8);
  nine_marked.Evicted = tcf::EvictedInfo{TestTime(6), "pressure", 8, H('9')};
  AppendConv(id, tcf::kEventTypeCreate, tcf::kFormatConversationV1, {Turn("t1", TestTime(1))},
             {f, Att('b', 20), Att('b', 20), Att('9', 8)}, TestTime(1));
  AppendConv(id, tcf::kEventTypeUpdate, tcf::kFormatConversationDeltaV1, {}, {nine_marked},
             TestTime(2));
  const tcf::ConversationPayload before = Fold(id);
  ASSERT_EQ(before.Attachments.size(), 5u);  // f(marked) b b 9 9(marked)

  auto plan = Plan(id);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Attachments, 1);
  EXPECT_EQ(plan->Bytes, 20);
  EvictResult r = Evict(id);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Evicted, 1);
  tcf::ConversationPayload want = Marked(before, {1, 2}, "gc");
  want.Attachments[3].Evicted = nine_marked.Evicted;
  EXPECT_EQ(Encode(Fold(id)), Encode(want));
}

TEST_F(Eviction, ProtectedConversationsGetAnEmptyPlan) {
  struct Case {
    std::vector<std::string> Tags;
    std::vector<std::string> Configured;  // retention.pin_tags
    bool Protected;
  } cases[] = {{{"pinned"}, {}, true},
               {{"a", "keep-forever"}, {}, true},
               {{"Pinned"}, {}, false},
               {{"pinned2"}, {}, false},
               {{"important"}, {"important"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Tags.back());
    SetPinTags(GetStore(), c.Configured);
    std::string id = NewConversation(c.Tags);
    AppendConv(id, tcf::kEventTypeCreate, tcf::kFormatConversationV1, {Turn("t", TestTime(1))},
               {Att('a', 10)}, TestTime(1));
    auto plan = Plan(id);
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(plan->Attachments, c.Protected ? 0 : 1);
    EXPECT_EQ(plan->Events.size(), c.Protected ? 0u : 1u);
  }
}

TEST_F(Eviction, Errors) {
  auto missing = Plan(tcf::NewID());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_EQ(missing.error().Message().rfind("retention: read artifact: ", 0), 0u);
  EvictResult r = Evict(tcf::NewID());
  EXPECT_TRUE(base::Is(r.Err, base::ErrNotExist));
  EXPECT_EQ(r.Evicted, 0);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  std::string id = NewConversation();
  auto cancelled =
      PlanEvictAttachments(ctx, GetStore(), tcf::kKindConversation, id, kMinAge, "gc", clock_);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), base::ErrCanceled);
}

}  // namespace
}  // namespace torvelin::retention
