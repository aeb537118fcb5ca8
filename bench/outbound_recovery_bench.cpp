// The outbound recovery pass over one dirty scope of 10,000 events (100 memories of 100 events of
// this device, no anchors): the real engine re-seals every event, and the pass checks each one,
// finds its entry pending in a real outbox of 10,000 entries, checks the stored copy's authority
// and offers it to the queue. Reported as events per second, beside two anchors of the same run:
// the engine's rebuild alone with a counting emit (the floor of the re-seal), and one bare atomic
// write of an entry-sized file (write, fsync, rename, folder fsync).
// Reports only; run by hand: build/<dir>/bench/outbound_recovery_bench

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/json_record.h"
#include "internal/remote/bridge/inbound_test_util.h"
#include "internal/remote/bridge/remote_recovery.h"
#include "internal/remote/outbound/recovery.h"
#include "internal/remote/outbound/recovery_event_util.h"

namespace {

namespace rs = torvelin::remote::bridge;
namespace tcf = torvelin::tcf;
namespace ob = torvelin::remote::outbound;
using torvelin::base::Background;

constexpr int kArtifacts = 100;
constexpr int kEventsEach = 100;
constexpr int kEvents = kArtifacts * kEventsEach;

struct Fixture {
  Fixture()
      : Account(torvelin::remote::wire::testutil::NewAccount({"dev-a", "dev-b"})),
        Device(Dir.path() + "/a", Account, "dev-a", true),
        Engine(rs::RemoteRecoveryConfig{&Device.Store, nullptr, true, &Device.Providers}) {
    for (int a = 0; a < kArtifacts; ++a) {
      const std::string id = tcf::NewID();
      for (int i = 0; i < kEventsEach; ++i) {
        Last = Device.Commit(tcf::kKindMemory, id,
                             rs::testutil::MemoryText("note " + std::to_string(a) + " version " +
                                                      std::to_string(i) + std::string(200, 'x')));
      }
    }
    // Every event is pending in the outbox, as a crash before the relay's receipts leaves it.
    Box.Root = Dir.path() + "/outbox";
    ::mkdir(Box.Root.c_str(), 0700);
    uint64_t seq = 0;
    rs::RemoteRecoveryRun run =
        Engine.Rebuild(Background(), Request(), [&](const rs::OutboundEvent& e) {
          const torvelin::plugin::proto::RemoteEvent r = ob::testutil::ToRemote(e);
          ob::OutboxEntry entry{2, ++seq, torvelin::base::Time::Unix(1704067200, 0), r,
                                ob::IntentForEvent(r)};
          torvelin::bench::WritePlain(Box.Root + "/" + ob::OutboxFileName(seq, r.EventID),
                                      *torvelin::base::EncodeJson(entry));
          if (EntryBytes.empty()) EntryBytes = *torvelin::base::EncodeJson(entry);
          return torvelin::base::Error{};
        });
    Ok = !run.Err && seq == kEvents && !Box.Init();
    Rescan.Root = Box.Root + "/rescan-markers";
    Marks.Root = Dir.path() + "/publish-watermarks";
    Obligations.Root = Box.Root + "/checkpoint-obligations";
    Ok = Ok && !Marks.Init() && !Obligations.Init();
    // The scope dirty, its target the last event.
    torvelin::plugin::proto::RemoteEvent mark;
    mark.ArtifactID = Last.ArtifactID;
    mark.BranchID = "main";
    mark.EventID = Last.EventID;
    mark.EventHash = Last.Hash;
    const rs::RemoteRecoveryGeneration g = Generation();
    mark.AccessGeneration = g.AccessGeneration;
    mark.AccessSetHash = g.AccessSetHash;
    mark.SecurityGeneration = g.SecurityGeneration;
    mark.SecurityBarrierID = g.SecurityBarrierID;
    mark.KeyMode = g.KeyMode;
    mark.KeyVersion = g.KeyVersion;
    Ok = Ok && !Box.RequireCanonicalRecovery(mark);
  }
  rs::RemoteRecoveryGeneration Generation() const {
    return rs::GenerationOf(rs::testutil::AccountSnapshot(Account));
  }
  rs::RemoteRecoveryRequest Request() const {
    rs::RemoteRecoveryRequest req;
    req.ScopeID = "account";
    req.Generation = Generation();
    req.Target = {Last.ArtifactID, "main", Last.EventID, Last.Hash};
    return req;
  }

  torvelin::bench::Scratch Dir;
  torvelin::remote::wire::testutil::Account Account;
  rs::testutil::InboundDevice Device;
  rs::RemoteRecovery Engine;
  tcf::Event Last;
  ob::Outbox Box;
  ob::RemoteMutationCoordinator Rescan;
  ob::DurablePublishWatermarkStore Marks;
  ob::RemoteCheckpointObligationStore Obligations;
  std::string EntryBytes;
  bool Ok = false;
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_RecoveryPass10k(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.Ok) state.SkipWithError("fixture failed");
  int64_t offered = 0;
  ob::CheckpointRecoveryDeps d;
  d.Box = &f.Box;
  d.Rescan = &f.Rescan;
  d.Watermarks = &f.Marks;
  d.Obligations = &f.Obligations;
  d.ToRemoteEvent = ob::testutil::ToRemote;
  d.DurableReceiptRequired = [] { return true; };
  d.SyncNegotiation = [] {
    torvelin::plugin::proto::RemoteNegotiateSyncV1Result r;
    r.SelectedProtocol = 1;
    r.FeatureGateEnabled = true;
    r.Mode = "delta_required";
    r.StreamID = "stream-a";
    r.StreamEpoch = "epoch-a";
    return r;
  };
  d.RecoverySource = [&f] {
    return ob::RecoverySourceOps{
        [&f](const torvelin::base::Context& ctx, const rs::RemoteRecoveryRequest& req,
             const rs::RemoteRecoveryEmit& emit) { return f.Engine.Rebuild(ctx, req, emit); },
        [&f](const torvelin::base::Context& ctx,
             const rs::RemoteCheckpointMaterializeRequest& req) {
          return f.Engine.MaterializeCheckpoint(ctx, req);
        }};
  };
  d.OfferQueue = [&offered](const torvelin::plugin::proto::RemoteEvent&) {
    ++offered;
    return true;
  };
  ob::OutboundRecovery rec(d);
  for (auto _ : state) {
    offered = 0;
    rec.RecoverDirtyOnce(Background());
    if (offered != kEvents) state.SkipWithError("the pass did not re-enqueue every event");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_RecoveryPass10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_EngineRebuildAnchor10k(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    int64_t emitted = 0;
    rs::RemoteRecoveryRun run =
        f.Engine.Rebuild(Background(), f.Request(), [&](const rs::OutboundEvent& e) {
          emitted += !e.Bytes.empty();
          return torvelin::base::Error{};
        });
    if (run.Err || emitted != kEvents) state.SkipWithError("rebuild failed");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_EngineRebuildAnchor10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_WriteFsyncAnchor(benchmark::State& state) {
  torvelin::bench::RunPlainReplaceAnchor(state, Shared().EntryBytes);
}
BENCHMARK(BM_WriteFsyncAnchor)->UseRealTime()->Iterations(200);

}  // namespace
