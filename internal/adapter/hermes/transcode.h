#pragma once
// Hermes sessions and canonical conversations, each turned into the other. Pure functions: no
// file, store or clock; each returns a value and never fails.
//
// Everything Hermes keeps that canonical events have no field for (structured content, the
// reasoning columns, the tool name, tool calls that are no valid call list) travels in each
// event's native_extras as a JSON object, and comes back from there. token_count, finish_reason
// and platform_message_id are not carried.

#include <optional>
#include <string>
#include <vector>

#include "internal/adapter/hermes/db/rows.h"
#include "internal/base/time.h"
#include "internal/tcf/core/records.h"

namespace torvelin::adapter::hermes {

// The canonical events of a Hermes session, row by row.
std::vector<tcf::ConversationEvent> EncodeBundleAsCanonical(
    const adapter::hermes::db::SessionBundle& bundle);

// The Hermes session of canonical events, with the details native_extras kept restored. The
// session's source is the portable source; title_agent (the agent the conversation came from)
// only labels its title.
adapter::hermes::db::SessionBundle DecodeBundleFromCanonical(
    const std::string& session_id, const std::string& title_agent,
    const std::vector<tcf::ConversationEvent>& events);

// The session this system writes into Hermes for a canonical conversation, so that Hermes can
// continue it: the visible user and assistant text only, one plain row per turn.
adapter::hermes::db::SessionBundle DecodePortableBundleFromCanonical(
    const std::string& session_id, const std::string& title_agent,
    const std::vector<tcf::ConversationEvent>& events);

// "↪ Agent: first user text" (56 code points at most, then "…"), or nullopt without a user text.
std::optional<std::string> SyncedSessionTitle(
    const std::string& title_agent, const std::vector<adapter::hermes::db::MessageRow>& rows);

// Hermes' float seconds and instants: 0 is the zero time and back. A value no instant can hold
// (not finite, before year 1 or after year 9999, or within half a nanosecond of the epoch) is
// read as unknown, that is the zero time.
base::Time UnixToTime(double seconds);
double TimeToUnix(const base::Time& t);

}  // namespace torvelin::adapter::hermes
