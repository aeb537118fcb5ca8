#include "internal/tcf/conversation/conversation_fold.h"

#include <iterator>
#include <utility>

namespace torvelin::tcf {

base::Result<FoldedConversation> MaterializedConversationPayload(std::span<const Event> events) {
  ConversationPayload state;
  bool found = false;
  for (const Event& event : events) {
    if (event.Type == EventTypeRedaction) {
      state = ConversationPayload{};
      found = false;
      continue;
    }
    // create, update and resolution always; snapshot and baseline with a full-state payload.
    if (!IsPayloadBearing(event)) continue;

    auto decoded = DecodeConversationPayload(event);
    if (!decoded) return std::unexpected(decoded.error());
    ConversationPayload& next = *decoded;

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
