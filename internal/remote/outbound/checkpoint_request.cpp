// The relay's checkpoint request ("remote.checkpoint_needed_v1"): checked field by field, against
// the negotiated stream of its scope and against the scope's current security epoch, then stored
// as a requested obligation and marked on the scope's rescan marker. A refused request stores
// nothing; a repeated one changes nothing that fulfilment has done.

#include "internal/remote/outbound/durable_record.h"
#include "internal/remote/outbound/recovery.h"

namespace torvelin::remote::outbound {

namespace proto = plugin::proto;

base::Error OutboundRecovery::HandleCheckpointNeededV1(
    const proto::RemoteCheckpointNeededV1Notification& n) {
  if (d_.Box == nullptr || d_.Rescan == nullptr || d_.Obligations == nullptr ||
      !ValidCheckpointNeededNotification(n)) {
    return ErrRequestInvalid;
  }
  if (!d_.SyncNegotiation || !d_.DurableReceiptRequired) return ErrRequestNegotiationUnavailable;
  const proto::RemoteNegotiateSyncV1Result negotiation = d_.SyncNegotiation();
  if (negotiation.SelectedProtocol != 1 || !negotiation.FeatureGateEnabled ||
      negotiation.Mode == kNegotiationLegacy) {
    return ErrRequestInactive;
  }
  const std::string scope = n.NamespaceID.empty() ? std::string(kAccountScope) : n.NamespaceID;
  // "account" as a namespace finds the account scope's stream, whose namespace is empty.
  auto stream = ScopeStream(negotiation, scope);
  if (!stream || stream->StreamID != n.StreamID || stream->StreamEpoch != n.StreamEpoch ||
      stream->NamespaceID != n.NamespaceID) {
    return ErrRequestStreamMismatch;
  }
  if (!d_.AcquirePublish) return ErrRequestSecurityUnavailable;
  securityepoch::SecurityEpoch want;
  want.CoordinatorGeneration = n.SecurityGeneration;
  want.AccessGeneration = n.AccessGeneration;
  want.AccessSetHash = n.AccessSetHash;
  want.BarrierID = n.SecurityBarrierID;
  want.KeyMode = n.KeyMode;
  want.KeyVersion = n.KeyVersion;
  // The lease only proves the request's generation is the scope's current one.
  auto lease = d_.AcquirePublish(base::Background(), scope, want);
  if (!lease || !*lease) return ErrRequestStale;
  if ((*lease)->Close()) return ErrRequestRelease;

  RemoteCheckpointObligationV1 o;
  o.ScopeID = scope;
  o.ArtifactID = n.ArtifactID;
  o.BranchID = n.BranchID;
  o.Kind = n.Kind;
  o.Reason = n.Reason;
  o.HeadEventHash = LowerASCII(n.CheckpointAlignmentHash);
  SetObligationGeneration(o, {n.AccessGeneration, n.AccessSetHash, n.SecurityGeneration,
                              n.SecurityBarrierID, n.KeyMode, n.KeyVersion});
  o.RequestID = n.RequestID;
  o.RequestingDeviceID = n.RequestingDeviceID;
  o.RequestStreamID = n.StreamID;
  o.RequestStreamEpoch = n.StreamEpoch;
  o.RequestCoverage = n.CheckpointCoverage;
  o.RequestAlignmentHash = LowerASCII(n.CheckpointAlignmentHash);
  o.RequestCheckpointGeneration = LowerASCII(n.CheckpointGeneration);
  o.MissingParentHash = LowerASCII(n.MissingParentHash);
  TV_TRY_ERR(d_.Obligations->Put(std::move(o)));
  TV_TRY_ERR(d_.Rescan->RequireCheckpoint(scope));
  Wake();
  return {};
}

}  // namespace torvelin::remote::outbound
