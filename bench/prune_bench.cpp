// Pruning: time and peak memory of
//   - a retention pass (plan + apply) over many small artifacts, each with a snapshot near its end;
//   - pruning one large active log in front of an existing archive, for several archive sizes, so
//     that the memory column shows how an apply grows (or does not) with the archive;
//   - the same with a branch forked at the log's first event, which makes the planner walk into
//     the archive and hold its hash -> parent index (about 100 bytes per archived event).
// Memory (peak_growth_MiB) is the peak of the C++ heap during the measured prune above what was in
// use before it (zlib's own buffers, a few hundred KiB, are not counted).
//
// The default sizes run in well under a minute. The sizing target is a 1 GiB active log and a
// 1 GiB archive: set TORVELIN_PRUNE_BENCH_GIB=1 to add those cases (minutes, and several GiB of
// scratch space and memory). Reports only; run by hand: build/<dir>/bench/prune_bench. The scratch
// folder is under $TMPDIR (default /tmp).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/retention/prune.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace {

using torvelin::base::Time;
using torvelin::tcf::Artifact;
using torvelin::tcf::Event;
using torvelin::tcf::kKindMemory;
using torvelin::tcf::Store;

constexpr std::int64_t kMiB = 1 << 20;

void* Alloc(std::size_t n);
void Free(void* p);

// ---- Peak memory
// ----------------------------------------------------------------------------------

// Bytes held through operator new (by malloc's usable size) and their peak since the last reset.
// The resident set would hide the growth: memory freed by the fixture builder is reused first.
std::atomic<std::int64_t> g_heap{0};
std::atomic<std::int64_t> g_peak{0};

void CountAlloc(void* p) {
  std::int64_t now = g_heap.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                      std::memory_order_relaxed) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* Alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  CountAlloc(p);
  return p;
}

void Free(void* p) {
  if (p == nullptr) return;
  g_heap.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

// Starts a measurement; returns the heap in use.
std::int64_t ResetPeak() {
  std::int64_t now = g_heap.load();
  g_peak.store(now);
  return now;
}

double PeakGrowthMiB(std::int64_t heap_before) {
  return static_cast<double>(g_peak.load() - heap_before) / static_cast<double>(1 << 20);
}

// ---- Fixture data -------------------------------------------------------------------------------

Artifact Record(const std::string& id, const std::string& head) {
  Artifact a = torvelin::bench::FixtureRecord(kKindMemory, id);
  a.HeadEventHash = head;
  a.BranchHeads["main"] = head;
  return a;
}

// Appends one chained canonical line of about payload_bytes to out; returns its hash.
std::string AddLine(std::string& out, const std::string& id, const std::string& parent,
                    std::int64_t seq, std::string_view type, std::size_t payload_bytes,
                    const std::string& branch = "") {
  Event ev;
  ev.EventID = torvelin::tcf::NewID();
  ev.ArtifactID = id;
  ev.Type = std::string(type);
  ev.Timestamp = Time::Unix(1700000000 + seq, 0);
  ev.Provenance = {"device-1", "claude-code", "1.2.3", "0.1.0", ""};
  if (type != torvelin::tcf::kEventTypeFork) {
    ev.Payload = torvelin::tcf::EncodePayload(
                     torvelin::tcf::MemoryPayload{
                         "markdown", std::string(payload_bytes, 'x') + std::to_string(seq)})
                     .value();
  }
  ev.ParentHash = parent;
  ev.Branch = branch;
  ev.Hash = torvelin::tcf::ComputeHash(ev).value();
  out += torvelin::tcf::MarshalEvent(ev).value();
  out += '\n';
  return ev.Hash;
}

using torvelin::bench::WritePlain;

bool MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
  return !ec;
}

constexpr std::size_t kPayloadBytes = 900;  // about 1.2 KiB per line with the envelope

// One artifact with an archive of about archive_mib and an active log of about log_mib whose
// snapshot sits at 90 %, so nine tenths of the log move. With fork, a branch forks at the log's
// first event. Written directly (no per-event append), in a fresh store.
bool BuildLargeArtifact(Store& store, const std::string& root, const std::string& id,
                        std::int64_t log_mib, std::int64_t archive_mib, bool fork) {
  if (store.Init()) return false;
  std::int64_t seq = 0;
  std::string parent;
  std::string buf;
  if (archive_mib > 0) {
    if (!MakeDirs(root + "/events/.compacted/memories")) return false;
    gzFile gz = gzopen((root + "/" + torvelin::tcf::CompactedRel(kKindMemory, id)).c_str(), "wb6");
    if (gz == nullptr) return false;
    std::int64_t total = 0;
    while (total < archive_mib * kMiB) {
      buf.clear();
      for (int i = 0; i < 256; ++i) {
        ++seq;
        parent = AddLine(buf, id, parent, seq, seq == 1 ? "create" : "update", kPayloadBytes);
      }
      total += static_cast<std::int64_t>(buf.size());
      if (gzwrite(gz, buf.data(), static_cast<unsigned>(buf.size())) <= 0) return false;
    }
    if (gzclose(gz) != Z_OK) return false;
    ::chmod((root + "/" + torvelin::tcf::CompactedRel(kKindMemory, id)).c_str(), 0600);
  }
  buf.clear();
  std::string first;
  const std::int64_t target = log_mib * kMiB;
  bool snapped = false;
  while (static_cast<std::int64_t>(buf.size()) < target) {
    bool snap = !snapped && static_cast<std::int64_t>(buf.size()) >= target * 9 / 10;
    snapped = snapped || snap;
    parent = AddLine(buf, id, parent, ++seq,
                     snap ? "snapshot" : (parent.empty() ? "create" : "update"), kPayloadBytes);
    if (first.empty()) first = parent;
  }
  if (!snapped) parent = AddLine(buf, id, parent, ++seq, "snapshot", kPayloadBytes);
  const std::string main_head = parent;
  Artifact rec = Record(id, main_head);
  if (fork) {
    std::string head = AddLine(buf, id, first, ++seq, "fork", 0, "b1");
    rec.BranchHeads["b1"] = head;
  }
  if (!MakeDirs(root + "/events/memories")) return false;
  if (!WritePlain(root + "/" + torvelin::tcf::EventsRel(kKindMemory, id), buf)) return false;
  return !store.WriteArtifact(rec);
}

// ---- Benchmarks ---------------------------------------------------------------------------------

// Args: active log MiB, archive MiB, fork (0/1).
void BM_PruneLargeLog(benchmark::State& state) {
  const std::int64_t log_mib = state.range(0);
  const std::int64_t archive_mib = state.range(1);
  const bool fork = state.range(2) != 0;
  double peak = 0;
  std::int64_t moved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    torvelin::bench::Scratch dir;
    const std::string root = dir.path() + "/store";
    Store store(root);
    const std::string id = torvelin::tcf::NewID();
    if (!BuildLargeArtifact(store, root, id, log_mib, archive_mib, fork)) {
      state.SkipWithError("fixture failed");
      return;
    }
    const std::int64_t heap = ResetPeak();
    state.ResumeTiming();
    auto res = torvelin::retention::PruneArtifact(torvelin::base::Background(), store, kKindMemory,
                                                  id, Time());
    state.PauseTiming();
    peak = PeakGrowthMiB(heap);
    if (!res || res->Moved == 0) {
      state.SkipWithError(res ? "nothing moved" : res.error().Message().c_str());
      return;
    }
    moved = res->Moved;
    state.ResumeTiming();
  }
  state.counters["log_MiB"] = static_cast<double>(log_mib);
  state.counters["archive_MiB"] = static_cast<double>(archive_mib);
  state.counters["peak_growth_MiB"] = peak;
  state.counters["moved"] = static_cast<double>(moved);
  state.SetBytesProcessed(state.iterations() * (log_mib + archive_mib) * kMiB);
}

void LargeLogSizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t archive : {0, 16, 64, 256}) b->Args({32, archive, 0});
  for (std::int64_t archive : {16, 64, 256}) b->Args({32, archive, 1});
  if (const char* gib = std::getenv("TORVELIN_PRUNE_BENCH_GIB"); gib != nullptr && *gib == '1') {
    b->Args({1024, 1024, 0});
    b->Args({1024, 1024, 1});
  }
}
BENCHMARK(BM_PruneLargeLog)
    ->Apply(LargeLogSizes)
    ->ArgNames({"log_mib", "archive_mib", "fork"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A retention pass: PruneArtifact over n artifacts of 12 events (snapshot at the 11th).
void BM_PrunePassManyArtifacts(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    torvelin::bench::Scratch dir;
    const std::string root = dir.path() + "/store";
    Store store(root);
    if (store.Init() || !MakeDirs(root + "/events/memories")) {
      state.SkipWithError("store setup failed");
      return;
    }
    std::vector<std::string> ids;
    for (int a = 0; a < n; ++a) {
      const std::string id = torvelin::tcf::NewID();
      std::string buf, parent;
      for (int i = 0; i < 12; ++i) {
        parent = AddLine(buf, id, parent, i + 1,
                         i == 0 ? "create" : (i == 10 ? "snapshot" : "update"), 400);
      }
      if (!WritePlain(root + "/" + torvelin::tcf::EventsRel(kKindMemory, id), buf) ||
          store.WriteArtifact(Record(id, parent))) {
        state.SkipWithError("fixture failed");
        return;
      }
      ids.push_back(id);
    }
    const std::int64_t heap = ResetPeak();
    state.ResumeTiming();
    for (const std::string& id : ids) {
      auto res = torvelin::retention::PruneArtifact(torvelin::base::Background(), store,
                                                    kKindMemory, id, Time());
      if (!res || res->Moved != 10) {
        state.SkipWithError("prune failed");
        return;
      }
    }
    state.PauseTiming();
    peak = PeakGrowthMiB(heap);
    state.ResumeTiming();
  }
  state.counters["peak_growth_MiB"] = peak;
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PrunePassManyArtifacts)
    ->Arg(250)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

void* operator new(std::size_t n) { return Alloc(n); }
void* operator new[](std::size_t n) { return Alloc(n); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
