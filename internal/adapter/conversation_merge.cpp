/*
 * Decides what a native session that carries a thread stamp adds to its canonical branch, and
 * appends that as at most one update event. The merge reads the stamp, projects the stamped
 * branch, and compares visible turns rather than raw events. From there the session either extends
 * the branch, replaces its projection as a repair, is joined to it as a stale continuation, or is
 * ignored. The parent hash is read after the projection, so a repair computed from an older head
 * is refused. WouldRevertThreadRef makes a similar comparison without writing.
 */
#include "internal/adapter/conversation_merge.h"

#include <unordered_set>

#include "internal/adapter/conversation_echo.h"
#include "internal/adapter/opaque.h"
#include "internal/base/text.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/conversation/legacy_repair.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/conversation/conversation_cache.h"

namespace torvelin::adapter {
namespace {

using base::Errorf;
using base::W;

// The stamped branch's projection: for main also the head event it was folded up to.
struct BranchProjection {
  tcf::ConversationPayload Payload;
  // Filled for main when the caller asks for the head; a repair later compares it with the current
  // parent hash.
  tcf::Event Head;
  bool HasHead = false;
  bool Found = false;
};

// Folds one branch. With main_with_head the branch argument is not used: main is read together
// with its head event. Otherwise the named branch is projected and HasHead stays false. A missing
// projection is reported through Found, not as an error.
base::Result<BranchProjection> ProjectBranch(const tcf::Store& store, const std::string& id,
                                             const std::string& branch, bool main_with_head) {
  BranchProjection out;
  if (main_with_head) {
    auto head = tcf::MaterializedConversationHeadFromStore(store, id);
    if (!head) return std::unexpected(head.error());
    out.Found = head->Found;
    out.Payload = std::move(head->Payload);
    out.Head = std::move(head->Head);
    out.HasHead = head->Found;
    return out;
  }
  tcf::BranchConversation conv =
      tcf::ProjectConversationPayloadForBranch(store, id, branch, tcf::BranchProjectionOpts{});
  if (conv.Err) return std::unexpected(conv.Err);
  out.Found = conv.OK;
  out.Payload = std::move(conv.Payload);
  return out;
}

// Turns that cannot be read count as no turns, so callers cannot tell such a payload from an empty
// one.
std::vector<tcf::TextTurn> TurnsOfPayload(const tcf::ConversationPayload& payload) {
  auto turns = tcf::ConversationTextTurns(payload);
  return turns ? std::move(*turns) : std::vector<tcf::TextTurn>{};
}

// The form of std::equal with both end iterators returns false for lists of different length
// instead of reading past the shorter one.
bool TurnsEqual(TextTurns a, TextTurns b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::optional<std::vector<tcf::ConversationEvent>> ConversationEventTailAfterVisibleTurns(
    ConversationEvents events, int k) {
  if (k <= 0) return std::vector<tcf::ConversationEvent>(events.begin(), events.end());
  // An event carries one visible turn at most, so the running sum meets k exactly or not at all.
  auto cut = EventIndexAfterTextTurns(events, static_cast<std::size_t>(k));
  if (!cut) return std::nullopt;
  // Events without a turn right behind the cut stay in the tail. For turn, tool call, turn and k =
  // 1 the result is the tool call and the second turn.
  return std::vector<tcf::ConversationEvent>(events.begin() + static_cast<std::ptrdiff_t>(*cut),
                                             events.end());
}

std::vector<tcf::ConversationEvent> DropReplayedLeadingEvents(ConversationEvents canonical,
                                                              ConversationEvents tail) {
  if (canonical.empty() || tail.empty()) return {tail.begin(), tail.end()};
  std::unordered_set<std::string> keys;
  keys.reserve(canonical.size());
  for (const auto& e : canonical) {
    // The key is the whole encoded event, so a repeated text with any other encoded field changed
    // counts as new. An event that cannot be encoded gets no key.
    if (auto key = base::EncodeJson(e)) keys.insert(std::move(*key));
  }
  std::size_t drop = 0;
  // Stops at the first event not seen before, so later repeats keep their place. With canonical A,
  // B and tail A, X, B the result is X, B.
  for (; drop < tail.size(); ++drop) {
    auto key = base::EncodeJson(tail[drop]);
    if (!key || !keys.contains(*key)) break;
  }
  return {tail.begin() + static_cast<std::ptrdiff_t>(drop), tail.end()};
}

std::optional<std::vector<tcf::ConversationEvent>> MergeStaleMaterializedContinuation(
    ConversationEvents canonical, ConversationEvents native, const ThreadRef& ref) {
  const int m = ref.MaterializedTurnCount;
  const auto ct = VisibleTurnsOf(canonical).Turns;
  const auto nt = VisibleTurnsOf(native).Turns;
  // The count must be positive and below both turn counts, meaning that both sides went on after
  // the stamp. The sign is tested before the casts, and the bounds keep the subspans below in
  // range.
  if (m <= 0 || static_cast<std::size_t>(m) >= ct.size() ||
      static_cast<std::size_t>(m) >= nt.size() || ref.MaterializedTurnsHash.empty()) {
    return std::nullopt;
  }
  const auto first_m = TextTurns(nt).subspan(0, static_cast<std::size_t>(m));
  // The stamped turns must match the hash and also still open the canonical list; if either
  // changed, the two sides have no proven common start.
  if (ConversationTurnsHash(first_m) != ref.MaterializedTurnsHash ||
      !TurnsEqual(first_m, TextTurns(ct).subspan(0, static_cast<std::size_t>(m)))) {
    return std::nullopt;
  }
  // Cuts at the real common prefix, which can be longer than the stamp. With a stamp of 2,
  // canonical A B C D and native A B C X, k is 3 and the result is A B C D X.
  const std::size_t k = CommonTextTurnPrefixLen(ct, nt);
  auto tail = ConversationEventTailAfterVisibleTurns(native, static_cast<int>(k));
  if (!tail) return std::nullopt;
  auto rest = DropReplayedLeadingEvents(canonical, *tail);
  bool has_turn = false;
  // Leftover events without a visible turn, such as tool calls, are not enough to append anything.
  for (const auto& e : rest) has_turn = has_turn || CarriesVisibleTurn(e);
  if (!has_turn) return std::nullopt;
  std::vector<tcf::ConversationEvent> merged(canonical.begin(), canonical.end());
  merged.insert(merged.end(), std::make_move_iterator(rest.begin()),
                std::make_move_iterator(rest.end()));
  return merged;
}

// The record is taken by value, so the refresh of main's head works on a local copy and leaves the
// caller's record as it was.
base::Result<std::string> ParentHashForThreadRef(const tcf::Store& store, tcf::Artifact record,
                                                 const ThreadRef& ref) {
  if (ref.BranchID == tcf::kMainBranch) {
    return RefreshMainBranchHead(store, tcf::kKindConversation, &record);
  }
  auto head = tcf::BranchHeadEvent(store, tcf::kKindConversation, record.ArtifactID, ref.BranchID);
  if (!head) return std::unexpected(head.error());
  if (!head->Found) {
    return std::unexpected(Errorf("{}: {}", W(tcf::ErrBranchNotFound), ref.BranchID));
  }
  return head->Header.Hash;
}

// Early returns cover sessions with nothing to add, then flags collect the possible repairs, and
// one of them, a plain extension or a stale merge decides the events to write. The order matters,
// because the legacy repair may replace both native and nt that later tests read.
base::Result<ThreadMerge> MergeConversationByThreadRef(const base::Context& ctx, tcf::Store& store,
                                                       ConversationEvents native_in,
                                                       const ConversationEncoder& encode,
                                                       const ProvenanceArgs& prov,
                                                       const ThreadRef& stamp) {
  const ThreadMerge not_handled{};
  const ThreadMerge handled_nothing{{}, true};

  auto normalized = NormalizeThreadRef(stamp);
  if (!normalized) {
    // A stamp with an artifact ID that fails to normalize is an error; without an ID the session
    // just counts as not stamped.
    if (!stamp.ArtifactID.empty()) return std::unexpected(normalized.error());
    return not_handled;
  }
  const ThreadRef& ref = *normalized;
  const bool on_main = ref.BranchID == tcf::kMainBranch;
  auto record = store.ReadArtifact(tcf::kKindConversation, ref.ArtifactID);
  if (!record) return not_handled;

  std::vector<tcf::ConversationEvent> native(native_in.begin(), native_in.end());
  std::vector<tcf::TextTurn> nt = VisibleTurnsOf(native).Turns;

  // An untouched session still hashes to what was written into it: nothing to take back.
  const bool stamp_hash_matches =
      !ref.MaterializedTurnsHash.empty() && ConversationTurnsHash(nt) == ref.MaterializedTurnsHash;
  const bool unchanged_generated_snapshot =
      ref.GeneratedSnapshot && nt.size() == static_cast<std::size_t>(ref.MaterializedTurnCount) &&
      stamp_hash_matches;
  // A matching hash ends the merge except for sanitized portable projections and unchanged
  // generated snapshots. Those go on, since the branch itself may still need one of the repairs
  // below.
  if (!ref.SanitizedPortableProjection && !unchanged_generated_snapshot && stamp_hash_matches) {
    return handled_nothing;
  }
  if (ref.GeneratedSnapshot) {
    // Stops just when the log is known to be empty; a failed lookup falls through to the
    // projection.
    auto last = store.LastEvent(tcf::kKindConversation, ref.ArtifactID);
    if (last && !last->Found) return handled_nothing;
  }

  auto projected = ProjectBranch(store, ref.ArtifactID, ref.BranchID, on_main);
  if (!projected) return std::unexpected(projected.error());
  if (!projected->Found) return not_handled;
  const tcf::ConversationPayload& h = projected->Payload;
  const std::vector<tcf::ConversationEvent>& h_events = h.Events;
  const bool h_full = h.Format == tcf::kFormatConversationV1;
  const std::vector<tcf::TextTurn> ht = TurnsOfPayload(h);

  const auto& legacy = ref.SanitizedLegacyTurns;
  // The branch may equal the recorded legacy turns or be a shorter start of them. With legacy
  // turns A B C, a branch holding A B matches, while A B C D does not.
  const bool legacy_match =
      !legacy.empty() &&
      (TurnsEqual(ht, legacy) || (ht.size() < legacy.size() && TextTurnsPrefixOrEqual(ht, legacy)));

  bool edge_echoes = false, adjacent_echo = false, echo_only = false;
  // The echo proofs are tried for main alone, so on a side branch these three flags stay false.
  if (on_main) {
    edge_echoes = ProvenGeneratedLegacyEdgeEchoes(prov.AgentName, h_events, native, ref, ht, nt);
    adjacent_echo =
        ProvenGeneratedLegacyAdjacentAssistantEcho(prov.AgentName, h_events, native, ref, ht, nt);
    echo_only =
        ProvenGeneratedEchoOnlyProjectionRepair(prov.AgentName, h_events, native, ref, ht, nt);
  }
  // The difference looks like a removed adjacent echo but the proof failed. Such a session is
  // ignored further down rather than allowed to remove turns from the branch.
  const bool adjacent_unproven =
      h_full && tcf::IsLegacyAdjacentAssistantEchoRepairCleanup(native, h_events) && !adjacent_echo;
  const bool trusted = StampTrustedForAgent(prov.AgentName, ref);
  const bool portable_rewrite = ref.SanitizedPortableProjection && trusted && h_full &&
                                PortableConversationEvents(native) &&
                                (legacy_match || TurnsEqual(nt, ht));
  // Even an allowed rewrite is due only if it changes something: the branch holds events that are
  // not portable, or its turns differ from the native ones.
  const bool portable_repair =
      portable_rewrite && (!PortableConversationEvents(h_events) || !TurnsEqual(nt, ht));
  const bool repair_due = echo_only || portable_repair || edge_echoes || adjacent_echo;

  // With equal turns and no repair due, differences in other events, such as missing tool calls,
  // are not written.
  if (TurnsEqual(nt, ht) && !repair_due) return handled_nothing;

  bool legacy_repaired = false;
  if (h_full && !repair_due) {
    const bool legacy_cleanup = tcf::IsLegacyAssistantEchoCleanup(native, h_events);
    // A repaired list takes the place of native and nt for all later steps. It is dropped when it
    // leaves the branch's turns as they are, or when it would merely shorten them as a legacy echo
    // cleanup.
    if (auto repaired = tcf::RepairLegacyRetimestampedConversation(h_events, native)) {
      auto rt = VisibleTurnsOf(*repaired).Turns;
      if (rt.size() < ht.size() && legacy_cleanup && !edge_echoes) return handled_nothing;
      if (TurnsEqual(rt, ht)) return handled_nothing;
      native = std::move(*repaired);
      nt = std::move(rt);
      legacy_repaired = true;
    }
  }

  // The branch has exactly one turn more than the session and otherwise the same turns, as with A
  // B C against A B. For a trusted stamp that records a sanitized synthetic turn, the shorter
  // native list wins.
  const bool synthetic_dropped = ref.SanitizedSyntheticTurn && trusted &&
                                 ht.size() == nt.size() + 1 && TextTurnsPrefixOrEqual(nt, ht);
  if (adjacent_unproven) return handled_nothing;

  const bool extends = ht.size() < nt.size() && TextTurnsPrefixOrEqual(ht, nt);
  const bool takes_native = synthetic_dropped || legacy_repaired || repair_due;
  if (extends && !takes_native) {
    // Longer, but the added turns only repeat what the branch already holds.
    if (TextTurnsOnlyReplayCurrent(ht, nt)) return handled_nothing;
  } else if (!takes_native) {
    // Neither an extension nor a repair. Unless the stamp proves a stale continuation, the session
    // is ignored, so it cannot roll the branch back.
    auto merged = MergeStaleMaterializedContinuation(h_events, native, ref);
    if (!merged) return handled_nothing;
    native = std::move(*merged);
  }

  // A repair replaces the projection, so it must land on exactly the head it was computed from.
  const bool inspected_head_must_be_current =
      on_main && h_full && takes_native && !ConversationEventsPrefix(h_events, native);

  // The result is checked after the append decision, so an error from that decision is reported
  // first. A failed encoding still ends the merge when delta bytes were chosen.
  auto encoded = encode(native);
  base::RawJSON bytes = encoded ? *encoded : base::RawJSON{};
  // The conversation the branch should fold to after the append, kept for the fold cache.
  tcf::ConversationPayload after;
  after.Format = tcf::kFormatConversationV1;
  after.Attachments = h.Attachments;
  bool payload_full = true;
  if (h_full) {
    AppendDecision d = CanonicalConversationAppendPayloadWithTail(h_events, native);
    if (d.Err) return std::unexpected(d.Err);
    // The event carries the decided payload alone, while the expected fold is the old events
    // followed by the tail.
    if (d.Decided && !d.Payload.empty()) {
      bytes = std::move(d.Payload);
      after.Events = h_events;
      after.Events.insert(after.Events.end(), d.Tail.begin(), d.Tail.end());
      payload_full = false;
    }
  }
  if (!encoded) return std::unexpected(encoded.error());
  if (payload_full) after.Events = native;
  // The encoder takes events without attachments, so a full payload that replaces an
  // attachment-bearing projection is encoded again to carry them over.
  if (payload_full && h_full && !h.Attachments.empty()) {
    tcf::ConversationPayload with_attachments;
    with_attachments.Format = tcf::kFormatConversationV1;
    with_attachments.Events = native;
    with_attachments.Attachments = h.Attachments;
    auto full = tcf::EncodePayload(with_attachments);
    if (!full) return std::unexpected(full.error());
    bytes = std::move(*full);
  }

  auto parent = ParentHashForThreadRef(store, *record, ref);
  if (!parent) return std::unexpected(parent.error());
  if (inspected_head_must_be_current) {
    const tcf::Event& head = projected->Head;
    // A baseline head with an AlignedHead is compared by that value instead of its own hash. A
    // difference means main moved between the projection and the parent lookup, and the repair
    // must not land on it.
    const std::string inspected = head.Type == tcf::kEventTypeBaseline && !head.AlignedHead.empty()
                                      ? head.AlignedHead
                                      : head.Hash;
    if (*parent != inspected) {
      return std::unexpected(Errorf("{}: conversation repair inspected head {}, current head is {}",
                                    W(tcf::ErrParentHashMismatch), base::Quote(inspected),
                                    base::Quote(*parent)));
    }
  }

  tcf::Event event = NewAdapterEvent(ctx, prov, ref.ArtifactID, tcf::kEventTypeUpdate, ImportTime(),
                                     std::move(bytes), *parent);
  event.Branch = ref.BranchID;
  if (adjacent_echo) event.EventTags = {kTagLegacyAdjacentAssistantEchoRepair};
  // Copied now because the event is moved into the store call below, and the cache still needs its
  // ID afterwards.
  const std::string event_id = event.EventID;
  if (auto err = store.AppendEventWithMaterializedBranch(tcf::kKindConversation, prov.AgentName,
                                                         ref.BranchID, std::move(event))) {
    return std::unexpected(err);
  }
  // Done only after the append succeeded, and for main alone. The next reader of main can then
  // take the fold from the cache.
  if (on_main && !event_id.empty()) {
    tcf::PrimeMaterializedConversationAtHeadEvent(store, ref.ArtifactID, event_id, after);
  }
  return ThreadMerge{{ref.ArtifactID}, true};
}

base::Result<ThreadMerge> MergeConversationByThread(const base::Context& ctx, tcf::Store& store,
                                                    const std::string& thread_id,
                                                    ConversationEvents native,
                                                    const ConversationEncoder& encode,
                                                    const ProvenanceArgs& prov) {
  if (thread_id.empty()) return ThreadMerge{};
  // Just the thread and main are set. With no turn count or hash given here, neither the untouched
  // check nor a stale merge has anything to prove.
  ThreadRef ref;
  ref.ArtifactID = thread_id;
  ref.BranchID = tcf::kMainBranch;
  return MergeConversationByThreadRef(ctx, store, native, encode, prov, ref);
}

bool WouldRevertThreadRef(const tcf::Store& store, TextTurns nt, const ThreadRef& stamp) {
  auto ref = NormalizeThreadRef(stamp);
  if (!ref) return false;
  if (!store.ReadArtifact(tcf::kKindConversation, ref->ArtifactID)) return false;
  // Main is projected like any other branch here, because nothing is written and no head event has
  // to be compared.
  auto projected = ProjectBranch(store, ref->ArtifactID, ref->BranchID, false);
  if (!projected || !projected->Found) return false;
  const auto ht = TurnsOfPayload(projected->Payload);
  // A branch without readable turns has nothing that could be lost.
  if (ht.empty()) return false;
  // For a branch A B: session A is shorter and reverts, A X C changes a turn and reverts, A B is
  // the same and does not. A B C reverts only if its added turn merely replays one the branch
  // holds.
  if (nt.size() < ht.size()) return true;
  if (!TextTurnsPrefixOrEqual(ht, nt)) return true;
  if (nt.size() == ht.size()) return false;
  return TextTurnsOnlyReplayCurrent(ht, nt);
}

}  // namespace torvelin::adapter
