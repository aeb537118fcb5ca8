// RebuildRemoteOutbound over a scope of 10,000 events of this device (100 memories of 100 events,
// no anchors: everything is re-sealed on the live lane and handed to a counting emit). The anchor,
// from the same run: the bare version-2 seal of the same 10,000 events (header and envelope, no
// store reads, no recovery bookkeeping).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/remote/bridge/inbound_test_util.h"
#include "internal/remote/bridge/remote_recovery.h"
#include "internal/remote/wire/envelope_v2.h"

namespace {

namespace rs = torvelin::remote::bridge;
namespace tcf = torvelin::tcf;

// The two sizes multiply to 100 * 100 = 10,000 events, the count that each rebuild pass is checked
// against. The 10k in the benchmark names has to be changed along with them.
constexpr int kArtifacts = 100;
constexpr int kEventsEach = 100;

struct Fixture {
  Fixture()
      : Account(torvelin::remote::wire::testutil::NewAccount({"dev-a", "dev-b"})),
        Device(Dir.path() + "/a", Account, "dev-a", true) {
    for (int a = 0; a < kArtifacts; ++a) {
      const std::string id = tcf::NewID();
      for (int i = 0; i < kEventsEach; ++i) {
        // Each commit overwrites Last, so after the loops it holds version 99 of note 99, the
        // event the rebuild takes as its target.
        Last = Device.Commit(tcf::kKindMemory, id,
                             rs::testutil::MemoryText("note " + std::to_string(a) + " version " +
                                                      std::to_string(i) + std::string(200, 'x')));
      }
    }
  }
  rs::RemoteRecoveryGeneration Generation() const {
    return rs::GenerationOf(rs::testutil::AccountSnapshot(Account));
  }

  // Members are initialized in declaration order, and Device is built from Dir and Account, so
  // both must stay above it.
  torvelin::bench::Scratch Dir;
  torvelin::remote::wire::testutil::Account Account;
  rs::testutil::InboundDevice Device;
  tcf::Event Last;
};

// Built on the first call and then shared, so both benchmarks work on the same events. Each calls
// it before its timed loop, which keeps the 10,000 commits out of the measurement. The object is
// never deleted, so its scratch folder's destructor does not run at exit.
Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_RebuildRemoteOutbound10k(benchmark::State& state) {
  Fixture& f = Shared();
  rs::RemoteRecovery recovery(
      rs::RemoteRecoveryConfig{&f.Device.Store, nullptr, true, &f.Device.Providers});
  rs::RemoteRecoveryRequest req;
  req.ScopeID = "account";
  req.Generation = f.Generation();
  req.Target = {f.Last.ArtifactID, "main", f.Last.EventID, f.Last.Hash};
  for (auto _ : state) {
    int64_t emitted = 0;
    rs::RemoteRecoveryRun run =
        recovery.Rebuild(torvelin::base::Background(), req, [&](const rs::OutboundEvent& e) {
          // The comparison adds 1 or 0, so an event handed over with empty bytes leaves the total
          // short: one such event gives 9,999 and the pass is reported as failed.
          emitted += !e.Bytes.empty();
          return torvelin::base::Error{};
        });
    if (run.Err || emitted != kArtifacts * kEventsEach) state.SkipWithError("rebuild failed");
  }
  state.SetItemsProcessed(state.iterations() * kArtifacts * kEventsEach);
}
BENCHMARK(BM_RebuildRemoteOutbound10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BareSealAnchor10k(benchmark::State& state) {
  Fixture& f = Shared();
  // The logs are read into memory ahead of the timed loop, so an iteration pays for headers and
  // seals alone.
  std::vector<tcf::Event> events;
  auto listed = f.Device.Store.ListArtifacts(tcf::kKindMemory);
  if (!listed) state.SkipWithError(listed.error().Message().c_str());
  for (const tcf::Artifact& a : *listed) {
    auto log = f.Device.Store.ReadEvents(tcf::kKindMemory, a.ArtifactID);
    if (!log) state.SkipWithError(log.error().Message().c_str());
    for (tcf::Event& e : *log) events.push_back(std::move(e));
  }
  const rs::RosterSnapshot snap = rs::testutil::AccountSnapshot(f.Account);
  auto identity = f.Device.Keys.Identity();
  for (auto _ : state) {
    // Restarting at 0 with the pre-increment below numbers the events from 1 in every pass, so all
    // iterations seal the same sequence.
    uint64_t seq = 0;
    for (const tcf::Event& e : events) {
      auto header = torvelin::remote::wire::NewEventHeaderV2(
          tcf::kKindMemory, "", e.EventID, "live", ++seq, e, snap.Roster, snap.BarrierID);
      // Must be set before the header is moved into the seal call.
      header.KeyMode = snap.KeyMode;
      auto sealed = torvelin::remote::wire::SealEnvelopeV2(
          tcf::kScopeGlobal, nullptr, nullptr, e, std::move(header), snap.Roster, *identity);
      if (!sealed) state.SkipWithError(sealed.error().Message().c_str());
      benchmark::DoNotOptimize(sealed);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_BareSealAnchor10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
