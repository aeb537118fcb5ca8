// The inbound stores at their bounds, each beside the bare write+fsync+rename of a record of the
// same size (the floor of any crash-safe record write):
//   - an admission with 9,999 records present (the capacity listing and one record write);
//   - CompletedDurable over 10,000 completed durable records (every record read and verified);
//   - a prune over 10,000 records that removes the one finalized record behind the cursor;
//   - a gap Put beside 1,023 gap files of 256 MiB in all (every file read to measure the spool);
//   - a cursor compare-and-swap (lock file, read, verify, write).
// Reports only; run by hand: build/<dir>/bench/inbound_bench

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bench/bench_util.h"
#include "internal/remote/inboundstore/cursor_store.h"
#include "internal/remote/inboundstore/evidence.h"
#include "internal/remote/inboundstore/gap_store.h"
#include "internal/remote/inboundstore/inbox.h"
#include "internal/remote/inboundstore/test_fixtures.h"

namespace {

using namespace torvelin;                        // NOLINT
using namespace torvelin::remote::inboundstore;  // NOLINT
using namespace remote::inboundstore::testutil;  // NOLINT
using torvelin::bench::PlainReplace;
using torvelin::bench::Scratch;
using torvelin::bench::WritePlain;

// The same generation and fill bytes as CompletedRecord writes, so records admitted through the
// inbox and records written directly belong to one epoch.
securityepoch::SecurityEpoch Epoch() {
  securityepoch::SecurityEpoch e;
  e.AccessGeneration = 3;
  e.AccessSetHash.fill(7);
  e.BarrierID.fill(9);
  return e;
}

// The completed durable record of the delivery at position, as the inbox writes it.
std::string CompletedRecord(uint64_t position, bool finalized) {
  // Position counts from 1: the second argument is the predecessor's position, and 0 would wrap
  // round to the largest uint64_t.
  const auto d = Durable("delivery-" + std::to_string(position), position - 1);
  InboxRecord rec;
  rec.Version = finalized ? 2 : 1;
  auto& a = rec.Admission;
  a.DeliveryID = d.DeliveryID;
  // The digest, the cursor fields and the ack are all derived from the same delivery, so the
  // record agrees with itself when a store verifies it on reading.
  a.InputSHA256 = *DeliveryDigest(d);
  // Claimed and admitted epochs are given the same values, as for a delivery admitted under the
  // very epoch it was sent for.
  a.ClaimedAccessGeneration = 3;
  a.ClaimedAccessSetHash.fill(7);
  a.ClaimedSecurityBarrierID.fill(9);
  a.AdmittedCurrentAccessGeneration = 3;
  a.AdmittedCurrentAccessSetHash.fill(7);
  a.AdmittedCurrentBarrierID.fill(9);
  a.DurableRemoteIdentity = kIdentity;
  a.DurableProtocolVersion = 1;
  a.DurableStreamID = d.StreamID;
  a.DurableStreamEpoch = d.StreamEpoch;
  a.DurablePredecessorCursor = d.PredecessorCursor;
  a.DurablePredecessorPosition = d.PredecessorPosition;
  a.DurableCursor = d.Cursor;
  a.DurableCursorDigest = d.CursorDigest;
  a.DurablePosition = d.Position;
  a.DurableBodyDigest = Hex(d.Events[0].Bytes.Bytes);
  // Must be set before the finalized branch, which takes its digest from the evidence inside this
  // ack.
  rec.Ack = DurableAck(d);
  if (finalized) {
    rec.NativeFinalize =
        InboundNativeFinalizeRecord{*InboundFinalizeEvidenceDigest(*rec.Ack->FinalizeEvidence),
                                    base::Time::Unix(1700000000, 0)};
  }
  rec.CreatedAt = base::Time::Unix(1700000000, 0);
  return *EncodeInboxRecord(rec);
}

void BM_AnchorRecordWriteFsync(benchmark::State& state) {
  Scratch dir;
  const std::string data = CompletedRecord(1, false);
  for (auto _ : state) {
    // The temporary file and the target share a directory, so the rename stays within one file
    // system and replaces the target atomically.
    if (!PlainReplace(dir.path() + "/r.tmp", dir.path() + "/r.json", data, dir.path())) {
      state.SkipWithError("write failed");
    }
  }
  state.counters["bytes"] = static_cast<double>(data.size());
}

void BM_AdmitWith9999Records(benchmark::State& state) {
  Scratch dir;
  const std::string root = dir.path() + "/inbox-v2";
  InboundInbox inbox(root);
  // Goes through the inbox itself, before any plain file is written into root. It is also the
  // first of the 9,999 records, the loop below adding the other 9,998.
  if (!inbox.Admit(Plain("first"), Epoch())) state.SkipWithError("setup");
  const std::string filler = CompletedRecord(1, false);
  for (int i = 0; i < 9998; ++i) {
    // All fillers share one body and differ only in file name; what matters here is how many
    // records are present.
    WritePlain(root + "/" + InboxName("filler-" + std::to_string(i)), filler);
  }
  uint64_t n = 0;
  for (auto _ : state) {
    // A new ID each time, so every call is a first admission and not a repeat of a known delivery.
    const auto d = Plain("new-" + std::to_string(++n));
    if (!inbox.Admit(d, Epoch())) state.SkipWithError("admit failed");
    // The record just admitted is removed untimed, which brings the count back to 9,999. Without
    // this the next admission would already find 10,000.
    state.PauseTiming();
    ::unlink((root + "/" + InboxName(d.DeliveryID)).c_str());
    state.ResumeTiming();
  }
}

// 10,000 completed durable records of one stream, the cursor at the last.
struct TenThousand {
  explicit TenThousand(const std::string& dir) : inbox(dir + "/inbox-v2"), cursors(dir + "/c") {
    ::mkdir((dir + "/inbox-v2").c_str(), 0700);
    // The records are written straight to disk under the inbox's own naming, which avoids 10,000
    // admissions and completions through the store.
    for (uint64_t p = 1; p <= 10000; ++p) {
      WritePlain(dir + "/inbox-v2/" + InboxName("delivery-" + std::to_string(p)),
                 CompletedRecord(p, false));
    }
    // The first swap expects no cursor (nullopt) and spans positions 1 to 16. Any failure leaves
    // ok false and keeps the loop below from starting.
    ok = cursors
             .CompareAndSwapSpan({kIdentity, kStream, kEpoch}, std::nullopt,
                                 {CursorAt(16), Hex(CursorAt(16)), 16, 0}, 16)
             .has_value();
    // Moves the cursor on in spans of 16. With p = 17 the stored position is 16, next is 32 and
    // the span 32 - 16 = 16; the last round has p = 9985 and ends at 10000, after 625 swaps in
    // all. A different total would be cut short by the min.
    for (uint64_t p = 17; ok && p <= 10000; p += 16) {
      auto cur = cursors.Load({kIdentity, kStream, kEpoch});
      const uint64_t next = std::min<uint64_t>(p + 15, 10000);
      // The value just loaded is passed as the expected one, and the span is counted from its
      // position, so the two always agree.
      ok = cur && cursors
                      .CompareAndSwapSpan({kIdentity, kStream, kEpoch}, *cur,
                                          {CursorAt(next), Hex(CursorAt(next)), next, 0},
                                          static_cast<uint16_t>(next - cur->Position))
                      .has_value();
    }
  }
  InboundInbox inbox;
  DurableCursorStore cursors;
  bool ok = false;
};

void BM_CompletedDurable10000(benchmark::State& state) {
  Scratch dir;
  TenThousand fx(dir.path());
  for (auto _ : state) {
    auto all = fx.inbox.CompletedDurable();
    // A smaller list would mean that some records were not accepted as completed, and the time
    // would cover less work than the name says.
    if (!all || all->size() != 10000) state.SkipWithError("listing failed");
  }
}

void BM_PruneOver10000(benchmark::State& state) {
  Scratch dir;
  TenThousand fx(dir.path());
  if (!fx.ok) state.SkipWithError("setup");
  // Position 5000 is well behind the cursor at 10000, and it is the only record that gets
  // finalized; the other 9,999 are not, so the prune examines them and leaves them.
  const std::string path = dir.path() + "/inbox-v2/" + InboxName("delivery-5000");
  const std::string finalized = CompletedRecord(5000, true);
  for (auto _ : state) {
    state.PauseTiming();
    // Each prune deletes this file, so it has to be put back, untimed, before the next one.
    WritePlain(path, finalized);
    state.ResumeTiming();
    auto removed = fx.inbox.PruneCompletedDurable(&fx.cursors, {kIdentity, kStream, kEpoch});
    if (!removed || *removed != 1) state.SkipWithError("prune failed");
  }
}

void BM_GapPutBeside1023Files(benchmark::State& state) {
  Scratch dir;
  const std::string root = dir.path() + "/durable-gaps";
  DurableGapStore gaps(root);
  const auto d = Durable("gap", 0);
  const DurableGapKey key{kIdentity, kStream, kEpoch, d.Position};
  // 1,023 files of 262,000 bytes: 268,026,000 bytes, just under the spool's 256 MiB with the new
  // record.
  if (!gaps.Put(key, d, d.Events[0].ParentHash) || gaps.Resolve(key, d.DeliveryID)) {
    state.SkipWithError("setup");
  }
  // The total leaves 268,435,456 - 268,026,000 = 409,456 bytes of room, which the new record must
  // fit into. Raising the size or the count of the fillers can push the Put over the bound.
  const std::string filler(262000, 'x');
  for (int i = 0; i < 1023; ++i)
    WritePlain(root + "/gap-filler-" + std::to_string(i) + ".json", filler);
  for (auto _ : state) {
    if (!gaps.Put(key, d, d.Events[0].ParentHash)) state.SkipWithError("put failed");
    state.PauseTiming();
    // Takes the gap away again so that the next Put writes a new record beside the same 1,023
    // files.
    if (gaps.Resolve(key, d.DeliveryID)) state.SkipWithError("resolve failed");
    state.ResumeTiming();
  }
}

void BM_CursorCompareAndSwap(benchmark::State& state) {
  Scratch dir;
  DurableCursorStore store(dir.path() + "/durable-cursors");
  const DurableCursorKey key{kIdentity, kStream, kEpoch};
  // The nullopt says that no cursor is expected yet, so this creates the stream's cursor at
  // position 1.
  auto cur = store.CompareAndSwap(key, std::nullopt, {CursorAt(1), Hex(CursorAt(1)), 1, 0});
  for (auto _ : state) {
    const uint64_t next = cur->Position + 1;
    // The result of each swap is the expected value of the next, so the chain moves on one
    // position at a time and never offers a stale cursor.
    cur = store.CompareAndSwap(key, *cur, {CursorAt(next), Hex(CursorAt(next)), next, 0});
    if (!cur) {
      state.SkipWithError("swap failed");
      // Leaving the loop is necessary, as the next iteration would dereference the failed result.
      break;
    }
  }
}

// Benchmarks run in the order of registration, so the anchor's figure comes first in the report.
BENCHMARK(BM_AnchorRecordWriteFsync)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdmitWith9999Records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompletedDurable10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PruneOver10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GapPutBeside1023Files)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorCompareAndSwap)->Unit(benchmark::kMillisecond);

}  // namespace
