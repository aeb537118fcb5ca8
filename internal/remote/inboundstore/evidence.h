#pragma once
// The rules that finalize evidence must meet to be stored in or matched against the inbox: its
// shape, its binding to the admitted delivery and acknowledgement, the authenticated signer form
// and the evidence digest kept in the native finalize mark.
//
// Single-event kinds: "canonical_materialize", "authenticated_noop" and
// "checkpoint_covered_materialize" (a canonical evidence whose event a relay checkpoint covered,
// carrying a one-entry coverage plan); batch kinds: "canonical_batch_materialize" and
// "authenticated_batch_noop".

#include <string_view>

#include "internal/base/error.h"
#include "internal/plugin/proto/replay_batch.h"
#include "internal/remote/inboundstore/records.h"

namespace torvelin::remote::inboundstore {

inline constexpr std::string_view kFinalizeKindCheckpointCoveredMaterialize =
    "checkpoint_covered_materialize";
inline constexpr std::string_view kFinalizeKindCanonicalBatchMaterialize =
    "canonical_batch_materialize";
inline constexpr std::string_view kFinalizeKindAuthenticatedBatchNoop = "authenticated_batch_noop";

// SHA-256 over "torvelin/inbound-finalize-evidence/v1", NUL and the evidence's compact encoding.
base::Result<Bytes32> InboundFinalizeEvidenceDigest(
    const proto::RemoteInboundFinalizeEvidenceV1& evidence);

// Every one of the evidence's members equal.
bool SameFinalizeEvidence(const proto::RemoteInboundFinalizeEvidenceV1& a,
                          const proto::RemoteInboundFinalizeEvidenceV1& b);

bool ValidInboxFinalizeEvidenceShape(const proto::RemoteInboundFinalizeEvidenceV1& evidence);
bool ValidInboxBatchFinalizeEvidenceShape(const proto::RemoteInboundFinalizeEvidenceV1& evidence);
// An entry of a checkpoint coverage plan: the blocked position within what the checkpoint covers,
// the request, artifact, checkpoint and cursor texts, both cursor digests those of their cursors,
// a complete security scope.
bool ValidInboxCheckpointCoverageEntry(const proto::RemoteCheckpointCoverageEntryV1& entry);
// Identity, colon, lower-case digest, split at the last colon; the identity is a printable token
// of 1..512 bytes (colons allowed).
bool ValidInboxAuthenticatedSigner(std::string_view signer);

// "security: metadata mismatch" unless the acknowledgement's evidence fits the admitted delivery.
// A delivery of more than one event is judged by the batch binding.
[[nodiscard]] base::Error ValidateInboundFinalizeEvidence(const InboundAdmissionV2& admission,
                                                          const proto::RemoteInboundDeliveryV2& d,
                                                          const proto::RemoteInboundAckV2& ack);
[[nodiscard]] base::Error ValidateInboundBatchFinalizeEvidence(
    const InboundAdmissionV2& admission, const proto::RemoteInboundDeliveryV2& d,
    const proto::RemoteInboundAckV2& ack);

// A delivery without a staged checkpoint passes; one with a staged checkpoint must be a single
// retained, inline-empty checkpoint event bound to a staged file of the delivery's stream.
bool ValidInboxStagedCheckpoint(const proto::RemoteInboundDeliveryV2& d);

}  // namespace torvelin::remote::inboundstore
