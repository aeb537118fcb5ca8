/*
 * Decides which sync mode one plug-in run may use. NegotiateRemoteSyncV1 reads the daemon's
 * pending obligation, checks the signed flags, asks the peer and holds the reply against
 * ValidateRemoteSyncNegotiation; a mode that survives can go on to the single or multistream
 * cursor handoff. Early refusals leave through Fallback, which pairs a legacy result with an
 * optional error. The order matters: recovery checks come before the ordinary capability checks,
 * so a blocked obligation is reported as such and not as a plain missing capability.
 */
#include "internal/remote/assembly/sync_negotiation.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/remote/inboundstore/canonical_record.h"
#include "internal/remote/inboundstore/evidence.h"

namespace torvelin::remote::assembly {
namespace {

bool Has(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

bool Token(std::string_view s, size_t max) {
  return remote::inboundstore::ValidPrintable(s, 1, max);
}
bool EmptyOrToken(std::string_view s, size_t max) { return s.empty() || Token(s, max); }

Negotiated Fallback(std::string_view reason, base::Error err = {}) {
  return {SafeFallback(reason), std::move(err)};
}

}  // namespace

// Reads the signed manifest alone. What the relay offers is checked separately against the reply,
// so a flag set here is not enough by itself for a durable mode.
ManifestFlags ManifestFlags::Of(
    const plugin::remotemanifest::RemotePluginManifestUnsignedV1& manifest) {
  ManifestFlags f;
  f.DurableDeltaSync = manifest.HasCapability(proto::kCapabilityDurableDeltaSyncV1);
  f.CursorResume = manifest.HasCapability(proto::kCapabilityDurableCursorResumeV1);
  f.Finalize = manifest.HasCapability(proto::kCapabilityInboundFinalizeV1);
  f.Multistream = manifest.HasCapability(proto::kCapabilityDurableMultistreamV1);
  f.RedactionBatch = manifest.HasCapability(proto::kCapabilityRedactionSafeReplayBatchV1);
  f.StagedCheckpoint = manifest.HasCapability(proto::kCapabilityStagedCheckpointTransferV1);
  return f;
}

// Legacy and unknown names both rank 0, below shadow. A ceiling test therefore lets "turbo"
// through (0 is not above 3), and callers must still match accepted modes by name.
int SyncModeRank(std::string_view mode) {
  if (mode == proto::kSyncModeShadow) return 1;
  if (mode == proto::kSyncModeDurableRead) return 2;
  if (mode == proto::kSyncModeDeltaPreferred) return 3;
  if (mode == proto::kSyncModeDeltaRequired) return 4;
  return 0;
}

NegotiationResult SafeFallback(std::string_view reason) {
  NegotiationResult r;
  r.Mode = std::string(proto::kSyncModeLegacy);
  r.Reason = std::string(reason);
  return r;
}

// Holds the list against the reply's own limits and default stream. Strict, used for the durable
// modes, also demands both cursors and a ready checkpoint on every descriptor. An empty list fails
// either way, so a caller that allows no list must test for that first.
bool ValidRemoteStreamDescriptors(bool strict, const NegotiationResult& r) {
  if (r.Streams.empty() || r.Streams.size() > kMaxStreamDescriptors) return false;
  for (size_t i = 0; i < r.Streams.size(); ++i) {
    const proto::RemoteStreamDescriptorV1& d = r.Streams[i];
    // 1.
    if (!Token(d.StreamID, 512) || !Token(d.StreamEpoch, 512) ||
        !EmptyOrToken(d.NamespaceID, 512) || !EmptyOrToken(d.MinAvailableCursor, 4096) ||
        !EmptyOrToken(d.TipCursor, 4096)) {
      return false;
    }
    // 2.
    if (d.TipCursor.empty() && d.TipPosition != 0) return false;
    if (strict && (d.MinAvailableCursor.empty() || d.TipCursor.empty())) return false;
    // 3.
    if (d.MaxEventBytes < 1 || d.MaxEventBytes > r.MaxEventBytes || d.MaxPageEvents < 1 ||
        d.MaxPageEvents > r.MaxPageEvents || d.MaxPageBytes < 1 ||
        d.MaxPageBytes > r.MaxPageBytes) {
      return false;
    }
    if (strict && !d.CheckpointReady) return false;
    // 4.
    for (size_t j = 0; j < i; ++j) {
      // Quadratic, but the cap of 128 descriptors keeps it to 128 * 127 / 2 = 8128 comparisons.
      if (r.Streams[j].StreamID == d.StreamID) return false;
    }
    // 5. The default stream first, then each namespace once, in ascending byte order.
    if (i == 0) {
      if (!d.NamespaceID.empty() || d.StreamID != r.StreamID || d.StreamEpoch != r.StreamEpoch) {
        return false;
      }
    } else if (!(d.NamespaceID > r.Streams[i - 1].NamespaceID)) {
      // Strictly greater refuses repeats as well as disorder: after "ns-001", both "ns-001" and
      // "ns-000" fail.
      return false;
    }
  }
  return true;
}

// The five cutover capabilities must hold on both sides, signed in the manifest and offered by the
// relay. DurableDeltaSync is not tested here because NegotiateRemoteSyncV1 refuses without it
// before asking the peer.
bool DurableCutoverCapabilitiesReady(const ManifestFlags& m, const NegotiationResult& reply) {
  const auto& caps = reply.ServerCapabilities;
  return reply.AllActiveDevicesCapable && reply.CheckpointReady && m.CursorResume && m.Finalize &&
         m.Multistream && m.RedactionBatch && m.StagedCheckpoint &&
         Has(caps, proto::kCapabilityDurableCursorResumeV1) &&
         Has(caps, proto::kCapabilityInboundFinalizeV1) &&
         Has(caps, proto::kCapabilityDurableMultistreamV1) &&
         Has(caps, proto::kCapabilityRedactionSafeReplayBatchV1) &&
         Has(caps, proto::kCapabilityStagedCheckpointTransferV1) &&
         ValidRemoteStreamDescriptors(true, reply);
}

NegotiationResult ValidateRemoteSyncNegotiation(const ManifestFlags& m,
                                                const NegotiationResult& reply) {
  const NegotiationResult fallback = SafeFallback(kReasonSafetyGate);
  // 1.
  if (reply.Mode.empty() || reply.Mode == proto::kSyncModeLegacy) return fallback;
  // 2.
  if (reply.SelectedProtocol != 1 || !reply.FeatureGateEnabled ||
      !Has(reply.ServerCapabilities, proto::kCapabilityDurableDeltaSyncV1) ||
      !Has(reply.ServerCapabilities, proto::kCapabilityInboundAckV2) || reply.StreamID.empty() ||
      reply.StreamEpoch.empty() || reply.MaxEventBytes == 0 || reply.MaxPageEvents == 0 ||
      reply.MaxPageBytes == 0) {
    return fallback;
  }
  // 3.
  if (!reply.Streams.empty() &&
      (!ValidRemoteStreamDescriptors(false, reply) || !m.Multistream ||
       !Has(reply.ServerCapabilities, proto::kCapabilityDurableMultistreamV1))) {
    return fallback;
  }
  // 4.
  if (SyncModeRank(reply.Mode) > SyncModeRank(proto::kSyncModeDeltaPreferred)) return fallback;
  // 5.
  if (reply.Mode == proto::kSyncModeShadow) return reply;
  // Shadow has already returned on the lighter checks. These two modes need the full cutover set,
  // which includes a non-empty descriptor list.
  if (reply.Mode == proto::kSyncModeDurableRead || reply.Mode == proto::kSyncModeDeltaPreferred) {
    return DurableCutoverCapabilitiesReady(m, reply) ? reply : fallback;
  }
  // Reached by unknown names such as "turbo", which pass the ceiling test with rank 0.
  return fallback;
}

Negotiated NegotiateRemoteSyncV1(const base::Context& ctx, base::Clock& clock,
                                 SyncNegotiationPeer& peer, const ManifestFlags& m,
                                 const DurableSide& side) {
  // 1.
  auto pending = PendingFinalizeEvidenceForNegotiation(side);
  // An obligation that cannot be settled ends the run before the peer is asked; two unfinalised
  // completions are one such case.
  if (!pending) return Fallback(kReasonRecoveryStateInvalid, pending.error());
  const std::optional<Evidence>& obligation = *pending;
  // 2-4.
  if (obligation && (!m.DurableDeltaSync || !m.CursorResume || !m.Finalize)) {
    return Fallback(kReasonRecoveryCapability,
                    RecoveryBlocked("signed plugin recovery capability unavailable"));
  }
  // A non-zero BatchEventCount needs the batch capability as well; an obligation with count 0 goes
  // on without it.
  if (obligation && obligation->BatchEventCount != 0 && !m.RedactionBatch) {
    return Fallback(kReasonRecoveryCapability,
                    RecoveryBlocked("signed plugin batch recovery capability unavailable"));
  }
  // 5.
  if (!m.DurableDeltaSync) return Fallback(kReasonSignedCapability);
  // Without signed envelopes no event sealed for other devices can be proven a no-op, and such
  // an event would hold a durable stream for ever: stay on the legacy exchange.
  if (!side.SignedEnvelopes) return Fallback(kReasonSignedEnvelopesRequired);
  // 6.
  proto::RemoteNegotiateSyncV1Params q;
  q.ProtocolMin = 1;
  q.ProtocolMax = 1;
  q.DaemonCapabilities = {std::string(proto::kCapabilityDurableCursorResumeV1),
                          std::string(proto::kCapabilityDurableDeltaSyncV1),
                          std::string(proto::kCapabilityDurableMultistreamV1),
                          std::string(proto::kCapabilityInboundAckV2),
                          std::string(proto::kCapabilityInboundFinalizeV1),
                          std::string(proto::kCapabilityRedactionSafeReplayBatchV1),
                          std::string(proto::kCapabilityStagedCheckpointTransferV1)};
  // The same ceiling ValidateRemoteSyncNegotiation enforces on the reply. Change both together, or
  // the daemon will ask for a mode it then refuses.
  q.RequestedMaximumMode = std::string(proto::kSyncModeDeltaPreferred);
  q.PendingFinalizeEvidence = obligation;
  auto [call_ctx, cancel] = base::WithTimeout(ctx, clock, kSyncNegotiationCallTimeout);
  auto answered = peer.NegotiateSyncV1(call_ctx, q);
  cancel();
  // 7.
  if (!answered) {
    if (!obligation) return Fallback(kReasonRuntimeUnavailable, answered.error());
    return Fallback(kReasonRecoveryBlocked,
                    RecoveryBlocked("fresh server negotiation unavailable", answered.error()));
  }
  const NegotiationResult& reply = *answered;
  // 8.
  if (obligation &&
      (!reply.PendingFinalizeEvidence ||
       !remote::inboundstore::SameFinalizeEvidence(*reply.PendingFinalizeEvidence, *obligation))) {
    return Fallback(
        kReasonRecoveryStateInvalid,
        RecoveryBlocked("replacement plugin did not echo exact daemon terminal evidence"));
  }
  // 9.
  NegotiationResult validated = ValidateRemoteSyncNegotiation(m, reply);
  // 10.
  std::optional<Evidence> authorising = obligation;
  // Evidence in the reply counts as a proposal only when the daemon has no obligation; otherwise
  // step 8 has already proved it an exact echo.
  if (!obligation && reply.PendingFinalizeEvidence) {
    if (!m.CursorResume || !m.Finalize) {
      return Fallback(kReasonRecoveryCapability,
                      RecoveryBlocked("plugin terminal proposal lacks signed recovery capability"));
    }
    auto proposal = ValidatedFinalizedPluginProposal(side, reply);
    if (!proposal) return Fallback(kReasonRecoveryStateInvalid, proposal.error());
    authorising = std::move(*proposal);
  }
  // 11.
  if (authorising && !RecoveryNegotiationAuthorizesEvidence(authorising, m, reply, validated)) {
    // Picks the reason only; the result is legacy either way. With the right stream, a relay
    // lacking inbound_finalize_v1 gives the capability reason, while a reply for another stream
    // gives the blocked one.
    const bool capability =
        !reply.Mode.empty() && reply.Mode != proto::kSyncModeLegacy &&
        StreamMatchesNegotiation(*authorising, reply) &&
        (!Has(reply.ServerCapabilities, proto::kCapabilityDurableCursorResumeV1) ||
         !Has(reply.ServerCapabilities, proto::kCapabilityInboundFinalizeV1));
    return Fallback(capability ? kReasonRecoveryCapability : kReasonRecoveryBlocked,
                    RecoveryBlocked("fresh server authority does not match terminal stream epoch"));
  }
  // 12.
  if (reply.Mode != proto::kSyncModeLegacy && validated.Mode == proto::kSyncModeLegacy) {
    // The message quotes reply.Mode because validated is moved from and says "legacy" anyway. An
    // empty mode also lands here, since it differs from "legacy"; a plain legacy reply does not,
    // and carries no error.
    return {std::move(validated),
            base::Errorf("remote durable sync mode {} rejected by daemon safety gates",
                         base::Quote(reply.Mode))};
  }
  // 13.
  if (validated.Mode != proto::kSyncModeLegacy && m.CursorResume &&
      Has(validated.ServerCapabilities, proto::kCapabilityDurableCursorResumeV1)) {
    // A reply with a list takes the atomic path even for one descriptor. Obligation and
    // authorising are passed apart because authorising may be the plug-in's accepted proposal.
    if (!validated.Streams.empty()) {
      return ResumeNegotiatedMultiStream(ctx, clock, peer, side, obligation, authorising,
                                         m.Finalize, validated);
    }
    return ResumeNegotiatedSingleStream(ctx, clock, peer, side, obligation, authorising, m.Finalize,
                                        validated);
  }
  // 14.
  return {std::move(validated), {}};
}

}  // namespace torvelin::remote::assembly
