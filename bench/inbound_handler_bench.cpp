// Durable deliveries of 16 memories each through the inbound handler with the real sync engine (a
// signed two-device account; each delivery bound to its stream cursor, admitted into the inbox,
// its events opened and imported canonical-only, its batch evidence built, completed, the cursor
// advanced), and the relay's finalize request of one such delivery (the 16 memories written into
// the agent, the record marked). Beside them, from the same run, the anchor: a bare write+fsync.
// Deliveries per second and finalisations per second are the figures; read them against the
// anchor, the machine is shared.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/hash.h"
#include "internal/remote/bridge/inbound_test_util.h"
#include "internal/remote/bridge/wire_event.h"
#include "internal/remote/inbound/delivery_handler.h"
#include "internal/remote/inbound/test_util.h"
#include "internal/remote/inboundstore/cursor_store.h"
#include "internal/remote/inboundstore/gap_store.h"
#include "internal/remote/inboundstore/inbox.h"
#include "internal/sync/inbound_bridge_test_util.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/core/ids.h"

namespace {

namespace base = torvelin::base;
namespace wire = torvelin::remote::wire;
namespace inboundstore = torvelin::remote::inboundstore;
namespace proto = torvelin::plugin::proto;
namespace inbound = torvelin::remote::inbound;
namespace bridge = torvelin::remote::bridge;
namespace syncd = torvelin::syncd;
namespace tcf = torvelin::tcf;
using torvelin::bench::Scratch;

// Together with kDeliveries this makes 384 memories per iteration. Accepted() also compares
// against it, so it has to match the number of events really put into a delivery.
constexpr int kBatch = 16;
constexpr int kDeliveries = 24;
const std::string kStream = "stream-bench";
const std::string kEpoch = "epoch-bench";

// Both sides use this one account: the sender seals for it and the receiver opens with dev-b's
// keys, so two separately made accounts would not understand each other.
const wire::testutil::Account& TheAccount() {
  static const wire::testutil::Account a = wire::testutil::NewAccount({"dev-a", "dev-b"});
  return a;
}

// Depends on the position alone, so one delivery's end cursor is equal to the next one's
// predecessor cursor without any state being kept.
std::string CursorAt(uint64_t p) { return "bench-cursor-" + std::to_string(p); }

// What device A published: kDeliveries deliveries of kBatch new memories each, sealed for the
// account, in stream order.
const std::vector<proto::RemoteInboundDeliveryV2>& TheDeliveries() {
  // Built once by the lambda and never freed, so no destructor runs at exit. The sender and its
  // directory are gone when the lambda returns; only the sealed deliveries remain.
  static const auto* out = [] {
    auto* v = new std::vector<proto::RemoteInboundDeliveryV2>;
    Scratch dir;
    bridge::testutil::InboundDevice sender(dir.path() + "/a", TheAccount(), "dev-a", true);
    for (int k = 0; k < kDeliveries; ++k) {
      proto::RemoteInboundDeliveryV2 d;
      d.DeliveryID = "bench-delivery-" + std::to_string(k);
      d.ProtocolVersion = 1;
      d.StreamID = kStream;
      d.StreamEpoch = kEpoch;
      // Positions count events, not deliveries. For k = 2 the predecessor position is 32 and the
      // position 48, and delivery 3 then starts from 48, which makes an unbroken chain.
      d.PredecessorPosition = static_cast<uint64_t>(k) * kBatch;
      d.PredecessorCursor = CursorAt(d.PredecessorPosition);
      d.Position = d.PredecessorPosition + kBatch;
      d.Cursor = CursorAt(d.Position);
      d.CursorDigest = base::Sha256Hex(d.Cursor);
      for (int i = 0; i < kBatch; ++i) {
        // A new ID for each memory, so the receiver sees creations and never an update of an
        // earlier memory.
        const std::string id = tcf::NewID();
        sender.Commit(tcf::kKindMemory, id,
                      bridge::testutil::MemoryText("memory " + std::to_string(k * kBatch + i)));
        for (const auto& e : sender.Forward(id)) {
          proto::RemoteEvent w = bridge::testutil::WireRecordOf(e);
          // Hashes the event's bytes as they go over the wire, so it must follow the conversion
          // and precede any change to them.
          w.BodyDigest = base::Sha256Hex(w.Bytes.Bytes);
          d.Events.push_back(std::move(w));
        }
      }
      // Taken from the events really forwarded, not from kBatch. The batch digest comes last
      // because it is computed from the delivery as filled in so far.
      d.BatchEventCount = static_cast<uint16_t>(d.Events.size());
      d.BatchDigest = proto::RemoteReplayBatchDigest(d).value_or("");
      v->push_back(std::move(d));
    }
    return v;
  }();
  return *out;
}

// Stands in for the connection to the relay. It answers the handler's questions about device,
// readiness and negotiation, and fails whatever would need a real relay, so a delivery that took
// such a path would not pass unnoticed as a normal one.
class BenchRunner final : public inbound::InboundRunner {
 public:
  // Has to be the same device as LocalDeviceID in the engine's config and the keys the Receiver
  // holds.
  std::string CurrentDeviceID() override { return "dev-b"; }
  bool SignedRedactionSafeBatchReady() override { return true; }
  bool SignedInboundFinalizeReady() override { return true; }
  proto::RemoteNegotiateSyncV1Result SyncNegotiation() override {
    // Names the same stream and epoch as the prepared deliveries, which are the ones the handler
    // is asked to take.
    return inbound::testutil::Negotiation(kStream, kEpoch);
  }
  base::Result<proto::RemoteInboundDeliveryV2> HydrateInboundStagedCheckpoint(
      const base::Context&, const proto::RemoteInboundDeliveryV2&) override {
    return std::unexpected(base::NewError("bench: no staged checkpoints"));
  }
  base::Error CompleteInboundStagedCheckpoint(const proto::RemoteInboundDeliveryV2&) override {
    return base::NewError("bench: no staged checkpoints");
  }
  bool ObserveSyncV1Async(std::string_view, double, std::string_view, std::string_view) override {
    return false;
  }
  base::Result<proto::RemoteFetchParentV1Result> FetchParentV1(
      const base::Context&, const proto::RemoteFetchParentV1Params&) override {
    return std::unexpected(base::NewError("bench: no relay"));
  }
  base::Result<proto::RemoteRequestCheckpointV1Result> RequestCheckpointV1(
      const base::Context&, const proto::RemoteRequestCheckpointV1Params&) override {
    return std::unexpected(base::NewError("bench: no relay"));
  }
};

class NoPending final : public inbound::GenerationActivationAdmissionGate {
 public:
  // An empty Error means success, so no pending activation ever holds back a delivery.
  base::Error Check(const std::string&) override { return {}; }
};

// Device B: its engine over one agent, its inbound stores and its handlers.
struct Receiver {
  explicit Receiver(const std::string& dir)
      : store(dir + "/store"),
        agent(std::make_shared<syncd::testutil::AllKindsAgent>("claude-code", dir + "/agent")),
        keys{TheAccount().Device("dev-b")},
        inbox(dir + "/inbox-v2"),
        cursors(dir + "/durable-cursors"),
        gaps(dir + "/durable-gaps") {
    (void)store.Init();
    // The rosters are filled before the engine is created, so it never sees an account without
    // one.
    rosters.Set("account", bridge::testutil::AccountSnapshot(TheAccount()));
    // The config carries raw pointers to members of this object, which therefore must stay in
    // place while the engine lives.
    syncd::Config cfg;
    cfg.Dir = dir;
    cfg.Store = &store;
    cfg.Adapters = {agent};
    cfg.Clock = &clock;
    cfg.LocalDeviceID = "dev-b";
    cfg.RequireEnvelopeV2 = true;
    cfg.VerifiedRosters = &rosters;
    cfg.V2Identity = &keys;
    auto made = syncd::Orchestrator::NewOrchestrator(std::move(cfg));
    if (!made) return;
    engine = std::move(*made);
    inbound::InboundHandlerDeps d;
    d.Ctx = base::Background();
    d.PendingGate = &pending;
    d.Runner = &runner;
    // Builds the current epoch on each call and returns whatever the callback returns. All fields
    // come from a single snapshot, so generation, set hash and barrier belong together.
    d.Admission = [](const std::string&, const auto& admit) {
      const auto snap = bridge::testutil::AccountSnapshot(TheAccount());
      torvelin::securityepoch::SecurityEpoch e;
      e.CoordinatorGeneration = snap.CoordinatorGeneration;
      e.AccessGeneration = snap.Roster.Manifest.Manifest.AccessGeneration;
      e.AccessSetHash = snap.Roster.Manifest.Manifest.AccessSetHash;
      e.BarrierID = snap.BarrierID;
      e.KeyMode = snap.KeyMode;
      e.KeyVersion = snap.KeyVersion;
      return admit(e);
    };
    d.Inbox = &inbox;
    d.Cursors = &cursors;
    d.Gaps = &gaps;
    // The callbacks below capture this raw pointer and don't own the engine, which is why the
    // destructor drops the handlers first.
    auto* e = engine.get();
    // Converts a batch from wire form to the bridge's events in the same order, so results can be
    // matched with the events they came from.
    auto wire = [](const std::vector<proto::RemoteEvent>& events) {
      std::vector<bridge::RemoteEvent> out;
      for (const auto& w : events) out.push_back(bridge::InboundEventFromWire(w));
      return out;
    };
    // The import used on delivery: it records the events in the canonical store only, and the
    // agent gets them later through Finalize.
    d.Engine.ImportCanonical = [e, wire](const std::vector<proto::RemoteEvent>& events) {
      return e->ImportInboundCanonicalResults(wire(events));
    };
    d.Engine.ImportNative = [e, wire](const std::vector<proto::RemoteEvent>& events) {
      return e->ImportInboundResults(wire(events));
    };
    d.Engine.Evidence = [e](bridge::ImportOutcome o, const proto::RemoteEvent& w) {
      return e->CanonicalEvidenceForTerminalInbound(o, bridge::InboundEventFromWire(w));
    };
    d.Engine.Finalize = [e](const bridge::InboundCanonicalEvidence& c) {
      return e->FinalizeInboundCanonicalEvidence(c);
    };
    // The handlers borrow this mutex, so it is declared before them and outlives them.
    d.DurableMu = &mu;
    handlers = std::make_unique<inbound::InboundHandlers>(std::move(d));
  }
  ~Receiver() {
    // Handlers go before the engine is closed, since their callbacks would otherwise point to an
    // engine that is shut down.
    handlers.reset();
    if (engine) (void)engine->Close();
  }

  // A fake clock, so the engine's time doesn't depend on when the benchmark runs.
  base::FakeClock clock{base::Time::Unix(1704067200, 0)};
  tcf::Store store;
  std::shared_ptr<syncd::testutil::AllKindsAgent> agent;
  bridge::testutil::FakeRosters rosters;
  bridge::testutil::FakeKeys keys;
  inboundstore::InboundInbox inbox;
  inboundstore::DurableCursorStore cursors;
  inboundstore::DurableGapStore gaps;
  BenchRunner runner;
  NoPending pending;
  std::mutex mu;
  // The engine and the handlers are declared last and so destroyed first, ahead of the stores,
  // keys and clock they point to.
  std::unique_ptr<syncd::Orchestrator> engine;
  std::unique_ptr<inbound::InboundHandlers> handlers;
};

// Demands a full batch: 15 accepted outcomes, or 16 with one of them a duplicate, give false. The
// evidence is checked as well because the callers dereference it right after.
bool Accepted(const proto::RemoteInboundAckV2& ack) {
  if (!ack.FinalizeEvidence || ack.Outcomes.size() != kBatch) return false;
  for (const auto& o : ack.Outcomes) {
    if (o.Disposition != proto::kDispositionAccepted) return false;
  }
  return true;
}

// Each iteration: the deliveries in stream order, each finalised (untimed) before the next, as
// the barrier requires.
void BM_Deliveries16(benchmark::State& state) {
  // Fetched before the loop, so committing and sealing the memories is not part of any figure.
  const auto& deliveries = TheDeliveries();
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    // A new receiver for each iteration, as the deliveries are the same ones: an inbox and cursor
    // that had already seen them would not do the same work again.
    Receiver b(dir.path());
    if (!b.handlers) {
      state.SkipWithError("no engine");
      return;
    }
    state.ResumeTiming();
    for (const auto& d : deliveries) {
      // The only handler call with the clock running. Checking the ack and finalizing are paused,
      // and the clock is resumed before the next delivery.
      const auto ack = b.handlers->HandleV2(d);
      state.PauseTiming();
      if (!Accepted(ack)) {
        state.SkipWithError(("delivery refused: " + ack.Outcomes.at(0).ReasonCode).c_str());
        return;
      }
      if (!b.handlers->HandleFinalize({*ack.FinalizeEvidence}).Accepted) {
        state.SkipWithError("finalize refused");
        return;
      }
      state.ResumeTiming();
    }
  }
  // The rate is this count times the iterations, over the timed seconds: 2 iterations in 4 s would
  // give 48 / 4 = 12 deliveries per second.
  state.counters["deliveries_per_s"] =
      benchmark::Counter(kDeliveries, benchmark::Counter::kIsIterationInvariantRate);
}

// Each iteration: the finalize requests of the deliveries (each delivered untimed before).
void BM_Finalize16(benchmark::State& state) {
  const auto& deliveries = TheDeliveries();
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    Receiver b(dir.path());
    if (!b.handlers) {
      state.SkipWithError("no engine");
      return;
    }
    for (const auto& d : deliveries) {
      // Still paused from the start of the iteration or from the previous finalize, so the
      // delivery that supplies the evidence costs nothing in this figure.
      const auto ack = b.handlers->HandleV2(d);
      if (!Accepted(ack)) {
        state.SkipWithError(("delivery refused: " + ack.Outcomes.at(0).ReasonCode).c_str());
        return;
      }
      state.ResumeTiming();
      const auto r = b.handlers->HandleFinalize({*ack.FinalizeEvidence});
      state.PauseTiming();
      // Accepted alone is not enough: Materialized must be set too, or the time might not include
      // writing the memories into the agent.
      if (!r.Accepted || !r.Materialized) {
        state.SkipWithError(("finalize refused: " + r.ReasonCode).c_str());
        return;
      }
    }
    // The clock must be running when the iteration ends, because the next one begins by pausing
    // it.
    state.ResumeTiming();
  }
  state.counters["finalizes_per_s"] =
      benchmark::Counter(kDeliveries, benchmark::Counter::kIsIterationInvariantRate);
}

// The anchor: one small record written and flushed.
void BM_WriteFsyncAnchor(benchmark::State& state) {
  torvelin::bench::RunPlainReplaceAnchor(state, std::string(512, 'x'));
}

BENCHMARK(BM_WriteFsyncAnchor)->Unit(benchmark::kMicrosecond)->UseRealTime();
// A fixed count of two keeps the library from calibrating with repeated runs, each iteration being
// 24 deliveries on a new receiver. Wall time is used so that waiting for the disk is counted.
BENCHMARK(BM_Deliveries16)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Finalize16)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
