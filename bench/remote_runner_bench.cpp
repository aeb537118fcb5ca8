// Relay calls through the remote runner and its plug-in double: 1,000 calls, 8 calling tasks at a
// time, reported as the p50 and p99 latency of one call, beside the anchor from the same run: the
// same round trips of one line through a bare pipe echo (cat). The runner here launches the
// double by its digest without a signed release (the verification is not what is measured).
// Reports only.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/file_util.h"
#include "internal/base/hash.h"
#include "internal/platform/process.h"
#include "internal/remote/assembly/plugin_host_parts.h"
#include "internal/remote/assembly/remote_runner.h"

namespace torvelin::remote::assembly {
namespace {

constexpr int kCalls = 1000;
constexpr int kTasks = 8;

using Clock = std::chrono::steady_clock;

// Runs call kCalls times from kTasks tasks; the latencies in microseconds, sorted.
template <class Fn>
std::vector<double> Latencies(Fn&& call) {
  std::vector<double> all;
  std::mutex mu;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&] {
      std::vector<double> mine;
      for (int i = 0; i < kCalls / kTasks; ++i) {
        const auto start = Clock::now();
        call();
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      std::lock_guard lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : tasks) t.join();
  std::sort(all.begin(), all.end());
  return all;
}

void Report(benchmark::State& state, const std::vector<double>& l) {
  if (l.empty()) return;
  state.counters["p50_us"] = l[l.size() / 2];
  state.counters["p99_us"] = l[l.size() * 99 / 100];
}

// A runner whose verification accepts the double by its digest, with both required capabilities.
std::unique_ptr<RemoteRunner> ConnectedRunner(const std::string& relay) {
  auto data = base::ReadFile(TV_FAKEREMOTE);
  if (!data) return nullptr;
  plugin::remotemanifest::VerifiedRemotePlugin host;
  host.Manifest.BinarySHA256 = base::Sha256Sum(*data);
  host.Manifest.Capabilities = {"inbound_ack_v2", "trust_protocol_v1"};
  daemon::VerifiedRemotePlugin v;
  v.BinarySHA256 = base::Sha256Hex(*data);
  v.Verification = std::make_shared<const HostVerification>(host);
  RemoteRunnerSettings s;
  s.Executable = TV_FAKEREMOTE;
  s.DeviceID = "bench";
  s.PluginVerifier = [v](const std::string&) { return v; };
  s.VerifyPinned = [](const std::string&, const daemon::VerifiedRemotePlugin&) {
    return base::Error();
  };
  s.Prepare = [](const base::Context& ctx, const std::string& exe,
                 const std::vector<std::string>& args,
                 const std::string& sha) { return PrepareRemotePluginLaunch(ctx, exe, args, sha); };
  s.Environment = {"TORVELIN_FAKEREMOTE_RELAY=" + relay, "TORVELIN_FAKEREMOTE_DELIVERY=none"};
  auto r = std::make_unique<RemoteRunner>(std::move(s));
  r->Start(base::Background());
  for (int i = 0; i < 2000 && !r->EnvelopeCaps(base::Background()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return r;
}

void BM_RunnerCalls(benchmark::State& state) {
  bench::Scratch relay;
  auto r = ConnectedRunner(relay.path());
  if (r == nullptr || !r->EnvelopeCaps(base::Background())) {
    state.SkipWithError("the double did not connect");
    return;
  }
  std::vector<double> l;
  for (auto _ : state) {
    l = Latencies([&] { (void)r->EnvelopeCaps(base::Background()); });
  }
  Report(state, l);
  (void)r->Stop(base::Background());
}
BENCHMARK(BM_RunnerCalls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The anchor: one line written to cat and read back, the pipe taken by one task at a time.
void BM_BarePipeEcho(benchmark::State& state) {
  auto in = platform::MakePipe();
  auto out = platform::MakePipe();
  if (!in || !out) {
    state.SkipWithError("pipe");
    return;
  }
  auto child = platform::StartChild("/bin/cat", {"cat"}, {}, in->Read.get(), out->Write.get(), -1);
  in->Read.Reset();
  out->Write.Reset();
  if (!child) {
    state.SkipWithError("cat");
    return;
  }
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"remote.envelope_caps"})"
                           "\n";
  std::mutex mu;
  std::vector<double> l;
  for (auto _ : state) {
    l = Latencies([&] {
      std::lock_guard lock(mu);
      (void)platform::WritePipe(in->Write.get(), line);
      std::string got;
      char buf[256];
      while (got.size() < line.size()) {
        const ssize_t n = ::read(out->Read.get(), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    });
  }
  Report(state, l);
  in->Write.Reset();
  (void)child->Wait();
}
BENCHMARK(BM_BarePipeEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace torvelin::remote::assembly
