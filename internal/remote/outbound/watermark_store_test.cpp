/*
 * Tests the watermark rules in two layers. The WatermarkRulesTest cases call the encoder and
 * decoder directly on edited copies of ValidWatermark, while the WatermarkStoreTest cases go
 * through a store in a temporary folder with a fake clock and inspect or plant files there. The
 * refusals are matched by error identity with base::Is, so a case that fails for another reason is
 * noticed.
 */
#include "internal/remote/outbound/watermark_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "internal/base/clock.h"
#include "internal/remote/outbound/test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::outbound {
namespace {

using testutil::Digest;
using testutil::ValidWatermark;

// Gives each test a fresh, initialised store. The store keeps a bare pointer to clock_, which is
// declared before it and so outlives it.
class WatermarkStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.Root = dir_.Join("publish-watermarks");
    store_.Now = &clock_;
    // An error converts to true when it is set, so ASSERT_FALSE means that Init succeeded.
    ASSERT_FALSE(store_.Init());
  }
  // Dereferences the name without a check, so it is for valid keys only.
  std::string FileOf(const DurablePublishWatermarkKey& key) {
    return store_.Root + "/" + *WatermarkFileName(key);
  }

  torvelin::testing::TempDir dir_;
  base::FakeClock clock_;
  DurablePublishWatermarkStore store_;
};

// Each case edits one valid watermark and says whether it may be encoded. Pairs on both sides of a
// limit, such as 512 and 513 bytes, pin the exact border.
TEST(WatermarkRulesTest, ValidationTable) {
  struct Case {
    const char* Name;
    std::function<void(DurablePublishWatermark&)> Edit;
    bool Ok;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"upper-case digests are lower-cased first",
       [](auto& w) { w.CanonicalEventHash = std::string(64, 'A'); }, true},
      {"no generation at all",
       [](auto& w) {
         // The whole generation group is emptied together, which is the one form in which access
         // generation 0 is valid.
         w.AccessGeneration = w.SecurityGeneration = w.KeyVersion = 0;
         w.SecurityBarrier.clear();
         w.KeyMode.clear();
       },
       true},
      {"access generation 0 with a key mode",
       [](auto& w) {
         // KeyMode keeps its value here, and that single leftover is enough for a refusal.
         w.AccessGeneration = w.SecurityGeneration = w.KeyVersion = 0;
         w.SecurityBarrier.clear();
       },
       false},
      {"namespace key with version 0", [](auto& w) { w.KeyVersion = 0; }, false},
      {"recipient wrap with version 0",
       [](auto& w) { w.KeyMode = "recipient-wrap-v2", w.KeyVersion = 0; }, true},
      {"recipient wrap with version 1", [](auto& w) { w.KeyMode = "recipient-wrap-v2"; }, false},
      {"security generation 0", [](auto& w) { w.SecurityGeneration = 0; }, false},
      {"barrier not a digest", [](auto& w) { w.SecurityBarrier = Digest('g'); }, false},
      {"position 0", [](auto& w) { w.Position = 0; }, false},
      {"schema 2", [](auto& w) { w.SchemaVersion = 2; }, false},
      {"no commit time", [](auto& w) { w.CommittedAt = base::Time(); }, false},
      {"event ID of 512 bytes", [](auto& w) { w.CanonicalEventID = std::string(512, 'x'); }, true},
      {"event ID of 513 bytes", [](auto& w) { w.CanonicalEventID = std::string(513, 'x'); }, false},
      {"control byte in the stream", [](auto& w) { w.Key.StreamID = "s\x01"; }, false},
      {"DEL in the artifact", [](auto& w) { w.Key.ArtifactID = "a\x7f"; }, false},
      {"spaces and non-ASCII pass", [](auto& w) { w.Key.ArtifactID = "a b \xc3\xa9"; }, true},
      {"empty epoch", [](auto& w) { w.Key.StreamEpoch.clear(); }, false},
      {"body digest of 63 digits", [](auto& w) { w.BodyDigest.pop_back(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    DurablePublishWatermark w = ValidWatermark();
    c.Edit(w);
    auto bytes = EncodeWatermark(&w);
    EXPECT_EQ(bytes.has_value(), c.Ok);
    if (!bytes) {
      EXPECT_TRUE(base::Is(bytes.error(), ErrWatermarkInvalid));
    }
    if (bytes) {
      // w was normalised in place by EncodeWatermark, so its key is the one the record holds.
      EXPECT_TRUE(DecodeWatermark(*bytes, w.Key).has_value());
    }
  }
}

// Takes one encoded record and alters its text. Changes of form that leave the values alone must
// be read, while changes of value, extra members and trailing text must be refused.
TEST(WatermarkRulesTest, StoredFormIsReadByValueNotByBytes) {
  DurablePublishWatermark w = ValidWatermark();
  w.CanonicalEventHash = std::string(64, 'A');
  std::string bytes = *EncodeWatermark(&w);
  // The assertions make sure that the text the cases below replace is really there in the expected
  // form.
  ASSERT_NE(bytes.find(std::string(64, 'a')), std::string::npos);
  // The time half a second past the second has a one-digit fraction.
  ASSERT_NE(bytes.find("\"committed_at\":\"2024-01-01T00:00:00.5Z\""), std::string::npos);
  auto replace = [&](std::string from, std::string to) {
    std::string s = bytes;
    // The text to replace must occur in the record: find would otherwise return npos and replace
    // would throw. Only the first occurrence changes.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* Name;
    std::string Data;
    bool Ok;
  };
  // EncodeWatermark stored the checksum in w, so it need not be cut out of the JSON.
  const std::string sum = w.Checksum;
  std::string upper_sum = sum;
  for (char& c : upper_sum) c = static_cast<char>(std::toupper(c));
  // A digest made only of decimal digits would look the same in upper case, and the upper-case
  // case below would then test nothing.
  ASSERT_NE(upper_sum, sum);
  const Case cases[] = {
      {"as written", bytes, true},
      {"a trailing newline", bytes + "\n", true},
      {"a digest field in upper case", replace(std::string(64, 'a'), std::string(64, 'A')), true},
      {"member names in another case", replace("\"position\"", "\"POSITION\""), true},
      {"spaces between tokens", replace(",\"position\":", " , \"position\" : "), true},
      {"the checksum in upper case", replace(sum, upper_sum), false},
      {"a second object after it", bytes + "{}", false},
      {"other text after it", bytes + " x", false},
      {"an extra member", replace("{\"schema_version\"", "{\"extra\":1,\"schema_version\""), false},
      {"an extra member in the key", replace("\"stream_id\"", "\"x\":\"\",\"stream_id\""), false},
      {"one checksum digit changed",
       replace(sum, std::string(sum[0] == '0' ? "1" : "0") + sum.substr(1)), false},
      {"another position", replace("\"position\":7", "\"position\":8"), false},
      {"no checksum", replace(",\"checksum\":\"" + sum + "\"", ""), false},
      {"empty", "", false},
      {"an array", "[" + bytes + "]", false},
      {"16,385 bytes", bytes + std::string(16385 - bytes.size(), ' '), false},
  };
  // The padded case is the valid record plus spaces up to one byte over the 16,384 limit. Trailing
  // white space alone is accepted, so the size is what refuses it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = DecodeWatermark(c.Data, w.Key);
    EXPECT_EQ(got.has_value(), c.Ok);
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), ErrWatermarkInvalid));
    }
  }
  // The record is intact and its checksum right; only the key expected by the caller differs.
  DurablePublishWatermarkKey other = w.Key;
  other.ArtifactID = "artifact-2";
  EXPECT_FALSE(DecodeWatermark(bytes, other).has_value());
}

// The last case gives the first instant with an offset of one hour and expects the same text,
// because the offset is dropped and not added to the time.
TEST(WatermarkRulesTest, TimesAreWrittenInUTCWithTheShortestFraction) {
  struct Case {
    base::Time Instant;
    const char* Want;
  };
  const Case cases[] = {
      {base::Time::Unix(1704067200, 0), "2024-01-01T00:00:00Z"},
      {base::Time::Unix(1704067200, 500000000), "2024-01-01T00:00:00.5Z"},
      {base::Time::Unix(1704067200, 1), "2024-01-01T00:00:00.000000001Z"},
      {base::Time::Unix(1704067200, 0, 3600), "2024-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    DurablePublishWatermark w = ValidWatermark();
    w.CommittedAt = c.Instant;
    std::string bytes = *EncodeWatermark(&w);
    EXPECT_NE(bytes.find(std::string("\"committed_at\":\"") + c.Want + "\""), std::string::npos);
  }
}

// Runs one key through the possible outcomes in turn: first write, repeat, conflict, regression
// and advance. The steps build on each other, so position 7 must be stored before the later ones
// make sense.
TEST_F(WatermarkStoreTest, AdvanceMovesOnlyForward) {
  DurablePublishWatermark first = *store_.Advance(ValidWatermark());
  EXPECT_TRUE(first.CommittedAt.Equal(ValidWatermark().CommittedAt));

  // The same record again, with another time: nothing written, the stored record returned.
  DurablePublishWatermark again = ValidWatermark();
  // A later time than the stored one, so a store that rewrote the record on a repeat would show
  // it.
  again.CommittedAt = base::Time::Unix(1800000000, 0);
  struct stat before{};
  ASSERT_EQ(::stat(FileOf(again.Key).c_str(), &before), 0);
  auto same = store_.Advance(again);
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  EXPECT_TRUE(same->CommittedAt.Equal(first.CommittedAt));
  EXPECT_EQ(same->Checksum, first.Checksum);
  struct stat after{};
  ASSERT_EQ(::stat(FileOf(again.Key).c_str(), &after), 0);
  // A replaced file would normally have another inode, so the same number shows that the repeat
  // left the file in place.
  EXPECT_EQ(before.st_ino, after.st_ino);

  DurablePublishWatermark other_event = ValidWatermark();
  // Same position 7 but another event, which must not take the place of the stored one.
  other_event.CanonicalEventID = "event-2";
  EXPECT_TRUE(base::Is(store_.Advance(other_event).error(), ErrWatermarkConflict));
  DurablePublishWatermark lower = ValidWatermark();
  lower.Position = 6;
  EXPECT_TRUE(base::Is(store_.Advance(lower).error(), ErrWatermarkRegression));

  DurablePublishWatermark higher = ValidWatermark();
  higher.Position = 8;
  higher.CanonicalEventID = "event-3";
  higher.BodyDigest = Digest('1');
  // The key mode changes along with the position: the store compares only positions for a higher
  // one, and mode and version need to fit each other, not the earlier record.
  higher.KeyMode = "recipient-wrap-v2";
  higher.KeyVersion = 0;
  // A zero time asks the store to fill in its own clock, which is checked against clock_ below.
  higher.CommittedAt = base::Time();
  auto moved = store_.Advance(higher);
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_TRUE(moved->CommittedAt.Equal(clock_.Now()));
  auto loaded = store_.Load(higher.Key);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Position, 8u);
  EXPECT_EQ(loaded->CanonicalEventID, "event-3");
  EXPECT_EQ(loaded->Checksum, moved->Checksum);
}

// The record is written with an empty branch and read back both ways, which shows that both
// spellings lead to one file.
TEST_F(WatermarkStoreTest, EmptyBranchIsMainAndDigestsAreStoredLowerCase) {
  DurablePublishWatermark w = ValidWatermark();
  w.Key.BranchID.clear();
  w.MetadataDigest = std::string(64, 'F');
  ASSERT_TRUE(store_.Advance(w).has_value());
  DurablePublishWatermarkKey main_key = w.Key;
  main_key.BranchID = "main";
  auto a = store_.Load(w.Key);
  auto b = store_.Load(main_key);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->Key.BranchID, "main");
  EXPECT_EQ(a->MetadataDigest, std::string(64, 'f'));
  std::string stored = torvelin::testing::ReadFileOrDie(FileOf(main_key));
  // Searching the whole file for a capital F works because no member name or other sample value
  // contains one.
  EXPECT_EQ(stored.find('F'), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(FileOf(main_key).c_str(), &st), 0);
  // Only the owner may read or write the record.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WatermarkStoreTest, BytesThatAreNotUTF8AreRefusedBeforeTheyBlockTheirKey) {
  DurablePublishWatermark w = ValidWatermark();
  // The byte 0xff cannot occur in UTF-8, so the stored text would differ from the one the checksum
  // was computed over.
  w.CanonicalEventID = "event-\xff";
  EXPECT_TRUE(base::Is(store_.Advance(w).error(), ErrWatermarkInvalid));
  // Not-exist, rather than invalid, proves that the refusal came before anything was written.
  EXPECT_TRUE(base::Is(store_.Load(w.Key).error(), base::ErrNotExist));
  w.CanonicalEventID = "event-\xef\xbf\xbd";  // U+FFFD itself is text like any other
  EXPECT_TRUE(store_.Advance(w).has_value());
}

// Separates what List passes over, namely folders and temporary files, from what it must refuse,
// namely a .json file that does not hold the record its name stands for.
TEST_F(WatermarkStoreTest, ListSkipsLeftoversAndRefusesWhatIsNotItsOwn) {
  EXPECT_TRUE(store_.List()->empty());
  // The name ends in .json, so only its being a folder can exclude it.
  ASSERT_EQ(::mkdir((store_.Root + "/sub.json").c_str(), 0700), 0);
  // Looks like the rest of an interrupted write. Its content is not a record, so reading it would
  // make List fail.
  torvelin::testing::WriteFileOrDie(
      store_.Root + "/" + *WatermarkFileName(ValidWatermark().Key) + ".tmp.0123456789abcdef",
      "partial");
  EXPECT_TRUE(store_.List()->empty());

  DurablePublishWatermark b = ValidWatermark();
  // Sorts before "stream-1" but is written after it, so the order checked below comes from sorting
  // and not from the order of writing.
  b.Key.StreamID = "stream-0";
  ASSERT_TRUE(store_.Advance(ValidWatermark()).has_value());
  ASSERT_TRUE(store_.Advance(b).has_value());
  auto listed = store_.List();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Key.StreamID, "stream-0");

  // Plants a valid record under the file name of another key. List notices the wrong name, Load
  // the wrong key.
  DurablePublishWatermarkKey foreign = b.Key;
  foreign.ArtifactID = "artifact-9";
  torvelin::testing::WriteFileOrDie(FileOf(foreign),
                                    torvelin::testing::ReadFileOrDie(FileOf(b.Key)));
  EXPECT_TRUE(base::Is(store_.List().error(), ErrWatermarkInvalid));
  EXPECT_TRUE(base::Is(store_.Load(foreign).error(), ErrWatermarkInvalid));
  DurablePublishWatermark at_foreign = b;
  at_foreign.Key = foreign;
  // A position far above the stored one would be written if Advance compared positions before
  // verifying what it found.
  at_foreign.Position = 99;
  EXPECT_TRUE(base::Is(store_.Advance(at_foreign).error(), ErrWatermarkInvalid));
  ASSERT_EQ(::unlink(FileOf(foreign).c_str()), 0);

  // An empty file is no record, and one such file fails the whole listing.
  torvelin::testing::WriteFileOrDie(store_.Root + "/empty.json", "");
  EXPECT_TRUE(base::Is(store_.List().error(), ErrWatermarkInvalid));
}

// Puts something other than a plain record of allowed size at the record's path and expects the
// same refusal from Load, List and Advance.
TEST_F(WatermarkStoreTest, LinksFifosAndOversizedFilesAreNeverRead) {
  DurablePublishWatermark w = ValidWatermark();
  ASSERT_TRUE(store_.Advance(w).has_value());
  const std::string real = dir_.Join("elsewhere.json");
  // Moves the real record away, which frees its path for the cases and gives the link a valid
  // target: following the link would succeed, so the refusal is due to the link.
  ASSERT_EQ(::rename(FileOf(w.Key).c_str(), real.c_str()), 0);

  struct Case {
    const char* Name;
    std::function<void(const std::string&)> Make;
  };
  const Case cases[] = {
      {"a link to a valid record",
       [&](const std::string& p) { ASSERT_EQ(::symlink(real.c_str(), p.c_str()), 0); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"16,385 bytes",
       [](const std::string& p) { torvelin::testing::WriteFileOrDie(p, std::string(16385, ' ')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = FileOf(w.Key);
    // A failed ASSERT inside Make leaves only that lambda, so the checks below would still run.
    c.Make(path);
    // A plain blocking open for reading would wait here for a writer on the FIFO, so this also
    // shows that the store does not hang.
    EXPECT_TRUE(base::Is(store_.Load(w.Key).error(), ErrWatermarkInvalid));
    EXPECT_TRUE(base::Is(store_.List().error(), ErrWatermarkInvalid));
    DurablePublishWatermark next = w;
    // Above the stored 7, so Advance would write it if it took the odd file for an absent one.
    next.Position = 9;
    EXPECT_TRUE(base::Is(store_.Advance(next).error(), ErrWatermarkInvalid));
    // Frees the path, as symlink and mkfifo fail on a name that exists.
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

TEST(WatermarkInitTest, RootMustBeAbsoluteAndIsMadePrivate) {
  // The first two are not absolute; "/" is absolute and needs its own refusal.
  for (const char* root : {"", "relative/dir", "/"}) {
    SCOPED_TRACE(root);
    DurablePublishWatermarkStore s;
    s.Root = root;
    EXPECT_TRUE(base::Is(s.Init(), ErrWatermarkInvalid));
  }
  torvelin::testing::TempDir dir;
  DurablePublishWatermarkStore s;
  // Two levels below the temporary folder, so Init has to create the parent as well.
  s.Root = dir.Join("a/b");
  ASSERT_FALSE(s.Init());
  struct stat st{};
  ASSERT_EQ(::stat(s.Root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace torvelin::remote::outbound
