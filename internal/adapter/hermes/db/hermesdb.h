#pragma once
// The system's only access to Hermes' session database, state.db. Hermes owns the file and its
// schema: every operation opens its own connection (read-only, or read-write for a write),
// discovers which known columns the installed Hermes has, and closes the connection before it
// returns. Statements wait up to 5000 ms for Hermes' locks. Nothing is shared between calls.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/hermes/db/rows.h"
#include "internal/base/error.h"
#include "internal/sqlitedb/sqlitedb.h"

namespace torvelin::adapter::hermes::db {

inline constexpr int kBusyTimeoutMs = 5000;

// Connections on an existing database; neither ever creates one.
base::Result<sqlitedb::DB> OpenRO(const std::string& path);
base::Result<sqlitedb::DB> OpenRW(const std::string& path);

// No error when path is a Hermes database. A missing path, a directory, an empty file and a
// database without a core column are refused wrapping ErrNotHermesStateDB; a file that is no
// SQLite database fails at the first column query, without it.
[[nodiscard]] base::Error Validate(const std::string& path);

// The sessions whose started_at is later than since (seconds), oldest first, ties by id, each
// with all its messages.
base::Result<std::vector<SessionBundle>> ListSessions(const std::string& path, double since);

struct ChangedSessions {
  std::vector<SessionBundle> Bundles;
  double Mark = 0;  // the greatest of since, each session's started_at and newest message time
};
// The sessions that started after since or hold a message newer than since.
base::Result<ChangedSessions> ListChangedSessions(const std::string& path, double since);

// Writes one session and its messages in one transaction: the session row is inserted, or its
// ended_at, message_count, tool_call_count and title updated when the stored row has the same
// source; a message is inserted unless a row with its identity exists. Nothing is deleted.
[[nodiscard]] base::Error InsertSession(const std::string& path, SessionBundle bundle);
// The same for a session this system created (source PortableSource): rows of earlier writes
// that the bundle no longer holds are removed first (only text rows such as this system writes,
// never a row Hermes wrote), and message_count is recounted. history: rows that earlier writes
// of the session may have left (possibly none).
[[nodiscard]] base::Error InsertPortableSession(const std::string& path, SessionBundle bundle,
                                                const std::vector<MessageRow>& history);
// The text of a stored user or assistant row as a turn of a conversation; nullopt when the row
// is no turn (the conversation's own text normalisation, handed in by the caller).
using TurnText =
    std::function<std::optional<std::string>(std::string_view role, std::string_view content)>;
// Continues a session of Hermes' own (any source but PortableSource) with the conversation's
// turns, plain user and assistant text rows: when the session's visible rows, as turn_text has
// them, are the first turns, the turns behind them are inserted as rows stamped after every row
// of the session, and message_count and a set ended_at follow, in one transaction. Nothing is
// written and the answer is false when the session is missing, is one this system created, or
// holds rows the turns do not begin with; true when the session holds the turns afterwards.
base::Result<bool> ExtendSession(const std::string& path, const std::string& session_id,
                                 const std::vector<MessageRow>& turns, const TurnText& turn_text);
// Whether the caller must gather history rows before writing this portable bundle: the stored
// session is ours and its visible rows differ from the bundle's messages.
base::Result<bool> PortableRepairNeedsHistory(const std::string& path, const SessionBundle& bundle);

}  // namespace torvelin::adapter::hermes::db
