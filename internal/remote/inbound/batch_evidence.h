#pragma once
// The finalize evidence of a durable delivery of 2 to 16 events (a signed replay batch): one
// evidence for the whole batch, without the events' wire fields. It carries the batch digest the
// relay sent, a digest over what every event became in the canonical store (the batch result
// digest), a materialisation plan naming, per artifact, the canonical event that finalisation
// writes into the agents, and the checkpoint coverage plan of gap recovery. The builder has no side
// effects: the same delivery, outcomes and canonical evidence always give the same bytes.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/remote/inbound/checkpoint_recovery.h"
#include "internal/remote/inbound/finalize.h"

namespace torvelin::remote::inbound {

// Every refusal of the builder that is not the evidence function's or a plan codec's own.
inline const base::Error ErrInvalidDurableInboundBatchEvidence =
    base::NewError("remote: invalid durable inbound batch evidence");

inline constexpr std::string_view kBatchResultDigestTag =
    "torvelin/redaction-safe-replay-batch-result/v1";

// What one event of the batch became; the batch result digest is taken over these, in index
// order.
struct DurableInboundBatchResultBinding {
  uint32_t Index = 0;
  uint8_t Outcome = 0;  // the import outcome: 0 applied, 1 already present, 2 authenticated no-op
  std::string FinalizeKind;
  std::string Kind;
  std::string ArtifactID;
  std::string CanonicalEventID;
  std::string CanonicalHash;
  std::string NoopReason;
  std::string AuthenticatedHeaderDigest;
  std::string AuthenticatedSigner;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using R = DurableInboundBatchResultBinding;
    return std::tuple{
        Field("index", &R::Index),
        Field("outcome", &R::Outcome),
        Field("finalize_kind", &R::FinalizeKind),
        Field("kind", &R::Kind),
        Field("artifact_id", &R::ArtifactID),
        Field("canonical_event_id", &R::CanonicalEventID, kOmitEmpty),
        Field("canonical_hash", &R::CanonicalHash, kOmitEmpty),
        Field("noop_reason", &R::NoopReason, kOmitEmpty),
        Field("authenticated_header_digest", &R::AuthenticatedHeaderDigest, kOmitEmpty),
        Field("authenticated_signer", &R::AuthenticatedSigner, kOmitEmpty)};
  }
};

// The sync engine's canonical evidence of an event whose import ended with the outcome.
using InboundEvidenceFunction =
    std::function<base::Result<remote::bridge::InboundCanonicalEvidence>(
        ImportOutcome, const proto::RemoteEvent&)>;

// The batch evidence of delivery (as received) with one import outcome per event. coverage may be
// null; a covered event is evaluated as the checkpoint's recovered event, applied.
base::Result<Evidence> DurableInboundBatchFinalizeEvidence(
    const std::string& device_id, const proto::RemoteInboundDeliveryV2& delivery,
    const std::vector<ImportOutcome>& outcomes, const InboundEvidenceFunction& evidence,
    const DurableCheckpointCoverageRecord* coverage);

}  // namespace torvelin::remote::inbound
