// The store-level conversation operations: the tail window, the current fold of a conversation's
// main branch, and the per-Store cache of recent folds.
//
// The cache holds at most kConversationCacheCapacity folds keyed by artifact id. An entry is
// never invalidated explicitly: it is used only while the artifact record's headEventHash equals
// the entry's head hash, so an append, a restore or another process's write makes it miss until
// it is replaced or aged out. Nothing of it is written to disk.

#include <algorithm>
#include <utility>

#include "internal/base/text.h"
#include "internal/tcf/event_hash.h"
#include "internal/tcf/store.h"

namespace torvelin::tcf {
namespace {

// Whether a window ends (going backwards) at this main-branch event: a full state, that is a
// payload-bearing event whose payload is present, not null and not a delta. An event with an
// empty or null payload stays in the window without ending it, whatever its type. A decoding
// error is returned as is.
base::Result<bool> StartsWindow(const Event& event) {
  if (!IsPayloadBearing(event) || !HasFullStatePayload(event.Payload)) return false;
  auto payload = DecodeConversationPayload(event);
  if (!payload) return std::unexpected(payload.error());
  return payload->Format != FormatConversationDeltaV1;
}

// The log's last event is the conversation's head: on main, and the record's head by its own
// hash or, for a baseline, by the head it aligns to.
bool HeadRuleHolds(const FoundEvent& last, std::string_view record_head) {
  if (!last.found || !IsMainBranchEvent(last.event)) return false;
  if (last.event.Hash == record_head) return true;
  return last.event.Type == EventTypeBaseline && last.event.AlignedHead == record_head;
}

}  // namespace

base::Result<ConversationWindow> Store::conversationMaterializationWindow(
    std::string_view artifact_id) const {
  auto file = openRead(eventsRel(KindConversation, artifact_id));
  if (!file) {
    if (base::Is(file.error(), base::ErrNotExist)) return ConversationWindow{{}, true};
    return std::unexpected(
        base::Errorf("tcf: open conversation events: {}", base::W(file.error())));
  }
  auto info = file->Stat();
  if (!info) {
    return std::unexpected(
        base::Errorf("tcf: stat conversation events: {}", base::W(info.error())));
  }

  ConversationWindow window;
  std::int64_t end = info->size;
  while (true) {
    auto line = readPreviousNonEmptyLine(*file, end);
    if (!line) {
      return std::unexpected(
          base::Errorf("tcf: read conversation event window: {}", base::W(line.error())));
    }
    if (!line->found) break;  // the beginning of the log: the window stays incomplete
    end = line->next_end;

    Event event;
    if (base::Error err = base::DecodeJson(line->bytes, &event)) {
      return std::unexpected(
          base::Errorf("tcf: parse conversation event window: {}", base::W(err)));
    }
    if (!IsMainBranchEvent(event)) continue;
    const bool redaction = event.Type == EventTypeRedaction;
    auto starts = redaction ? base::Result<bool>(true) : StartsWindow(event);
    if (!starts) return std::unexpected(starts.error());
    window.events.push_back(std::move(event));
    if (*starts) {
      window.complete = true;
      break;
    }
  }
  std::reverse(window.events.begin(), window.events.end());
  return window;
}

base::Result<ConversationHead> Store::MaterializedConversationHeadFromStore(
    std::string_view artifact_id) const {
  auto record = ReadArtifact(KindConversation, artifact_id);
  if (record && !record->HeadEventHash.empty()) {
    if (auto hit = cachedMaterializedConversation(artifact_id, record->HeadEventHash)) {
      return std::move(*hit);
    }
  }

  TV_ASSIGN_OR_RETURN(ConversationWindow window, conversationMaterializationWindow(artifact_id));
  std::vector<Event> events;
  if (window.complete) {
    events = std::move(window.events);
  } else {
    // No full state in the active log: the whole history, compacted archive included.
    TV_ASSIGN_OR_RETURN(std::vector<Event> all,
                        ReadEventsIncludingCompacted(KindConversation, artifact_id));
    for (Event& e : all) {
      if (IsMainBranchEvent(e)) events.push_back(std::move(e));
    }
  }

  TV_ASSIGN_OR_RETURN(FoldedConversation folded, MaterializedConversationPayload(events));
  if (!folded.found) return ConversationHead{};
  ConversationHead out{std::move(folded.payload), std::move(events.back()), true};
  if (record && record->HeadEventHash == out.head.Hash) {
    cacheMaterializedConversation(artifact_id, record->HeadEventHash, out.head, out.payload);
  }
  return out;
}

base::Result<FoldedConversation> Store::MaterializedConversationPayloadFromStore(
    std::string_view artifact_id) const {
  TV_ASSIGN_OR_RETURN(ConversationHead head, MaterializedConversationHeadFromStore(artifact_id));
  return FoldedConversation{std::move(head.payload), head.found};
}

void Store::PrimeMaterializedConversation(std::string_view artifact_id,
                                          const ConversationPayload& payload) const {
  primeConversationCache(artifact_id, "", payload);
}

void Store::PrimeMaterializedConversationAtHeadEvent(std::string_view artifact_id,
                                                     std::string_view head_event_id,
                                                     const ConversationPayload& payload) const {
  if (head_event_id.empty()) return;
  primeConversationCache(artifact_id, head_event_id, payload);
}

void Store::primeConversationCache(std::string_view artifact_id, std::string_view head_event_id,
                                   const ConversationPayload& payload) const {
  // Deltas and opaque states are never primed: only a full state stands on its own.
  if (artifact_id.empty() || payload.Format != FormatConversationV1) return;
  auto record = ReadArtifact(KindConversation, artifact_id);
  if (!record || record->HeadEventHash.empty()) return;
  auto last = LastEvent(KindConversation, artifact_id);
  if (!last || !HeadRuleHolds(*last, record->HeadEventHash)) return;
  if (!head_event_id.empty() && last->event.EventID != head_event_id) return;
  cacheMaterializedConversation(artifact_id, record->HeadEventHash, last->event, payload);
}

base::Result<FoldedConversation> Store::ValidatedCachedMaterializedConversationPayload(
    std::string_view artifact_id) const {
  TV_ASSIGN_OR_RETURN(Artifact record, ReadArtifact(KindConversation, artifact_id));
  if (record.HeadEventHash.empty()) return FoldedConversation{};
  auto hit = cachedMaterializedConversation(artifact_id, record.HeadEventHash);
  if (!hit) return FoldedConversation{};
  TV_ASSIGN_OR_RETURN(FoundEvent last, LastEvent(KindConversation, artifact_id));
  if (!HeadRuleHolds(last, record.HeadEventHash) || hit->head.Hash != last.event.Hash) {
    return FoldedConversation{};
  }
  // The line may have been changed under its stored hash: trust it only when it recomputes.
  TV_ASSIGN_OR_RETURN(std::string recomputed, ComputeHash(last.event));
  if (recomputed != last.event.Hash) {
    return std::unexpected(
        base::Errorf("tcf: cached conversation head {} hash {} does not match recomputed {}",
                     last.event.EventID, base::Quote(last.event.Hash), base::Quote(recomputed)));
  }
  return FoldedConversation{std::move(hit->payload), true};
}

std::optional<ConversationHead> Store::cachedMaterializedConversation(
    std::string_view artifact_id, std::string_view head_hash) const {
  std::shared_ptr<const Event> head;
  std::shared_ptr<const ConversationPayload> payload;
  {
    std::lock_guard lock(conversationCacheMu_);
    auto it = conversationCache_.find(std::string(artifact_id));
    if (it == conversationCache_.end() || it->second.headHash != head_hash) return std::nullopt;
    it->second.tick = ++conversationCacheClock_;
    head = it->second.head;
    payload = it->second.payload;
  }
  // The caller's own copies: changing them leaves the cached fold as it is.
  return ConversationHead{*payload, *head, true};
}

void Store::cacheMaterializedConversation(std::string_view artifact_id, std::string_view head_hash,
                                          const Event& head,
                                          const ConversationPayload& payload) const {
  if (artifact_id.empty() || head_hash.empty()) return;
  // Copy outside the lock: a long conversation's lists are the expensive part.
  conversationCacheEntry entry{std::string(head_hash), std::make_shared<const Event>(head),
                               std::make_shared<const ConversationPayload>(payload), 0};
  std::lock_guard lock(conversationCacheMu_);
  entry.tick = ++conversationCacheClock_;
  conversationCache_.insert_or_assign(std::string(artifact_id), std::move(entry));
  while (conversationCache_.size() > kConversationCacheCapacity) {
    auto oldest = std::min_element(
        conversationCache_.begin(), conversationCache_.end(),
        [](const auto& x, const auto& y) { return x.second.tick < y.second.tick; });
    conversationCache_.erase(oldest);
  }
}

}  // namespace torvelin::tcf
