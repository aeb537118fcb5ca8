/*
 * Marks old attachments of a conversation as evicted by appending its current state again with
 * markers added. Planning gathers the last mention of each hash from the active log, then walks
 * the materialized conversation and uses those mentions to decide which attachments to mark.
 * Applying turns the plan into an update event tied to the head seen at the start of planning, so
 * the plan holds only while that head is current.
 */
#include "internal/retention/eviction.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/retention/prune.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/records.h"

namespace torvelin::retention {
namespace {

using base::Errorf;
using base::W;

// The head an append on main is checked against.
std::string MainHead(const tcf::Artifact& record) {
  // A missing or empty "main" entry falls back to the record's own head hash.
  auto it = record.BranchHeads.find("main");
  if (it != record.BranchHeads.end() && !it->second.empty()) return it->second;
  return record.HeadEventHash;
}

// A content hash's last mention in the active log.
struct SlotState {
  // Empty when the last mention was unmarked, even if an earlier one had a marker.
  std::optional<tcf::EvictedInfo> Evicted;
  base::Time Ts;
};

}  // namespace

base::Result<EvictPlan> PlanEvictAttachments(const base::Context& ctx, const tcf::Store& store,
                                             std::string_view kind, std::string_view artifact_id,
                                             base::Duration min_age, std::string_view reason,
                                             base::Clock& clock) {
  TV_TRY(ctx.Err());
  auto record = store.ReadArtifact(kind, artifact_id);
  if (!record) return std::unexpected(Errorf("retention: read artifact: {}", W(record.error())));
  if (IsPinned(store, *record)) return EvictPlan{};
  // Read before the log and the fold: if anything is appended after this point, the eviction
  // event's parent is no longer the head and its append is refused.
  const std::string parent = MainHead(*record);

  auto events = store.ReadEvents(kind, artifact_id);
  if (!events) return std::unexpected(Errorf("retention: read events: {}", W(events.error())));

  // With a minimum age of 30 days and a clock at 31 March 12:00, the cutoff is 1 March 12:00. A
  // mention at exactly that moment is not before it, so the attachment stays.
  const base::Time cutoff = clock.Now().UTC().Add(-min_age);
  const base::Time evicted_at = clock.Now().UTC();

  std::unordered_map<std::string, SlotState> slots;
  for (const tcf::Event& event : *events) {
    if (!tcf::IsPayloadBearing(event)) continue;
    auto payload = tcf::DecodeConversationPayload(event);
    if (!payload) continue;
    for (tcf::Attachment& a : payload->Attachments) {
      if (a.ContentHash.empty()) continue;
      // The whole slot is replaced, so a later unmarked mention clears an earlier marker and also
      // restarts the age. Within one payload the last attachment with the hash wins.
      slots[a.ContentHash] = SlotState{std::move(a.Evicted), event.Timestamp};
    }
  }
  // The kind is tested only after the reads, so a missing artifact or unreadable log of another
  // kind still reports its error.
  if (slots.empty() || kind != tcf::kKindConversation) return EvictPlan{};

  // Markers to reuse, by hash. It starts with those found in the log and grows as the loop below
  // evicts more.
  std::unordered_map<std::string, tcf::EvictedInfo> known;
  for (const auto& [hash, slot] : slots) {
    if (slot.Evicted) known.emplace(hash, *slot.Evicted);
  }

  auto head = MaterializedConversationHeadFromStore(store, artifact_id);
  if (!head) {
    return std::unexpected(Errorf("retention: materialize conversation: {}", W(head.error())));
  }
  if (!head->Found) return EvictPlan{};

  tcf::ConversationPayload& fold = head->Payload;
  EvictEvent planned;
  for (tcf::Attachment& a : fold.Attachments) {
    // Existing markers keep their original time and reason, and an attachment without a hash has
    // no mention to be judged by.
    if (a.IsEvicted() || a.ContentHash.empty()) continue;
    if (auto it = known.find(a.ContentHash); it != known.end()) {
      a.Evicted = it->second;  // already evicted elsewhere: the same marker, not a new eviction
      a.Data.clear();
      continue;
    }
    auto slot = slots.find(a.ContentHash);
    // Content never mentioned in the active log, or mentioned again since the cutoff, stays.
    if (slot == slots.end() || !slot->second.Ts.Before(cutoff)) continue;
    a.Evicted = tcf::EvictedInfo{evicted_at, std::string(reason), a.Bytes, a.ContentHash};
    // Inline content is dropped too, otherwise the restated payload would store again what is
    // being evicted.
    a.Data.clear();
    // Recording the marker sends a second attachment with the same hash through the reuse branch
    // above. Two attachments sharing one 20-byte content therefore count as 1 attachment and 20
    // bytes, not 2 and 40.
    known.emplace(a.ContentHash, *a.Evicted);
    ++planned.AttachmentsEvicted;
    planned.BytesReclaimable += a.Bytes;
  }
  // Copied markers alone do not justify an event, so in that case the edited fold is discarded.
  if (planned.AttachmentsEvicted == 0) return EvictPlan{};

  auto encoded = tcf::EncodePayload(fold);
  if (!encoded) {
    return std::unexpected(Errorf("retention: encode evicted payload: {}", W(encoded.error())));
  }
  planned.Timestamp = evicted_at;
  planned.Payload = std::move(*encoded);
  planned.ParentHash = parent;
  EvictPlan plan;
  plan.Attachments = planned.AttachmentsEvicted;
  plan.Bytes = planned.BytesReclaimable;
  plan.Events.push_back(std::move(planned));
  return plan;
}

EvictResult EvictAttachments(const base::Context& ctx, tcf::Store& store,
                             const blobstore::Store& /*blobs*/, std::string_view kind,
                             std::string_view artifact_id, base::Duration min_age,
                             std::string_view reason, base::Clock& clock) {
  auto plan = PlanEvictAttachments(ctx, store, kind, artifact_id, min_age, reason, clock);
  // Planning errors already carry their prefix, so they are passed on without another.
  if (!plan) return {0, plan.error()};
  EvictResult result;
  for (EvictEvent& planned : plan->Events) {
    tcf::Event ev;
    ev.EventID = tcf::NewID();
    ev.ArtifactID = std::string(artifact_id);
    ev.Type = tcf::kEventTypeUpdate;
    // Reusing the planned time keeps the event and its new markers in agreement.
    ev.Timestamp = planned.Timestamp;
    ev.Payload = std::move(planned.Payload);
    ev.ParentHash = planned.ParentHash;
    if (base::Error err = store.AppendEvent(kind, std::move(ev))) {
      result.Err = Errorf("retention: append eviction event: {}", W(err));
      return result;
    }
    // Counted only after the append succeeded, so a refused append does not report its attachments
    // as evicted.
    result.Evicted += planned.AttachmentsEvicted;
  }
  return result;
}

}  // namespace torvelin::retention
