// The remote proxy against the remote plug-in double (a child process on pipes): round trips per
// second with 1 and 16 calling tasks, and the throughput of pushed deliveries of one 4 MiB event
// each, from the double's pipe through the intake and the worker to the handler. The anchor is a
// bare pipe copy of the same bytes, in the same run: only ratios between the two hold on a shared
// machine. Reports only.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "bench/bench_util.h"
#include "internal/plugin/proxy/remote_proxy.h"
#include "testing/fakeremote/fakeremote.h"

namespace torvelin::plugin::proxy {
namespace {

constexpr size_t kEventBytes = 4u << 20;
constexpr int kDeliveries = 64;

// One connection shared by the round-trip runs.
RemoteProxy* SharedProxy() {
  static bench::Scratch* relay = new bench::Scratch();
  static RemoteProxy* proxy = [] {
    fakeremote::Options opts;
    opts.relay = relay->path();
    auto stream = fakeremote::Start(TV_FAKEREMOTE, opts);
    if (!stream) return static_cast<RemoteProxy*>(nullptr);
    auto p = OpenRemote(base::Background(), *stream, "bench", "bench");
    return p ? p->release() : nullptr;
  }();
  return proxy;
}

void BM_RoundTrip(benchmark::State& state) {
  RemoteProxy* p = SharedProxy();
  if (p == nullptr) {
    state.SkipWithError("the double did not start");
    return;
  }
  for (auto _ : state) {
    auto r = p->EnvelopeCaps(base::Background());
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RoundTrip)->Threads(1)->Threads(16)->UseRealTime();

// kDeliveries deliveries of one 4 MiB event, eight unanswered at a time.
void BM_Deliveries4MiB(benchmark::State& state) {
  bench::Scratch relay;
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fakeremote::Options opts;
    opts.relay = relay.path();
    opts.delivery = "none";
    opts.flood = std::to_string(kDeliveries) + ":" + std::to_string(kEventBytes) + ":8";
    std::mutex mu;
    std::condition_variable cv;
    int got = 0;
    state.ResumeTiming();
    auto stream = fakeremote::Start(TV_FAKEREMOTE, opts);
    if (!stream) {
      state.SkipWithError("the double did not start");
      return;
    }
    auto p = OpenRemote(base::Background(), *stream, "bench", "bench");
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    (*p)->OnInboundV2([&](const proto::RemoteInboundDeliveryV2& d) {
      std::lock_guard lock(mu);
      bytes += static_cast<int64_t>(d.Events[0].Bytes.Bytes.size());
      ++got;
      cv.notify_all();
      proto::RemoteInboundAckV2 ack;
      ack.DeliveryID = d.DeliveryID;
      return ack;
    });
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return got == kDeliveries; })) {
      state.SkipWithError("deliveries missing");
    }
    lock.unlock();
    p->reset();
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Deliveries4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the same number of bytes through a bare pipe, one writer thread, 64 KiB reads.
void BM_BarePipeCopy(benchmark::State& state) {
  const std::string chunk(kEventBytes, 'f');
  int64_t bytes = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    std::thread writer([&] {
      for (int i = 0; i < kDeliveries; ++i) {
        std::string_view rest = chunk;
        while (!rest.empty()) {
          ssize_t n = ::write(fds[1], rest.data(), rest.size());
          if (n <= 0) break;
          rest.remove_prefix(static_cast<size_t>(n));
        }
      }
      ::close(fds[1]);
    });
    std::string buf(64 << 10, '\0');
    for (;;) {
      ssize_t n = ::read(fds[0], buf.data(), buf.size());
      if (n <= 0) break;
      bytes += n;
    }
    writer.join();
    ::close(fds[0]);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_BarePipeCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace torvelin::plugin::proxy
