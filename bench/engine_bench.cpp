// The sync engine's import road under a burst: 10,000 small files written at once into a
// watched tree, timed until every one is imported and announced (artifact.synced), next to the
// anchor of the same run: the store's bare rate of the work one import commits (a new record
// and its first event, appended one after another, as the engine's single large-import slot
// does). Reports only; run by hand: build/<dir>/bench/engine_bench. The scratch folder is under
// $TMPDIR (default /tmp): point TMPDIR at the disk to measure.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/clock.h"
#include "internal/sync/fake_adapter_test_util.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace {

using namespace torvelin;
using torvelin::bench::Scratch;

constexpr int kFiles = 10000;
constexpr int kFolders = 100;

class CountingPublisher : public syncd::EventPublisher {
 public:
  void Publish(const std::string& topic, const base::JsonValue&) override {
    if (topic != "artifact.synced") return;
    std::lock_guard lock(mu_);
    if (++synced_ >= target_) cv_.notify_all();
  }
  bool WaitAll(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return synced_ >= target_; });
  }
  int Synced() {
    std::lock_guard lock(mu_);
    return synced_;
  }
  int target_ = kFiles;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int synced_ = 0;
};

// The anchor: what each import commits, done directly on the store, one after another.
void BM_StoreCreateAndAppendAnchor(benchmark::State& state) {
  Scratch scratch;
  tcf::Store store(scratch.path() + "/store");
  if (store.Init()) {
    state.SkipWithError("store init failed");
    return;
  }
  int seq = 0;
  for (auto _ : state) {
    std::string id = tcf::NewID();
    tcf::Artifact a = torvelin::bench::FixtureRecord(tcf::kKindMemory, id);
    a.SourcePath = scratch.path() + "/f" + std::to_string(seq) + ".md";
    tcf::Event ev;
    ev.EventID = tcf::NewID();
    ev.ArtifactID = id;
    ev.Type = tcf::kEventTypeCreate;
    ev.Timestamp = base::Time::Unix(1700000000 + ++seq, 0);
    ev.Provenance = {"dev-1", "bench", "1", "0.0.1", ""};
    ev.Payload = tcf::EncodePayload(tcf::MemoryPayload{"markdown", "note " + std::to_string(seq)})
                     .value();
    if (store.WriteArtifact(a) || store.AppendEvent(tcf::kKindMemory, ev)) {
      state.SkipWithError("store write failed");
      return;
    }
  }
  state.counters["imports/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreCreateAndAppendAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 files written at once into a recursively watched tree of 100 folders; the time until
// every file is imported. The quiet period is 100 ms.
void BM_EngineBurstImport(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    std::string tree = scratch.path() + "/tree";
    mkdir(tree.c_str(), 0700);
    for (int d = 0; d < kFolders; ++d) mkdir((tree + "/d" + std::to_string(d)).c_str(), 0700);
    tcf::Store store(scratch.path() + "/store");
    if (store.Init()) {
      state.SkipWithError("store init failed");
      return;
    }
    auto ad = std::make_shared<syncd::testutil::FakeAdapter>("bench", base::RealClock());
    ad->ClaimAny = true;
    CountingPublisher events;
    syncd::Config cfg;
    cfg.Dir = tree;
    cfg.Recursive = true;
    cfg.Store = &store;
    cfg.Adapters = {ad};
    cfg.Events = &events;
    cfg.QuietPeriod = std::chrono::milliseconds(100);
    auto engine = syncd::Orchestrator::NewOrchestrator(cfg);
    if (!engine) {
      state.SkipWithError(engine.error().Message().c_str());
      return;
    }
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread run([&, ctx = ctx] { (*engine)->Run(ctx); });
    std::vector<std::string> ids(kFiles);
    for (auto& id : ids) id = tcf::NewID();
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFiles; ++i) {
      std::string p = tree + "/d" + std::to_string(i % kFolders) + "/n" + std::to_string(i) + ".md";
      (void)torvelin::bench::WritePlain(p, ids[i] + "|note " + std::to_string(i));
    }
    bool all = events.WaitAll(std::chrono::seconds(600));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.PauseTiming();
    state.counters["files"] = kFiles;
    state.counters["imported"] = events.Synced();
    state.counters["seconds_to_all_imported"] = secs;
    state.counters["imports/s"] = events.Synced() / secs;
    if (!all) state.SkipWithError("not every file was imported within 600 s");
    cancel();
    run.join();
    (void)(*engine)->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EngineBurstImport)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
