// Conversation folding and its cache, for a 10,000-turn conversation:
//   - the pure fold of one full state, and of one turn followed by 9,999 one-turn deltas, with the
//     peak of heap bytes live during one fold (counter peak_heap_MiB);
//   - the store-level read: a cold fold from the log (fresh Store, empty cache; copied, and
//     shared) next to its anchor, the whole log read and decoded once; a cache hit (copied, and
//     shared) next to its anchor, one read and decode of the record file;
//   - the legacy repair's supersequence at its largest allowed table.
// Reports only; nothing here passes or fails.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/json_record.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/conversation/legacy_repair.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

// ---- Heap accounting: live bytes and their peak, for the whole program
// ----------------------------

namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* Track(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  int64_t live = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                 static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void Untrack(void* p) {
  if (p != nullptr) g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return Track(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return Track(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, std::align_val_t a) {
  return Track(std::aligned_alloc(
      static_cast<std::size_t>(a),
      (n + static_cast<std::size_t>(a) - 1) & ~(static_cast<std::size_t>(a) - 1)));
}
void operator delete(void* p) noexcept { Untrack(p); }
void operator delete[](void* p) noexcept { Untrack(p); }
void operator delete(void* p, std::size_t) noexcept { Untrack(p); }
void operator delete[](void* p, std::size_t) noexcept { Untrack(p); }
void operator delete(void* p, std::align_val_t) noexcept { Untrack(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Untrack(p); }

namespace {

namespace tcf = torvelin::tcf;
using torvelin::base::RawJSON;
using torvelin::base::Time;

constexpr int kTurns = 10000;

tcf::ConversationEvent Turn(int i) { return torvelin::bench::ConversationTurn(i); }

RawJSON Payload(const char* format, int from, int to) {
  tcf::ConversationPayload p;
  p.Format = format;
  for (int i = from; i < to; ++i) p.Events.push_back(Turn(i));
  return *tcf::EncodePayload(p);
}

tcf::Event EventWith(const char* type, RawJSON payload, int seq) {
  tcf::Event e;
  e.EventID = tcf::NewID();
  e.ArtifactID = "01890a5d-ac96-774b-bcce-b302099a8058";
  e.Type = type;
  e.Timestamp = Time::Unix(1700000000 + seq, 0);
  e.Provenance = {"device-1", "claude-code", "1.2.3", "0.1.0", ""};
  e.Payload = std::move(payload);
  return e;
}

std::vector<tcf::Event> FullLog() {
  return {EventWith("create", Payload(tcf::kFormatConversationV1, 0, kTurns), 0)};
}

std::vector<tcf::Event> DeltaLog() {
  std::vector<tcf::Event> log = {EventWith("create", Payload(tcf::kFormatConversationV1, 0, 1), 0)};
  for (int i = 1; i < kTurns; ++i) {
    log.push_back(EventWith("update", Payload(tcf::kFormatConversationDeltaV1, i, i + 1), i));
  }
  return log;
}

void RunFold(benchmark::State& state, const std::vector<tcf::Event>& log) {
  int64_t bytes = 0;
  for (const auto& e : log) bytes += static_cast<int64_t>(e.Payload.Bytes.size());
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t before = g_live.load();
    g_peak.store(before);
    auto folded = tcf::MaterializedConversationPayload(log);
    benchmark::DoNotOptimize(folded);
    if (!folded || folded->Payload.Events.size() != kTurns) state.SkipWithError("fold failed");
    peak = std::max(peak, g_peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["log_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

void BM_FoldFullState(benchmark::State& state) { RunFold(state, FullLog()); }
BENCHMARK(BM_FoldFullState)->Unit(benchmark::kMillisecond);

void BM_FoldDeltas(benchmark::State& state) { RunFold(state, DeltaLog()); }
BENCHMARK(BM_FoldDeltas)->Unit(benchmark::kMillisecond);

// A store with one conversation of kTurns turns, appended as one full state (range 0 = 0) or as
// a full state of one turn and deltas (range 0 = 1), in a temporary directory.
class ConversationStore {
 public:
  explicit ConversationStore(bool deltas) {
    store_ = std::make_unique<tcf::Store>(dir_.path() + "/store");
    ok_ = !dir_.path().empty() && !store_->Init();
    tcf::Artifact a;
    a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
    a.ArtifactID = id_ = tcf::NewID();
    a.Kind = tcf::kKindConversation;
    a.Scope = tcf::kScopeGlobal;
    a.Name = "bench";
    ok_ = ok_ && !store_->WriteArtifact(a);
    std::vector<tcf::Event> log = deltas ? DeltaLog() : FullLog();
    std::string parent;
    for (tcf::Event& e : log) {
      e.ArtifactID = id_;
      e.ParentHash = parent;
      parent = *tcf::ComputeHash(e);
      ok_ = ok_ && !store_->AppendEvent(tcf::kKindConversation, e);
    }
  }

  bool ok() const { return ok_; }
  const std::string& root() const { return dir_.path(); }
  tcf::Store& store() { return *store_; }
  const std::string& id() const { return id_; }

 private:
  torvelin::bench::Scratch dir_;
  std::string id_;
  std::unique_ptr<tcf::Store> store_;
  bool ok_ = false;
};

// The anchor of the cold fold: the log read and every line decoded once, nothing folded.
void BM_DecodeWholeLog(benchmark::State& state) {
  ConversationStore fixture(state.range(0) == 1);
  if (!fixture.ok()) state.SkipWithError("setup failed");
  const std::string path = fixture.root() + "/store/" + tcf::EventsRel(tcf::kKindConversation,
                                                                       fixture.id());
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
      tcf::Event e;
      if (torvelin::base::DecodeJson(line, &e)) state.SkipWithError("decode failed");
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DecodeWholeLog)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreFoldCold(benchmark::State& state) {
  ConversationStore fixture(state.range(0) == 1);
  if (!fixture.ok()) state.SkipWithError("setup failed");
  for (auto _ : state) {
    tcf::Store fresh(fixture.root() + "/store");
    auto head = MaterializedConversationHeadFromStore(fresh, fixture.id());
    if (!head || !head->Found) state.SkipWithError("fold failed");
    benchmark::DoNotOptimize(head);
  }
}
BENCHMARK(BM_StoreFoldCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same cold read through the shared form: no copy of the fold for the caller.
void BM_StoreFoldColdShared(benchmark::State& state) {
  ConversationStore fixture(state.range(0) == 1);
  if (!fixture.ok()) state.SkipWithError("setup failed");
  for (auto _ : state) {
    tcf::Store fresh(fixture.root() + "/store");
    auto head = SharedMaterializedConversationHeadFromStore(fresh, fixture.id());
    if (!head || !head->Found) state.SkipWithError("fold failed");
    benchmark::DoNotOptimize(head);
  }
}
BENCHMARK(BM_StoreFoldColdShared)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreCacheHit(benchmark::State& state) {
  ConversationStore fixture(false);
  if (!fixture.ok()) state.SkipWithError("setup failed");
  (void)MaterializedConversationHeadFromStore(fixture.store(), fixture.id());  // fills the cache
  for (auto _ : state) {
    auto head = MaterializedConversationHeadFromStore(fixture.store(), fixture.id());
    if (!head || !head->Found) state.SkipWithError("hit failed");
    benchmark::DoNotOptimize(head);
  }
}
BENCHMARK(BM_StoreCacheHit)->Unit(benchmark::kMillisecond)->UseRealTime();

// A hit that shares the cached fold instead of copying it.
void BM_StoreCacheHitShared(benchmark::State& state) {
  ConversationStore fixture(false);
  if (!fixture.ok()) state.SkipWithError("setup failed");
  (void)SharedMaterializedConversationHeadFromStore(fixture.store(), fixture.id());
  for (auto _ : state) {
    auto head = SharedMaterializedConversationHeadFromStore(fixture.store(), fixture.id());
    if (!head || !head->Found) state.SkipWithError("hit failed");
    benchmark::DoNotOptimize(head);
  }
}
BENCHMARK(BM_StoreCacheHitShared)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The anchor of a hit: the record file read and decoded, nothing else.
void BM_RecordRead(benchmark::State& state) {
  ConversationStore fixture(false);
  if (!fixture.ok()) state.SkipWithError("setup failed");
  const std::string path = fixture.root() + "/store/" + tcf::ArtifactRel(tcf::kKindConversation,
                                                                         fixture.id());
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tcf::Artifact a;
    if (torvelin::base::DecodeJson(data, &a)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_RecordRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Two lists that share nothing, at the largest table the repair builds (8192 x 8192).
void BM_LegacySupersequenceAtBound(benchmark::State& state) {
  std::vector<tcf::ConversationEvent> a, b;
  for (int i = 0; i < 8192; ++i) {
    a.push_back(Turn(2 * i));
    b.push_back(Turn(2 * i + 1));
  }
  for (auto _ : state) {
    const int64_t before = g_live.load();
    g_peak.store(before);
    auto out = tcf::ShortestCommonConversationSupersequence(a, b);
    if (!out) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out);
    state.counters["peak_heap_MiB"] = static_cast<double>(g_peak.load() - before) / (1 << 20);
  }
}
BENCHMARK(BM_LegacySupersequenceAtBound)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
