#include "internal/retention/gc_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/retention/blob_collect.h"
#include "internal/retention/gc_test_util.h"
#include "internal/retention/periodic.h"
#include "internal/retention/pressure.h"

namespace torvelin::retention {
namespace {

using testutil::H;

// Acknowledges the artifacts it was given and counts the questions.
class AckSome final : public PeerAckGate {
 public:
  explicit AckSome(std::set<std::string> acked) : acked_(std::move(acked)) {}
  bool AllPeersAcked(std::string_view, std::string_view id) const override {
    ++Asked;
    return acked_.contains(std::string(id));
  }
  mutable int Asked = 0;

 private:
  std::set<std::string> acked_;
};

class GCRunTest : public testutil::PassFixture {
 protected:
  GCRunResult Run(const Config& settings, bool dry_run, bool force,
                  const PeerAckGate* gate = nullptr) {
    return RunGC(base::Background(), GetStore(), Blobs(), dry_run, force, gate, settings, logger_,
                 clock_);
  }
  std::string Blocked(std::string_view kind, const std::string& id) {
    return "prune-blocked " + std::string(kind) + " " + id + " needs --force-local-only 0";
  }
  base::CapturingLogger logger_;
};

// The shipped settings evict and collect only: no snapshot, no prune, no prune-blocked.
TEST_F(GCRunTest, ShippedSettingsOnlyEvictAndCollect) {
  std::string conv = ConversationWithOldAttachment('a');
  std::string memory = ArtifactWith(tcf::kKindMemory, {"create", "update", "snapshot", "update"});

  GCRunResult r = Run(Config{}, /*dry_run=*/false, /*force=*/false);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(Actions(r.Report),
            (std::vector<std::string>{"evict-attachment conversation " + conv + "  4096",
                                      "gc-blob conversation   4096"}));
  EXPECT_EQ(r.Report.BytesSaved, 8192);
  EXPECT_FALSE(r.Report.DryRun);
  EXPECT_FALSE(std::filesystem::exists(Blobs().Path(H('a'))));
  EXPECT_EQ(Types(tcf::kKindMemory, memory),
            (std::vector<std::string>{"create", "update", "snapshot", "update"}));
}

// Without forcing, only acknowledged artifacts get snapshots and prunes; every other non-empty
// plan, of either prune step, is reported blocked. A forced run never asks the gate.
TEST_F(GCRunTest, PeerAcknowledgementGatesSnapshotsAndPrunes) {
  std::string acked = ArtifactWith(tcf::kKindMemory, {"create", "update", "update"});
  std::string three =
      ArtifactWith(tcf::kKindMemory, {"create", "snapshot", "snapshot", "snapshot", "update"});
  std::string plain = ArtifactWith(tcf::kKindSkill, {"create", "update"});
  std::string pinned = ArtifactWith(tcf::kKindTool, {"create", "snapshot", "update"}, {"pinned"});
  const auto files_before = Files();

  struct Case {
    const char* Name;
    std::set<std::string> Acked;
    std::vector<std::string> Want;
  } cases[] = {
      {"no acknowledgement", {}, {Blocked("memory", three), Blocked("memory", three)}},
      {"one acknowledged",
       {acked},
       {"snapshot conversation   0", "prune-events memory " + acked + "  0",
        Blocked("memory", three), Blocked("memory", three)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    AckSome gate(c.Acked);
    GCRunResult r = Run(testutil::PassFixture::Settings(false, 2), false, false, &gate);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(Actions(r.Report), c.Want);
    EXPECT_GT(gate.Asked, 0);
    if (c.Acked.empty()) {
      EXPECT_EQ(Files(), files_before);  // not even a snapshot
    }
  }
  EXPECT_EQ(Types(tcf::kKindMemory, acked), (std::vector<std::string>{"snapshot"}));
  EXPECT_EQ(Types(tcf::kKindSkill, plain), (std::vector<std::string>{"create", "update"}));

  AckSome gate({});
  GCRunResult forced = Run(testutil::PassFixture::Settings(false, 2), false, true, &gate);
  ASSERT_FALSE(forced.Err) << forced.Err.Message();
  EXPECT_EQ(gate.Asked, 0);
  EXPECT_EQ(
      Actions(forced.Report),
      (std::vector<std::string>{"snapshot conversation   0", "prune-events memory " + three + "  0",
                                "prune-events skill " + plain + "  0"}));
  EXPECT_EQ(Types(tcf::kKindTool, pinned),
            (std::vector<std::string>{"create", "snapshot", "update"}));
}

// A forced run snapshots an artifact whose last event is an update and moves everything before
// the snapshot into the archive, the merged history staying whole.
TEST_F(GCRunTest, ForcedRunSnapshotsThenPrunes) {
  std::vector<std::string> before;
  std::string memory = ArtifactWith(tcf::kKindMemory, {"create", "update", "update"}, {}, &before);
  GCRunResult r = Run(testutil::PassFixture::Settings(false, 3), false, true);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(Actions(r.Report), (std::vector<std::string>{"snapshot conversation   0",
                                                         "prune-events memory " + memory + "  0"}));
  EXPECT_EQ(Types(tcf::kKindMemory, memory), (std::vector<std::string>{"snapshot"}));
  std::vector<std::string> history = History(tcf::kKindMemory, memory);
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(history.begin(), history.begin() + 3), before);
  EXPECT_TRUE(std::filesystem::exists(Path(tcf::CompactedRel(tcf::kKindMemory, memory))));
}

// A dry run records one action per blob and per event that would move, from both prune steps
// planned on the same log, and writes nothing.
TEST_F(GCRunTest, DryRunPlansEverythingAndWritesNothing) {
  std::string conv = ConversationWithOldAttachment('a');
  PutBlob(H('f'), std::chrono::hours(2));  // never mentioned
  std::vector<std::string> h;
  std::string three = ArtifactWith(
      tcf::kKindMemory, {"create", "snapshot", "snapshot", "snapshot", "update"}, {}, &h);
  ArtifactWith(tcf::kKindSkill, {"create"}, {"keep-forever"});
  const auto files_before = Files();

  GCRunResult r = Run(testutil::PassFixture::Settings(true, 2), /*dry_run=*/true, /*force=*/true);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_TRUE(r.Report.DryRun);
  const std::string prune = "prune-events memory " + three + " ";
  EXPECT_EQ(Actions(r.Report), (std::vector<std::string>{
                                   "evict-attachment conversation " + conv + "  4096",
                                   "gc-blob conversation  " + H('f') + " 4096",
                                   "snapshot conversation   0",
                                   prune + h[0] + " 0",  // cut at the newest snapshot
                                   prune + h[1] + " 0",
                                   prune + h[2] + " 0",
                                   prune + h[0] + " 0",  // cut keeping two snapshots
                                   prune + h[1] + " 0",
                               }));
  EXPECT_EQ(r.Report.BytesSaved, 8192);
  EXPECT_EQ(Files(), files_before);
}

// A dry run lists each step's actions in step order across artifacts (every prune before every
// snapshot-cap prune), and asks the gate as a run would.
TEST_F(GCRunTest, DryRunKeepsStepOrderAcrossArtifacts) {
  const std::vector<std::string> types = {"create", "snapshot", "snapshot", "snapshot", "update"};
  std::vector<std::string> ha, hb;
  std::string a = ArtifactWith(tcf::kKindMemory, types, {}, &ha);
  std::string b = ArtifactWith(tcf::kKindMemory, types, {}, &hb);
  auto listed = GetStore().ListArtifacts(tcf::kKindMemory);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  if ((*listed)[0].ArtifactID != a) {
    std::swap(a, b);
    std::swap(ha, hb);
  }
  const auto files_before = Files();

  AckSome gate({a});
  GCRunResult r = Run(testutil::PassFixture::Settings(false, 2), /*dry_run=*/true,
                      /*force=*/false, &gate);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  const std::string prune = "prune-events memory " + a + " ";
  EXPECT_EQ(Actions(r.Report), (std::vector<std::string>{
                                   "snapshot conversation   0",
                                   prune + ha[0] + " 0",
                                   prune + ha[1] + " 0",
                                   prune + ha[2] + " 0",
                                   Blocked("memory", b),
                                   prune + ha[0] + " 0",
                                   prune + ha[1] + " 0",
                                   Blocked("memory", b),
                               }));
  EXPECT_EQ(Files(), files_before);
}

// Per-artifact failures are logged and passed over in a run but end a dry run; a blob planning
// failure ends either.
TEST_F(GCRunTest, FailuresOfOneArtifact) {
  std::string broken = ArtifactWith(tcf::kKindMemory, {"create"});
  torvelin::testing::WriteFileOrDie(LogPath(tcf::kKindMemory, broken), "not json\n");
  std::string memory = ArtifactWith(tcf::kKindMemory, {"create", "update"});

  GCRunResult dry = Run(testutil::PassFixture::Settings(false, 2), true, true);
  EXPECT_EQ(dry.Err.Message().rfind("retention: read events: ", 0), 0u) << dry.Err.Message();
  EXPECT_EQ(Actions(dry.Report), (std::vector<std::string>{"snapshot conversation   0"}));
  EXPECT_TRUE(logger_.Entries().empty());

  GCRunResult run = Run(testutil::PassFixture::Settings(false, 2), false, true);
  ASSERT_FALSE(run.Err) << run.Err.Message();
  EXPECT_EQ(Actions(run.Report),
            (std::vector<std::string>{"snapshot conversation   0",
                                      "prune-events memory " + memory + "  0"}));
  for (const char* msg : {"gc: plan prune failed", "gc: plan snapshot-cap failed"}) {
    SCOPED_TRACE(msg);
    std::vector<base::LogEntry> warned = logger_.Find(msg);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].Level, base::LogLevel::kWarn);
    EXPECT_EQ(*warned[0].Attr("kind")->Get<std::string>(), "memory");
    EXPECT_EQ(*warned[0].Attr("artifact")->Get<std::string>(), broken);
  }

  // A conversation that cannot be read: its eviction is logged and skipped, then the blob
  // collection cannot compute the live set and ends the run.
  logger_.Clear();
  std::string conv = ConversationWithOldAttachment('a');
  torvelin::testing::WriteFileOrDie(LogPath(tcf::kKindConversation, conv), "not json\n");
  GCRunResult blobs = Run(Config{}, false, false);
  EXPECT_EQ(blobs.Err.Message().rfind("retention: read events (incl compacted) " + conv, 0), 0u)
      << blobs.Err.Message();
  EXPECT_TRUE(blobs.Report.Actions.empty());
  EXPECT_EQ(logger_.Find("gc: plan attachment eviction failed").size(), 1u);
}

TEST_F(GCRunTest, CancelledContextEndsTheRun) {
  std::string memory = ArtifactWith(tcf::kKindMemory, {"create", "update"});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  for (bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run);
    GCRunResult r = RunGC(ctx, GetStore(), Blobs(), dry_run, true, nullptr,
                          testutil::PassFixture::Settings(true, 2), logger_, clock_);
    EXPECT_EQ(r.Err, base::ErrCanceled);
    EXPECT_TRUE(r.Report.Actions.empty());
    EXPECT_EQ(r.Report.DryRun, dry_run);
  }
  EXPECT_EQ(Types(tcf::kKindMemory, memory), (std::vector<std::string>{"create", "update"}));
}

// An eviction whose event cannot be appended is logged and not reported: its bytes are not
// saved, and its blob stays live and on disk. The run and the sweep alike.
TEST_F(GCRunTest, EvictionThatCannotAppendIsLoggedNotReported) {
  std::string conv = ConversationWithOldAttachment('a');
  const base::Error refused = base::NewError("appends refused");
  GetStore().IngestGate = [&] { return refused; };
  struct Case {
    const char* Warning;
    std::function<GCRunResult()> Pass;
  } cases[] = {
      {"gc: evict attachments failed", [&] { return Run(Config{}, false, false); }},
      {"pressure sweep: evict attachments failed",
       [&] {
         return RunPressureSweep(
             base::Background(), GetStore(), Blobs(), [] { return true; }, Config{}, logger_,
             clock_);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Warning);
    logger_.Clear();
    GCRunResult r = c.Pass();
    ASSERT_FALSE(r.Err) << r.Err.Message();
    EXPECT_TRUE(r.Report.Actions.empty());
    EXPECT_EQ(r.Report.BytesSaved, 0);
    std::vector<base::LogEntry> warned = logger_.Find(c.Warning);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].Level, base::LogLevel::kWarn);
    EXPECT_EQ(*warned[0].Attr("artifact")->Get<std::string>(), conv);
    EXPECT_TRUE(base::Is(*warned[0].Attr("err")->Get<base::Error>(), refused));
    EXPECT_TRUE(std::filesystem::exists(Blobs().Path(H('a'))));
  }
  EXPECT_EQ(Types(tcf::kKindConversation, conv), (std::vector<std::string>{"create"}));
}

// A kind that cannot be listed ends each pass with the listing's error (worded where the pass
// words it), after the work of the kinds listed before it.
TEST_F(GCRunTest, UnlistableKindEndsEveryPass) {
  std::string memory = ArtifactWith(tcf::kKindMemory, {"create", "update"});
  NewConversation();  // makes the folder
  torvelin::testing::WriteFileOrDie(RecordPath(tcf::kKindConversation, "bad"), "not json");
  const std::string listing = "tcf: list conversation artifacts: read bad: ";
  auto starts = [](const base::Error& err, const std::string& prefix) {
    EXPECT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(prefix, 0), 0u) << err.Message();
  };

  auto live = LiveBlobSet(base::Background(), GetStore());
  ASSERT_FALSE(live);
  starts(live.error(), "retention: list conversations: " + listing);

  GCRunResult gc = Run(Config{}, false, false);  // eviction lists conversations first
  starts(gc.Err, listing);
  EXPECT_TRUE(gc.Report.Actions.empty());

  PutBlob(H('f'), std::chrono::hours(2));
  GCRunResult sweep = RunPressureSweep(
      base::Background(), GetStore(), Blobs(), [] { return true; }, Config{}, logger_, clock_);
  starts(sweep.Err, listing);
  EXPECT_TRUE(sweep.Report.Actions.empty());

  // Memories come before conversations: the memory's snapshot is taken and counted, and the
  // sweep records no snapshot action for a phase that failed.
  ForcedSnapshots forced = ForceSnapshotsAll(base::Background(), GetStore(), clock_);
  starts(forced.Err, "retention: list conversation: " + listing);
  EXPECT_EQ(forced.Created, 1);
  EXPECT_EQ(Types(tcf::kKindMemory, memory),
            (std::vector<std::string>{"create", "update", "snapshot"}));
  sweep = RunPressureSweep(
      base::Background(), GetStore(), Blobs(), [] { return true; },
      testutil::PassFixture::Settings(false, 2), logger_, clock_);
  starts(sweep.Err, "retention: list conversation: " + listing);
  EXPECT_TRUE(sweep.Report.Actions.empty());

  AutoArchiveTick archive =
      TickAutoArchive(base::Background(), GetStore(), std::chrono::hours(24), clock_.Now());
  starts(archive.Err, listing);
}

}  // namespace
}  // namespace torvelin::retention
