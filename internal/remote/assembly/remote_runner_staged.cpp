// The runner's side of staged checkpoint files: the publish that sends one over its file, the
// publisher's preparation, and the inbound hydration and completion (remote_transfer.h).

#include <utility>

#include "internal/remote/assembly/remote_runner.h"

namespace torvelin::remote::assembly {
namespace {

namespace proxy = plugin::proxy;

// Decides whether Publish may finish the staged transfer. An accepted event is terminal, and so is
// a refusal that is not retryable and names an error. With Accepted false, Retryable false and an
// empty Error the result is false, so an unexplained refusal does not count as final.
bool TerminalOutcome(const proto::RemotePublishOutcome& o) {
  return o.Accepted || (!o.Retryable && !o.Error.empty());
}

}  // namespace

// The hold is empty when there is no session or the session refuses Acquire. Callers test it and
// answer ErrRemotePluginReconnecting.
TransferHold RemoteRunner::AcquireTransfer() {
  base::MutexLock lock(proxy_mu_);
  if (transfer_ == nullptr || !transfer_->Acquire()) return {};
  return TransferHold(transfer_);
}

// Copies both fields under one lock, so the mode and the signed flag belong to the same
// negotiation. The result is a snapshot: sync_ may change once the lock is released.
TransferNegotiation RemoteRunner::StagedNegotiation() {
  base::MutexLock lock(sync_mu_);
  return {sync_.Mode, sync_.StagedCheckpointSigned};
}

base::Result<std::vector<proto::RemotePublishOutcome>> RemoteRunner::Publish(
    const base::Context& ctx, std::vector<proto::RemoteEvent> events) {
  using R = base::Result<std::vector<proto::RemotePublishOutcome>>;
  // 1. The proxy and, for one candidate, the transfer session, taken together.
  proxy::RemoteProxy* live = nullptr;
  std::shared_ptr<RemoteTransferSession> acquired;
  {
    base::MutexLock lock(proxy_mu_);
    if (proxy_ != nullptr) {
      // The lease is counted under the same lock that reads proxy_, so no other holder of
      // proxy_mu_ sees the pointer taken without its count. The Lease object takes over after the
      // lock is released.
      ++leases_;
      live = proxy_;
      // Acquire comes last in the condition, so a batch, an event that is no candidate or a
      // missing session never acquires anything.
      if (events.size() == 1 && StagedRemoteCheckpointCandidate(events[0]) &&
          transfer_ != nullptr && transfer_->Acquire()) {
        acquired = transfer_;
      }
    }
  }
  // Nothing needs releasing here, since the count and the session are taken only when proxy_ is
  // set.
  if (live == nullptr) return std::unexpected(ErrRemotePluginReconnecting);
  Lease p(this, live);
  TransferHold transfer(std::move(acquired));
  // 3.
  if (transfer) {
    // Being a candidate is not enough: the current negotiation must also grant authority. Without
    // a grant, control falls through to the ordinary publish below.
    const StagedGrant grant = StagedRemoteCheckpointAuthority(StagedNegotiation(), events[0]);
    if (grant.Granted) {
      TV_ASSIGN_OR_RETURN(
          StagedJob job, transfer->StageOrReuse(ctx, grant.StreamID, grant.StreamEpoch, events[0]));
      TV_ASSIGN_OR_RETURN(std::vector<proto::RemotePublishOutcome> outcomes,
                          p->PublishStagedV1(ctx, job.Params));
      // The transfer is completed only for a single terminal outcome that names this very event.
      // For a retryable refusal or a mismatched reply Complete is skipped, and the outcomes still
      // go back to the caller.
      if (outcomes.size() == 1 && outcomes[0].EventID == job.Params.Event.EventID &&
          TerminalOutcome(outcomes[0])) {
        // A failure to complete replaces the outcomes with an error, although the plug-in has
        // already answered.
        if (base::Error err = transfer->Complete(job.Key, job.Params.Transfer.TransferID)) {
          return std::unexpected(
              base::Errorf("daemon: clean accepted staged checkpoint: {}", base::W(err)));
        }
      }
      return outcomes;
    }
  }
  // 4.
  transfer.Reset();
  // The events are moved only here, after the last use of events[0]. The transfer hold is already
  // given up, while the lease lasts until the call returns.
  return R(p->Publish(ctx, std::move(events)));
}

bool RemoteRunner::SupportsLargeRetainedCheckpoint(const proto::RemoteEvent& event) {
  return StagedRemoteCheckpointAuthority(StagedNegotiation(), event).Granted;
}

base::Result<proto::RemoteEvent> RemoteRunner::PrepareLargeRetainedCheckpoint(
    const base::Context& ctx, const proto::RemoteEvent& event) {
  TransferHold transfer = AcquireTransfer();
  if (!transfer) return std::unexpected(ErrRemotePluginReconnecting);
  const StagedGrant grant = StagedRemoteCheckpointAuthority(StagedNegotiation(), event);
  if (!grant.Granted) return std::unexpected(ErrRemotePluginNotConfigured);
  TV_ASSIGN_OR_RETURN(StagedJob job,
                      transfer->StageOrReuse(ctx, grant.StreamID, grant.StreamEpoch, event));
  proto::RemoteEvent out = event;
  // Only the copy loses its body; it carries the staged file's ID, sealed size and digest instead.
  // The caller's event keeps its bytes.
  out.Bytes.Bytes.clear();
  out.BodyDigest = job.Params.Transfer.BodyDigest;
  out.DaemonStagedPayloadV1 = proto::RemoteDaemonStagedPayloadV1{job.Params.Transfer.TransferID,
                                                                 job.Params.Transfer.SealedBytes,
                                                                 job.Params.Transfer.BodyDigest};
  return out;
}

base::Error RemoteRunner::DiscardLargeRetainedCheckpoint(const proto::RemoteEvent& event) {
  // An event without a staged payload succeeds at once, even when no transfer session is
  // available.
  if (!event.DaemonStagedPayloadV1) return {};
  TransferHold transfer = AcquireTransfer();
  if (!transfer) return ErrRemotePluginReconnecting;
  return transfer->Remove(event.DaemonStagedPayloadV1->FileID);
}

base::Result<proto::RemoteInboundDeliveryV2> RemoteRunner::HydrateInboundStagedCheckpoint(
    const base::Context& ctx, const proto::RemoteInboundDeliveryV2& d) {
  const proto::RemoteStagedFileV1* record = d.StagedCheckpoint ? &*d.StagedCheckpoint : nullptr;
  // The size test must come first because it guards Events[0]. The record may be null, and the
  // comparisons after the authority check rely on that check refusing a null one.
  if (d.Events.size() != 1 ||
      !InboundStagedCheckpointAuthority(StagedNegotiation(), record, d.Events[0]) ||
      record->StreamID != d.StreamID || record->StreamEpoch != d.StreamEpoch) {
    return std::unexpected(base::NewError("daemon: staged inbound authority unavailable"));
  }
  TransferHold transfer = AcquireTransfer();
  if (!transfer) return std::unexpected(ErrRemotePluginReconnecting);
  TV_ASSIGN_OR_RETURN(std::string bytes, transfer->ReadInbound(ctx, d.Events[0], *record));
  // The copy keeps StagedCheckpoint, which CompleteInboundStagedCheckpoint later needs to find the
  // transfer to remove.
  proto::RemoteInboundDeliveryV2 out = d;
  out.Events = {d.Events[0]};
  out.Events[0].Bytes.Bytes = std::move(bytes);
  return out;
}

// Removal is a separate step from hydration, so the caller decides when the staged file is no
// longer needed.
base::Error RemoteRunner::CompleteInboundStagedCheckpoint(const proto::RemoteInboundDeliveryV2& d) {
  const proto::RemoteStagedFileV1* record = d.StagedCheckpoint ? &*d.StagedCheckpoint : nullptr;
  if (d.Events.size() != 1 ||
      !InboundStagedCheckpointAuthority(StagedNegotiation(), record, d.Events[0])) {
    return base::NewError("daemon: staged inbound cleanup unavailable");
  }
  TransferHold transfer = AcquireTransfer();
  if (!transfer) return ErrRemotePluginReconnecting;
  return transfer->Remove(record->TransferID);
}

base::Result<proto::RemoteRecoveryEventV1> RemoteRunner::HydrateRecoveryStagedCheckpoint(
    const base::Context& ctx, const proto::RemoteRecoveryEventV1& r) {
  const proto::RemoteStagedFileV1* record = r.StagedCheckpoint ? &*r.StagedCheckpoint : nullptr;
  // A recovery record holds exactly one event, so no count is checked before the authority test.
  if (!InboundStagedCheckpointAuthority(StagedNegotiation(), record, r.Event)) {
    return std::unexpected(base::NewError("daemon: staged recovery authority unavailable"));
  }
  TransferHold transfer = AcquireTransfer();
  if (!transfer) return std::unexpected(ErrRemotePluginReconnecting);
  TV_ASSIGN_OR_RETURN(std::string bytes, transfer->ReadInbound(ctx, r.Event, *record));
  proto::RemoteRecoveryEventV1 out = r;
  out.Event.Bytes.Bytes = std::move(bytes);
  return out;
}

base::Error RemoteRunner::CompleteRecoveryStagedCheckpoint(const proto::RemoteRecoveryEventV1& r) {
  const proto::RemoteStagedFileV1* record = r.StagedCheckpoint ? &*r.StagedCheckpoint : nullptr;
  proto::RemoteEvent event = r.Event;
  // HydrateRecoveryStagedCheckpoint fills the body in the record it returns. Clearing it in a copy
  // lets the authority check judge the event without that payload, and leaves the caller's record
  // untouched.
  event.Bytes.Bytes.clear();
  if (!InboundStagedCheckpointAuthority(StagedNegotiation(), record, event)) {
    return base::NewError("daemon: staged recovery cleanup unavailable");
  }
  TransferHold transfer = AcquireTransfer();
  if (!transfer) return ErrRemotePluginReconnecting;
  return transfer->Remove(record->TransferID);
}

}  // namespace torvelin::remote::assembly
