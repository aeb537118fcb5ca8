// The store-level conversation operations: the tail window, the current fold of a conversation's
// main branch, and the per-Store cache of recent folds.
//
// The cache holds at most ConversationCache::kCapacity folds keyed by artifact id. An entry is
// never invalidated explicitly: it is used only while the artifact record's headEventHash equals
// the entry's head hash, so an append, a restore or another process's write makes it miss until
// it is replaced or aged out. Nothing of it is written to disk.

#include "internal/tcf/conversation/conversation_cache.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/tcf/core/event_hash.h"

namespace torvelin::tcf {
namespace {

// The folds of one store, attached to it (Store::Attached).
class ConversationCache {
 public:
  static constexpr std::size_t kCapacity = 8;
  static constexpr std::uint64_t kColdKeptUses = 4;

  // The cached fold itself, shared and read-only.
  std::optional<SharedConversationHead> FindShared(std::string_view artifact_id,
                                                   std::string_view head_hash);
  void Put(std::string_view artifact_id, std::string_view head_hash, const Event& head,
           ConversationPayload payload);
  // bytes: ConversationEventsRetainedBytes of the fold's events when the caller knows it (-1:
  // counted here, a pass over the whole conversation).
  void PutShared(std::string_view artifact_id, std::string_view head_hash,
                 const SharedConversationHead& fold, std::int64_t bytes = -1);
  // The artifact's cached fold whatever head it belongs to, taken out of the cache; its payload
  // is writable when nobody else holds it (writable is then set), else a copy is made by the
  // caller when needed. nullopt when nothing is cached.
  struct Taken {
    std::shared_ptr<const Event> Head;
    std::shared_ptr<const ConversationPayload> Payload;
    bool Writable = false;
    std::int64_t Bytes = 0;  // the entry's ConversationEventsRetainedBytes
  };
  std::optional<Taken> TakeAny(std::string_view artifact_id);
  // Folds stored once and not used since the last call go, with no exemption: those of the last
  // few lookups and the one stored last go too once the conversations are quiet, so that an idle
  // daemon does not hold the folds its last imports read (the next reader folds from the store).
  void ReleaseQuiet();
  // The artifact's fold goes when it is longer than the cold budget.
  void ReleaseLong(std::string_view artifact_id);

 private:
  struct Entry {
    std::string HeadHash;  // the record's headEventHash the fold belongs to
    // The log's last main-branch event when the fold was made, and the fold. Immutable once
    // stored, so that a hit copies them after releasing the mutex. The payload object itself is
    // made non-const (held through a const pointer) so that TakeAny may hand the sole holder a
    // writable fold to extend in place.
    std::shared_ptr<const Event> Head;
    std::shared_ptr<const ConversationPayload> Payload;
    std::uint64_t Tick = 0;  // clock value of the last store or hit
    std::int64_t HeadPayloadBytes = 0;
    std::int64_t Bytes = 0;  // ConversationEventsRetainedBytes of the fold's events
    bool Cold = false;       // stored once: no later head of the conversation came since
  };
  // Drops the least recently used folds over the budgets but the one stored last; mu_ held.
  void EvictLocked(std::uint64_t keep_tick);
  // Guards the members below; held for one lookup or one store, never across file reads.
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_set<std::string> taken_;         // artifacts whose fold TakeAny handed out
  std::unordered_set<std::string> evicted_cold_;  // artifacts whose fold the cold budget evicted
  std::uint64_t clock_ = 0;                       // advanced on every store and hit
  std::uint64_t quiet_since_ = 0;                 // clock_ at the last ReleaseQuiet
};

ConversationCache& CacheOf(const Store& store) { return store.Attached<ConversationCache>(); }

// The payload of a main-branch event that can end a window (going backwards): a payload-bearing
// event whose payload is present and not null; nullopt for every other event, which stays in the
// window without ending it. The window ends at it unless the payload is a delta. A decoding error
// is returned as is.
base::Result<std::optional<ConversationPayload>> WindowPayload(const Event& event) {
  if (!IsPayloadBearing(event) || !HasFullStatePayload(event.Payload)) return std::nullopt;
  auto payload = DecodeConversationPayload(event);
  if (!payload) return std::unexpected(payload.error());
  return std::optional<ConversationPayload>(std::move(*payload));
}

// The log's last event is the conversation's head: on main, and the record's head by its own
// hash or, for a baseline, by the head it aligns to.
bool HeadRuleHolds(bool found, const Event& last, std::string_view record_head) {
  if (!found || !IsMainBranchEvent(last)) return false;
  if (last.Hash == record_head) return true;
  return last.Type == kEventTypeBaseline && last.AlignedHead == record_head;
}
bool HeadRuleHolds(const FoundEvent& last, std::string_view record_head) {
  return HeadRuleHolds(last.Found, last.Header, record_head);
}

// The fold and its head as the cache keeps them. payload_bytes: the head's payload length as
// stored, when its payload was let go already (-1: head.Payload is it).
SharedConversationHead MakeHead(std::shared_ptr<const ConversationPayload> fold, Event head,
                                std::int64_t payload_bytes = -1) {
  SharedConversationHead out;
  out.Found = true;
  out.HeadPayloadBytes =
      payload_bytes >= 0 ? payload_bytes : static_cast<std::int64_t>(head.Payload.Bytes.size());
  out.Payload = std::move(fold);
  // A long head payload is not held beside the fold it led to: readers of the cached head take
  // the fold (MaterializedConversation, which DecodeConversationPayload prefers), whether the
  // head's own payload was that state or a delta onto it (one long row).
  if (out.HeadPayloadBytes > Store::kLastEventPayloadMemoBytes) {
    // Swapped out, not assigned an empty one: assigning a short string keeps the long buffer.
    std::string().swap(head.Payload.Bytes);
    head.MaterializedConversation = out.Payload;
  }
  out.Head = std::make_shared<const Event>(std::move(head));
  return out;
}

}  // namespace

namespace {

// Walks the conversation's main branch from the log's end back to the newest full state or
// redaction, handing each main-branch event, newest first, to visit(event, payload), where
// payload is the decoded payload of an event that can end the window (see WindowPayload) and
// nullopt for any other. Returns whether the window is complete (it ended at such a state, or
// the log does not exist).
template <class Visit>
base::Result<bool> WalkWindow(const Store& store, std::string_view artifact_id, Visit&& visit) {
  auto file = store.OpenRead(EventsRel(kKindConversation, artifact_id));
  if (!file) {
    if (base::Is(file.error(), base::ErrNotExist)) return true;
    return std::unexpected(
        base::Errorf("tcf: open conversation events: {}", base::W(file.error())));
  }
  auto info = file->Stat();
  if (!info) {
    return std::unexpected(
        base::Errorf("tcf: stat conversation events: {}", base::W(info.error())));
  }

  BackwardLineReader lines(*file, info->Size);
  while (true) {
    auto line = lines.Previous();
    if (!line) {
      return std::unexpected(
          base::Errorf("tcf: read conversation event window: {}", base::W(line.error())));
    }
    if (!line->Found) return false;  // the beginning of the log: the window stays incomplete

    Event event;
    const base::Error parsed = base::DecodeJson(line->Bytes, &event);
    // The line goes before its payload is decoded: a long conversation's state is otherwise held
    // three times at once (the line, the event's payload, the fold).
    std::string().swap(line->Bytes);
    if (parsed) {
      return std::unexpected(
          base::Errorf("tcf: parse conversation event window: {}", base::W(parsed)));
    }
    if (!IsMainBranchEvent(event)) continue;
    if (event.Type == kEventTypeRedaction) {
      visit(std::move(event), std::optional<ConversationPayload>());
      return true;
    }
    TV_ASSIGN_OR_RETURN(std::optional<ConversationPayload> payload, WindowPayload(event));
    const bool starts = payload && payload->Format != kFormatConversationDeltaV1;
    visit(std::move(event), std::move(payload));
    if (starts) return true;
  }
}

// What the fold needs of one window event: a redaction resets, a payload-bearing event applies
// its decoded payload (or the error decoding it gave, returned when the fold reaches it).
struct FoldStep {
  bool Reset = false;
  base::Result<ConversationPayload> Payload;
};

}  // namespace

base::Result<ConversationWindow> ConversationMaterializationWindow(const Store& store,
                                                                   std::string_view artifact_id) {
  ConversationWindow window;
  TV_ASSIGN_OR_RETURN(
      window.Complete,
      WalkWindow(store, artifact_id, [&](Event&& event, std::optional<ConversationPayload>&&) {
        window.Events.push_back(std::move(event));
      }));
  std::reverse(window.Events.begin(), window.Events.end());
  return window;
}

namespace {

// Lines walked back from the log's end looking for the cached head before giving up.
constexpr int kExtendLines = 256;
// The same for the events after a write's head (ConversationDeltasAfter): the rows of a burst that
// a held write waits out.
constexpr int kDeltaLines = 4096;

// Main-branch events newest first, with the decoded payloads of those that bear one.
using NewerEvents = std::vector<std::pair<Event, std::optional<ConversationPayload>>>;

// The main-branch events after the one whose own hash is after, newest first: found when, within
// the log's last max_lines lines, they chain from it to record_head and each is a delta or bears
// no payload (no full state, no redaction). The walk stops at the event whose parent is after,
// so that event's own line, which may be a long conversation's whole state, is never read.
// nullopt otherwise.
std::optional<NewerEvents> MainDeltasAfter(const Store& store, std::string_view artifact_id,
                                           std::string_view after, std::string_view record_head,
                                           int max_lines) {
  auto file = store.OpenRead(EventsRel(kKindConversation, artifact_id));
  if (!file) return std::nullopt;
  auto info = file->Stat();
  if (!info) return std::nullopt;
  BackwardLineReader lines(*file, info->Size);
  NewerEvents newer;
  bool reached = false;
  for (int i = 0; i < max_lines && !reached; ++i) {
    auto line = lines.Previous();
    if (!line || !line->Found) return std::nullopt;
    Event event;
    if (base::DecodeJson(line->Bytes, &event)) return std::nullopt;
    if (!IsMainBranchEvent(event)) continue;
    // Newest first, each main-branch event is the parent of the one collected before it.
    if (!newer.empty() && newer.back().first.ParentHash != event.Hash) return std::nullopt;
    if (event.Type == kEventTypeRedaction) return std::nullopt;
    std::optional<ConversationPayload> payload;
    if (IsPayloadBearing(event)) {
      auto p = DecodeConversationPayload(event);
      if (!p || p->Format != kFormatConversationDeltaV1) return std::nullopt;
      payload = std::move(*p);
    }
    reached = event.ParentHash == after;
    newer.emplace_back(std::move(event), std::move(payload));
  }
  if (!reached || newer.empty() || newer.front().first.Hash != record_head) return std::nullopt;
  return newer;
}

// The cached fold of an older head brought up to the record's head: the log's main-branch events
// after the cached head (within the last kExtendLines lines) are deltas or carry no payload, and
// are applied to the cached fold, in place when nobody else holds it. An appended row then costs
// the row, not a read and parse of the whole conversation. The walk stops at the main-branch
// event whose parent is the cached head, so the head's own line, which may be a full state of
// many megabytes, is never read again. nullopt when the cache cannot be extended (nothing cached,
// the head not found near the end, a broken main chain, a full state or redaction since): the
// caller folds from the log.
std::optional<SharedConversationHead> ExtendCachedFold(const Store& store,
                                                       std::string_view artifact_id,
                                                       std::string_view record_head,
                                                       std::int64_t* bytes) {
  *bytes = -1;
  auto taken = CacheOf(store).TakeAny(artifact_id);
  if (!taken) return std::nullopt;
  auto found = MainDeltasAfter(store, artifact_id, taken->Head->Hash, record_head, kExtendLines);
  if (!found) return std::nullopt;
  NewerEvents& newer = *found;

  if (taken->Writable && taken->Payload->Format == kFormatConversationV1) {
    // Ours alone: the deltas are appended to the cached fold itself, which keeps its identity
    // (SharedTextTurns then extracts the new events' turns only). The fold only ever grows at
    // its end here.
    auto& state = *std::const_pointer_cast<ConversationPayload>(taken->Payload);
    // The fold's size grows by the new events' alone: no pass over the whole conversation.
    std::int64_t grown = taken->Bytes;
    for (auto it = newer.rbegin(); it != newer.rend(); ++it) {
      if (!it->second) continue;
      grown += ConversationEventsRetainedBytes(it->second->Events);
      state.Events.insert(state.Events.end(), std::make_move_iterator(it->second->Events.begin()),
                          std::make_move_iterator(it->second->Events.end()));
      state.Attachments.insert(state.Attachments.end(),
                               std::make_move_iterator(it->second->Attachments.begin()),
                               std::make_move_iterator(it->second->Attachments.end()));
    }
    *bytes = grown;
    return MakeHead(std::move(taken->Payload), std::move(newer.front().first));
  }
  ConversationPayload state =
      taken->Writable ? std::move(*std::const_pointer_cast<ConversationPayload>(taken->Payload))
                      : *taken->Payload;
  taken->Payload.reset();
  ConversationFold fold;
  fold.Apply(std::move(state));
  for (auto it = newer.rbegin(); it != newer.rend(); ++it) {
    if (it->second) fold.Apply(std::move(*it->second));
  }
  FoldedConversation folded = std::move(fold).Take();
  if (!folded.Found) return std::nullopt;
  return MakeHead(std::make_shared<ConversationPayload>(std::move(folded.Payload)),
                  std::move(newer.front().first));
}

}  // namespace

namespace {

// The cached fold of the record's head, or one brought up to it; nullopt when neither serves.
std::optional<SharedConversationHead> CachedHead(const Store& store, std::string_view artifact_id,
                                                 const Artifact& record) {
  if (record.HeadEventHash.empty()) return std::nullopt;
  if (auto hit = CacheOf(store).FindShared(artifact_id, record.HeadEventHash)) return hit;
  std::int64_t bytes = -1;
  if (auto extended = ExtendCachedFold(store, artifact_id, record.HeadEventHash, &bytes)) {
    CacheOf(store).PutShared(artifact_id, record.HeadEventHash, *extended, bytes);
    return extended;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ConversationDeltas> ConversationDeltasAfter(const Store& store,
                                                          std::string_view artifact_id,
                                                          std::string_view known_head) {
  if (known_head.empty()) return std::nullopt;
  auto record = store.ReadArtifact(kKindConversation, artifact_id);
  if (!record || record->HeadEventHash.empty()) return std::nullopt;
  // The newest event from the store's memory of it: when it is the known one or bears more than a
  // delta, its line (maybe a long conversation's whole state) is not read.
  auto last = store.LastEventSummary(kKindConversation, artifact_id);
  if (!last || !last->Found || !IsMainBranchEvent(last->Header) ||
      last->Header.Hash != record->HeadEventHash) {
    return std::nullopt;
  }
  if (last->Header.Hash == known_head) return ConversationDeltas{std::move(last->Header), {}};
  if (last->PayloadBearing && last->Format != kFormatConversationDeltaV1) return std::nullopt;
  auto newer = MainDeltasAfter(store, artifact_id, known_head, record->HeadEventHash, kDeltaLines);
  if (!newer) return std::nullopt;
  ConversationDeltas out;
  for (auto it = newer->rbegin(); it != newer->rend(); ++it) {
    if (it->second) out.Deltas.push_back(std::move(*it->second));
  }
  out.Head = std::move(newer->front().first);
  return out;
}

base::Result<SharedConversationHead> CachedConversationHeadFromStore(const Store& store,
                                                                     std::string_view artifact_id) {
  TV_ASSIGN_OR_RETURN(Artifact record, store.ReadArtifact(kKindConversation, artifact_id));
  if (auto cached = CachedHead(store, artifact_id, record)) return std::move(*cached);
  return SharedConversationHead{};
}

base::Result<SharedConversationHead> SharedMaterializedConversationHeadFromStore(
    const Store& store, std::string_view artifact_id) {
  auto record = store.ReadArtifact(kKindConversation, artifact_id);
  if (record) {
    if (auto cached = CachedHead(store, artifact_id, *record)) return std::move(*cached);
  }

  // The window is kept as fold steps, newest first, with the payloads the walk decoded: no
  // payload is decoded twice, and of the events only the newest (the head) is kept whole.
  std::optional<Event> head;
  std::int64_t head_payload_bytes = -1;  // set once the head's long payload is let go
  std::vector<FoldStep> steps;
  TV_ASSIGN_OR_RETURN(
      bool complete,
      WalkWindow(store, artifact_id,
                 [&](Event&& event, std::optional<ConversationPayload>&& payload) {
                   if (!head && payload &&
                       static_cast<std::int64_t>(event.Payload.Bytes.size()) >
                           Store::kLastEventPayloadMemoBytes) {
                     // Decoded already, and kept without it once folded (MakeHead): not held
                     // beside the fold while the fold is built.
                     head_payload_bytes = static_cast<std::int64_t>(event.Payload.Bytes.size());
                     std::string().swap(event.Payload.Bytes);
                   }
                   if (event.Type == kEventTypeRedaction) {
                     steps.push_back(FoldStep{true, ConversationPayload{}});
                   } else if (payload) {
                     steps.push_back(FoldStep{false, std::move(*payload)});
                   } else if (IsPayloadBearing(event)) {
                     // A create, update or resolution with an empty or null payload.
                     steps.push_back(FoldStep{false, DecodeConversationPayload(event)});
                   }
                   if (!head) head = std::move(event);
                 }));
  FoldedConversation folded;
  if (complete) {
    ConversationFold fold;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (it->Reset) {
        fold.Reset();
        continue;
      }
      if (!it->Payload) return std::unexpected(it->Payload.error());
      fold.Apply(std::move(*it->Payload));
    }
    steps.clear();
    folded = std::move(fold).Take();
  } else {
    // No full state in the active log: the whole history, compacted archive included.
    TV_ASSIGN_OR_RETURN(std::vector<Event> all,
                        store.ReadEventsIncludingCompacted(kKindConversation, artifact_id));
    std::vector<Event> events;
    for (Event& e : all) {
      if (IsMainBranchEvent(e)) events.push_back(std::move(e));
    }
    TV_ASSIGN_OR_RETURN(folded, MaterializedConversationPayload(events));
    head.reset();
    head_payload_bytes = -1;
    if (!events.empty()) head = std::move(events.back());
  }

  if (!folded.Found) return SharedConversationHead{};
  SharedConversationHead out =
      MakeHead(std::make_shared<ConversationPayload>(std::move(folded.Payload)), std::move(*head),
               head_payload_bytes);
  if (record && record->HeadEventHash == out.Head->Hash) {
    CacheOf(store).PutShared(artifact_id, record->HeadEventHash, out);
  }
  return out;
}

base::Result<ConversationHead> MaterializedConversationHeadFromStore(const Store& store,
                                                                     std::string_view artifact_id) {
  TV_ASSIGN_OR_RETURN(SharedConversationHead shared,
                      SharedMaterializedConversationHeadFromStore(store, artifact_id));
  if (!shared.Found) return ConversationHead{};
  // The caller's own copies: changing them leaves the cached fold as it is.
  return ConversationHead{*shared.Payload, *shared.Head, true};
}

base::Result<FoldedConversation> MaterializedConversationPayloadFromStore(
    const Store& store, std::string_view artifact_id) {
  TV_ASSIGN_OR_RETURN(ConversationHead head,
                      MaterializedConversationHeadFromStore(store, artifact_id));
  return FoldedConversation{std::move(head.Payload), head.Found};
}

namespace {

void PrimeConversationCache(const Store& store, std::string_view artifact_id,
                            std::string_view head_event_id, ConversationPayload payload) {
  // Deltas and opaque states are never primed: only a full state stands on its own.
  if (artifact_id.empty() || payload.Format != kFormatConversationV1) return;
  auto record = store.ReadArtifact(kKindConversation, artifact_id);
  if (!record || record->HeadEventHash.empty()) return;
  // The head is checked on its summary: a long state's line is not read back for it.
  auto sum = store.LastEventSummary(kKindConversation, artifact_id);
  if (!sum || !HeadRuleHolds(sum->Found, sum->Header, record->HeadEventHash)) return;
  if (!head_event_id.empty() && sum->Header.EventID != head_event_id) return;
  if (sum->PayloadBytes > Store::kLastEventPayloadMemoBytes) {
    // Kept lean (see MakeHead): only when the head's own payload is the state given.
    if (!sum->FullState || sum->Format != std::optional<std::string>(kFormatConversationV1)) return;
    auto fold = std::make_shared<ConversationPayload>(std::move(payload));
    auto head = std::make_shared<Event>(std::move(sum->Header));
    head->MaterializedConversation = fold;
    SharedConversationHead lean{fold, std::move(head), true, sum->PayloadBytes};
    CacheOf(store).PutShared(artifact_id, record->HeadEventHash, lean);
    return;
  }
  auto last = store.LastEvent(kKindConversation, artifact_id);
  if (!last || !HeadRuleHolds(*last, record->HeadEventHash)) return;
  if (!head_event_id.empty() && last->Header.EventID != head_event_id) return;
  CacheOf(store).Put(artifact_id, record->HeadEventHash, last->Header, std::move(payload));
}

}  // namespace

std::int64_t ConversationEventsRetainedBytes(std::span<const ConversationEvent> events) {
  auto len = [](const std::string& s) { return static_cast<std::int64_t>(s.size()); };
  std::int64_t n = static_cast<std::int64_t>(sizeof(ConversationEvent) * events.size());
  for (const ConversationEvent& e : events) {
    n += len(e.Role) + len(e.Type) + len(e.CallID) + len(e.ToolName) + len(e.BranchID) +
         len(e.SourceEventID) + len(e.SnapshotState) + len(e.Input.Bytes) +
         len(e.NativeExtras.Bytes);
    n += static_cast<std::int64_t>(sizeof(ContentBlock) * e.Content.size());
    for (const ContentBlock& b : e.Content) n += len(b.Text) + len(b.Type) + len(b.Data);
    n +=
        static_cast<std::int64_t>(sizeof(std::string) * (e.Tags.size() + e.MergedBranchIDs.size()));
    for (const std::string& t : e.Tags) n += len(t);
    for (const std::string& t : e.MergedBranchIDs) n += len(t);
  }
  return n;
}

void ReleaseQuietConversationFolds(const Store& store) { CacheOf(store).ReleaseQuiet(); }

void ReleaseLongConversationFold(const Store& store, std::string_view artifact_id) {
  CacheOf(store).ReleaseLong(artifact_id);
}

void PrimeMaterializedConversation(const Store& store, std::string_view artifact_id,
                                   ConversationPayload payload) {
  PrimeConversationCache(store, artifact_id, "", std::move(payload));
}

void PrimeMaterializedConversationAtHeadEvent(const Store& store, std::string_view artifact_id,
                                              std::string_view head_event_id,
                                              ConversationPayload payload) {
  if (head_event_id.empty()) return;
  PrimeConversationCache(store, artifact_id, head_event_id, std::move(payload));
}

base::Result<FoldedConversation> ValidatedCachedMaterializedConversationPayload(
    const Store& store, std::string_view artifact_id) {
  TV_ASSIGN_OR_RETURN(Artifact record, store.ReadArtifact(kKindConversation, artifact_id));
  if (record.HeadEventHash.empty()) return FoldedConversation{};
  auto hit = CacheOf(store).FindShared(artifact_id, record.HeadEventHash);
  if (!hit) return FoldedConversation{};
  TV_ASSIGN_OR_RETURN(FoundEvent last, store.LastEvent(kKindConversation, artifact_id));
  if (!HeadRuleHolds(last, record.HeadEventHash) || hit->Head->Hash != last.Header.Hash) {
    return FoldedConversation{};
  }
  // The line may have been changed under its stored hash: trust it only when it recomputes.
  TV_ASSIGN_OR_RETURN(std::string recomputed, ComputeHash(last.Header));
  if (recomputed != last.Header.Hash) {
    return std::unexpected(
        base::Errorf("tcf: cached conversation head {} hash {} does not match recomputed {}",
                     last.Header.EventID, base::Quote(last.Header.Hash), base::Quote(recomputed)));
  }
  return FoldedConversation{*hit->Payload, true};
}

namespace {

std::optional<SharedConversationHead> ConversationCache::FindShared(std::string_view artifact_id,
                                                                    std::string_view head_hash) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(artifact_id));
  if (it == entries_.end() || it->second.HeadHash != head_hash) return std::nullopt;
  it->second.Tick = ++clock_;
  return SharedConversationHead{it->second.Payload, it->second.Head, true,
                                it->second.HeadPayloadBytes};
}

void ConversationCache::Put(std::string_view artifact_id, std::string_view head_hash,
                            const Event& head, ConversationPayload payload) {
  PutShared(artifact_id, head_hash,
            SharedConversationHead{std::make_shared<ConversationPayload>(std::move(payload)),
                                   std::make_shared<const Event>(head), true,
                                   static_cast<std::int64_t>(head.Payload.Bytes.size())});
}

std::optional<ConversationCache::Taken> ConversationCache::TakeAny(std::string_view artifact_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(artifact_id));
  if (it == entries_.end()) return std::nullopt;
  Taken out{std::move(it->second.Head), std::move(it->second.Payload), false, it->second.Bytes};
  entries_.erase(it);
  if (taken_.size() >= kCapacity) taken_.clear();  // folds taken and never stored back
  taken_.insert(std::string(artifact_id));
  // Under the mutex no one can take a new reference: a count of one is ours alone. A lean head
  // (MakeHead) that is ours alone holds the fold a second time.
  const bool lean_head_alone =
      out.Head && out.Head.use_count() == 1 && out.Head->MaterializedConversation == out.Payload;
  out.Writable = out.Payload.use_count() == (lean_head_alone ? 2 : 1);
  return out;
}

void ConversationCache::PutShared(std::string_view artifact_id, std::string_view head_hash,
                                  const SharedConversationHead& fold, std::int64_t bytes) {
  if (artifact_id.empty() || head_hash.empty()) return;
  if (bytes < 0) bytes = fold.Payload ? ConversationEventsRetainedBytes(fold.Payload->Events) : 0;
  Entry e{std::string(head_hash), fold.Head, fold.Payload, 0, fold.HeadPayloadBytes, bytes, true};
  std::string id(artifact_id);
  std::lock_guard lock(mu_);
  e.Tick = ++clock_;
  // A fold stored again (brought up to a new head, or taken out to be extended) is a live
  // conversation's.
  e.Cold = !entries_.contains(id) && taken_.erase(id) == 0 && evicted_cold_.erase(id) == 0;
  entries_.insert_or_assign(std::move(id), std::move(e));
  EvictLocked(clock_);
}

void ConversationCache::ReleaseQuiet() {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [this](const auto& entry) {
    return entry.second.Cold && entry.second.Tick <= quiet_since_;
  });
  quiet_since_ = clock_;
}

void ConversationCache::ReleaseLong(std::string_view artifact_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(artifact_id));
  if (it == entries_.end() || it->second.Bytes <= kColdFoldCacheBytes) return;
  // Stored again later, it is a live conversation's (as a fold the cold budget evicted).
  if (evicted_cold_.size() >= 64) evicted_cold_.clear();
  evicted_cold_.insert(it->first);
  entries_.erase(it);
}

void ConversationCache::EvictLocked(std::uint64_t keep_tick) {
  for (;;) {
    std::int64_t all = 0, cold = 0;
    for (const auto& [id, e] : entries_) {
      all += e.Bytes;
      if (e.Cold) cold += e.Bytes;
    }
    const bool over = entries_.size() > kCapacity || all > kFoldCacheBytes;
    if (!over && cold <= kColdFoldCacheBytes) return;
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.Tick == keep_tick) continue;
      // Folds used in the last few lookups stay for the cold budget: an import's fold is read
      // again by the writes into the other agents right after it.
      if (!over && (!it->second.Cold || it->second.Tick + kColdKeptUses > clock_)) continue;
      if (oldest == entries_.end() || it->second.Tick < oldest->second.Tick) oldest = it;
    }
    if (oldest == entries_.end()) return;
    // A fold evicted for the cold budget that is stored again is read more than once: live.
    if (!over) {
      if (evicted_cold_.size() >= 64) evicted_cold_.clear();
      evicted_cold_.insert(oldest->first);
    }
    entries_.erase(oldest);
  }
}

}  // namespace

}  // namespace torvelin::tcf
