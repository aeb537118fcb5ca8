/*
 * Checks that pruning moves events older than a snapshot or baseline from an artifact's active log
 * into its gzip archive without losing, repeating or reordering history. Each test builds a log
 * through the fixture's append helpers, plans a cut, applies it, and compares the log, archive and
 * record with hashes gathered while building. Planning and applying are separate calls, so tests
 * can change the log, tags or archive between them and see what the second step does. The later
 * tests cover writing a new snapshot and its prune in one rewrite, alone and in batches, and
 * pruning while another thread appends.
 */
#include "internal/retention/prune.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/retention/gc_run.h"
#include "internal/retention/snapshots.h"
#include "internal/tcf/annotate/artifact_tags.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/store_test_util.h"

namespace torvelin::retention {
namespace {

using namespace std::chrono_literals;
using tcf::testutil::NewEvent;
using tcf::testutil::TestTime;

// The store lives as long as one test, so tests that loop over cases share it between them. Each
// case therefore makes its own artifact and filters or reads by that identifier.
class Prune : public tcf::testutil::StoreFixture {
 protected:
  // Forty days after the test epoch. Events built with small seq_ values are dated far earlier, so
  // a snapshot stamped from this clock comes after them.
  base::FakeClock clock_{TestTime(0).Add(40 * 24h)};
  // Rises with each event that Put builds, giving each a distinct, increasing position in time. It
  // is shared by all artifacts of a test, so a second artifact does not start again at 1.
  std::int64_t seq_ = 0;

  // Returns the new artifact's identifier. Failures are reported with EXPECT because gtest's
  // ASSERT macros return without a value and so cannot be used in a function that returns one. The
  // other value-returning helpers here do the same.
  std::string NewMemory(std::vector<std::string> tags = {}) {
    tcf::Artifact a = tcf::testutil::NewRecord(tcf::kKindMemory);
    a.Tags = std::move(tags);
    base::Error err = GetStore().WriteArtifact(a);
    EXPECT_FALSE(err) << err.Message();
    return a.ArtifactID;
  }

  // The head an append on branch must name: the record's.
  std::string HeadOf(const std::string& id, const std::string& branch) {
    tcf::Artifact r = Record(tcf::kKindMemory, id);
    auto it = r.BranchHeads.find(branch.empty() ? "main" : branch);
    if (it != r.BranchHeads.end() && !it->second.empty()) return it->second;
    // Only the main line may fall back to the record's overall head. A named branch without a head
    // yet yields an empty string, so the tests pass an explicit parent for the first event of a
    // branch, for example h[1] for the fork that opens b1.
    return branch.empty() ? r.HeadEventHash : "";
  }

  // Appends one event (a memory payload unless fork) at the head of branch, or after parent when
  // given; returns its hash.
  std::string Put(const std::string& id, std::string_view type, const std::string& branch = "",
                  std::optional<std::string> parent = std::nullopt) {
    // The parent is resolved from the record at the moment of the call, so calls to Put must come
    // in log order. An update on the main line after a fork still chains to the last main event,
    // since the two branches have separate heads.
    tcf::Event ev = NewEvent(id, type, parent ? *parent : HeadOf(id, branch), branch, ++seq_);
    return Append(tcf::kKindMemory, ev);
  }

  // A main line of n events (create, then updates).
  std::vector<std::string> MainLine(const std::string& id, int n) {
    std::vector<std::string> hashes;
    for (int i = 0; i < n; ++i) hashes.push_back(Put(id, i == 0 ? "create" : "update"));
    return hashes;
  }

  // The default zero cutoff leaves archive deletion out of the plan, so tests that don't pass one
  // look only at which events move.
  base::Result<PrunePlan> Plan(const std::string& id, base::Time cutoff = {}) {
    return PlanPruneArtifact(base::Background(), GetStore(), tcf::kKindMemory, id, cutoff, clock_);
  }

  // Plans and applies in one call. Tests that need something to happen between the two steps use
  // Plan and ApplyPrunePlan instead.
  base::Result<PruneResult> Run(const std::string& id, base::Time cutoff = {}) {
    return PruneArtifact(base::Background(), GetStore(), tcf::kKindMemory, id, cutoff,
                         base::DiscardLogger(), clock_);
  }

  std::string ArchivePath(const std::string& id) {
    return Path(tcf::CompactedRel(tcf::kKindMemory, id));
  }

  // The archive decompressed by the system's zcat.
  std::string Zcat(const std::string& id) {
    // Decompressing with an outside tool keeps the check independent of the store's own archive
    // reader, and shows that standard gzip tools can read the file after repeated prunes as well.
    std::string out;
    EXPECT_EQ(torvelin::testing::RunCommand("zcat '" + ArchivePath(id) + "'", &out), 0);
    return out;
  }

  static std::vector<std::string> HashesOf(const std::vector<tcf::Event>& events) {
    std::vector<std::string> out;
    for (const tcf::Event& ev : events) out.push_back(ev.Hash);
    return out;
  }

  // Builds an expected list from positions in the log, in the order given, so a comparison against
  // it checks order as well as membership.
  static std::vector<std::string> Pick(const std::vector<std::string>& all,
                                       std::initializer_list<int> at) {
    std::vector<std::string> out;
    for (int i : at) out.push_back(all[static_cast<size_t>(i)]);
    return out;
  }

  static mode_t ModeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission bits together with the set-user, set-group and sticky bits, so an
    // unexpected special bit also fails the comparison.
    return st.st_mode & 07777;
  }

  // The snapshot a pass would make of the artifact now, and the prune plan at it.
  struct Folding {
    tcf::Event Snapshot;
    PrunePlan Plan;
  };
  // Builds the snapshot without appending it to the store, then plans as if it were already the
  // last line of the log. The store is left as it was, so the result holds only until the next
  // append to this artifact. Any failure returns an empty plan or an empty Folding after recording
  // the error.
  Folding PlanFold(const std::string& id) {
    auto record = GetStore().ReadArtifact(tcf::kKindMemory, id);
    auto events = GetStore().ReadEvents(tcf::kKindMemory, id);
    EXPECT_TRUE(record && events);
    if (!record || !events) return {};
    auto snap = SnapshotEventFor(base::Background(), GetStore(), tcf::kKindMemory, *record, *events,
                                 clock_);
    EXPECT_TRUE(snap.has_value()) << (snap ? "" : snap.error().Message());
    if (!snap) return {};
    events->push_back(*snap);
    auto plan = PlanPruneFromLog(GetStore(), tcf::kKindMemory, id, *record, *events, {}, clock_);
    EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().Message());
    return Folding{*snap, plan.value_or(PrunePlan{})};
  }

  // Every event of the merged history exactly once and the chain intact.
  void ExpectMergedHistory(const std::string& id, const std::vector<std::string>& hashes) {
    auto merged = GetStore().ReadEventsIncludingCompacted(tcf::kKindMemory, id);
    ASSERT_TRUE(merged.has_value()) << merged.error().Message();
    std::vector<std::string> got = HashesOf(*merged);
    // A multiset keeps repeats, so an event present in both the archive and the active log shows
    // up as an extra entry if the merge fails to drop it. Order is not compared here; the chain
    // check that follows covers the links between events.
    std::multiset<std::string> got_set(got.begin(), got.end());
    EXPECT_EQ(got_set, std::multiset<std::string>(hashes.begin(), hashes.end()));
    base::Error err = tcf::VerifyChain(*merged);
    EXPECT_FALSE(err) << err.Message();
  }
};

// ---- Planning -----------------------------------------------------------------------------------

TEST_F(Prune, PlanCutsAtNewestAnchorAndKeepsProtectedHistory) {
  struct Case {
    const char* Name;
    // Builds the log; returns every event's hash in log order.
    std::function<std::vector<std::string>(const std::string&)> Build;
    // Positions in the list returned by Build. An empty list means the plan has nothing to do.
    std::vector<int> Pruned;
  };
  // Everything before the newest anchor is a candidate, the anchor itself stays, and events that a
  // branch still descends from are taken out of the candidates. With snapshots at 3 and 5, events
  // 0 to 4 go, including the older snapshot. With a fork from 3 and a snapshot at 6, only 4 and 5
  // go, because b1 reaches back through 3 to 0.
  const std::vector<Case> cases = {
      {"no snapshot or baseline", [this](const std::string& id) { return MainLine(id, 4); }, {}},
      {"only anchor is the first event",
       [this](const std::string& id) {
         std::vector<std::string> h{Put(id, "snapshot")};
         h.push_back(Put(id, "update"));
         return h;
       },
       {}},
      {"newest snapshot at 5",
       [this](const std::string& id) {
         auto h = MainLine(id, 3);
         h.push_back(Put(id, "snapshot"));
         h.push_back(Put(id, "update"));
         h.push_back(Put(id, "snapshot"));
         h.push_back(Put(id, "update"));
         return h;
       },
       {0, 1, 2, 3, 4}},
      {"baseline anchor",
       [this](const std::string& id) {
         auto h = MainLine(id, 2);
         // A baseline is built by hand because its aligned fields must be set before the event is
         // appended and hashed. Here it sits at position 2, so 0 and 1 are pruned just as they
         // would be before a snapshot.
         tcf::Event b = NewEvent(id, "baseline", HeadOf(id, ""), "", ++seq_);
         b.AlignedHead = h[1];
         b.AlignedEventID = "aligned-1";
         h.push_back(Append(tcf::kKindMemory, b));
         h.push_back(Put(id, "update"));
         return h;
       },
       {0, 1}},
      {"fork point at 3 keeps 0 to 3",
       [this](const std::string& id) {
         auto h = MainLine(id, 6);
         h.push_back(Put(id, "snapshot"));
         h.push_back(Put(id, "fork", "b1", h[3]));
         h.push_back(Put(id, "update", "b1"));
         return h;
       },
       {4, 5}},
      {"branch known only to the branch index",
       [this](const std::string& id) {
         auto h = MainLine(id, 4);
         h.push_back(Put(id, "fork", "b1", h[1]));
         h.push_back(Put(id, "update", "b1"));
         h.push_back(Put(id, "snapshot"));
         // The index must be written while the record still names b1; erasing the head afterwards
         // leaves the index as the place that lists the branch. The snapshot is at 6, and b1 holds
         // 4 and 5 and descends from 0 and 1, so only 2 and 3 may go.
         EXPECT_FALSE(RefreshBranchIndex(GetStore(), tcf::kKindMemory, id).Err);
         auto updated = GetStore().UpdateArtifactRecord(tcf::kKindMemory, id,
                                                        [](tcf::Artifact& a) -> base::Result<bool> {
                                                          a.BranchHeads.erase("b1");
                                                          return true;
                                                        });
         EXPECT_TRUE(updated.has_value());
         return h;
       },
       {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string id = NewMemory();
    std::vector<std::string> hashes = c.Build(id);
    auto plan = Plan(id);
    ASSERT_TRUE(plan.has_value()) << plan.error().Message();
    std::vector<std::string> want_pruned, want_kept;
    for (size_t i = 0; i < hashes.size(); ++i) {
      bool pruned =
          std::find(c.Pruned.begin(), c.Pruned.end(), static_cast<int>(i)) != c.Pruned.end();
      (pruned ? want_pruned : want_kept).push_back(hashes[i]);
    }
    EXPECT_EQ(HashesOf(plan->Pruned), want_pruned);
    // A plan that prunes nothing is wholly empty: it does not list the log as kept. Callers cannot
    // read an empty Kept as a log without events.
    EXPECT_EQ(HashesOf(plan->Kept), c.Pruned.empty() ? std::vector<std::string>{} : want_kept);
    EXPECT_FALSE(plan->DeleteArchive);

    // A garbage-collection dry run, which lists the branch indexes once and reads an artifact's
    // index only when it has one, plans the same cut (no snapshot cap that low).
    Config settings;
    settings.AttachmentsOnly = false;
    // The cap has to exceed the number of snapshots in these logs, otherwise the collection run
    // could choose its cut by the cap and differ from the plain plan.
    settings.KeepLastNSnapshots = 1000;
    GCRunResult dry = RunGC(base::Background(), GetStore(), blobstore::Store{GetStore().BlobsDir()},
                            /*dry_run=*/true, /*force_local_only=*/true, nullptr, settings,
                            base::DiscardLogger(), clock_);
    ASSERT_FALSE(dry.Err) << dry.Err.Message();
    std::vector<std::string> reported;
    // The run covers the whole store, including artifacts left by earlier cases, so actions are
    // filtered by identifier. The comparison is by order too: the actions must name the pruned
    // hashes in log order.
    for (const GCAction& action : dry.Report.Actions) {
      if (action.ArtifactID == id && action.Op == kGCOpPruneEvents)
        reported.push_back(action.Detail);
    }
    EXPECT_EQ(reported, want_pruned);
  }
}

// Configured tags add to the built-in ones instead of replacing them: "pinned" still exempts an
// artifact when only "important" is configured. Matching is case-sensitive, so "Pinned" and
// "Important" exempt nothing.
TEST_F(Prune, PinTagsExemptBeforeTheLogIsRead) {
  struct Case {
    std::vector<std::string> Tags;
    std::vector<std::string> Configured;  // retention.pin_tags
    bool Pinned;
  };
  for (const Case& c : std::vector<Case>{{{"pinned"}, {}, true},
                                         {{"a", "keep-forever"}, {}, true},
                                         {{"Pinned"}, {}, false},
                                         {{"important"}, {}, false},
                                         {{"important"}, {"important"}, true},
                                         {{"pinned"}, {"important"}, true},
                                         {{"Important"}, {"important"}, false}}) {
    SCOPED_TRACE(c.Tags.back() + " configured " + base::FormatV(c.Configured));
    SetPinTags(GetStore(), c.Configured);
    const std::string id = NewMemory(c.Tags);
    MainLine(id, 2);
    Put(id, "snapshot");
    // A damaged line: only a plan that never reads the log can succeed.
    std::string log = torvelin::testing::ReadFileOrDie(LogPath(tcf::kKindMemory, id));
    // The bad line is written straight to the file, past the store, after the log already has a
    // snapshot with two events before it. An unpinned artifact must therefore fail on reading,
    // while a pinned one gets an empty plan from its tags alone.
    torvelin::testing::WriteFileOrDie(LogPath(tcf::kKindMemory, id), log + "{not json\n");
    auto plan = Plan(id);
    if (c.Pinned) {
      ASSERT_TRUE(plan.has_value()) << plan.error().Message();
      EXPECT_TRUE(plan->Empty());
      EXPECT_TRUE(plan->Kept.empty());
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_TRUE(plan.error().Message().starts_with("retention: read events: "))
          << plan.error().Message();
    }
  }
}

// Snapshots stand at 2, 4 and 6. Limits of 0 and 1 are treated as 2, so the cut falls at 4 and 0
// to 3 go. With a limit of 3 the log holds no more snapshots than allowed, and nothing goes, not
// even 0 and 1 before the oldest one.
TEST_F(Prune, KeepingSnapshotsKeepsAtLeastTwo) {
  const std::string id = NewMemory();
  std::vector<std::string> h = MainLine(id, 2);  // 0, 1
  h.push_back(Put(id, "snapshot"));              // 2
  h.push_back(Put(id, "update"));                // 3
  h.push_back(Put(id, "snapshot"));              // 4
  h.push_back(Put(id, "update"));                // 5
  h.push_back(Put(id, "snapshot"));              // 6
  struct Case {
    int Keep;
    std::vector<int> Pruned;
  };
  for (const Case& c :
       std::vector<Case>{{0, {0, 1, 2, 3}}, {1, {0, 1, 2, 3}}, {2, {0, 1, 2, 3}}, {3, {}}}) {
    SCOPED_TRACE(c.Keep);
    auto plan = PlanPruneArtifactKeepingSnapshots(base::Background(), GetStore(), tcf::kKindMemory,
                                                  id, c.Keep, {}, clock_);
    ASSERT_TRUE(plan.has_value()) << plan.error().Message();
    std::vector<std::string> want;
    for (int i : c.Pruned) want.push_back(h[static_cast<size_t>(i)]);
    EXPECT_EQ(HashesOf(plan->Pruned), want);
  }
}

// Callers tell these failures apart by error kind, so the kind must survive the added message
// prefix. The missing artifact checks both: the text says which read failed, and the error still
// matches ErrNotExist.
TEST_F(Prune, PlanErrorsAreWorded) {
  base::Context background;
  auto [ctx, cancel] = base::WithCancel(background);
  cancel();
  const std::string id = NewMemory();
  auto cancelled = PlanPruneArtifact(ctx, GetStore(), tcf::kKindMemory, id, {}, clock_);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));

  auto missing = Plan(tcf::NewID());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("retention: read artifact: "));
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

// ---- Applying -----------------------------------------------------------------------------------

TEST_F(Prune, SnapshotThenPruneMovesHistoryIntoTheArchive) {
  const std::string id = NewMemory();
  MainLine(id, 4);
  // Unlike the folding tests, this appends the snapshot to the log first, so the later prune finds
  // it there as an ordinary anchor at position 4.
  auto snap = CreateSnapshot(base::Background(), GetStore(), tcf::kKindMemory, id, clock_);
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  seq_ += 41 * 24 * 3600;  // later events after the snapshot's time, as in real use
  Put(id, "update");
  const std::string before = torvelin::testing::ReadFileOrDie(LogPath(tcf::kKindMemory, id));
  auto all = GetStore().ReadEvents(tcf::kKindMemory, id);
  ASSERT_TRUE(all.has_value());

  auto res = Run(id);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Moved, 4);
  EXPECT_EQ(res->ArchivesDeleted, 0);

  const std::string active = torvelin::testing::ReadFileOrDie(LogPath(tcf::kKindMemory, id));
  // The lines move byte for byte. Nothing before the anchor is protected here, so archive followed
  // by active log reproduces the old file exactly; a re-encoded event would break the equality
  // even if its content were the same.
  EXPECT_EQ(Zcat(id) + active, before);
  EXPECT_EQ(Lines(LogPath(tcf::kKindMemory, id)).size(), 2u);
  // One gzip member without optional header fields.
  const std::string gz = torvelin::testing::ReadFileOrDie(ArchivePath(id));
  ASSERT_GT(gz.size(), 10u);
  EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3));
  // The fourth byte of a gzip header holds the flags; zero means no stored file name, comment or
  // extra field follows the fixed ten bytes.
  EXPECT_EQ(gz[3], 0);

  EXPECT_EQ(ModeOf(ArchivePath(id)), 0600u);
  EXPECT_EQ(ModeOf(LogPath(tcf::kKindMemory, id)), 0600u);
  EXPECT_EQ(ModeOf(Path("events/.compacted/memories")), 0700u);
  // The record is untouched and the next append goes through the private append path.
  EXPECT_EQ(Record(tcf::kKindMemory, id).EventCount, 6u);
  std::string next = Put(id, "update");
  ASSERT_FALSE(next.empty());
  std::vector<std::string> hashes = HashesOf(*all);
  hashes.push_back(next);
  ExpectMergedHistory(id, hashes);
}

// The first run archives 0 to 2 and leaves the snapshot at 3. The second cuts at the snapshot at
// 5, so the old anchor 3 and the update 4 move. What the archive already held must remain as an
// exact prefix, with the new lines after it.
TEST_F(Prune, SecondPruneAppendsToTheArchive) {
  const std::string id = NewMemory();
  std::vector<std::string> h = MainLine(id, 3);
  h.push_back(Put(id, "snapshot"));
  ASSERT_TRUE(Run(id).has_value());
  const std::string first = Zcat(id);
  h.push_back(Put(id, "update"));
  h.push_back(Put(id, "snapshot"));
  h.push_back(Put(id, "update"));
  const std::string before = torvelin::testing::ReadFileOrDie(LogPath(tcf::kKindMemory, id));

  auto res = Run(id);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->Moved, 2);
  const std::string archive = Zcat(id);
  EXPECT_TRUE(archive.starts_with(first));
  EXPECT_EQ(archive + torvelin::testing::ReadFileOrDie(LogPath(tcf::kKindMemory, id)),
            first + before);
  ExpectMergedHistory(id, h);
}

TEST_F(Prune, ProtectedEventsStayInOrderAfterTheRewrite) {
  const std::string id = NewMemory();
  std::vector<std::string> h = MainLine(id, 5);
  h.push_back(Put(id, "fork", "b1", h[1]));
  h.push_back(Put(id, "snapshot"));
  h.push_back(Put(id, "update", "b1"));
  auto res = Run(id);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  // Events 2, 3 and 4 lie before the snapshot at 6 and on no path to b1. The remaining log has a
  // gap between 1 and 5, yet b1 can still be projected from it in full, since its fork names 1 as
  // parent.
  EXPECT_EQ(res->Moved, 3);

  auto active = GetStore().ReadEvents(tcf::kKindMemory, id);
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(HashesOf(*active), Pick(h, {0, 1, 5, 6, 7}));
  auto b1 = ProjectEventsForBranch(GetStore(), tcf::kKindMemory, id, "b1", {});
  ASSERT_TRUE(b1.has_value()) << b1.error().Message();
  EXPECT_EQ(HashesOf(*b1), Pick(h, {0, 1, 5, 7}));
  ExpectMergedHistory(id, h);
}

// The cutoff decides only about the archive, not which events move: two move in each case. A
// cutoff later than now removes even the archive of the same run, so the history before the
// snapshot is then gone for good.
TEST_F(Prune, GraceCutoffDecidesArchiveDeletion) {
  struct Case {
    const char* Name;
    std::function<base::Time(base::Time now)> Cutoff;
    bool Deleted;
  };
  const std::vector<Case> cases = {
      {"zero time", [](base::Time) { return base::Time(); }, false},
      {"seven days of grace", [](base::Time now) { return now.Add(-7 * 24h); }, false},
      {"negative grace", [](base::Time now) { return now.Add(1h); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string id = NewMemory();
    MainLine(id, 2);
    Put(id, "snapshot");
    auto res = Run(id, c.Cutoff(clock_.Now()));
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->Moved, 2);
    EXPECT_EQ(res->ArchivesDeleted, c.Deleted ? 1 : 0);
    struct stat st{};
    EXPECT_EQ(::stat(ArchivePath(id).c_str(), &st) == 0, !c.Deleted);
  }
}

TEST_F(Prune, DamagedArchiveIsNeitherReplacedNorTheLogRewritten) {
  struct Case {
    const char* Name;
    std::function<std::string(const std::string& good)> Damage;
  };
  // Cutting twelve bytes removes the eight-byte gzip trailer and the end of the compressed data.
  // The trailing bytes follow a complete, valid member, so that damage is found only by checking
  // what comes after it.
  const std::vector<Case> cases = {
      {"not gzip", [](const std::string&) { return std::string("plain text\n"); }},
      {"cut short", [](const std::string& good) { return good.substr(0, good.size() - 12); }},
      {"trailing bytes", [](const std::string& good) { return good + "junk"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string id = NewMemory();
    MainLine(id, 3);
    Put(id, "snapshot");
    ASSERT_TRUE(Run(id).has_value());
    Put(id, "update");
    Put(id, "snapshot");
    const std::string damaged = c.Damage(torvelin::testing::ReadFileOrDie(ArchivePath(id)));
    torvelin::testing::WriteFileOrDie(ArchivePath(id), damaged);
    const std::string log = torvelin::testing::ReadFileOrDie(LogPath(tcf::kKindMemory, id));

    // Planning still succeeds with a damaged archive and has events to move, which places the
    // refusal in the apply step. Applying must stop before it writes either file, because
    // rewriting the log would drop events that had reached no readable archive.
    auto plan = Plan(id);
    ASSERT_TRUE(plan.has_value()) << plan.error().Message();
    ASSERT_FALSE(plan->Empty());
    auto res = ApplyPrunePlan(GetStore(), tcf::kKindMemory, id, *plan);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Message().starts_with("retention: open compacted for append: "))
        << res.error().Message();
    EXPECT_EQ(torvelin::testing::ReadFileOrDie(ArchivePath(id)), damaged);
    EXPECT_EQ(torvelin::testing::ReadFileOrDie(LogPath(tcf::kKindMemory, id)), log);
  }
}

TEST_F(Prune, RepeatAfterCrashBetweenTheWritesArchivesEachEventOnce) {
  const std::string id = NewMemory();
  std::vector<std::string> h = MainLine(id, 3);
  h.push_back(Put(id, "snapshot"));
  h.push_back(Put(id, "update"));
  const std::string log = torvelin::testing::ReadFileOrDie(LogPath(tcf::kKindMemory, id));
  ASSERT_TRUE(Run(id).has_value());
  const std::string archive = Zcat(id);
  // The state a crash after the archive write leaves: new archive, old active log.
  torvelin::testing::WriteFileOrDie(LogPath(tcf::kKindMemory, id), log);

  auto res = Run(id);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  // Moved counts events taken out of the active log, so it is 3 although the archive already holds
  // them. The archive's content stays the same because events found there are not added a second
  // time.
  EXPECT_EQ(res->Moved, 3);
  EXPECT_EQ(Zcat(id), archive);
  ExpectMergedHistory(id, h);
}

// A snapshot and the prune at it written in one rewrite leave the log, archive and record that
// appending the snapshot and then pruning leave: byte for byte, with an earlier archive, protected
// branch history and the count of events already archived.
TEST_F(Prune, SnapshotFoldedIntoTheRewriteLeavesWhatTwoStepsLeave) {
  const std::string id = NewMemory();
  std::vector<std::string> h = MainLine(id, 3);
  h.push_back(Put(id, "snapshot"));
  ASSERT_TRUE(Run(id).has_value());  // an archive already holds the first three
  h.push_back(Put(id, "update"));
  h.push_back(Put(id, "update"));
  h.push_back(Put(id, "fork", "b1", h[4]));
  h.push_back(Put(id, "update"));
  h.push_back(Put(id, "update", "b1"));
  // Records must be on disk before the directory is copied, or the copy could start from an older
  // record and the final byte comparison would fail for that reason alone.
  ASSERT_FALSE(GetStore().FlushRecords());
  const std::string copy = Path("../two-step");
  std::filesystem::copy(Path(""), copy, std::filesystem::copy_options::recursive);

  // The active log holds h[3] to h[8], and the new snapshot goes after them. Branch b1 needs h[8],
  // h[6], h[4] and h[3], so the two events that move are h[5] and h[7].
  const Folding fold = PlanFold(id);
  const tcf::Event* snap = &fold.Snapshot;
  auto folded = ApplySnapshotAndPrune(GetStore(), tcf::kKindMemory, id, *snap, fold.Plan);
  ASSERT_FALSE(folded.Err) << folded.Err.Message();
  EXPECT_FALSE(folded.Stale);
  EXPECT_TRUE(folded.Snapshotted);
  EXPECT_EQ(folded.Moved, 2);  // h[4] and h[5] stay: b1 forked from h[4]

  tcf::Store two_step(copy);
  ASSERT_FALSE(two_step.Init());
  // The copy gets the very same snapshot event instead of a newly made one. Its identifier, time
  // and hash are then equal on both sides, which the byte comparison of logs and records depends
  // on.
  ASSERT_FALSE(two_step.AppendEvent(tcf::kKindMemory, *snap));
  auto pruned = PruneArtifact(base::Background(), two_step, tcf::kKindMemory, id, {},
                              base::DiscardLogger(), clock_);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().Message();
  EXPECT_EQ(pruned->Moved, folded.Moved);

  using torvelin::testing::ReadFileOrDie;
  EXPECT_EQ(ReadFileOrDie(LogPath(tcf::kKindMemory, id)),
            ReadFileOrDie(copy + "/" + tcf::EventsRel(tcf::kKindMemory, id)));
  EXPECT_EQ(ReadFileOrDie(RecordPath(tcf::kKindMemory, id)),
            ReadFileOrDie(copy + "/" + tcf::ArtifactRel(tcf::kKindMemory, id)));
  std::string other;
  ASSERT_EQ(torvelin::testing::RunCommand(
                "zcat '" + copy + "/" + tcf::CompactedRel(tcf::kKindMemory, id) + "'", &other),
            0);
  EXPECT_EQ(Zcat(id), other);
  // Nine events were appended, three of them archived by the earlier run, and the snapshot makes
  // ten.
  EXPECT_EQ(Record(tcf::kKindMemory, id).EventCount, 10u);
  EXPECT_EQ(Record(tcf::kKindMemory, id).HeadEventHash, snap->Hash);
  h.push_back(snap->Hash);
  ExpectMergedHistory(id, h);
  // The event-identifier index knows the snapshot, as after an append.
  auto known = GetStore().HasEventID(tcf::kKindMemory, id, snap->EventID);
  ASSERT_TRUE(known.has_value());
  EXPECT_TRUE(*known);
}

// A plan made before an append, or one that does not end at its snapshot, writes nothing and
// sends the caller the two-step way.
TEST_F(Prune, FoldedSnapshotIsStaleAfterAnAppend) {
  const std::string id = NewMemory();
  MainLine(id, 3);
  const Folding fold = PlanFold(id);
  const tcf::Event* snap = &fold.Snapshot;
  const PrunePlan* plan = &fold.Plan;
  ASSERT_FALSE(plan->Pruned.empty());

  PrunePlan wrong = *plan;
  // The snapshot is the last kept event, so dropping it gives a plan that ends elsewhere. The log
  // has not changed at this point, which shows that the plan's shape alone is enough to be
  // refused.
  wrong.Kept.pop_back();
  EXPECT_TRUE(ApplySnapshotAndPrune(GetStore(), tcf::kKindMemory, id, *snap, wrong).Stale);

  Put(id, "update");
  const std::string log = torvelin::testing::ReadFileOrDie(LogPath(tcf::kKindMemory, id));
  auto stale = ApplySnapshotAndPrune(GetStore(), tcf::kKindMemory, id, *snap, *plan);
  EXPECT_TRUE(stale.Stale);
  EXPECT_FALSE(stale.Snapshotted);
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(LogPath(tcf::kKindMemory, id)), log);
  // Covers both refused calls: neither the misshapen plan nor the outdated one left an archive
  // behind.
  EXPECT_FALSE(std::filesystem::exists(ArchivePath(id)));
}

// A batch writes each job as it would alone: a job whose log moved on is stale and left alone,
// the others folded.
TEST_F(Prune, BatchFoldsEachArtifactAsAlone) {
  std::vector<SnapshotPruneJob> jobs;
  std::vector<std::vector<std::string>> hashes;
  for (int i = 0; i < 3; ++i) {
    const std::string id = NewMemory();
    hashes.push_back(MainLine(id, 2 + i));
    Folding fold = PlanFold(id);
    // The last member is the job's result, which the batch call fills in place. The caller reads
    // outcomes from the same vector it passed in.
    jobs.push_back(SnapshotPruneJob{id, std::move(fold.Snapshot), std::move(fold.Plan), {}});
  }
  hashes[1].push_back(Put(jobs[1].ArtifactID, "update"));  // after planning
  ApplySnapshotsAndPrunes(GetStore(), tcf::kKindMemory, jobs);

  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    const SnapshotPruneJob& job = jobs[i];
    EXPECT_FALSE(job.Result.Err) << job.Result.Err.Message();
    auto active = GetStore().ReadEvents(tcf::kKindMemory, job.ArtifactID);
    ASSERT_TRUE(active.has_value());
    if (i == 1) {
      EXPECT_TRUE(job.Result.Stale);
      EXPECT_EQ(HashesOf(*active), hashes[i]);
      continue;
    }
    // The artifacts start with 2, 3 and 4 events. Jobs 0 and 2 move all of theirs, 2 and 4, and
    // keep just the snapshot, while their records count 3 and 5 events.
    EXPECT_EQ(job.Result.Moved, static_cast<int>(2 + i));
    EXPECT_EQ(HashesOf(*active), std::vector<std::string>{job.Snapshot.Hash});
    EXPECT_EQ(Record(tcf::kKindMemory, job.ArtifactID).EventCount, 3 + i);
    std::vector<std::string> all = hashes[i];
    all.push_back(job.Snapshot.Hash);
    ExpectMergedHistory(job.ArtifactID, all);
  }
}

// A plan is only a proposal: applying reads the current state again, narrows the move to what is
// still allowed, and treats a smaller or empty move as success, not as an error.
TEST_F(Prune, ApplyLooksAgainUnderTheLock) {
  {
    SCOPED_TRACE("fork from a planned event after planning");
    const std::string id = NewMemory();
    std::vector<std::string> h = MainLine(id, 4);
    h.push_back(Put(id, "snapshot"));
    auto plan = Plan(id);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->Pruned.size(), 4u);
    h.push_back(Put(id, "fork", "b1", h[1]));
    h.push_back(Put(id, "update"));
    auto res = ApplyPrunePlan(GetStore(), tcf::kKindMemory, id, *plan);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    // The plan named 0 to 3, but the new fork hangs from 1, so 0 and 1 are held back and 2 and 3
    // move. The fork and the update, which the plan has never seen, must also survive the rewrite.
    EXPECT_EQ(res->Moved, 2);
    auto active = GetStore().ReadEvents(tcf::kKindMemory, id);
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(HashesOf(*active), Pick(h, {0, 1, 4, 5, 6}));
    ExpectMergedHistory(id, h);
  }
  {
    SCOPED_TRACE("pinned after planning");
    const std::string id = NewMemory();
    MainLine(id, 2);
    Put(id, "snapshot");
    auto plan = Plan(id);
    ASSERT_TRUE(plan.has_value());
    ASSERT_FALSE(plan->Empty());
    ASSERT_TRUE(AddArtifactTag(GetStore(), tcf::kKindMemory, id, "pinned").has_value());
    auto res = ApplyPrunePlan(GetStore(), tcf::kKindMemory, id, *plan);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->Moved, 0);
    EXPECT_EQ(Lines(LogPath(tcf::kKindMemory, id)).size(), 3u);
  }
  {
    SCOPED_TRACE("pruned by another prune after planning");
    const std::string id = NewMemory();
    std::vector<std::string> h = MainLine(id, 2);
    h.push_back(Put(id, "snapshot"));
    auto plan = Plan(id);
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(Run(id).has_value());
    auto res = ApplyPrunePlan(GetStore(), tcf::kKindMemory, id, *plan);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    // The planned events have already left the log, so there is nothing to move, and the archive
    // must not receive them again.
    EXPECT_EQ(res->Moved, 0);
    ExpectMergedHistory(id, h);
  }
}

TEST_F(Prune, AppendsDuringPruningAreNeverLost) {
  const std::string id = NewMemory();
  std::vector<std::string> hashes = MainLine(id, 3);
  hashes.push_back(Put(id, "snapshot"));
  constexpr int kAppends = 400;
  std::atomic<bool> done{false};
  std::string parent = hashes.back();
  // While it runs, this thread alone touches parent and hashes; the main thread reads hashes only
  // after the join. It tracks the parent itself and uses fixed positions from 100 on instead of
  // Put, so seq_ is not shared. Every eighth append is a snapshot, 50 in all, which keeps giving
  // the pruner new anchors.
  std::thread appender([&] {
    for (int i = 0; i < kAppends; ++i) {
      tcf::Event ev = NewEvent(id, i % 8 == 7 ? "snapshot" : "update", parent, "", 100 + i);
      base::Error err = GetStore().AppendEvent(tcf::kKindMemory, ev);
      if (err) {
        ADD_FAILURE() << err.Message();
        break;
      }
      parent = tcf::testutil::HashOf(ev);
      hashes.push_back(parent);
    }
    // Set after a failed append as well, since the loop only breaks; otherwise the pruning loop
    // would wait forever.
    done = true;
  });
  int moved = 0;
  while (!done) {
    auto plan = Plan(id);
    // Planning reads without a lock and may meet the line an append is writing, or the
    // artifact's record while an append replaces it; it writes nothing, so it is simply tried
    // again.
    if (!plan) {
      const std::string& msg = plan.error().Message();
      EXPECT_TRUE(msg.starts_with("retention: read events: tcf: parse event") ||
                  (msg.starts_with("retention: read artifact:") &&
                   msg.find("opened file was unlinked") != std::string::npos))
          << msg;
      continue;
    }
    if (plan->Empty()) continue;
    std::this_thread::yield();  // let appends land between plan and apply
    auto res = ApplyPrunePlan(GetStore(), tcf::kKindMemory, id, *plan);
    if (!res) {
      // Recorded without returning: an ASSERT here would leave the test before the join, and
      // destroying a joinable std::thread ends the program.
      ADD_FAILURE() << res.error().Message();
      break;
    }
    moved += res->Moved;
  }
  appender.join();
  ASSERT_TRUE(Run(id).has_value());
  // Counts only prunes applied inside the loop, not the final run, so the test fails if no prune
  // took effect there. The record must end at 404 events: four at the start and 400 appended.
  EXPECT_GT(moved, 0);
  ExpectMergedHistory(id, hashes);
  EXPECT_EQ(Record(tcf::kKindMemory, id).EventCount, hashes.size());
}

}  // namespace
}  // namespace torvelin::retention
