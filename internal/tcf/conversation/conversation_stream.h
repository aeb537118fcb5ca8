#pragma once
// A long conversation's full state read from its log line in pieces: the events of the state are
// decoded and handed on one at a time, so that neither the line's payload nor the whole event
// list is held. A reader of the state that needs each event once (the Codex rollout written from
// a long conversation's turns) takes this road; anything it cannot take is folded as usual.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/file.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

// The state's text did not have the shape this reader takes (a payload whose first member is not
// the format "tcf.conversation.v1", an events member that is not a list of objects, a second
// events member, a line other than the one summarised): the caller folds the conversation instead.
inline const base::Error ErrConversationStateNotStreamable =
    base::NewError("tcf: conversation state cannot be read in pieces");

// Up to n bytes of the text at off into buf; 0 at its end.
using ReadBytesAt =
    std::function<base::Result<std::size_t>(std::int64_t off, char* buf, std::size_t n)>;
using ConversationEventSink = std::function<base::Error(ConversationEvent&&)>;

// What one pass over an event line saw besides its events.
struct ConversationStateLine {
  std::int64_t PayloadBytes = 0;  // the payload member's length as written
  std::string Hash;               // the line's "hash" member
  std::size_t Events = 0;
  // The most bytes the pass held at once: its read buffer and the event being decoded.
  std::size_t MaxHeldBytes = 0;
};

// Reads the event line [from, end) (no line feed) in pieces of at most chunk bytes, and hands the
// events of its payload, a full conversation state, to each, oldest first, one decoded at a time.
// An error of each ends the pass and is returned as is; a line of another shape gives
// ErrConversationStateNotStreamable (or the decoder's error for an event that does not decode).
base::Error ForEachConversationStateEvent(const ReadBytesAt& read, std::int64_t from,
                                          std::int64_t end, std::size_t chunk,
                                          const ConversationEventSink& each,
                                          ConversationStateLine* line = nullptr);

// The newest event of a conversation's log when it is the record's head on main and carries a
// full state of more than min_payload_bytes: its events can then be read in pieces, pass after
// pass (the log only grows: every pass reads the same bytes).
class LongConversationState {
 public:
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

  // nullopt when the log's newest event is not such a state, or where it starts cannot be told
  // from its end without reading the line.
  static base::Result<std::optional<LongConversationState>> Open(const Store& store,
                                                                 std::string_view artifact_id,
                                                                 std::int64_t min_payload_bytes);

  // The head event without its payload.
  const Event& Head() const { return head_; }
  std::int64_t PayloadBytes() const { return payload_bytes_; }
  // One pass over the state's events (see ForEachConversationStateEvent); a line that is not the
  // summarised head's gives ErrConversationStateNotStreamable.
  base::Error ForEachEvent(const ConversationEventSink& each) const;

 private:
  LongConversationState() = default;

  platform::File file_;
  Event head_;
  std::int64_t payload_bytes_ = 0;
  std::int64_t from_ = 0, end_ = 0;  // the line, without its line feed
};

}  // namespace torvelin::tcf
