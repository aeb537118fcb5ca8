/*
 * Checks how store size is turned into pressure figures, how ingestion is refused at the emergency
 * quota, and how a pressure sweep frees space. The pure arithmetic and the gate are tested with
 * literal sizes, the measuring functions on a real temporary directory tree, and the sweep on a
 * populated store. Sweep tests replace the "still over the watermark?" measurement with a scripted
 * list of answers, so the phase at which a sweep stops depends on the script and not on real
 * sizes. Expected values are exact byte counts, because the thresholds take effect at equality.
 */
#include "internal/retention/pressure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/retention/gc_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::retention {
namespace {

using testutil::H;
using testutil::TestTime;

// Builds settings where only the cap and its two fractions differ from a default Config. The
// fractions are shares of the cap: with 1 GB, 0.80 gives 858993459 bytes and 0.95 gives
// 1020054732.
Config Capped(double max_gb, double watermark = 0.80, double quota = 0.95) {
  Config c;
  c.StoreMaxGB = max_gb;
  c.StoreHighWatermark = watermark;
  c.StoreEmergencyQuota = quota;
  return c;
}

// Rows sit on or one byte beside a threshold, where a rounding or comparison change shows. 0.8 of
// 1073741824 is 858993459.2, cut to 858993459, and a total of exactly that counts as reached.
TEST(PressureStateTest, FiguresFromSizeAndSettings) {
  struct Case {
    const char* Name;
    // Filled by position: total, events, compacted, blobs, other. Reordering the members of
    // StoreSize would silently change what every row means.
    StoreSize Size;
    Config Settings;
    // Also by position: total, compacted, total less compacted, events, then cap, watermark and
    // quota in bytes, then three flags. The flags tell whether the total reaches the watermark,
    // whether it reaches the quota, and whether the bytes outside the archives reach the watermark
    // by themselves. In the third row 1020054731 - 500000000 = 520054731 is below 858993459, so
    // the last flag is false while the first is true.
    PressureState Want;
  } cases[] = {
      {"10 GB, shipped fractions, under",
       {100, 10, 30, 50, 10},
       Capped(10),
       {100, 30, 70, 10, 10737418240, 8589934592, 10200547328, false, false, false}},
      {"1 GB: thresholds truncated toward zero, reached at equality",
       {858993459, 1, 0, 0, 858993458},
       Capped(1),
       {858993459, 0, 858993459, 1, 1073741824, 858993459, 1020054732, true, false, true}},
      {"1 GB: one byte under the quota, archives make the watermark reachable",
       {1020054731, 0, 500000000, 0, 520054731},
       Capped(1),
       {1020054731, 500000000, 520054731, 0, 1073741824, 858993459, 1020054732, true, false,
        false}},
      {"no cap: nothing beyond the measured figures",
       {99999999999, 5, 7, 0, 99999999987},
       Capped(0),
       {99999999999, 7, 99999999992, 5, 0, 0, 0, false, false, false}},
      {"watermark off, quota on",
       {1073741824, 0, 0, 0, 1073741824},
       Capped(1, 0, 0.5),
       {1073741824, 0, 1073741824, 0, 1073741824, 0, 536870912, false, true, false}},
      {"quota off, watermark on",
       {1073741824, 0, 0, 0, 1073741824},
       Capped(1, 0.5, 0),
       {1073741824, 0, 1073741824, 0, 1073741824, 536870912, 0, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The whole state is compared at once, so a wrong figure in any member fails the row named by
    // the trace.
    EXPECT_EQ(ComputePressureState(c.Size, c.Settings), c.Want);
  }
}

// Converting a double outside the int64 range is undefined in C++, so such values must be clamped
// before the cast. NaN compares false with everything and needs its own outcome, here the maximum.
TEST(PressureStateTest, GigabytesToBytesSaturates) {
  EXPECT_EQ(GigabytesToBytes(0.5), 536870912);
  EXPECT_EQ(GigabytesToBytes(1e30), INT64_MAX);
  EXPECT_EQ(GigabytesToBytes(std::numeric_limits<double>::quiet_NaN()), INT64_MAX);
  EXPECT_EQ(GigabytesToBytes(-1e30), INT64_MIN);
}

TEST(EmergencyQuotaGateTest, RefusesAtTheLimit) {
  std::int64_t size = 0;
  int calls = 0;
  // The callback captures size by reference, so one gate sees each new value the loop stores.
  IngestGate gate = EmergencyQuotaGate(Capped(1), [&] {
    ++calls;
    return size;
  });
  struct Case {
    std::int64_t Size;
    // The limit is 1073741824 * 0.95 cut to 1020054732: one byte less is admitted, the exact
    // figure is refused.
    bool Refused;
  } cases[] = {{0, false}, {1020054731, false}, {1020054732, true}, {INT64_MAX, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Size);
    size = c.Size;
    base::Error err = gate();
    EXPECT_EQ(err, c.Refused ? ErrStoreEmergencyQuota : base::Error());
  }
  // Four gate calls make four size lookups, so the gate itself keeps no earlier answer.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(ErrStoreEmergencyQuota.Message(),
            "retention: store emergency quota exceeded; new ingestion refused");
}

// A cap or quota of zero or below turns the gate off before any measuring is done.
TEST(EmergencyQuotaGateTest, WithoutCapOrQuotaNeverAsksTheSize) {
  for (const Config& settings : {Capped(0), Capped(-1), Capped(10, 0.8, 0), Capped(10, 0.8, -1)}) {
    int calls = 0;
    IngestGate gate = EmergencyQuotaGate(settings, [&] {
      ++calls;
      // The largest size possible, so a gate that did ask would have every reason to refuse.
      return INT64_MAX;
    });
    EXPECT_FALSE(gate());
    EXPECT_EQ(calls, 0);
  }
}

// ---- Measuring ----------------------------------------------------------------------------------

class CheckPressureTest : public ::testing::Test {
 protected:
  // Writes a file of exactly the given length below the store root, creating parent folders first,
  // so tests can predict each area's sum.
  void Put(const std::string& rel, size_t bytes) {
    std::string path = tmp_.Join("store/" + rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    torvelin::testing::WriteFileOrDie(path, std::string(bytes, 'x'));
  }
  std::string Root() { return tmp_.Join("store"); }
  torvelin::testing::TempDir tmp_;
};

// Sizes differ by powers of ten, so a file counted in the wrong area is visible in the sum. Events
// get 1000 + 3; the remaining area gets 2 + 2 + 100 + 7 = 111.
TEST_F(CheckPressureTest, CountsEachFileInItsArea) {
  Put("VERSION", 2);
  Put(".permissions-v1", 2);
  Put("tcf/memories/a.json", 100);
  Put("events/memories/a.jsonl", 1000);
  Put("events/stray", 3);
  Put("events/.compacted/memories/a.jsonl.gz", 10000);
  Put("blobs/ab/cd/abcd", 100000);
  Put("eventsx/file", 7);  // only the exact folder names count
  // A link counts as itself; its target, a large file outside the store, is not followed.
  torvelin::testing::WriteFileOrDie(tmp_.Join("outside"), std::string(50000, 'y'));
  ASSERT_EQ(::symlink(tmp_.Join("outside").c_str(), (Root() + "/blobs/link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Join(".").c_str(), (Root() + "/events/dirlink").c_str()), 0);
  // The size of a symbolic link is the length of its target path, which varies with the temporary
  // directory and so is computed here.
  const std::int64_t link = static_cast<std::int64_t>(tmp_.Join("outside").size());
  const std::int64_t dirlink = static_cast<std::int64_t>(tmp_.Join(".").size());

  PressureCheck got = CheckPressure(Root(), 0);
  StoreSize want{0, 1003 + dirlink, 10000, 100000 + link, 111};
  want.Total = want.Events + want.Compacted + want.Blobs + want.Other;
  EXPECT_EQ(got.Size, want);
  EXPECT_FALSE(got.Over);  // a limit of 0 never reports over

  // Over is reported from equality on: a limit equal to the total is reached, one byte more is
  // not.
  EXPECT_TRUE(CheckPressure(Root(), want.Total).Over);
  EXPECT_FALSE(CheckPressure(Root(), want.Total + 1).Over);
}

// A missing store is not a failure: it measures zero, which stays under even a limit of one byte.
TEST_F(CheckPressureTest, MissingRootMeasuresZero) {
  PressureCheck got = CheckPressure(tmp_.Join("none"), 1);
  EXPECT_EQ(got.Size, StoreSize{});
  EXPECT_FALSE(got.Over);
}

TEST_F(CheckPressureTest, BlobStoreHasFiles) {
  EXPECT_EQ(BlobStoreHasFiles(blobstore::Store{""}), false);
  EXPECT_EQ(BlobStoreHasFiles(blobstore::Store{tmp_.Join("none")}), false);

  const std::string root = tmp_.Join("blobs");
  std::filesystem::create_directories(root + "/ab/cd");
  // This link dangles, as its target is never created; neither it nor the FIFO below may count as
  // a blob.
  ASSERT_EQ(::symlink(tmp_.Join("none").c_str(), (root + "/ab/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/ab/cd/fifo").c_str(), 0600), 0);
  EXPECT_EQ(BlobStoreHasFiles(blobstore::Store{root}), false);  // only special nodes

  torvelin::testing::WriteFileOrDie(root + "/ab/cd/abcd", "");
  EXPECT_EQ(BlobStoreHasFiles(blobstore::Store{root}), true);

  // A root that cannot be walked is an error.
  torvelin::testing::WriteFileOrDie(tmp_.Join("file"), "");
  // The path leads through a regular file, so the walk fails with ENOTDIR. That must stay distinct
  // from a missing root, which answers false.
  auto broken = BlobStoreHasFiles(blobstore::Store{tmp_.Join("file/blobs")});
  // Tests that the result holds an error, not that it holds the value false.
  ASSERT_FALSE(broken);
  // Either the error code or the message text is accepted.
  EXPECT_TRUE(base::Is(broken.error(), base::SysError(ENOTDIR)) ||
              broken.error().Message().find("not a directory") != std::string::npos)
      << broken.error().Message();
}

// ---- The gate on a store and the sweep ----------------------------------------------------------

class PressureSweepTest : public testutil::PassFixture {
 protected:
  // Runs one sweep whose pressure question is answered from the list in order. The at() call
  // throws when the sweep asks more often than scripted, so a list also sets an upper limit on
  // questions; asked_ restarts at zero for each sweep.
  GCRunResult Sweep(const Config& settings, std::vector<bool> answers) {
    answers_ = std::move(answers);
    asked_ = 0;
    return RunPressureSweep(
        base::Background(), GetStore(), Blobs(), [this] { return answers_.at(asked_++); }, settings,
        logger_, clock_);
  }
  std::vector<bool> answers_;
  size_t asked_ = 0;
  base::CapturingLogger logger_;
};

TEST_F(PressureSweepTest, GateInstalledOnTheStoreRefusesAppends) {
  std::atomic<std::int64_t> size = 0;
  // Installed while size is 0, so creating the artifact below passes the gate.
  GetStore().IngestGate = EmergencyQuotaGate(Capped(1), [&] { return size.load(); });
  std::string id = ArtifactWith(tcf::kKindMemory, {"create"});

  size = 1020054732;
  tcf::Event ev =
      tcf::testutil::NewEvent(id, tcf::kEventTypeUpdate, MainHead(tcf::kKindMemory, id), "", 2);
  EXPECT_TRUE(base::Is(GetStore().AppendEvent(tcf::kKindMemory, ev), ErrStoreEmergencyQuota));
  // Retention's own snapshots are refused too.
  ForcedSnapshots forced = ForceSnapshotsAll(base::Background(), GetStore(), clock_);
  EXPECT_EQ(forced.Created, 0);
  EXPECT_EQ(Types(tcf::kKindMemory, id), (std::vector<std::string>{"create"}));

  size = 1020054731;
  // One byte under the limit the very same event is accepted, so the earlier refusal left nothing
  // behind that blocks it.
  EXPECT_FALSE(GetStore().AppendEvent(tcf::kKindMemory, ev));
}

TEST_F(PressureSweepTest, ShippedSettingsWithoutBlobsDoNothing) {
  ArtifactWith(tcf::kKindMemory, {"create", "update"});
  // With an empty answer list, even a single question would throw.
  GCRunResult r = Sweep(Config{}, {});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_TRUE(r.Report.Actions.empty());
  EXPECT_FALSE(r.Report.DryRun);
  EXPECT_EQ(asked_, 0u);
}

// With blobs the attachment phase evicts and collects, frees the blob bytes and stops after one
// question whatever the answer: snapshots and pruning are off with the shipped settings.
TEST_F(PressureSweepTest, AttachmentPhaseFreesBlobBytes) {
  std::string conv = ConversationWithOldAttachment('a');
  ConversationWithOldAttachment('b', {"keep-forever"});
  std::string memory = ArtifactWith(tcf::kKindMemory, {"create", "update"});
  // Two blobs of 4096 bytes each, one per conversation.
  ASSERT_EQ(CheckPressure(root_, 0).Size.Blobs, 8192);

  GCRunResult r = Sweep(Config{}, {true});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(Actions(r.Report),
            (std::vector<std::string>{"evict-attachment conversation " + conv + "  4096",
                                      "gc-blob conversation   4096"}));
  // The report adds up both actions, 4096 + 4096, while the blob area itself shrinks by 4096.
  EXPECT_EQ(r.Report.BytesSaved, 8192);
  EXPECT_EQ(asked_, 1u);
  // The exempt conversation's attachment is not evicted, so its blob stays live.
  EXPECT_FALSE(std::filesystem::exists(Blobs().Path(H('a'))));
  EXPECT_EQ(CheckPressure(root_, 0).Size.Blobs, 4096);
  EXPECT_EQ(Types(tcf::kKindMemory, memory), (std::vector<std::string>{"create", "update"}));
}

// Past the attachment phase every artifact is snapshotted (pinned ones too), then, while still
// over, every artifact not pinned is pruned without any peer acknowledgement.
TEST_F(PressureSweepTest, SnapshotAndPrunePhases) {
  std::vector<std::string> memory_hashes;
  // Keeps the hashes of the three original events, to find them again after pruning.
  std::string memory =
      ArtifactWith(tcf::kKindMemory, {"create", "update", "update"}, {}, &memory_hashes);
  // This log already ends in a snapshot, so pruning has an anchor there and moves only the create
  // event.
  std::string snapped = ArtifactWith(tcf::kKindSkill, {"create", "snapshot"});
  std::string conv = ConversationWithOldAttachment('a');
  std::string pinned = ConversationWithOldAttachment('b', {"pinned"});
  // A log that cannot be read: passed over by the snapshots, logged by the prune.
  std::string broken = ArtifactWith(tcf::kKindTool, {"create"});
  torvelin::testing::WriteFileOrDie(LogPath(tcf::kKindTool, broken), "not json\n");
  // Measured after the log was overwritten, so the later comparison shows only what the sweep
  // changed.
  const std::int64_t events_before = CheckPressure(root_, 0).Size.Events;

  // The first answer lets the sweep go past the attachments, the second past the snapshots into
  // pruning.
  GCRunResult r = Sweep(Settings(/*attachments_only=*/true, /*keep_last_n=*/2), {true, true});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(asked_, 2u);
  EXPECT_EQ(Actions(r.Report), (std::vector<std::string>{
                                   "evict-attachment conversation " + conv + "  4096",
                                   "gc-blob conversation   4096",
                                   "snapshot conversation   0",
                                   "prune-events memory " + memory + "  0",
                                   "prune-events skill " + snapped + "  0",
                                   "prune-events conversation " + conv + "  0",
                               }));

  // One snapshot remains although keep_last_n is 2: the sweep cuts back to the newest snapshot.
  EXPECT_EQ(Types(tcf::kKindMemory, memory), (std::vector<std::string>{"snapshot"}));
  std::vector<std::string> history = History(tcf::kKindMemory, memory);
  // Pruning moves events and does not lose them: three archived originals plus the snapshot make
  // four, in their old order.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(history.begin(), history.begin() + 3), memory_hashes);
  EXPECT_EQ(Types(tcf::kKindSkill, snapped), (std::vector<std::string>{"snapshot"}));
  EXPECT_EQ(Types(tcf::kKindConversation, conv), (std::vector<std::string>{"snapshot"}));
  // Pinned: snapshotted, neither evicted nor pruned.
  EXPECT_EQ(Types(tcf::kKindConversation, pinned),
            (std::vector<std::string>{"create", "snapshot"}));
  EXPECT_LT(CheckPressure(root_, 0).Size.Events, events_before);

  std::vector<base::LogEntry> warned = logger_.Find("pressure sweep: prune failed");
  // The unreadable log costs one warning and no sweep error; the other artifacts are still pruned.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Level, base::LogLevel::kWarn);
  EXPECT_EQ(*warned[0].Attr("kind")->Get<std::string>(), "tool");
  EXPECT_EQ(*warned[0].Attr("artifact")->Get<std::string>(), broken);
  EXPECT_NE(warned[0].Attr("err")->Get<base::Error>(), nullptr);
}

// The sweep ends at the first "no longer over": after the attachment phase, or before pruning.
TEST_F(PressureSweepTest, StopsOnceUnderTheWatermark) {
  std::string conv = ConversationWithOldAttachment('a');
  std::string memory = ArtifactWith(tcf::kKindMemory, {"create", "update"});
  GCRunResult r = Sweep(Settings(/*attachments_only=*/true, /*keep_last_n=*/2), {false});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(Actions(r.Report),
            (std::vector<std::string>{"evict-attachment conversation " + conv + "  4096",
                                      "gc-blob conversation   4096"}));
  EXPECT_EQ(Types(tcf::kKindMemory, memory), (std::vector<std::string>{"create", "update"}));

  // With the attachment phase off, the single question falls between snapshots and pruning. The
  // snapshots are therefore already written when the false answer ends the sweep, and the older
  // events stay in the log.
  r = Sweep(Settings(/*attachments_only=*/false, /*keep_last_n=*/2), {false});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(Actions(r.Report), (std::vector<std::string>{"snapshot conversation   0"}));
  EXPECT_EQ(asked_, 1u);
  EXPECT_EQ(Types(tcf::kKindMemory, memory),
            (std::vector<std::string>{"create", "update", "snapshot"}));
}

// The context is cancelled before the sweep starts and the question would always answer true, so
// only the context can stop it. The error is returned with an empty report and the log untouched.
TEST_F(PressureSweepTest, CancelledContextEndsTheSweep) {
  std::string memory = ArtifactWith(tcf::kKindMemory, {"create", "update"});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  GCRunResult r = RunPressureSweep(
      ctx, GetStore(), Blobs(), [] { return true; }, Settings(false, 2), logger_, clock_);
  EXPECT_EQ(r.Err, base::ErrCanceled);
  EXPECT_TRUE(r.Report.Actions.empty());
  EXPECT_EQ(Types(tcf::kKindMemory, memory), (std::vector<std::string>{"create", "update"}));
}

}  // namespace
}  // namespace torvelin::retention
