#pragma once
// The checks that bind an inbound event's outer fields (what the relay reads and routes by, and
// could rewrite) to what its envelope protects: for a signed envelope the authenticated header,
// once its signature has verified; for a legacy envelope the decrypted event itself. A re-labelled
// lane, a moved artifact, a spliced parent or a claimed checkpoint alignment is refused here.
//
// Plain functions without state; they only report. The inbound import turns every error into a
// refusal of the event.

#include "internal/base/error.h"
#include "internal/remote/bridge/providers.h"
#include "internal/remote/wire/records.h"
#include "internal/tcf/core/records.h"

namespace torvelin::remote::bridge {

// The outer fields against the signed header's routing part, then the checkpoint fields. Strict
// (durable imports and no-op evidence) also refuses a retained clear and requires EventHash to be
// a lower-case 64-digit digest equal to the header's canonical event hash. Every refusal is
// "security: metadata mismatch".
[[nodiscard]] base::Error ValidateAuthenticatedInboundOuter(
    bool strict, const RemoteEvent& outer, const remote::wire::EventHeaderV2& header);

// The checkpoint fields: coverage and generation come together and only on a retained state that
// is no clear; an alignment hash is a lower-case digest equal to the header's aligned head, never
// on a live event (whose header then has no aligned head either) nor on a clear.
[[nodiscard]] base::Error ValidateAuthenticatedCheckpointAlignment(
    const RemoteEvent& outer, const remote::wire::EventHeaderV2& header);

// The outer fields against an event opened from a legacy envelope: "syncd: inbound <label>
// metadata does not match authenticated body" with the first label that fails (artifact,
// wire-event, type, parent, branch, origin, source-agent, timestamp); then the event's stored
// hash, when it has one, must recompute ("syncd: inbound event hash mismatch"; a computation
// error comes back unwrapped).
[[nodiscard]] base::Error ValidateLegacyOuterMetadata(const RemoteEvent& outer,
                                                      const tcf::Event& event);

}  // namespace torvelin::remote::bridge
