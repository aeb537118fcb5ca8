#pragma once
// The retained lane's event of a conversation: the conversation's full current state on the
// committed event's branch, aligned to that event, so that a device that missed live deltas can
// take the whole state at once. When the branch's state ends in a redaction there is no state to
// send and the caller sends a retained clear instead.

#include "internal/base/error.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::remote::bridge {

struct RetainedConversation {
  // With OK: a copy of the committed event whose payload is the encoded full state, whose
  // alignedHead and alignedEventId name the committed event, and whose hash is recomputed.
  tcf::Event Event;
  bool OK = false;
  // Without OK: the branch's state ends in a "redaction".
  bool Redacted = false;
};

// The retained event of artifact's conversation for event (normally its newest committed event).
// Reads the store afresh and takes no lock. Errors of the store reads, of the encoding and of the
// hash are returned unchanged; a side branch the store does not know is such an error.
base::Result<RetainedConversation> RetainedConversationEvent(const tcf::Store& store,
                                                             const tcf::Artifact& artifact,
                                                             const tcf::Event& event);

}  // namespace torvelin::remote::bridge
