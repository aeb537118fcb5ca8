/*
 * Checks hydration against real files in a fixture store's blob directory. Each test places a
 * blob, a sparse file, a link or nothing at the path the blob store derives from a hash, then
 * hydrates attachments carrying that hash. The results are judged by Data and, for failures, by
 * the error text, whose prefix tells a failed open from a failed read.
 */
#include "internal/tcf/conversation/blob_hydrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/blobstore/blob_store.h"
#include "internal/tcf/bundle/bundle_members.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using testutil::StoreFixture;

class BlobHydrateTest : public StoreFixture {
 protected:
  // Writes straight to the blob's path instead of storing through the blob store, so the content
  // need not match the hash. The parent directory is created first because the path may lie in a
  // folder that does not exist yet.
  void PutBlob(const std::string& hash, const std::string& data) {
    std::string path = blobstore::Store{GetStore().BlobsDir()}.Path(hash);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    torvelin::testing::WriteFileOrDie(path, data);
  }
  static Attachment Att(const std::string& hash) {
    Attachment a;
    a.Kind = "image";
    a.MimeType = "image/png";
    a.ContentHash = hash;
    a.Bytes = 5;
    return a;
  }
  static std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
};

// Made-up hashes, not digests of the contents stored under them; this works because hydration
// recomputes no digest.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

TEST_F(BlobHydrateTest, ReadsTheBlobNamedByTheContentHash) {
  PutBlob(kA, "hello");
  Attachment a = Att(kA);
  ASSERT_FALSE(HydrateAttachment(GetStore(), &a));
  EXPECT_EQ(a.Data, Bytes("hello"));
}

// None of these opens anything: the blob is missing, so an open would fail.
TEST_F(BlobHydrateTest, LeavesEvictedFilledAndHashlessAttachmentsAlone) {
  Attachment evicted = Att(kB);
  evicted.Evicted = EvictedInfo{base::Time::Unix(1, 0), "gc", 5, kB};
  Attachment filled = Att(kB);
  filled.Data = Bytes("mine");
  Attachment hashless = Att("");
  for (Attachment* a : {&evicted, &filled, &hashless}) {
    ASSERT_FALSE(HydrateAttachment(GetStore(), a));
  }
  EXPECT_TRUE(evicted.Data.empty());
  EXPECT_EQ(filled.Data, Bytes("mine"));
  EXPECT_TRUE(hashless.Data.empty());
  EXPECT_FALSE(HydrateAttachment(GetStore(), nullptr));
  EXPECT_FALSE(HydrateAttachments(GetStore(), nullptr));
}

TEST_F(BlobHydrateTest, PayloadStopsAtFirstMissingBlob) {
  PutBlob(kA, "first");
  // The third blob exists, so its attachment can stay empty only if the loop stopped at the
  // second.
  PutBlob(kC, "third");
  ConversationPayload p;
  p.Format = kFormatConversationV1;
  p.Attachments = {Att(kA), Att(kB), Att(kC)};
  base::Error err = HydrateAttachments(GetStore(), &p);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));
  EXPECT_TRUE(
      err.Message().starts_with("tcf: hydrate attachment " + kB + ": blobstore: open blob " + kB))
      << err.Message();
  EXPECT_EQ(p.Attachments[0].Data, Bytes("first"));
  EXPECT_TRUE(p.Attachments[2].Data.empty());
}

// A blob larger than any bundle may carry is refused from its size, before a byte is read (the
// file is sparse: it takes no space).
TEST_F(BlobHydrateTest, OversizeBlobIsRefusedUnread) {
  // truncate does not create a file, so an empty blob has to be there before it is extended.
  PutBlob(kA, "");
  const std::string path = blobstore::Store{GetStore().BlobsDir()}.Path(kA);
  // One byte past the limit: 4 GiB is 4294967296 bytes, so the file becomes 4294967297 bytes long.
  ASSERT_EQ(::truncate(path.c_str(), kMaxAttachmentBlobBytes + 1), 0);
  Attachment a = Att(kA);
  base::Error err = HydrateAttachment(GetStore(), &a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "tcf: read attachment blob " + kA + ": security: resource limit exceeded");
  EXPECT_TRUE(a.Data.empty());
}

// A link where the blob should be is not read through, even to a file anyone may read.
TEST_F(BlobHydrateTest, LinkedBlobIsNotReadThrough) {
  const std::string path = blobstore::Store{GetStore().BlobsDir()}.Path(kA);
  const std::string outside = tmp_.Join("outside");
  torvelin::testing::WriteFileOrDie(outside, "not a blob");
  // PutBlob is not used here, so the link's parent directory must be made by hand or symlink would
  // fail.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
  Attachment a = Att(kA);
  base::Error err = HydrateAttachment(GetStore(), &a);
  ASSERT_TRUE(err);
  // The "hydrate" prefix, rather than "read", shows that the link was refused at the open.
  EXPECT_TRUE(err.Message().starts_with("tcf: hydrate attachment " + kA + ": ")) << err.Message();
  EXPECT_TRUE(a.Data.empty());
}

}  // namespace
}  // namespace torvelin::tcf
