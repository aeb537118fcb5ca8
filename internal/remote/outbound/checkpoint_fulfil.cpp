// Checkpoint fulfilment: the pass that seals a checkpoint of each owed artifact branch, records it
// as prepared, puts it in the outbox and queues it; the settlement of the relay's durable receipt
// for a checkpoint event (committed); the check that a committed checkpoint is still the branch
// head under the scope's generation (verified); and the parking of a rejected retained event as a
// new local obligation. Verified scopes are finalised at the end of the pass
// (checkpoint_final.cpp).
//
// Every change of an obligation is one read-modify-write of the store that first re-checks the
// stored record, so a receipt on the pump task and the pass on the drain task never both apply
// changes based on the same old record. Nothing in the pass is logged: a failing step leaves its
// obligation for the next pass.
//
// A requested obligation with progress is prepared only once, for the head the relay asked for.
// When that head has moved on (the engine refuses the requested alignment) or its checkpoint left
// the outbox before the relay committed it, the request can never be answered; in durable delta
// mode the obligation is then turned into a local one and prepared again at the current head, so
// the scope still finishes its cycle and the live events held behind it go out.

#include <algorithm>

#include "internal/base/text.h"
#include "internal/remote/outbound/checkpoint_generation.h"
#include "internal/remote/outbound/durable_record.h"
#include "internal/remote/outbound/recovery.h"

namespace torvelin::remote::outbound {

namespace proto = plugin::proto;
using O = RemoteCheckpointObligationV1;

namespace {

std::string BranchOrMain(std::string_view b) { return b.empty() ? "main" : std::string(b); }

std::string EventScope(const proto::RemoteEvent& e) {
  return e.NamespaceID.empty() ? std::string(kAccountScope) : e.NamespaceID;
}

bool Requested(const O& o) { return !o.RequestID.empty(); }

bool Committed(const O& o) {
  return o.CheckpointState == kCheckpointCommitted || o.CheckpointState == kCheckpointVerified;
}

bool SameText(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

// The committed checkpoint of o is still what the engine would seal now.
bool StillCurrent(const O& o, const remote::bridge::RemoteCheckpointMaterialization& m) {
  return m.HeadEventID == o.CheckpointHeadEventID && SameText(m.HeadHash, o.CheckpointHeadHash) &&
         m.Generation == ObligationGeneration(o);
}

}  // namespace

void ClearObligationRequest(O& o) {
  o.RequestID.clear();
  o.RequestingDeviceID.clear();
  o.RequestStreamID.clear();
  o.RequestStreamEpoch.clear();
  o.RequestCoverage = 0;
  o.RequestAlignmentHash.clear();
  o.RequestCheckpointGeneration.clear();
  o.MissingParentHash.clear();
}

void OutboundRecovery::FulfillCheckpointObligationsOnce(const base::Context& ctx) {
  if (ctx.Done() || d_.Box == nullptr || d_.Rescan == nullptr || d_.Obligations == nullptr) return;
  const RecoverySourceOps src = Source();
  if (!src.Materialize || !d_.SyncNegotiation) return;
  const proto::RemoteNegotiateSyncV1Result negotiation = d_.SyncNegotiation();
  auto dirty_list = d_.Rescan->ListDirty();
  if (!dirty_list) return;
  std::map<std::string, RemoteRescanMarkerV1> dirty;
  for (RemoteRescanSnapshot& s : *dirty_list) dirty[s.Marker.ScopeID] = std::move(s.Marker);
  auto list = d_.Obligations->List();
  if (!list) return;
  for (O& o : *list) {
    if (ctx.Done()) return;
    FulfilOne(ctx, src, negotiation, dirty, std::move(o));
  }
  FinalizeVerifiedCheckpointScopes(dirty);
}

void OutboundRecovery::FulfilOne(const base::Context& ctx, const RecoverySourceOps& src,
                                 const proto::RemoteNegotiateSyncV1Result& negotiation,
                                 const std::map<std::string, RemoteRescanMarkerV1>& dirty, O o) {
  if (!Requested(o) && !DurableDelta()) return;
  if (Requested(o) && negotiation.Mode == kNegotiationLegacy) return;
  const bool verified = o.CheckpointState == kCheckpointVerified;
  auto it = dirty.find(o.ScopeID);
  if (it == dirty.end()) {
    auto snap = d_.Rescan->Snapshot(o.ScopeID);
    if (snap && snap->Found && !snap->Marker.Dirty() && verified &&
        snap->Marker.CompletedGeneration >= o.MarkerGeneration &&
        VerifiedCheckpointWatermarkInstalled(o)) {
      CleanupVerified(o);
    } else if (!verified) {
      (void)d_.Rescan->RequireCheckpoint(o.ScopeID);
    }
    return;
  }
  const RemoteRescanMarkerV1& marker = it->second;
  if ((marker.ReasonFlags & kRescanReasonCheckpoint) == 0) {
    if (verified && VerifiedCheckpointWatermarkInstalled(o)) {
      CleanupVerified(o);
    } else {
      (void)d_.Rescan->RequireCheckpoint(o.ScopeID);
    }
    return;
  }
  auto stream = ScopeStream(negotiation, o.ScopeID);
  if (!stream) return;
  if (Requested(o) &&
      (stream->StreamID != o.RequestStreamID || stream->StreamEpoch != o.RequestStreamEpoch)) {
    return;
  }
  Coverage coverage = CheckpointCoverage(o, *stream);
  if (!coverage.Found) {
    ReturnUncoverable(o);
    return;
  }

  if (Committed(o)) {
    FinishCommittedCheckpoint(ctx, src, coverage.Value, o, marker);
    return;
  }
  if (o.CheckpointState == kCheckpointPrepared) {
    auto pending = FindPendingCheckpoint(o);
    if (!pending && base::Is(pending.error(), ErrCheckpointPendingConflict)) {
      // The engine's forward of the same head appended its retained copy between the
      // checkpoint's drop of it and the checkpoint's own append, which the copy then refused:
      // the copy gives way now, and the checkpoint is prepared again as one gone from the outbox.
      proto::RemoteEvent prepared;
      prepared.EventID = o.CheckpointEventID;
      prepared.ArtifactID = o.ArtifactID;
      prepared.BranchID = o.BranchID;
      prepared.CheckpointAlignmentHash = o.CheckpointHeadHash;
      auto dropped = DropSupersededRetainedCopy(prepared);
      if (dropped && *dropped) pending = PendingCheckpoint{};
    }
    if (!pending) return;
    if (pending->Found) {
      if (d_.QueuesBusy && d_.QueuesBusy()) return;
      if (d_.OfferQueue) (void)d_.OfferQueue(pending->Event);
      return;
    }
    // Its checkpoint is gone from the outbox: a request can never be prepared a second time.
    if (Requested(o)) {
      if (!DurableDelta()) return;
      auto demoted = DemoteStuckRequest(o);
      if (!demoted) return;
      o = std::move(*demoted);
      coverage = CheckpointCoverage(o, *stream);
      if (!coverage.Found) return;
    }
  }
  auto m = MaterializeCheckpoint(ctx, src, coverage.Value, o);
  if (!m) {
    if (Requested(o) && !HasObligationCheckpointProgress(o)) {
      AnswerRequestAtCurrentHead(ctx, src, *stream, o, marker);
    }
    return;
  }
  PrepareAndEnqueue(ctx, o, *m, marker.MutationGeneration);
}

void OutboundRecovery::ReturnUncoverable(const O& o) {
  // Only a refusal that recovery now seals afresh goes back to it: a live event over the
  // ceiling, parked here, would be refused again at once.
  if (o.Reason != kReasonExactSealUnavailable || Requested(o) || !o.CheckpointState.empty() ||
      HasObligationCheckpointProgress(o) || d_.Watermarks == nullptr) {
    return;
  }
  auto watermarks = d_.Watermarks->List();
  if (!watermarks || BranchEverCommitted(*watermarks, o.ArtifactID, o.BranchID)) return;
  auto listed = d_.Obligations->List();
  if (!listed) return;
  const bool last = std::ranges::none_of(*listed, [&](const O& r) {
    return r.ScopeID == o.ScopeID &&
           (r.ArtifactID != o.ArtifactID || BranchOrMain(r.BranchID) != BranchOrMain(o.BranchID));
  });
  // As finalisation does: the checkpoint bit goes first, so a failure after it leaves an
  // obligation that the next pass turns into the bit again, never a bit without an obligation.
  if (last) {
    auto snap = d_.Rescan->Snapshot(o.ScopeID);
    if (!snap || !snap->Found) return;
    if (snap->Marker.Dirty() && (snap->Marker.ReasonFlags & kRescanReasonCheckpoint) != 0) {
      auto cleared = d_.Rescan->SatisfyCheckpoint(o.ScopeID, snap->Marker.MutationGeneration);
      if (!cleared || !*cleared) return;  // a mutation came between: the next pass
    }
  }
  auto removed =
      d_.Obligations->RemoveUnstarted(o.ScopeID, o.ArtifactID, o.BranchID, o.HeadEventID);
  if (!removed || !*removed) return;
  if (d_.Logger) {
    d_.Logger->Warn(
        "remote checkpoint obligation cannot be fulfilled; its branch returns to canonical "
        "recovery",
        {{"scope_id", o.ScopeID},
         {"artifact_id", o.ArtifactID},
         {"branch_id", BranchOrMain(o.BranchID)},
         {"head_event_id", o.HeadEventID},
         {"reason", o.Reason},
         {"cause", "the relay never committed the branch, so no watermark gives the coverage"}});
  }
  Wake();
}

void OutboundRecovery::AnswerRequestAtCurrentHead(const base::Context& ctx,
                                                  const RecoverySourceOps& src,
                                                  const proto::RemoteStreamDescriptorV1& stream,
                                                  const O& o, const RemoteRescanMarkerV1& marker) {
  // The relay names the head it last saw on the stream, which need not be this device's: when
  // both devices continued a conversation, the stream's head is the other device's turn (or this
  // device has merged since). Sealed only as asked, such a request is never answered and the
  // asking device's stream stays stopped behind it; it is answered at this device's head instead,
  // as a checkpoint of everything this device published on the branch.
  if (!DurableDelta()) return;
  O local = o;
  ClearObligationRequest(local);
  const Coverage coverage = CheckpointCoverage(local, stream);
  if (!coverage.Found) return;
  auto now = MaterializeCheckpoint(ctx, src, coverage.Value, local);
  // Not shown to stand elsewhere (the refusal had another cause): asked again next pass.
  if (!now || SameText(now->HeadHash, o.RequestAlignmentHash)) return;
  auto demoted = DemoteStuckRequest(o);
  if (!demoted) return;
  PrepareAndEnqueue(ctx, *demoted, *now, marker.MutationGeneration);
}

void OutboundRecovery::CleanupVerified(const O& o) {
  (void)d_.Box->Remove(o.CheckpointEventID);
  (void)d_.Obligations->RemoveCommitted(o.ScopeID, o.ArtifactID, o.BranchID, o.CheckpointEventID,
                                        o.MarkerGeneration);
}

OutboundRecovery::Coverage OutboundRecovery::CheckpointCoverage(
    const O& o, const proto::RemoteStreamDescriptorV1& stream) {
  if (Requested(o)) {
    return {o.RequestCoverage, o.RequestCoverage != 0 && o.RequestStreamID == stream.StreamID &&
                                   o.RequestStreamEpoch == stream.StreamEpoch};
  }
  if (d_.Watermarks == nullptr) return {};
  auto list = d_.Watermarks->List();
  if (!list) return {};
  uint64_t high = 0;
  for (const DurablePublishWatermark& w : *list) {
    if (w.Key.StreamID == stream.StreamID && w.Key.StreamEpoch == stream.StreamEpoch &&
        w.Key.ArtifactID == o.ArtifactID &&
        BranchOrMain(w.Key.BranchID) == BranchOrMain(o.BranchID)) {
      high = std::max(high, w.Position);
    }
  }
  // A request turned local keeps the coverage it was prepared with while its branch has no
  // watermark of its own.
  if (high == 0 && HasObligationCheckpointProgress(o)) high = o.CheckpointCoverage;
  return {high, high != 0};
}

base::Result<OutboundRecovery::PendingCheckpoint> OutboundRecovery::FindPendingCheckpoint(
    const O& o) {
  if (o.CheckpointEventID.empty() || d_.Box == nullptr) return PendingCheckpoint{};
  TV_ASSIGN_OR_RETURN(std::vector<OutboxEntry> list, d_.Box->List());
  for (OutboxEntry& entry : list) {
    const proto::RemoteEvent& e = entry.Event;
    if (e.EventID != o.CheckpointEventID) continue;
    const bool same = e.Lane == remote::bridge::kLaneRetained && e.ArtifactID == o.ArtifactID &&
                      BranchOrMain(e.BranchID) == BranchOrMain(o.BranchID) &&
                      e.CheckpointCoverage == o.CheckpointCoverage &&
                      e.Seq == o.CheckpointSourceSequence &&
                      e.CheckpointGeneration == o.CheckpointGeneration &&
                      e.CheckpointAlignmentHash == o.CheckpointHeadHash &&
                      e.BodyDigest == o.CheckpointBodyDigest && SameCheckpointGeneration(e, o);
    if (!same) return std::unexpected(ErrCheckpointPendingConflict);
    return PendingCheckpoint{std::move(entry.Event), true};
  }
  return PendingCheckpoint{};
}

base::Result<remote::bridge::RemoteCheckpointMaterialization>
OutboundRecovery::MaterializeCheckpoint(const base::Context& ctx, const RecoverySourceOps& src,
                                        uint64_t coverage, const O& o) {
  remote::bridge::RemoteCheckpointMaterializeRequest req;
  req.ScopeID = o.ScopeID;
  req.ArtifactID = o.ArtifactID;
  req.BranchID = o.BranchID;
  req.Kind = o.Kind;
  req.Coverage = coverage;
  req.Generation = ObligationGeneration(o);
  if (Requested(o)) {
    req.ExpectedAlignmentHash = o.RequestAlignmentHash;
    return src.Materialize(ctx, req);
  }
  auto m = src.Materialize(ctx, req);
  // A local checkpoint follows the scope's generation when the stored one has moved on.
  const bool again =
      m ? !ValidRemoteEventRecoveryGeneration(Convert(m->Event))
        : base::Is(m.error(), remote::bridge::ErrRemoteCheckpointGenerationSuperseded);
  if (!again) return m;
  req.Generation = {};
  return src.Materialize(ctx, req);
}

base::Result<O> OutboundRecovery::PrepareCheckpointObligation(
    const O& o, const remote::bridge::RemoteCheckpointMaterialization& m,
    uint64_t marker_generation) {
  const proto::RemoteEvent e = Convert(m.Event);
  if (Requested(o) &&
      !(SameText(m.HeadHash, o.RequestAlignmentHash) && m.Generation == ObligationGeneration(o) &&
        e.CheckpointCoverage == o.RequestCoverage &&
        SameText(e.CheckpointAlignmentHash, o.RequestAlignmentHash) &&
        SameText(e.CheckpointGeneration, o.RequestCheckpointGeneration))) {
    return std::unexpected(ErrCheckpointRequestMismatch);
  }
  // A well-formed retained checkpoint passes the receipt check against a receipt of its own.
  proto::RemotePublishOutcome placeholder;
  placeholder.EventID = e.EventID;
  placeholder.Durability = "committed";
  placeholder.CommitCursor = placeholder.StreamID = placeholder.StreamEpoch = "pending";
  placeholder.CommitPosition = e.CheckpointCoverage + 1;
  placeholder.BodyDigest = e.BodyDigest;
  placeholder.EventIdentityDigest = std::string(64, 'a');
  placeholder.MetadataDigest = std::string(64, 'b');
  if (marker_generation == 0 || !ValidDurableCheckpointReceipt(e, placeholder)) {
    return std::unexpected(ErrCheckpointInvalidMaterial);
  }
  const base::Time now = d_.Obligations->Clock();
  return d_.Obligations->Update(o.ScopeID, o.ArtifactID, o.BranchID, [&](O& s) -> base::Error {
    if (Requested(o) &&
        (!SameObligationRequestAuthority(s, o) || HasObligationCheckpointProgress(s))) {
      return ErrCheckpointRequestSuperseded;
    }
    SetObligationGeneration(s, m.Generation);
    s.Kind = e.Kind;
    s.HeadEventID = m.HeadEventID;
    s.HeadEventHash = LowerASCII(m.HeadHash);
    s.MarkerGeneration = marker_generation;
    s.CheckpointState = std::string(kCheckpointPrepared);
    s.CheckpointEventID = e.EventID;
    s.CheckpointHeadEventID = m.HeadEventID;
    s.CheckpointHeadHash = LowerASCII(m.HeadHash);
    s.CheckpointBodyDigest = LowerASCII(e.BodyDigest);
    s.CheckpointGeneration = LowerASCII(e.CheckpointGeneration);
    s.CheckpointCoverage = e.CheckpointCoverage;
    s.CheckpointSourceSequence = e.Seq;
    s.CheckpointPreparedAt = now;
    s.CheckpointCommitCursor.clear();
    s.CheckpointPosition = 0;
    s.CheckpointStreamID.clear();
    s.CheckpointStreamEpoch.clear();
    s.CheckpointIdentityHash.clear();
    s.CheckpointMetadataHash.clear();
    s.CheckpointCommittedAt = {};
    return {};
  });
}

base::Error OutboundRecovery::EnqueueCheckpointObligation(
    const base::Context& ctx, const remote::bridge::OutboundEvent& event) {
  if (d_.Box == nullptr || ctx.Done()) return ErrCheckpointPublisherGone;
  proto::RemoteEvent e = Convert(event);
  if (!Authorized(e)) return ErrCheckpointProjectChanged;
  if (d_.StagedCandidate && d_.StagedCandidate(e)) {
    if (!d_.SupportsLargeRetainedCheckpoint || !d_.PrepareLargeRetainedCheckpoint ||
        !d_.SupportsLargeRetainedCheckpoint(e)) {
      return ErrCheckpointStagedUnavailable;
    }
    TV_ASSIGN_OR_RETURN_ERR(e, d_.PrepareLargeRetainedCheckpoint(ctx, e));
  }
  if (Oversize(e)) return ErrCheckpointExceedsCeiling;
  if (auto dropped = DropSupersededRetainedCopy(e); !dropped) return dropped.error();
  // Appended without beginning a mutation; an entry already pending under the ID stays as it is,
  // and what is queued is the outbox's stored copy.
  auto stored = d_.Box->AppendRecovered(e, true);
  if (!stored) return stored.error();
  if (ctx.Done()) return ctx.Err();
  if (d_.OfferQueue) (void)d_.OfferQueue(*stored);
  return {};
}

base::Result<bool> OutboundRecovery::DropSupersededRetainedCopy(
    const proto::RemoteEvent& checkpoint) {
  // A conversation's checkpoint and the retained copy of the same head carry one wire event ID.
  // A copy still pending (held while its scope is dirty) would keep the checkpoint out of the
  // outbox for good, and the checkpoint carries the same full state: the copy gives way to it.
  TV_ASSIGN_OR_RETURN(std::vector<OutboxEntry> list, d_.Box->List());
  for (const OutboxEntry& entry : list) {
    const proto::RemoteEvent& e = entry.Event;
    if (e.EventID != checkpoint.EventID) continue;
    const bool copy = e.Lane == remote::bridge::kLaneRetained && e.CheckpointCoverage == 0 &&
                      e.ArtifactID == checkpoint.ArtifactID &&
                      BranchOrMain(e.BranchID) == BranchOrMain(checkpoint.BranchID) &&
                      SameText(e.CheckpointAlignmentHash, checkpoint.CheckpointAlignmentHash);
    if (!copy) return false;
    TV_TRY(d_.Box->Remove(e.EventID));
    return true;
  }
  return false;
}

void OutboundRecovery::FinishCommittedCheckpoint(const base::Context& ctx,
                                                 const RecoverySourceOps& src, uint64_t coverage,
                                                 const O& o, const RemoteRescanMarkerV1& marker) {
  auto m = MaterializeCheckpoint(ctx, src, coverage, o);
  if (m && StillCurrent(o, *m)) {
    O current = o;
    if (current.MarkerGeneration != marker.MutationGeneration) {
      // A mutation since the checkpoint: it is bound to the marker's generation again first.
      auto rebound =
          d_.Obligations->Update(o.ScopeID, o.ArtifactID, o.BranchID, [&](O& s) -> base::Error {
            if (!Committed(s) || s.CheckpointEventID != o.CheckpointEventID ||
                s.CheckpointHeadHash != o.CheckpointHeadHash) {
              return ErrCheckpointCommittedSuperseded;
            }
            s.MarkerGeneration = marker.MutationGeneration;
            return {};
          });
      if (!rebound) return;
      current = std::move(*rebound);
    }
    (void)d_.Obligations->Update(o.ScopeID, o.ArtifactID, o.BranchID, [&](O& s) -> base::Error {
      if (!Committed(s) || s.CheckpointEventID != current.CheckpointEventID ||
          s.MarkerGeneration != current.MarkerGeneration) {
        return ErrCheckpointCommittedSuperseded;
      }
      s.CheckpointState = std::string(kCheckpointVerified);
      return {};
    });
    return;
  }
  if (!Requested(o)) {
    if (m) PrepareAndEnqueue(ctx, o, *m, marker.MutationGeneration);
    return;
  }
  // A request whose head or generation moved on after its checkpoint was committed.
  if (!DurableDelta()) return;
  O local = o;
  ClearObligationRequest(local);
  auto now = MaterializeCheckpoint(ctx, src, coverage, local);
  if (!now || StillCurrent(o, *now)) return;  // not shown to have moved: try again later
  auto demoted = DemoteStuckRequest(o);
  if (!demoted) return;
  PrepareAndEnqueue(ctx, *demoted, *now, marker.MutationGeneration);
}

base::Result<O> OutboundRecovery::DemoteStuckRequest(const O& o) {
  return d_.Obligations->Update(o.ScopeID, o.ArtifactID, o.BranchID, [&](O& s) -> base::Error {
    if (s.RequestID != o.RequestID || s.CheckpointState != o.CheckpointState ||
        s.CheckpointEventID != o.CheckpointEventID) {
      return ErrCheckpointRequestSuperseded;
    }
    ClearObligationRequest(s);
    return {};
  });
}

void OutboundRecovery::PrepareAndEnqueue(const base::Context& ctx, const O& o,
                                         const remote::bridge::RemoteCheckpointMaterialization& m,
                                         uint64_t marker_generation) {
  if (!PrepareCheckpointObligation(o, m, marker_generation)) return;
  (void)EnqueueCheckpointObligation(ctx, m.Event);
}

base::Result<std::optional<O>> OutboundRecovery::CheckpointObligationForEvent(
    const proto::RemoteEvent& e) {
  if (d_.Obligations == nullptr || e.Lane != remote::bridge::kLaneRetained ||
      e.CheckpointCoverage == 0 || e.CheckpointGeneration.empty()) {
    return std::optional<O>();
  }
  TV_ASSIGN_OR_RETURN(std::vector<O> list, d_.Obligations->List());
  for (O& o : list) {
    const bool state = o.CheckpointState == kCheckpointPrepared || Committed(o);
    if (state && o.ScopeID == EventScope(e) && o.ArtifactID == e.ArtifactID &&
        BranchOrMain(o.BranchID) == BranchOrMain(e.BranchID) && o.Kind == e.Kind &&
        o.CheckpointEventID == e.EventID && o.CheckpointCoverage == e.CheckpointCoverage &&
        o.CheckpointSourceSequence == e.Seq &&
        o.CheckpointGeneration == LowerASCII(e.CheckpointGeneration) &&
        o.CheckpointBodyDigest == LowerASCII(e.BodyDigest) &&
        o.CheckpointHeadHash == LowerASCII(e.CheckpointAlignmentHash) &&
        SameCheckpointGeneration(e, o)) {
      return std::optional<O>(std::move(o));
    }
  }
  return std::optional<O>();
}

base::Result<bool> OutboundRecovery::PersistCheckpointReceipt(
    const proto::RemoteEvent& e, const proto::RemotePublishOutcome& r) {
  TV_ASSIGN_OR_RETURN(std::optional<O> match, CheckpointObligationForEvent(e));
  if (!match) return false;
  if (!ValidDurableCheckpointReceipt(e, r)) return std::unexpected(ErrWatermarkInvalid);
  const base::Time now = d_.Obligations->Clock();
  auto stored = d_.Obligations->Update(
      match->ScopeID, match->ArtifactID, match->BranchID, [&](O& s) -> base::Error {
        if (s.CheckpointEventID != e.EventID ||
            s.CheckpointBodyDigest != LowerASCII(e.BodyDigest) ||
            s.CheckpointGeneration != LowerASCII(e.CheckpointGeneration) ||
            s.CheckpointHeadHash != LowerASCII(e.CheckpointAlignmentHash) ||
            s.CheckpointCoverage != e.CheckpointCoverage || !SameCheckpointGeneration(e, s)) {
          return ErrCheckpointPreparedSuperseded;
        }
        if (s.CheckpointState == kCheckpointPrepared) {
          s.CheckpointState = std::string(kCheckpointCommitted);
          s.CheckpointCommitCursor = r.CommitCursor;
          s.CheckpointPosition = r.CommitPosition;
          s.CheckpointStreamID = r.StreamID;
          s.CheckpointStreamEpoch = r.StreamEpoch;
          s.CheckpointIdentityHash = LowerASCII(r.EventIdentityDigest);
          s.CheckpointMetadataHash = LowerASCII(r.MetadataDigest);
          s.CheckpointCommittedAt = now;
          return {};
        }
        if (Committed(s)) {
          const bool repeat = s.CheckpointCommitCursor == r.CommitCursor &&
                              s.CheckpointPosition == r.CommitPosition &&
                              s.CheckpointStreamID == r.StreamID &&
                              s.CheckpointStreamEpoch == r.StreamEpoch &&
                              s.CheckpointIdentityHash == LowerASCII(r.EventIdentityDigest) &&
                              s.CheckpointMetadataHash == LowerASCII(r.MetadataDigest);
          return repeat ? base::Error() : ErrCheckpointReceiptConflict;
        }
        return ErrCheckpointInvalidState;
      });
  if (!stored) return std::unexpected(stored.error());
  return true;
}

base::Error OutboundRecovery::ParkRetainedForCheckpoint(std::string_view reason,
                                                        const proto::RemoteEvent& e) {
  if (d_.Box == nullptr || e.Lane != remote::bridge::kLaneRetained)
    return ErrCheckpointRetainedPark;
  TV_TRY_ERR(d_.Box->RequireCanonicalRecovery(e));
  remote::bridge::RemoteCheckpointObligation ob;
  ob.ScopeID = EventScope(e);
  ob.ArtifactID = e.ArtifactID;
  ob.BranchID = e.BranchID;
  ob.Kind = e.Kind;
  ob.HeadEventHash = e.CheckpointAlignmentHash.empty() ? e.EventHash : e.CheckpointAlignmentHash;
  ob.Generation = RemoteEventGeneration(e);
  ob.Reason = std::string(reason);
  TV_TRY_ERR(PersistCheckpointObligation(ob));
  if (d_.Rescan == nullptr) return ErrRescanUnavailable;
  TV_TRY_ERR(d_.Rescan->RequireCheckpoint(e.NamespaceID));
  NotifyCheckpointObligation(ob);
  Wake();
  return {};
}

}  // namespace torvelin::remote::outbound
