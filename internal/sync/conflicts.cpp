// Conflict detection after an import, and the automatic resolution of equivalent edits.

#include <cmath>

#include "internal/base/json_record.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/conversation/legacy_repair.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/sync/importer.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

namespace {

// Decides, after an import, whether the two newest edits of an artifact are a real disagreement
// between agents. MaybeRecordConflict is the entry point: it reads the newest content events,
// rules out harmless shapes one by one, and records a conflict for what is left. The helpers
// before it recognise those shapes: a delta chained onto its parent, a tagged echo repair, a
// snapshot equal to the fold before it, and a snapshot that extends its parent. Several of them
// also clear a stored record that the log has since explained. Events are passed in log order, so
// "earlier" may carry the newer timestamp.
constexpr char kAutoResolveAgent[] = "torvelin:auto-resolve";
constexpr char kLegacyEchoRepairTag[] = "torvelin:legacy-adjacent-assistant-echo-repair";

// Both sides of every branch comparison here go through this, so two spellings that normalise
// alike count as one branch.
std::string BranchOf(const tcf::Event& e) { return RuleBranchName(e.Branch); }

std::optional<tcf::ConversationPayload> Conversation(const tcf::Event& e) {
  auto p = tcf::DecodeConversationPayload(e);
  if (!p) return std::nullopt;
  return std::move(*p);
}

// A JSON null counts as no payload, just like zero bytes.
bool HasPayload(const tcf::Event& e) { return !e.Payload.empty() && e.Payload.Bytes != "null"; }

// Compares the encoded lists, so order matters: [a, b] differs from [b, a]. A list that cannot be
// encoded counts as different, which keeps callers from dismissing a conflict on a failure.
bool SameAttachments(const std::vector<tcf::Attachment>& a, const std::vector<tcf::Attachment>& b) {
  auto ea = base::EncodeJson(a), eb = base::EncodeJson(b);
  return ea && eb && *ea == *eb;
}

// The order of the heads matters: the record must name the same pair, older one first, as
// MaybeRecordConflict builds it.
bool SameHeads(const Conflict& c, const ConflictHead& first, const ConflictHead& second) {
  return c.Heads.size() == 2 && c.Heads[0].SameHead(first) && c.Heads[1].SameHead(second);
}

}  // namespace

ConflictHead Importer::ConflictHeadFromEvent(const tcf::Event& ev) {
  return conflicts::HeadFromEvent(ev);
}

// True when the later event is a non-empty delta written directly on top of the earlier one on the
// same branch, so its writer had seen that edit. The check for an empty hash keeps two events
// without hashes from looking like parent and child.
bool Importer::LinearConversationDelta(const tcf::Event& earlier, const tcf::Event& later) {
  if (earlier.Hash.empty() || earlier.Hash != later.ParentHash) return false;
  if (BranchOf(earlier) != BranchOf(later)) return false;
  auto p = Conversation(later);
  return p && p->Format == tcf::kFormatConversationDeltaV1 && !p->Events.empty();
}

// A shortcut that spares MaybeRecordConflict the read of recent events. False means "not decided
// here", not "conflict": a failed lookup or an event of another type just leads to the full read.
bool Importer::LinearDeltaOnTop(const tcf::Artifact& artifact) {
  // Without a conflict record there is nothing a linear delta could clear; with one, the full
  // read below compares its heads.
  if (cfg_.Conflicts != nullptr && cfg_.Conflicts->Get(artifact.ArtifactID)) return false;
  auto edit = [](const tcf::Event& e) {
    return e.Type == tcf::kEventTypeCreate || e.Type == tcf::kEventTypeUpdate ||
           e.Type == tcf::kEventTypeResolution;
  };
  auto previous = cfg_.Store->RememberedPreviousEvent(artifact.Kind, artifact.ArtifactID);
  if (!previous || !*previous || !edit((*previous)->Header)) return false;
  auto last = cfg_.Store->LastEvent(artifact.Kind, artifact.ArtifactID);
  if (!last || !last->Found || !edit(last->Header)) return false;
  // Both are the log's last two lines and of the types the full read keeps, so they are the two
  // it would compare.
  return LinearConversationDelta((*previous)->Header, last->Header);
}

// Looks at each adjacent pair, not just the newest. With events A, B, C, a record for (A, B) is
// still cleared after C has arrived, provided B is a linear delta on A.
void Importer::ClearExactLinearConversationConflict(const std::string& artifact_id,
                                                        const std::vector<tcf::Event>& recent) {
  if (cfg_.Conflicts == nullptr || recent.size() < 2) return;
  auto c = cfg_.Conflicts->Get(artifact_id);
  if (!c || c->Kind != tcf::kKindConversation || c->Heads.size() != 2) return;
  for (size_t i = 0; i + 1 < recent.size(); ++i) {
    if (!LinearConversationDelta(recent[i], recent[i + 1])) continue;
    if (SameHeads(*c, ConflictHeadFromEvent(recent[i]), ConflictHeadFromEvent(recent[i + 1]))) {
      (void)cfg_.Conflicts->ClearIf(*c);
      return;
    }
  }
}

// Recognises one exact sequence: a snapshot by the importing agent, a delta by its peer, then a
// tagged snapshot by the importing agent that repairs the echo. Every check must pass, since a
// true result makes the caller skip conflict detection for these events.
bool Importer::IsAuthenticatedAdjacentAssistantCorrection(
    adapter::Adapter* importing, const std::string& artifact_id,
    const std::vector<tcf::Event>& recent) {
  const auto* legacy =
      importing == nullptr ? nullptr : adapter::Extension<adapter::LegacyEchoRepairSource>(*importing);
  if (legacy == nullptr || recent.size() != 3) return false;
  const std::string self = importing->Name(), peer = legacy->LegacyEchoPeer();
  const tcf::Event &e1 = recent[0], &e2 = recent[1], &e3 = recent[2];
  for (const auto* e : {&e1, &e2, &e3}) {
    // Recomputing the hashes ties the tags, agents and parents tested below to the hashes that the
    // chain is built from.
    auto h = tcf::ComputeHash(*e);
    if (!h || *h != e->Hash) return false;
  }
  if (std::find(e3.EventTags.begin(), e3.EventTags.end(), kLegacyEchoRepairTag) ==
      e3.EventTags.end())
    return false;
  if (e1.Provenance.SourceAgent != self || e2.Provenance.SourceAgent != peer ||
      e3.Provenance.SourceAgent != self)
    return false;
  // The first two events must share a device; the repair needs a device ID but may come from
  // another one.
  if (e1.Provenance.DeviceID.empty() || e1.Provenance.DeviceID != e2.Provenance.DeviceID ||
      e3.Provenance.DeviceID.empty())
    return false;
  if (BranchOf(e1) != "main" || BranchOf(e2) != "main" || BranchOf(e3) != "main") return false;
  if (e2.ParentHash != e1.Hash || e3.ParentHash != e2.Hash) return false;
  auto p1 = Conversation(e1), p2 = Conversation(e2), p3 = Conversation(e3);
  if (!p1 || !p2 || !p3) return false;
  // Any text in Content would escape the comparison below, which looks at Events alone.
  if (!p1->Content.empty() || !p2->Content.empty() || !p3->Content.empty()) return false;
  if (p1->Format != tcf::kFormatConversationV1 || p3->Format != tcf::kFormatConversationV1 ||
      p2->Format != tcf::kFormatConversationDeltaV1)
    return false;
  if (!tcf::IsLegacyAdjacentAssistantEchoConflictDelta(p3->Events, p1->Events, p2->Events))
    return false;
  // The repair must keep the attachments of both events, snapshot first: [a] and then [b] must
  // give [a, b].
  std::vector<tcf::Attachment> joined = p1->Attachments;
  joined.insert(joined.end(), p2->Attachments.begin(), p2->Attachments.end());
  if (!SameAttachments(p3->Attachments, joined)) return false;
  if (cfg_.Conflicts != nullptr) {
    auto c = cfg_.Conflicts->Get(artifact_id);
    // The result does not depend on a record being there; a matching one for the repaired pair is
    // merely removed along the way.
    if (c && c->ArtifactID == artifact_id && c->Kind == tcf::kKindConversation &&
        SameHeads(*c, ConflictHeadFromEvent(e1), ConflictHeadFromEvent(e2))) {
      (void)cfg_.Conflicts->ClearIf(*c);
    }
  }
  return true;
}

// True when the later snapshot says just what the log already said before it: same text turns,
// same attachments. Such an event is a rewrite of known content, whoever wrote it.
bool Importer::EquivalentConversationProjection(const std::string& artifact_id,
                                                    const tcf::Event& later) {
  auto lp = Conversation(later);
  if (!lp || lp->Format != tcf::kFormatConversationV1) return false;
  // Only text turns are compared below, so an event that is not exactly one user or assistant text
  // turn could hide a difference. Its presence ends the check.
  for (const auto& ce : lp->Events) {
    if (ce.Type != "turn" || (ce.Role != "user" && ce.Role != "assistant")) return false;
    if (tcf::ExtractTextTurns(std::span<const tcf::ConversationEvent>(&ce, 1)).size() != 1)
      return false;
  }
  auto events = cfg_.Store->ReadEvents(tcf::kKindConversation, artifact_id);
  if (!events) return false;
  // pos equal to the log size stands for "not found"; position 0 means there is nothing before the
  // event to compare with.
  size_t pos = events->size();
  for (size_t i = events->size(); i-- > 0;) {
    if ((*events)[i].EventID == later.EventID) {
      pos = i;
      break;
    }
  }
  if (pos == events->size() || pos == 0) return false;
  std::vector<tcf::Event> before(events->begin(), events->begin() + static_cast<long>(pos));
  bool has_full = false;
  // One undecodable payload would leave the fold uncertain, so it ends the check. Deltas alone do
  // not suffice either: at least one full snapshot must be among the earlier events.
  for (const auto& e : before) {
    if (!HasPayload(e)) continue;
    auto p = Conversation(e);
    if (!p) return false;
    if (p->Format == tcf::kFormatConversationV1) has_full = true;
  }
  if (!has_full) return false;
  auto fold = tcf::MaterializedConversationPayload(before);
  if (!fold || !fold->Found || fold->Payload.Format != tcf::kFormatConversationV1) return false;
  if (tcf::ExtractTextTurns(fold->Payload.Events) != tcf::ExtractTextTurns(lp->Events))
    return false;
  return SameAttachments(fold->Payload.Attachments, lp->Attachments);
}

// True when the later snapshot starts with all the turns its parent stood for. With prior turns
// [q1, a1], a snapshot [q1, a1, q2] continues it, while [q1, a2, q2] does not.
bool Importer::ConversationContinuesParent(const std::string& artifact_id,
                                           const tcf::Event& earlier, const tcf::Event& later) {
  if (earlier.Hash.empty() || later.ParentHash != earlier.Hash) return false;
  const std::string branch = BranchOf(earlier);
  if (BranchOf(later) != branch) return false;
  auto lp = Conversation(later);
  if (!lp || (lp->Format != tcf::kFormatConversationV1 &&
              lp->Format != tcf::kFormatHermesSessionV1)) {
    return false;
  }
  auto after = tcf::ConversationTextTurns(*lp);
  if (!after) return false;
  auto events = cfg_.Store->ReadEvents(tcf::kKindConversation, artifact_id);
  if (!events) return false;
  std::vector<tcf::Event> before;
  bool reached = false;
  for (tcf::Event& e : *events) {
    // Collects the events of this branch up to and including the parent; events of other branches
    // in between are left out of the fold.
    if (BranchOf(e) == branch) before.push_back(std::move(e));
    if (before.empty() || before.back().EventID != earlier.EventID) continue;
    reached = true;
    break;
  }
  if (!reached) return false;
  auto fold = tcf::MaterializedConversationPayload(before);
  if (!fold || !fold->Found) return false;
  auto prior = tcf::ConversationTextTurns(fold->Payload);
  // An empty prior list would be a prefix of anything and so prove nothing. The size test also
  // keeps std::equal from reading past the end of the later turns.
  if (!prior || prior->empty() || prior->size() > after->size()) return false;
  return std::equal(prior->begin(), prior->end(), after->begin());
}

// Settles equivalent edits in favour of the one with the newer timestamp. If the earlier log entry
// is from 10:05 and the later from 10:03, the 10:05 payload is appended again as a resolution;
// otherwise nothing is written and the result is false.
bool Importer::AutoResolveEquivalentConflict(const tcf::Artifact& artifact,
                                             const tcf::Event& earlier, const tcf::Event& later) {
  // The newest log entry already carries the winner unless the earlier event is the later one
  // in time.
  if (!earlier.Timestamp.After(later.Timestamp)) return false;
  const std::string& kind = artifact.Kind;
  const std::string& artifact_id = artifact.ArtifactID;
  auto a = cfg_.Store->ReadArtifact(kind, artifact_id);  // the head to append after, now
  if (!a) return false;
  tcf::Event ev;
  ev.EventID = tcf::NewID();
  ev.ArtifactID = artifact_id;
  ev.Type = tcf::kEventTypeResolution;
  ev.Timestamp = clock_->Now().UTC();
  ev.Provenance.SourceAgent = kAutoResolveAgent;
  ev.Payload = earlier.Payload;
  ev.ParentHash = a->HeadEventHash;
  return !cfg_.Store->AppendEvent(kind, std::move(ev));
}

// Returns true when the newest two edits conflict, even if storing the record fails. Sets
// *resolved when a resolution event was appended, and otherwise leaves it untouched.
bool Importer::MaybeRecordConflict(adapter::Adapter* importing, const tcf::Artifact& artifact,
                                   bool* resolved) {
  const std::string& artifact_id = artifact.ArtifactID;
  const tcf::Artifact* a = &artifact;
  // Two edits need two events: a new artifact's log is not read back.
  if (a->EventCount < 2) return false;
  // A file held apart from another agent's has its conflict already: the pair's record lists
  // its text, and a second record for the same file would be a second row for one conflict.
  if (a->Kind != tcf::kKindConversation && bases_->PairConflict(artifact_id)) return false;
  if (a->Kind == tcf::kKindConversation && LinearDeltaOnTop(artifact)) return false;
  // Two events are compared; the third is there for the echo repair, which spans three.
  auto recent = cfg_.Store->ReadRecentEvents(
      a->Kind, artifact_id, 3,
      {tcf::kEventTypeCreate, tcf::kEventTypeUpdate, tcf::kEventTypeResolution});
  if (!recent || recent->size() < 2) return false;
  const tcf::Event& earlier = (*recent)[recent->size() - 2];
  const tcf::Event& later = recent->back();
  bool conversation = a->Kind == tcf::kKindConversation;
  if (conversation && LinearConversationDelta(earlier, later)) {
    ClearExactLinearConversationConflict(artifact_id, *recent);
    return false;
  }
  if (conversation && IsAuthenticatedAdjacentAssistantCorrection(importing, artifact_id, *recent))
    return false;
  const std::string& ea = earlier.Provenance.SourceAgent;
  const std::string& la = later.Provenance.SourceAgent;
  if (ea.empty() || la.empty() || ea == la) return false;
  // Log order and clock order can differ, so the distance is taken without its sign: 10:05
  // followed by 10:03 is a gap of two minutes. A gap equal to the window still counts as a
  // conflict.
  base::Duration gap = later.Timestamp.Sub(earlier.Timestamp);
  if (gap < base::Duration::zero()) gap = -gap;
  if (gap > cfg_.ConflictWindow) return false;
  if (earlier.Payload.Bytes == later.Payload.Bytes) return false;
  Conflict c{artifact_id, a->Kind, {ConflictHeadFromEvent(earlier), ConflictHeadFromEvent(later)}};
  // These two checks read the conversation's whole log, so they come after the cheap tests on
  // agent, time and bytes.
  if (conversation && (EquivalentConversationProjection(artifact_id, later) ||
                       ConversationContinuesParent(artifact_id, earlier, later))) {
    (void)cfg_.Conflicts->ClearIf(c);
    return false;
  }
  if (conflicts::SemanticallyEquivalent(a->Kind, earlier, later)) {
    if (AutoResolveEquivalentConflict(*a, earlier, later) && resolved != nullptr) *resolved = true;
    (void)cfg_.Conflicts->Clear(artifact_id);
    return false;
  }
  (void)cfg_.Conflicts->Record(c);  // a failed store still counts as a conflict
  return true;
}

}  // namespace torvelin::syncd
