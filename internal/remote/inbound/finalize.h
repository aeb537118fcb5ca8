#pragma once
// Inbound finalisation: a durable delivery is imported into the canonical store only, and its
// acknowledgement carries finalize evidence, what each delivered event became there. The relay
// later sends the same evidence back and asks this device to write the delivery into the local
// agents. Here are the evidence of a one-event delivery, the checks every evidence must pass, its
// binding to the negotiated sync, the barrier that keeps native writes in stream order (no durable
// delivery is admitted while another completed one waits for its native write) and the finalize
// request itself.
//
// The barrier and the finalize request run under the daemon's durable inbound lock, which the
// delivery handler holds from its cursor binding to its acknowledgement; so a finalisation never
// interleaves with an admission, an import, a gap recovery or a cursor advance.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/plugin/proto/replay_batch.h"
#include "internal/remote/bridge/inbound_evidence.h"
#include "internal/remote/inbound/cursor_binding.h"
#include "internal/remote/inboundstore/cursor_store.h"
#include "internal/remote/inboundstore/inbox.h"

namespace torvelin::remote::inbound {

// Every refusal of the binding check and of the barrier.
inline const base::Error ErrInvalidDurableInboundFinalizeMetadata =
    base::NewError("remote: invalid durable inbound finalize metadata");
// What the sync engine answers when the agents could not all be written yet.
inline constexpr std::string_view kNativeMaterializationIncomplete =
    "syncd: inbound native materialization incomplete";

// Reasons of a refused finalize request.
inline constexpr std::string_view kFinalizeReasonCapabilityUnavailable = "capability-unavailable";
inline constexpr std::string_view kFinalizeReasonHandlerUnavailable = "handler-unavailable";
inline constexpr std::string_view kFinalizeReasonMetadataInvalid = "metadata-invalid";
inline constexpr std::string_view kFinalizeReasonCursorUnavailable = "cursor-unavailable";
inline constexpr std::string_view kFinalizeReasonCursorStale = "cursor-stale";
inline constexpr std::string_view kFinalizeReasonTerminalEvidenceUnavailable =
    "terminal-evidence-unavailable";
inline constexpr std::string_view kFinalizeReasonNativeMaterializationRetryable =
    "native-materialization-retryable";
inline constexpr std::string_view kFinalizeReasonCanonicalEvidenceInvalid =
    "canonical-evidence-invalid";
inline constexpr std::string_view kFinalizeReasonFinalizeCommitFailed = "finalize-commit-failed";

using Evidence = proto::RemoteInboundFinalizeEvidenceV1;
// The sync engine's strict native write of one canonical evidence.
using InboundFinalizeFunction =
    std::function<base::Error(const remote::bridge::InboundCanonicalEvidence&)>;

// The members every evidence takes from its delivery and this device: protocol, identity, delivery,
// stream and cursor place.
Evidence DeliveryFinalizeEvidence(const std::string& device_id,
                                  const proto::RemoteInboundDeliveryV2& delivery);

// The evidence of a one-event delivery (its first event) with the canonical evidence of that
// event; no batch and no coverage members.
Evidence DurableInboundFinalizeEvidence(const std::string& device_id,
                                        const proto::RemoteInboundDeliveryV2& delivery,
                                        const remote::bridge::InboundCanonicalEvidence& canonical);

// Whether the evidence is well formed for its class (one event or a batch) and finalize kind.
bool ValidDurableInboundFinalizeEvidence(const Evidence& e);
bool ValidDurableInboundBatchFinalizeEvidence(const Evidence& e);
bool ValidDurableCheckpointCoverageEntry(const proto::RemoteCheckpointCoverageEntryV1& entry);
// "<identity>:<64 lower-case hex digits>", split at the last colon.
bool ValidAuthenticatedSignerIdentity(std::string_view signer);

// The stream cursor the evidence names: its key and the state it expects (revision 0).
struct DurableInboundFinalizeBinding {
  remote::inboundstore::DurableCursorKey Key;
  remote::inboundstore::DurableCursorState Expected;
};
// Every refusal is ErrInvalidDurableInboundFinalizeMetadata.
base::Result<DurableInboundFinalizeBinding> ValidateDurableInboundFinalizeBinding(
    const std::string& device_id, const proto::RemoteNegotiateSyncV1Result& negotiation,
    const Evidence& e);

// Passes when the delivery that produced the binding's predecessor cursor is natively finalised
// (or the stream starts with this delivery, or its cursor was seeded from a checkpoint) and no
// other completed delivery, on any stream, waits for its native write.
[[nodiscard]] base::Error DurableInboundFinalizeBarrier(
    remote::inboundstore::InboundInbox* inbox, remote::inboundstore::DurableCursorStore* cursors,
    const DurableInboundCursorBinding* binding);

// The relay's finalize request, under the durable inbound lock from its first check to its
// answer. Never fails: a refusal is accepted false with one reason.
proto::RemoteInboundFinalizeV1Result HandleDurableInboundFinalize(
    std::mutex* durable_mu, remote::inboundstore::InboundInbox* inbox,
    remote::inboundstore::DurableCursorStore* cursors, const std::string& device_id,
    const InboundFinalizeFunction& finalize, const proto::RemoteNegotiateSyncV1Result& negotiation,
    const Evidence& evidence);

}  // namespace torvelin::remote::inbound
