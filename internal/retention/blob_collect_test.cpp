/*
 * Tests the live set, the collection plan and the actual removal against a real store and blob
 * folder. Events written through the fixture decide which hashes are live, while back-dated files
 * decide which blobs are old enough, so the two conditions can be varied separately. The last test
 * covers cancellation and a blob folder that cannot be read.
 */
#include "internal/retention/blob_collect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/retention/eviction_test_util.h"

namespace torvelin::retention {
namespace {

using namespace std::chrono_literals;
using testutil::Att;
using testutil::H;
using testutil::TestTime;
using testutil::Turn;

class BlobCollect : public testutil::ConversationFixture {
 protected:
  // Builds an attachment that carries a marker. The live set depends on the marker being there, so
  // its time, reason and size are arbitrary.
  tcf::Attachment Evicted(char c) {
    tcf::Attachment a = Att(c, 1);
    a.Evicted = tcf::EvictedInfo{TestTime(9), "gc", 1, H(c)};
    return a;
  }
  // Appends one delta event. The sequence number picks both the event type and the timestamp, so a
  // conversation starts at 1 and later calls use higher numbers to count as later mentions.
  void AppendAtts(const std::string& id, std::vector<tcf::Attachment> atts, int seq) {
    AppendConv(id, seq == 1 ? tcf::kEventTypeCreate : tcf::kEventTypeUpdate,
               tcf::kFormatConversationDeltaV1, {Turn("t", TestTime(seq))}, std::move(atts),
               TestTime(seq));
  }
  void PutBlob(const std::string& name, base::Duration age) {
    std::string path = Blobs().Path(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    torvelin::testing::WriteFileOrDie(path, "blob " + name);
    // Ages are taken from the fixture's clock, the one also handed to the collector, so a blob's
    // distance from the cutoff does not depend on when the test runs. Dropping the fraction of a
    // second is harmless beside the one-minute margins used below.
    base::Time t = clock_.Now().Add(-age);
    struct timespec times[2] = {{t.UnixSeconds(), 0}, {t.UnixSeconds(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

// Per conversation, a hash's last mention decides: a marker there makes it dead in that
// conversation, and it is live when any conversation's last mention has no marker.
TEST_F(BlobCollect, LiveSetFollowsEachConversationsLastMention) {
  std::string x = NewConversation();
  AppendAtts(x, {Att('1', 1), Att('2', 1), Att('3', 1), Evicted('4')}, 1);
  AppendAtts(x, {Evicted('2'), Evicted('3')}, 2);  // 2 and 3 re-mentioned as evicted
  // A payload that does not decode as a conversation is skipped.
  AppendRaw(tcf::kKindConversation, x, tcf::kEventTypeUpdate, R"({"format":7})", TestTime(3));
  std::string y = NewConversation();
  AppendAtts(y, {Att('3', 1), Evicted('5')}, 1);  // 3 still live here
  // Other kinds never make a blob live.
  std::string memory = MakeArtifact(tcf::kKindMemory);
  AppendRaw(tcf::kKindMemory, memory, tcf::kEventTypeCreate,
            R"({"format":"markdown","attachments":[{"contentHash":")" + H('6') + R"("}]})",
            TestTime(1));

  auto live = LiveBlobSet(base::Background(), GetStore());
  ASSERT_TRUE(live) << live.error().Message();
  // Hash 3 is dead in x but its last mention in y is unmarked, so it stays. Hash 2 lost its only
  // unmarked use in the second event, and 4 and 5 were marked from the start.
  EXPECT_EQ(*live, (blobstore::LiveSet{{H('1'), true}, {H('3'), true}}));
}

TEST_F(BlobCollect, CollectsDeadBlobsPastTheGracePeriod) {
  std::string x = NewConversation();
  AppendAtts(x, {Att('1', 1), Evicted('2')}, 1);
  PutBlob(H('1'), 48h);       // live
  PutBlob(H('2'), 61min);     // evicted, old enough
  PutBlob(H('3'), 61min);     // never mentioned
  PutBlob(H('4'), 59min);     // never mentioned, too young
  PutBlob("stray-file", 2h);  // any name

  auto plan = PlanGCBlobs(base::Background(), GetStore(), Blobs(), clock_);
  ASSERT_TRUE(plan) << plan.error().Message();
  std::vector<std::string> hashes;
  for (const auto& e : *plan) hashes.push_back(e.Hash);
  // The cutoff is 60 minutes back, so 61 minutes qualifies and 59 does not. Comparing vectors
  // checks the order of the plan as well as its contents.
  EXPECT_EQ(hashes, (std::vector<std::string>{H('2'), H('3'), "stray-file"}));

  blobstore::GCResult r = GCBlobs(base::Background(), GetStore(), Blobs(), clock_);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // The same three blobs as in the plan, which shows that planning removed nothing itself.
  EXPECT_EQ(r.Removed, 3);
  EXPECT_TRUE(std::filesystem::exists(Blobs().Path(H('1'))));
  EXPECT_TRUE(std::filesystem::exists(Blobs().Path(H('4'))));
  EXPECT_FALSE(std::filesystem::exists(Blobs().Path(H('2'))));
}

TEST_F(BlobCollect, Errors) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // Direct equality checks that the context's error comes back without a "retention:" prefix.
  EXPECT_EQ(LiveBlobSet(ctx, GetStore()).error(), base::ErrCanceled);
  EXPECT_EQ(PlanGCBlobs(ctx, GetStore(), Blobs(), clock_).error(), base::ErrCanceled);
  blobstore::GCResult r = GCBlobs(ctx, GetStore(), Blobs(), clock_);
  EXPECT_EQ(r.Err, base::ErrCanceled);
  EXPECT_EQ(r.Removed, 0);

  // A blob folder that cannot be walked.
  std::filesystem::remove_all(GetStore().BlobsDir());
  torvelin::testing::WriteFileOrDie(tmp_.Join("not-a-dir"), "");
  // A path below a regular file fails with a "not a directory" error, which differs from a folder
  // that merely does not exist.
  blobstore::Store broken{tmp_.Join("not-a-dir/blobs")};
  auto plan = PlanGCBlobs(base::Background(), GetStore(), broken, clock_);
  ASSERT_FALSE(plan);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check
  // that leaves the system's own error text open.
  EXPECT_EQ(plan.error().Message().rfind("retention: plan gc blobs: blobstore: gc plan walk: ", 0),
            0u)
      << plan.error().Message();
  r = GCBlobs(base::Background(), GetStore(), broken, clock_);
  EXPECT_EQ(r.Err.Message().rfind("retention: gc blobs: blobstore: gc plan walk: ", 0), 0u)
      << r.Err.Message();
}

}  // namespace
}  // namespace torvelin::retention
