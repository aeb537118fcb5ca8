/*
 * Decides whether canonical events differ from native ones only by repeated turns. The three
 * Proven functions combine the shape of the events, the order of the turns and the counts, hashes
 * and flags of the thread stamp with an echo test, and answer false as soon as one condition
 * fails. They do not derive ht and nt from the events, so the caller must pass turns that belong
 * to the same canonical and native events.
 */
#include "internal/adapter/conversation_echo.h"

#include <unordered_set>

#include "internal/tcf/conversation/legacy_repair.h"

namespace torvelin::adapter {
namespace {

constexpr std::string_view kAgentClaudeCode = "claude-code";
constexpr std::string_view kAgentCodex = "codex";

bool UserOrAssistantTurn(const tcf::ConversationEvent& e) {
  return e.Type == "turn" && (e.Role == "user" || e.Role == "assistant");
}

// The first count native turns hash to the stamp (count within 1..|nt|, stamp hash present).
bool ProvenPrefix(const ThreadRef& ref, TextTurns nt) {
  // The sign is tested before the cast, since a negative count would become a huge size, and the
  // upper bound keeps subspan within nt. With a count of 4 and 6 native turns only the first 4 are
  // hashed, so turns added later do not break the proof.
  const int m = ref.MaterializedTurnCount;
  if (m <= 0 || static_cast<std::size_t>(m) > nt.size() || ref.MaterializedTurnsHash.empty()) {
    return false;
  }
  return ConversationTurnsHash(nt.subspan(0, static_cast<std::size_t>(m))) ==
         ref.MaterializedTurnsHash;
}

// An authenticated codex stamp of the portable form whose legacy turns are the native turns.
bool CodexPortableStamp(const ThreadRef& ref, TextTurns nt) {
  // The four-iterator std::equal also compares lengths, so legacy turns that are merely a prefix
  // of nt fail.
  return ref.AuthenticatedGeneratedPath && ref.SanitizedPortableProjection &&
         !ref.SanitizedLegacyTurns.empty() &&
         std::equal(ref.SanitizedLegacyTurns.begin(), ref.SanitizedLegacyTurns.end(), nt.begin(),
                    nt.end());
}

}  // namespace

bool StampTrustedForAgent(std::string_view agent, const ThreadRef& ref) {
  return agent != kAgentCodex || ref.AuthenticatedGeneratedPath;
}

bool PortableConversationEvents(ConversationEvents events) {
  if (events.empty()) return false;
  for (const auto& e : events) {
    if (!UserOrAssistantTurn(e) || !CarriesVisibleTurn(e)) return false;
  }
  return true;
}

bool PlainPortableTextEvents(ConversationEvents events) {
  if (events.empty()) return false;
  for (const auto& e : events) {
    // The size test has to come before Content[0], which does not exist for an event without
    // content.
    if (!UserOrAssistantTurn(e) || e.Content.size() != 1 || e.Content[0].Type != "text" ||
        e.Content[0].Text.empty() || !e.Tags.empty() || !e.NativeExtras.empty()) {
      return false;
    }
  }
  return true;
}

bool AlternatingCompletedConversation(TextTurns turns) {
  // An odd count would end on a user turn still without its reply.
  if (turns.size() < 2 || turns.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (turns[i].Role != (i % 2 == 0 ? "user" : "assistant")) return false;
  }
  return true;
}

bool ProvenGeneratedLegacyEdgeEchoes(std::string_view agent, ConversationEvents canonical,
                                     ConversationEvents native, const ThreadRef& ref, TextTurns ht,
                                     TextTurns nt) {
  // Stricter than ProvenPrefix: the stamp must cover all native turns, so a single turn added
  // since makes this proof fail.
  const bool proven_snapshot = ref.GeneratedSnapshot && ref.MaterializedTurnCount > 1 &&
                               nt.size() == static_cast<std::size_t>(ref.MaterializedTurnCount) &&
                               !ref.MaterializedTurnsHash.empty() &&
                               ConversationTurnsHash(nt) == ref.MaterializedTurnsHash;
  if (!proven_snapshot) return false;
  if (!PortableConversationEvents(canonical) || !PortableConversationEvents(native)) return false;
  // One echo at each edge makes two extra turns, so 4 native turns need exactly 6 canonical ones.
  if (ht.size() != nt.size() + 2) return false;
  if (!AlternatingCompletedConversation(nt)) return false;
  if (agent == kAgentClaudeCode) return tcf::IsLegacyAssistantEchoCleanup(native, canonical);
  if (agent == kAgentCodex) {
    return CodexPortableStamp(ref, nt) && tcf::IsLegacyAssistantEchoCleanup(native, canonical);
  }
  return false;
}

bool ProvenGeneratedLegacyAdjacentAssistantEcho(std::string_view agent,
                                                ConversationEvents canonical,
                                                ConversationEvents native, const ThreadRef& ref,
                                                TextTurns /*ht*/, TextTurns nt) {
  if (!PortableConversationEvents(canonical) || !PortableConversationEvents(native) ||
      !AlternatingCompletedConversation(nt)) {
    return false;
  }
  // The cleanup test takes native first and canonical second, the reverse of this function's own
  // parameters.
  if (!tcf::IsLegacyAdjacentAssistantEchoRepairCleanup(native, canonical)) return false;
  if (agent != kAgentCodex || !CodexPortableStamp(ref, nt)) return false;
  return ProvenPrefix(ref, nt);
}

bool ProvenGeneratedEchoOnlyProjectionRepair(std::string_view agent, ConversationEvents canonical,
                                             ConversationEvents native, const ThreadRef& ref,
                                             TextTurns ht, TextTurns nt) {
  if (agent != kAgentCodex || !ref.AuthenticatedGeneratedPath || !ref.SanitizedPortableProjection ||
      !ProvenPrefix(ref, nt)) {
    return false;
  }
  // Here the legacy turns must outnumber the native ones, which CodexPortableStamp would reject,
  // so the stamp's flags are tested directly above.
  if (nt.size() >= ref.SanitizedLegacyTurns.size() || nt.size() >= ht.size()) return false;
  if (!AlternatingCompletedConversation(nt)) return false;
  if (!PlainPortableTextEvents(canonical) || !PlainPortableTextEvents(native)) return false;
  if (!TextTurnsSubsequence(nt, ht) || !TextTurnsSubsequence(ref.SanitizedLegacyTurns, ht)) {
    return false;
  }
  // The subsequence tests alone would let a canonical turn with new content through, so each
  // canonical key must also occur among the native keys. With native keys A and B, canonical A, B,
  // B passes and A, B, C fails.
  std::unordered_set<std::string> native_keys;
  for (const auto& t : nt) native_keys.insert(TextTurnEchoKey(t));
  for (const auto& t : ht) {
    if (!native_keys.contains(TextTurnEchoKey(t))) return false;
  }
  return true;
}

}  // namespace torvelin::adapter
