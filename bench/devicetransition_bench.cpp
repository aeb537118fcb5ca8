// The cost of checking a device transition plan on a large namespace: rosters of 255 devices
// (the most a roster holds) before and after a step that removes, adds and replaces one device.
// The plan, the rosters and the chain come from the independent python issuer
// (internal/keyrotation/testdata/rotation_issuer.py), run once before the measurements.
//
// - BM_VerifyPlan255: VerifyPlan (the chain file read and verified, the plan's signers, the roster
//   step, the rotation statement and key manifest with its 256 recipients, the epochs and the
//   digests).
// - BM_ChainVerifiedByHash255: the chain store's VerifiedByHash of the previous roster alone (the
//   chain file read and verified from its anchor, the genesis roster's 255 credentials included).
// - BM_VerifyTransition255: the roster step alone (identity's VerifyTransition) of the same
//   rosters: what VerifyPlan adds on top of it is the rest of its work.
// - BM_DecodePlan255: reading the plan's JSON blob (strict decode and re-encode).
// - BM_Sha256PlanBlob: SHA-256 of the same blob, the anchor of this run.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/clock.h"
#include "internal/base/hash.h"
#include "internal/identity/chain_store.h"
#include "internal/identity/roster.h"
#include "internal/keyrotation/issuer_test_util.h"
#include "internal/remote/trust/devicetransition/plan.h"

namespace {

namespace base = torvelin::base;
namespace identity = torvelin::identity;
namespace keyrotation = torvelin::keyrotation;
namespace devicetransition = torvelin::remote::trust::devicetransition;
namespace bench = torvelin::bench;

struct Fixture {
  keyrotation::IssuedRotation issued;
  devicetransition::PlanV1 plan;
  std::vector<uint8_t> blob;
  bench::Scratch scratch;
  base::FakeClock clock{base::Time::Unix(keyrotation::kIssuerNow, 0)};
  std::unique_ptr<identity::ChainStore> chain;

  Fixture() {
    issued = keyrotation::IssueRotation("mixed", 251);
    plan = keyrotation::DecodeIssued<devicetransition::PlanV1>(issued.Fields, "plan.cbor");
    blob.assign(issued.PlanJSON.begin(), issued.PlanJSON.end());
    chain = std::make_unique<identity::ChainStore>(scratch.path() + "/chain.cbor", &clock);
    const auto root = keyrotation::Fixed32(issued.Fields, "recovery_root_public");
    if (!chain->Initialize(root, issued.Anchor, issued.PreviousRoster)) {
      keyrotation::IssuerFail("chain");
    }
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_VerifyPlan255(benchmark::State& state) {
  Fixture& f = F();
  state.counters["devices"] = static_cast<double>(f.issued.Next.Manifest.Manifest.Devices->size());
  for (auto _ : state) {
    auto verified = devicetransition::VerifyPlan(f.clock, *f.chain, f.plan);
    if (!verified) {
      state.SkipWithError(verified.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_VerifyPlan255)->Unit(benchmark::kMillisecond);

void BM_ChainVerifiedByHash255(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto previous = f.chain->VerifiedByHash(f.plan.PreviousRosterHash);
    if (!previous) {
      state.SkipWithError(previous.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(previous);
  }
}
BENCHMARK(BM_ChainVerifiedByHash255)->Unit(benchmark::kMillisecond);

void BM_VerifyTransition255(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto next = identity::VerifyTransition(f.clock, f.issued.Previous, f.issued.Previous.Authority,
                                           f.plan.NextRoster);
    if (!next) {
      state.SkipWithError(next.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_VerifyTransition255)->Unit(benchmark::kMillisecond);

void BM_DecodePlan255(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto plan = devicetransition::DecodePlan(f.blob);
    if (!plan) {
      state.SkipWithError(plan.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(plan);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.blob.size()));
}
BENCHMARK(BM_DecodePlan255)->Unit(benchmark::kMillisecond);

void BM_Sha256PlanBlob(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(base::Sha256Sum(f.blob));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.blob.size()));
}
BENCHMARK(BM_Sha256PlanBlob)->Unit(benchmark::kMillisecond);

}  // namespace
