// Canonical recovery of dirty scopes. In durable delta mode the relay commits each live event of a
// scope at a position of its stream; a scope whose rescan marker is dirty may have live events the
// stream lacks. A pass asks the engine to re-seal the scope's events after the last ones the relay
// committed (the anchors, from the publish watermarks written under the marker's generation),
// appends each re-sealed event to the outbox as a recovered entry and queues it (an event not yet
// pending only when it is the marker's target or its branch was never committed). Where an exact
// rebuild is impossible the scope owes a checkpoint instead: the obligation is stored, the marker
// gets its checkpoint bit (recovery then leaves the scope to fulfilment) and it is announced.
//
// A marker is completed only by a pass that rebuilt nothing and that the engine reports complete,
// for the generation the pass was based on, so a mutation during the pass keeps the scope dirty.

#include "internal/remote/outbound/recovery.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/remote/outbound/checkpoint_generation.h"
#include "internal/remote/outbound/durable_record.h"

namespace torvelin::remote::outbound {

namespace proto = plugin::proto;
using remote::bridge::RemoteRecoveryGeneration;

namespace {

// An empty branch ID and "main" name the same branch, so comparisons run both sides through this
// first.
std::string BranchOrMain(std::string_view b) { return b.empty() ? "main" : std::string(b); }

bool AllZero(const Bytes32& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// The initializer is positional: its order must match the field order of RemoteRecoveryGeneration,
// or values of like type would trade places without a compile error.
RemoteRecoveryGeneration MarkerGeneration(const RemoteRescanMarkerV1& m) {
  return {m.TargetAccessGeneration,  m.TargetAccessSetHash, m.TargetSecurityGeneration,
          m.TargetSecurityBarrierID, m.TargetKeyMode,       m.TargetKeyVersion};
}

// Picks out the errors that turn a failed rebuild into a checkpoint obligation. Any other error,
// such as a cancelled context or ErrRecoveryProjectAuthorization, leaves the scope dirty for a
// later pass.
bool RecoveryError(const base::Error& err) {
  return base::Is(err, ErrOutboxRecoveryTombstone) || base::Is(err, ErrOutboxAuthorityConflict) ||
         base::Is(err, ErrOutboxRecoveryAuthorityUnavailable);
}

// Callers test RecoveryError first, so the fallback reason stands for ErrOutboxRecoveryTombstone.
// A new error added to RecoveryError needs its own branch here, or it will be reported as a
// terminal outbox state.
std::string_view ReasonFor(const base::Error& err) {
  if (base::Is(err, ErrOutboxAuthorityConflict)) return kReasonPendingAuthorityConflict;
  if (base::Is(err, ErrOutboxRecoveryAuthorityUnavailable)) return kReasonExactSealUnavailable;
  return kReasonTerminalOutboxState;
}

// Tells "no generation given" from a partly filled one. AccessGeneration 3 with all else zero is
// not zero here, so PersistCheckpointObligation puts it through Valid().
bool ZeroGeneration(const RemoteRecoveryGeneration& g) {
  return g.AccessGeneration == 0 && g.SecurityGeneration == 0 && AllZero(g.AccessSetHash) &&
         AllZero(g.SecurityBarrierID) && g.KeyMode.empty() && g.KeyVersion == 0;
}

}  // namespace

// Fulfilment runs before recovery, so an obligation that recovery stores during this call waits
// for a later one.
void OutboundRecovery::DrainOnce(const base::Context& ctx) {
  FulfillCheckpointObligationsOnce(ctx);
  RecoverDirtyOnce(ctx);
}

void OutboundRecovery::RecoverDirtyOnce(const base::Context& ctx) {
  if (ctx.Done()) return;
  if (d_.Box == nullptr || d_.Rescan == nullptr || d_.Watermarks == nullptr ||
      d_.Obligations == nullptr || !d_.DurableReceiptRequired || !d_.SyncNegotiation ||
      !d_.DurableReceiptRequired()) {
    return;
  }
  const proto::RemoteNegotiateSyncV1Result negotiation = d_.SyncNegotiation();
  if (negotiation.Mode != kNegotiationDeltaPreferred &&
      negotiation.Mode != kNegotiationDeltaRequired) {
    return;
  }
  const RecoverySourceOps src = Source();
  if (!src.Rebuild) return;
  auto markers = d_.Rescan->ListDirty();
  if (!markers) {
    if (d_.Logger)
      d_.Logger->Warn("remote outbound recovery marker scan failed", {{"err", markers.error()}});
    return;
  }
  if (markers->empty()) return;
  auto watermarks = d_.Watermarks->List();
  if (!watermarks) {
    if (d_.Logger) {
      d_.Logger->Warn("remote outbound recovery watermark scan failed",
                      {{"err", watermarks.error()}});
    }
    return;
  }

  for (const RemoteRescanSnapshot& snap : *markers) {
    if (ctx.Done()) return;
    const RemoteRescanMarkerV1& marker = snap.Marker;
    if ((marker.ReasonFlags & kRescanReasonCheckpoint) != 0) continue;
    auto stream = ScopeStream(negotiation, marker.ScopeID);
    if (!stream) continue;

    remote::bridge::RemoteRecoveryRequest req;
    req.ScopeID = marker.ScopeID;
    req.Generation = MarkerGeneration(marker);
    req.Target.ArtifactID = marker.TargetArtifactID;
    req.Target.BranchID = marker.TargetBranchID;
    req.Target.EventID = marker.TargetEventID;
    req.Target.EventHash =
        AllZero(marker.TargetEventHash) ? std::string() : base::HexEncode(marker.TargetEventHash);
    for (const DurablePublishWatermark& w : *watermarks) {
      if (w.Key.StreamID != stream->StreamID || w.Key.StreamEpoch != stream->StreamEpoch) continue;
      auto g = WatermarkRecoveryGeneration(w);
      if (!g || !(*g == req.Generation)) continue;
      req.Anchors.push_back(
          {w.Key.ArtifactID, w.Key.BranchID, w.CanonicalEventID, w.CanonicalEventHash, *g});
    }

    // The last re-sealed event the outbox or the rules refused.
    std::optional<proto::RemoteEvent> refused;
    auto emit = [&](const remote::bridge::OutboundEvent& outbound) -> base::Error {
      proto::RemoteEvent e = Convert(outbound);
      if (e.Lane != remote::bridge::kLaneLive || Oversize(e) ||
          !ValidRemoteEventRecoveryGeneration(e) || !(RemoteEventGeneration(e) == req.Generation)) {
        refused = e;
        return ErrOutboxRecoveryAuthorityUnavailable;
      }
      if (!Authorized(e)) return ErrRecoveryProjectAuthorization;
      const bool exact = e.ArtifactID == marker.TargetArtifactID &&
                         BranchOrMain(e.BranchID) == BranchOrMain(marker.TargetBranchID) &&
                         e.EventID == marker.TargetEventID &&
                         base::EqualFoldASCII(e.EventHash, req.Target.EventHash);
      // An event of a branch the relay never committed (imported before this device could
      // publish, or sealed and dropped on the live road) has no earlier seal to contradict: this
      // seal is its first, so it goes into the outbox like the target. A checkpoint of such a
      // branch could never be made, for it has no watermark to take its coverage from.
      const bool first_seal = !BranchEverCommitted(*watermarks, e.ArtifactID, e.BranchID);
      auto stored = d_.Box->AppendRecovered(e, exact || first_seal);
      if (!stored) {
        if (RecoveryError(stored.error())) refused = e;
        return stored.error();
      }
      if (ctx.Done()) return ctx.Err();
      // A full queue drops the offer: the entry is in the outbox and a later resume sends it.
      if (d_.OfferQueue) (void)d_.OfferQueue(*stored);
      return {};
    };
    remote::bridge::RemoteRecoveryRun run = src.Rebuild(ctx, req, emit);

    if (run.Err) {
      if (RecoveryError(run.Err) && refused) {
        remote::bridge::RemoteCheckpointObligation ob;
        ob.ScopeID = marker.ScopeID;
        ob.ArtifactID = refused->ArtifactID;
        ob.BranchID = refused->BranchID;
        ob.Kind = refused->Kind;
        ob.HeadEventID = refused->EventID;
        ob.HeadEventHash = refused->EventHash;
        ob.Generation = req.Generation;
        ob.Reason = std::string(ReasonFor(run.Err));
        if (!PersistCheckpointObligation(ob)) {
          (void)d_.Rescan->RequireCheckpoint(marker.ScopeID);
          NotifyCheckpointObligation(ob);
        }
      }
      if (d_.Logger) {
        d_.Logger->Info("remote outbound canonical recovery remains pending",
                        {{"scope_id", marker.ScopeID}, {"err", run.Err}});
      }
      continue;
    }

    const remote::bridge::RemoteRecoveryResult& result = run.Result;
    if (!result.Obligations.empty()) {
      bool all = true;
      for (remote::bridge::RemoteCheckpointObligation ob : result.Obligations) {
        if (ob.ScopeID.empty()) ob.ScopeID = marker.ScopeID;
        if (base::Error err = PersistCheckpointObligation(ob)) {
          all = false;
          if (d_.Logger) {
            d_.Logger->Warn(
                "remote checkpoint obligation persist failed",
                {{"scope_id", ob.ScopeID}, {"artifact_id", ob.ArtifactID}, {"err", err}});
          }
          continue;
        }
        NotifyCheckpointObligation(ob);
      }
      if (all) {
        if (base::Error err = d_.Rescan->RequireCheckpoint(marker.ScopeID); err && d_.Logger) {
          d_.Logger->Warn("remote rescan checkpoint reason persist failed",
                          {{"scope_id", marker.ScopeID}, {"err", err}});
        }
      }
    } else if (result.Rebuilt == 0) {
      if (!result.Complete) continue;
      auto done = d_.Rescan->CompleteRecovery(marker.ScopeID, marker.MutationGeneration);
      if (!done) {
        if (d_.Logger) {
          d_.Logger->Warn("remote outbound recovery completion failed",
                          {{"scope_id", marker.ScopeID}, {"err", done.error()}});
        }
      } else if (*done && d_.Logger) {
        d_.Logger->Info("remote outbound canonical recovery complete",
                        {{"scope_id", marker.ScopeID}});
      }
    } else if (d_.Logger) {
      d_.Logger->Info(
          "remote outbound canonical range re-enqueued",
          {{"scope_id", marker.ScopeID}, {"events", static_cast<int64_t>(result.Rebuilt)}});
    }
  }
}

// Takes a live event out of normal publishing and makes its scope owe a checkpoint. The steps run
// in the order outbox, obligation, marker, announcement, and the first error ends them, so nothing
// is announced that was not stored.
base::Error OutboundRecovery::ParkLiveForCheckpoint(std::string_view reason,
                                                    const proto::RemoteEvent& e) {
  if (d_.Box == nullptr) return ErrRecoveryOutboxUnavailable;
  TV_TRY_ERR(d_.Box->RequireCanonicalRecovery(e));
  // Declared after the outbox step, so a failure there wakes nobody, while each later return does,
  // errors included: by then the outbox has changed.
  struct WakeOnReturn {
    const OutboundRecovery* R;
    ~WakeOnReturn() { R->Wake(); }
  } wake{this};
  remote::bridge::RemoteCheckpointObligation ob;
  ob.ScopeID = e.NamespaceID.empty() ? std::string(kAccountScope) : e.NamespaceID;
  ob.ArtifactID = e.ArtifactID;
  ob.BranchID = e.BranchID;
  ob.Kind = e.Kind;
  ob.HeadEventID = e.EventID;
  ob.HeadEventHash = e.EventHash;
  // An event without a valid generation is still parked. Its generation is left at the default,
  // since PersistCheckpointObligation refuses a partial one.
  if (ValidRemoteEventRecoveryGeneration(e)) ob.Generation = RemoteEventGeneration(e);
  ob.Reason = std::string(reason);
  TV_TRY_ERR(PersistCheckpointObligation(ob));
  if (d_.Rescan == nullptr) return ErrRescanUnavailable;
  TV_TRY_ERR(d_.Rescan->RequireCheckpoint(e.NamespaceID));
  NotifyCheckpointObligation(ob);
  return {};
}

// Converts the engine's form to the stored form. A zero generation is stored as absent, a valid
// one is copied, and a partial one fails before anything is written.
base::Error OutboundRecovery::PersistCheckpointObligation(
    const remote::bridge::RemoteCheckpointObligation& ob) {
  if (d_.Obligations == nullptr) return ErrRecoveryObligationsUnavailable;
  RemoteCheckpointObligationV1 o;
  o.ScopeID = ob.ScopeID;
  o.ArtifactID = ob.ArtifactID;
  o.BranchID = ob.BranchID;
  o.Kind = ob.Kind;
  o.HeadEventID = ob.HeadEventID;
  // Stored in lower case, so that the same hash written in a different case does not give a
  // different record.
  o.HeadEventHash = LowerASCII(ob.HeadEventHash);
  o.Reason = ob.Reason;
  if (!ZeroGeneration(ob.Generation)) {
    if (!ob.Generation.Valid()) return ErrRecoveryInvalidGeneration;
    SetObligationGeneration(o, ob.Generation);
  }
  return d_.Obligations->Put(std::move(o));
}

// Call this after the obligation is stored. The message carries identifiers and the reason, but
// not the head hash, kind or generation.
void OutboundRecovery::NotifyCheckpointObligation(
    const remote::bridge::RemoteCheckpointObligation& ob) {
  if (!d_.Notify) return;
  d_.Notify(std::string(kCheckpointRequiredKind),
            base::JsonValue::Object({{"scope_id", base::JsonValue::String(ob.ScopeID)},
                                     {"artifact_id", base::JsonValue::String(ob.ArtifactID)},
                                     {"branch_id", base::JsonValue::String(ob.BranchID)},
                                     {"head_event_id", base::JsonValue::String(ob.HeadEventID)},
                                     {"reason", base::JsonValue::String(ob.Reason)}}));
}

}  // namespace torvelin::remote::outbound
