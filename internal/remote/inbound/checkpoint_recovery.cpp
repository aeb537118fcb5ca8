/*
 * Recovers a durable delivery in which one event lacks its parent, by fetching a checkpoint from
 * the relay and importing it in place of the missing history. RecoverDurableCheckpoint drives the
 * steps in a fixed order: request, hydrate, validate, import, place the stream's cursor, complete
 * a staged transfer, then import the events the checkpoint does not cover. The steps share one
 * position rule: the event at index i sits at the delivery's predecessor position + i + 1. What
 * the checkpoint covered is kept in a record the caller owns, which DurableCheckpointCoveragePlan
 * later checks against the delivery again and encodes.
 */
#include "internal/remote/inbound/checkpoint_recovery.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/plugin/proto/replay_batch.h"
#include "internal/remote/inboundstore/canonical_record.h"
#include "internal/remote/outbound/checkpoint_generation.h"

namespace torvelin::remote::inbound {
namespace {

bool Digest(std::string_view s) { return base::IsLowerHexDigest(s); }
bool Printable(std::string_view s, size_t max) {
  return remote::inboundstore::ValidPrintable(s, 1, max);
}

// All six trust fields must agree. Both the check of a recovered event and the coverage rule rest
// on this, so a field added here narrows which delivery events a checkpoint may stand for.
bool SameSecurity(const proto::RemoteEvent& a, const proto::RemoteEvent& b) {
  return a.AccessGeneration == b.AccessGeneration && a.AccessSetHash == b.AccessSetHash &&
         a.SecurityBarrierID == b.SecurityBarrierID &&
         a.SecurityGeneration == b.SecurityGeneration && a.KeyMode == b.KeyMode &&
         a.KeyVersion == b.KeyVersion;
}

// Whether a is of an earlier trust state of b's scope: the same barrier and key mode, an earlier
// access set, a security generation not past b's.
bool EarlierSecurity(const proto::RemoteEvent& a, const proto::RemoteEvent& b) {
  // The access set hash is not compared, since an earlier access generation may have another set.
  // With b at access generation 5 and security generation 3, an a at 4 and 3 passes; an a at 5
  // with a different set hash fails here and in SameSecurity.
  return a.SecurityBarrierID == b.SecurityBarrierID && a.KeyMode == b.KeyMode &&
         a.KeyVersion == b.KeyVersion && a.AccessGeneration < b.AccessGeneration &&
         a.SecurityGeneration <= b.SecurityGeneration;
}

// The stream position of the delivery's event at index; nullopt when it overflows.
std::optional<uint64_t> BlockedPosition(const proto::RemoteInboundDeliveryV2& d, size_t index) {
  // The index counts from zero, hence the + 1: with a predecessor at 10, index 2 is at position
  // 13. The bound is tested before the addition because an unsigned sum would wrap to a small
  // position.
  const uint64_t step = static_cast<uint64_t>(index) + 1;
  if (d.PredecessorPosition > UINT64_MAX - step) return std::nullopt;
  return d.PredecessorPosition + step;
}

std::string Hex32(const proto::Bytes32& b) {
  return base::HexEncode(std::span<const uint8_t>(b.data(), b.size()));
}

}  // namespace

// One kMissingParent per event, so a failed recovery still answers for the whole delivery. An
// empty delivery, or one above kMaxDeliveryEvents, gets a single outcome instead of a vector of
// its size.
std::vector<ImportOutcome> FailureOutcomes(const proto::RemoteInboundDeliveryV2& delivery) {
  const size_t n = delivery.Events.size();
  return std::vector<ImportOutcome>(n >= 1 && n <= kMaxDeliveryEvents ? n : 1,
                                    ImportOutcome::kMissingParent);
}

// Decides whether the blocked event is settled after the replay. The checkpoint's own import is
// held to a stricter rule in RecoverDurableCheckpoint, where an authenticated no-op does not
// count.
bool UsableOutcome(ImportOutcome o) {
  return o == ImportOutcome::kApplied || o == ImportOutcome::kAlreadyPresent ||
         o == ImportOutcome::kAuthenticatedNoop;
}

// A body is either inline or staged, and the size ranges do not overlap: exactly
// kMaxInlineRecoveryBody bytes is valid only inline, one byte more only staged. The staged form
// compares SealedBytes with the bytes held in the event, so it passes only once the body has been
// filled in.
bool ValidRecoveryBody(const proto::RemoteRecoveryEventV1& r) {
  const proto::RemoteEvent& e = r.Event;
  const size_t size = e.Bytes.Bytes.size();
  if (!r.StagedCheckpoint) return size >= 1 && size <= kMaxInlineRecoveryBody;
  const proto::RemoteStagedFileV1& f = *r.StagedCheckpoint;
  if (e.Lane != proto::kLaneRetained || f.SealedBytes != size ||
      f.SealedBytes <= kMaxInlineRecoveryBody || f.SealedBytes > kMaxStagedRecoveryBody ||
      f.ProtocolVersion != 1 || !Digest(f.TransferID) || !Digest(f.BodyDigest) ||
      !Digest(f.BindingDigest) || f.BodyDigest != e.BodyDigest) {
    return false;
  }
  // The binding digest is taken over the event without its bytes. The body is still tied in: the
  // file's BodyDigest equals the event's by the test above, and RecoveryEventValid compares that
  // one with the hash of the bytes.
  proto::RemoteEvent bare = e;
  bare.Bytes = {};
  return f.BindingDigest == proto::RemoteStagedBindingDigest(bare, f);
}

// Checks one recovered event on its own and against base, which supplies the expected namespace,
// artifact and trust state. A bound of 0 means no upper limit; otherwise the event must lie
// strictly before it. The branch must equal base's only when branch_required is set, and an
// earlier trust state passes only with earlier_allowed.
bool RecoveryEventValid(const proto::RemoteRecoveryEventV1* record, std::string_view hash,
                        uint64_t bound, bool branch_required, const proto::RemoteEvent& base,
                        bool earlier_allowed) {
  if (record == nullptr) return false;
  const proto::RemoteRecoveryEventV1& r = *record;
  const proto::RemoteEvent& e = r.Event;
  // A predecessor of UINT64_MAX is refused before the + 1, which would wrap to 0. A predecessor at
  // 41 requires position 42, which passes with bound 43 and fails with bound 42.
  if (r.Position == 0 || r.PredecessorPosition == UINT64_MAX ||
      r.Position != r.PredecessorPosition + 1 || (bound != 0 && r.Position >= bound)) {
    return false;
  }
  if (!Printable(r.PredecessorCursor, kMaxCursorBytes) || !Printable(r.Cursor, kMaxCursorBytes) ||
      r.PredecessorCursor == r.Cursor || !Digest(r.CursorDigest)) {
    return false;
  }
  // An empty parent hash is accepted, as for an event that names no parent; a non-empty one must
  // be a well-formed digest.
  if (!Digest(hash) || !Digest(e.EventHash) || e.EventHash != hash ||
      !(e.ParentHash.empty() || Digest(e.ParentHash))) {
    return false;
  }
  if (!Printable(e.EventID, kMaxStreamTextBytes) || e.EventHash == e.ParentHash) return false;
  if (e.NamespaceID != base.NamespaceID || e.ArtifactID != base.ArtifactID) return false;
  if (!Printable(e.BranchID, kMaxStreamTextBytes) ||
      (branch_required && e.BranchID != base.BranchID)) {
    return false;
  }
  const bool security_ok = SameSecurity(e, base) || (earlier_allowed && EarlierSecurity(e, base));
  if (!security_ok || e.Clear || !ValidRecoveryBody(r)) return false;
  // The cursor and body digests are recomputed here, not taken from the record. ValidRecoveryBody
  // has run by now, so only a body within the size limits is hashed.
  return Digest(e.BodyDigest) && r.CursorDigest == remote::inboundstore::HexSha256(r.Cursor) &&
         e.BodyDigest == remote::inboundstore::HexSha256(e.Bytes.Bytes);
}

// An empty generation becomes an error, so callers that get a value can compare it or send it
// without testing for empty again.
base::Result<std::string> DurableCheckpointGeneration(const proto::RemoteEvent& event) {
  std::string g = remote::outbound::CheckpointGenerationForEvent(event);
  if (g.empty()) return std::unexpected(ErrMalformedDurableRecoveryRecord);
  return g;
}

// The ID depends on nothing but the arguments, so repeating the request for the same delivery and
// event gives the same ID. A random or time-based part would make each retry a new request.
std::string DurableCheckpointRequestID(const remote::inboundstore::DurableGapKey& key,
                                       const proto::RemoteInboundDeliveryV2& delivery, size_t index,
                                       std::string_view missing_hash) {
  std::string text;
  // The NUL between parts keeps their borders in the hashed text: "ab" then "c" differs from "a"
  // then "bc". The first part takes no separator.
  auto add = [&text](std::string_view part, bool first = false) {
    if (!first) text.push_back('\0');
    text.append(part);
  };
  add(key.RemoteIdentity, true);
  add(key.StreamID);
  add(key.StreamEpoch);
  add(std::to_string(key.Position));
  add(delivery.DeliveryID);
  // In a batch more than one event can be blocked, so the size, index and missing hash tell their
  // requests apart. A batch of 3 blocked at index 1 adds "batch-v1", "3", "1" and the hash; a
  // single-event delivery adds none of these. Changing the parts or their order changes the ID of
  // requests already made.
  if (delivery.Events.size() >= 2) {
    add("batch-v1");
    add(std::to_string(delivery.Events.size()));
    add(std::to_string(index));
    add(missing_hash);
  }
  return std::string(kCheckpointRequestIDPrefix) + remote::inboundstore::HexSha256(text);
}

// Builds the request from the stream key, the delivery's predecessor and the blocked event. The
// index is checked before the event is read.
base::Result<proto::RemoteRequestCheckpointV1Params> DurableCheckpointParams(
    const remote::inboundstore::DurableGapKey& key, size_t index,
    const proto::RemoteInboundDeliveryV2& delivery, std::string_view missing_hash) {
  const std::optional<uint64_t> blocked = BlockedPosition(delivery, index);
  if (index >= delivery.Events.size() || !blocked) {
    return std::unexpected(ErrMalformedDurableRecoveryRecord);
  }
  const proto::RemoteEvent& e = delivery.Events[index];
  TV_ASSIGN_OR_RETURN(std::string generation, DurableCheckpointGeneration(e));
  proto::RemoteRequestCheckpointV1Params p;
  p.RequestID = DurableCheckpointRequestID(key, delivery, index, missing_hash);
  p.StreamID = key.StreamID;
  p.StreamEpoch = key.StreamEpoch;
  p.NamespaceID = e.NamespaceID;
  p.BranchID = e.BranchID;
  p.ArtifactID = e.ArtifactID;
  p.Kind = e.Kind;
  p.MissingParentHash = std::string(missing_hash);
  p.Reason = std::string(kCheckpointReasonMissingParent);
  p.Cursor = delivery.PredecessorCursor;
  p.CursorDigest = remote::inboundstore::HexSha256(delivery.PredecessorCursor);
  // Position is where the stream stands before the delivery, while MinimumCoverage is the blocked
  // event's own position. With a predecessor at 10 and index 2 blocked, they are 10 and 13.
  p.Position = delivery.PredecessorPosition;
  p.MinimumCoverage = *blocked;
  p.CheckpointGeneration = std::move(generation);
  p.AccessGeneration = e.AccessGeneration;
  p.AccessSetHash = e.AccessSetHash;
  p.SecurityBarrierID = e.SecurityBarrierID;
  p.SecurityGeneration = e.SecurityGeneration;
  p.KeyMode = e.KeyMode;
  p.KeyVersion = e.KeyVersion;
  return p;
}

// Gives the cursor place up to which the checkpoint stands for the stream, which is not the
// checkpoint's own place. The record and the event must name the same coverage, and it must lie
// before the checkpoint: one at position 50 may cover through 13, but not 0 or 50.
base::Result<remote::inboundstore::DurableCursorState> DurableCheckpointCoverage(
    const proto::RemoteRecoveryEventV1& r) {
  if (r.CoveragePosition == 0 || r.CoveragePosition != r.Event.CheckpointCoverage ||
      r.CoveragePosition >= r.Position || !Printable(r.CoverageCursor, kMaxCursorBytes) ||
      r.CoverageCursor == r.Cursor || !Digest(r.CoverageCursorDigest) ||
      r.CoverageCursorDigest != remote::inboundstore::HexSha256(r.CoverageCursor)) {
    return std::unexpected(ErrMalformedDurableRecoveryRecord);
  }
  return remote::inboundstore::DurableCursorState{r.CoverageCursor, r.CoverageCursorDigest,
                                                  r.CoveragePosition, 0};
}

// Whether the checkpoint answers the gap at index. It must match the blocked event in artifact,
// branch, kind and generation, and reach far enough to replace the missing parent.
bool CheckpointRecordValid(const proto::RemoteRecoveryEventV1* checkpoint, size_t index,
                           std::string_view missing_hash, const proto::RemoteInboundDeliveryV2& d) {
  if (checkpoint == nullptr || d.Events.empty() || d.Events.size() > kMaxDeliveryEvents ||
      index >= d.Events.size()) {
    return false;
  }
  const proto::RemoteRecoveryEventV1& c = *checkpoint;
  const proto::RemoteEvent& blocked_event = d.Events[index];
  // The recovery event check is given no stream, so a staged file of another stream or epoch has
  // to be refused here.
  if (c.StagedCheckpoint && (c.StagedCheckpoint->StreamID != d.StreamID ||
                             c.StagedCheckpoint->StreamEpoch != d.StreamEpoch)) {
    return false;
  }
  auto generation = DurableCheckpointGeneration(blocked_event);
  if (!generation) return false;
  // The checkpoint's own hash is passed as the expected one, as its hash is not known beforehand;
  // this leaves only the format check on it. The bound is 0 because the checkpoint may lie past
  // the blocked event.
  if (!RecoveryEventValid(&c, c.Event.EventHash, 0, true, blocked_event)) return false;
  if (c.Event.Kind != blocked_event.Kind || !Digest(missing_hash)) return false;
  if (c.Event.Lane != proto::kLaneRetained || !Digest(c.Event.CheckpointAlignmentHash)) {
    return false;
  }
  if (c.Event.CheckpointGeneration != *generation) return false;
  auto point = DurableCheckpointCoverage(c);
  const std::optional<uint64_t> blocked = BlockedPosition(d, index);
  // With the blocked event at 13, a checkpoint covering through 12 is accepted only if its
  // alignment hash is the missing parent's; one covering 13 or more passes this test without that.
  if (!point || !blocked) return false;
  // A checkpoint short of the blocked event must stand for exactly the missing parent's state.
  if (point->Position < *blocked && c.Event.CheckpointAlignmentHash != missing_hash) return false;
  // The blocked event may carry no generation, but one that it does carry must equal the computed
  // value.
  return blocked_event.CheckpointGeneration.empty() ||
         blocked_event.CheckpointGeneration == *generation;
}

// Whether the coverage point falls on an event of this delivery and the checkpoint is aligned with
// that very event. A point at the predecessor or before it is not inside, nor is one past the
// delivery's end.
bool CheckpointSeedsInsideDelivery(const DurableInboundCursorBinding& binding,
                                   const proto::RemoteRecoveryEventV1& checkpoint,
                                   const proto::RemoteInboundDeliveryV2& delivery) {
  auto point = DurableCheckpointCoverage(checkpoint);
  if (!point) return false;
  const remote::inboundstore::DurableCursorState& pred = binding.Predecessor;
  const remote::inboundstore::DurableCursorState& next = binding.Next;
  if (point->Position <= pred.Position || point->Position > next.Position) return false;
  // At the delivery's end the cursor is the delivery's own; inside it the relay names no cursor.
  if (point->Position == next.Position && !SameCursorPlace(*point, next)) return false;
  // The subtraction cannot wrap, as the point is past the predecessor here. With a predecessor at
  // 10, a point at 12 gives 1, the second event. The size test below still guards the access,
  // because the binding's positions are not derived from the event count.
  const uint64_t at = point->Position - pred.Position - 1;
  if (at >= delivery.Events.size()) return false;
  return checkpoint.Event.CheckpointAlignmentHash == delivery.Events[at].EventHash;
}

// True lets the replay of the delivery go on, false means the stream's cursor does not yet reach
// it, and an error means a conflict or a store failure. A cursor is written only for a stream that
// has none.
base::Result<bool> EnsureDurableCheckpointCursor(remote::inboundstore::DurableCursorStore* cursors,
                                                 const DurableInboundCursorBinding* binding,
                                                 const proto::RemoteRecoveryEventV1* checkpoint,
                                                 const proto::RemoteInboundDeliveryV2& delivery) {
  if (cursors == nullptr || binding == nullptr || checkpoint == nullptr) {
    return std::unexpected(remote::inboundstore::ErrInvalidDurableCursorState);
  }
  TV_ASSIGN_OR_RETURN(remote::inboundstore::DurableCursorState point,
                      DurableCheckpointCoverage(*checkpoint));
  const remote::inboundstore::DurableCursorState& pred = binding->Predecessor;
  const bool inside = CheckpointSeedsInsideDelivery(*binding, *checkpoint, delivery);
  auto stored = cursors->Load(binding->Key);
  if (stored) {
    // A stream already at the predecessor needs no seed. A stored cursor that is neither there nor
    // at the coverage point is a conflict and is left as it is.
    if (SameCursorPlace(*stored, pred)) return true;
    if (!SameCursorPlace(*stored, point))
      return std::unexpected(remote::inboundstore::ErrDurableCursorConflict);
    if (SameCursorPlace(point, pred)) return true;
    // An earlier attempt of this delivery seeded the stream inside it from this checkpoint.
    if (!inside) return false;
    // The matching place alone does not settle it: the store must also confirm that the cursor is
    // the current checkpoint seed.
    return cursors->IsCurrentCheckpointSeed(binding->Key, *stored);
  }
  // Only a cursor reported as not found leads to seeding; after any other load error the stream
  // may well have a cursor, so the error is returned.
  if (!base::Is(stored.error(), remote::inboundstore::ErrDurableCursorNotFound)) {
    return std::unexpected(stored.error());
  }
  // A stream without a cursor is seeded up to the delivery's predecessor, or inside the delivery
  // at an event the checkpoint stands for: a device that first subscribes after the relay trimmed
  // its history starts on the checkpoint of the head it is sent. Never beyond the delivery.
  if (pred.Position < point.Position && !inside) {
    return std::unexpected(remote::inboundstore::ErrDurableCursorConflict);
  }
  const proto::RemoteEvent& e = checkpoint->Event;
  // The seeded cursor is the coverage point's, with the checkpoint's own position only recorded
  // beside it. Seeding at the checkpoint's position would pass over the events between the two.
  remote::inboundstore::DurableCheckpointSeed seed{
      point.Cursor,        point.CursorDigest,        point.Position,         e.EventID,
      e.EventHash,         e.CheckpointAlignmentHash, e.CheckpointGeneration, checkpoint->Position,
      e.CheckpointCoverage};
  TV_TRY(ResultError(cursors->SeedFromCheckpoint(binding->Key, seed)));
  // A seed before the predecessor is stored but gives false: with a point at 8 and a predecessor
  // at 10, positions 9 and 10 must still arrive before this delivery can follow.
  return inside || SameCursorPlace(point, pred);
}

// Position alone is not enough, since a checkpoint holds one artifact: an event of another
// artifact, branch, kind or trust state at a covered position must still be imported.
bool CheckpointCoversDeliveryEvent(const proto::RemoteRecoveryEventV1& checkpoint, size_t index,
                                   const proto::RemoteInboundDeliveryV2& d) {
  if (index >= d.Events.size()) return false;
  const std::optional<uint64_t> position = BlockedPosition(d, index);
  if (!position || checkpoint.CoveragePosition < *position) return false;
  const proto::RemoteEvent& e = d.Events[index];
  const proto::RemoteEvent& c = checkpoint.Event;
  return e.NamespaceID == c.NamespaceID && e.ArtifactID == c.ArtifactID &&
         e.BranchID == c.BranchID && e.Kind == c.Kind && SameSecurity(e, c);
}

// Returns one outcome per delivery event, or an empty vector on failure, which the caller notices
// by its size. Covered events keep kAlreadyPresent and are not handed to the import; if all are
// covered, the import is not called.
std::vector<ImportOutcome> ReplayAfterCompatibleCheckpoint(
    const InboundImportFunction& import, const proto::RemoteRecoveryEventV1* checkpoint,
    const proto::RemoteInboundDeliveryV2& d) {
  if (!import || checkpoint == nullptr || d.Events.empty()) return {};
  std::vector<ImportOutcome> out(d.Events.size(), ImportOutcome::kAlreadyPresent);
  std::vector<size_t> rest;
  std::vector<proto::RemoteEvent> events;
  for (size_t j = 0; j < d.Events.size(); ++j) {
    if (CheckpointCoversDeliveryEvent(*checkpoint, j, d)) continue;
    rest.push_back(j);
    events.push_back(d.Events[j]);
  }
  if (events.empty()) return out;
  const std::vector<ImportOutcome> got = import(events);
  // Outcomes are matched to events by order alone, so a different count cannot be assigned. With
  // events 0 and 2 of four covered, rest is {1, 3} and got[0] goes to out[1].
  if (got.size() != events.size()) return {};
  for (size_t k = 0; k < rest.size(); ++k) out[rest[k]] = got[k];
  return out;
}

RecoveryResult RecoverDurableCheckpoint(const base::Context& ctx, DurableGapRemote* relay,
                                        remote::inboundstore::DurableCursorStore* cursors,
                                        const InboundImportFunction& import,
                                        const DurableInboundCursorBinding* binding, size_t index,
                                        const remote::inboundstore::DurableGapKey& key,
                                        const proto::RemoteInboundDeliveryV2& delivery,
                                        std::string_view missing_hash,
                                        DurableCheckpointCoverageRecord* coverage) {
  // Two ways to fail: mark_and_fail also sets RestoreFailed, for a checkpoint that arrived but
  // could not be hydrated, validated or imported. Request errors, an answer not yet ready, cursor
  // trouble and a failed replay leave the flag alone.
  auto fail = [&](base::Error err) { return RecoveryResult{FailureOutcomes(delivery), err}; };
  auto mark_and_fail = [&](base::Error err) {
    if (coverage != nullptr) coverage->RestoreFailed = true;
    return fail(std::move(err));
  };
  if (relay == nullptr || !import) return fail(ErrMalformedDurableRecoveryRecord);
  auto params = DurableCheckpointParams(key, index, delivery, missing_hash);
  if (!params) return fail(params.error());
  auto answer = relay->RequestCheckpointV1(ctx, *params);
  if (!answer) return fail(answer.error());
  // Not ready yet: the relay prepares it; a redelivery asks again under the same request ID.
  if (!answer->Checkpoint) return fail(ErrDurableGapRecoveryPending);
  proto::RemoteRecoveryEventV1 checkpoint = std::move(*answer->Checkpoint);
  auto* staged = dynamic_cast<DurableGapStagedRemote*>(relay);
  if (checkpoint.StagedCheckpoint) {
    // This refusal also serves the completion step further down, which uses staged without another
    // null test.
    if (staged == nullptr) return mark_and_fail(ErrMalformedDurableRecoveryRecord);
    auto hydrated = staged->HydrateRecoveryStagedCheckpoint(ctx, checkpoint);
    if (!hydrated) return mark_and_fail(hydrated.error());
    checkpoint = std::move(*hydrated);
  }
  // Validation has to follow hydration, because the size and body digest checks read the event's
  // bytes.
  if (!CheckpointRecordValid(&checkpoint, index, missing_hash, delivery)) {
    return mark_and_fail(ErrMalformedDurableRecoveryRecord);
  }
  const std::vector<ImportOutcome> imported = import({checkpoint.Event});
  if (imported.size() != 1 ||
      (imported[0] != ImportOutcome::kApplied && imported[0] != ImportOutcome::kAlreadyPresent)) {
    return mark_and_fail(ErrDurableGapRecoveryPending);
  }
  // The cursor is placed after the import, so that it never stands for checkpoint state the import
  // has not accepted. If the run stops between the two, the next attempt can go on from an import
  // that answers kAlreadyPresent.
  auto compatible = EnsureDurableCheckpointCursor(cursors, binding, &checkpoint, delivery);
  if (!compatible) return fail(compatible.error());
  if (!*compatible) return fail(ErrDurableGapRecoveryPending);
  // The staged transfer is completed only once the import and the cursor are in place, so a
  // failure before this point leaves it uncompleted for another attempt.
  if (checkpoint.StagedCheckpoint) {
    if (base::Error err = staged->CompleteRecoveryStagedCheckpoint(checkpoint)) return fail(err);
  }
  std::vector<ImportOutcome> outcomes =
      ReplayAfterCompatibleCheckpoint(import, &checkpoint, delivery);
  // The size is tested first, as the vector may be empty. Only the blocked event must be usable;
  // the other outcomes go back to the caller as they are, even a missing parent.
  if (outcomes.size() != delivery.Events.size() || !UsableOutcome(outcomes[index])) {
    return fail(ErrDurableGapRecoveryPending);
  }
  if (coverage != nullptr) {
    // Coverage is recorded only after the replay succeeded. Every covered event gets the same
    // request and checkpoint, replacing an entry left at that index by an earlier recovery.
    for (size_t j = 0; j < delivery.Events.size(); ++j) {
      if (CheckpointCoversDeliveryEvent(checkpoint, j, delivery)) {
        coverage->Covered[static_cast<uint32_t>(j)] = {*params, checkpoint};
      }
    }
  }
  return {std::move(outcomes), {}};
}

// No coverage is a success with empty plan text, not an error. Otherwise each entry is checked
// again against this delivery, and a single mismatch refuses the whole plan.
base::Result<DurableCheckpointCoveragePlanText> DurableCheckpointCoveragePlan(
    const DurableCheckpointCoverageRecord* coverage,
    const proto::RemoteInboundDeliveryV2& delivery) {
  if (coverage == nullptr || coverage->Covered.empty()) return DurableCheckpointCoveragePlanText{};
  std::vector<proto::RemoteCheckpointCoverageEntryV1> entries;
  for (const auto& [j, covered] : coverage->Covered) {  // ascending indexes
    const proto::RemoteRequestCheckpointV1Params& p = covered.Params;
    const proto::RemoteRecoveryEventV1& c = covered.Checkpoint;
    const std::optional<uint64_t> position = BlockedPosition(delivery, j);
    if (j >= delivery.Events.size() || j >= kMaxDeliveryEvents || !position ||
        !CheckpointCoversDeliveryEvent(c, j, delivery)) {
      return std::unexpected(ErrMalformedDurableRecoveryRecord);
    }
    // With a predecessor at 10, a request made for the event at 13 may also cover the one at 11.
    // That entry has BlockedPosition 11 but shares the request ID and missing parent hash of the
    // event at 13, and its MinimumCoverage of 13 is still valid.
    const proto::RemoteEvent& e = delivery.Events[j];
    // The request was made for one blocked event of the delivery; the checkpoint that answered it
    // may cover others of the same artifact too, so its minimum coverage is the blocked event's
    // position, within what the checkpoint covers, not necessarily this event's.
    if (p.MinimumCoverage == 0 || p.MinimumCoverage > c.CoveragePosition ||
        p.MinimumCoverage <= delivery.PredecessorPosition ||
        p.MinimumCoverage > delivery.Position || p.ArtifactID != e.ArtifactID ||
        p.BranchID != e.BranchID || p.Kind != e.Kind || p.AccessGeneration != e.AccessGeneration ||
        p.AccessSetHash != e.AccessSetHash || p.SecurityGeneration != e.SecurityGeneration ||
        p.SecurityBarrierID != e.SecurityBarrierID || p.KeyMode != e.KeyMode ||
        p.KeyVersion != e.KeyVersion) {
      return std::unexpected(ErrMalformedDurableRecoveryRecord);
    }
    proto::RemoteCheckpointCoverageEntryV1& entry = entries.emplace_back();
    entry.Index = j;
    entry.BlockedPosition = *position;
    entry.RequestID = p.RequestID;
    entry.MissingParentHash = p.MissingParentHash;
    entry.ArtifactID = e.ArtifactID;
    entry.BranchID = e.BranchID;
    entry.Kind = e.Kind;
    entry.CheckpointEventID = c.Event.EventID;
    entry.CheckpointEventHash = c.Event.EventHash;
    entry.CheckpointBodyDigest = c.Event.BodyDigest;
    entry.CheckpointAlignmentHash = c.Event.CheckpointAlignmentHash;
    entry.CheckpointGeneration = c.Event.CheckpointGeneration;
    entry.CheckpointPosition = c.Position;
    entry.CheckpointCursor = c.Cursor;
    entry.CheckpointCursorDigest = c.CursorDigest;
    entry.CheckpointCoverage = c.CoveragePosition;
    entry.CheckpointCoverageCursor = c.CoverageCursor;
    entry.CheckpointCoverageDigest = c.CoverageCursorDigest;
    // The trust fields come from the delivery's event; the comparison above has shown them equal
    // to those of the request. The two 32-byte values are written as hex text.
    entry.AccessGeneration = e.AccessGeneration;
    entry.AccessSetHash = Hex32(e.AccessSetHash);
    entry.SecurityGeneration = e.SecurityGeneration;
    entry.SecurityBarrier = Hex32(e.SecurityBarrierID);
    entry.KeyMode = e.KeyMode;
    entry.KeyVersion = e.KeyVersion;
  }
  TV_ASSIGN_OR_RETURN(proto::EncodedPlan plan, proto::EncodeRemoteCheckpointCoveragePlan(entries));
  return DurableCheckpointCoveragePlanText{std::move(plan.Plan), std::move(plan.Digest)};
}

}  // namespace torvelin::remote::inbound
