/*
 * Replaces a run of leftover events in a stored conversation by its sanitised form, without
 * editing earlier log entries. The repair finds the conversation by its source path, folds its
 * head, computes the new projection with the sequence helpers and appends it as a full state. The
 * head that was folded is carried along to the append, so the new event is parented on the state
 * the projection was computed from.
 */
#include "internal/adapter/conversation_repair.h"

#include "internal/base/paths.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/conversation/conversation_cache.h"

namespace torvelin::adapter {
namespace {

using base::Errorf;
using base::W;

}  // namespace

// Greedy single pass: next moves on whenever the current event matches the one awaited. For run
// {a, c} in list {a, b, c} it goes 0, 1, 1, 2 and the result is true. An empty run is a
// subsequence of anything.
bool ConversationEventsSubsequence(ConversationEvents run, ConversationEvents list) {
  if (list.size() < run.size()) return false;
  std::size_t next = 0;
  for (const auto& e : list) {
    if (next < run.size() && ConversationEventEquivalent(e, run[next])) ++next;
  }
  return next == run.size();
}

std::ptrdiff_t ConversationEventSequenceIndex(ConversationEvents list, ConversationEvents run) {
  if (run.empty() || run.size() > list.size()) return -1;
  for (std::size_t i = 0; i + run.size() <= list.size(); ++i) {
    // Comparing the two ends first rejects most positions before the full comparison of the run.
    if (ConversationEventEquivalent(list[i], run.front()) &&
        ConversationEventEquivalent(list[i + run.size() - 1], run.back()) &&
        ConversationEventsEqual(list.subspan(i, run.size()), run)) {
      return static_cast<std::ptrdiff_t>(i);
    }
  }
  return -1;
}

std::optional<std::vector<tcf::ConversationEvent>> SanitizedConversationProjection(
    ConversationEvents current, ConversationEvents dirty, ConversationEvents clean) {
  // Clean must be strictly shorter, so a repair removes events and, being a subsequence, cannot
  // bring in new ones. An empty clean passes and deletes the run.
  if (current.empty() || dirty.empty() || clean.size() >= dirty.size() ||
      !ConversationEventsSubsequence(clean, dirty)) {
    return std::nullopt;
  }
  std::vector<tcf::ConversationEvent> out;
  // A complete occurrence wins over a cut-off one, and just the first occurrence is replaced.
  const std::ptrdiff_t at = ConversationEventSequenceIndex(current, dirty);
  if (at >= 0) {
    const auto pos = static_cast<std::size_t>(at);
    out.assign(current.begin(), current.begin() + at);
    out.insert(out.end(), clean.begin(), clean.end());
    out.insert(out.end(), current.begin() + static_cast<std::ptrdiff_t>(pos + dirty.size()),
               current.end());
    return out;
  }
  // current ends with dirty's beginning: the residue was cut off by the end of the projection.
  const std::size_t first = current.size() > dirty.size() ? current.size() - dirty.size() : 0;
  // Tries the longest possible tail first. With current {q, reply, echo} and dirty {reply, echo,
  // residue}, first is 0; i = 0 fails on q, i = 1 gives n = 2 and matches, so the result is q
  // followed by clean. Starting at first keeps n within dirty.size(), which the subspan needs.
  for (std::size_t i = first; i < current.size(); ++i) {
    const std::size_t n = current.size() - i;
    if (ConversationEventEquivalent(current[i], dirty.front()) &&
        ConversationEventsEqual(current.subspan(i), dirty.subspan(0, n))) {
      out.assign(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(i));
      out.insert(out.end(), clean.begin(), clean.end());
      return out;
    }
  }
  return std::nullopt;
}

ProjectionRepair RepairCanonicalConversationProjection(const base::Context& ctx, tcf::Store& store,
                                                       const std::string& path,
                                                       ConversationEvents dirty,
                                                       const ProvenanceArgs& prov,
                                                       ConversationEvents clean) {
  ProjectionRepair out;
  if (ctx.Done()) {
    out.Err = Errorf("adapter: repair conversation projection cancelled: {}", W(ctx.Err()));
    return out;
  }
  auto abs = base::filepath::Abs(path);
  if (!abs) {
    out.Err = Errorf("adapter: resolve repair path: {}", W(abs.error()));
    return out;
  }
  auto found = store.FindBySourcePath(tcf::kKindConversation, *abs);
  if (!found) {
    out.Err = found.error();
    return out;
  }
  // No conversation for this path: the default result, not repaired and without an error.
  if (!*found) return out;
  const std::string id = (*found)->ArtifactID;
  auto head = tcf::MaterializedConversationHeadFromStore(store, id);
  if (!head) {
    out.Err = head.error();
    return out;
  }
  if (!head->Found || head->Payload.Format != tcf::kFormatConversationV1) return out;
  auto repaired = SanitizedConversationProjection(head->Payload.Events, dirty, clean);
  if (!repaired) return out;
  // Set before the append, so a failed replacement still tells the caller that a repair applied.
  out.Repaired = true;
  // Reached when the tail match replaces events by themselves: {q, reply} with dirty {reply, echo}
  // and clean {reply} yields {q, reply} again. Appending would add an event that changes nothing.
  if (ConversationEventsEqual(*repaired, head->Payload.Events)) {
    out.IDs = {id};
    return out;
  }
  ConversationHeadRecord record{prov, head->Head, head->Payload.Attachments};
  auto ids = ReplaceCanonicalConversationProjectionAtHead(ctx, store, id, *repaired, record);
  if (!ids) {
    out.Err = ids.error();
    return out;
  }
  out.IDs = std::move(*ids);
  return out;
}

base::Result<std::vector<std::string>> ReplaceCanonicalConversationProjectionAtHead(
    const base::Context& ctx, tcf::Store& store, const std::string& artifact_id,
    ConversationEvents events, const ConversationHeadRecord& head) {
  tcf::ConversationPayload projection;
  projection.Format = tcf::kFormatConversationV1;
  projection.Events.assign(events.begin(), events.end());
  // The update is a full state, so the head's attachments have to be written into it again.
  projection.Attachments = head.Attachments;
  auto bytes = tcf::EncodePayload(projection);
  if (!bytes) return std::unexpected(bytes.error());
  // A baseline with an aligned head is passed over in favour of that head's hash; any other head
  // is the parent itself.
  const std::string parent =
      head.Head.Type == tcf::kEventTypeBaseline && !head.Head.AlignedHead.empty()
          ? head.Head.AlignedHead
          : head.Head.Hash;
  tcf::Event event = NewAdapterEvent(ctx, head.Prov, artifact_id, tcf::kEventTypeUpdate,
                                     ImportTime(), std::move(*bytes), parent);
  event.Branch = tcf::kMainBranch;
  // Copied now because the event is moved into the store below.
  const std::string event_id = event.EventID;
  if (auto err = store.AppendEvent(tcf::kKindConversation, std::move(event))) {
    return std::unexpected(err);
  }
  // Runs after the append succeeded, so the cache is not primed with a state the log refused.
  if (!event_id.empty()) {
    tcf::PrimeMaterializedConversationAtHeadEvent(store, artifact_id, event_id, projection);
  }
  return std::vector<std::string>{artifact_id};
}

}  // namespace torvelin::adapter
