// The cost of verifying a roster of 255 devices: its genesis (every credential's issuance checked
// against the anchor's two authorities) and its freshness renewal (the credentials carried over,
// compared by their encodings). The chain store pays one of these per step on every call. Two
// anchors from the same run: one bare Ed25519 verification of a credential-sized message (the
// "verifies" counter is how many of them a call cannot avoid), and one canonical encoding of the
// whole signed roster (a renewal encodes the roster, or all its credentials, a few times: for the
// roster signature, the signers' activity, the roster hash and the credential comparison).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "internal/base/clock.h"
#include "internal/crypto/ed25519.h"
#include "internal/identity/chain_test_util.h"
#include "internal/identity/codec.h"
#include "internal/identity/roster.h"

namespace {

namespace identity = torvelin::identity;
namespace crypto = torvelin::crypto;
namespace base = torvelin::base;

constexpr int64_t kNow = 1'800'000'000;

const identity::TestChain& Chain255() {
  static const identity::TestChain chain = identity::MakeTestChain(255, kNow);
  return chain;
}

void BM_Ed25519VerifyAnchor(benchmark::State& state) {
  const identity::TestChain& chain = Chain255();
  const auto& cred = (*chain.Genesis.Manifest.Devices)[0];
  const std::vector<uint8_t> message =
      *identity::SigningPreimage(identity::kDomainDeviceCredential, cred.Certificate);
  const identity::Bytes32 key = chain.Devices[0].SigningPublicKey;
  const identity::Bytes64 sig = identity::TestSign(
      chain.Devices[0].Signing, identity::kDomainDeviceCredential, cred.Certificate);
  for (auto _ : state) {
    bool ok = crypto::Ed25519Verify(key, message, sig);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Ed25519VerifyAnchor)->Unit(benchmark::kMicrosecond);

void BM_EncodeRoster255Anchor(benchmark::State& state) {
  const identity::TestChain& chain = Chain255();
  for (auto _ : state) {
    auto bytes = identity::Encode(chain.Renewal);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetLabel("ms per call");
}
BENCHMARK(BM_EncodeRoster255Anchor)->Unit(benchmark::kMillisecond);

void BM_VerifyGenesis255(benchmark::State& state) {
  const identity::TestChain& chain = Chain255();
  base::FakeClock clock(base::Time::Unix(kNow, 0));
  for (auto _ : state) {
    auto roster = identity::VerifyGenesis(clock, chain.Authority, chain.Genesis);
    if (!roster) state.SkipWithError(roster.error().Message().c_str());
    benchmark::DoNotOptimize(roster);
  }
  // The roster's two signatures and two issuance signatures per credential.
  state.counters["verifies"] = 2 + 2 * 255;
  state.SetLabel("ms per call");
}
BENCHMARK(BM_VerifyGenesis255)->Unit(benchmark::kMillisecond);

void BM_VerifyTransitionRenewal255(benchmark::State& state) {
  const identity::TestChain& chain = Chain255();
  base::FakeClock clock(base::Time::Unix(kNow, 0));
  const auto genesis = identity::VerifyGenesis(clock, chain.Authority, chain.Genesis);
  if (!genesis) {
    state.SkipWithError(genesis.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto next = identity::VerifyTransition(clock, *genesis, genesis->Authority, chain.Renewal);
    if (!next) state.SkipWithError(next.error().Message().c_str());
    benchmark::DoNotOptimize(next);
  }
  // The renewal's two signatures, checked once against the authorities and once against their
  // active credentials in the genesis roster.
  state.counters["verifies"] = 4;
  state.SetLabel("ms per call");
}
BENCHMARK(BM_VerifyTransitionRenewal255)->Unit(benchmark::kMillisecond);

}  // namespace
