// Crash safety and cross-process exclusion of the three stores, with real processes: a child
// that works like the inbound pipeline is SIGKILLed at random moments, and two processes race on
// one cursor.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include "internal/remote/inboundstore/gap_store.h"
#include "internal/remote/inboundstore/inbox.h"
#include "internal/remote/inboundstore/test_util.h"
#include "testing/child.h"

namespace torvelin::remote::inboundstore {
namespace {

using namespace testutil;  // NOLINT

// The child and the checking parent admit with this same value.
securityepoch::SecurityEpoch Epoch() {
  securityepoch::SecurityEpoch e;
  e.AccessGeneration = 3;
  e.AccessSetHash.fill(7);
  e.BarrierID.fill(9);
  return e;
}

// The identifier depends on the position alone, so a restarted child and the parent can rebuild
// the same delivery from a stored position.
std::string IdAt(uint64_t position) { return "delivery-" + std::to_string(position); }

const DurableCursorKey kKey{kIdentity, kStream, kEpoch};
const DurableCursorKey kSeededKey{kIdentity, "stream-seeded", kEpoch};

// Meets the seed rules: position and coverage are both 10, and the checkpoint itself lies beyond
// them at 11.
DurableCheckpointSeed Seed() {
  return {"seed", Hex("seed"), 10, "checkpoint", Digest("h"), Digest("a"), Digest("g"), 11, 10};
}

// The three stores of one run, in sibling directories. Opening a second Stores on the same
// directory stands for a restart, since the two objects share nothing but the disk.
struct Stores {
  explicit Stores(const std::string& dir)
      : Inbox(dir + "/inbox-v2"), Cursors(dir + "/durable-cursors"), Gaps(dir + "/durable-gaps") {}
  InboundInbox Inbox;
  DurableCursorStore Cursors;
  DurableGapStore Gaps;
};

// The pipeline's work, endlessly: restart repair, then per delivery admit, complete, advance,
// mark, prune; beside it plain deliveries, quarantines, a seeded stream and the gap spool.
[[noreturn]] void Pipeline(const std::string& dir) {
  // Each failing step leaves with its own exit code, which the parent prints. _exit skips the exit
  // handlers and stdio buffers inherited through fork.
  Stores s(dir);
  auto done = s.Inbox.CompletedDurable();
  if (!done) _exit(2);
  // A kill between CompleteDurable and CompareAndSwap leaves a completion one step ahead, say 6
  // with the cursor at 5; this moves the cursor to 6. Errors are dropped, and the loop starts from
  // whatever cursor is stored.
  for (const auto& c : *done) (void)s.Cursors.RepairFromCompletedDurable(c);
  // A conflict is expected on later runs: once the seeded stream has moved past position 10, the
  // same seed no longer matches the record.
  if (auto seeded = s.Cursors.SeedFromCheckpoint(kSeededKey, Seed());
      !seeded && !base::Is(seeded.error(), ErrDurableCursorConflict)) {
    _exit(3);
  }
  for (;;) {
    auto cur = s.Cursors.Load(kKey);
    uint64_t pos = cur ? cur->Position : 0;
    if (!cur && !base::Is(cur.error(), ErrDurableCursorNotFound)) _exit(4);
    const auto d = Durable(IdAt(pos + 1), pos);
    auto a = s.Inbox.AdmitDurable(kIdentity, d, Epoch());
    if (!a) _exit(5);
    // An Ack from the admission means the delivery was already completed, so completing it again
    // is skipped. The returned error is true on failure.
    if (!a->Ack && s.Inbox.CompleteDurable(d.DeliveryID, a->Admission.InputSHA256, DurableAck(d))) {
      _exit(6);
    }
    // The swap expects the whole state loaded at the top of the loop, revision included, or no
    // record at all on a fresh stream.
    std::optional<DurableCursorState> expected;
    if (cur) expected = *cur;
    if (!s.Cursors.CompareAndSwap(kKey, expected, {d.Cursor, d.CursorDigest, d.Position, 0})) {
      _exit(7);
    }
    // Marking and pruning come after the swap has returned, so the cursor on disk already covers
    // the delivery.
    if (!s.Inbox.MarkInboundFinalized(*DurableAck(d).FinalizeEvidence)) _exit(8);
    if (!s.Inbox.PruneCompletedDurable(&s.Cursors, kKey)) _exit(9);

    // pos is still the position before the swap. After a kill here with pos 5, the next run starts
    // at 6 and goes on with plain-6, so plain-5 may stay unfinished.
    const auto p = Plain("plain-" + std::to_string(pos));
    if (auto pa = s.Inbox.Admit(p, Epoch());
        !pa ||
        (!pa->Ack && s.Inbox.Complete(p.DeliveryID, pa->Admission.InputSHA256, PlainAck(p)))) {
      _exit(10);
    }
    const auto q = Plain("quarantine-" + std::to_string(pos));
    if (!s.Inbox.QuarantineTerminal(q, PlainAck(q, "quarantined"))) _exit(11);

    // At most one step per iteration, and no further than 10 + pos: with pos 3 the seeded stream
    // stops at 13.
    if (auto seeded = s.Cursors.Load(kSeededKey); seeded && seeded->Position < 10 + pos) {
      DurableCursorState next{"seeded-" + std::to_string(seeded->Position + 1), "",
                              seeded->Position + 1, 0};
      next.CursorDigest = Hex(next.Cursor);
      if (!s.Cursors.CompareAndSwap(kSeededKey, *seeded, next)) _exit(12);
    }

    // Each gap delivery has two events, so the factor 2 keeps neighbouring iterations apart: the
    // base is 1000 for pos 0 and 1002 for pos 1.
    const auto g = Durable("gap-" + std::to_string(pos), 1000 + 2 * pos, 2);
    const DurableGapKey gk{kIdentity, kStream, kEpoch, g.Position};
    auto put = s.Gaps.Put(gk, g, g.Events[0].ParentHash);
    if (!put && !base::Is(put.error(), ErrDurableGapConflict)) _exit(13);
    // Moves the selector from event 0 to event 1 before resolving, which is why the parent accepts
    // a MissingEventIndex of at most 1.
    auto adv = s.Gaps.AdvanceSelector(gk, g, g.Events[0].ParentHash, 0, g.Events[1].ParentHash, 1);
    if (!adv) _exit(14);
    if (s.Gaps.Resolve(gk, g.DeliveryID)) _exit(15);
  }
}

// All rounds share one directory, so each child starts from what the previous kill left. The fixed
// random seed repeats the delays, not the exact points at which the child dies.
TEST(CrashTest, KilledPipelineLosesAndRepeatsNothing) {
  TORVELIN_TEST_ALONE();
  torvelin::testing::TempDir tmp;
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<int> delay_us(0, 40000);
  uint64_t last_position = 0;
  uint64_t last_revision = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    pid_t child = ::torvelin::testing::ForkAlone();
    ASSERT_GE(child, 0);
    if (child == 0) Pipeline(tmp.path());
    // Mostly within the first steps of a run (start-up repair included); every tenth run goes on
    // long enough to move the stream on however slow the build.
    const int wait_us = round % 10 == 9 ? 300000 : delay_us(rng);
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
    ::kill(child, SIGKILL);
    int status = 0;
    // Once waitpid returns the child can write nothing more, so the stores opened below see what a
    // restart would see.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << WEXITSTATUS(status);

    Stores s(tmp.path());
    auto pending = s.Inbox.PendingIDs();
    ASSERT_TRUE(pending) << pending.error().Message();
    auto done = s.Inbox.CompletedDurable();
    ASSERT_TRUE(done) << done.error().Message();
    auto gaps = s.Gaps.List();
    ASSERT_TRUE(gaps) << gaps.error().Message();
    for (const auto& g : *gaps) EXPECT_LE(g.MissingEventIndex, 1);
    auto seeded = s.Cursors.Load(kSeededKey);
    if (!seeded) {
      EXPECT_TRUE(base::Is(seeded.error(), ErrDurableCursorNotFound));
    }

    auto cur = s.Cursors.Load(kKey);
    if (!cur) {
      ASSERT_TRUE(base::Is(cur.error(), ErrDurableCursorNotFound)) << cur.error().Message();
      // A missing cursor is acceptable only until some round has seen one.
      ASSERT_EQ(last_position, 0u);
    } else {
      // Never back, never past a completed delivery, one revision per step.
      EXPECT_GE(cur->Position, last_position);
      EXPECT_EQ(cur->Revision, cur->Position);
      EXPECT_GE(cur->Revision, last_revision);
      // This must answer without an error even if the kill fell between the swap and
      // MarkInboundFinalized.
      auto at = s.Inbox.DurableCompletionFinalized(kKey, *cur);
      EXPECT_TRUE(at) << at.error().Message();
      last_position = cur->Position;
      last_revision = cur->Revision;
    }
    // Every completed delivery answers its redelivery with the recorded acknowledgement.
    for (const auto& c : *done) {
      // Completion is written before the swap, so one completed delivery may be ahead: with the
      // cursor at 5, position 6 is allowed and 7 is not.
      EXPECT_LE(c.Position, last_position + 1);
      const auto d = Durable(IdAt(c.Position), c.Position - 1);
      auto again = s.Inbox.AdmitDurable(kIdentity, d, Epoch());
      ASSERT_TRUE(again) << again.error().Message();
      ASSERT_TRUE(again->Ack);
      EXPECT_EQ(again->Ack->NextPosition, c.Position);
    }
  }
  EXPECT_GT(last_position, 10u) << "the pipeline hardly ran";
}

TEST(CrossProcess, TwoProcessesAdvanceOneStream) {
  TORVELIN_TEST_ALONE();
  torvelin::testing::TempDir tmp;
  constexpr int kWins = 1000;
  const std::string dir = tmp.Join("durable-cursors");
  {
    // Creates revision 1 at position 1. This store object is gone before the fork; each child
    // opens its own, so the two meet only through the directory.
    DurableCursorStore store(dir);
    ASSERT_TRUE(store.CompareAndSwap(kKey, std::nullopt, {"start", Hex("start"), 1, 0}));
  }
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::torvelin::testing::ForkAlone();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      DurableCursorStore store(dir);
      FILE* log = std::fopen((tmp.path() + "/wins-" + std::to_string(k)).c_str(), "w");
      // Only won swaps count. After a conflict the loop reloads the cursor and proposes the step
      // after it.
      for (int wins = 0; wins < kWins;) {
        auto cur = store.Load(kKey);
        if (!cur) _exit(2);
        // Each process proposes its own cursor, so at most one can take a step.
        DurableCursorState next{"p" + std::to_string(k) + "-" + std::to_string(cur->Position + 1),
                                "", cur->Position + 1, 0};
        next.CursorDigest = Hex(next.Cursor);
        auto r = store.CompareAndSwap(kKey, *cur, next);
        if (r) {
          std::fprintf(log, "%llu %llu\n", static_cast<unsigned long long>(r->Revision),
                       static_cast<unsigned long long>(r->Position));
          ++wins;
        } else if (!base::Is(r.error(), ErrDurableCursorConflict)) {
          _exit(3);
        }
      }
      // Closing flushes the log; _exit would drop whatever stdio still buffered.
      std::fclose(log);
      _exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::map<unsigned long long, int> winners;  // revision -> process
  for (int k = 0; k < 2; ++k) {
    FILE* log = std::fopen((tmp.path() + "/wins-" + std::to_string(k)).c_str(), "r");
    ASSERT_NE(log, nullptr);
    unsigned long long rev = 0, pos = 0, prev = 0;
    while (std::fscanf(log, "%llu %llu", &rev, &pos) == 2) {
      EXPECT_GT(rev, prev) << "revisions of one process go up";
      EXPECT_EQ(pos, rev) << "one position per revision";
      EXPECT_TRUE(winners.emplace(rev, k).second) << "two winners at revision " << rev;
      prev = rev;
    }
    std::fclose(log);
  }
  // 2000 distinct revisions with lowest 2 and highest 2001 leave no room for a skipped one.
  // Revision 1 was the start record.
  ASSERT_EQ(winners.size(), 2u * kWins);
  EXPECT_EQ(winners.begin()->first, 2u);
  EXPECT_EQ(winners.rbegin()->first, 2u * kWins + 1);
  EXPECT_EQ(DurableCursorStore(dir).Load(kKey)->Revision, 2u * kWins + 1);
}

}  // namespace
}  // namespace torvelin::remote::inboundstore
