/*
 * Compares what the relay could rewrite with what the envelope protects, by one of two routes. For
 * a signed envelope the routing fields are checked first, then the checkpoint fields, then the
 * strict conditions, and a failure at any stage gives the same error. For a legacy envelope the
 * decrypted event is compared field by field, so the error names the first disagreement, and the
 * event's own hash is recomputed last.
 */
#include "internal/remote/bridge/inbound_outer.h"

#include <string>

#include "internal/remote/bridge/forward.h"
#include "internal/remote/bridge/head_key.h"
#include "internal/securewire/errors.h"
#include "internal/tcf/core/event_hash.h"

namespace torvelin::remote::bridge {

base::Error ValidateAuthenticatedInboundOuter(bool strict, const RemoteEvent& outer,
                                              const remote::wire::EventHeaderV2& header) {
  // Empty fields get no exemption here: an empty outer type fails against a header that has one,
  // unlike in the legacy check. Timestamps are compared as nanoseconds, which leaves the zone out.
  const remote::wire::RoutingMetadataV2& r = header.Routing;
  const bool same =
      outer.NamespaceID == r.NamespaceID && outer.BranchID == r.BranchID &&
      outer.ArtifactID == r.ArtifactID && outer.EventID == r.WireEventID &&
      outer.ParentHash == r.ParentHash && outer.Kind == r.Kind && outer.Type == r.EventType &&
      outer.Timestamp.UnixNanos() == r.TimestampUnixNano && outer.Sequence == r.Sequence &&
      outer.Origin == r.OriginDevice && outer.SourceAgent == r.SourceAgent &&
      outer.Lane == r.Lane && outer.Clear == r.Clear;
  if (!same) return securewire::ErrMetadataMismatch;
  // Runs before the strict test, so non-strict callers get the checkpoint rules as well.
  if (base::Error err = ValidateAuthenticatedCheckpointAlignment(outer, header)) return err;
  if (!strict) return {};
  if (outer.Clear || !base::IsLowerHexDigest(outer.EventHash) ||
      outer.EventHash != header.Canonical.EventHash) {
    return securewire::ErrMetadataMismatch;
  }
  return {};
}

base::Error ValidateAuthenticatedCheckpointAlignment(const RemoteEvent& outer,
                                                     const remote::wire::EventHeaderV2& header) {
  const bool coverage = outer.CheckpointCoverage != 0;
  // Coverage 1 with an empty generation compares true with false and is refused, as is coverage 0
  // with a generation set. Both present or both absent pass.
  if (coverage != !outer.CheckpointGeneration.empty()) return securewire::ErrMetadataMismatch;
  const std::string& aligned = header.Canonical.AlignedHead;
  const bool retained = outer.Lane == kLaneRetained;
  // The digest test keeps two empty strings from counting as a match.
  const bool aligned_matches = base::IsLowerHexDigest(outer.CheckpointAlignmentHash) &&
                               outer.CheckpointAlignmentHash == aligned;
  bool ok = true;
  if (coverage) {
    // A checkpoint re-seal: only ever a retained state bound to the head it was built for. A
    // conversation's state names that head as its aligned head; a memory, skill or tool head is
    // sealed as itself, carries no aligned head, and so is bound by its own event hash.
    const bool self_aligned = aligned.empty() && outer.Kind != tcf::kKindConversation &&
                              base::IsLowerHexDigest(outer.CheckpointAlignmentHash) &&
                              outer.CheckpointAlignmentHash == header.Canonical.EventHash;
    ok = retained && !outer.Clear && base::IsLowerHexDigest(outer.CheckpointGeneration) &&
         (aligned_matches || self_aligned);
  } else if (!retained) {
    // An aligned head in the header is refused on the live lane alone; a lane that is neither live
    // nor retained may have one, but still no outer alignment hash.
    ok = outer.CheckpointAlignmentHash.empty() && (outer.Lane != kLaneLive || aligned.empty());
  } else if (outer.Clear) {
    // The header's aligned head plays no part for a clear.
    ok = outer.CheckpointAlignmentHash.empty();
  } else {
    // The alignment hash is optional on a plain retained state: leaving it out passes even when
    // the header has an aligned head, but a hash that is given must match.
    ok = outer.CheckpointAlignmentHash.empty() || aligned_matches;
  }
  return ok ? base::Error{} : securewire::ErrMetadataMismatch;
}

base::Error ValidateLegacyOuterMetadata(const RemoteEvent& outer, const tcf::Event& event) {
  // A retained state travels under an ID derived from the event ID and its device. The plain ID is
  // thus refused on the retained lane, and the derived one on the others.
  const std::string expected_wire_id =
      outer.Lane == kLaneRetained ? RetainedWireEventID(event.EventID, event.Provenance.DeviceID)
                                  : event.EventID;
  auto mismatch = [](const char* label) {
    return base::Errorf("syncd: inbound {} metadata does not match authenticated body", label);
  };
  if (outer.ArtifactID != event.ArtifactID) return mismatch("artifact");
  if (outer.EventID != expected_wire_id) return mismatch("wire-event");
  if (!outer.Type.empty() && outer.Type != event.Type) return mismatch("type");
  // The parent is not optional: an empty outer parent fails against an event that has one.
  if (outer.ParentHash != event.ParentHash) return mismatch("parent");
  // Both names are normalised first, so two spellings of one branch agree. An empty outer branch
  // is skipped.
  if (!outer.BranchID.empty() &&
      NormalizeBranchName(outer.BranchID) != NormalizeBranchName(event.Branch)) {
    return mismatch("branch");
  }
  if (!outer.Origin.empty() && outer.Origin != event.Provenance.DeviceID) return mismatch("origin");
  if (!outer.SourceAgent.empty() && outer.SourceAgent != event.Provenance.SourceAgent) {
    return mismatch("source-agent");
  }
  if (!outer.Timestamp.IsZero() && !outer.Timestamp.Equal(event.Timestamp)) {
    return mismatch("timestamp");
  }
  if (event.Hash.empty()) return {};
  auto computed = tcf::ComputeHash(event);
  if (!computed) return computed.error();
  if (*computed != event.Hash) return base::NewError("syncd: inbound event hash mismatch");
  return {};
}

}  // namespace torvelin::remote::bridge
