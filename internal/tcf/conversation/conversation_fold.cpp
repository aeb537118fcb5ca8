/*
 * Replays a conversation's events into one payload. Each decoded payload goes to the fold's state,
 * which it either replaces or extends, and the finished state is moved out once at the end, then
 * encoded when bytes are wanted. Order matters, because a delta's effect depends on what came
 * before it.
 */
#include "internal/tcf/conversation/conversation_fold.h"

#include <iterator>
#include <utility>

namespace torvelin::tcf {

void ConversationFold::Reset() {
  state_ = ConversationPayload{};
  found_ = false;
}

void ConversationFold::Apply(ConversationPayload&& next) {
  if (next.Format == kFormatConversationV1) {
    // Moving the lists into a fresh payload, rather than moving next whole, is what leaves its
    // content behind.
    ConversationPayload full;
    full.Format = kFormatConversationV1;
    full.Events = std::move(next.Events);
    full.Attachments = std::move(next.Attachments);
    state_ = std::move(full);
  } else if (next.Format == kFormatConversationDeltaV1) {
    // Also true at the start and after Reset; without this the appended entries would sit under an
    // empty or opaque format.
    if (state_.Format != kFormatConversationV1) {
      state_ = ConversationPayload{};
      state_.Format = kFormatConversationV1;
    }
    state_.Events.insert(state_.Events.end(), std::make_move_iterator(next.Events.begin()),
                         std::make_move_iterator(next.Events.end()));
    state_.Attachments.insert(state_.Attachments.end(),
                              std::make_move_iterator(next.Attachments.begin()),
                              std::make_move_iterator(next.Attachments.end()));
  } else {
    state_ = std::move(next);
  }
  // Set even when the payload has no entries, so an empty conversation still counts as found.
  found_ = true;
}

FoldedConversation ConversationFold::Take() && {
  if (!found_) return FoldedConversation{};
  return FoldedConversation{std::move(state_), true};
}

base::Result<FoldedConversation> MaterializedConversationPayload(std::span<const Event> events) {
  ConversationFold fold;
  for (const Event& event : events) {
    if (event.Type == kEventTypeRedaction) {
      // Handled before decoding, so a redaction's own payload may be unreadable; a bad payload
      // earlier in the log has already ended the fold.
      fold.Reset();
      continue;
    }
    // create, update and resolution always; snapshot and baseline with a full-state payload.
    if (!IsPayloadBearing(event)) continue;
    auto decoded = DecodeConversationPayload(event);
    if (!decoded) return std::unexpected(decoded.error());
    fold.Apply(std::move(*decoded));
  }
  return std::move(fold).Take();
}

base::Result<FoldedConversationBytes> MaterializedConversationPayloadBytes(
    std::span<const Event> events) {
  auto folded = MaterializedConversationPayload(events);
  if (!folded) return std::unexpected(folded.error());
  // Returns before encoding, since an empty payload would still encode to non-empty JSON.
  if (!folded->Found) return FoldedConversationBytes{};
  auto bytes = EncodePayload(folded->Payload);
  if (!bytes) {
    return std::unexpected(
        base::Errorf("tcf: encode materialized conversation payload: {}", base::W(bytes.error())));
  }
  return FoldedConversationBytes{std::move(*bytes), true};
}

}  // namespace torvelin::tcf
