#include "internal/tcf/conversation/conversation_fold.h"

#include <iterator>
#include <utility>

namespace torvelin::tcf {

base::Result<FoldedConversation> MaterializedConversationPayloadDecoded(
    std::span<const Event> events, std::span<std::optional<ConversationPayload>> decoded) {
  ConversationPayload state;
  bool found = false;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& event = events[i];
    if (event.Type == EventTypeRedaction) {
      state = ConversationPayload{};
      found = false;
      continue;
    }
    // create, update and resolution always; snapshot and baseline with a full-state payload.
    if (!IsPayloadBearing(event)) continue;

    ConversationPayload next;
    if (i < decoded.size() && decoded[i]) {
      next = std::move(*decoded[i]);
      decoded[i].reset();
    } else {
      auto fresh = DecodeConversationPayload(event);
      if (!fresh) return std::unexpected(fresh.error());
      next = std::move(*fresh);
    }

    if (next.Format == FormatConversationV1) {
      ConversationPayload full;
      full.Format = FormatConversationV1;
      full.Events = std::move(next.Events);
      full.Attachments = std::move(next.Attachments);
      state = std::move(full);
    } else if (next.Format == FormatConversationDeltaV1) {
      if (state.Format != FormatConversationV1) {
        state = ConversationPayload{};
        state.Format = FormatConversationV1;
      }
      state.Events.insert(state.Events.end(), std::make_move_iterator(next.Events.begin()),
                          std::make_move_iterator(next.Events.end()));
      state.Attachments.insert(state.Attachments.end(),
                               std::make_move_iterator(next.Attachments.begin()),
                               std::make_move_iterator(next.Attachments.end()));
    } else {
      state = std::move(next);
    }
    found = true;
  }
  if (!found) return FoldedConversation{};
  return FoldedConversation{std::move(state), true};
}

base::Result<FoldedConversation> MaterializedConversationPayload(std::span<const Event> events) {
  return MaterializedConversationPayloadDecoded(events, {});
}

base::Result<FoldedConversationBytes> MaterializedConversationPayloadBytes(
    std::span<const Event> events) {
  auto folded = MaterializedConversationPayload(events);
  if (!folded) return std::unexpected(folded.error());
  if (!folded->found) return FoldedConversationBytes{};
  auto bytes = EncodePayload(folded->payload);
  if (!bytes) {
    return std::unexpected(
        base::Errorf("tcf: encode materialized conversation payload: {}", base::W(bytes.error())));
  }
  return FoldedConversationBytes{std::move(*bytes), true};
}

}  // namespace torvelin::tcf
