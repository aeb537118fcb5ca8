#pragma once
// The conversation fold: a conversation artifact's current content is the fold, in log order, of
// the conversation payloads its events carry.
//
//   "tcf.conversation.v1"        a full state; replaces the fold (its `content` is not kept)
//   "tcf.conversation.delta.v1"  entries and attachments appended to a full state (an empty or
//                                opaque state is first replaced by an empty full state)
//   any other format             an opaque full state; replaces the fold, `content` included
//
// create, update and resolution always carry a payload; snapshot and baseline only when their
// payload is a full state (present and not null). A redaction resets the fold to nothing. Every
// other event type (fork, merge, ...) is skipped.

#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/tcf/core/records.h"

namespace torvelin::tcf {

// A fold's outcome. When found is false the payload is empty.
struct FoldedConversation {
  ConversationPayload Payload;
  bool Found = false;
};

// Folds the given events in the given order. No branch filter is applied: callers pass the
// events of one branch. A payload that does not decode ends the fold with the decoder's error
// ("tcf: decode conversation payload (event <id>): ..."). Pure; thread-safe.
base::Result<FoldedConversation> MaterializedConversationPayload(std::span<const Event> events);

// The fold's state, fed one event at a time: MaterializedConversationPayload is a loop over it,
// and the store's tail-window read feeds it the payloads it decoded on its way, so that no
// payload is decoded twice.
class ConversationFold {
 public:
  // A redaction: the fold starts again from nothing.
  void Reset();
  // The decoded payload of a payload-bearing event, taken.
  void Apply(ConversationPayload&& next);
  FoldedConversation Take() &&;

 private:
  ConversationPayload state_;
  bool found_ = false;
};

// The fold encoded with EncodePayload. A failed or empty fold is passed on unchanged, with no
// bytes; an encoding failure is "tcf: encode materialized conversation payload: <cause>".
struct FoldedConversationBytes {
  base::RawJSON Bytes;
  bool Found = false;
};
base::Result<FoldedConversationBytes> MaterializedConversationPayloadBytes(
    std::span<const Event> events);

// A conversation's current fold and the event it ends at (the last event folded). When found is
// false the payload and the head are empty.
struct ConversationHead {
  ConversationPayload Payload;
  Event Head;
  bool Found = false;
};

// The tail of a conversation's main branch: oldest first. complete is true when it starts at a
// full (non-delta) state or a redaction, or the log does not exist; then folding it gives the
// same result as folding the whole main branch.
struct ConversationWindow {
  std::vector<Event> Events;
  bool Complete = false;
};

// Whether an event is on the main branch (its `branch` is empty or "main").
inline bool IsMainBranchEvent(const Event& event) {
  return event.Branch.empty() || event.Branch == "main";
}

}  // namespace torvelin::tcf
