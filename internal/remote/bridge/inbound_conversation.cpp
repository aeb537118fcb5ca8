// Inbound conversations: a live event is appended verbatim (or reported as a missing parent and
// its branch marked as needing a baseline); a retained full state, or a full state the plain
// append refused, is compared with the local state of its branch and then skipped as stale,
// adopted as the branch's new baseline, or merged with the local state.

#include <algorithm>
#include <utility>

#include "internal/remote/bridge/convmerge.h"
#include "internal/remote/bridge/head_key.h"
#include "internal/remote/bridge/inbound.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/conversation/legacy_repair.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::remote::bridge {
namespace {

base::JsonValue Str(std::string s) { return base::JsonValue::String(std::move(s)); }
base::JsonValue Int(size_t n) { return base::JsonValue::Int(static_cast<int64_t>(n)); }

// Carries no error whatever the outcome, so it also serves kMissingParent and kAlreadyPresent; the
// default kApplied covers a skipped stale state too.
InboundResult Ok(ImportOutcome o = ImportOutcome::kApplied) { return {o, {}}; }
// Failures found in this file end here, as an outcome a retry may change. A refusal (kRejected)
// can only come through from EnsureShell.
InboundResult Unavailable(base::Error err) {
  return {ImportOutcome::kLocalStateUnavailable, std::move(err)};
}

// The payload of a full conversation state, or nothing.
std::optional<tcf::ConversationPayload> FullState(const tcf::Event& event) {
  // Events with neither an attached fold nor a full-state payload are turned away before the
  // decode. A payload that fails to decode and one in another format also give nothing, so callers
  // cannot tell these cases apart.
  if (!event.MaterializedConversation && !tcf::HasFullStatePayload(event.Payload)) {
    return std::nullopt;
  }
  auto payload = tcf::DecodeConversationPayload(event);
  if (!payload || payload->Format != tcf::kFormatConversationV1) return std::nullopt;
  return std::move(*payload);
}

// Where a local and an inbound state meet: whether each holds every attachment of both, and how
// their entries relate.
struct Comparison {
  bool LocalCovers = false;
  bool InboundCovers = false;
  // Diverged is the relation that leads to a merge, where neither side's entries are simply
  // dropped.
  ConversationRelation Relation = ConversationRelation::kDiverged;
};

// A side covers when its own attachment keys equal those of the union. With local {a, b} and
// inbound {b} the union is {a, b}: LocalCovers is true and InboundCovers false. Both are true only
// when the two sides hold the same keys, which is also the case when neither has attachments.
Comparison Compare(const tcf::ConversationPayload& local, const tcf::ConversationPayload& inbound) {
  const auto all = ConversationAttachmentKeys(
      UnionConversationAttachments(local.Attachments, inbound.Attachments));
  return {ConversationAttachmentKeys(local.Attachments) == all,
          ConversationAttachmentKeys(inbound.Attachments) == all,
          ClassifyConversationEvents(local.Events, inbound.Events)};
}

bool HasRepairTag(const tcf::Event& event) {
  return std::find(event.EventTags.begin(), event.EventTags.end(), kLegacyEchoRepairTag) !=
         event.EventTags.end();
}

}  // namespace

// The order matters: the record must exist before the append, the cached fold is taken before it,
// and the hash check, cache and agents follow only once the event is stored. After the append
// nothing here turns the result into a failure.
InboundResult InboundImporter::ImportLiveConversation(const Mode& mode, const Opened& o) {
  tcf::Store& store = *cfg_.Store;
  const tcf::Event& ev = o.Event;
  const std::string& id = ev.ArtifactID;
  // 1, 2.
  if (InboundResult r = EnsureShell(tcf::kKindConversation, o, o.Outer->NamespaceID); r.Err) {
    // Err is enough to test, since outcomes 3 and 4 always carry an error and the others never do.
    // The refusal is passed on unchanged, so a record of another scope stays a rejection and does
    // not become a retry.
    return r;
  }
  // Taken before the append, so it is the state below the new event and does not contain the event
  // itself. A failure here returns while the log is still untouched.
  auto cached = tcf::ValidatedCachedMaterializedConversationPayload(store, id);
  if (!cached) {
    return Unavailable(
        base::Errorf("syncd: validate live conversation cache: {}", base::W(cached.error())));
  }
  // 3, 4.
  const std::string wire_hash = ev.Hash;
  if (base::Error err = store.AppendEvent(tcf::kKindConversation, ev)) {
    // An expected case, not an error: the delta builds on a head this device does not have.
    // Marking the branch records that only a full state can move it on. Any other append failure
    // is left to a retry and sets no mark.
    if (base::Is(err, tcf::ErrParentHashMismatch)) {
      cfg_.Heads->MarkNeedsBaseline(id, ev.Branch, ev.EventID);
      return Ok(ImportOutcome::kMissingParent);
    }
    return Unavailable(base::Errorf("syncd: append live conversation event: {}", base::W(err)));
  }
  // 5. The store hashes what it stored; a different hash than the sender's means the two no
  // longer agree on the bytes of an event, and the branch needs a fresh baseline.
  bool mismatch = false;
  // An event that came without a hash has nothing to compare and counts as matching.
  if (!wire_hash.empty()) {
    auto last = store.LastEventByBranch(tcf::kKindConversation, id, NormalizeBranchName(ev.Branch));
    // The event ID must match as well, because an overlapping batch may have appended another
    // event to the branch since; comparing that event's hash would report a false mismatch.
    if (last && last->Found && last->Header.EventID == ev.EventID &&
        last->Header.Hash != wire_hash) {
      mismatch = true;
      if (cfg_.Logger != nullptr) {
        cfg_.Logger->Warn(
            "remote: recomputed hash of verbatim live event differs from wire hash \u2014 "
            "hash-determinism regression? flagging needs-baseline",
            {{"artifact_id", id},
             {"event_id", ev.EventID},
             {"wire_hash", wire_hash},
             {"computed_hash", last->Header.Hash}});
      }
      base::JsonValue body;
      body.Add("artifact_id", Str(id));
      body.Add("event_id", Str(ev.EventID));
      body.Add("wire_hash", Str(wire_hash));
      body.Add("computed_hash", Str(last->Header.Hash));
      Notice(kTopicHashMismatch, std::move(body));
      // The event stays stored and the outcome is still kApplied; the mark and the notice are the
      // only consequences of the mismatch.
      cfg_.Heads->MarkNeedsBaseline(id, ev.Branch, ev.EventID);
    }
  }
  // Skipped after a mismatch, since it would wipe the mark set just above.
  if (!mismatch) cfg_.Heads->ClearNeedsBaseline(id, ev.Branch);
  // 6 to 8.
  std::optional<tcf::ConversationPayload> before;
  if (cached->Found) before = std::move(cached->Payload);
  PrimeCommittedLiveConversation(ev, before);
  Materialize(mode, id);
  return Ok();
}

// Only warms the cache. The event is already committed, so a payload that does not decode is
// passed over in silence and the import still succeeds.
void InboundImporter::PrimeCommittedLiveConversation(
    const tcf::Event& event, const std::optional<tcf::ConversationPayload>& cached) {
  if (NormalizeBranchName(event.Branch) != tcf::kMainBranch ||
      !tcf::HasFullStatePayload(event.Payload)) {
    return;
  }
  auto payload = tcf::DecodeConversationPayload(event);
  if (!payload) return;
  tcf::Store& store = *cfg_.Store;
  const std::string& id = event.ArtifactID;
  if (payload->Format == tcf::kFormatConversationV1) {
    if (!event.EventID.empty()) {
      tcf::PrimeMaterializedConversationAtHeadEvent(store, id, event.EventID, std::move(*payload));
    }
    return;
  }
  if (payload->Format != tcf::kFormatConversationDeltaV1) return;
  if (cached) {
    tcf::ConversationPayload next = *cached;
    next.Events.insert(next.Events.end(), payload->Events.begin(), payload->Events.end());
    next.Attachments.insert(next.Attachments.end(), payload->Attachments.begin(),
                            payload->Attachments.end());
    tcf::PrimeMaterializedConversationAtHeadEvent(store, id, event.EventID, std::move(next));
    return;
  }
  auto head = tcf::MaterializedConversationHeadFromStore(store, id);
  if (head && head->Found && head->Payload.Format == tcf::kFormatConversationV1) {
    tcf::PrimeMaterializedConversationAtHeadEvent(store, id, head->Head.EventID,
                                                  std::move(head->Payload));
  }
}

// Compares on the event's own branch. When handled stays false the returned Ok means nothing and
// the caller must take another road; it is set before the first step that can fail, so an error is
// never mistaken for "not for this road".
InboundResult InboundImporter::ReconcileRetained(const Mode& mode, const Opened& o, bool& handled) {
  const tcf::Event& ev = o.Event;
  // The aligned pair names the sender's head that this state stands for. ResolveTie compares both
  // parts, so an event lacking either cannot be settled here.
  handled = false;
  // 1, 2.
  if (ev.AlignedHead.empty() || ev.AlignedEventID.empty()) return Ok();
  std::optional<tcf::ConversationPayload> inbound = FullState(ev);
  if (!inbound) return Ok();
  handled = true;
  const std::string branch = NormalizeBranchName(ev.Branch);
  // 3, 4.
  auto local_head = cfg_.Engine->ConversationHeadForBranch(ev.ArtifactID, branch);
  // An unknown side branch is normal for a branch that is new here, and the inbound state then
  // becomes its baseline. Other errors must stop here: adopting after a failed read would move the
  // head without having compared it with the local state.
  if (!local_head && !base::Is(local_head.error(), tcf::ErrBranchNotFound)) {
    return Unavailable(
        base::Errorf("syncd: read local branch conversation for retained reconcile: {}",
                     base::W(local_head.error())));
  }
  if (!local_head || !local_head->Found) return AdoptInboundBaseline(mode, o);
  std::optional<tcf::ConversationPayload> local = FullState(local_head->Head);
  // Without a full local state there is nothing to compare, so the inbound one is adopted.
  if (!local) return AdoptInboundBaseline(mode, o);
  // 5, 6.
  const Comparison c = Compare(*local, *inbound);
  switch (c.Relation) {
    case ConversationRelation::kSame:
      // Equal entries alone are not a tie. If one side lacks an attachment the case falls through
      // to UnionMerge, which brings the attachments together.
      if (c.LocalCovers && c.InboundCovers) return ResolveTie(mode, o);
      break;
    case ConversationRelation::kInboundBehind:
      // The inbound state may be skipped only if it also has no attachment that is missing here;
      // otherwise skipping it would lose that attachment.
      if (c.LocalCovers) {
        base::JsonValue body;
        body.Add("artifact_id", Str(ev.ArtifactID));
        body.Add("event_id", Str(ev.EventID));
        Notice(kTopicInboundStaleSkipped, std::move(body));
        return Ok();
      }
      break;
    case ConversationRelation::kInboundAhead:
      // Being ahead is not enough. An inbound state that lacks a local attachment, or whose
      // surplus is only a replay of local turns, is merged and does not replace the local head.
      if (c.InboundCovers && !InboundOnlyReplaysLocalTurns(local->Events, inbound->Events)) {
        return AdoptInboundBaseline(mode, o);
      }
      break;
    case ConversationRelation::kDiverged:
      break;
  }
  return UnionMerge(mode, ev, local_head->Head, *local, *inbound);
}

// Both devices hold the same entries and attachments under different heads; both apply this rule,
// so they settle on one baseline: the side whose (aligned event ID, head hash) is the larger
// adopts the other's.
InboundResult InboundImporter::ResolveTie(const Mode& mode, const Opened& o) {
  const tcf::Event& ev = o.Event;
  const std::string branch = NormalizeBranchName(ev.Branch);
  tcf::Store& store = *cfg_.Store;
  auto record = store.ReadArtifact(tcf::kKindConversation, ev.ArtifactID);
  if (!record) {
    return Unavailable(
        base::Errorf("syncd: read artifact for retained tiebreak: {}", base::W(record.error())));
  }
  // For main the record's HeadEventHash is the starting value, and a non-empty BranchHeads entry
  // takes precedence. A side branch without such an entry leaves the hash empty, and no
  // AlignedHead sorts below an empty string, so equal event IDs then keep the local head.
  std::string head_hash = branch == tcf::kMainBranch ? record->HeadEventHash : std::string();
  if (auto it = record->BranchHeads.find(branch);
      it != record->BranchHeads.end() && !it->second.empty()) {
    head_hash = it->second;
  }
  auto last = store.LastEventByBranch(tcf::kKindConversation, ev.ArtifactID, branch);
  if (!last) {
    return Unavailable(
        base::Errorf("syncd: read local head for retained tiebreak: {}", base::W(last.error())));
  }
  if (!last->Found) {
    return Unavailable(
        base::Errorf("syncd: conversation {} branch {} has no local events for retained tiebreak",
                     ev.ArtifactID, branch));
  }
  const std::string& last_id = last->Header.EventID;
  // Both sides already stand on the same head, so the ordering below is not needed.
  if (head_hash == ev.AlignedHead) return Ok(ImportOutcome::kAlreadyPresent);
  // Say this device's last event is e7 and the inbound pair names e5: e5 < e7, so this device
  // adopts. The other device holds e5 and receives e7, the test fails and it keeps its head, so
  // both end on e5's state. The hash decides only when the IDs are equal. Changing the comparison
  // on one device alone would make both adopt or both keep.
  if (ev.AlignedEventID < last_id || (ev.AlignedEventID == last_id && ev.AlignedHead < head_hash)) {
    return AdoptInboundBaseline(mode, o);
  }
  return Ok(ImportOutcome::kAlreadyPresent);
}

// Also serves a branch with no usable local state, so the artifact's record may not exist yet and
// is made first.
InboundResult InboundImporter::AdoptInboundBaseline(const Mode& mode, const Opened& o) {
  const tcf::Event& ev = o.Event;
  if (InboundResult r = EnsureShell(tcf::kKindConversation, o, o.Outer->NamespaceID); r.Err) {
    return r;
  }
  // Only the copy is changed. It keeps the sender's event ID, branch and aligned pair, while ev
  // retains its attached fold for the cache step below.
  tcf::Event baseline = ev;
  baseline.Type = tcf::kEventTypeBaseline;
  // The sender's parent may be unknown here, so the baseline names none. With type and parent
  // changed, the sender's hash no longer describes these bytes and must go as well.
  baseline.ParentHash.clear();
  baseline.Hash.clear();
  baseline.MaterializedConversation.reset();
  if (base::Error err = cfg_.Store->AdoptBranchBaseline(tcf::kKindConversation, baseline)) {
    return Unavailable(base::Errorf("syncd: adopt inbound baseline: {}", base::W(err)));
  }
  const std::string branch = NormalizeBranchName(ev.Branch);
  if (branch == tcf::kMainBranch && !ev.EventID.empty()) {
    // Reads ev and not baseline, whose fold was reset above.
    if (std::optional<tcf::ConversationPayload> state = FullState(ev)) {
      tcf::PrimeMaterializedConversationAtHeadEvent(*cfg_.Store, ev.ArtifactID, ev.EventID,
                                                    std::move(*state));
    }
  }
  cfg_.Heads->ClearNeedsBaseline(ev.ArtifactID, branch);
  base::JsonValue body;
  body.Add("artifact_id", Str(ev.ArtifactID));
  body.Add("event_id", Str(ev.EventID));
  body.Add("branch_id", Str(branch));
  Notice(kTopicBaselineAdopted, std::move(body));
  Materialize(mode, ev.ArtifactID);
  return Ok();
}

// Differs from ReconcileRetained in two ways: without a full local state it leaves the event to
// the caller and adopts nothing, and equal states are reported as present without a tiebreak.
InboundResult InboundImporter::ReconcileFullState(const Mode& mode, const tcf::Event& event,
                                                  bool& handled) {
  handled = false;
  // 1.
  std::optional<tcf::ConversationPayload> inbound = FullState(event);
  if (!inbound) return Ok();
  // 2, 3.
  if (auto events = cfg_.Store->ReadEvents(tcf::kKindConversation, event.ArtifactID); !events) {
    handled = true;
    return Unavailable(
        base::Errorf("syncd: read local conversation for reconcile: {}", base::W(events.error())));
  }
  auto local_head = cfg_.Engine->ConversationHeadForBranch(event.ArtifactID, tcf::kMainBranch);
  if (!local_head) {
    handled = true;
    return Unavailable(local_head.error());
  }
  if (!local_head->Found) return Ok();
  std::optional<tcf::ConversationPayload> local = FullState(local_head->Head);
  if (!local) return Ok();
  handled = true;
  // 4, 5.
  const Comparison c = Compare(*local, *inbound);
  switch (c.Relation) {
    case ConversationRelation::kSame:
      // There is no aligned head to settle on here, so the same entries and attachments mean that
      // the state is already held.
      if (c.LocalCovers && c.InboundCovers) return Ok(ImportOutcome::kAlreadyPresent);
      break;
    case ConversationRelation::kInboundBehind:
      if (c.LocalCovers) {
        base::JsonValue body;
        body.Add("artifact_id", Str(event.ArtifactID));
        body.Add("event_id", Str(event.EventID));
        Notice(kTopicInboundStaleSkipped, std::move(body));
        return Ok();
      }
      break;
    case ConversationRelation::kInboundAhead:
      if (c.InboundCovers && !InboundOnlyReplaysLocalTurns(local->Events, inbound->Events)) {
        // The inbound state holds every local entry and attachment and more: it moves the branch
        // on as a baseline; the local history stays below it.
        if (base::Error err = AdoptAsBaseline(tcf::kKindConversation, event)) {
          return Unavailable(
              base::Errorf("syncd: fast-forward inbound conversation: {}", base::W(err)));
        }
        // The new baseline is a full state, so the branch no longer waits for one. This comes
        // after the adoption so that a failed one leaves the mark in place.
        cfg_.Heads->ClearNeedsBaseline(event.ArtifactID, event.Branch);
        Materialize(mode, event.ArtifactID);
        return Ok();
      }
      break;
    case ConversationRelation::kDiverged:
      break;
  }
  return UnionMerge(mode, event, local_head->Head, *local, *inbound);
}

// Writes a new event authored here on top of the local head; the inbound event itself is not
// appended. Its ID appears only in the notice.
InboundResult InboundImporter::UnionMerge(const Mode& mode, const tcf::Event& inbound,
                                          const tcf::Event& local,
                                          const tcf::ConversationPayload& local_state,
                                          const tcf::ConversationPayload& inbound_state) {
  // 1, 2.
  const bool inbound_repair =
      HasRepairTag(inbound) &&
      tcf::IsLegacyAdjacentAssistantEchoRepairCleanup(inbound_state.Events, local_state.Events);
  const bool local_repair = HasRepairTag(local) && tcf::IsLegacyAdjacentAssistantEchoRepairCleanup(
                                                       local_state.Events, inbound_state.Events);
  tcf::ConversationPayload merged;
  merged.Format = tcf::kFormatConversationV1;
  // A repair has removed entries that the other side still has, and a union would bring them back:
  // repaired [a, b] united with [a, b, echo] gives the echo again. So the repaired list is taken
  // whole, but only if the tag is present and the entries confirm it; the tag alone is not enough.
  // Attachments are united in every case.
  if (inbound_repair) {
    merged.Events = inbound_state.Events;
  } else if (local_repair) {
    merged.Events = local_state.Events;
  } else {
    merged.Events = UnionConversationEvents(local_state.Events, inbound_state.Events);
  }
  merged.Attachments =
      UnionConversationAttachments(local_state.Attachments, inbound_state.Attachments);
  // 3. Nothing new on either side.
  const auto merged_attachments = ConversationAttachmentKeys(merged.Attachments);
  // Even when the local state would not change, an event is still written if the inbound side
  // lacks an attachment, or if the local state is a cleaned form of the inbound one, because the
  // merge event is what gets forwarded. Without these tests the other device would not receive the
  // fuller or cleaned state.
  if (ConversationEventKeys(merged.Events) == ConversationEventKeys(local_state.Events) &&
      merged_attachments == ConversationAttachmentKeys(local_state.Attachments) &&
      merged_attachments == ConversationAttachmentKeys(inbound_state.Attachments) &&
      !local_repair &&
      !tcf::IsLegacyAssistantEchoCleanup(local_state.Events, inbound_state.Events)) {
    return Ok();
  }
  // 4.
  tcf::Event ev;
  auto payload = tcf::EncodePayload(merged);
  if (!payload) return Unavailable(payload.error());
  ev.Payload = std::move(*payload);
  ev.Type = tcf::kEventTypeUpdate;
  ev.EventID = tcf::NewID();
  ev.ArtifactID = inbound.ArtifactID;
  ev.Timestamp = cfg_.Clock->Now().UTC();
  // The parent is the head the merge was computed from. If the store refuses it because the branch
  // has moved on, the append fails and the outcome asks for a retry, which merges against the
  // newer state.
  ev.ParentHash = tcf::HeadLeftBy(local);
  // Main is written as an empty name; a side branch keeps its own, so the merge lands on the
  // branch of the local head.
  ev.Branch = local.Branch == tcf::kMainBranch ? std::string() : local.Branch;
  // The device ID marks the merge as local work: an event with an unknown parent that arrives
  // later is recorded as a conflict against a head authored here, not adopted over it. The local
  // head's device is used only when the engine gives no ID.
  ev.Provenance.DeviceID = cfg_.Engine->LocalDeviceID();
  if (ev.Provenance.DeviceID.empty()) ev.Provenance.DeviceID = local.Provenance.DeviceID;
  ev.Provenance.SourceAgent = local.Provenance.SourceAgent;
  // The tag travels with the merged state, so a device that receives it can recognise the shorter
  // list as a repair and does not restore the removed entries.
  if (inbound_repair || local_repair) ev.EventTags = {kLegacyEchoRepairTag};
  // 5.
  if (base::Error err = cfg_.Store->AppendEvent(tcf::kKindConversation, ev)) {
    return Unavailable(base::Errorf("syncd: append conversation merge event: {}", base::W(err)));
  }
  // 6.
  const size_t merged_count = merged.Events.size();
  const size_t attachment_count = merged.Attachments.size();
  // The priming call names no branch, so the state of a side branch must not be put there.
  if (NormalizeBranchName(ev.Branch) == tcf::kMainBranch) {
    tcf::PrimeMaterializedConversationAtHeadEvent(*cfg_.Store, ev.ArtifactID, ev.EventID,
                                                  std::move(merged));
  }
  // 7, 8.
  base::JsonValue body;
  body.Add("artifact_id", Str(inbound.ArtifactID));
  body.Add("event_id", Str(inbound.EventID));
  body.Add("merge_event", Str(ev.EventID));
  body.Add("local_events", Int(local_state.Events.size()));
  body.Add("inbound_events", Int(inbound_state.Events.size()));
  body.Add("merged_events", Int(merged_count));
  body.Add("attachments", Int(attachment_count));
  Notice(kTopicInboundMerged, std::move(body));
  // Forwarding takes the newest committed event, so it must follow the append. The other roads in
  // this file do not forward, since they store what another device sent; this event exists only
  // here.
  cfg_.Engine->ForwardCommitted(inbound.ArtifactID);
  Materialize(mode, inbound.ArtifactID);
  return Ok();
}

}  // namespace torvelin::remote::bridge
