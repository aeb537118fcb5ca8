/*
 * Tests the gap store through its public calls on a real temporary directory, with a fake clock
 * moved by hand. Several tests also read, overwrite or add files behind the store's back to see
 * how it treats damaged, copied and filler files. KeyAt and the delivery have to fit, because Put
 * refuses a key whose position is not the end of the delivery. Comparisons with a new FakeClock
 * rely on it starting at the same moment as the fixture's clock.
 */
#include "internal/remote/inboundstore/gap_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/remote/inboundstore/test_util.h"

namespace torvelin::remote::inboundstore {
namespace {

using namespace testutil;  // NOLINT
using proto::RemoteInboundDeliveryV2;

DurableGapKey KeyAt(uint64_t position) { return {kIdentity, kStream, kEpoch, position}; }

// clock_ and tmp_ are declared before gaps_ because members are initialized in that order, and
// gaps_ takes the path from one and keeps a pointer to the other.
class GapStoreTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_.Join("durable-gaps"); }
  // Finds the file by the store's own key digest, so tests can read or replace the record of a
  // given key.
  std::string FileOf(const DurableGapKey& k) const {
    return Dir() + "/gap-" + *DurableGapKeyDigest(k) + ".json";
  }
  // A delivery of n events at pred+n whose event `blocked` waits for its parent.
  static RemoteInboundDeliveryV2 Blocked(uint64_t pred, int n = 1) {
    // The end position goes into the identifier: Blocked(9) is gap-delivery-10 and belongs with
    // KeyAt(10).
    return Durable("gap-delivery-" + std::to_string(pred + n), pred, n);
  }
  // Extending with ftruncate gives a file of the wanted size without writing data, so even large
  // files are cheap. The directory must already exist; the tests that use this call Put first. The
  // helper returns void because the ASSERT macros need that.
  void MakeFile(const std::string& name, off_t size) {
    int fd = ::open((Dir() + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }

  torvelin::testing::TempDir tmp_;
  base::FakeClock clock_;
  DurableGapStore gaps_{tmp_.Join("durable-gaps"), clock_};
};

TEST_F(GapStoreTest, PutLoadListResolve) {
  const auto d10 = Blocked(9);
  const auto d9 = Blocked(8);
  auto put = gaps_.Put(KeyAt(10), d10, d10.Events[0].ParentHash);
  ASSERT_TRUE(put) << put.error().Message();
  ASSERT_TRUE(gaps_.Put(KeyAt(9), d9, d9.Events[0].ParentHash));
  const std::string data = torvelin::testing::ReadFileOrDie(FileOf(KeyAt(10)));
  EXPECT_EQ(data.find("missing_event_index"), std::string::npos) << "index 0 is left out";
  EXPECT_EQ(RunOracle("gap " + FileOf(KeyAt(10)) + " device-a stream-1 epoch-1 10"), "ok");

  auto loaded = gaps_.Load(KeyAt(10));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(SameDurableGapDelivery(loaded->Delivery, d10));
  EXPECT_TRUE(loaded->CreatedAt.Equal(clock_.Now()));
  // A temporary file of a write killed long ago goes; the lock file beside the gaps stays unread.
  const std::string stale = Dir() + "/.torvelin-write-0123456789abcdef01234567";
  MakeFile(".torvelin-write-0123456789abcdef01234567", 100);
  // Sets both times to 1,000 seconds after the epoch, so the temporary is old enough for the
  // listing to remove it.
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old_times, 0), 0);
  auto list = gaps_.List();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  // Position 10 was stored before 9, so this order comes from the sort and not from the order of
  // the puts.
  EXPECT_EQ((*list)[0].Key.Position, 9u);
  EXPECT_EQ((*list)[1].Key.Position, 10u);
  EXPECT_NE(::access(stale.c_str(), F_OK), 0) << "the stale temporary stays";

  // A wrong identifier must leave the gap in place, which the load after it confirms.
  EXPECT_TRUE(base::Is(gaps_.Resolve(KeyAt(10), "another-delivery"), ErrDurableGapConflict));
  EXPECT_TRUE(gaps_.Load(KeyAt(10)));
  ASSERT_FALSE(gaps_.Resolve(KeyAt(10), d10.DeliveryID));
  EXPECT_TRUE(base::Is(gaps_.Load(KeyAt(10)).error(), ErrDurableGapNotFound));
  EXPECT_FALSE(gaps_.Resolve(KeyAt(10), d10.DeliveryID)) << "resolving an absent gap succeeds";
}

// The clock moves an hour between the two equal puts. The unchanged time and file bytes show that
// the second one wrote nothing.
TEST_F(GapStoreTest, RepeatedPutReturnsTheFirstAndConflictsOtherwise) {
  const auto d = Blocked(0, 3);
  ASSERT_TRUE(gaps_.Put(KeyAt(3), d, d.Events[1].ParentHash, 1));
  const std::string first = torvelin::testing::ReadFileOrDie(FileOf(KeyAt(3)));
  clock_.Advance(std::chrono::hours(1));
  auto again = gaps_.Put(KeyAt(3), d, d.Events[1].ParentHash, 1);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->CreatedAt.Equal(base::FakeClock().Now()));
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(FileOf(KeyAt(3))), first);

  auto other_content = d;
  other_content.Events[2].Seq += 1;
  // The batch digest is renewed so that the delivery is valid again. Without this, Put would
  // refuse it as invalid before comparing it with the stored gap.
  other_content.BatchDigest = *proto::RemoteReplayBatchDigest(other_content);
  auto other_id = d;
  other_id.DeliveryID = "another-id";
  struct Case {
    const char* Name;
    RemoteInboundDeliveryV2 D;
    std::string Parent;
    uint16_t Index;
  } cases[] = {{"content", other_content, d.Events[1].ParentHash, 1},
               {"identifier", other_id, d.Events[1].ParentHash, 1},
               {"selector", d, d.Events[2].ParentHash, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_TRUE(
        base::Is(gaps_.Put(KeyAt(3), c.D, c.Parent, c.Index).error(), ErrDurableGapConflict));
  }
}

// Each row goes through Put, and an accepted one must also load again. Rows that change batch
// events call rebatch where a stale digest would hide the rule being tested.
TEST_F(GapStoreTest, RecordRules) {
  auto with = [](RemoteInboundDeliveryV2 d, auto&& change) {
    change(d);
    return d;
  };
  auto staged = with(Blocked(0), [](auto& d) {
    auto& ev = d.Events[0];
    // The body of a staged checkpoint is not inline, so the bytes are empty while BodyDigest still
    // names the content. This is the exception to the rule that an event needs bytes.
    ev.Bytes.Bytes.clear();
    ev.Lane = "retained";
    ev.CheckpointCoverage = 1;
    ev.CheckpointGeneration = Digest("gen");
    ev.CheckpointAlignmentHash = Digest("align");
    ev.BodyDigest = Digest("body");
    proto::RemoteStagedFileV1 s{1,          Digest("t"),   4194305, ev.BodyDigest,
                                d.StreamID, d.StreamEpoch, ""};
    // Computed last, from the event and the staged file, after their other members have been set.
    s.BindingDigest = proto::RemoteStagedBindingDigest(ev, s);
    d.StagedCheckpoint = s;
  });
  auto rebatch = [](RemoteInboundDeliveryV2& d) {
    d.BatchDigest = *proto::RemoteReplayBatchDigest(d);
  };
  struct Case {
    const char* Name;
    RemoteInboundDeliveryV2 D;
    uint16_t Index;
    bool Ok;
  } cases[] = {
      {"one event", Blocked(0), 0, true},
      {"staged checkpoint", staged, 0, true},
      {"one event, batch count 1", with(Blocked(0), [](auto& d) { d.BatchEventCount = 1; }), 0,
       false},
      {"batch with staged checkpoint",
       with(Blocked(0, 2), [&](auto& d) { d.StagedCheckpoint = staged.StagedCheckpoint; }), 0,
       false},
      {"batch count wrong", with(Blocked(0, 2), [](auto& d) { d.BatchEventCount = 3; }), 0, false},
      {"batch digest wrong", with(Blocked(0, 2), [](auto& d) { d.BatchDigest = Digest("x"); }), 0,
       false},
      {"index past the events", Blocked(0, 2), 2, false},
      {"parent is own hash",
       with(Blocked(0), [](auto& d) { d.Events[0].ParentHash = d.Events[0].EventHash; }), 0, false},
      {"other namespace",
       with(Blocked(0, 2),
            [&](auto& d) {
              d.Events[1].NamespaceID = "team";
              rebatch(d);
            }),
       0, false},
      {"other key version",
       with(Blocked(0, 2),
            [&](auto& d) {
              d.Events[1].KeyVersion = 4;
              rebatch(d);
            }),
       0, false},
      {"4 MiB + 1 bytes",
       with(Blocked(0),
            [](auto& d) {
              // The two quotes and 4,194,303 characters make 4,194,305 bytes, one over the limit
              // for an event. The body digest is renewed so that the size alone is wrong.
              d.Events[0].Bytes.Bytes = "\"" + std::string(4194303, 'x') + "\"";
              d.Events[0].BodyDigest = Hex(d.Events[0].Bytes.Bytes);
            }),
       0, false},
      {"body digest not of the bytes",
       with(Blocked(0), [](auto& d) { d.Events[0].BodyDigest = Digest("x"); }), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const uint64_t pos = c.D.Position;
    auto r =
        gaps_.Put(KeyAt(pos), c.D,
                  c.D.Events[std::min<size_t>(c.Index, c.D.Events.size() - 1)].ParentHash, c.Index);
    EXPECT_EQ(r.has_value(), c.Ok) << (r ? "" : r.error().Message());
    if (r) {
      EXPECT_TRUE(gaps_.Load(KeyAt(pos))) << "stored but not readable";
      // Several rows share position 1 and so the same key; a gap left behind would turn the next
      // accepted row into a conflict.
      ASSERT_FALSE(gaps_.Resolve(KeyAt(pos), c.D.DeliveryID));
    } else {
      EXPECT_TRUE(base::Is(r.error(), ErrInvalidDurableGap));
    }
  }
}

// Covers the outcomes in turn: no stored gap, a backward move, a move from 0 to 2, its repetition,
// and a move from a selector that is no longer stored.
TEST_F(GapStoreTest, AdvanceSelector) {
  const auto d = Blocked(0, 3);
  const auto& ev = d.Events;
  EXPECT_TRUE(
      base::Is(gaps_.AdvanceSelector(KeyAt(3), d, ev[0].ParentHash, 0, ev[1].ParentHash, 1).error(),
               ErrDurableGapNotFound));
  ASSERT_TRUE(gaps_.Put(KeyAt(3), d, ev[0].ParentHash));
  clock_.Advance(std::chrono::minutes(1));
  // Moving from 2 back to 1 is refused as invalid from the arguments alone, whatever the stored
  // selector is.
  EXPECT_TRUE(
      base::Is(gaps_.AdvanceSelector(KeyAt(3), d, ev[2].ParentHash, 2, ev[1].ParentHash, 1).error(),
               ErrInvalidDurableGap));
  // Index 1 is skipped: the next index has to be larger, but not by exactly one.
  auto moved = gaps_.AdvanceSelector(KeyAt(3), d, ev[0].ParentHash, 0, ev[2].ParentHash, 2);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->MissingEventIndex, 2);
  EXPECT_TRUE(moved->CreatedAt.Equal(base::FakeClock().Now())) << "created_at is kept";
  // Repeated: the stored gap unchanged.
  EXPECT_EQ(gaps_.AdvanceSelector(KeyAt(3), d, ev[0].ParentHash, 0, ev[2].ParentHash, 2)
                ->MissingEventIndex,
            2);
  // Stored selector neither the current nor the next one.
  EXPECT_TRUE(
      base::Is(gaps_.AdvanceSelector(KeyAt(3), d, ev[0].ParentHash, 0, ev[1].ParentHash, 1).error(),
               ErrDurableGapConflict));
}

TEST_F(GapStoreTest, SpoolIsBoundedInCountAndSize) {
  const auto d = Blocked(0);
  ASSERT_TRUE(gaps_.Put(KeyAt(1), d, d.Events[0].ParentHash));
  // The real gap and 1,023 fillers make 1,024 files, the limit. Put counts files by name without
  // decoding them, so the fillers' content does not matter.
  for (int i = 0; i < 1023; ++i) MakeFile("gap-filler-" + std::to_string(i) + ".json", 10);
  const auto d2 = Blocked(1);
  EXPECT_TRUE(
      base::Is(gaps_.Put(KeyAt(2), d2, d2.Events[0].ParentHash).error(), ErrDurableGapSpoolFull));
  // A stored gap is answered before the files are counted, so a full spool does not stop a caller
  // from repeating its put.
  EXPECT_TRUE(gaps_.Put(KeyAt(1), d, d.Events[0].ParentHash)) << "a repeated put still answers";
  for (int i = 0; i < 1023; ++i) {
    ASSERT_EQ(::unlink((Dir() + "/gap-filler-" + std::to_string(i) + ".json").c_str()), 0);
  }
  // Eight sparse files of 32 MiB: 256 MiB together, so any new gap exceeds the total.
  for (int i = 0; i < 8; ++i) MakeFile("gap-big-" + std::to_string(i) + ".json", 32 << 20);
  EXPECT_TRUE(
      base::Is(gaps_.Put(KeyAt(2), d2, d2.Events[0].ParentHash).error(), ErrDurableGapSpoolFull));
  // A file over 33 MiB cannot be measured.
  MakeFile("gap-huge.json", kMaxGapRecordBytes + 1);
  // The eight large files still exceed the total, yet the answer is corrupt and not full: the
  // failed read ends the scan before the limits are compared.
  EXPECT_TRUE(
      base::Is(gaps_.Put(KeyAt(2), d2, d2.Events[0].ParentHash).error(), ErrCorruptDurableGap));
}

// The same file is overwritten for each row, and the exact message shows which decoding step
// refused it. An empty file is refused before any step, so its message has no suffix.
TEST_F(GapStoreTest, CorruptGapFailsTheListAndStays) {
  const auto d = Blocked(0);
  ASSERT_TRUE(gaps_.Put(KeyAt(1), d, d.Events[0].ParentHash));
  const std::string good = torvelin::testing::ReadFileOrDie(FileOf(KeyAt(1)));
  struct Case {
    const char* Name;
    std::string Data;
    const char* Text;
  } cases[] = {
      {"newline", good + "\n", "daemon: corrupt durable gap: non-canonical record"},
      {"trailing", good + "}", "daemon: corrupt durable gap: trailing data"},
      {"unknown member", "{\"x\":1," + good.substr(1), "daemon: corrupt durable gap: decode"},
      {"checksum", good.substr(0, good.size() - 3) + "0\"}",
       "daemon: corrupt durable gap: checksum"},
      {"empty", "", "daemon: corrupt durable gap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    torvelin::testing::WriteFileOrDie(FileOf(KeyAt(1)), c.Data);
    auto list = gaps_.List();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().Message(), c.Text);
    EXPECT_TRUE(base::Is(list.error(), ErrCorruptDurableGap));
  }
  // Copied under another key's name: its key digest does not match.
  torvelin::testing::WriteFileOrDie(FileOf(KeyAt(1)), good);
  torvelin::testing::WriteFileOrDie(FileOf(KeyAt(5)), good);
  // Sets the mode explicitly for a file that the store did not create, as MakeFile does, so that
  // the load gets as far as the record's content.
  ASSERT_EQ(::chmod(FileOf(KeyAt(5)).c_str(), 0600), 0);
  EXPECT_EQ(gaps_.Load(KeyAt(5)).error().Message(), "daemon: corrupt durable gap: metadata");
}

}  // namespace
}  // namespace torvelin::remote::inboundstore
