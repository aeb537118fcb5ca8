// The generation activation's pass after a roster renewal, against the remote plug-in double.
//
// Every renewal changes the publication plan's digest, and the pass then submits every object of
// the chain again before it activates. BM_PassAfterRenewal/<steps> runs that pass for account
// chains of 10, 100 and 1,000 roster steps (three devices, this device the one authority needed):
// "relay_calls" per pass (and "submits" of them), wall time per pass.
// BM_PublicationSnapshot/<steps> is the chain store's share (the whole chain read and verified);
// BM_RelayRoundTrip one call to the double (remote.status), and BM_WriteFsyncAnchor a bare write
// and fsync of 128 bytes, both from the same run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "internal/base/clock.h"
#include "internal/identity/chain_store_internal.h"
#include "internal/identity/codec.h"
#include "internal/remote/trust/generationactivation/activation_test_util.h"
#include "internal/remote/trust/generationactivation/coordinator.h"
#include "internal/remote/trust/generationactivation/double_transport_test_util.h"

namespace {

namespace base = torvelin::base;
namespace bench = torvelin::bench;
namespace ga = torvelin::remote::trust::generationactivation;
namespace identity = torvelin::identity;

// An account scope whose chain.cbor holds steps rosters (written directly, as the chain store
// would), its security epoch, and a relay that has seen one activation of it.
struct Fixture {
  bench::Scratch scratch;
  base::FakeClock clock{base::Time::Unix(ga::kTestNow, 0)};
  identity::TestChain chain = identity::MakeTestChain(3, ga::kTestNow, 1);
  identity::ChainState file;
  identity::RosterHash previous{};
  std::string dir, relay;
  std::unique_ptr<identity::ChainStore> store;
  ga::SecurityEpochState epoch;

  explicit Fixture(size_t steps) {
    dir = scratch.path() + "/identity/account";
    relay = scratch.path() + "/relay";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(relay);
    ::chmod((scratch.path() + "/identity").c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
    file = identity::TestChainFile(chain, steps);
    previous = *identity::HashRoster(file.Steps.back().Roster);
    Write();
    store = std::make_unique<identity::ChainStore>(dir + "/chain.cbor", &clock);
    epoch = {.Version = 1,
             .ScopeType = "account",
             .ScopeID = std::string(identity::kTestScope),
             .RosterHash = previous,
             .AccessGeneration = chain.Genesis.Manifest.AccessGeneration,
             .AccessSetHash = chain.Genesis.Manifest.AccessSetHash,
             .KeyMode = "recipient-wrap-v2",
             .CoordinatorGeneration = 1};
    epoch.BarrierID.fill(1);
    epoch.TreeHeadDigest.fill(2);
  }

  void Write() {
    const std::vector<uint8_t> bytes = *identity::Encode(file);
    bench::WritePlain(dir + "/chain.cbor",
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // A renewal: one more roster, and the security epoch that follows it.
  void Renew() {
    previous = identity::AppendTestRenewal(file, chain);
    Write();
    epoch.RosterHash = previous;
  }
};

base::Error Pass(Fixture& f, ga::ProxyTransport& transport) {
  ga::FixedIdentity source(ga::IdentityOf(f.chain.Devices[0]));
  ga::FileStateStoreAdapter state(f.dir + "/generation-activation.json");
  ga::Coordinator c;
  c.Chain = f.store.get();
  c.SecurityEpoch = f.epoch;
  c.StreamEpoch = std::string(torvelin::fakeremote::kStreamEpoch);
  c.DeviceID = f.chain.Devices[0].ID;
  c.Identity = &source;
  c.State = &state;
  c.Transport = &transport;
  c.Now = [&f] { return f.clock.Now(); };
  return c.RunOnce(base::Background());
}

void BM_PassAfterRenewal(benchmark::State& state) {
  Fixture f(static_cast<size_t>(state.range(0)));
  auto conn = ga::ConnectDouble(TV_FAKEREMOTE, f.relay, f.chain.Devices[0].ID);
  if (!conn) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  ga::ProxyTransport transport(*conn->Proxy);
  if (base::Error err = Pass(f, transport)) {  // the first activation, not measured
    state.SkipWithError(err.Message().c_str());
    return;
  }
  int calls = 0, submits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.Renew();
    transport.Calls.clear();
    transport.Total = 0;
    state.ResumeTiming();
    if (base::Error err = Pass(f, transport)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    calls += transport.Total;
    submits += transport.Calls["submit"];
  }
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["relay_calls"] = calls / n;
  state.counters["submits"] = submits / n;
  (void)conn->Proxy->Shutdown(base::Background());
}
BENCHMARK(BM_PassAfterRenewal)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_PublicationSnapshot(benchmark::State& state) {
  Fixture f(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto snap = f.store->PublicationSnapshot(f.clock.Now());
    if (!snap) {
      state.SkipWithError(snap.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_PublicationSnapshot)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RelayRoundTrip(benchmark::State& state) {
  bench::Scratch scratch;
  auto conn = ga::ConnectDouble(TV_FAKEREMOTE, scratch.path(), "dev-000");
  if (!conn) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto st = conn->Proxy->Status(base::Background());
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  (void)conn->Proxy->Shutdown(base::Background());
}
BENCHMARK(BM_RelayRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WriteFsyncAnchor(benchmark::State& state) {
  bench::Scratch scratch;
  const std::string data(128, 'x');
  for (auto _ : state) {
    int fd = ::open((scratch.path() + "/anchor").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    benchmark::DoNotOptimize(::write(fd, data.data(), data.size()));
    ::fsync(fd);
    ::close(fd);
  }
}
BENCHMARK(BM_WriteFsyncAnchor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
