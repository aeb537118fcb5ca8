// The terminal finalize recovery of a negotiation: the daemon's one unfinished obligation, the
// check of a plug-in's proposal and whether a negotiation covers the evidence.

#include <algorithm>

#include "internal/remote/assembly/sync_negotiation.h"
#include "internal/remote/inboundstore/evidence.h"

namespace torvelin::remote::assembly {
namespace {

bool Has(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

bool SameCursor(const remote::inboundstore::DurableCursorState& s, const std::string& cursor,
                const std::string& digest, uint64_t position) {
  return s.Cursor == cursor && s.CursorDigest == digest && s.Position == position;
}

}  // namespace

// The sentinel goes through base::W while the cause adds only its message text, so the detail
// string is what tells one refusal from another.
base::Error RecoveryBlocked(std::string_view detail, const base::Error& cause) {
  if (!cause) return base::Errorf("{}: {}", base::W(ErrPendingFinalizeRecoveryBlocked), detail);
  return base::Errorf("{}: {}: {}", base::W(ErrPendingFinalizeRecoveryBlocked), detail,
                      cause.Message());
}

// When the negotiation lists streams, one single descriptor must agree on stream, epoch and
// namespace together, and the scalar fields are ignored. Without a list, the scalar stream and
// epoch decide and the namespace is not compared.
bool StreamMatchesNegotiation(const Evidence& e, const NegotiationResult& r) {
  if (!r.Streams.empty()) {
    return std::ranges::any_of(r.Streams, [&](const proto::RemoteStreamDescriptorV1& d) {
      return d.StreamID == e.StreamID && d.StreamEpoch == e.StreamEpoch &&
             d.NamespaceID == e.NamespaceID;
    });
  }
  return r.StreamID == e.StreamID && r.StreamEpoch == e.StreamEpoch;
}

// An empty result means nothing is owed: there is no inbox, or every completion is finalised. Once
// an unfinished completion is found, the result is either its evidence or an error, so a failed
// check is not mistaken for "nothing pending".
base::Result<std::optional<Evidence>> PendingFinalizeEvidenceForNegotiation(
    const DurableSide& side) {
  // 1.
  if (side.Inbox == nullptr) return std::nullopt;
  // 2.
  auto completed = side.Inbox->CompletedDurable();
  if (!completed)
    return std::unexpected(RecoveryBlocked("durable inbox scan failed", completed.error()));
  // 3.
  const remote::inboundstore::InboundDurableCompletion* open = nullptr;
  // Exactly one completion may be open. With position 1 finalised and position 2 not, the loop
  // skips 1 and picks 2; with both open it fails instead of choosing.
  for (const remote::inboundstore::InboundDurableCompletion& c : *completed) {
    if (c.NativeFinalized) continue;
    if (open != nullptr)
      return std::unexpected(RecoveryBlocked("multiple unfinalized terminal obligations"));
    // Checked before the record is kept, because the dereference after the loop relies on the
    // evidence being present.
    if (!c.Ack.FinalizeEvidence) {
      return std::unexpected(RecoveryBlocked("terminal obligation has no exact evidence"));
    }
    // Points into the completed list, which therefore has to stay alive and unchanged until the
    // return.
    open = &c;
  }
  if (open == nullptr) return std::nullopt;
  const Evidence& evidence = *open->Ack.FinalizeEvidence;
  // 4.
  if (side.Cursors == nullptr)
    return std::unexpected(RecoveryBlocked("durable cursor store unavailable"));
  // 5.
  if (evidence.RemoteIdentity != side.DeviceID || open->RemoteIdentity != side.DeviceID) {
    return std::unexpected(RecoveryBlocked("terminal obligation device identity mismatch"));
  }
  // 6.
  const remote::inboundstore::DurableCursorKey key{side.DeviceID, open->StreamID,
                                                   open->StreamEpoch};
  // The validators return an error, so a true condition here means the key was refused.
  if (remote::inboundstore::ValidateDurableCursorKey(key)) {
    return std::unexpected(RecoveryBlocked("terminal obligation cursor key malformed"));
  }
  // 7. A stop between the completion and the cursor advance left the cursor behind.
  auto cursor = side.Cursors->RepairFromCompletedDurable(*open);
  if (!cursor) {
    return std::unexpected(
        RecoveryBlocked("terminal obligation cursor repair unavailable", cursor.error()));
  }
  // 8.
  if (remote::inboundstore::ValidateDurableCursorValue(*cursor, true) || cursor->Position == 0 ||
      !SameCursor(*cursor, open->Cursor, open->CursorDigest, open->Position)) {
    // The repaired cursor must equal the completion in cursor, digest and position. Position 0 is
    // refused even if all three agree.
    return std::unexpected(RecoveryBlocked("terminal obligation does not match daemon cursor"));
  }
  // 9.
  auto at = side.Inbox->PendingFinalizeEvidence(key, *cursor);
  if (!at)
    return std::unexpected(RecoveryBlocked("exact terminal evidence unavailable", at.error()));
  // The inbox is asked again by key and cursor, and both an empty answer and differing evidence
  // block the recovery. The scan and the lookup must name the same obligation.
  if (!*at || !remote::inboundstore::SameFinalizeEvidence(**at, evidence)) {
    return std::unexpected(RecoveryBlocked("exact terminal evidence mismatch"));
  }
  // Returned as a copy, since the reference leads into the local list.
  return Evidence(evidence);
}

// Accepts a plug-in's proposal only for a completion this daemon has already finalised, the
// opposite case to the open obligation above. The cursor is loaded and compared here, not
// repaired.
base::Result<Evidence> ValidatedFinalizedPluginProposal(const DurableSide& side,
                                                        const NegotiationResult& reply) {
  // 1.
  if (!reply.PendingFinalizeEvidence || side.Cursors == nullptr || side.Inbox == nullptr) {
    return std::unexpected(RecoveryBlocked("plugin terminal proposal lacks daemon state"));
  }
  const Evidence& p = *reply.PendingFinalizeEvidence;
  // 2.
  if (p.RemoteIdentity != side.DeviceID || p.ProtocolVersion != reply.SelectedProtocol ||
      !StreamMatchesNegotiation(p, reply)) {
    return std::unexpected(RecoveryBlocked("plugin terminal proposal generation mismatch"));
  }
  // 3.
  const remote::inboundstore::DurableCursorKey key{side.DeviceID, p.StreamID, p.StreamEpoch};
  if (remote::inboundstore::ValidateDurableCursorKey(key)) {
    return std::unexpected(RecoveryBlocked("plugin terminal proposal cursor key malformed"));
  }
  // 4.
  auto cursor = side.Cursors->Load(key);
  if (!cursor) {
    return std::unexpected(
        RecoveryBlocked("plugin terminal proposal cursor unavailable", cursor.error()));
  }
  // Only the current position qualifies: with the cursor at 2, a proposal for position 1 is
  // refused even if that delivery was finalised.
  if (remote::inboundstore::ValidateDurableCursorValue(*cursor, true) || cursor->Position == 0 ||
      !SameCursor(*cursor, p.Cursor, p.CursorDigest, p.Position)) {
    return std::unexpected(
        RecoveryBlocked("plugin terminal proposal is not daemon current cursor"));
  }
  // 5.
  auto at = side.Inbox->RetainedFinalizeEvidenceAtCursor(key, *cursor);
  if (!at) {
    return std::unexpected(
        RecoveryBlocked("plugin terminal proposal has no exact retained completion", at.error()));
  }
  // Both conditions are needed: a retained but unfinalised completion is refused, as is a
  // finalised one whose evidence differs from the proposal.
  if (!at->NativeFinalized || !remote::inboundstore::SameFinalizeEvidence(at->Evidence, p)) {
    return std::unexpected(
        RecoveryBlocked("plugin terminal proposal is not exact already-finalized evidence"));
  }
  // 6.
  return Evidence(p);
}

bool RecoveryNegotiationAuthorizesEvidence(const std::optional<Evidence>& evidence,
                                           const ManifestFlags& m, const NegotiationResult& reply,
                                           const NegotiationResult& validated) {
  if (!evidence) return false;
  // Evidence with a batch count of 0 skips this test. A count of 3, say, needs the batch
  // capability in the manifest flags, the reply and the validated result alike.
  if (evidence->BatchEventCount != 0 &&
      (!m.RedactionBatch ||
       !Has(reply.ServerCapabilities, proto::kCapabilityRedactionSafeReplayBatchV1) ||
       !Has(validated.ServerCapabilities, proto::kCapabilityRedactionSafeReplayBatchV1))) {
    return false;
  }
  // The stream must match both the reply and the validated result, whereas the protocol version
  // and these two capabilities are read from the reply.
  return m.CursorResume && m.Finalize && validated.Mode != proto::kSyncModeLegacy &&
         evidence->ProtocolVersion == reply.SelectedProtocol &&
         StreamMatchesNegotiation(*evidence, reply) &&
         StreamMatchesNegotiation(*evidence, validated) &&
         Has(reply.ServerCapabilities, proto::kCapabilityDurableCursorResumeV1) &&
         Has(reply.ServerCapabilities, proto::kCapabilityInboundFinalizeV1);
}

}  // namespace torvelin::remote::assembly
