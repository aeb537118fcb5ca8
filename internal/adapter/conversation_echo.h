#pragma once
// Proofs that the only difference between a canonical branch and a native session that this
// system generated is an echo left by an older session writer: an assistant reply repeated at
// the edges of the conversation, or right after itself. The merge by thread replaces the
// canonical projection with the native one only on such a proof (and only on "main").
//
// Each proof takes the importing agent's name, the canonical projection's events, the native
// events, the session's thread stamp, and the canonical (ht) and native (nt) visible turns.

#include <string_view>

#include "internal/adapter/conversation_events.h"
#include "internal/adapter/conversation_thread_ref.h"

namespace torvelin::adapter {

// Not empty, and every event is a "turn" of role "user" or "assistant" whose text blocks make a
// visible turn (blocks of other types are ignored).
bool PortableConversationEvents(ConversationEvents events);

// Not empty, and every event is a "turn" of role "user" or "assistant" with exactly one content
// block, of type "text" with non-empty text, and no tags or native extras.
bool PlainPortableTextEvents(ConversationEvents events);

// An even number of turns, at least 2, alternating user (even positions) and assistant.
bool AlternatingCompletedConversation(TextTurns turns);

// An unchanged generated snapshot whose canonical branch holds the same turns plus an assistant
// echo at each edge (the store's legacy edge-echo test). Agents "claude-code" and, with an
// authenticated portable stamp whose legacy turns are the native turns, "codex".
bool ProvenGeneratedLegacyEdgeEchoes(std::string_view agent, ConversationEvents canonical,
                                     ConversationEvents native, const ThreadRef& ref, TextTurns ht,
                                     TextTurns nt);

// A codex session with an authenticated portable stamp whose canonical branch repeats an
// assistant turn right after itself (the store's legacy adjacent-echo test), and whose first
// MaterializedTurnCount native turns hash to the stamp.
bool ProvenGeneratedLegacyAdjacentAssistantEcho(std::string_view agent,
                                                ConversationEvents canonical,
                                                ConversationEvents native, const ThreadRef& ref,
                                                TextTurns ht, TextTurns nt);

// A codex session with an authenticated portable stamp whose proven prefix, plain text turns
// only, holds every canonical turn while the canonical branch holds more turns (echoes) than
// the native session: the canonical branch differs from it by echoes alone.
bool ProvenGeneratedEchoOnlyProjectionRepair(std::string_view agent, ConversationEvents canonical,
                                             ConversationEvents native, const ThreadRef& ref,
                                             TextTurns ht, TextTurns nt);

// The stamp's flags count for this agent: any agent but "codex", or codex with an authenticated
// generated path.
bool StampTrustedForAgent(std::string_view agent, const ThreadRef& ref);

}  // namespace torvelin::adapter
