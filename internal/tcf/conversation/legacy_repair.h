#pragma once
// Repair of conversations that older importers damaged in two recognisable ways:
//   - re-timestamping: on re-import entries got new timestamps, so many entries share one
//     timestamp and one entry occurs again under another timestamp;
//   - assistant echoes: an assistant turn written twice, at the edges of the conversation or
//     right after itself.
// When two versions of a conversation are united, the caller asks RepairLegacyRetimestamped-
// Conversation first and uses its result instead of the ordinary union when it answers.
//
// Entries are compared by content key: the entry's JSON with its timestamp set to the zero time.
// Everything here is a pure function of entry lists; nothing is read or written.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/tcf/core/records.h"

namespace torvelin::tcf {

// The repaired union of two versions of a conversation, or nullopt when neither side carries the
// re-timestamp signature, or when uniting them needs a supersequence table larger than
// MaxLegacySupersequenceCells; the caller then unites the lists in its ordinary way.
std::optional<std::vector<ConversationEvent>> RepairLegacyRetimestampedConversation(
    std::span<const ConversationEvent> a, std::span<const ConversationEvent> b);

// One side carries the re-timestamp signature and a is the echo-free form of b: a alternates
// user/assistant turns with an even length of at least 4, and b is a with a copy of its first
// assistant turn in front and a second copy of its last entry at the end.
bool IsLegacyAssistantEchoCleanup(std::span<const ConversationEvent> a,
                                  std::span<const ConversationEvent> b);

// a is four alternating user/assistant turns a0..a3 and b is a0, a1, a1, a2, a3 (timestamps
// disregarded).
bool IsLegacyAdjacentAssistantEchoCleanup(std::span<const ConversationEvent> a,
                                          std::span<const ConversationEvent> b);

// The adjacent echo holds for a and b, and delta is a3, a2.
bool IsLegacyAdjacentAssistantEchoConflictDelta(std::span<const ConversationEvent> a,
                                                std::span<const ConversationEvent> b,
                                                std::span<const ConversationEvent> delta);

// The adjacent echo holds for a and b, or b is seven entries: such an echo of a followed by its
// conflict delta.
bool IsLegacyAdjacentAssistantEchoRepairCleanup(std::span<const ConversationEvent> a,
                                                std::span<const ConversationEvent> b);

// The largest table (cells of the part of the two lists after their common prefix) that the
// supersequence builds: one byte per cell, so at most 64 MiB. Longer pairs are not repaired.
inline constexpr std::size_t kMaxLegacySupersequenceCells = std::size_t{1} << 26;

// ---- Within the package ---------------------------------------------------------------------

// The content keys of the entries, in order.
std::vector<std::string> LegacyConversationKeys(std::span<const ConversationEvent> list);
// The instant in UTC, RFC 3339 with up to nine fraction digits.
std::string TimestampKey(const base::Time& t);
// At least two entries, and either all share one non-zero timestamp, or some non-zero timestamp
// is shared and some content key occurs under two different timestamps.
bool LegacyRetimestampSignature(std::span<const ConversationEvent> list);
// With the signature: the list without re-stamped duplicates (an entry on a shared timestamp
// whose content also occurs on a timestamp of its own) and without "No response requested."
// assistant placeholders. Without it: a copy.
std::vector<ConversationEvent> CleanLegacyConversationCandidate(
    std::span<const ConversationEvent> list, bool signature);
// The shortest common supersequence by content key; equal pairs become one entry (the one with
// a non-zero timestamp, else the smaller encoding). nullopt beyond MaxLegacySupersequenceCells.
std::optional<std::vector<ConversationEvent>> ShortestCommonConversationSupersequence(
    std::span<const ConversationEvent> a, std::span<const ConversationEvent> b);

}  // namespace torvelin::tcf
