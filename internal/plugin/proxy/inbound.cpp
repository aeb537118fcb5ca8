/*
 * Checks the frames a plug-in pushes and holds them in two bounded queues, one for deliveries and
 * one for finalize requests. EnqueueInbound and EnqueueFinalize decode a frame, validate it,
 * charge its size to a byte counter and then offer it to the queue; a failure at one of these
 * steps queues nothing and comes back as an error. A consumer takes entries with NextInbound or
 * NextFinalize and must hand each one to Release, because taking an entry does not give its bytes
 * back. The Valid functions look at the message alone and keep no state, so they can be called
 * without the queues.
 */
#include "internal/plugin/proxy/inbound.h"

#include <tuple>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/plugin/proto/replay_batch.h"

namespace torvelin::plugin::proxy {

// The refusals below are fixed values returned without wrapping, so a caller can tell them apart
// with base::Is. Decoding errors are the exception: they are passed on as the JSON decoder gave
// them.
const base::Error ErrStagedCheckpointRequiresV2 =
    base::NewError("plugin/proxy: staged checkpoint requires inbound v2");
const base::Error ErrInboundV2IDRequired =
    base::NewError("plugin/proxy: inbound v2 request id required");
const base::Error ErrInvalidInboundIdentity =
    base::NewError("plugin/proxy: invalid inbound delivery identity");
const base::Error ErrInvalidDurableAdjacency =
    base::NewError("plugin/proxy: invalid durable inbound adjacency");
const base::Error ErrInboundEventLimit =
    base::NewError("plugin/proxy: inbound page exceeds event limit");
const base::Error ErrInvalidStagedCheckpoint =
    base::NewError("plugin/proxy: invalid staged inbound checkpoint");
const base::Error ErrInboundEventByteLimit =
    base::NewError("plugin/proxy: inbound event exceeds byte limit");
const base::Error ErrInboundPageByteLimit =
    base::NewError("plugin/proxy: inbound page exceeds byte limit");
const base::Error ErrInboundQueueByteLimit =
    base::NewError("plugin/proxy: inbound queue byte limit reached");
const base::Error ErrInboundQueueSaturated =
    base::NewError("plugin/proxy: inbound queue saturated");
const base::Error ErrFinalizeIDRequired =
    base::NewError("plugin/proxy: inbound finalize request id required");
const base::Error ErrInvalidFinalizeEvidence =
    base::NewError("plugin/proxy: invalid inbound finalize evidence");
const base::Error ErrFinalizeQueueByteLimit =
    base::NewError("plugin/proxy: inbound finalize queue byte limit reached");
const base::Error ErrFinalizeQueueSaturated =
    base::NewError("plugin/proxy: inbound finalize queue saturated");

namespace {

// Every character visible ASCII (33 to 126), and min to max of them.
bool VisibleText(std::string_view s, size_t min, size_t max) {
  // Both bounds are inclusive and count bytes. With min 1 the empty string is refused, which is
  // how required fields are checked.
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    // Space (32) and DEL (127) fall just outside the range. A byte of 128 or more is refused
    // whether char is signed or not: it is negative and below 33, or above 126.
    if (c < 33 || c > 126) return false;
  }
  return true;
}

// Empty, or at most max visible characters.
bool OptionalVisibleText(std::string_view s, size_t max) {
  return s.empty() || VisibleText(s, 1, max);
}

// Recomputes the digest from the cursor's own bytes, so a cursor paired with the digest of another
// cursor does not pass.
bool CursorDigestMatches(std::string_view cursor, std::string_view digest) {
  return ValidRemoteCursorDigest(digest) && digest == base::Sha256Hex(cursor);
}

// The part of a pushed request the intake reads first.
struct PushedFrame {
  // Kept as raw JSON so that a number and a string id both reach the queue entry exactly as they
  // were sent.
  base::RawJSON ID;
  // Left undecoded here because its type depends on whether the caller says the frame is a legacy
  // one.
  base::RawJSON Params;

  static constexpr auto Fields() {
    return std::tuple{base::Field("id", &PushedFrame::ID),
                      base::Field("params", &PushedFrame::Params)};
  }
};

// A legacy delivery read for its staged checkpoint alone.
struct StagedProbe {
  base::RawJSON StagedCheckpoint;

  static constexpr auto Fields() {
    return std::tuple{base::Field("staged_checkpoint", &StagedProbe::StagedCheckpoint)};
  }
};

// A missing member and an explicit null count as the same. An empty JSON string does not: its raw
// text is two quote characters.
bool Absent(const base::RawJSON& v) { return v.empty() || v.Bytes == "null"; }

// One field set is enough. A delivery that fills in only some of the stream fields is thus held to
// the full adjacency check and refused, instead of passing as a plain delivery.
bool IsDurable(const proto::RemoteInboundDeliveryV2& d) {
  return d.ProtocolVersion != 0 || !d.StreamID.empty() || !d.StreamEpoch.empty() ||
         !d.PredecessorCursor.empty() || d.PredecessorPosition != 0 || d.Position != 0 ||
         !d.CursorDigest.empty();
}

// Adds n to counter unless the total would pass limit.
bool Charge(std::atomic<int64_t>& counter, int64_t n, int64_t limit) {
  // The room left is compared with n, so no sum can overflow. With a limit of 100 and 90 in use,
  // 10 is admitted and 11 is refused.
  int64_t cur = counter.load();
  do {
    // Stays inside the loop because a failed exchange reloads cur: a Release on another thread may
    // have made room since, and the decision must rest on the newest total.
    if (n > limit - cur) return false;
  } while (!counter.compare_exchange_weak(cur, cur + n));
  return true;
}

// Queues v, waiting at most kInboundQueueWait for room. The intake is the queue's only producer,
// so room seen here stays room until the TrySend.
template <class T>
bool Offer(base::Chan<T>& chan, base::Clock& clock, T v) {
  // The common case needs no timer.
  if (chan.Len() < chan.Cap()) return chan.TrySend(std::move(v));
  // The queue is full, so wait for a consumer to take an entry. A wait that runs out is reported
  // as false, and the caller must then take back the charge it made for v.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), clock, kInboundQueueWait);
  base::Error err = chan.Send(ctx, std::move(v));
  cancel();
  return !err;
}

}  // namespace

bool ValidRemoteCursorDigest(std::string_view digest) { return base::IsLowerHexDigest(digest); }

// Checks that a delivery joins its stream without a gap or overlap. Three events ending at
// position 10 must name predecessor position 7, since 10 - 3 = 7; naming 6 or 8 is refused.
// Position must be at least the event count before the subtraction, which would otherwise go below
// zero. Even the first event of a stream, position 1 after 0, has to name a predecessor cursor,
// and one that differs from its own.
bool ValidDurableDeliveryAdjacency(const proto::RemoteInboundDeliveryV2& d) {
  if (d.ProtocolVersion != 1) return false;
  const size_t n = d.Events.size();
  // The number of events decides the form. A single event must leave both batch fields unset,
  // while a batch must repeat its exact count, carry a digest and have no staged checkpoint.
  if (n == 1) {
    if (d.BatchEventCount != 0 || !d.BatchDigest.empty()) return false;
  } else if (n >= kMinReplayBatchEvents && n <= kMaxReplayBatchEvents) {
    if (d.BatchEventCount != n || !ValidRemoteCursorDigest(d.BatchDigest) ||
        d.StagedCheckpoint.has_value()) {
      return false;
    }
  } else {
    return false;
  }
  // A delivery of n events spans the n positions after its predecessor.
  return VisibleText(d.StreamID, 1, 512) && VisibleText(d.StreamEpoch, 1, 512) && d.Position != 0 &&
         CursorDigestMatches(d.Cursor, d.CursorDigest) && d.Position >= n &&
         d.Position - n == d.PredecessorPosition && VisibleText(d.PredecessorCursor, 1, 4096) &&
         d.PredecessorCursor != d.Cursor;
}

// Accepts one retained event whose body is absent from the message and described by the staged
// file instead. The two halves are tied together: body digest, stream and epoch must agree, and
// the binding digest is recomputed from both, so a file description cannot be paired with another
// event.
bool ValidStagedInboundDelivery(const proto::RemoteInboundDeliveryV2& d) {
  if (d.Events.size() != 1 || !d.StagedCheckpoint) return false;
  const proto::RemoteEvent& e = d.Events[0];
  const proto::RemoteStagedFileV1& s = *d.StagedCheckpoint;
  // Bytes must be truly empty here, and a JSON null is not. EnqueueInbound clears a null before
  // calling this.
  return e.Bytes.empty() && e.Lane == proto::kLaneRetained && !e.Clear &&
         e.CheckpointCoverage != 0 && ValidRemoteCursorDigest(e.CheckpointGeneration) &&
         ValidRemoteCursorDigest(e.CheckpointAlignmentHash) && s.ProtocolVersion == 1 &&
         ValidRemoteCursorDigest(s.TransferID) && s.SealedBytes > kMinStagedSealedBytes &&
         s.SealedBytes <= kMaxStagedSealedBytes && ValidRemoteCursorDigest(s.BodyDigest) &&
         s.BodyDigest == e.BodyDigest && s.StreamID == d.StreamID &&
         s.StreamEpoch == d.StreamEpoch && ValidRemoteCursorDigest(s.BindingDigest) &&
         s.BindingDigest == proto::RemoteStagedBindingDigest(e, s);
}

bool ValidProxyAuthenticatedSigner(std::string_view signer) {
  // The last colon is the separator, so the identity may contain colons itself: "a:b:" followed by
  // a digest gives the identity "a:b".
  size_t colon = signer.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return VisibleText(signer.substr(0, colon), 1, 512) &&
         ValidRemoteCursorDigest(signer.substr(colon + 1));
}

// The daemon's kinds for a delivery a relay checkpoint answered and for a replayed batch (its
// inbound pipeline's own names).
constexpr std::string_view kFinalizeKindCheckpointCoveredMaterialize =
    "checkpoint_covered_materialize";
constexpr std::string_view kFinalizeKindCanonicalBatchMaterialize = "canonical_batch_materialize";
constexpr std::string_view kFinalizeKindAuthenticatedBatchNoop = "authenticated_batch_noop";

namespace {

bool BatchKind(std::string_view kind) {
  return kind == kFinalizeKindCanonicalBatchMaterialize ||
         kind == kFinalizeKindAuthenticatedBatchNoop;
}

// The evidence of a replayed batch names no event of its own: it carries the batch's digest, the
// digest of what each event became, and the plan of the canonical events to write (at least one
// for a materialisation, none for a no-op), with the checkpoint coverage plan when a checkpoint
// answered some of them. The daemon checks the plans against its inbox record.
bool ValidBatchFinalizeEvidence(const proto::RemoteInboundFinalizeEvidenceV1& e) {
  if (e.BatchEventCount < kMinReplayBatchEvents || e.BatchEventCount > kMaxReplayBatchEvents ||
      !ValidRemoteCursorDigest(e.BatchDigest) || !ValidRemoteCursorDigest(e.BatchResultDigest)) {
    return false;
  }
  // The fields left out of this list, such as the stream, cursor and delivery id, describe the
  // delivery as a whole and are checked by the caller.
  const bool per_event_empty =
      e.BranchID.empty() && e.Kind.empty() && e.ArtifactID.empty() && e.WireEventID.empty() &&
      e.WireEventHash.empty() && e.BodyDigest.empty() && e.ParentHash.empty() &&
      e.CheckpointAlignmentHash.empty() && e.EventType.empty() && e.TimestampUnixNano == 0 &&
      e.Sequence == 0 && e.Origin.empty() && e.SourceAgent.empty() && e.Lane.empty() && !e.Clear &&
      e.CanonicalEventID.empty() && e.CanonicalHash.empty() && e.NoopReason.empty() &&
      e.AuthenticatedHeaderDigest.empty() && e.AuthenticatedSignerIdentity.empty();
  if (!per_event_empty) return false;
  // The result has two levels: an error means that plan and digest were not accepted, while a
  // value holding nothing means that there is no plan, which counts as zero entries below.
  auto plan = proto::DecodeRemoteBatchMaterializationPlan(e.BatchMaterializationPlan,
                                                          e.BatchMaterializationDigest);
  if (!plan) return false;
  const size_t entries = plan->has_value() ? (*plan)->size() : 0;
  // Plan and digest come as a pair; one without the other is refused before any decoding.
  if (e.CheckpointCoveragePlan.empty() != e.CheckpointCoverageDigest.empty()) return false;
  if (!e.CheckpointCoveragePlan.empty() &&
      !proto::DecodeRemoteCheckpointCoveragePlan(e.CheckpointCoveragePlan,
                                                 e.CheckpointCoverageDigest)) {
    return false;
  }
  // The caller has already checked that the kind is one of the two batch kinds, so the second
  // branch is the no-op.
  return e.FinalizeKind == kFinalizeKindCanonicalBatchMaterialize ? entries >= 1 : entries == 0;
}

}  // namespace

// Checks what every evidence shares first, then splits: batches go to ValidBatchFinalizeEvidence,
// and single events are checked by field and then by finalize kind.
bool ValidInboundFinalizeEvidence(const proto::RemoteInboundFinalizeEvidenceV1& e) {
  if (e.ProtocolVersion != 1 || e.Position == 0) return false;
  if (!VisibleText(e.RemoteIdentity, 1, 512) || !VisibleText(e.DeliveryID, 1, 256) ||
      !VisibleText(e.StreamID, 1, 512) || !VisibleText(e.StreamEpoch, 1, 512) ||
      !VisibleText(e.Cursor, 1, 4096) || !CursorDigestMatches(e.Cursor, e.CursorDigest) ||
      !OptionalVisibleText(e.NamespaceID, 512)) {
    return false;
  }
  // Either sign of a batch leads here, so a mixed form cannot slip into the single-event checks: a
  // count of 3 with a single-event kind fails on the kind.
  if (e.BatchEventCount != 0 || BatchKind(e.FinalizeKind)) {
    return BatchKind(e.FinalizeKind) && ValidBatchFinalizeEvidence(e);
  }
  if (!VisibleText(e.Kind, 1, 128) || !VisibleText(e.ArtifactID, 1, 512) ||
      !VisibleText(e.WireEventID, 1, 512) || !VisibleText(e.EventType, 1, 128) ||
      !VisibleText(e.Origin, 1, 512)) {
    return false;
  }
  if (!OptionalVisibleText(e.BranchID, 512) || !OptionalVisibleText(e.SourceAgent, 512) ||
      !OptionalVisibleText(e.Lane, 128)) {
    return false;
  }
  if (!ValidRemoteCursorDigest(e.BodyDigest) ||
      (!e.ParentHash.empty() && !ValidRemoteCursorDigest(e.ParentHash))) {
    return false;
  }
  // The alignment hash belongs to the retained lane: required there and refused in any other lane.
  if (e.Lane == proto::kLaneRetained) {
    if (!ValidRemoteCursorDigest(e.CheckpointAlignmentHash)) return false;
  } else if (!e.CheckpointAlignmentHash.empty()) {
    return false;
  }
  // A no-op wrote nothing, so it must name no canonical event. What it must show instead is the
  // authenticated header, its signer and the one accepted reason.
  if (e.FinalizeKind == proto::kFinalizeKindAuthenticatedNoop) {
    return !e.Clear && e.CanonicalEventID.empty() && e.CanonicalHash.empty() &&
           ValidRemoteCursorDigest(e.AuthenticatedHeaderDigest) &&
           ValidProxyAuthenticatedSigner(e.AuthenticatedSignerIdentity) &&
           e.NoopReason == proto::kNoopReasonNotRecipient &&
           ValidRemoteCursorDigest(e.WireEventHash);
  }
  // A delivery answered by a relay checkpoint is written as a canonical one, and carries the
  // coverage plan the daemon checks at finalisation.
  const bool covered = e.FinalizeKind == kFinalizeKindCheckpointCoveredMaterialize;
  if (covered &&
      (e.CheckpointCoveragePlan.empty() || !ValidRemoteCursorDigest(e.CheckpointCoverageDigest))) {
    return false;
  }
  // The reverse of the no-op: the canonical event must be named, and the no-op's own fields must
  // be empty.
  if (e.FinalizeKind == proto::kFinalizeKindCanonicalMaterialize || covered) {
    return !e.Clear && ValidRemoteCursorDigest(e.WireEventHash) &&
           VisibleText(e.CanonicalEventID, 1, 512) && ValidRemoteCursorDigest(e.CanonicalHash) &&
           e.NoopReason.empty() && e.AuthenticatedHeaderDigest.empty() &&
           e.AuthenticatedSignerIdentity.empty();
  }
  // A finalize kind not handled above is refused.
  return false;
}

// Checks an answer against the evidence it answers. A refusal sets no outcome flag and gives a
// reason of 1 to 96 characters; an acceptance sets exactly one flag and gives no reason.
bool ValidInboundFinalizeResult(const proto::RemoteInboundFinalizeEvidenceV1& evidence,
                                const proto::RemoteInboundFinalizeV1Result& r) {
  const int flags = int{r.Materialized} + int{r.NoopFinalized} + int{r.AlreadyFinalized};
  if (!r.Accepted) return flags == 0 && VisibleText(r.ReasonCode, 1, 96);
  if (flags != 1 || !r.ReasonCode.empty()) return false;
  // The outcome must suit what was asked: evidence of a no-op cannot be answered as materialized,
  // nor the other way round.
  if (r.Materialized) {
    return evidence.FinalizeKind == proto::kFinalizeKindCanonicalMaterialize ||
           evidence.FinalizeKind == kFinalizeKindCheckpointCoveredMaterialize ||
           evidence.FinalizeKind == kFinalizeKindCanonicalBatchMaterialize;
  }
  if (r.NoopFinalized) {
    return evidence.FinalizeKind == proto::kFinalizeKindAuthenticatedNoop ||
           evidence.FinalizeKind == kFinalizeKindAuthenticatedBatchNoop;
  }
  return true;  // already finalised: either kind
}

InboundQueues::InboundQueues(base::Clock& clock) : clock_(clock) {}

// May block the calling task for up to kInboundQueueWait when the queue is full. On an error the
// entry is gone and its charge, if made, is taken back.
base::Error InboundQueues::EnqueueInbound(std::string_view frame, bool legacy) {
  PushedFrame req;
  TV_TRY_ERR(base::DecodeJson(frame, &req));
  InboundEntry entry;
  proto::RemoteInboundDeliveryV2& d = entry.Delivery;
  if (legacy) {
    // Only the events are taken from a legacy notification, so without this first look a staged
    // checkpoint would be dropped unnoticed.
    StagedProbe probe;
    TV_TRY_ERR(base::DecodeJson(req.Params.Bytes, &probe));
    if (!Absent(probe.StagedCheckpoint)) return ErrStagedCheckpointRequiresV2;
    proto::RemoteInboundNotification n;
    TV_TRY_ERR(base::DecodeJson(req.Params.Bytes, &n));
    d.Events = std::move(n.Events);
  } else {
    if (Absent(req.ID)) return ErrInboundV2IDRequired;
    TV_TRY_ERR(base::DecodeJson(req.Params.Bytes, &d));
    if (!VisibleText(d.DeliveryID, 1, 256) || !VisibleText(d.Cursor, 1, 4096)) {
      return ErrInvalidInboundIdentity;
    }
    // A delivery with none of the stream fields set skips the adjacency check and is accepted on
    // its delivery id and cursor.
    if (IsDurable(d) && !ValidDurableDeliveryAdjacency(d)) return ErrInvalidDurableAdjacency;
  }
  if (d.Events.empty() || d.Events.size() > kMaxInboundEvents) return ErrInboundEventLimit;
  if (d.StagedCheckpoint) {
    // A staged checkpoint's body travels as a file; its event may carry null bytes.
    if (d.Events.size() == 1 && d.Events[0].Bytes.Bytes == "null") d.Events[0].Bytes.Bytes.clear();
    if (!ValidStagedInboundDelivery(d)) return ErrInvalidStagedCheckpoint;
  } else {
    // Sizes are those of the raw JSON text of each event's bytes, not of a decoded body. A page of
    // exactly the limit still passes.
    size_t total = 0;
    for (const proto::RemoteEvent& e : d.Events) {
      if (e.Bytes.Bytes.size() > kMaxInboundEventBytes) return ErrInboundEventByteLimit;
      total += e.Bytes.Bytes.size();
      if (total > kMaxInboundPageBytes) return ErrInboundPageByteLimit;
    }
  }
  entry.ID = std::move(req.ID.Bytes);
  entry.Legacy = legacy;
  // The whole frame is charged, envelope included, and the amount is stored so that Release gives
  // back the same number.
  entry.Charged = static_cast<int64_t>(frame.size());
  // Charged before the entry is offered: a consumer could otherwise take and release it first and
  // drive the counter below zero.
  if (!Charge(inbound_bytes_, entry.Charged, kMaxInboundQueuedBytes)) {
    return ErrInboundQueueByteLimit;
  }
  // Copied out because entry is moved from in the next statement, and the failure path still needs
  // the amount.
  const int64_t charged = entry.Charged;
  if (!Offer(inbound_, clock_, std::move(entry))) {
    // The entry never reached a consumer, so nobody else would release its bytes.
    inbound_bytes_.fetch_sub(charged);
    return ErrInboundQueueSaturated;
  }
  return {};
}

// Follows the same steps as EnqueueInbound but has its own counter and queue, so waiting
// deliveries do not use up the byte allowance of finalize requests.
base::Error InboundQueues::EnqueueFinalize(std::string_view frame) {
  PushedFrame req;
  TV_TRY_ERR(base::DecodeJson(frame, &req));
  if (Absent(req.ID)) return ErrFinalizeIDRequired;
  FinalizeEntry entry;
  TV_TRY_ERR(base::DecodeJson(req.Params.Bytes, &entry.Params));
  if (!ValidInboundFinalizeEvidence(entry.Params.Evidence)) return ErrInvalidFinalizeEvidence;
  entry.ID = std::move(req.ID.Bytes);
  entry.Charged = static_cast<int64_t>(frame.size());
  if (!Charge(finalize_bytes_, entry.Charged, kMaxInboundQueuedBytes)) {
    return ErrFinalizeQueueByteLimit;
  }
  const int64_t charged = entry.Charged;
  if (!Offer(finalize_, clock_, std::move(entry))) {
    finalize_bytes_.fetch_sub(charged);
    return ErrFinalizeQueueSaturated;
  }
  return {};
}

// Waits without a deadline of its own. Nothing is returned when the receive fails; an entry that
// is returned stays charged until it is released.
std::optional<InboundEntry> InboundQueues::NextInbound() {
  auto v = inbound_.Recv(base::Background());
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<FinalizeEntry> InboundQueues::NextFinalize() {
  auto v = finalize_.Recv(base::Background());
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Call once for each entry taken. A second call would lower the counter too far and let the queue
// hold more than its byte limit.
void InboundQueues::Release(const InboundEntry& entry) { inbound_bytes_.fetch_sub(entry.Charged); }
void InboundQueues::Release(const FinalizeEntry& entry) {
  finalize_bytes_.fetch_sub(entry.Charged);
}

// Closes both queues, since each may have its own consumer waiting without a deadline.
void InboundQueues::Close() {
  finalize_.Close();
  inbound_.Close();
}

}  // namespace torvelin::plugin::proxy
