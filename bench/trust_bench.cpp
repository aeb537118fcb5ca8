// The trust layer's costs on the sync path.
//
// - BM_TransitionUnderLeases: how long a security-epoch transition waits for its scope's write
//   lock while four publishers keep overlapping 10 ms leases open ("wait_ms"), and
//   BM_WriterWaitSharedMutex the same stream over a reader-preferring std::shared_mutex (capped at
//   one second: a writer that is still out then reports the cap).
// - BM_RosterProviderCurrent/<steps>: one call of the verified roster provider (the whole chain
//   read and verified, the epoch record read) for chains of 1, 100 and 1,024 steps of three
//   devices, from 1 and 8 threads; BM_Sha256ChainFile/<steps> hashes the same chain file's bytes
//   (the anchor, and the cost of the cache key a cached provider would need).
// - BM_DeviceKeyIdentity: calls of the device key provider's Identity (two audited secret reads
//   each) and the secret audit log's growth per 10,000 calls ("audit_bytes_per_10k").
// - BM_WriteFsyncAnchor: a bare write and fsync of a 128-byte file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/clock.h"
#include "internal/base/hash.h"
#include "internal/identity/chain_store_internal.h"
#include "internal/identity/chain_test_util.h"
#include "internal/identity/codec.h"
#include "internal/keys/device_identity.h"
#include "internal/remote/trust/services/device_keys.h"
#include "internal/remote/trust/services/roster_provider.h"
#include "internal/secrets/store.h"
#include "internal/securityepoch/coordinator.h"

namespace {

namespace base = torvelin::base;
namespace identity = torvelin::identity;
namespace securityepoch = torvelin::securityepoch;
namespace services = torvelin::remote::trust::services;
namespace keys = torvelin::keys;
namespace bench = torvelin::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

securityepoch::SecurityEpoch Epoch(uint64_t generation) {
  securityepoch::SecurityEpoch e{.CoordinatorGeneration = generation,
                                 .AccessGeneration = 1,
                                 .KeyMode = std::string(securityepoch::kKeyModeRecipientWrapV2)};
  e.AccessSetHash.fill(1);
  e.BarrierID.fill(2);
  return e;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Four publishers, each starting 3 ms after the previous one, keep taking the lease of the
// current generation and holding it 10 ms, so the scope is never free of readers.
void BM_TransitionUnderLeases(benchmark::State& state) {
  bench::Scratch scratch;
  securityepoch::Coordinator c(scratch.path() + "/identity");
  uint64_t generation = 1;
  if (c.Transition(base::Background(), "", Epoch(1), [] { return base::Error(); })) {
    state.SkipWithError("genesis failed");
    return;
  }
  std::atomic<uint64_t> current{1};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> publishers;
  for (int p = 0; p < 4; ++p) {
    publishers.emplace_back([&, p] {
      std::this_thread::sleep_for(std::chrono::milliseconds(3 * p));
      while (!stop.load()) {
        auto lease = c.AcquirePublish(base::Background(), "", Epoch(current.load()));
        if (!lease) continue;
        std::this_thread::sleep_for(10ms);
        (void)(*lease)->Close();
      }
    });
  }
  std::this_thread::sleep_for(50ms);
  double total = 0, worst = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    Clock::time_point entered;
    const base::Error err = c.Transition(base::Background(), "", Epoch(generation + 1), [&] {
      entered = Clock::now();
      return base::Error();
    });
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    current = ++generation;
    const double wait = Ms(entered - start);
    total += wait;
    worst = std::max(worst, wait);
    std::this_thread::sleep_for(30ms);  // let the stream of leases build up again
  }
  stop = true;
  publishers.clear();
  state.counters["wait_ms"] = total / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["worst_wait_ms"] = worst;
}
BENCHMARK(BM_TransitionUnderLeases)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WriterWaitSharedMutex(benchmark::State& state) {
  std::shared_mutex mu;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  auto start_readers = [&] {
    stop = false;
    for (int p = 0; p < 4; ++p) {
      readers.emplace_back([&, p] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * p));
        while (!stop.load()) {
          std::shared_lock lock(mu);
          std::this_thread::sleep_for(10ms);
        }
      });
    }
    std::this_thread::sleep_for(50ms);
  };
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    start_readers();
    state.ResumeTiming();
    const auto start = Clock::now();
    // The cap: the readers stop after one second, which lets a starved writer in.
    std::jthread cap([&] {
      std::this_thread::sleep_for(1s);
      stop = true;
    });
    {
      std::unique_lock lock(mu);
      total += Ms(Clock::now() - start);
      stop = true;
    }
    cap.join();
    readers.clear();
  }
  state.counters["wait_ms"] = total / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_WriterWaitSharedMutex)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the roster provider ----

// An identity folder whose account chain has steps rosters of three devices (the genesis and its
// renewals, the last one current at the real time) and the matching epoch record.
struct ProviderFixture {
  bench::Scratch scratch;
  std::string root;
  std::string chain_path;
  std::unique_ptr<services::VerifiedRosterProvider> provider;
};

const ProviderFixture& Fixture(size_t steps) {
  static std::map<size_t, std::unique_ptr<ProviderFixture>> made;
  auto& slot = made[steps];
  if (slot) return *slot;
  slot = std::make_unique<ProviderFixture>();
  ProviderFixture& f = *slot;
  const int64_t now = base::RealClock().Now().UnixSeconds();
  const identity::TestChain chain = identity::MakeTestChain(3, now);
  const identity::ChainState file = identity::TestChainFile(chain, steps);
  const identity::RosterHash previous = *identity::HashRoster(file.Steps.back().Roster);
  const identity::RosterManifestUnsignedV1& head = file.Steps.back().Roster.Manifest;
  f.root = f.scratch.path() + "/identity";
  const std::string account = f.root + "/account";
  std::filesystem::create_directories(account);
  ::chmod(f.root.c_str(), 0700);
  ::chmod(account.c_str(), 0700);
  f.chain_path = account + "/chain.cbor";
  const std::vector<uint8_t> bytes = *identity::Encode(file);
  bench::WritePlain(f.chain_path,
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  securityepoch::SecurityEpochState s{.Version = 1,
                                      .ScopeType = "account",
                                      .ScopeID = std::string(identity::kTestScope),
                                      .RosterHash = previous,
                                      .AccessGeneration = head.AccessGeneration,
                                      .AccessSetHash = head.AccessSetHash,
                                      .KeyMode = "recipient-wrap-v2",
                                      .CoordinatorGeneration = 1};
  s.BarrierID.fill(1);
  s.TreeHeadDigest.fill(2);
  bench::WritePlain(account + "/security-epoch.json", *securityepoch::EncodeSecurityEpochState(s));
  f.provider = std::make_unique<services::VerifiedRosterProvider>(f.root);
  return f;
}

void BM_RosterProviderCurrent(benchmark::State& state) {
  static std::mutex setup;
  const ProviderFixture* f;
  {
    std::lock_guard lock(setup);
    f = &Fixture(static_cast<size_t>(state.range(0)));
  }
  for (auto _ : state) {
    auto snap = f->provider->Current(base::Background(), "account", "");
    if (!snap) {
      state.SkipWithError(snap.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_RosterProviderCurrent)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1024)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Sha256ChainFile(benchmark::State& state) {
  const ProviderFixture& f = Fixture(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::ifstream in(f.chain_path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(base::Sha256Sum(data));
  }
}
BENCHMARK(BM_Sha256ChainFile)->Arg(1)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond);

// ---- the device key provider ----

int64_t FileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void BM_DeviceKeyIdentity(benchmark::State& state) {
  bench::Scratch scratch;
  const std::string secrets_root = scratch.path() + "/state/secrets";
  auto secrets = keys::NewAtomicSecretsStore(torvelin::secrets::Store(secrets_root));
  services::DeviceKeyProvider provider(keys::NewDeviceKeyStore(secrets),
                                       keys::DeviceIdentityStore{secrets});
  if (!provider.Identity()) {  // creates the keys
    state.SkipWithError("identity");
    return;
  }
  const std::string audit = scratch.path() + "/state/logs/secrets-audit.jsonl";
  const int64_t before = FileSize(audit);
  for (auto _ : state) {
    auto identity = provider.Identity();
    if (!identity) {
      state.SkipWithError(identity.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(identity);
  }
  state.SetItemsProcessed(state.iterations());
  // The live log rotates at 8 MiB; the iteration count keeps this run below that.
  state.counters["audit_bytes_per_10k"] =
      static_cast<double>(FileSize(audit) - before) * 10000.0 /
      static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_DeviceKeyIdentity)->Iterations(2000)->UseRealTime();

void BM_WriteFsyncAnchor(benchmark::State& state) {
  bench::Scratch scratch;
  const std::string path = scratch.path() + "/anchor";
  const std::string data(128, 'x');
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, data.data(), data.size()));
    benchmark::DoNotOptimize(::fsync(fd));
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteFsyncAnchor)->UseRealTime();

}  // namespace
