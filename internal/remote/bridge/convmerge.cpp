/*
 * Compares and merges two copies of a conversation branch by reducing entries and attachments to
 * string keys. Classification compares the two event key lists position by position, while the
 * event union drops repeated keys and sorts what is left by time. Attachments are instead counted
 * per side under their JSON text. The replay test compares the full JSON of an entry and not its
 * key, so it also notices differences that classification ignores.
 */
#include "internal/remote/bridge/convmerge.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/tcf/conversation/legacy_repair.h"

namespace torvelin::remote::bridge {
namespace {

// Keeps neighbouring fields apart in the digest: without it, role "ab" with type "c" would feed
// the same bytes as role "a" with type "bc".
constexpr char kUnitSeparator = '\x1f';

// One attachment of the union's table: the last one seen under its key, and how often the key
// occurs on each side.
struct CountedAttachment {
  tcf::Attachment Attachment;
  int Local = 0;
  int Inbound = 0;
};

// A failed encoding yields the empty string, so attachments that failed to encode would share one
// key.
std::string AttachmentKey(const tcf::Attachment& attachment) {
  auto json = base::EncodeJson(attachment);
  return json ? std::move(*json) : std::string();
}

bool KeysEqualPrefix(const std::vector<std::string>& shorter,
                     const std::vector<std::string>& longer) {
  // This form of std::equal reads as many elements from the second list as the first one has, so
  // the first must not be the longer.
  return std::equal(shorter.begin(), shorter.end(), longer.begin());
}

}  // namespace

std::string ConversationEventKey(const tcf::ConversationEvent& entry) {
  std::string content = "null";
  if (!entry.Content.empty()) {
    // Content blocks hold only strings, which always encode (invalid UTF-8 becomes U+FFFD).
    auto json = base::EncodeJson(entry.Content);
    content = json ? std::move(*json) : std::string();
  }
  base::Sha256 digest;
  digest.Update(entry.Role)
      .Update(std::string_view(&kUnitSeparator, 1))
      .Update(entry.Type)
      .Update(std::string_view(&kUnitSeparator, 1))
      .Update(content);
  const base::Sha256Digest sum = digest.Finish();
  // An entry stamped one second after the epoch gets a key that starts with 1000000000, followed
  // by 0x1F and 64 hex digits.
  std::string key = std::to_string(entry.Timestamp.UnixNanos());
  key += kUnitSeparator;
  key += base::HexEncode(sum);
  return key;
}

std::vector<std::string> ConversationEventKeys(std::span<const tcf::ConversationEvent> entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) keys.push_back(ConversationEventKey(entry));
  return keys;
}

std::vector<std::string> ConversationAttachmentKeys(std::span<const tcf::Attachment> attachments) {
  std::vector<std::string> keys;
  keys.reserve(attachments.size());
  for (const auto& attachment : attachments) keys.push_back(AttachmentKey(attachment));
  std::sort(keys.begin(), keys.end());
  return keys;
}

ConversationRelation ClassifyConversationEvents(std::span<const tcf::ConversationEvent> local,
                                                std::span<const tcf::ConversationEvent> inbound) {
  const std::vector<std::string> local_keys = ConversationEventKeys(local);
  const std::vector<std::string> inbound_keys = ConversationEventKeys(inbound);
  if (local_keys == inbound_keys) return ConversationRelation::kSame;
  // With local [a, b], inbound [a] is a prefix and so behind, while inbound [b] fails at the first
  // position and is diverged. An empty inbound list is a prefix of any local one.
  if (inbound_keys.size() < local_keys.size()) {
    return KeysEqualPrefix(inbound_keys, local_keys) ? ConversationRelation::kInboundBehind
                                                     : ConversationRelation::kDiverged;
  }
  // Equal lists have already returned above, so equal lengths here mean that some position
  // differs.
  if (local_keys.size() == inbound_keys.size()) return ConversationRelation::kDiverged;
  return KeysEqualPrefix(local_keys, inbound_keys) ? ConversationRelation::kInboundAhead
                                                   : ConversationRelation::kDiverged;
}

std::vector<tcf::ConversationEvent> UnionConversationEvents(
    std::span<const tcf::ConversationEvent> local,
    std::span<const tcf::ConversationEvent> inbound) {
  // A repair is returned as it stands; the deduplication and sorting below do not touch it.
  if (auto repaired = tcf::RepairLegacyRetimestampedConversation(local, inbound)) {
    return std::move(*repaired);
  }
  // Each surviving entry with its key, computed once: the sort below compares the keys it kept.
  struct Kept {
    // Points into the caller's spans, so no entry is copied before the final order is known.
    const tcf::ConversationEvent* Entry;
    std::string Key;
  };
  std::vector<Kept> kept;
  kept.reserve(local.size() + inbound.size());
  std::unordered_set<std::string> seen;
  seen.reserve(local.size() + inbound.size());
  // Local goes first, so when both sides hold a key, the local entry survives with its own tags
  // and other fields outside the key.
  for (auto side : {local, inbound}) {
    for (const auto& entry : side) {
      std::string key = ConversationEventKey(entry);
      // Inserts a copy of the key, which leaves the original free to be moved into the kept entry.
      if (!seen.insert(key).second) continue;
      kept.push_back(Kept{&entry, std::move(key)});
    }
  }
  // Instants are compared first because the decimal text does not sort by time: "10" comes before
  // "9". Keys are unique by now, so entries at one instant still get a definite order.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (!a.Entry->Timestamp.Equal(b.Entry->Timestamp)) {
      return a.Entry->Timestamp.Before(b.Entry->Timestamp);
    }
    return a.Key < b.Key;
  });
  std::vector<tcf::ConversationEvent> out;
  out.reserve(kept.size());
  for (const Kept& k : kept) out.push_back(*k.Entry);
  return out;
}

std::vector<tcf::Attachment> UnionConversationAttachments(
    std::span<const tcf::Attachment> local, std::span<const tcf::Attachment> inbound) {
  // std::map orders its keys bytewise, the order the union is written in.
  std::map<std::string, CountedAttachment> table;
  // The member pointer lets one lambda fill either side's counter.
  auto count = [&table](std::span<const tcf::Attachment> side, int CountedAttachment::* counter) {
    for (const auto& attachment : side) {
      CountedAttachment& c = table[AttachmentKey(attachment)];
      c.Attachment = attachment;
      // The key ignores inline data, so attachments with different data can meet here; clearing it
      // keeps the result independent of which came last.
      c.Attachment.Data.clear();
      ++(c.*counter);
    }
  };
  count(local, &CountedAttachment::Local);
  count(inbound, &CountedAttachment::Inbound);
  std::vector<tcf::Attachment> out;
  out.reserve(local.size() + inbound.size());
  for (const auto& [key, c] : table) {
    // The larger count, not the sum: two local copies and one inbound copy give two.
    for (int i = 0; i < std::max(c.Local, c.Inbound); ++i) out.push_back(c.Attachment);
  }
  return out;
}

bool InboundOnlyReplaysLocalTurns(std::span<const tcf::ConversationEvent> local,
                                  std::span<const tcf::ConversationEvent> inbound) {
  // Also guarantees that the loop below checks at least one entry, so an empty tail never counts
  // as a replay.
  if (local.size() >= inbound.size()) return false;
  std::unordered_set<std::string> local_forms;
  local_forms.reserve(local.size());
  for (const auto& entry : local) {
    // A local entry that cannot be encoded is left out, so no inbound entry can match it.
    if (auto json = base::EncodeJson(entry)) local_forms.insert(std::move(*json));
  }
  for (std::size_t i = local.size(); i < inbound.size(); ++i) {
    if (inbound[i].Type != "turn") return false;
    auto json = base::EncodeJson(inbound[i]);
    // A match does not use up the local form, so one local turn can account for several repeats in
    // the tail.
    if (!json || !local_forms.contains(*json)) return false;
  }
  return true;
}

}  // namespace torvelin::remote::bridge
