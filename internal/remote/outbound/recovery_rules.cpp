// The pure rules of the recovery passes: the error texts, the generation conversions between
// obligations, watermarks and events, the field rules of a relay's checkpoint request, the scope
// stream of a negotiation and the check of a checkpoint's durable receipt; and the small readers
// of the hooks the publisher supplies.

#include <algorithm>
#include <array>

#include "internal/base/encoding.h"
#include "internal/remote/outbound/checkpoint_generation.h"
#include "internal/remote/outbound/durable_record.h"
#include "internal/remote/outbound/recovery.h"

namespace torvelin::remote::outbound {

namespace proto = plugin::proto;
using remote::bridge::RemoteRecoveryGeneration;

// The recovery tests match the four messages of this group word for word, so a reworded text has
// to change there too.
const base::Error ErrRecoveryOutboxUnavailable =
    base::NewError("remote outbound recovery: durable outbox unavailable");
const base::Error ErrRecoveryObligationsUnavailable =
    base::NewError("remote outbound recovery: checkpoint obligation store unavailable");
const base::Error ErrRecoveryInvalidGeneration =
    base::NewError("remote outbound recovery: invalid checkpoint generation");
const base::Error ErrRecoveryProjectAuthorization =
    base::NewError("remote outbound recovery: project authorization changed");

const base::Error ErrRequestInvalid =
    base::NewError("remote checkpoint request: invalid notification");
const base::Error ErrRequestNegotiationUnavailable =
    base::NewError("remote checkpoint request: negotiation unavailable");
const base::Error ErrRequestInactive =
    base::NewError("remote checkpoint request: inactive negotiation");
const base::Error ErrRequestStreamMismatch =
    base::NewError("remote checkpoint request: stream generation mismatch");
const base::Error ErrRequestSecurityUnavailable =
    base::NewError("remote checkpoint request: security generation unavailable");
const base::Error ErrRequestStale =
    base::NewError("remote checkpoint request: stale security generation");
const base::Error ErrRequestRelease =
    base::NewError("remote checkpoint request: security generation release failed");

const base::Error ErrCheckpointPendingConflict =
    base::NewError("remote checkpoint obligation: pending outbox authority conflict");
const base::Error ErrCheckpointRequestMismatch =
    base::NewError("remote checkpoint obligation: request materialization mismatch");
const base::Error ErrCheckpointInvalidMaterial =
    base::NewError("remote checkpoint obligation: invalid materialization");
const base::Error ErrCheckpointRequestSuperseded =
    base::NewError("remote checkpoint obligation: request authority superseded");
const base::Error ErrCheckpointPublisherGone =
    base::NewError("remote checkpoint obligation: durable publisher unavailable");
// Same condition text as ErrRecoveryProjectAuthorization under another prefix, so the message
// alone tells the two apart in a log.
const base::Error ErrCheckpointProjectChanged =
    base::NewError("remote checkpoint obligation: project authorization changed");
const base::Error ErrCheckpointStagedUnavailable =
    base::NewError("remote checkpoint obligation: staged transfer unavailable");
const base::Error ErrCheckpointExceedsCeiling =
    base::NewError("remote checkpoint obligation: checkpoint exceeds active transport ceiling");
const base::Error ErrCheckpointCommittedSuperseded =
    base::NewError("remote checkpoint obligation: committed checkpoint superseded");
const base::Error ErrCheckpointPreparedSuperseded =
    base::NewError("remote checkpoint obligation: prepared checkpoint superseded");
const base::Error ErrCheckpointReceiptConflict =
    base::NewError("remote checkpoint obligation: committed receipt conflict");
const base::Error ErrCheckpointInvalidState =
    base::NewError("remote checkpoint obligation: invalid checkpoint state");
const base::Error ErrCheckpointRetainedPark =
    base::NewError("remote checkpoint obligation: retained park unavailable");

namespace {

// Single-line text of 1 to max bytes (no NUL, CR or LF).
bool Line(std::string_view s, size_t max) { return SingleLineText(s, max); }
// A digest text once lower-cased.
bool LowerDigest(std::string_view s) { return ValidateWatermarkDigest(LowerASCII(s)); }

// Matched exactly, case included. The count is spelled out: raising it without adding a text would
// leave an empty entry, and an empty Reason would then pass.
constexpr std::array<std::string_view, 10> kRequestReasons = {
    "rekey",      "rollback",      "bootstrap",      "redaction",      "compaction",
    "divergence", "new-recipient", "cursor-expired", "missing-parent", "disaster-recovery"};

}  // namespace

// Takes the hex text of exactly 32 bytes, 64 digits; empty, short, long or non-hex text gives
// nullopt. The size test has to come before the copy, which would otherwise run past the fixed
// array.
std::optional<Bytes32> DecodeRecoveryDigest(std::string_view s) {
  auto bytes = base::HexDecode(s);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Bytes32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// A watermark keeps the access set hash as RecipientFingerprint. One undecodable digest drops the
// whole generation, where ObligationGeneration puts zeros in its place.
std::optional<RemoteRecoveryGeneration> WatermarkRecoveryGeneration(
    const DurablePublishWatermark& w) {
  if (!w.HasRecoveryGeneration()) return std::nullopt;
  auto access = DecodeRecoveryDigest(w.RecipientFingerprint);
  auto barrier = DecodeRecoveryDigest(w.SecurityBarrier);
  if (!access || !barrier) return std::nullopt;
  // Filled by position: the two digests share a type, as do the counters, so a swapped pair would
  // still compile.
  return RemoteRecoveryGeneration{w.AccessGeneration, *access,   w.SecurityGeneration,
                                  *barrier,           w.KeyMode, w.KeyVersion};
}

// Looks at artifact and branch only; stream, epoch, position and generation don't count. A
// watermark under access generation 9 therefore marks the branch as committed even when the
// current one is 3 and it can't serve as an anchor. An empty branch on either side means "main",
// and an empty list gives false.
bool BranchEverCommitted(const std::vector<DurablePublishWatermark>& watermarks,
                         std::string_view artifact_id, std::string_view branch_id) {
  auto main_or = [](std::string_view b) { return b.empty() ? std::string_view("main") : b; };
  return std::ranges::any_of(watermarks, [&](const DurablePublishWatermark& w) {
    return w.Key.ArtifactID == artifact_id && main_or(w.Key.BranchID) == main_or(branch_id);
  });
}

// Never fails: a digest that is empty or undecodable becomes 32 zero bytes, so an obligation
// stored without a generation converts too. A caller can't tell such a digest from one that really
// is zero.
RemoteRecoveryGeneration ObligationGeneration(const RemoteCheckpointObligationV1& o) {
  return RemoteRecoveryGeneration{o.AccessGeneration,
                                  DecodeRecoveryDigest(o.AccessSetHash).value_or(Bytes32{}),
                                  o.SecurityGeneration,
                                  DecodeRecoveryDigest(o.SecurityBarrier).value_or(Bytes32{}),
                                  o.KeyMode,
                                  o.KeyVersion};
}

// Writes the digests with HexEncode, the form SameCheckpointGeneration compares against.
// CheckpointGeneration stays as it was, although it is derived from these same six values, so a
// caller that changes them has to see to it separately.
void SetObligationGeneration(RemoteCheckpointObligationV1& o, const RemoteRecoveryGeneration& g) {
  o.AccessGeneration = g.AccessGeneration;
  o.AccessSetHash = base::HexEncode(g.AccessSetHash);
  o.SecurityGeneration = g.SecurityGeneration;
  o.SecurityBarrier = base::HexEncode(g.SecurityBarrierID);
  o.KeyMode = g.KeyMode;
  o.KeyVersion = g.KeyVersion;
}

// Digests are compared as text with no case folding, so the obligation must hold them as HexEncode
// writes them. An obligation with empty digests matches no event, since 32 bytes always encode to
// 64 characters.
bool SameCheckpointGeneration(const proto::RemoteEvent& e, const RemoteCheckpointObligationV1& o) {
  return e.AccessGeneration == o.AccessGeneration &&
         base::HexEncode(e.AccessSetHash) == o.AccessSetHash &&
         e.SecurityGeneration == o.SecurityGeneration &&
         base::HexEncode(e.SecurityBarrierID) == o.SecurityBarrier && e.KeyMode == o.KeyMode &&
         e.KeyVersion == o.KeyVersion;
}

// Only the namespace and the cursor may be empty here. The branch must be named, with no fallback
// to "main", and a coverage of 0 is refused.
bool ValidCheckpointNeededNotification(const proto::RemoteCheckpointNeededV1Notification& n) {
  if (!Line(n.RequestID, 512) || !Line(n.RequestingDeviceID, 512) || !Line(n.StreamID, 512) ||
      !Line(n.StreamEpoch, 512) || (!n.NamespaceID.empty() && !Line(n.NamespaceID, 256)) ||
      !Line(n.ArtifactID, 256) || !Line(n.BranchID, 128) || !Line(n.Kind, 64) ||
      std::find(kRequestReasons.begin(), kRequestReasons.end(), n.Reason) ==
          kRequestReasons.end() ||
      n.CheckpointCoverage == 0 || !LowerDigest(n.CheckpointAlignmentHash) ||
      !LowerDigest(n.CheckpointGeneration) ||
      (!n.MinAvailableCursor.empty() && !Line(n.MinAvailableCursor, 4096))) {
    return false;
  }
  // The parent hash goes with its reason both ways: kReasonMissingParent needs a digest, and any
  // other reason must leave the field empty.
  if (n.Reason == kReasonMissingParent ? !LowerDigest(n.MissingParentHash)
                                       : !n.MissingParentHash.empty()) {
    return false;
  }
  // The generation the request names must be the one its own security values make; an
  // incomplete generation has none, so only a complete one passes.
  const std::string own = CheckpointGenerationForObligation(
      n.AccessGeneration, base::HexEncode(n.AccessSetHash), n.SecurityGeneration,
      base::HexEncode(n.SecurityBarrierID), n.KeyMode, n.KeyVersion);
  // Only the request's side is folded, so a relay may send its digest in upper case.
  return !own.empty() && own == LowerASCII(n.CheckpointGeneration);
}

std::optional<proto::RemoteStreamDescriptorV1> ScopeStream(
    const proto::RemoteNegotiateSyncV1Result& negotiation, std::string_view scope) {
  // Descriptors carry the account scope as an empty namespace, so "account" has to be mapped
  // before the comparison.
  const std::string_view key = scope == kAccountScope ? std::string_view() : scope;
  // A list that isn't empty decides alone: a scope missing from it gets no stream, even if the
  // negotiation also names one of its own. An entry without a stream or epoch is passed over and
  // the search goes on.
  if (!negotiation.Streams.empty()) {
    for (const proto::RemoteStreamDescriptorV1& s : negotiation.Streams) {
      if (s.NamespaceID == key && !s.StreamID.empty() && !s.StreamEpoch.empty()) return s;
    }
    return std::nullopt;
  }
  // Without a list, the negotiation's own stream serves the account scope only. With stream-a and
  // epoch-a, "account" gets them and "ns-2" gets nothing.
  if (!key.empty() || negotiation.StreamID.empty() || negotiation.StreamEpoch.empty()) {
    return std::nullopt;
  }
  proto::RemoteStreamDescriptorV1 own;
  own.StreamID = negotiation.StreamID;
  own.StreamEpoch = negotiation.StreamEpoch;
  return own;
}

// Copies the values unchecked, so an incomplete generation comes out incomplete.
RemoteRecoveryGeneration RemoteEventGeneration(const proto::RemoteEvent& e) {
  return {e.AccessGeneration,  e.AccessSetHash, e.SecurityGeneration,
          e.SecurityBarrierID, e.KeyMode,       e.KeyVersion};
}

// The event is checked first, then the receipt against it.
bool ValidDurableCheckpointReceipt(const proto::RemoteEvent& e,
                                   const proto::RemotePublishOutcome& r) {
  if (e.Lane != remote::bridge::kLaneRetained || e.Clear || e.CheckpointCoverage == 0) return false;
  // Recomputed from the event's own security values, so a well-formed digest of another generation
  // fails. An event that yields none is refused as well.
  const std::string own = CheckpointGenerationForEvent(e);
  if (!LowerDigest(e.CheckpointGeneration) || own.empty() ||
      LowerASCII(e.CheckpointGeneration) != own) {
    return false;
  }
  if (!LowerDigest(e.CheckpointAlignmentHash) || !LowerDigest(e.EventHash) ||
      !ValidRemoteEventRecoveryGeneration(e)) {
    return false;
  }
  // The commit must lie past what the checkpoint covers: with coverage 10, position 11 passes and
  // 10 doesn't.
  if (r.EventID != e.EventID || r.Durability != "committed" || r.CommitCursor.empty() ||
      r.CommitPosition <= e.CheckpointCoverage || r.StreamID.empty() || r.StreamEpoch.empty()) {
    return false;
  }
  // The body digest must equal the event's, ignoring case; the other two have no counterpart in
  // the event and are checked for form alone.
  return LowerDigest(e.BodyDigest) && LowerASCII(r.BodyDigest) == LowerASCII(e.BodyDigest) &&
         LowerDigest(r.EventIdentityDigest) && LowerDigest(r.MetadataDigest);
}

// ---- the hooks ----

proto::RemoteEvent OutboundRecovery::Convert(const remote::bridge::OutboundEvent& e) const {
  // Without the hook the result is a default event that carries nothing of e.
  return d_.ToRemoteEvent ? d_.ToRemoteEvent(e) : proto::RemoteEvent{};
}

bool OutboundRecovery::Authorized(const proto::RemoteEvent& e) const {
  // A missing hook means authorized, the opposite of DurableDelta, where it means off.
  return !d_.IsProjectAuthorized || d_.IsProjectAuthorized(e);
}

bool OutboundRecovery::Oversize(const proto::RemoteEvent& e) const {
  const int64_t size = d_.TransportSize ? d_.TransportSize(e) : RemoteEventApproxBytes(e);
  // An event exactly at the ceiling still fits; one byte more is oversize.
  return size > d_.TransportCeiling;
}

// Recovery passes depend on this: while it is false, a pass asks the engine for nothing and the
// marker stays dirty.
bool OutboundRecovery::DurableDelta() const { return d_.DurableDeltaMode && d_.DurableDeltaMode(); }

void OutboundRecovery::Wake() const {
  if (d_.WakeRecovery) d_.WakeRecovery();
}

// The hook is asked anew on each call. Without it the operations are default ones, so a caller
// must check an operation is set before using it.
RecoverySourceOps OutboundRecovery::Source() const {
  return d_.RecoverySource ? d_.RecoverySource() : RecoverySourceOps{};
}

}  // namespace torvelin::remote::outbound
