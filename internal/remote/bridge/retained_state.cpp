/*
 * Builds an event that carries a conversation's whole state, by reading that state from the store
 * and putting it into a copy of the committed event. A side branch is read through its own
 * materialised view, main through the store's materialised head; both paths finish in Aligned,
 * which swaps the payload and rehashes the copy. When no state is found, the type of the last
 * relevant event tells a clear from a conversation that has nothing to send.
 */
#include "internal/remote/bridge/retained_state.h"

#include <string>
#include <utility>
#include <vector>

#include "internal/remote/bridge/head_key.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/core/event_hash.h"

namespace torvelin::remote::bridge {
namespace {

// The newest state-bearing event of the main branch decides whether an empty state is a clear.
const std::vector<tcf::EventType> kStateBearingTypes = {
    tcf::kEventTypeCreate,   tcf::kEventTypeUpdate,   tcf::kEventTypeResolution,
    tcf::kEventTypeSnapshot, tcf::kEventTypeBaseline, tcf::kEventTypeRedaction};

base::Result<RetainedConversation> Aligned(const tcf::Event& event, base::RawJSON state) {
  RetainedConversation out;
  out.Event = event;
  out.Event.Payload = std::move(state);
  // A fold a reader attached to the committed event would stand for the payload on decode.
  out.Event.MaterializedConversation.reset();
  out.Event.AlignedHead = event.Hash;
  out.Event.AlignedEventID = event.EventID;
  // Hashed last, once the new payload and both alignment fields are in place. AlignedHead was read
  // from event, so it keeps the committed hash.
  out.Event.Hash.clear();
  auto hash = tcf::ComputeHash(out.Event);
  if (!hash) return std::unexpected(hash.error());
  out.Event.Hash = std::move(*hash);
  out.OK = true;
  return out;
}

}  // namespace

base::Result<RetainedConversation> RetainedConversationEvent(const tcf::Store& store,
                                                             const tcf::Artifact& artifact,
                                                             const tcf::Event& event) {
  const std::string branch = NormalizeBranchName(event.Branch);
  if (branch != tcf::kMainBranch) {
    tcf::BranchConversationBytes view =
        tcf::MaterializedConversationPayloadForBranch(store, artifact.ArtifactID, branch);
    // Tested before OK, so that an unknown branch comes back as an error and not as an empty
    // result with Redacted false.
    if (view.Err) return std::unexpected(view.Err);
    if (view.OK) return Aligned(event, std::move(view.Payload));
    RetainedConversation out;
    out.Redacted = !view.Events.empty() && view.Events.back().Type == tcf::kEventTypeRedaction;
    return out;
  }
  auto head = tcf::MaterializedConversationHeadFromStore(store, artifact.ArtifactID);
  if (!head) return std::unexpected(head.error());
  if (head->Found) {
    auto state = tcf::EncodePayload(head->Payload);
    if (!state) return std::unexpected(state.error());
    return Aligned(event, std::move(*state));
  }
  // Only state-bearing types are asked for: after create, redaction, fork, the one event read is
  // the redaction, so Redacted is true. An empty log yields no event and false.
  auto newest =
      store.ReadRecentEvents(tcf::kKindConversation, artifact.ArtifactID, 1, kStateBearingTypes);
  if (!newest) return std::unexpected(newest.error());
  RetainedConversation out;
  out.Redacted = newest->size() == 1 && newest->front().Type == tcf::kEventTypeRedaction;
  return out;
}

}  // namespace torvelin::remote::bridge
