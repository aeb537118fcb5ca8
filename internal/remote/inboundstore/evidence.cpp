/*
 * Decides whether finalize evidence is well formed and whether it belongs to a given admission,
 * delivery and acknowledgement. The shape checks look at the evidence alone and branch on
 * BatchEventCount, then on FinalizeKind. The binding checks start at
 * ValidateInboundFinalizeEvidence, which passes deliveries of several events to the batch binding;
 * both compare the stream place with the admission and the remaining members with the delivery.
 * Digests are recomputed where their input is at hand, so a digest of the right form over other
 * data is refused. The functions keep no state, and the bindings answer every refusal with the
 * same metadata mismatch error.
 */
#include "internal/remote/inboundstore/evidence.h"

#include <algorithm>

#include "internal/plugin/proto/replay_batch.h"
#include "internal/remote/inboundstore/canonical_record.h"

namespace torvelin::remote::inboundstore {
namespace {

using proto::RemoteInboundFinalizeEvidenceV1;

constexpr std::string_view kEvidenceTag = "torvelin/inbound-finalize-evidence/v1";
// Both bounds are inclusive: 4194305 is one byte more than 4 MiB, and 268435456 is 256 MiB.
constexpr uint64_t kMinStagedBytes = 4194305;
constexpr uint64_t kMaxStagedBytes = 268435456;

// The lower bound of one byte makes an empty text fail; members that may be absent go through
// OptToken.
bool Token(std::string_view s, size_t max) { return ValidPrintable(s, 1, max); }
bool OptToken(std::string_view s, size_t max) { return s.empty() || ValidPrintable(s, 1, max); }
bool Digest(std::string_view s) { return base::IsLowerHexDigest(s); }

bool ValidKindName(std::string_view k) {
  return k == "tool" || k == "skill" || k == "memory" || k == "conversation";
}

// The common members of every evidence.
bool ValidCommon(const RemoteInboundFinalizeEvidenceV1& e) {
  // Comparing the digest with a fresh hash of the cursor ties the two together; the form check
  // alone would let the digest of another cursor through.
  return e.ProtocolVersion == 1 && e.Position != 0 && Token(e.RemoteIdentity, kMaxIdentityBytes) &&
         Token(e.DeliveryID, kMaxDeliveryIDBytes) && Token(e.StreamID, kMaxIdentityBytes) &&
         Token(e.StreamEpoch, kMaxIdentityBytes) && Token(e.Cursor, kMaxCursorBytes) &&
         Digest(e.CursorDigest) && e.CursorDigest == HexSha256(e.Cursor);
}

// Both members must be empty, so a digest left behind without its plan is refused too.
bool NoCoveragePlan(const RemoteInboundFinalizeEvidenceV1& e) {
  return e.CheckpointCoveragePlan.empty() && e.CheckpointCoverageDigest.empty();
}

}  // namespace

bool ValidInboxCheckpointCoverageEntry(const proto::RemoteCheckpointCoverageEntryV1& c) {
  // Requires 0 < blocked <= coverage < checkpoint. With blocked 12 and checkpoint 41, coverage 12
  // to 40 passes, while 11 would not reach the blocked event and 41 would include the checkpoint
  // itself.
  if (c.BlockedPosition == 0 || c.CheckpointCoverage < c.BlockedPosition ||
      c.CheckpointCoverage >= c.CheckpointPosition) {
    return false;
  }
  if (!Token(c.RequestID, 512) || !Digest(c.MissingParentHash)) return false;
  if (!Token(c.ArtifactID, 512) || !Token(c.BranchID, 512) || !Token(c.Kind, 128) ||
      !ValidKindName(c.Kind)) {
    return false;
  }
  if (!Token(c.CheckpointEventID, 512) || !Digest(c.CheckpointEventHash) ||
      !Digest(c.CheckpointBodyDigest) || !Digest(c.CheckpointAlignmentHash) ||
      !Digest(c.CheckpointGeneration)) {
    return false;
  }
  // The checkpoint's cursor and the coverage cursor stand for different positions, so equal texts
  // are refused even when both digests match.
  if (!Token(c.CheckpointCursor, kMaxCursorBytes) ||
      !Token(c.CheckpointCoverageCursor, kMaxCursorBytes) ||
      c.CheckpointCursor == c.CheckpointCoverageCursor ||
      c.CheckpointCursorDigest != HexSha256(c.CheckpointCursor) ||
      c.CheckpointCoverageDigest != HexSha256(c.CheckpointCoverageCursor)) {
    return false;
  }
  if (c.AccessGeneration == 0 || !Digest(c.AccessSetHash) || c.SecurityGeneration == 0 ||
      !Digest(c.SecurityBarrier)) {
    return false;
  }
  // The key version follows the mode: a recipient wrap must have version 0 and a namespace key a
  // non-zero one. Any other mode fails.
  return (c.KeyMode == "recipient-wrap-v2" && c.KeyVersion == 0) ||
         (c.KeyMode == "namespace-key-v1" && c.KeyVersion != 0);
}

namespace {

// The no-op members must be empty, so that one evidence cannot claim both a canonical result and a
// no-op.
bool ValidCanonicalMembers(const RemoteInboundFinalizeEvidenceV1& e) {
  return !e.Clear && Digest(e.WireEventHash) && Token(e.CanonicalEventID, 512) &&
         Digest(e.CanonicalHash) && e.NoopReason.empty() && e.AuthenticatedHeaderDigest.empty() &&
         e.AuthenticatedSignerIdentity.empty();
}

// Applies the rules of the named kind. A batch kind or an unknown one matches no branch and ends
// at the final false.
bool ValidSingleKind(const RemoteInboundFinalizeEvidenceV1& e) {
  // A no-op proves who signed the header and why nothing was written, so it needs the signer,
  // header digest and reason, and must name no canonical event.
  if (e.FinalizeKind == proto::kFinalizeKindAuthenticatedNoop) {
    return !e.Clear && e.CanonicalEventID.empty() && e.CanonicalHash.empty() &&
           Digest(e.AuthenticatedHeaderDigest) &&
           ValidInboxAuthenticatedSigner(e.AuthenticatedSignerIdentity) &&
           e.NoopReason == proto::kNoopReasonNotRecipient && Digest(e.WireEventHash) &&
           NoCoveragePlan(e);
  }
  if (e.FinalizeKind == proto::kFinalizeKindCanonicalMaterialize) {
    return ValidCanonicalMembers(e) && NoCoveragePlan(e);
  }
  if (e.FinalizeKind == kFinalizeKindCheckpointCoveredMaterialize) {
    if (!ValidCanonicalMembers(e)) return false;
    auto plan = proto::DecodeRemoteCheckpointCoveragePlan(e.CheckpointCoveragePlan,
                                                          e.CheckpointCoverageDigest);
    if (!plan || plan->size() != 1) return false;
    const auto& c = plan->front();
    // The single entry must describe this very event: an evidence at position 12 needs index 0,
    // blocked position 12 and the same artifact, branch and kind.
    return c.Index == 0 && c.BlockedPosition == e.Position && c.ArtifactID == e.ArtifactID &&
           c.BranchID == e.BranchID && c.Kind == e.Kind && ValidInboxCheckpointCoverageEntry(c);
  }
  return false;
}

// The members a batch evidence leaves empty, zero or false.
bool BatchPerEventMembersEmpty(const RemoteInboundFinalizeEvidenceV1& e) {
  // The namespace, the coverage plan and the batch members are left out because a batch may carry
  // them. A new per-event member has to be added here, or batch evidence could carry it unnoticed.
  return e.BranchID.empty() && e.Kind.empty() && e.ArtifactID.empty() && e.WireEventID.empty() &&
         e.WireEventHash.empty() && e.BodyDigest.empty() && e.ParentHash.empty() &&
         e.CheckpointAlignmentHash.empty() && e.EventType.empty() && e.TimestampUnixNano == 0 &&
         e.Sequence == 0 && e.Origin.empty() && e.SourceAgent.empty() && e.Lane.empty() &&
         !e.Clear && e.CanonicalEventID.empty() && e.CanonicalHash.empty() &&
         e.NoopReason.empty() && e.AuthenticatedHeaderDigest.empty() &&
         e.AuthenticatedSignerIdentity.empty();
}

// Ties the kind to the plan size: materialising needs at least one entry, and a no-op must have
// none.
bool ValidBatchKind(std::string_view kind, size_t entries) {
  if (kind == kFinalizeKindCanonicalBatchMaterialize) return entries >= 1;
  if (kind == kFinalizeKindAuthenticatedBatchNoop) return entries == 0;
  return false;
}

// A null plan counts as zero entries, so a missing plan and an empty one are judged alike.
size_t PlanSize(const proto::RemoteBatchMaterializationPlan& p) { return p ? p->size() : 0; }

// A batch's coverage plan, when it has one: every covered event lies in the batch at its own
// stream position, and its artifact is one the materialisation plan writes.
bool ValidBatchCoverage(const RemoteInboundFinalizeEvidenceV1& e,
                        const proto::RemoteBatchMaterializationPlan& plan) {
  // Plan and digest come together or not at all; a lone one is refused before any decoding.
  if (e.CheckpointCoveragePlan.empty() != e.CheckpointCoverageDigest.empty()) return false;
  if (e.CheckpointCoveragePlan.empty()) return true;
  auto covered = proto::DecodeRemoteCheckpointCoveragePlan(e.CheckpointCoveragePlan,
                                                           e.CheckpointCoverageDigest);
  // Guards the unsigned subtraction below, which would wrap if the batch held more events than its
  // last position.
  if (!covered || e.Position < e.BatchEventCount) return false;
  for (const proto::RemoteCheckpointCoverageEntryV1& c : *covered) {
    // Position is that of the last event in the batch. With position 10 and 4 events, indexes 0 to
    // 3 stand for positions 7 to 10, so index 1 must name blocked position 8.
    if (c.Index >= e.BatchEventCount ||
        c.BlockedPosition != e.Position - e.BatchEventCount + c.Index + 1 ||
        !ValidInboxCheckpointCoverageEntry(c)) {
      return false;
    }
    // With a null plan nothing is written, so a single covered event is then enough to refuse the
    // evidence.
    const bool written = plan && std::ranges::any_of(*plan, [&](const auto& m) {
                           return m.Kind == c.Kind && m.ArtifactID == c.ArtifactID;
                         });
    if (!written) return false;
  }
  return true;
}

// Rules 3 and 4 of both bindings: the acknowledgement's next point and the evidence's stream
// place are the admission's.
bool SameStreamPlace(const InboundAdmissionV2& a, const proto::RemoteInboundAckV2& ack,
                     const RemoteInboundFinalizeEvidenceV1& e) {
  // Acknowledgement and evidence are each compared with the admission, which makes them agree with
  // each other as well.
  return ack.NextCursor == a.DurableCursor && ack.NextCursorDigest == a.DurableCursorDigest &&
         ack.NextPosition == a.DurablePosition && e.ProtocolVersion == a.DurableProtocolVersion &&
         e.RemoteIdentity == a.DurableRemoteIdentity && e.DeliveryID == a.DeliveryID &&
         e.StreamID == a.DurableStreamID && e.StreamEpoch == a.DurableStreamEpoch &&
         e.Cursor == a.DurableCursor && e.CursorDigest == a.DurableCursorDigest &&
         e.Position == a.DurablePosition;
}

}  // namespace

base::Result<Bytes32> InboundFinalizeEvidenceDigest(const RemoteInboundFinalizeEvidenceV1& e) {
  TV_ASSIGN_OR_RETURN(std::string body, EncodeCanonical(e));
  return DomainSha256(kEvidenceTag, body);
}

bool SameFinalizeEvidence(const RemoteInboundFinalizeEvidenceV1& a,
                          const RemoteInboundFinalizeEvidenceV1& b) {
  // Every member is a string, number or bool, so equal encodings are equal members.
  auto ea = EncodeCanonical(a);
  auto eb = EncodeCanonical(b);
  // An evidence that cannot be encoded equals nothing, not even itself.
  return ea && eb && *ea == *eb;
}

bool ValidInboxAuthenticatedSigner(std::string_view signer) {
  // Searching from the right keeps colons inside the identity: "a:b:" followed by a digest yields
  // the identity "a:b". A colon at index 0 would leave the identity empty.
  size_t colon = signer.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return Token(signer.substr(0, colon), kMaxIdentityBytes) && Digest(signer.substr(colon + 1));
}

// Does not check the members common to all evidence, such as cursor and stream.
// ValidInboxFinalizeEvidenceShape checks those before it calls this, so a direct caller has to do
// so itself.
bool ValidInboxBatchFinalizeEvidenceShape(const RemoteInboundFinalizeEvidenceV1& e) {
  // A count of 1 is refused because a single event is described by the per-event members.
  if (e.BatchEventCount < 2 || e.BatchEventCount > kMaxDurableEvents) return false;
  if (!Digest(e.BatchDigest) || !Digest(e.BatchResultDigest)) return false;
  if (!OptToken(e.NamespaceID, kMaxIdentityBytes) || !BatchPerEventMembersEmpty(e)) return false;
  auto plan = proto::DecodeRemoteBatchMaterializationPlan(e.BatchMaterializationPlan,
                                                          e.BatchMaterializationDigest);
  // This tests whether decoding succeeded; the decoded plan may still be null, which PlanSize
  // allows for.
  if (!plan) return false;
  if (!ValidBatchCoverage(e, *plan)) return false;
  return ValidBatchKind(e.FinalizeKind, PlanSize(*plan));
}

bool ValidInboxFinalizeEvidenceShape(const RemoteInboundFinalizeEvidenceV1& e) {
  if (!ValidCommon(e)) return false;
  // Any non-zero count selects the batch rules, so a count of 1 is refused there and does not fall
  // back to the single-event rules.
  if (e.BatchEventCount != 0) return ValidInboxBatchFinalizeEvidenceShape(e);
  if (!e.BatchDigest.empty() || !e.BatchResultDigest.empty() ||
      !e.BatchMaterializationPlan.empty() || !e.BatchMaterializationDigest.empty()) {
    return false;
  }
  if (!OptToken(e.NamespaceID, kMaxIdentityBytes) || !OptToken(e.BranchID, kMaxIdentityBytes) ||
      !Token(e.Kind, 128) || !ValidKindName(e.Kind) || !Token(e.ArtifactID, kMaxIdentityBytes) ||
      !Token(e.WireEventID, kMaxIdentityBytes) || !Digest(e.BodyDigest) ||
      !(e.ParentHash.empty() || Digest(e.ParentHash)) || !Token(e.EventType, 128) ||
      !Token(e.Origin, kMaxIdentityBytes) || !OptToken(e.SourceAgent, kMaxIdentityBytes) ||
      !OptToken(e.Lane, 128)) {
    return false;
  }
  // The condition picks the failing case: retained lane evidence must have an alignment digest,
  // and evidence on any other lane must leave it empty.
  if (e.Lane == proto::kLaneRetained ? !Digest(e.CheckpointAlignmentHash)
                                     : !e.CheckpointAlignmentHash.empty()) {
    return false;
  }
  return ValidSingleKind(e);
}

base::Error ValidateInboundFinalizeEvidence(const InboundAdmissionV2& a,
                                            const proto::RemoteInboundDeliveryV2& d,
                                            const proto::RemoteInboundAckV2& ack) {
  // An empty delivery is not diverted here; it fails the size test that follows.
  if (d.Events.size() > 1) return ValidateInboundBatchFinalizeEvidence(a, d, ack);
  if (a.DurableRemoteIdentity.empty() || !ack.FinalizeEvidence || d.Events.size() != 1 ||
      d.BatchEventCount != 0 || !d.BatchDigest.empty()) {
    return err_metadata_mismatch;
  }
  const auto& e = *ack.FinalizeEvidence;
  const auto& ev = d.Events.front();
  if (ack.Outcomes.size() != 1 || ack.Outcomes[0].Index != 0 ||
      ack.Outcomes[0].Disposition != proto::kDispositionAccepted) {
    return err_metadata_mismatch;
  }
  if (!SameStreamPlace(a, ack, e)) return err_metadata_mismatch;
  // The body digest is compared with both the event and the admission, so an event whose digest
  // differs from the admitted one is refused.
  bool same_event =
      e.NamespaceID == ev.NamespaceID && e.BranchID == ev.BranchID && e.Kind == ev.Kind &&
      e.ArtifactID == ev.ArtifactID && e.WireEventID == ev.EventID &&
      e.WireEventHash == ev.EventHash && e.BodyDigest == ev.BodyDigest &&
      e.BodyDigest == a.DurableBodyDigest && e.ParentHash == ev.ParentHash &&
      e.CheckpointAlignmentHash == ev.CheckpointAlignmentHash && e.EventType == ev.EventType &&
      e.TimestampUnixNano == ev.TS.UnixNanos() && e.Sequence == ev.Seq && e.Origin == ev.Origin &&
      e.SourceAgent == ev.SourceAgent && e.Lane == ev.Lane && e.Clear == ev.Clear;
  // The shape check is still needed after the comparison, because the canonical, signer and no-op
  // members have no counterpart in the event.
  if (!same_event || !ValidInboxFinalizeEvidenceShape(e)) return err_metadata_mismatch;
  return {};
}

base::Error ValidateInboundBatchFinalizeEvidence(const InboundAdmissionV2& a,
                                                 const proto::RemoteInboundDeliveryV2& d,
                                                 const proto::RemoteInboundAckV2& ack) {
  const size_t n = d.Events.size();
  // The number of events has to agree in three places: the events present, the count the delivery
  // states and the count recorded at admission. A staged checkpoint is refused, as it belongs to a
  // delivery of one event.
  if (a.DurableRemoteIdentity.empty() || !ack.FinalizeEvidence || n < 2 || n > kMaxDurableEvents ||
      d.StagedCheckpoint || d.BatchEventCount != n || a.DurableBatchEventCount != n ||
      a.DurableBatchDigest != d.BatchDigest) {
    return err_metadata_mismatch;
  }
  const auto& e = *ack.FinalizeEvidence;
  if (ack.Outcomes.size() != n || !SameStreamPlace(a, ack, e)) return err_metadata_mismatch;
  // The admission and the delivery quoting the same digest does not show that it fits the events,
  // so it is computed again from the delivery.
  auto digest = proto::RemoteReplayBatchDigest(d);
  if (!digest || *digest != d.BatchDigest) return err_metadata_mismatch;
  // Outcomes must stand in event order, one per event and all accepted. Each body is hashed again,
  // so bytes that do not match their stated digest refuse the whole batch.
  for (size_t i = 0; i < n; ++i) {
    const auto& o = ack.Outcomes[i];
    if (o.Index != i || o.Disposition != proto::kDispositionAccepted || !Token(o.ReasonCode, 96) ||
        d.Events[i].BodyDigest != HexSha256(d.Events[i].Bytes.Bytes)) {
      return err_metadata_mismatch;
    }
  }
  if (e.NamespaceID != d.Events[0].NamespaceID || e.BatchEventCount != d.BatchEventCount ||
      e.BatchDigest != d.BatchDigest || !Digest(e.BatchResultDigest) ||
      !BatchPerEventMembersEmpty(e)) {
    return err_metadata_mismatch;
  }
  auto plan = proto::DecodeRemoteBatchMaterializationPlan(e.BatchMaterializationPlan,
                                                          e.BatchMaterializationDigest);
  if (!plan) return err_metadata_mismatch;
  // The NUL keeps the two parts apart: without it, kind "ab" with artifact "c" would give the same
  // key as "a" with "bc".
  auto key = [](std::string_view kind, std::string_view artifact) {
    std::string k(kind);
    k.push_back('\0');
    k.append(artifact);
    return k;
  };
  std::string prev;
  bool first = true;
  if (*plan) {
    for (const auto& entry : **plan) {
      std::string k = key(entry.Kind, entry.ArtifactID);
      // Keys must rise strictly, so an unsorted plan and a repeated artifact are both refused. The
      // flag exempts the first entry, which has no predecessor.
      if (entry.Kind.empty() || entry.ArtifactID.empty() || entry.CanonicalEventID.empty() ||
          !Digest(entry.CanonicalHash) || (!first && !(k > prev))) {
        return err_metadata_mismatch;
      }
      bool carried = false;
      // Each planned artifact must occur in some event of the delivery. The reverse is not
      // required, so two events on one artifact can share a single entry.
      for (const auto& ev : d.Events) carried = carried || key(ev.Kind, ev.ArtifactID) == k;
      if (!carried) return err_metadata_mismatch;
      prev = std::move(k);
      first = false;
    }
  }
  if (!ValidBatchKind(e.FinalizeKind, PlanSize(*plan))) return err_metadata_mismatch;
  return {};
}

bool ValidInboxStagedCheckpoint(const proto::RemoteInboundDeliveryV2& d) {
  if (!d.StagedCheckpoint) return true;
  const auto& s = *d.StagedCheckpoint;
  if (d.Events.size() != 1) return false;
  const auto& ev = d.Events.front();
  // An absent body is written as null and read back as the four bytes null.
  const bool no_body = ev.Bytes.Bytes.empty() || ev.Bytes.Bytes == "null";
  // The body lies in the staged file, so the event must not carry one inline as well.
  if (!no_body || ev.Lane != proto::kLaneRetained || ev.Clear) return false;
  if (s.ProtocolVersion != 1 || ev.CheckpointCoverage == 0 || !Digest(ev.CheckpointGeneration) ||
      !Digest(ev.CheckpointAlignmentHash) || !Digest(s.TransferID)) {
    return false;
  }
  // A body of exactly 4194304 bytes is refused as too small for staging.
  if (s.SealedBytes < kMinStagedBytes || s.SealedBytes > kMaxStagedBytes) return false;
  if (!Digest(s.BodyDigest) || s.BodyDigest != ev.BodyDigest) return false;
  if (s.StreamID != d.StreamID || s.StreamEpoch != d.StreamEpoch) return false;
  // The binding digest is computed again from the event and the staged record, so a record made
  // for another event does not match.
  return Digest(s.BindingDigest) && s.BindingDigest == proto::RemoteStagedBindingDigest(ev, s);
}

}  // namespace torvelin::remote::inboundstore
