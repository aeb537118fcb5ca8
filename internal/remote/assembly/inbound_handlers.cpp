/*
 * Connects a remote runner to the inbound handlers. Small adapters and lambdas give the runner,
 * pending gate, security coordinator and sync engine the shapes the handlers take, and
 * InstallInboundHandlers then fills the runner's three callback slots. Events enter through those
 * slots, pass through the handlers and reach the engine after conversion from wire form; the v2
 * and finalize slots return an answer, the legacy one does not. The handlers are given plain
 * pointers to the adapters, so both live in one heap object that must not move once those pointers
 * are taken.
 */
#include "internal/remote/assembly/inbound_handlers.h"

#include <utility>

#include "internal/daemon/remote_durable_stores.h"
#include "internal/remote/assembly/identity_parts.h"
#include "internal/remote/bridge/wire_event.h"

namespace torvelin::remote::assembly {
namespace {

// Gives one output for each input in the same order; an empty batch stays empty.
std::vector<remote::bridge::RemoteEvent> FromWire(const std::vector<proto::RemoteEvent>& events) {
  std::vector<remote::bridge::RemoteEvent> batch;
  batch.reserve(events.size());
  for (const proto::RemoteEvent& e : events)
    batch.push_back(remote::bridge::InboundEventFromWire(e));
  return batch;
}

// The runner as the handlers and gap recovery reach it.
class RunnerInbound final : public remote::inbound::InboundRunner,
                            public remote::inbound::DurableGapStagedRemote {
 public:
  // The reference does not own the runner. Owning it would close a cycle, since the runner's
  // callbacks keep the object that holds this adapter.
  explicit RunnerInbound(RemoteRunner& runner) : r_(runner) {}
  std::string CurrentDeviceID() override { return r_.CurrentDeviceID(); }
  bool SignedRedactionSafeBatchReady() override { return r_.SignedRedactionSafeBatchReady(); }
  bool SignedInboundFinalizeReady() override { return r_.SignedInboundFinalizeReady(); }
  proto::RemoteNegotiateSyncV1Result SyncNegotiation() override { return r_.SyncNegotiation(); }
  base::Result<proto::RemoteInboundDeliveryV2> HydrateInboundStagedCheckpoint(
      const base::Context& ctx, const proto::RemoteInboundDeliveryV2& d) override {
    return r_.HydrateInboundStagedCheckpoint(ctx, d);
  }
  base::Error CompleteInboundStagedCheckpoint(const proto::RemoteInboundDeliveryV2& d) override {
    return r_.CompleteInboundStagedCheckpoint(d);
  }
  bool ObserveSyncV1Async(std::string_view metric, double value, std::string_view unit,
                          std::string_view subject) override {
    return r_.ObserveSyncV1Async(metric, value, unit, subject);
  }
  base::Result<proto::RemoteFetchParentV1Result> FetchParentV1(
      const base::Context& ctx, const proto::RemoteFetchParentV1Params& p) override {
    return r_.FetchParentV1(ctx, p);
  }
  base::Result<proto::RemoteRequestCheckpointV1Result> RequestCheckpointV1(
      const base::Context& ctx, const proto::RemoteRequestCheckpointV1Params& p) override {
    return r_.RequestCheckpointV1(ctx, p);
  }
  base::Result<proto::RemoteRecoveryEventV1> HydrateRecoveryStagedCheckpoint(
      const base::Context& ctx, const proto::RemoteRecoveryEventV1& record) override {
    return r_.HydrateRecoveryStagedCheckpoint(ctx, record);
  }
  base::Error CompleteRecoveryStagedCheckpoint(const proto::RemoteRecoveryEventV1& r) override {
    return r_.CompleteRecoveryStagedCheckpoint(r);
  }

 private:
  RemoteRunner& r_;
};

// Keeps no answer of its own: each check goes to the gate at the time of the call, so a change
// after installation is not hidden here.
class PendingGateCheck final : public remote::inbound::GenerationActivationAdmissionGate {
 public:
  explicit PendingGateCheck(PendingGateHandle& gate) : gate_(gate) {}
  base::Error Check(const std::string& scope) override { return gate_.Check(scope); }

 private:
  PendingGateHandle& gate_;
};

// The handlers with what they are built over, kept together for the daemon's life.
struct Installed {
  RunnerInbound Runner;
  std::unique_ptr<PendingGateCheck> Gate;
  // Must stay the last member: members are destroyed in reverse order, so this reference goes
  // while the adapters that the handlers point to still exist.
  std::shared_ptr<remote::inbound::InboundHandlers> Handlers;
};

}  // namespace

// The lambdas capture the engine by reference, so the returned value is usable only while the
// engine lives. Finalize takes evidence already in the bridge's form and passes it on unconverted.
remote::inbound::InboundEngineCalls InboundEngineCallsOf(syncd::Orchestrator& engine) {
  remote::inbound::InboundEngineCalls c;
  c.ImportCanonical = [&engine](const std::vector<proto::RemoteEvent>& events) {
    return engine.ImportInboundCanonicalResults(FromWire(events));
  };
  c.ImportNative = [&engine](const std::vector<proto::RemoteEvent>& events) {
    return engine.ImportInboundResults(FromWire(events));
  };
  // Uses the same conversion as the imports, so the evidence is asked for the event in the form in
  // which it was imported.
  c.Evidence = [&engine](remote::bridge::ImportOutcome o, const proto::RemoteEvent& e) {
    return engine.CanonicalEvidenceForTerminalInbound(o, remote::bridge::InboundEventFromWire(e));
  };
  c.Finalize = [&engine](const remote::bridge::InboundCanonicalEvidence& e) {
    return engine.FinalizeInboundCanonicalEvidence(e);
  };
  return c;
}

std::shared_ptr<remote::inbound::InboundHandlers> InstallInboundHandlers(
    RemoteRunner& runner, const daemon::RemoteInboundDeps& deps,
    std::function<void(std::string_view step)> after_step) {
  if (deps.Engine == nullptr) return nullptr;
  // The set is on the heap before any address inside it is taken; Gate and Handlers start null and
  // are filled in below.
  auto installed = std::make_shared<Installed>(Installed{RunnerInbound(runner), nullptr, nullptr});
  remote::inbound::InboundHandlerDeps d;
  d.Ctx = deps.Ctx;
  // A null pointer or a gate of another type makes the cast null, and d.PendingGate then keeps its
  // default.
  if (auto* gate = dynamic_cast<PendingGateHandle*>(deps.PendingGate)) {
    installed->Gate = std::make_unique<PendingGateCheck>(*gate);
    d.PendingGate = installed->Gate.get();
  }
  d.Logger = deps.Logger;
  d.Runner = &installed->Runner;
  // Without a SecurityEpochHandle, Admission stays empty and a v2 delivery is answered
  // "admission-unavailable". The lambda keeps a plain pointer, so the handle must outlive the
  // handlers.
  if (auto* security = dynamic_cast<SecurityEpochHandle*>(deps.Security)) {
    d.Admission = [security](const std::string& scope, const auto& admit) {
      return security->Coordinator().WithAdmission(scope, admit);
    };
  }
  d.Inbox = daemon::InboxOf(deps.Stores.Inbox.get());
  d.Cursors = daemon::CursorStoreOf(deps.Stores.Cursors.get());
  d.Gaps = daemon::GapStoreOf(deps.Stores.Gaps.get());
  d.Engine = InboundEngineCallsOf(*deps.Engine);
  d.DurableMu = deps.DurableMu;
  d.AfterStep = std::move(after_step);
  // Built last, because d has to carry the addresses of Runner and Gate by the time it is moved
  // in.
  installed->Handlers = std::make_shared<remote::inbound::InboundHandlers>(std::move(d));
  // The runner's handlers keep the set alive; the stores, engine and lock outlive the runner.
  std::shared_ptr<remote::inbound::InboundHandlers> handlers(installed, installed->Handlers.get());
  // The captured pointer leads to the handlers but counts a reference on the whole Installed set.
  // Capturing installed->Handlers instead would let the adapters go while the handlers still point
  // to them.
  runner.OnInbound = [handlers](std::vector<proto::RemoteEvent> events) {
    handlers->HandleLegacy(events);
  };
  runner.OnInboundV2 = [handlers](const proto::RemoteInboundDeliveryV2& delivery) {
    return handlers->HandleV2(delivery);
  };
  runner.OnInboundFinalizeV1 = [handlers](const proto::RemoteInboundFinalizeV1Params& params) {
    return handlers->HandleFinalize(params);
  };
  // Holding the result keeps the adapters too, but not the runner they refer to.
  return handlers;
}

}  // namespace torvelin::remote::assembly
