// The authoritative cursor handoff: after a durable mode was accepted the daemon installs its own
// cursor of every negotiated stream in the plug-in, each with the stream's unfinished terminal
// obligation, and the plug-in must echo every one exactly.

#include <algorithm>
#include <set>

#include "internal/remote/assembly/remote_runner.h"
#include "internal/remote/assembly/sync_negotiation.h"
#include "internal/remote/inboundstore/canonical_record.h"
#include "internal/remote/inboundstore/evidence.h"

namespace torvelin::remote::assembly {
namespace {

Negotiated Fallback(std::string_view reason, base::Error err) {
  return {SafeFallback(reason), std::move(err)};
}

bool SameEvidence(const std::optional<Evidence>& a, const std::optional<Evidence>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Presence is equal by now, so an absent a means both are absent, which counts as equal;
  // otherwise both can be dereferenced.
  return !a || remote::inboundstore::SameFinalizeEvidence(*a, *b);
}

bool Has(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

// What an error ends in when no obligation is at stake: in "shadow" the mode stays and the
// error is only reported.
Negotiated HandoffFailed(const NegotiationResult& validated, std::string_view reason,
                         base::Error err) {
  // The error travels with an accepted result here, so a set error alone does not tell a caller
  // that the mode was dropped.
  if (validated.Mode == proto::kSyncModeShadow) return {validated, std::move(err)};
  return Fallback(reason, std::move(err));
}

}  // namespace

// Builds the request from what the daemon has stored. Three states yield one: no cursor yet, a
// cursor with its pending evidence, and a checkpoint seed without evidence. Anything else is an
// error, so a cursor whose completion cannot be accounted for does not go out.
base::Result<proto::RemoteResumeCursorV1Params> AuthoritativeResumeCursorParamsForStream(
    const DurableSide& side, const std::string& stream_id, const std::string& stream_epoch) {
  // 1.
  proto::RemoteResumeCursorV1Params q;
  q.Authoritative = true;
  q.StreamID = stream_id;
  q.StreamEpoch = stream_epoch;
  // 2.
  if (side.Cursors == nullptr || !remote::inboundstore::ValidPrintable(side.DeviceID, 1, 512) ||
      !remote::inboundstore::ValidPrintable(stream_id, 1, 512) ||
      !remote::inboundstore::ValidPrintable(stream_epoch, 1, 512)) {
    return std::unexpected(ErrRemotePluginNotConfigured);
  }
  // 3.
  const remote::inboundstore::DurableCursorKey key{side.DeviceID, stream_id, stream_epoch};
  auto state = side.Cursors->Load(key);
  if (!state) {
    // A stream without a stored cursor is a normal start: q is returned with CursorPresent and the
    // cursor fields untouched. This return comes before the Inbox check, so such a stream needs no
    // inbox.
    if (base::Is(state.error(), remote::inboundstore::ErrDurableCursorNotFound)) return q;
    return std::unexpected(state.error());
  }
  // 4.
  if (remote::inboundstore::ValidateDurableCursorValue(*state, true) || state->Position == 0) {
    return std::unexpected(remote::inboundstore::ErrInvalidDurableCursorState);
  }
  // 5.
  q.CursorPresent = true;
  q.Cursor = state->Cursor;
  q.CursorDigest = state->CursorDigest;
  q.Position = state->Position;
  // 6.
  if (side.Inbox == nullptr) return std::unexpected(ErrRemotePluginNotConfigured);
  // 7.
  auto pending = side.Inbox->PendingFinalizeEvidence(key, *state);
  if (pending) {
    q.PendingFinalizeEvidence = std::move(*pending);
    return q;
  }
  if (!base::Is(pending.error(), remote::inboundstore::ErrFinalizeEvidenceNotFound)) {
    return std::unexpected(pending.error());
  }
  // No completion at the cursor: only a stream bootstrapped from a relay checkpoint stands there
  // without one.
  auto seed = side.Cursors->IsCurrentCheckpointSeed(key, *state);
  if (!seed) return std::unexpected(seed.error());
  // Neither a completion nor a seed explains the cursor, so the earlier not-found error is
  // returned rather than a request lacking its obligation.
  if (!*seed) return std::unexpected(pending.error());
  return q;
}

// Yields one request per negotiated stream, in the order of validated.Streams; the multistream
// handoff relies on that to pair both lists by index. A failure on one stream discards the whole
// list, since the set is installed by one call.
base::Result<std::vector<proto::RemoteResumeCursorV1Params>> AuthoritativeResumeCursorsParams(
    const DurableSide& side, const NegotiationResult& validated) {
  const bool strict = SyncModeRank(validated.Mode) > SyncModeRank(proto::kSyncModeShadow);
  if (!ValidRemoteStreamDescriptors(strict, validated)) {
    return std::unexpected(ErrRemotePluginNotConfigured);
  }
  std::vector<proto::RemoteResumeCursorV1Params> out;
  int with_evidence = 0;
  for (const proto::RemoteStreamDescriptorV1& d : validated.Streams) {
    TV_ASSIGN_OR_RETURN(proto::RemoteResumeCursorV1Params q,
                        AuthoritativeResumeCursorParamsForStream(side, d.StreamID, d.StreamEpoch));
    if (q.PendingFinalizeEvidence) {
      const Evidence& e = *q.PendingFinalizeEvidence;
      // The durable key has no namespace, so the evidence is held against the descriptor's here.
      // The counter rises when the three fields match, and a second stream with evidence makes it
      // 2 > 1 and blocks the handoff.
      if (e.NamespaceID != d.NamespaceID || e.StreamID != d.StreamID ||
          e.StreamEpoch != d.StreamEpoch || ++with_evidence > 1) {
        return std::unexpected(ErrPendingFinalizeRecoveryBlocked);
      }
    }
    out.push_back(std::move(q));
  }
  return out;
}

// Accepts nothing but an exact echo of the request; a plug-in that reports another position, say 8
// for 7, fails even with Accepted set.
bool ValidAuthoritativeResumeCursorResult(const proto::RemoteResumeCursorV1Params& q,
                                          const proto::RemoteResumeCursorV1Result& a) {
  // 1, 2.
  if (!q.Authoritative || !a.Accepted || q.StreamID != a.StreamID ||
      q.StreamEpoch != a.StreamEpoch || q.CursorPresent != a.CursorPresent ||
      !SameEvidence(q.PendingFinalizeEvidence, a.PendingFinalizeEvidence)) {
    return false;
  }
  // 3.
  if (!q.CursorPresent) {
    return q.Cursor.empty() && q.CursorDigest.empty() && q.Position == 0 &&
           !q.PendingFinalizeEvidence && a.Cursor.empty() && a.CursorDigest.empty() &&
           a.Position == 0 && !a.PendingFinalizeEvidence;
  }
  // 4.
  return q.Cursor == a.Cursor && q.CursorDigest == a.CursorDigest && q.Position == a.Position;
}

// Answers must come in request order, because they are compared index by index; the same set in
// another order is refused. So are an empty request list and two entries with one StreamID, even
// under different epochs.
bool ValidAuthoritativeResumeCursorsResult(
    const std::vector<proto::RemoteResumeCursorV1Params>& requests, bool accepted,
    const std::vector<proto::RemoteResumeCursorV1Result>& answers) {
  if (!accepted || requests.empty() || answers.size() != requests.size()) return false;
  std::set<std::string> asked, answered;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (!asked.insert(requests[i].StreamID).second) return false;
    if (!answered.insert(answers[i].StreamID).second) return false;
    if (!ValidAuthoritativeResumeCursorResult(requests[i], answers[i])) return false;
  }
  return true;
}

// Reloads the daemon's state and holds it against what the negotiation saw. d must still be found
// there; a without d is evidence the state must not show yet, and it is added to the request; with
// neither, evidence in the state is refused. Whenever a is set, a failure ends in the fallback,
// shadow mode included.
Negotiated ResumeNegotiatedSingleStream(const base::Context& ctx, base::Clock& clock,
                                        SyncNegotiationPeer& peer, const DurableSide& side,
                                        const std::optional<Evidence>& d,
                                        const std::optional<Evidence>& a, bool manifest_finalize,
                                        const NegotiationResult& validated) {
  const std::string_view invalid = kReasonRecoveryStateInvalid;
  // 1.
  if (a && (a->StreamID != validated.StreamID || a->StreamEpoch != validated.StreamEpoch)) {
    return Fallback(invalid, RecoveryBlocked("terminal stream is not negotiated"));
  }
  // 2.
  base::Error remembered;
  proto::RemoteResumeCursorV1Params q;
  auto built =
      AuthoritativeResumeCursorParamsForStream(side, validated.StreamID, validated.StreamEpoch);
  if (!built) {
    if (a) {
      return Fallback(invalid,
                      RecoveryBlocked("authoritative evidence handoff unavailable", built.error()));
    }
    // Kept rather than returned: if d is absent too, the checks pass over the blank q, the call is
    // skipped and step 8 lets shadow mode survive.
    remembered = built.error();
  } else {
    q = std::move(*built);
  }
  // 3-5.
  if (d) {
    // Also catches a failed load: q is then still without evidence and cannot match d.
    if (!SameEvidence(q.PendingFinalizeEvidence, d)) {
      return Fallback(invalid,
                      RecoveryBlocked("authoritative evidence changed during negotiation"));
    }
  } else if (a) {
    if (q.PendingFinalizeEvidence) {
      return Fallback(
          invalid,
          RecoveryBlocked("daemon terminal state changed while validating plugin proposal"));
    }
    q.PendingFinalizeEvidence = *a;
  } else if (!remembered && q.PendingFinalizeEvidence) {
    return Fallback(invalid,
                    RecoveryBlocked("unannounced terminal evidence appeared during negotiation"));
  }
  // 6.
  if (q.PendingFinalizeEvidence &&
      (!manifest_finalize ||
       !Has(validated.ServerCapabilities, proto::kCapabilityInboundFinalizeV1))) {
    return Fallback(kReasonRecoveryCapability,
                    RecoveryBlocked("replacement plugin cannot accept terminal evidence"));
  }
  // 7.
  base::Error err = remembered;
  if (!err) {
    auto [call_ctx, cancel] = base::WithTimeout(ctx, clock, kSyncNegotiationCallTimeout);
    auto answer = peer.ResumeCursorV1(call_ctx, q);
    cancel();
    if (!answer) {
      err = answer.error();
    } else if (!ValidAuthoritativeResumeCursorResult(q, *answer)) {
      err = base::NewError("remote plugin did not install exact daemon cursor");
    }
  }
  // 8.
  if (!err) return {validated, {}};
  if (a) {
    return Fallback(
        invalid,
        RecoveryBlocked("replacement plugin did not confirm exact terminal evidence", err));
  }
  return HandoffFailed(validated, kReasonHandoff, std::move(err));
}

// Follows the single-stream handoff, but for a set sent in one call and accepted or refused as a
// whole. A state that cannot be loaded ends in the fallback at once, in shadow mode too, where the
// single-stream path may just report it.
Negotiated ResumeNegotiatedMultiStream(const base::Context& ctx, base::Clock& clock,
                                       SyncNegotiationPeer& peer, const DurableSide& side,
                                       const std::optional<Evidence>& d,
                                       const std::optional<Evidence>& a, bool manifest_finalize,
                                       const NegotiationResult& validated) {
  const std::string_view invalid = kReasonRecoveryStateInvalid;
  // 1.
  MultiStreamResumer* multi = peer.MultiStream();
  if (multi == nullptr) {
    return Fallback(kReasonAtomicMulti,
                    base::NewError("remote plugin does not implement atomic multistream cursor "
                                   "resume"));
  }
  // 2.
  auto built = AuthoritativeResumeCursorsParams(side, validated);
  if (!built) {
    if (a) {
      return Fallback(
          invalid,
          RecoveryBlocked("authoritative multistream evidence handoff unavailable", built.error()));
    }
    return Fallback(kReasonMultiHandoff, built.error());
  }
  std::vector<proto::RemoteResumeCursorV1Params> requests = std::move(*built);
  // 3.
  proto::RemoteResumeCursorV1Params* carrying = nullptr;
  for (auto& q : requests) {
    if (!q.PendingFinalizeEvidence) continue;
    if (carrying != nullptr) {
      return Fallback(invalid, RecoveryBlocked("multiple terminal obligations in cursor handoff"));
    }
    // Points into requests, which must not grow or be moved from while the pointer is in use.
    carrying = &q;
  }
  if (d) {
    // 4.
    if (carrying == nullptr ||
        !remote::inboundstore::SameFinalizeEvidence(*carrying->PendingFinalizeEvidence, *d)) {
      return Fallback(
          invalid,
          RecoveryBlocked("authoritative multistream evidence changed during negotiation"));
    }
  } else if (a) {
    // 5.
    if (carrying != nullptr) {
      return Fallback(
          invalid,
          RecoveryBlocked("daemon terminal state changed while validating plugin proposal"));
    }
    proto::RemoteResumeCursorV1Params* target = nullptr;
    for (size_t i = 0; i < requests.size(); ++i) {
      // The namespace is taken from the descriptor at the same index, so a matching stream ID and
      // epoch alone do not settle the match.
      if (requests[i].StreamID == a->StreamID && requests[i].StreamEpoch == a->StreamEpoch &&
          validated.Streams[i].NamespaceID == a->NamespaceID) {
        target = &requests[i];
        break;
      }
    }
    if (target == nullptr) {
      return Fallback(invalid,
                      RecoveryBlocked("proposed terminal stream is absent from cursor handoff"));
    }
    // Evidence must sit exactly at the cursor to be resumed: a stored cursor at position 7 cannot
    // carry evidence for 8. A stream with no cursor is stopped here too, since its request must
    // stay blank.
    if (!target->CursorPresent || target->Cursor != a->Cursor ||
        target->CursorDigest != a->CursorDigest || target->Position != a->Position) {
      return Fallback(
          invalid, RecoveryBlocked("proposed terminal evidence is not the exact resumed cursor"));
    }
    target->PendingFinalizeEvidence = *a;
  } else if (carrying != nullptr) {
    // 6.
    return Fallback(
        invalid,
        RecoveryBlocked("unannounced terminal evidence appeared during multistream negotiation"));
  }
  // 7.
  if (a && (!manifest_finalize ||
            !Has(validated.ServerCapabilities, proto::kCapabilityInboundFinalizeV1))) {
    return Fallback(
        kReasonRecoveryCapability,
        RecoveryBlocked("replacement plugin cannot accept multistream terminal evidence"));
  }
  // 8.
  base::Error err;
  {
    auto [call_ctx, cancel] = base::WithTimeout(ctx, clock, kSyncNegotiationCallTimeout);
    auto answer = multi->ResumeCursorsV1(call_ctx, requests);
    cancel();
    if (!answer) {
      err = answer.error();
    } else if (!ValidAuthoritativeResumeCursorsResult(requests, answer->Accepted,
                                                      answer->Cursors)) {
      err = base::NewError("remote plugin did not atomically install exact daemon cursor set");
    }
  }
  // 9.
  if (!err) return {validated, {}};
  // With a terminal obligation at stake shadow mode is no exception: unconfirmed evidence forces
  // the fallback before HandoffFailed could keep the mode.
  if (a) {
    return Fallback(
        invalid,
        RecoveryBlocked("replacement plugin did not confirm exact multistream terminal evidence",
                        err));
  }
  return HandoffFailed(validated, kReasonMultiHandoff, std::move(err));
}

}  // namespace torvelin::remote::assembly
