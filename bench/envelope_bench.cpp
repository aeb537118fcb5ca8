// Sealing and opening event envelopes (versions 2 and 3, live lane: gzip at level 6, Zstandard at
// level 3) for bodies of 4 KiB, 1 MiB and 4 MiB and rosters of 1, 10 and 100 devices, in MB of
// sealed body per wall-clock second. Anchors from the same run, over the same bytes (the sealed
// body's JSON): the programs `zstd -3` and `gzip -6` (their input repeated to at least 16 MiB, so
// that starting the program does not dominate) and a bare XChaCha20-Poly1305 pass in libsodium.
//
// BM_OpenPeakRSS opens one envelope whose body inflates to 256 MiB and reports how far the
// process's resident set rose above where it stood before the open (VmHWM reset through
// /proc/self/clear_refs): the inflated body and the decoded event, about twice the body, is the
// floor of an open that decodes the whole body.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/json.h"
#include "internal/remote/wire/envelope_test_util.h"
#include "internal/remote/wire/envelope_v2.h"
#include "internal/remote/wire/envelope_v3.h"

namespace {

namespace wire = torvelin::remote::wire;
namespace testutil = torvelin::remote::wire::testutil;
namespace tcf = torvelin::tcf;
using torvelin::bench::Scratch;

// Text of a conversation-like kind: sentences drawn from a small set, so that it compresses as
// real transcripts do (several times over).
std::string Text(size_t n) {
  static const char* kSentences[] = {
      "The function returns early when the cache is warm. ",
      "Run the tests again after the migration finishes. ",
      "I changed the parser to refuse trailing commas; see the diff below. ",
      "Why does the daemon restart twice when the lock is held? ",
      "Use a table of cases instead of near-copies of one test. ",
      "The benchmark prints its anchor from the same run. ",
      "Nothing is lost: every edit reaches the store first. ",
      "Let me look at the log around 12:04:55 for the failing request. ",
  };
  std::string out;
  out.reserve(n + 80);
  uint32_t x = 2463534242u;
  while (out.size() < n) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    out += kSentences[x % 8];
  }
  out.resize(n);
  return out;
}

struct Roster {
  testutil::Account account;
  std::string last;  // the device that opens
};

const Roster& RosterOf(int devices) {
  static std::map<int, std::unique_ptr<Roster>> cache;
  auto& r = cache[devices];
  if (!r) {
    std::vector<std::string> ids;
    for (int i = 0; i < devices; ++i) ids.push_back("dev-" + std::to_string(1000 + i));
    r = std::make_unique<Roster>(Roster{testutil::NewAccount(ids), ids.back()});
  }
  return *r;
}

const tcf::Event& EventOf(const testutil::Account& a, size_t body) {
  static std::map<size_t, tcf::Event> cache;
  auto it = cache.find(body);
  if (it == cache.end()) it = cache.emplace(body, testutil::NewEvent(a, Text(body))).first;
  return it->second;
}

std::string SealedBody(const tcf::Event& e) {
  return *torvelin::base::EncodeJson(wire::SealedBodyV2{e, "global", std::nullopt});
}

torvelin::base::Result<std::string> Seal(int version, const testutil::Account& a,
                                         const tcf::Event& e) {
  const wire::EventHeaderV2 h = testutil::HeaderFor(a, e);
  return version == 2
             ? wire::SealEnvelopeV2(tcf::kScopeGlobal, nullptr, nullptr, e, h, a.Roster, a.Sender())
             : wire::SealEnvelopeV3(tcf::kScopeGlobal, nullptr, e, h, a.Roster, a.Sender());
}

wire::OpenedEnvelope Open(int version, const Roster& r, const std::string& data) {
  return (version == 2 ? wire::OpenEnvelopeV2 : wire::OpenEnvelopeV3)(
      data, r.last, nullptr, r.account.Roster, r.account.Device(r.last).WrapPrivate, nullptr);
}

void Args(benchmark::internal::Benchmark* b) {
  for (int kib : {4, 1024, 4096}) {
    for (int devices : {1, 10, 100}) b->Args({kib, devices});
  }
}

void BM_Seal(benchmark::State& state, int version) {
  const Roster& r = RosterOf(static_cast<int>(state.range(1)));
  const tcf::Event& e = EventOf(r.account, static_cast<size_t>(state.range(0)) << 10);
  const size_t body = SealedBody(e).size();
  for (auto _ : state) {
    auto sealed = Seal(version, r.account, e);
    if (!sealed) return state.SkipWithError(sealed.error().Message().c_str());
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body));
}
BENCHMARK_CAPTURE(BM_Seal, v2, 2)->Apply(Args)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Seal, v3, 3)->Apply(Args)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Open(benchmark::State& state, int version) {
  const Roster& r = RosterOf(static_cast<int>(state.range(1)));
  const tcf::Event& e = EventOf(r.account, static_cast<size_t>(state.range(0)) << 10);
  const size_t body = SealedBody(e).size();
  const std::string sealed = *Seal(version, r.account, e);
  for (auto _ : state) {
    wire::OpenedEnvelope got = Open(version, r, sealed);
    if (got.Err) return state.SkipWithError(got.Err.Message().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body));
}
BENCHMARK_CAPTURE(BM_Open, v2, 2)->Apply(Args)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Open, v3, 3)->Apply(Args)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The programs over the same sealed body, repeated in one file to at least 16 MiB.
void BM_AnchorProgram(benchmark::State& state, const char* program) {
  const Roster& r = RosterOf(1);
  const std::string body =
      SealedBody(EventOf(r.account, static_cast<size_t>(state.range(0)) << 10));
  Scratch dir;
  const std::string path = dir.path() + "/body";
  size_t total = 0;
  {
    std::ofstream f(path, std::ios::binary);
    do {
      f << body;
      total += body.size();
    } while (total < (16u << 20));
  }
  state.SetLabel(std::string(program) + " over " + std::to_string(total / body.size()) + " copies");
  const std::string cmd = std::string(program) + " -c < '" + path + "' > /dev/null";
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("anchor program failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK_CAPTURE(BM_AnchorProgram, zstd_3, "zstd -3 -q")
    ->Arg(4)
    ->Arg(1024)
    ->Arg(4096)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnchorProgram, gzip_6, "gzip -6")
    ->Arg(4)
    ->Arg(1024)
    ->Arg(4096)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One XChaCha20-Poly1305 pass over the same body, nothing else.
void BM_AnchorXChaCha20(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("sodium_init");
  const Roster& r = RosterOf(1);
  const std::string body =
      SealedBody(EventOf(r.account, static_cast<size_t>(state.range(0)) << 10));
  std::vector<uint8_t> out(body.size() + 16);
  uint8_t key[32] = {1}, nonce[24] = {2}, aad[600] = {3};
  for (auto _ : state) {
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n,
                                               reinterpret_cast<const uint8_t*>(body.data()),
                                               body.size(), aad, sizeof aad, nullptr, nonce, key);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_AnchorXChaCha20)
    ->Arg(4)
    ->Arg(1024)
    ->Arg(4096)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
int64_t StatusKiB(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string name;
  int64_t value = -1;
  while (f >> name) {
    if (name == key + ":") {
      f >> value;
      return value;
    }
    f.ignore(1 << 16, '\n');
  }
  return value;
}

void BM_OpenPeakRSS(benchmark::State& state, int version) {
  const Roster& r = RosterOf(3);
  std::string sealed;
  size_t body = 0;
  {
    const tcf::Event e = testutil::NewEvent(r.account, Text(wire::kMaxInflatedBodyBytes - 4096));
    body = SealedBody(e).size();
    auto s = Seal(version, r.account, e);
    if (!s) return state.SkipWithError(s.error().Message().c_str());
    sealed = std::move(*s);
  }
  malloc_trim(0);
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t before = StatusKiB("VmRSS");
    wire::OpenedEnvelope got = Open(version, r, sealed);
    const int64_t peak = StatusKiB("VmHWM");
    if (got.Err) return state.SkipWithError(got.Err.Message().c_str());
    state.counters["body_MiB"] = static_cast<double>(body) / (1 << 20);
    state.counters["envelope_MiB"] = static_cast<double>(sealed.size()) / (1 << 20);
    state.counters["peak_rise_MiB"] = static_cast<double>(peak - before) / 1024;
    state.counters["rise_per_body"] = static_cast<double>(peak - before) * 1024 / body;
  }
}
BENCHMARK_CAPTURE(BM_OpenPeakRSS, v2, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenPeakRSS, v3, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
