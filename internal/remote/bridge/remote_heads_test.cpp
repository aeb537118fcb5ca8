#include "internal/remote/bridge/remote_heads.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/remote/bridge/head_key.h"
#include "internal/tcf/core/store_test_util.h"

namespace torvelin::remote::bridge {
namespace {

using base::Time;

struct Notice {
  std::string Topic;
  std::string Body;
};

class RemoteHeadsTest : public ::testing::Test {
 protected:
  explicit RemoteHeadsTest(RepublishedHeadIndex seeded = {})
      : heads_(RemoteHeads::Config{&clock_, [this] { return local_id_; },
                                   [this](const std::string& topic, const base::JsonValue& body) {
                                     notices_.push_back({topic, *base::EncodeJson(body)});
                                   }},
               std::move(seeded)) {}

  tcf::Artifact Conversation(std::string head) {
    tcf::Artifact a;
    a.ArtifactID = "conv";
    a.Kind = tcf::kKindConversation;
    a.HeadEventHash = std::move(head);
    return a;
  }
  tcf::Event On(std::string branch, std::string type = tcf::kEventTypeUpdate) {
    tcf::Event e;
    e.Type = std::move(type);
    e.Branch = std::move(branch);
    return e;
  }

  base::FakeClock clock_;
  std::string local_id_ = "dev-local";
  std::vector<Notice> notices_;
  RemoteHeads heads_;
};

TEST(RemoteHeadKeys, BranchNamesAndFingerprints) {
  EXPECT_EQ(NormalizeBranchName(""), "main");
  EXPECT_EQ(NormalizeBranchName("///"), "main");
  EXPECT_EQ(NormalizeBranchName("Try B"), "try-b");
  EXPECT_EQ(HeadKey("a", ""), HeadKey("a", "main"));
  EXPECT_EQ(HeadKey("a", "Try B"), std::string("a\0try-b", 7));

  const std::vector<Recipient> one = {{"dev-b", {}}, {"", {}}, {"dev-a", {}}};
  const std::vector<Recipient> two = {{"dev-a", {}}, {"dev-b", {}}};
  EXPECT_EQ(RecipientsFingerprint(one), "dev-a\ndev-b");
  EXPECT_EQ(RecipientsFingerprint(one), RecipientsFingerprint(two));
  EXPECT_EQ(RecipientDeviceIDs(one), (std::vector<std::string>{"dev-a", "dev-b"}));
  EXPECT_EQ(RecipientsFingerprint({}), "");
}

// The start-up index holds every head of the store, unpublished.
TEST(RemoteHeadIndex, SeedsEveryHeadOfTheStore) {
  EXPECT_TRUE(BuildRemoteRepublishedHeadIndex(nullptr).empty());
  testing::TempDir dir;
  tcf::Store store(dir.Join("store"));
  ASSERT_FALSE(store.Init());
  tcf::Artifact memory = tcf::testutil::NewRecord(tcf::kKindMemory, "mem");
  memory.HeadEventHash = "h-mem";
  tcf::Artifact conv = tcf::testutil::NewRecord(tcf::kKindConversation, "conv");
  conv.HeadEventHash = "h-main";
  conv.BranchHeads = {{"main", "h-main-2"}, {"try-b", "h-b"}, {"empty", ""}};
  tcf::Artifact fresh = tcf::testutil::NewRecord(tcf::kKindSkill, "fresh");  // no head yet
  for (const auto* a : {&memory, &conv, &fresh}) ASSERT_FALSE(store.WriteArtifact(*a));

  const RepublishedHeadIndex index = BuildRemoteRepublishedHeadIndex(&store);
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index.at(HeadKey("mem", "main")).HeadHash, "h-mem");
  EXPECT_EQ(index.at(HeadKey("conv", "main")).HeadHash, "h-main-2");
  EXPECT_EQ(index.at(HeadKey("conv", "try-b")).HeadHash, "h-b");
  for (const auto& [key, head] : index) {
    EXPECT_FALSE(head.Published);
    EXPECT_EQ(head.RecipientsFP, "");
  }
}

class SeededHeadsTest : public RemoteHeadsTest {
 protected:
  SeededHeadsTest()
      : RemoteHeadsTest({{HeadKey("seeded", "main"), RepublishedHead{"h1", "", false}}}) {}
};

// The three sweep tests over one head, as it is seeded, sent, changed, re-addressed, oversized
// and attempted.
TEST_F(SeededHeadsTest, SweepTests) {
  const std::string fp = "dev-a\ndev-b";
  auto republish = [&](std::string_view h, std::string_view f) {
    return heads_.ShouldRepublishLocalRemoteHead("seeded", "", h, f);
  };
  auto seeded = [&](std::string_view h, std::string_view f) {
    return heads_.ShouldRepublishSeededConversationHead("seeded", "", h, f);
  };
  auto backfill = [&](std::string_view h, std::string_view f) {
    return heads_.ShouldBackfillLocalRemoteHead("seeded", "", h, f);
  };
  // Seeded: not changed, but seeded and never sent.
  EXPECT_FALSE(republish("h1", fp));
  EXPECT_TRUE(seeded("h1", fp));
  EXPECT_TRUE(backfill("h1", fp));
  EXPECT_FALSE(republish("", fp));
  EXPECT_FALSE(heads_.ShouldRepublishLocalRemoteHead("", "", "h1", fp));
  // A recent failed attempt at the seeded head holds it for that set (or any, asked for none).
  tcf::Artifact seeded_art = Conversation("h1");
  seeded_art.ArtifactID = "seeded";
  heads_.RecordRetainedBaselineFailure(fp, seeded_art, On(""));
  EXPECT_FALSE(seeded("h1", fp));
  EXPECT_FALSE(seeded("h1", ""));
  EXPECT_TRUE(seeded("h1", "dev-a"));
  heads_.CompleteLargeRetainedBaseline("seeded", "main");
  EXPECT_TRUE(seeded("h1", fp));

  heads_.MarkRepublishedLocalRemoteHead("seeded", "main", "h1", fp);
  EXPECT_FALSE(republish("h1", fp));
  EXPECT_FALSE(seeded("h1", fp));
  EXPECT_FALSE(backfill("h1", fp));
  // Another recipient set is a change; an empty fingerprint never is.
  EXPECT_TRUE(republish("h1", "dev-a"));
  EXPECT_TRUE(backfill("h1", "dev-a"));
  EXPECT_FALSE(republish("h1", ""));
  EXPECT_FALSE(backfill("h1", ""));
  // A new head.
  EXPECT_TRUE(republish("h2", fp));
  EXPECT_FALSE(seeded("h2", fp));

  // Oversized: skipped while the head is that one.
  heads_.MarkRetainedOversized("seeded", "", "h2");
  EXPECT_FALSE(republish("h2", fp));
  EXPECT_FALSE(backfill("h2", "dev-a"));
  EXPECT_TRUE(republish("h3", fp));
  heads_.ClearRetainedOversized("seeded", "main");
  EXPECT_TRUE(republish("h2", fp));

  // A failed retained baseline of h2 holds that head for the window.
  tcf::Artifact a = Conversation("h2");
  a.ArtifactID = "seeded";
  heads_.RecordRetainedBaselineFailure(fp, a, On(""));
  EXPECT_FALSE(republish("h2", fp));
  EXPECT_FALSE(republish("h2", ""));      // an attempt of any set holds when none is asked for
  EXPECT_TRUE(republish("h2", "dev-a"));  // an attempt of another set does not
  clock_.Advance(kLargeRetainedAttemptWindow);
  EXPECT_TRUE(republish("h2", fp));
  // Once sent, an old same attempt still offers it again, until the attempt completes.
  heads_.MarkRepublishedLocalRemoteHead("seeded", "", "h2", fp);
  EXPECT_TRUE(republish("h2", fp));
  heads_.CompleteLargeRetainedBaseline("seeded", "");
  EXPECT_FALSE(republish("h2", fp));

  // The backfill's attempted mark holds the branch whatever its head.
  heads_.MarkBackfillAttempted("seeded", "");
  EXPECT_FALSE(backfill("h9", "dev-a"));
  heads_.ClearBackfillAttempted("seeded", "main");
  EXPECT_TRUE(backfill("h9", "dev-a"));
}

TEST_F(RemoteHeadsTest, LargeRetainedThrottle) {
  const std::string fp = "dev-a";
  bool large = true;
  const auto is_large = [&large] { return large; };
  auto defer = [&](const tcf::Artifact& a, const tcf::Event& e, std::string_view f = "dev-a") {
    return heads_.DeferLargeRetainedBaseline(f, a, e, is_large);
  };
  EXPECT_FALSE(defer(Conversation("h1"), On("")));  // the first attempt goes
  clock_.Advance(std::chrono::seconds(299));
  EXPECT_TRUE(defer(Conversation("h2"), On("")));  // within the window: waits, head moves
  // The attempt now names h2: a sweep finds a same attempt for it and holds it.
  EXPECT_FALSE(heads_.ShouldRepublishLocalRemoteHead("conv", "", "h2", fp));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(defer(Conversation("h3"), On("")));           // 300 s old: a new attempt goes
  EXPECT_TRUE(defer(Conversation("h3"), On("")));            // and holds the next
  EXPECT_FALSE(defer(Conversation("h3"), On(""), "dev-b"));  // another set goes at once
  EXPECT_FALSE(defer(Conversation("h3"), On("side")));       // and so does another branch

  // A redaction forgets the attempt and never waits.
  EXPECT_FALSE(defer(Conversation("h4"), On("", tcf::kEventTypeRedaction)));
  EXPECT_FALSE(defer(Conversation("h5"), On("")));
  // A conversation that is not large never waits and changes nothing.
  large = false;
  EXPECT_FALSE(defer(Conversation("h6"), On("")));
  large = true;
  EXPECT_TRUE(defer(Conversation("h6"), On("")));
}

TEST_F(RemoteHeadsTest, RemoteOrigins) {
  heads_.MarkRemoteOrigin("dev-b");
  heads_.MarkRemoteOrigin("dev-local");
  heads_.MarkRemoteOrigin("");
  EXPECT_TRUE(heads_.IsRemoteOrigin("dev-b"));
  EXPECT_FALSE(heads_.IsRemoteOrigin("dev-local"));
  EXPECT_FALSE(heads_.IsRemoteOrigin(""));
  EXPECT_FALSE(heads_.IsRemoteOrigin("dev-c"));
  // Without a local ID the same device can be recorded; adopting the ID hides it again.
  local_id_.clear();
  heads_.MarkRemoteOrigin("dev-local");
  EXPECT_TRUE(heads_.IsRemoteOrigin("dev-local"));
  local_id_ = "dev-local";
  EXPECT_FALSE(heads_.IsRemoteOrigin("dev-local"));
}

TEST_F(RemoteHeadsTest, NeedsBaselinePacingAndEviction) {
  heads_.MarkNeedsBaseline("conv", "", "ev-1");
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].Topic, "remote.needs_baseline");
  EXPECT_EQ(notices_[0].Body, R"({"artifact_id":"conv","event_id":"ev-1","branch_id":"main"})");
  heads_.MarkNeedsBaseline("conv", "main", "ev-2");  // the same branch within 60 s
  heads_.MarkNeedsBaseline("", "main", "ev-2");      // no artifact
  EXPECT_EQ(notices_.size(), 1u);
  clock_.Advance(kNeedsBaselineInterval);
  heads_.MarkNeedsBaseline("conv", "///", "ev-3");  // an unusable name is main
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[1].Body, R"({"artifact_id":"conv","event_id":"ev-3","branch_id":"main"})");
  heads_.ClearNeedsBaseline("conv", "");
  heads_.MarkNeedsBaseline("conv", "", "ev-4");  // cleared: at once
  EXPECT_EQ(notices_.size(), 3u);

  // 256 branches fill the table, "conv" the oldest; a 257th evicts it.
  for (int i = 1; i < 256; ++i) {
    clock_.Advance(std::chrono::milliseconds(1));
    heads_.MarkNeedsBaseline("a" + std::to_string(i), "", "e");
  }
  EXPECT_EQ(notices_.size(), 258u);
  clock_.Advance(std::chrono::milliseconds(1));
  heads_.MarkNeedsBaseline("a-new", "", "e");
  EXPECT_EQ(notices_.size(), 259u);
  heads_.MarkNeedsBaseline("a1", "", "e");  // still paced: it was not the oldest
  EXPECT_EQ(notices_.size(), 259u);
  heads_.MarkNeedsBaseline("conv", "", "ev-5");  // evicted: raised again within 60 s
  EXPECT_EQ(notices_.size(), 260u);
}

TEST_F(RemoteHeadsTest, OriginLeakWarningOnce) {
  EXPECT_TRUE(heads_.FirstOriginLeakWarning());
  EXPECT_FALSE(heads_.FirstOriginLeakWarning());
}

}  // namespace
}  // namespace torvelin::remote::bridge
