/*
 * Hands the outbound checkpoint recovery a table of hooks into the publisher, and puts a closed
 * check in front of the publisher's calls to that recovery. Bind runs once, from the constructor:
 * the stores and the logger are fetched then, while the lambdas ask the publisher again at each
 * call. Once the closed flag is set, DrainOnce returns quietly and the other calls fail with
 * kErrDrainClosed, except ValidDurableCheckpointReceipt, which does not read the flag.
 */
#include "internal/remote/assembly/relay_recovery.h"

#include <utility>

#include "internal/remote/assembly/remote_transfer.h"

namespace torvelin::remote::assembly {

namespace {

const base::Error kErrDrainClosed = base::NewError("remote publisher: checkpoint drain closed");

}  // namespace

remote::outbound::CheckpointRecoveryDeps RelayRecoveryDrain::Bind(
    remote::outbound::RemotePublishAdapter& pub) {
  // Runs while recovery_ is still being built, so it is static and can use nothing of the drain
  // itself.
  remote::outbound::CheckpointRecoveryDeps d;
  d.Box = pub.OutboxStore();
  // The outbox's own coordinator: one owner of the "rescan-markers" folder per process.
  d.Rescan = pub.RescanCoordinator();
  d.Watermarks = pub.Watermarks();
  d.Obligations = pub.Obligations();
  d.Logger = pub.Logger();
  d.ToRemoteEvent = [](const remote::bridge::OutboundEvent& e) {
    return remote::outbound::ToRemoteEvent(e);
  };
  // The hook captures pub by reference and asks at call time, so a change of authorisation after
  // construction is seen.
  d.IsProjectAuthorized = [&pub](const proto::RemoteEvent& e) {
    return pub.IsProjectAuthorized(e);
  };
  d.TransportSize = &remote::outbound::RemotePublishAdapter::TransportSize;
  d.TransportCeiling = remote::outbound::RemotePublishAdapter::TransportCeiling();
  d.DurableDeltaMode = [&pub] { return pub.DurableDeltaMode(); };
  d.WakeRecovery = [&pub] { pub.WakeOutboundRecovery(); };
  d.OfferQueue = [&pub](const proto::RemoteEvent& e) { return pub.EnqueueRecovered(e); };
  // The sense is turned round: the recovery asks whether queues are busy, the publisher answers
  // whether they are idle.
  d.QueuesBusy = [&pub] { return !pub.QueuesIdle(); };
  // The cast is made once and the raw pointer kept, so the client must outlive the hooks. A client
  // without this policy leaves both hooks unset.
  if (auto* policy = dynamic_cast<remote::outbound::RemoteOutboundRecoveryPolicy*>(pub.Client())) {
    d.DurableReceiptRequired = [policy] { return policy->DurableReceiptRequired(); };
    d.SyncNegotiation = [policy] { return policy->SyncNegotiation(); };
  }
  d.StagedCandidate = [](const proto::RemoteEvent& e) {
    return StagedRemoteCheckpointCandidate(e);
  };
  // Tested apart from the receipt policy: a client may implement either interface, both or
  // neither.
  if (auto* staged =
          dynamic_cast<remote::outbound::RemotePublishStagedCheckpointPolicy*>(pub.Client())) {
    d.SupportsLargeRetainedCheckpoint = [staged](const proto::RemoteEvent& e) {
      return staged->SupportsLargeRetainedCheckpoint(e);
    };
    d.PrepareLargeRetainedCheckpoint = [staged](const base::Context& ctx,
                                                const proto::RemoteEvent& e) {
      return staged->PrepareLargeRetainedCheckpoint(ctx, e);
    };
  }
  // The source is looked up at each call, so one set on the publisher after this drain was built
  // is still found.
  d.RecoverySource = [&pub] {
    remote::outbound::RecoverySourceOps ops;
    remote::outbound::RemoteOutboundRecoverySource* src = pub.RecoverySource();
    // With no source both operations stay unset, and the caller has to test them before use.
    if (src == nullptr) return ops;
    ops.Rebuild = [src](const base::Context& ctx, const remote::bridge::RemoteRecoveryRequest& req,
                        const remote::bridge::RemoteRecoveryEmit& emit) {
      return src->RebuildRemoteOutbound(ctx, req, emit);
    };
    ops.Materialize = [src](const base::Context& ctx,
                            const remote::bridge::RemoteCheckpointMaterializeRequest& req) {
      return src->MaterializeRemoteCheckpoint(ctx, req);
    };
    return ops;
  };
  d.AcquirePublish = [&pub](const base::Context& ctx, std::string_view scope,
                            const securityepoch::SecurityEpoch& want) {
    return pub.AcquirePublishLease(ctx, scope, want);
  };
  d.Notify = [&pub](const std::string& kind, const base::JsonValue& fields) {
    pub.NotifyEvent(kind, fields);
  };
  return d;
}

RelayRecoveryDrain::RelayRecoveryDrain(remote::outbound::RemotePublishAdapter& pub)
    : recovery_(Bind(pub)) {}

void RelayRecoveryDrain::DrainOnce(const base::Context& ctx) {
  // The flag is read on entry only. A call that is already past this test runs on after Close.
  if (!closed_.load()) recovery_.DrainOnce(ctx);
}

base::Error RelayRecoveryDrain::HandleCheckpointNeededV1(
    const proto::RemoteCheckpointNeededV1Notification& n) {
  if (closed_.load()) return kErrDrainClosed;
  return recovery_.HandleCheckpointNeededV1(n);
}

base::Error RelayRecoveryDrain::ParkLiveForCheckpoint(std::string_view reason,
                                                      const proto::RemoteEvent& event) {
  if (closed_.load()) return kErrDrainClosed;
  return recovery_.ParkLiveForCheckpoint(reason, event);
}

base::Result<RelayRecoveryDrain::ObligationMatch> RelayRecoveryDrain::CheckpointObligationForEvent(
    const proto::RemoteEvent& event) {
  if (closed_.load()) return std::unexpected(kErrDrainClosed);
  auto o = recovery_.CheckpointObligationForEvent(event);
  if (!o) return std::unexpected(o.error());
  // Three outcomes are kept apart: a lookup error is returned above, a found obligation gives
  // Fulfils true, and none found gives false.
  return ObligationMatch{.Fulfils = o->has_value()};
}

bool RelayRecoveryDrain::ValidDurableCheckpointReceipt(const proto::RemoteEvent& event,
                                                       const proto::RemotePublishOutcome& outcome) {
  // Judges the two arguments alone through a free function, with no use of recovery_, so it
  // answers in the same way after Close.
  return remote::outbound::ValidDurableCheckpointReceipt(event, outcome);
}

base::Result<bool> RelayRecoveryDrain::PersistCheckpointReceipt(
    const proto::RemoteEvent& event, const proto::RemotePublishOutcome& outcome) {
  if (closed_.load()) return std::unexpected(kErrDrainClosed);
  return recovery_.PersistCheckpointReceipt(event, outcome);
}

base::Error RelayRecoveryDrain::ParkRetainedForCheckpoint(std::string_view reason,
                                                          const proto::RemoteEvent& event) {
  if (closed_.load()) return kErrDrainClosed;
  return recovery_.ParkRetainedForCheckpoint(reason, event);
}

}  // namespace torvelin::remote::assembly
