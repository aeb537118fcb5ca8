#pragma once
// OpenClaw's agent database, agents/<agent>/agent/openclaw-agent.sqlite, where today's OpenClaw
// keeps its sessions (earlier releases kept them as sessions/<id>.jsonl with the index
// sessions.json, and `openclaw doctor --fix` moves such files into the database). OpenClaw owns
// the file and its schema; this system only ever opens an existing database.
//
// A session is a row of session_nodes (its key, its current session ID and its index entry as
// JSON) and one of session_windows, and its transcript is the rows of transcript_events in
// seq order, each row one line of the older session file (header first). OpenClaw rebuilds its
// derived tables (active events, the transcript index, full-text rows) from transcript_events
// and transcript_event_identities, so a write fills those two and no other transcript table.
//
// Each operation opens its own connection, waits up to kBusyTimeoutMs for OpenClaw's locks, and
// closes it before it returns.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/openclaw/session_writer.h"
#include "internal/base/error.h"
#include "internal/sqlitedb/sqlitedb.h"
#include "internal/tcf/conversation/text_turns.h"

namespace torvelin::adapter::openclaw {

inline constexpr char kAgentDBName[] = "openclaw-agent.sqlite";
inline constexpr int kAgentDBBusyTimeoutMs = 5000;

// Adds to the connection the SQL functions OpenClaw's schema calls that the linked SQLite lacks
// (octet_length before 3.43): without them no row of transcript_events can be written.
[[nodiscard]] base::Error AddMissingSqlFunctions(sqlitedb::DB& db);

// One session as the database holds it.
struct AgentDBSession {
  std::string SessionKey;  // "agent:<agent>:<name>"
  std::string SessionID;   // session_nodes.current_session_id
  int64_t UpdatedAt = 0;   // Unix milliseconds
  // The transcript rows' JSON, each followed by a line feed: the bytes the session file of an
  // earlier release held. Rows OpenClaw stored compressed (event_json NULL) are left out.
  std::string Transcript;
};

// Every session of the database at path whose current window exists, by session key. Fails when
// the file is no OpenClaw agent database (no session_nodes table) or cannot be read.
base::Result<std::vector<AgentDBSession>> ListAgentDBSessions(const std::string& path);

// What WriteAgentDBSession did with a session.
enum class AgentDBWrite {
  kWritten,        // the session now holds the transcript
  kUnchanged,      // it already held the transcript's turns: left as it was
  kNativeAhead,    // the session holds turns the transcript lacks: nothing written
  kNotExtendable,  // no such session, or one whose rows cannot be extended here: nothing written
};

// Writes one session in one immediate transaction: the node under key (inserted, or its entry and
// current session ID replaced), its window, and the transcript's lines as its events, in place of
// the events the session held. entry.SessionFile is not stored (the database is the session's
// place).
// OpenClaw's own rows are never lost or rewritten for nothing: a session whose text turns are the
// transcript's is left untouched (kUnchanged), and one whose turns are no prefix of the
// transcript's is left for their import (kNativeAhead). While the session ID stays the same the
// entry keeps the fields OpenClaw keeps in it: among them its writer claim (activeWriterRunId,
// lifecycleRevision), which a running OpenClaw turn checks before each row it appends.
// transcript: JSON objects, one a line, the header first, each with its "id" and "type".
[[nodiscard]] base::Result<AgentDBWrite> WriteAgentDBSession(const std::string& path,
                                                             const std::string& key,
                                                             const SessionIndexEntry& entry,
                                                             std::string_view transcript);

// Appends to OpenClaw's own session session_id the turns past the ones it holds, in one immediate
// transaction, so that a conversation continued in another agent goes on in the session it came
// from: OpenClaw's rows, its key and its entry stay as they are (only the entry's times move on),
// the new rows are message lines stamped by stamp, the first the child of the session's last
// entry, and the session's projection is written again with them. kUnchanged: the session holds
// the turns already; kNativeAhead: its turns are no prefix of turns; kNotExtendable: there is no
// such session, it holds rows stored compressed, or its rows are no single chain (OpenClaw's own
// rebuild would have to follow the write).
[[nodiscard]] base::Result<AgentDBWrite> ExtendAgentDBSession(
    const std::string& path, const std::string& session_id, const std::vector<tcf::TextTurn>& turns,
    const MessageStamp& stamp);

}  // namespace torvelin::adapter::openclaw
