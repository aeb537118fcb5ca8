/*
 * Checks whether a delivery's stream metadata fits the negotiated sync, moves the stored cursor
 * accordingly, and decides what an acknowledgement may say. Binding comes first and yields a key,
 * a predecessor, a next place and a span; the advance then loads the stored cursor and swaps it
 * against exactly the state it loaded. The restart repair builds the same binding from a completed
 * inbox record, without a negotiation, once the record has passed the check that also guards
 * answering a recorded acknowledgement again. The stores belong to the caller; the state kept
 * between calls is the repair's flag under its mutex.
 */
#include "internal/remote/inbound/cursor_binding.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/plugin/proto/replay_batch.h"
#include "internal/remote/inbound/reasons.h"
#include "internal/remote/inboundstore/canonical_record.h"
#include "internal/remote/inboundstore/evidence.h"

namespace torvelin::remote::inbound {
namespace {

// Cursor, StagedCheckpoint and the events are not looked at, so a delivery that carries a cursor
// but none of these nine fields still counts as non-durable. A single field that is set sends the
// delivery on to ValidBinding, which accepts it whole or refuses it.
bool NoDurableMetadata(const proto::RemoteInboundDeliveryV2& d) {
  return d.ProtocolVersion == 0 && d.StreamID.empty() && d.StreamEpoch.empty() &&
         d.PredecessorCursor.empty() && d.CursorDigest.empty() && d.BatchDigest.empty() &&
         d.PredecessorPosition == 0 && d.Position == 0 && d.BatchEventCount == 0;
}

// All seven fields must match. Equality carries over, so comparing every later event with the
// first one proves the whole batch shares one scope.
bool SameSecurityScope(const proto::RemoteEvent& a, const proto::RemoteEvent& b) {
  return a.NamespaceID == b.NamespaceID && a.AccessGeneration == b.AccessGeneration &&
         a.AccessSetHash == b.AccessSetHash && a.SecurityBarrierID == b.SecurityBarrierID &&
         a.SecurityGeneration == b.SecurityGeneration && a.KeyMode == b.KeyMode &&
         a.KeyVersion == b.KeyVersion;
}

// The order of the checks matters: the count is proved to be at least 1 before the first event is
// read, and the batch digest is computed after the plain field comparisons have passed.
bool ValidBinding(const std::string& device_id, const proto::RemoteNegotiateSyncV1Result& n,
                  const proto::RemoteInboundDeliveryV2& d) {
  const size_t count = d.Events.size();
  // Identity.
  if (d.ProtocolVersion != 1 || count < 1 || count > kMaxDeliveryEvents ||
      !remote::inboundstore::ValidPrintable(device_id, 1, kMaxStreamTextBytes) ||
      !remote::inboundstore::ValidPrintable(d.StreamID, 1, kMaxStreamTextBytes) ||
      !remote::inboundstore::ValidPrintable(d.StreamEpoch, 1, kMaxStreamTextBytes) ||
      !remote::inboundstore::ValidPrintable(d.Cursor, 1, kMaxCursorBytes)) {
    return false;
  }
  // Cursor.
  if (d.Position == 0 || !ValidDurableInboundDigest(d.CursorDigest) ||
      d.CursorDigest != remote::inboundstore::HexSha256(d.Cursor)) {
    // A well-formed digest is not enough: it is recomputed from the cursor text, so the digest of
    // another cursor ends here too. Position 0 is refused because it can only be the predecessor
    // place of a stream's first delivery.
    return false;
  }
  // Negotiation.
  if (n.SelectedProtocol != 1 || !n.FeatureGateEnabled) return false;
  // The first event stands for the whole delivery; in a batch the scope check further down holds
  // the others to the same namespace.
  const std::string& namespace_id = d.Events.front().NamespaceID;
  // Once streams are listed, the list alone decides and the negotiation's own stream and epoch are
  // not consulted. The namespace is compared only in this case.
  if (!n.Streams.empty()) {
    const bool listed = std::ranges::any_of(n.Streams, [&](const auto& s) {
      return s.StreamID == d.StreamID && s.StreamEpoch == d.StreamEpoch &&
             s.NamespaceID == namespace_id;
    });
    if (!listed) return false;
  } else if (n.StreamID != d.StreamID || n.StreamEpoch != d.StreamEpoch) {
    return false;
  }
  // Capabilities.
  const auto& caps = n.ServerCapabilities;
  if (!HasCapability(caps, proto::kCapabilityDurableDeltaSyncV1) ||
      !HasCapability(caps, proto::kCapabilityInboundAckV2) ||
      !HasCapability(caps, proto::kCapabilityInboundFinalizeV1) ||
      (!n.Streams.empty() && !HasCapability(caps, proto::kCapabilityDurableMultistreamV1))) {
    // The multistream capability is demanded only when the negotiation lists streams; the other
    // three are needed for every durable delivery.
    return false;
  }
  // One event, or a batch.
  if (count == 1) {
    // A single event must leave both batch fields unset, so even a truthful batch count of 1 is
    // refused.
    if (d.BatchEventCount != 0 || !d.BatchDigest.empty()) return false;
  } else {
    if (d.StagedCheckpoint || d.BatchEventCount != count ||
        !ValidDurableInboundDigest(d.BatchDigest) ||
        !HasCapability(caps, proto::kCapabilityRedactionSafeReplayBatchV1)) {
      return false;
    }
    // The digest is recomputed from the delivery itself; a digest that cannot be computed is
    // refused just like one that differs.
    auto digest = proto::RemoteReplayBatchDigest(d);
    if (!digest || *digest != d.BatchDigest) return false;
    for (size_t i = 1; i < count; ++i) {
      if (!SameSecurityScope(d.Events.front(), d.Events[i])) return false;
    }
  }
  // Mode.
  if (n.Mode != proto::kSyncModeDurableRead && n.Mode != proto::kSyncModeDeltaRequired &&
      n.Mode != proto::kSyncModeDeltaPreferred) {
    return false;
  }
  // Adjacency (an overflowing predecessor position never equals the position).
  if (d.PredecessorPosition > UINT64_MAX - count || d.PredecessorPosition + count != d.Position ||
      !remote::inboundstore::ValidPrintable(d.PredecessorCursor, 1, kMaxCursorBytes) ||
      d.PredecessorCursor == d.Cursor) {
    // Predecessor 4 with 2 events needs position 6. Predecessor UINT64_MAX with 2 events would
    // wrap round to 1, and a delivery claiming position 1 would pass without the overflow test.
    return false;
  }
  return true;
}

// The delivery a completed record acknowledged, as far as its metadata and its event count go.
proto::RemoteInboundDeliveryV2 RebuiltDelivery(
    const remote::inboundstore::InboundDurableCompletion& c) {
  proto::RemoteInboundDeliveryV2 d;
  // The ID is taken from the acknowledgement itself, so in the later check it is the finalize
  // evidence that this ID really tests.
  d.DeliveryID = c.Ack.DeliveryID;
  d.Cursor = c.Cursor;
  d.ProtocolVersion = c.ProtocolVersion;
  d.StreamID = c.StreamID;
  d.StreamEpoch = c.StreamEpoch;
  d.PredecessorCursor = c.PredecessorCursor;
  d.PredecessorPosition = c.PredecessorPos;
  d.Position = c.Position;
  d.CursorDigest = c.CursorDigest;
  d.BatchEventCount = c.BatchEventCount;
  d.BatchDigest = c.BatchDigest;
  // The events are default-constructed and only their number means anything. That is enough for
  // DurableCachedAckSafe, but not for ValidBinding, which reads the events' contents.
  d.Events.resize(c.Ack.Outcomes.size());
  return d;
}

}  // namespace

bool ValidDurableInboundDigest(std::string_view s) { return base::IsLowerHexDigest(s); }

bool HasCapability(const std::vector<std::string>& capabilities, std::string_view name) {
  return std::ranges::find(capabilities, name) != capabilities.end();
}

// Revisions stay out because a binding carries revision 0 while a stored cursor has its own;
// comparing whole states would miss a cursor standing at the right place.
bool SameCursorPlace(const remote::inboundstore::DurableCursorState& a,
                     const remote::inboundstore::DurableCursorState& b) {
  return a.Cursor == b.Cursor && a.CursorDigest == b.CursorDigest && a.Position == b.Position;
}

base::Result<std::optional<DurableInboundCursorBinding>> BindDurableInboundCursor(
    const std::string& device_id, const proto::RemoteNegotiateSyncV1Result& negotiation,
    const proto::RemoteInboundDeliveryV2& delivery) {
  if (NoDurableMetadata(delivery)) return std::nullopt;
  if (!ValidBinding(device_id, negotiation, delivery)) {
    return std::unexpected(ErrInvalidDurableInboundMetadata);
  }
  DurableInboundCursorBinding b;
  b.Key = {device_id, delivery.StreamID, delivery.StreamEpoch};
  // The delivery brings no digest for its predecessor cursor, so it is computed here; the stored
  // cursor is later compared on the digest as well.
  b.Predecessor = {delivery.PredecessorCursor,
                   remote::inboundstore::HexSha256(delivery.PredecessorCursor),
                   delivery.PredecessorPosition, 0};
  b.Next = {delivery.Cursor, delivery.CursorDigest, delivery.Position, 0};
  // ValidBinding has capped the count at 16, so the narrowing loses nothing.
  b.Span = static_cast<uint16_t>(delivery.Events.size());
  return b;
}

base::Error AdvanceDurableInboundCursor(remote::inboundstore::DurableCursorStore* cursors,
                                        const DurableInboundCursorBinding* binding) {
  if (cursors == nullptr || binding == nullptr)
    return remote::inboundstore::ErrInvalidDurableCursorState;
  const DurableInboundCursorBinding& b = *binding;
  auto stored = cursors->Load(b.Key);
  if (!stored) {
    // Only a definite "not found" may lead to creating a cursor. Any other load error is returned,
    // so that an unreadable store is not taken for an empty one.
    if (!base::Is(stored.error(), remote::inboundstore::ErrDurableCursorNotFound))
      return stored.error();
    // Only the stream's first delivery creates its cursor.
    if (b.Span == 0 || b.Span != b.Next.Position || b.Predecessor.Position != 0) {
      // Events 1 and 2 from predecessor 0 give span 2 and position 2, which passes. A delivery
      // from 2 to 3 has span 1 against position 3, so a stream cannot start in its middle.
      return remote::inboundstore::ErrDurableCursorConflict;
    }
    return ResultError(cursors->CompareAndSwapSpan(b.Key, std::nullopt, b.Next, b.Span));
  }
  // The swap expects the state just loaded, with its revision, and not the binding's predecessor,
  // whose revision is 0. When the cursor already stands at the next place, the same call goes from
  // that place to itself.
  if (SameCursorPlace(*stored, b.Next) || SameCursorPlace(*stored, b.Predecessor)) {
    return ResultError(cursors->CompareAndSwapSpan(b.Key, *stored, b.Next, b.Span));
  }
  // Seeded from a checkpoint inside the delivery: the rest of the delivery follows the seed.
  if (SeededInsideDelivery(cursors, b, *stored)) {
    // The strict bounds checked before keep this between 1 and the span minus 1. With predecessor
    // 0, next 4 and a seed at 3, one event remains, and passing the full span of 4 would not match
    // the distance.
    const auto rest = static_cast<uint16_t>(b.Next.Position - stored->Position);
    return ResultError(cursors->CompareAndSwapSpan(b.Key, *stored, b.Next, rest));
  }
  // What ends here is a gap before the delivery, a cursor already past it, or one inside it that
  // is not a current seed.
  return remote::inboundstore::ErrDurableCursorConflict;
}

bool SeededInsideDelivery(remote::inboundstore::DurableCursorStore* cursors,
                          const DurableInboundCursorBinding& binding,
                          const remote::inboundstore::DurableCursorState& stored) {
  // Both ends are excluded: from predecessor 4 to next 7, only 5 and 6 lie inside. A delivery of
  // one event therefore has no inside.
  if (stored.Position <= binding.Predecessor.Position || stored.Position >= binding.Next.Position) {
    return false;
  }
  // A failed lookup counts as "not a seed", so the advance then reports a conflict and not the
  // lookup's own error.
  auto seed = cursors->IsCurrentCheckpointSeed(binding.Key, stored);
  return seed && *seed;
}

base::Error PruneDurableInboundCompletion(remote::inboundstore::InboundInbox* inbox,
                                          remote::inboundstore::DurableCursorStore* cursors,
                                          const DurableInboundCursorBinding* binding) {
  if (inbox == nullptr || cursors == nullptr || binding == nullptr) {
    return remote::inboundstore::ErrInvalidDurableCursorState;
  }
  return ResultError(inbox->PruneCompletedDurable(cursors, binding->Key));
}

base::Error DurableInboundRestartRepair::Ensure(remote::inboundstore::InboundInbox* inbox,
                                                remote::inboundstore::DurableCursorStore* cursors) {
  if (inbox == nullptr || cursors == nullptr)
    return remote::inboundstore::ErrInvalidDurableCursorState;
  // Held for the whole repair, so a second caller waits and then finds the work done, or runs it
  // again if the first one failed.
  std::lock_guard lock(mu_);
  if (complete_) return {};
  TV_ASSIGN_OR_RETURN_ERR(std::vector<remote::inboundstore::InboundDurableCompletion> completed,
                          inbox->CompletedDurable());
  for (const remote::inboundstore::InboundDurableCompletion& c : completed) {
    // The evidence may be dereferenced in the second test only because DurableCachedAckSafe has
    // already refused a record without it. The identity needs its own comparison, as the rebuilt
    // delivery carries no device ID.
    if (!DurableCachedAckSafe(RebuiltDelivery(c), c.Ack) ||
        c.Ack.FinalizeEvidence->RemoteIdentity != c.RemoteIdentity) {
      return ErrInvalidDurableInboundMetadata;
    }
    // Completed over a checkpoint seeded inside its delivery: the cursor follows the seed.
    const DurableInboundCursorBinding b{
        {c.RemoteIdentity, c.StreamID, c.StreamEpoch},
        {c.PredecessorCursor, remote::inboundstore::HexSha256(c.PredecessorCursor),
         c.PredecessorPos, 0},
        {c.Cursor, c.CursorDigest, c.Position, 0},
        static_cast<uint16_t>(c.Ack.Outcomes.size())};
    // Comes before the general repair so that a cursor seeded inside the delivery is first carried
    // to its end. A failed load is passed over here and left to the repair call below.
    if (auto stored = cursors->Load(b.Key); stored && SeededInsideDelivery(cursors, b, *stored)) {
      TV_TRY_ERR(AdvanceDurableInboundCursor(cursors, &b));
    }
    // The cursor is repaired before pruning, since pruning goes by where the cursor stands.
    TV_TRY_ERR(ResultError(cursors->RepairFromCompletedDurable(c)));
    TV_TRY_ERR(ResultError(
        inbox->PruneCompletedDurable(cursors, {c.RemoteIdentity, c.StreamID, c.StreamEpoch})));
  }
  // Reached only after every record went through; each earlier return leaves the flag false, and
  // the next call starts again from the first record.
  complete_ = true;
  return {};
}

bool DurableCachedAckSafe(const proto::RemoteInboundDeliveryV2& d,
                          const proto::RemoteInboundAckV2& ack) {
  if (ack.DeliveryID != d.DeliveryID || ack.NextCursor != d.Cursor ||
      ack.NextCursorDigest != d.CursorDigest || ack.NextPosition != d.Position) {
    return false;
  }
  // Without the test for empty, no outcomes for no events would count as a match.
  if (ack.Outcomes.empty() || ack.Outcomes.size() != d.Events.size()) return false;
  if (!ack.FinalizeEvidence) return false;
  const proto::RemoteInboundFinalizeEvidenceV1& e = *ack.FinalizeEvidence;
  // The evidence is held against the delivery field by field, because valid evidence of another
  // delivery would pass the shape check below.
  if (e.ProtocolVersion != d.ProtocolVersion || e.DeliveryID != d.DeliveryID ||
      e.StreamID != d.StreamID || e.StreamEpoch != d.StreamEpoch || e.Cursor != d.Cursor ||
      e.CursorDigest != d.CursorDigest || e.Position != d.Position ||
      e.BatchEventCount != d.BatchEventCount || e.BatchDigest != d.BatchDigest) {
    return false;
  }
  if (!remote::inboundstore::ValidInboxFinalizeEvidenceShape(e)) return false;
  for (size_t i = 0; i < ack.Outcomes.size(); ++i) {
    // Each outcome must sit in the slot its index names, so swapped outcomes are refused even if
    // both are accepted.
    if (ack.Outcomes[i].Index != i || ack.Outcomes[i].Disposition != proto::kDispositionAccepted) {
      return false;
    }
  }
  return true;
}

AckFromResults InboundV2AckFromResults(const std::vector<ImportOutcome>& outcomes, bool durable,
                                       const proto::RemoteInboundDeliveryV2& delivery) {
  AckFromResults r;
  r.Ack.DeliveryID = delivery.DeliveryID;
  // Starts from the counts and is only ever lowered below, so a later accepted event cannot hide
  // an earlier one that has to be sent again.
  r.Complete = outcomes.size() == delivery.Events.size();
  auto add = [&](size_t i, std::string_view disposition, std::string_view reason) {
    r.Ack.Outcomes.push_back(
        {static_cast<uint32_t>(i), std::string(disposition), std::string(reason)});
  };
  for (size_t i = 0; i < outcomes.size(); ++i) {
    switch (outcomes[i]) {
      case ImportOutcome::kApplied:
      case ImportOutcome::kAlreadyPresent:
        add(i, proto::kDispositionAccepted, kReasonDurable);
        break;
      case ImportOutcome::kAuthenticatedNoop:
        add(i, proto::kDispositionAccepted, durable ? kReasonAuthenticatedNoop : kReasonDurable);
        break;
      case ImportOutcome::kRejected:
        // A durable acknowledgement can be answered again only if every event was accepted, so a
        // rejected event keeps the delivery open. Without durability, quarantine settles the event
        // and leaves Complete as it was.
        if (durable) {
          add(i, proto::kDispositionRetryable, kReasonAuthenticatedInputRejected);
          r.Complete = false;
        } else {
          add(i, proto::kDispositionQuarantined, kReasonAuthenticatedInputRejected);
        }
        break;
      case ImportOutcome::kLocalStateUnavailable:
        add(i, proto::kDispositionRetryable, kReasonLocalStateUnavailable);
        r.Complete = false;
        break;
      case ImportOutcome::kMissingParent:
        // Also for a non-durable delivery: nothing of the event reached the store and no gap
        // recovery runs for it, so accepting it would let the relay drop the event.
        add(i, proto::kDispositionRetryable, kReasonMissingParent);
        r.Complete = false;
        break;
      // Catches any value without a case of its own, so an outcome this code does not know is
      // asked for again and not accepted.
      default:
        add(i, proto::kDispositionRetryable, kReasonUpgradeRequired);
        r.Complete = false;
        break;
    }
  }
  return r;
}

}  // namespace torvelin::remote::inbound
