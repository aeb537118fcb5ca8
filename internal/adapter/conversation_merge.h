#pragma once
// Merge of a stamped native session back into the canonical thread and branch it was written
// from. Only what the agent added is appended; what would revert the thread, repeat turns it
// already holds or carry back an older writer's echoes is ignored, or replaced by the native
// projection when a proof (conversation_echo.h) shows the difference to be echoes alone.
//
// Not handled: the adapter imports the session by its path instead (conversation_import.h).
// Handled with no IDs and no error: the session was looked at and nothing needed appending.
// Every error is reported as handled.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/adapter/conversation_events.h"
#include "internal/adapter/conversation_thread_ref.h"
#include "internal/adapter/provenance.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/annotate/branches.h"

namespace torvelin::tcf {
class Store;
}

namespace torvelin::adapter {

// Events -> payload bytes; callers pass EncodeCanonicalConversationPayload.
using ConversationEncoder = std::function<base::Result<base::RawJSON>(ConversationEvents)>;

// The tag of an event that repaired a proven adjacent assistant echo.
inline constexpr char kTagLegacyAdjacentAssistantEchoRepair[] =
    "torvelin:legacy-adjacent-assistant-echo-repair";

struct ThreadMerge {
  std::vector<std::string> IDs;  // the thread's ID when an event was appended
  bool Handled = false;
};

// Merges the stamped session's native events into ref's thread and branch; appends at most one
// "update" event on that branch (recording that prov.AgentName holds the branch).
base::Result<ThreadMerge> MergeConversationByThreadRef(const base::Context& ctx, tcf::Store& store,
                                                       ConversationEvents native,
                                                       const ConversationEncoder& encode,
                                                       const ProvenanceArgs& prov,
                                                       const ThreadRef& ref);

// MergeConversationByThreadRef on the thread's "main"; an empty thread ID is not handled.
base::Result<ThreadMerge> MergeConversationByThread(const base::Context& ctx, tcf::Store& store,
                                                    const std::string& thread_id,
                                                    ConversationEvents native,
                                                    const ConversationEncoder& encode,
                                                    const ProvenanceArgs& prov);

// Whether importing a session with these visible turns would roll the stamped branch back: it
// lacks or changes a branch turn, or adds only turns the branch already holds. A stamp that does
// not resolve to a projection with turns never reverts.
bool WouldRevertThreadRef(const tcf::Store& store, TextTurns native_turns, const ThreadRef& ref);

// ---- Steps of the merge, exposed for the session writers and tests ------------------------------

// The native events behind the event carrying the k-th visible turn (all of them for k <= 0);
// nullopt when the list carries fewer turns.
std::optional<std::vector<tcf::ConversationEvent>> ConversationEventTailAfterVisibleTurns(
    ConversationEvents events, int k);

// tail without its leading events that already occur (same JSON encoding) in canonical.
std::vector<tcf::ConversationEvent> DropReplayedLeadingEvents(ConversationEvents canonical,
                                                              ConversationEvents tail);

// A session written at MaterializedTurnCount turns, continued in the agent while the thread
// moved on: the canonical events followed by the session's new events. nullopt when the stamp's
// hash does not prove the session's first turns or nothing new with a visible turn remains.
std::optional<std::vector<tcf::ConversationEvent>> MergeStaleMaterializedContinuation(
    ConversationEvents canonical, ConversationEvents native, const ThreadRef& ref);

// The parent of an append on the stamped branch: main's head refreshed from the log, or the
// branch's head event ("<ErrBranchNotFound>: <branch ID>", wrapping tcf::ErrBranchNotFound,
// when it has none).
base::Result<std::string> ParentHashForThreadRef(const tcf::Store& store, tcf::Artifact record,
                                                 const ThreadRef& ref);

}  // namespace torvelin::adapter
