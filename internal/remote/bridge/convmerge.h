#pragma once
// How a conversation branch held here relates to the same branch carried by another device, and
// the union of the two. The inbound reconciliation decides with these whether an inbound full
// state is stale, can be adopted as it is, or must be merged.
//
// Pure functions of plain lists: no state, no lock, no store, no failure. In every function the
// first list is the local one (read from this device's store) and the second the inbound one;
// the order decides the classification, the replay test and which duplicate survives a union.

#include <span>
#include <string>
#include <vector>

#include "internal/tcf/core/records.h"

namespace torvelin::remote::bridge {

// The identity of one conversation entry: the timestamp as signed decimal nanoseconds since the
// Unix epoch (64-bit, wrapping on overflow, so the zero time, year 1, gives a negative number), the
// byte 0x1F, and the lower-case hex SHA-256 over role, 0x1F, type, 0x1F and the compact JSON of the
// content blocks (`null` without blocks). Everything else in the entry (call id, tool name, input,
// tags, native extras, branch fields, snapshot state) is outside the key.
//
// The record does not tell an absent content list from an empty one (both are written without
// the member and read back alike), so an empty list is `null` here: the form every entry read
// from JSON without content has.
std::string ConversationEventKey(const tcf::ConversationEvent& entry);
// The key of each entry, in list order.
std::vector<std::string> ConversationEventKeys(std::span<const tcf::ConversationEvent> entries);
// The key of each attachment (its compact JSON; inline data has no JSON member and so never
// counts), sorted ascending bytewise. Two lists hold the same attachments, counted with
// repetition, exactly when these lists are equal.
std::vector<std::string> ConversationAttachmentKeys(std::span<const tcf::Attachment> attachments);

// How the inbound key list relates to the local one.
enum class ConversationRelation : int {
  kSame = 0,           // equal lengths, equal keys at every position
  kInboundBehind = 1,  // inbound strictly shorter and a prefix of local
  kInboundAhead = 2,   // local strictly shorter and a prefix of inbound
  kDiverged = 3,       // every other case, equal lengths with any difference included
};
ConversationRelation ClassifyConversationEvents(std::span<const tcf::ConversationEvent> local,
                                                std::span<const tcf::ConversationEvent> inbound);

// The store's legacy repair of the pair when it applies; otherwise every entry once by key (its
// first occurrence, local before inbound), sorted stably by instant and then by key bytewise.
std::vector<tcf::ConversationEvent> UnionConversationEvents(
    std::span<const tcf::ConversationEvent> local, std::span<const tcf::ConversationEvent> inbound);

// Every attachment as often as the side that holds it more often, in key order, with its inline
// data cleared; independent of the order of either input.
std::vector<tcf::Attachment> UnionConversationAttachments(std::span<const tcf::Attachment> local,
                                                          std::span<const tcf::Attachment> inbound);

// Inbound is longer than local and each inbound entry after the first len(local) is a "turn"
// identical in every JSON field (timestamp included) to some local entry. The first len(local)
// inbound entries are not looked at: the caller asks only after an kInboundAhead classification.
bool InboundOnlyReplaysLocalTurns(std::span<const tcf::ConversationEvent> local,
                                  std::span<const tcf::ConversationEvent> inbound);

}  // namespace torvelin::remote::bridge
