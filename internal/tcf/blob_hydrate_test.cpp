/*
 * Checks how the store fills attachments from its blob directory: which ones it reads, which it
 * leaves alone, and what an error leaves behind. The cases build attachments by hash, put in place
 * only the blobs they need, call the store, and then look at the returned error and at Data. An
 * error object tests true on failure, so ASSERT_FALSE on a call means it succeeded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/blobstore/blob_store.h"
#include "internal/tcf/records.h"
#include "internal/tcf/store.h"
#include "internal/tcf/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using testutil::StoreFixture;

class BlobHydrateTest : public StoreFixture {
 protected:
  // Writes straight to the path the hash maps to, so data need not really hash to that name;
  // hydration is expected to return the bytes without comparing the two.
  void PutBlob(const std::string& hash, const std::string& data) {
    std::string path = blobstore::Store{store().BlobsDir()}.Path(hash);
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

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

TEST_F(BlobHydrateTest, ReadsTheBlobNamedByTheContentHash) {
  PutBlob(kA, "hello");
  Attachment a = Att(kA);
  ASSERT_FALSE(store().HydrateAttachment(&a));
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
    ASSERT_FALSE(store().HydrateAttachment(a));
  }
  EXPECT_TRUE(evicted.Data.empty());
  EXPECT_EQ(filled.Data, Bytes("mine"));
  EXPECT_TRUE(hashless.Data.empty());
  EXPECT_FALSE(store().HydrateAttachment(nullptr));
  EXPECT_FALSE(store().HydrateAttachments(nullptr));
}

// The third blob exists on purpose: its attachment staying empty can then only mean that the loop
// ended at the second one, while the first keeps the bytes it already got.
TEST_F(BlobHydrateTest, PayloadStopsAtFirstMissingBlob) {
  PutBlob(kA, "first");
  PutBlob(kC, "third");
  ConversationPayload p;
  p.Format = FormatConversationV1;
  p.Attachments = {Att(kA), Att(kB), Att(kC)};
  base::Error err = store().HydrateAttachments(&p);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));
  // rfind with position 0 is a prefix test; the text after the last "open " is left unchecked.
  EXPECT_EQ(err.Message().rfind(
                "tcf: hydrate attachment " + kB + ": blobstore: open blob " + kB + ": open ", 0),
            0u)
      << err.Message();
  EXPECT_EQ(p.Attachments[0].Data, Bytes("first"));
  EXPECT_TRUE(p.Attachments[2].Data.empty());
}

TEST_F(BlobHydrateTest, ReadFailureIsReportedAsSuch) {
  // A folder where the blob should be opens for reading but cannot be read.
  std::filesystem::create_directories(blobstore::Store{store().BlobsDir()}.Path(kA));
  Attachment a = Att(kA);
  base::Error err = store().HydrateAttachment(&a);
  ASSERT_TRUE(err);
  // The wording separates a failed read from a failed open, which says "hydrate attachment"
  // instead.
  EXPECT_EQ(err.Message().rfind("tcf: read attachment blob " + kA + ": ", 0), 0u) << err.Message();
  EXPECT_TRUE(a.Data.empty());
}

}  // namespace
}  // namespace torvelin::tcf
