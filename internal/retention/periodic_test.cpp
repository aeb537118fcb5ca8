#include "internal/retention/periodic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/retention/gc_test_util.h"
#include "internal/retention/snapshots.h"
#include "internal/tcf/annotate/branches.h"

namespace torvelin::retention {
namespace {

using namespace std::chrono_literals;
using testutil::Turn;

// Waits (polling, bounded) for a loop running on another thread to finish its pass.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

class TimeBasedSnapshotsTest : public testutil::PassFixture {
 protected:
  // A conversation whose newest event is an update of the given age (or of the given type).
  std::string ConversationAged(base::Duration age, std::string_view last_type = "update",
                               std::string source = "") {
    tcf::Artifact a = tcf::testutil::NewRecord(tcf::kKindConversation);
    a.CreatedAt = NextCreatedAt();  // listing follows the order of making
    a.SourcePath = std::move(source);
    EXPECT_FALSE(GetStore().WriteArtifact(a));
    const std::string& id = a.ArtifactID;
    base::Time at = clock_.Now().Add(-age);
    AppendConv(id, tcf::kEventTypeCreate, tcf::kFormatConversationV1, {Turn("t1", at)}, {},
               at.Add(-1s));
    AppendConv(id, last_type, tcf::kFormatConversationV1, {Turn("t2", at)}, {}, at);
    return id;
  }
  std::string LastType(std::string_view kind, const std::string& id) {
    std::vector<std::string> types = Types(kind, id);
    return types.empty() ? "" : types.back();
  }
};

TEST_F(TimeBasedSnapshotsTest, SnapshotsArtifactsOlderThanTheirKindsAge) {
  std::string memory = ArtifactWith(tcf::kKindMemory, {"create"});  // forty days old
  std::string old = ConversationAged(25h);
  std::string exact = ConversationAged(24h);
  std::string young = ConversationAged(23h);
  std::string snapped = ConversationAged(100h, tcf::kEventTypeSnapshot);
  // A source file past the automatic-snapshot limit refuses the conversation.
  const std::string source = tmp_.Join("big.jsonl");
  torvelin::testing::WriteFileOrDie(source, "");
  ASSERT_EQ(::truncate(source.c_str(), kMaxAutomaticSnapshotBytes + 1), 0);
  std::string refused = ConversationAged(25h, "update", source);
  // Kinds switched off are not even listed: these listings would fail.
  torvelin::testing::WriteFileOrDie(Path("tcf/skills"), "");
  torvelin::testing::WriteFileOrDie(Path("tcf/tools"), "");

  MaxAgeMap ages = {{"conversation", 24h}, {"memory", 168h}, {"skill", 0h}};
  TimeBasedSnapshots got = TickTimeBasedSnapshots(base::Background(), GetStore(), ages, clock_);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.IDs, (std::vector<std::string>{memory, old, exact}));
  for (const std::string& id : {old, exact}) {
    EXPECT_EQ(LastType(tcf::kKindConversation, id), "snapshot");
  }
  for (const std::string& id : {young, refused}) {
    EXPECT_EQ(LastType(tcf::kKindConversation, id), "update");
  }
  EXPECT_EQ(Types(tcf::kKindConversation, snapped).size(), 2u);

  // A listing failure ends the pass with what was done before it.
  std::string memory2 = ArtifactWith(tcf::kKindMemory, {"create"});
  ages["skill"] = 1h;
  got = TickTimeBasedSnapshots(base::Background(), GetStore(), ages, clock_);
  EXPECT_EQ(got.IDs, (std::vector<std::string>{memory2}));
  EXPECT_EQ(got.Err.Message().rfind("retention: list skill: ", 0), 0u) << got.Err.Message();

  // An ended context does nothing.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  std::string memory3 = ArtifactWith(tcf::kKindMemory, {"create"});
  got = TickTimeBasedSnapshots(ctx, GetStore(), {{"memory", 1h}}, clock_);
  EXPECT_EQ(got.Err, base::ErrCanceled);
  EXPECT_EQ(LastType(tcf::kKindMemory, memory3), "create");
}

// With interval 0 the loop ticks hourly, the first pass one interval after the start, and it
// picks up ages replaced while it runs.
TEST_F(TimeBasedSnapshotsTest, RunTicksHourlyByDefault) {
  std::string conv = ConversationAged(25h);
  std::string older = ConversationAged(49h);
  Runner runner(GetStore(), {{"conversation", 48h}}, clock_);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error run_err = base::NewError("not returned");
  std::jthread loop([&, ctx = ctx] { run_err = runner.Run(ctx, 0s); });

  clock_.BlockUntilTimers(1);
  clock_.Advance(1h);  // a pass: 26 hours is younger than 48, 50 hours is not
  ASSERT_TRUE(Eventually([&] { return LastType(tcf::kKindConversation, older) == "snapshot"; }));
  EXPECT_EQ(LastType(tcf::kKindConversation, conv), "update");
  runner.SetMaxAge({{"conversation", 24h}});
  clock_.Advance(59min);  // no tick yet
  EXPECT_EQ(LastType(tcf::kKindConversation, conv), "update");
  clock_.Advance(1min);
  EXPECT_TRUE(Eventually([&] { return LastType(tcf::kKindConversation, conv) == "snapshot"; }));

  cancel();
  loop.join();
  EXPECT_FALSE(run_err) << run_err.Message();
}

// ---- Stale-branch archiving ---------------------------------------------------------------------

class AutoArchiveTest : public testutil::PassFixture {
 protected:
  static constexpr base::Duration kThreshold = 90 * 24h;

  // A memory whose branches had their last event the given time before now_:
  // stale 91 days, edge exactly 90 days, fresh 1 day, keep 100 days (tagged do-not-archive),
  // merged 100 days (merged back into main).
  std::string Branchy() {
    std::vector<std::string> h;
    std::string id = ArtifactWith(tcf::kKindMemory, {"create"}, {}, &h);
    auto fork = [&](std::string_view branch, base::Duration age) {
      tcf::Event ev = tcf::testutil::NewEvent(id, tcf::kEventTypeFork, h[0], branch);
      ev.Timestamp = now_.Add(-age);
      Append(tcf::kKindMemory, ev);
    };
    fork("stale", 91 * 24h);
    fork("edge", kThreshold);
    fork("fresh", 24h);
    fork("keep", 100 * 24h);
    fork("merged", 100 * 24h);
    tcf::Event merge = tcf::testutil::NewEvent(id, tcf::kEventTypeMerge, h[0]);
    merge.MergeFromBranch = "merged";
    merge.Timestamp = now_.Add(-99 * 24h);
    Append(tcf::kKindMemory, merge);

    tcf::BranchIndexRefresh r = RefreshBranchIndex(GetStore(), tcf::kKindMemory, id);
    EXPECT_FALSE(r.Err) << r.Err.Message();
    r.Index.Branches["keep"].Tags = {"x", kDoNotArchiveTag};
    EXPECT_FALSE(WriteBranchIndex(GetStore(), r.Index));
    return id;
  }

  tcf::BranchIndex Index(const std::string& id) {
    auto index = LoadBranchIndex(GetStore(), tcf::kKindMemory, id);
    EXPECT_TRUE(index) << index.error().Message();
    return index ? *index : tcf::BranchIndex{};
  }

  base::Time now_ = tcf::testutil::TestTime(0).Add(400 * 24h);
};

TEST_F(AutoArchiveTest, ArchivesBranchesPastTheThreshold) {
  std::string id = Branchy();
  AutoArchiveTick tick = TickAutoArchive(base::Background(), GetStore(), kThreshold, now_);
  ASSERT_FALSE(tick.Err) << tick.Err.Message();
  EXPECT_EQ(tick.Result.Inspected, 3);  // stale, edge, fresh
  EXPECT_EQ(tick.Result.Archived, (std::vector<std::string>{"memory/" + id + ":stale"}));

  tcf::BranchIndex index = Index(id);
  for (const auto& [name, branch] : index.Branches) {
    SCOPED_TRACE(name);
    EXPECT_EQ(branch.Archived, name == "stale");
  }
  const tcf::BranchInfo& stale = index.Branches["stale"];
  EXPECT_TRUE(stale.ArchivedAt.Equal(now_));
  EXPECT_EQ(stale.ArchiveReason, "auto:stale");

  // The next pass keeps it archived and no longer counts it.
  tick = TickAutoArchive(base::Background(), GetStore(), kThreshold, now_);
  ASSERT_FALSE(tick.Err) << tick.Err.Message();
  EXPECT_EQ(tick.Result.Inspected, 2);
  EXPECT_TRUE(tick.Result.Archived.empty());
  EXPECT_TRUE(Index(id).Branches["stale"].Archived);
}

TEST_F(AutoArchiveTest, NothingWithoutThresholdOrContext) {
  std::string id = Branchy();
  const tcf::BranchIndex before = Index(id);
  for (base::Duration threshold : {base::Duration(0), base::Duration(-1h)}) {
    AutoArchiveTick tick = TickAutoArchive(base::Background(), GetStore(), threshold, now_);
    EXPECT_FALSE(tick.Err);
    EXPECT_EQ(tick.Result.Inspected, 0);
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  AutoArchiveTick tick = TickAutoArchive(ctx, GetStore(), kThreshold, now_);
  EXPECT_EQ(tick.Err, base::ErrCanceled);
  EXPECT_EQ(Index(id), before);
}

TEST_F(AutoArchiveTest, RunPassesEachIntervalAndRecordsTheOutcome) {
  clock_.Set(now_.Add(-24h));
  std::string id = Branchy();
  AutoArchiveRunner runner(GetStore(), kThreshold, 24h, clock_);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error run_err = base::NewError("not returned");
  std::jthread loop([&, ctx = ctx] { run_err = runner.Run(ctx); });

  clock_.BlockUntilTimers(1);
  clock_.Advance(24h);  // the first pass, at now_
  ASSERT_TRUE(Eventually([&] { return !runner.LastTick().Archived.empty(); }));
  EXPECT_EQ(runner.LastTick().Archived, (std::vector<std::string>{"memory/" + id + ":stale"}));
  EXPECT_FALSE(runner.LastError());
  EXPECT_TRUE(Index(id).Branches["stale"].ArchivedAt.Equal(now_));

  cancel();
  loop.join();
  EXPECT_FALSE(run_err) << run_err.Message();
}

// Without a threshold the loop only waits for its context: nothing is returned for a
// cancellation, the context's error for a deadline.
TEST_F(AutoArchiveTest, RunWithoutThresholdWaits) {
  AutoArchiveRunner runner(GetStore(), 0s, 24h, clock_);
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Error err = base::NewError("not returned");
    std::jthread loop([&, ctx = ctx] { err = runner.Run(ctx); });
    cancel();
    loop.join();
    EXPECT_FALSE(err) << err.Message();
  }
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), clock_, 1h);
    base::Error err;
    std::jthread loop([&, ctx = ctx] { err = runner.Run(ctx); });
    clock_.Advance(1h);
    loop.join();
    EXPECT_EQ(err, base::ErrDeadlineExceeded);
    cancel();
  }
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

}  // namespace
}  // namespace torvelin::retention
