#pragma once
// A conversation's current fold read from a store, with a small per-store cache of recent folds
// (kept in memory only, attached to the Store).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

// The current fold of a conversation's main branch and the event it ends at. Answered from the
// cache, reading no log, while the record's headEventHash is the cached one; otherwise folded
// from the log's tail window, or from the whole history (compacted archive included) when the
// window is incomplete. A failed record read is no error; it only bypasses the cache.
base::Result<ConversationHead> MaterializedConversationHeadFromStore(const Store& store,
                                                                     std::string_view artifact_id);
// The same as values shared with the cache, read-only: a hit hands out the cached fold without
// copying it (a long conversation's lists are the expensive part).
// A head whose own payload is the full state folded and longer than
// Store::kLastEventPayloadMemoBytes is kept without it: the fold is attached to it as its
// MaterializedConversation instead (what decoding its payload would give), and headPayloadBytes
// tells the payload's length.
struct SharedConversationHead {
  std::shared_ptr<const ConversationPayload> Payload;
  std::shared_ptr<const Event> Head;
  bool Found = false;
  std::int64_t HeadPayloadBytes = 0;  // the head event's payload length as stored
};
base::Result<SharedConversationHead> SharedMaterializedConversationHeadFromStore(
    const Store& store, std::string_view artifact_id);
// The same from the cache alone: the cached fold of the record's head, or a cached fold of an
// older head brought up to it by the deltas appended since (within the log's last lines); Found
// false when neither serves. The log is never folded here.
base::Result<SharedConversationHead> CachedConversationHeadFromStore(const Store& store,
                                                                     std::string_view artifact_id);
// What the main branch gained after one of its events (known by its own hash), read from the
// log's end alone: found when the main-branch events after it chain from it to the record's head
// (the log's newest event) within the log's last lines and each is a delta or bears no payload.
// Neither that event's line, which may be a long conversation's whole state, nor any line before
// it is read, and no fold is made or kept. nullopt when that does not hold (the caller folds).
struct ConversationDeltas {
  Event Head;                               // the newest; its payload is a delta's or none
  std::vector<ConversationPayload> Deltas;  // the decoded deltas, oldest first
};
std::optional<ConversationDeltas> ConversationDeltasAfter(const Store& store,
                                                          std::string_view artifact_id,
                                                          std::string_view known_head);
// The same without the head.
base::Result<FoldedConversation> MaterializedConversationPayloadFromStore(
    const Store& store, std::string_view artifact_id);
// The main branch's tail back to its newest full state or redaction, oldest first.
base::Result<ConversationWindow> ConversationMaterializationWindow(const Store& store,
                                                                   std::string_view artifact_id);
// Offer a freshly appended full state ("tcf.conversation.v1") to the cache; kept only when the
// log's last event is the record's head (and, for the second form, has the given identifier).
// Never fails: a prime that does not fit is dropped.
void PrimeMaterializedConversation(const Store& store, std::string_view artifact_id,
                                   ConversationPayload payload);
void PrimeMaterializedConversationAtHeadEvent(const Store& store, std::string_view artifact_id,
                                              std::string_view head_event_id,
                                              ConversationPayload payload);
// A cache-only read: found only when the cached fold's head is the log's last event, that event
// is the record's head and its hash recomputes to the stored one. Never folds.
base::Result<FoldedConversation> ValidatedCachedMaterializedConversationPayload(
    const Store& store, std::string_view artifact_id);

// The cache's budgets, in bytes of memory as ConversationEventsRetainedBytes estimates a fold.
// A fold stored once (a conversation imported or read, and not changed since) is cold: the cold
// folds together stay under kColdFoldCacheBytes, all folds under kFoldCacheBytes. The fold stored
// last always stays, and so do the folds used in the last few lookups. A full state of more than
// kFoldCacheBytes of payload is worth no second decoding just to prime the cache.
inline constexpr std::int64_t kFoldCacheBytes = std::int64_t{128} << 20;
inline constexpr std::int64_t kColdFoldCacheBytes = std::int64_t{8} << 20;
// Called now and then (the daemon: once a minute): the cold folds not used since the last call
// go, the fold stored last and those of the last lookups included, so that an idle daemon does
// not keep the folds its last imports read (a fold let go is folded from the log when next read).
void ReleaseQuietConversationFolds(const Store& store);
// Lets the conversation's cached fold go when it is longer than kColdFoldCacheBytes: called once
// the writes a long conversation's change held are done, so that its fold does not stay in
// memory while the conversation is quiet (its next held write folds it again). A fold stored for
// it later counts as a live conversation's.
void ReleaseLongConversationFold(const Store& store, std::string_view artifact_id);

// An estimate of the memory an event list holds: its array, every string's and list's bytes.
std::int64_t ConversationEventsRetainedBytes(std::span<const ConversationEvent> events);

}  // namespace torvelin::tcf
