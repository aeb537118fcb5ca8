// The remote publisher from PublishOutbound to settled (the outbox entry removed), with a relay
// that answers every event at once, beside its floor from the same run:
//   - the anchor: a bare atomic write of one entry-sized file (write, fsync, rename, folder fsync),
//     which every accepted event pays once for its outbox entry;
//   - a burst: events handed over back to back, in batches of four; events per second;
//   - single events spaced wider than the 100 ms gathering window: the delay of each from
//     PublishOutbound to its settlement, p50 and p99 (the target: p50 within the window + 20 ms).
// Reports only; run by hand: build/<dir>/bench/publisher_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/remote/outbound/publisher.h"

namespace {

using namespace torvelin;                    // NOLINT
using namespace torvelin::remote::outbound;  // NOLINT
using torvelin::bench::RunPlainReplaceAnchor;
using torvelin::bench::Scratch;
using Clock = std::chrono::steady_clock;

// Accepts every event at once.
class InstantRelay final : public RemotePublishClient {
 public:
  base::Result<plugin::proto::RemotePublishResult> Publish(
      const base::Context&, const std::vector<plugin::proto::RemoteEvent>& events) override {
    plugin::proto::RemotePublishResult r;
    for (const auto& e : events) {
      plugin::proto::RemotePublishOutcome o;
      o.EventID = e.EventID;
      o.Accepted = true;
      r.Outcomes.push_back(std::move(o));
    }
    return r;
  }
};

remote::bridge::OutboundEvent Event(const std::string& id) {
  remote::bridge::OutboundEvent e;
  e.NamespaceID = "ns-1";
  e.ArtifactID = "artifact-" + id;
  e.EventID = id;
  e.EventHash = std::string(64, 'a');
  e.ParentHash = std::string(64, 'b');
  e.Kind = "memory";
  e.Type = "update";
  e.Timestamp = base::Time::Unix(1704067200, 0);
  e.Bytes = R"({"ct":")" + std::string(512, 'x') + R"("})";
  e.Origin = "device-1";
  e.Lane = "live";
  return e;
}

// Settlement times, in order (one pump settles events in the order it took them).
struct Settled {
  std::mutex Mu;
  std::condition_variable Cv;
  std::vector<Clock::time_point> At;

  void Install() {
    testing::SetPublisherStepHook([this](std::string_view step) {
      if (step != "publish-settled") return;
      std::lock_guard l(Mu);
      At.push_back(Clock::now());
      Cv.notify_all();
    });
  }
  bool WaitFor(size_t n) {
    std::unique_lock l(Mu);
    return Cv.wait_for(l, std::chrono::seconds(60), [&] { return At.size() >= n; });
  }
};

// A publisher with its tasks over an outbox in a scratch folder, the relay answering at once, and
// its settlements timed.
struct Run {
  Scratch Dir;
  InstantRelay Relay;
  Settled At;
  std::unique_ptr<RemotePublishAdapter> P;

  Run() {
    At.Install();
    RemotePublishAdapterOptions o;
    o.Client = &Relay;
    o.OutboxRoot = Dir.path() + "/state/outbox";
    P = std::make_unique<RemotePublishAdapter>(base::Background(), o);
  }
  ~Run() {
    P->Close();
    testing::SetPublisherStepHook(nullptr);
  }
};

void BM_AnchorAtomicWrite(benchmark::State& state) {
  OutboxEntry entry{2, 0, base::Time::Unix(1704067200, 0), ToRemoteEvent(Event("anchor")), {}};
  RunPlainReplaceAnchor(state, *base::EncodeJson(entry));
}
BENCHMARK(BM_AnchorAtomicWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BurstToSettled(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  int64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto run = std::make_unique<Run>();
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) run->P->PublishOutbound(Event("e" + std::to_string(total + i)));
    if (!run->At.WaitFor(static_cast<size_t>(n))) state.SkipWithError("not settled");
    state.PauseTiming();
    run.reset();
    total += n;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_BurstToSettled)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SpacedDelay(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Run run;
    std::vector<Clock::time_point> handed;
    for (int i = 0; i < n; ++i) {
      handed.push_back(Clock::now());
      run.P->PublishOutbound(Event("s" + std::to_string(i)));
      if (!run.At.WaitFor(static_cast<size_t>(i + 1))) state.SkipWithError("not settled");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      ms.push_back(std::chrono::duration<double, std::milli>(run.At.At[i] - handed[i]).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}
BENCHMARK(BM_SpacedDelay)->Arg(40)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
