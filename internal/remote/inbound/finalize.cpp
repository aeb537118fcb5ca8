/*
 * Takes a delivered batch of remote events through its last step: native writes first, then a
 * durable mark in the inbox that the delivery is finalized. The evidence builders turn a delivery
 * into the record that HandleDurableInboundFinalize later checks against the negotiated session
 * and the stored cursor before it prepares, writes and marks. DurableInboundFinalizeBarrier
 * answers a different question: whether a delivery may go ahead, given what is still unfinalized
 * and where the cursor stands. Both work on the same inbox and cursor store; the handler holds the
 * caller's mutex while it does so, the barrier takes no lock itself.
 */
#include "internal/remote/inbound/finalize.h"

#include <algorithm>

#include "internal/plugin/proto/replay_batch.h"
#include "internal/remote/inboundstore/canonical_record.h"
#include "internal/remote/inboundstore/evidence.h"

namespace torvelin::remote::inbound {
namespace {

// Sets the reason code and nothing else, so Accepted keeps its default value.
proto::RemoteInboundFinalizeV1Result Refused(std::string_view reason) {
  proto::RemoteInboundFinalizeV1Result r;
  r.ReasonCode = std::string(reason);
  return r;
}

// Leaves Materialized and NoopFinalized unset, which lets the peer tell a repeat from the
// finalization that did the work.
proto::RemoteInboundFinalizeV1Result AlreadyFinalized() {
  proto::RemoteInboundFinalizeV1Result r;
  r.Accepted = r.AlreadyFinalized = true;
  return r;
}

// Evidence of these two kinds produces no native write in WriteNatively; it is still prepared and
// marked in the inbox.
bool NoopKind(std::string_view kind) {
  return kind == proto::kFinalizeKindAuthenticatedNoop ||
         kind == remote::inboundstore::kFinalizeKindAuthenticatedBatchNoop;
}

// The finalize kind is fixed, so checkpoint-covered and batch evidence reach the native callback
// as plain canonical writes. The noop reason, header digest and signer stay unset.
remote::bridge::InboundCanonicalEvidence CanonicalWrite(const std::string& kind,
                                                        const std::string& artifact_id,
                                                        const std::string& event_id,
                                                        const std::string& hash) {
  remote::bridge::InboundCanonicalEvidence c;
  c.FinalizeKind = std::string(proto::kFinalizeKindCanonicalMaterialize);
  c.Kind = kind;
  c.ArtifactID = artifact_id;
  c.EventID = event_id;
  c.EventHash = hash;
  return c;
}

// The native writes the evidence asks for, in plan order, stopping at the first failure; empty
// reason on success.
std::string_view WriteNatively(const InboundFinalizeFunction& finalize, const Evidence& e) {
  // Writes are collected before the first one runs, so a batch plan that fails to decode leaves
  // nothing half written.
  std::vector<remote::bridge::InboundCanonicalEvidence> writes;
  if (e.FinalizeKind == proto::kFinalizeKindCanonicalMaterialize ||
      e.FinalizeKind == remote::inboundstore::kFinalizeKindCheckpointCoveredMaterialize) {
    writes.push_back(CanonicalWrite(e.Kind, e.ArtifactID, e.CanonicalEventID, e.CanonicalHash));
  } else if (e.FinalizeKind == remote::inboundstore::kFinalizeKindCanonicalBatchMaterialize) {
    auto plan = proto::DecodeRemoteBatchMaterializationPlan(e.BatchMaterializationPlan,
                                                            e.BatchMaterializationDigest);
    if (!plan) return kFinalizeReasonCanonicalEvidenceInvalid;
    // A plan can decode without error and still be absent; that yields no writes and counts as
    // success.
    if (*plan) {
      for (const proto::RemoteBatchMaterializationEntryV1& m : **plan) {
        writes.push_back(CanonicalWrite(m.Kind, m.ArtifactID, m.CanonicalEventID, m.CanonicalHash));
      }
    }
  }
  // Earlier writes are not undone when a later one fails. With three entries and a failure on the
  // second, the first stays written and the third is not tried; another attempt starts again at
  // the first, so the callback has to tolerate repeats.
  for (const remote::bridge::InboundCanonicalEvidence& w : writes) {
    if (base::Error err = finalize(w)) {
      // Retryable or not is decided by searching the message text, so rewording that native error
      // would turn a retryable failure into invalid evidence.
      return err.Message().find(kNativeMaterializationIncomplete) != std::string::npos
                 ? kFinalizeReasonNativeMaterializationRetryable
                 : kFinalizeReasonCanonicalEvidenceInvalid;
    }
  }
  return {};
}

}  // namespace

Evidence DeliveryFinalizeEvidence(const std::string& device_id,
                                  const proto::RemoteInboundDeliveryV2& d) {
  Evidence e;
  e.ProtocolVersion = d.ProtocolVersion;
  e.RemoteIdentity = device_id;
  e.DeliveryID = d.DeliveryID;
  e.StreamID = d.StreamID;
  e.StreamEpoch = d.StreamEpoch;
  e.Cursor = d.Cursor;
  e.CursorDigest = d.CursorDigest;
  e.Position = d.Position;
  return e;
}

Evidence DurableInboundFinalizeEvidence(const std::string& device_id,
                                        const proto::RemoteInboundDeliveryV2& d,
                                        const remote::bridge::InboundCanonicalEvidence& c) {
  Evidence e = DeliveryFinalizeEvidence(device_id, d);
  e.FinalizeKind = c.FinalizeKind;
  // With no events the evidence keeps only the delivery's fields and the finalize kind; the
  // canonical fields of c are dropped too.
  if (d.Events.empty()) return e;
  // Only the first event is described, even when the delivery carries several.
  const proto::RemoteEvent& ev = d.Events.front();
  e.NamespaceID = ev.NamespaceID;
  e.BranchID = ev.BranchID;
  e.Kind = ev.Kind;  // the delivered event's, not the canonical evidence's
  e.ArtifactID = ev.ArtifactID;
  e.WireEventID = ev.EventID;
  e.WireEventHash = ev.EventHash;
  e.BodyDigest = ev.BodyDigest;
  e.ParentHash = ev.ParentHash;
  e.CheckpointAlignmentHash = ev.CheckpointAlignmentHash;
  e.EventType = ev.EventType;
  e.TimestampUnixNano = ev.TS.UnixNanos();
  e.Sequence = ev.Seq;
  e.Origin = ev.Origin;
  e.SourceAgent = ev.SourceAgent;
  e.Lane = ev.Lane;
  e.Clear = ev.Clear;
  e.CanonicalEventID = c.EventID;
  e.CanonicalHash = c.EventHash;
  e.NoopReason = c.NoopReason;
  e.AuthenticatedHeaderDigest = c.AuthenticatedHeaderDigest;
  e.AuthenticatedSignerIdentity = c.AuthenticatedSigner;
  return e;
}

// The inbox stores and matches evidence by the same rules, so they live with it.
bool ValidDurableInboundFinalizeEvidence(const Evidence& e) {
  return remote::inboundstore::ValidInboxFinalizeEvidenceShape(e);
}

bool ValidDurableInboundBatchFinalizeEvidence(const Evidence& e) {
  return remote::inboundstore::ValidInboxBatchFinalizeEvidenceShape(e);
}

bool ValidDurableCheckpointCoverageEntry(const proto::RemoteCheckpointCoverageEntryV1& entry) {
  return remote::inboundstore::ValidInboxCheckpointCoverageEntry(entry);
}

bool ValidAuthenticatedSignerIdentity(std::string_view signer) {
  return remote::inboundstore::ValidInboxAuthenticatedSigner(signer);
}

// Yields the cursor key and the place the stored cursor must have. Every failed check gives the
// same error, so callers cannot tell which one it was.
base::Result<DurableInboundFinalizeBinding> ValidateDurableInboundFinalizeBinding(
    const std::string& device_id, const proto::RemoteNegotiateSyncV1Result& n, const Evidence& e) {
  const auto& caps = n.ServerCapabilities;
  // The digest is recomputed from the cursor, so a mismatched pair is refused. Listed streams and
  // batch evidence each need their own capability; a batch event count of zero needs none.
  const bool valid =
      !device_id.empty() && e.RemoteIdentity == device_id &&
      ValidDurableInboundFinalizeEvidence(e) &&
      (n.Streams.empty() || HasCapability(caps, proto::kCapabilityDurableMultistreamV1)) &&
      (e.BatchEventCount == 0 ||
       HasCapability(caps, proto::kCapabilityRedactionSafeReplayBatchV1)) &&
      e.CursorDigest == remote::inboundstore::HexSha256(e.Cursor) && n.SelectedProtocol == 1 &&
      n.FeatureGateEnabled;
  if (!valid) return std::unexpected(ErrInvalidDurableInboundFinalizeMetadata);
  // Without a stream list the session's single stream must match by ID and epoch. With a list the
  // namespace must match as well, so the right stream and epoch under another namespace is
  // refused.
  const bool stream =
      n.Streams.empty()
          ? n.StreamID == e.StreamID && n.StreamEpoch == e.StreamEpoch
          : std::ranges::any_of(n.Streams, [&](const proto::RemoteStreamDescriptorV1& s) {
              return s.StreamID == e.StreamID && s.StreamEpoch == e.StreamEpoch &&
                     s.NamespaceID == e.NamespaceID;
            });
  const bool durable_mode =
      n.Mode == proto::kSyncModeShadow || n.Mode == proto::kSyncModeDurableRead ||
      n.Mode == proto::kSyncModeDeltaPreferred || n.Mode == proto::kSyncModeDeltaRequired;
  if (!stream || !HasCapability(caps, proto::kCapabilityDurableDeltaSyncV1) ||
      !HasCapability(caps, proto::kCapabilityInboundAckV2) ||
      !HasCapability(caps, proto::kCapabilityInboundFinalizeV1) || !durable_mode) {
    return std::unexpected(ErrInvalidDurableInboundFinalizeMetadata);
  }
  return DurableInboundFinalizeBinding{{device_id, e.StreamID, e.StreamEpoch},
                                       {e.Cursor, e.CursorDigest, e.Position, 0}};
}

// An empty error means the delivery may proceed.
base::Error DurableInboundFinalizeBarrier(remote::inboundstore::InboundInbox* inbox,
                                          remote::inboundstore::DurableCursorStore* cursors,
                                          const DurableInboundCursorBinding* binding) {
  // 1.
  if (inbox == nullptr || cursors == nullptr || binding == nullptr) {
    return ErrInvalidDurableInboundFinalizeMetadata;
  }
  const DurableInboundCursorBinding& b = *binding;
  // 2. Only this very delivery may be completed and not yet finalised (its redelivery).
  TV_ASSIGN_OR_RETURN_ERR(std::vector<remote::inboundstore::InboundDurableCompletion> completed,
                          inbox->CompletedDurable());
  size_t open = 0;
  for (const remote::inboundstore::InboundDurableCompletion& c : completed) {
    if (c.NativeFinalized) continue;
    const bool own = c.RemoteIdentity == b.Key.RemoteIdentity && c.StreamID == b.Key.StreamID &&
                     c.StreamEpoch == b.Key.StreamEpoch && c.Cursor == b.Next.Cursor &&
                     c.CursorDigest == b.Next.CursorDigest && c.Position == b.Next.Position;
    // The counter rises only for this delivery's own completions: the first makes it 1 and passes,
    // a second makes it 2 and is refused.
    if (!own || ++open > 1) return ErrInvalidDurableInboundFinalizeMetadata;
  }
  // 3.
  auto stored = cursors->Load(b.Key);
  if (!stored) {
    if (!base::Is(stored.error(), remote::inboundstore::ErrDurableCursorNotFound))
      return stored.error();
    // The stream's first delivery, or one whose history before it the relay no longer holds: gap
    // recovery seeds the cursor from a checkpoint at its predecessor or inside it.
    const bool first = b.Span != 0 && b.Next.Position == b.Predecessor.Position + b.Span;
    return first ? base::Error() : stored.error();
  }
  // The cursor already stands at this delivery's end, as on a redelivery, so no predecessor needs
  // checking.
  if (SameCursorPlace(*stored, b.Next)) return {};
  if (SeededInsideDelivery(cursors, b, *stored)) return {};
  if (!SameCursorPlace(*stored, b.Predecessor))
    return remote::inboundstore::ErrDurableCursorConflict;
  // 4.
  auto finalized = inbox->DurableCompletionFinalized(b.Key, *stored);
  if (finalized) return *finalized ? base::Error() : ErrInvalidDurableInboundFinalizeMetadata;
  // Missing evidence is not yet a refusal, because a cursor seeded from a checkpoint has no
  // completion behind it; the seed check below decides.
  if (!base::Is(finalized.error(), remote::inboundstore::ErrFinalizeEvidenceNotFound)) {
    return finalized.error();
  }
  TV_ASSIGN_OR_RETURN_ERR(bool seed, cursors->IsCurrentCheckpointSeed(b.Key, *stored));
  return seed ? base::Error() : ErrInvalidDurableInboundFinalizeMetadata;
}

proto::RemoteInboundFinalizeV1Result HandleDurableInboundFinalize(
    std::mutex* durable_mu, remote::inboundstore::InboundInbox* inbox,
    remote::inboundstore::DurableCursorStore* cursors, const std::string& device_id,
    const InboundFinalizeFunction& finalize, const proto::RemoteNegotiateSyncV1Result& negotiation,
    const Evidence& evidence) {
  // 1.
  if (durable_mu == nullptr || inbox == nullptr || cursors == nullptr || !finalize) {
    return Refused(kFinalizeReasonHandlerUnavailable);
  }
  // Held across the native writes and the mark, so other holders of this mutex cannot interleave.
  // The finalize callback must not lock it again, since std::mutex is not recursive.
  std::lock_guard lock(*durable_mu);
  // 2.
  auto binding = ValidateDurableInboundFinalizeBinding(device_id, negotiation, evidence);
  if (!binding) return Refused(kFinalizeReasonMetadataInvalid);
  // 3.
  auto stored = cursors->Load(binding->Key);
  if (!stored) return Refused(kFinalizeReasonCursorUnavailable);
  // 4.
  if (!SameCursorPlace(*stored, binding->Expected)) return Refused(kFinalizeReasonCursorStale);
  // 5.
  auto prepared = inbox->PrepareInboundFinalize(evidence);
  if (!prepared) return Refused(kFinalizeReasonTerminalEvidenceUnavailable);
  // Returning here keeps a repeated request from running the native writes again.
  if (*prepared) return AlreadyFinalized();
  // 6.
  if (std::string_view reason = WriteNatively(finalize, evidence); !reason.empty()) {
    return Refused(reason);
  }
  // 7.
  auto marked = inbox->MarkInboundFinalized(evidence);
  if (!marked) return Refused(kFinalizeReasonFinalizeCommitFailed);
  if (*marked) return AlreadyFinalized();
  // Exactly one of the two outcome flags is set beside Accepted, chosen by the evidence kind.
  proto::RemoteInboundFinalizeV1Result r;
  r.Accepted = true;
  (NoopKind(evidence.FinalizeKind) ? r.NoopFinalized : r.Materialized) = true;
  return r;
}

}  // namespace torvelin::remote::inbound
