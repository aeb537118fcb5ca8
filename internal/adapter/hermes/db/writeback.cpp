// Writing one session into Hermes' database. Hermes' own sessions only gain rows; in a portable
// session (one this system created) a rewrite may also remove rows of earlier writes that the new
// bundle no longer holds. This system writes only plain text rows into portable sessions (user
// and assistant rows with every other optional field NULL), so that is all it ever removes: Hermes
// continues such sessions and adds its tool, reasoning and token rows, which stay.

#include <algorithm>
#include <set>
#include <tuple>

#include "internal/adapter/hermes/db/columns.h"
#include "internal/adapter/hermes/db/hermesdb.h"
#include "internal/base/text.h"

namespace torvelin::adapter::hermes::db {

namespace {

// The optional message fields a row this system writes leaves NULL, in the order of the
// conditions below.
constexpr std::string_view kInternalColumns[] = {
    "tool_call_id",          "tool_calls",          "tool_name",          "token_count",
    "finish_reason",         "reasoning",           "reasoning_content",  "reasoning_details",
    "codex_reasoning_items", "codex_message_items", "platform_message_id"};

// An absent content and an empty one compare as equal, which is how the SQL identity condition
// treats them through COALESCE(content, '').
std::string ContentOf(const MessageRow& m) { return m.Content.value_or(""); }

// Judges blankness with base::TrimSpace, whereas the queries below use SQL's TRIM, so a row that
// LoadVisibleMessageRows returns still has to pass this test before it counts as plain text.
bool IsVisibleTextMessage(const MessageRow& m) {
  return (m.Role == "user" || m.Role == "assistant") && m.Content &&
         !base::TrimSpace(*m.Content).empty();
}

// The in-memory counterpart of OwnedTextRowCondition: the optional fields tested here are those of
// kInternalColumns, and the two lists must change together. A field that is present but empty
// counts as set, just as '' is not NULL in SQL.
bool IsPortableTextMessage(const MessageRow& m) {
  return IsVisibleTextMessage(m) && !m.ToolCallID && !m.ToolCalls && !m.ToolName && !m.TokenCount &&
         !m.FinishReason && !m.Reasoning && !m.ReasoningContent && !m.ReasoningDetails &&
         !m.CodexReasoningItems && !m.CodexMessageItems && !m.PlatformMessageID;
}

// True for an empty list, so callers that need at least one message check for that themselves.
bool AllPortable(const std::vector<MessageRow>& rows) {
  return std::all_of(rows.begin(), rows.end(), IsPortableTextMessage);
}

// Same role and content, position by position (an absent content counting as "").
bool SameVisibleText(const MessageRow& a, const MessageRow& b) {
  // Timestamps are left out on purpose: a copy of a message stored under another time still counts
  // as the same text.
  return a.Role == b.Role && ContentOf(a) == ContentOf(b);
}

// The size comparison comes first because std::equal is given no end for b and would read past it
// if a were longer.
bool SameVisibleTextSequence(const std::vector<MessageRow>& a, const std::vector<MessageRow>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameVisibleText);
}

// Two rows are one message when these are equal; a tool column the table lacks counts as "".
struct MessageIdentity {
  // Compared exactly, without tolerance: the same text at 10.0 and at 10.001 is two messages.
  double Timestamp = 0;
  std::string Role, Content, ToolCalls, ToolCallID, ToolName;

  // Compares member by member in declaration order, which gives std::set the ordering it needs and
  // also supplies equality.
  friend auto operator<=>(const MessageIdentity&, const MessageIdentity&) = default;
};

// Blanks the tool fields that the installed table cannot store. An incoming message with ToolName
// "grep", written to a table without tool_name, thus has the same identity as its stored row;
// otherwise a later write would take it for a new message and insert it again.
MessageIdentity MessageIdentityForColumns(const MessageRow& m, const Columns& cols) {
  auto tool = [&](std::string_view column, const OptText& v) {
    return cols.HasMessage(column) ? v.value_or("") : std::string();
  };
  return MessageIdentity{m.Timestamp,
                         m.Role,
                         ContentOf(m),
                         tool("tool_calls", m.ToolCalls),
                         tool("tool_call_id", m.ToolCallID),
                         tool("tool_name", m.ToolName)};
}

// Messages that share an identity collapse into one entry, so the result answers membership and
// says nothing about how often a message occurs.
std::set<MessageIdentity> Identities(const std::vector<MessageRow>& rows, const Columns& cols) {
  std::set<MessageIdentity> out;
  for (const MessageRow& m : rows) out.insert(MessageIdentityForColumns(m, cols));
  return out;
}

// The identity condition of a row within a session; its parameters are bound by
// BindIdentity.
std::string MessageIdentityWhere(const Columns& cols) {
  // COALESCE is needed because comparing NULL with = yields no match in SQL, and an absent content
  // or tool value is bound as "". The condition has four parameters, plus one for each tool column
  // present.
  std::string where = "session_id = ? AND timestamp = ? AND role = ? AND COALESCE(content, '') = ?";
  for (std::string_view c : {"tool_calls", "tool_call_id", "tool_name"}) {
    if (cols.HasMessage(c)) where += fmt::format(" AND COALESCE({}, '') = ?", c);
  }
  return where;
}

[[nodiscard]] base::Error BindIdentity(sqlitedb::Statement& stmt, const std::string& session_id,
                                       const MessageRow& m, const Columns& cols) {
  // Parameter numbers follow the order in which MessageIdentityWhere appends its conditions:
  // tool_calls, tool_call_id, tool_name. Since absent columns take no number, index advances only
  // for those present: without tool_calls, tool_call_id is parameter 5 and tool_name 6. Both
  // functions must keep the same order and the same column checks.
  MessageIdentity id = MessageIdentityForColumns(m, cols);
  TV_TRY_ERR(stmt.BindText(1, std::string_view(session_id)));
  TV_TRY_ERR(stmt.BindDouble(2, id.Timestamp));
  TV_TRY_ERR(stmt.BindText(3, std::string_view(id.Role)));
  TV_TRY_ERR(stmt.BindText(4, std::string_view(id.Content)));
  int index = 5;
  if (cols.HasMessage("tool_calls"))
    TV_TRY_ERR(stmt.BindText(index++, std::string_view(id.ToolCalls)));
  if (cols.HasMessage("tool_call_id")) {
    TV_TRY_ERR(stmt.BindText(index++, std::string_view(id.ToolCallID)));
  }
  if (cols.HasMessage("tool_name"))
    TV_TRY_ERR(stmt.BindText(index++, std::string_view(id.ToolName)));
  return base::Error();
}

// The rows this system may have written: user or assistant, non-blank content, every internal
// column NULL. Every delete below is limited to such rows, so that a row of Hermes' sharing a
// deleted row's identity (the same text with its reasoning or token count) stays.
std::string OwnedTextRowCondition(const Columns& cols) {
  // Uses no parameters, so it can follow MessageIdentityWhere in one statement without disturbing
  // the numbers BindIdentity uses.
  std::string cond =
      "role IN ('user', 'assistant') AND content IS NOT NULL AND TRIM(content) <> ''";
  for (std::string_view c : kInternalColumns) {
    if (cols.HasMessage(c)) cond += fmt::format(" AND {} IS NULL", c);
  }
  return cond;
}

// Deletes the owned text rows with the identity of each of rows; err_text prefixes a failure.
[[nodiscard]] base::Error DeleteOwnedRows(sqlitedb::DB& db, const std::string& session_id,
                                          const std::vector<const MessageRow*>& rows,
                                          const Columns& cols, std::string_view err_text) {
  if (rows.empty()) return base::Error();
  auto fail = [&](const base::Error& err) {
    return base::Errorf("{} {}: {}", err_text, session_id, base::W(err));
  };
  // One statement serves all rows. An identity that matches nothing deletes nothing and is no
  // failure, and one that matches several owned rows deletes them all.
  auto stmt = db.Prepare("DELETE FROM messages WHERE " + MessageIdentityWhere(cols) + " AND " +
                         OwnedTextRowCondition(cols));
  if (!stmt) return fail(stmt.error());
  for (const MessageRow* m : rows) {
    // SQLite refuses new bindings on a statement that has run and was not reset.
    stmt->Reset();
    base::Error err = BindIdentity(*stmt, session_id, *m, cols);
    if (!err) err = stmt->Run();
    if (err) return fail(err);
  }
  return base::Error();
}

// The session's user and assistant rows with content that is not blank by SQL's TRIM (which
// removes spaces only), in listing order.
base::Result<std::vector<MessageRow>> LoadVisibleMessageRows(sqlitedb::DB& db,
                                                             const std::string& session_id,
                                                             const Columns& cols) {
  // The column list and ScanColumns below both take cols.Message, which keeps each selected value
  // matched to its field. The condition and the ordering name role, content and timestamp
  // outright, so the table must have them.
  std::string sql = "SELECT " + ColumnList<MessageRow>(cols.Message) +
                    " FROM messages\n\t\tWHERE session_id = ? AND role IN ('user', 'assistant')\n"
                    "\t\t  AND content IS NOT NULL AND TRIM(content) <> ''\n\t\tORDER BY "
                    "timestamp ASC, id ASC";
  auto stmt = db.Prepare(sql);
  base::Error err = stmt ? stmt->BindText(1, std::string_view(session_id)) : stmt.error();
  if (err) {
    return std::unexpected(base::Errorf("hermesdb: read visible messages for session {}: {}",
                                        session_id, base::W(err)));
  }
  std::vector<MessageRow> rows;
  for (;;) {
    auto more = stmt->Step();
    if (!more) {
      return std::unexpected(base::Errorf("hermesdb: iterate visible messages for session {}: {}",
                                          session_id, base::W(more.error())));
    }
    // No further row: the listing is complete, and an empty one is a valid result.
    if (!*more) return rows;
    auto row = ScanColumns<MessageRow>(*stmt, cols.Message);
    if (!row) {
      return std::unexpected(base::Errorf("hermesdb: scan visible message for session {}: {}",
                                          session_id, base::W(row.error())));
    }
    rows.push_back(std::move(*row));
  }
}

// The stored source of a session, or nullopt when there is no such session.
base::Result<std::optional<std::string>> StoredSource(sqlitedb::DB& db, const std::string& id) {
  // A failed query is the error of the outer Result, while a missing session is a successful
  // nullopt; callers have to test both before using the string.
  TV_ASSIGN_OR_RETURN(sqlitedb::Statement stmt,
                      db.Prepare("SELECT source FROM sessions WHERE id = ?"));
  TV_TRY(stmt.BindText(1, std::string_view(id)));
  TV_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(stmt.ColumnText(0));
}

// An earlier write that repeated an answer: 4 incoming messages against 5 or 7 stored rows, all
// plain text, matching the incoming ones at these positions.
bool LegacyAdjacentAssistantEchoRows(const std::vector<MessageRow>& incoming,
                                     const std::vector<MessageRow>& visible) {
  // Each number is the index of the incoming message expected at that stored position. With
  // incoming A B C D, the five-row form is A B B C D and the seven-row form A B B C D D C.
  static const std::vector<size_t> kFive = {0, 1, 1, 2, 3};
  static const std::vector<size_t> kSeven = {0, 1, 1, 2, 3, 3, 2};
  if (incoming.size() != 4) return false;
  const std::vector<size_t>* pattern = visible.size() == 5   ? &kFive
                                       : visible.size() == 7 ? &kSeven
                                                             : nullptr;
  // Both sides must be plain text, because the caller deletes all the visible rows on a match and
  // DeleteOwnedRows removes nothing else.
  if (pattern == nullptr || !AllPortable(incoming) || !AllPortable(visible)) return false;
  for (size_t i = 0; i < visible.size(); ++i) {
    if (!SameVisibleText(visible[i], incoming[(*pattern)[i]])) return false;
  }
  return true;
}

// Removes, inside the write's transaction, the rows of earlier writes of a portable session that
// the incoming bundle replaces. Does nothing unless the session is stored as ours and every
// incoming message is plain text.
[[nodiscard]] base::Error PruneStalePortableInternals(sqlitedb::DB& db,
                                                      const std::vector<MessageRow>& incoming,
                                                      const std::vector<MessageRow>& history,
                                                      const SessionRow& session,
                                                      const Columns& cols) {
  const std::string& id = session.ID;
  // The bundle's claim to be portable is not enough: the stored row's source is checked as well,
  // so an id that belongs to a session of Hermes' own leaves its rows untouched. A session not
  // stored yet has nothing to prune.
  if (session.Source != kPortableSource) return base::Error();
  if (!cols.HasSession("source") || !cols.HasMessage("content")) return base::Error();
  auto source = StoredSource(db, id);
  if (!source) {
    return base::Errorf("hermesdb: inspect portable session {}: {}", id, base::W(source.error()));
  }
  if (!*source || **source != kPortableSource) return base::Error();
  // One incoming message with a tool, reasoning or token field turns pruning off for the whole
  // bundle; the write itself still goes ahead.
  if (!AllPortable(incoming)) return base::Error();

  TV_ASSIGN_OR_RETURN_ERR(std::vector<MessageRow> visible, LoadVisibleMessageRows(db, id, cols));
  // The echo rows are all deleted, including the copies that match the bundle, since WriteMessages
  // inserts the incoming messages afterwards in the same transaction. Setting visible to incoming
  // makes the steps below reason about the rows the session is about to hold.
  if (LegacyAdjacentAssistantEchoRows(incoming, visible)) {
    std::vector<const MessageRow*> echo;
    for (const MessageRow& m : visible) echo.push_back(&m);
    TV_TRY_ERR(DeleteOwnedRows(db, id, echo, cols,
                               "hermesdb: prune owned legacy visible echo for session"));
    visible = incoming;
  }

  // Identities the bundle still contains; both ways of finding stale rows below exclude them.
  const std::set<MessageIdentity> held = Identities(incoming, cols);
  std::vector<const MessageRow*> stale;
  // With history, every visible row must be explained by the bundle or by an earlier write before
  // anything is removed. Take a bundle of A at 1 and B at 2, and a history of A at 1 and X at 2.
  // If A and X are stored, X is deleted; if Hermes has also added Y at 3, Y is unknown and nothing
  // is pruned.
  if (!history.empty()) {
    std::set<MessageIdentity> known = held;
    for (const MessageRow& m : history) known.insert(MessageIdentityForColumns(m, cols));
    bool covered = std::all_of(visible.begin(), visible.end(), [&](const MessageRow& m) {
      return known.contains(MessageIdentityForColumns(m, cols));
    });
    if (!covered) return base::Error();
    // The candidates come from history, not from the stored rows, so some may be gone already;
    // deleting those has no effect. The pointers in stale refer to history, which outlives the
    // call below.
    for (const MessageRow& m : history) {
      if (IsPortableTextMessage(m) && !held.contains(MessageIdentityForColumns(m, cols))) {
        stale.push_back(&m);
      }
    }
    return DeleteOwnedRows(db, id, stale, cols, "hermesdb: prune portable internal for session");
  }

  // Without history: the stored text equals the incoming text, so a stored text row up to the
  // bundle's newest message whose identity the bundle lacks is an earlier copy of one of its
  // messages (another timestamp); rows after that message are Hermes' newer turns and stay.
  if (incoming.empty() || !SameVisibleTextSequence(visible, incoming)) return base::Error();
  // Example: the bundle has "hi" at 10 and "yo" at 12, and the table has "hi" at 9 and "yo" at 12.
  // The bound is 12, so "hi" at 9 is stale and is deleted, "yo" is held, and WriteMessages then
  // adds "hi" at 10.
  double bound = 0;
  for (const MessageRow& m : incoming) bound = std::max(bound, m.Timestamp);
  for (const MessageRow& m : visible) {
    if (m.Timestamp <= bound && IsPortableTextMessage(m) &&
        !held.contains(MessageIdentityForColumns(m, cols))) {
      stale.push_back(&m);
    }
  }
  return DeleteOwnedRows(db, id, stale, cols,
                         "hermesdb: prune bounded portable internals for session");
}

// The last six code points of the session id, or the whole id.
std::string TitleSuffix(const std::string& id) {
  // Collects the byte offset at which each code point starts, skipping UTF-8 continuation bytes
  // (binary 10xxxxxx), so that the cut cannot split a character. "20240101_abcdef" gives "abcdef",
  // and "abc" is returned whole.
  std::vector<size_t> starts;
  for (size_t i = 0; i < id.size(); ++i) {
    if ((static_cast<unsigned char>(id[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= 6) return id;
  return id.substr(starts[starts.size() - 6]);
}

// Builds an insert that turns into an update when the id is already stored. The columns come from
// cols.Session, so a column the installed Hermes lacks is not mentioned, and those without a
// clause below keep their stored value on an update.
std::string SessionStatement(const Columns& cols) {
  std::vector<std::string> clauses;
  for (size_t i : cols.Session) {
    std::string_view name = KnownColumns<SessionRow>()[i];
    std::string c = sqlitedb::QuoteIdentifier(name);
    if (name == "ended_at") {
      // Keeps the later of the two end times, or the one that is set. The CASE is needed because
      // SQLite's two-argument MAX returns NULL when either argument is NULL, which would erase a
      // known end time.
      clauses.push_back(fmt::format(
          "{0} = CASE WHEN sessions.{0} IS NULL THEN excluded.{0} WHEN excluded.{0} IS NULL THEN "
          "sessions.{0} ELSE MAX(sessions.{0}, excluded.{0}) END",
          c));
    } else if (name == "message_count" || name == "tool_call_count") {
      // The incoming count replaces the stored one even when it is smaller; for portable sessions
      // RecountPortable corrects message_count afterwards.
      clauses.push_back(fmt::format("{0} = excluded.{0}", c));
    } else if (name == "title") {
      // A bundle without a title leaves the stored title in place.
      clauses.push_back(fmt::format("{0} = COALESCE(excluded.{0}, sessions.{0})", c));
    }
  }
  std::string columns = ColumnList<SessionRow>(cols.Session);
  std::string values = Placeholders(cols.Session.size());
  // With nothing to update, an existing row is simply kept.
  if (clauses.empty()) {
    return "INSERT OR IGNORE INTO sessions (" + columns + ") VALUES (" + values + ")";
  }
  std::string set;
  for (const std::string& c : clauses) set += (set.empty() ? "" : ", ") + c;
  // When the stored row has another source the update is skipped without an error, and that row
  // stays as it was.
  return "INSERT INTO sessions (" + columns + ") VALUES (" + values +
         ") ON CONFLICT(id) DO UPDATE SET " + set + " WHERE sessions.source = excluded.source";
}

[[nodiscard]] base::Error ExecSession(sqlitedb::DB& db, const std::string& sql,
                                      const SessionRow& session, const Columns& cols) {
  TV_ASSIGN_OR_RETURN_ERR(sqlitedb::Statement stmt, db.Prepare(sql));
  // Parameters start at 1 and follow cols.Session, the same order SessionStatement used for its
  // column list.
  TV_TRY_ERR(BindColumns(stmt, 1, session, cols.Session));
  return stmt.Run();
}

[[nodiscard]] base::Error WriteSessionRow(sqlitedb::DB& db, SessionRow& session,
                                          const Columns& cols) {
  const std::string sql = SessionStatement(cols);
  base::Error err = ExecSession(db, sql, session, cols);
  if (!err) return err;
  // SQLite names the column in a uniqueness failure, so "sessions.title" in the message means that
  // another session holds this title. Only that case is retried, and only once. The failed insert
  // undoes just itself, which leaves the surrounding transaction usable for the second attempt.
  if (!session.Title || err.Message().find("sessions.title") == std::string::npos) {
    return base::Errorf("hermesdb: insert session {}: {}", session.ID, base::W(err));
  }
  // "Notes" for the id "20240101_abcdef" becomes "Notes · abcdef". The suffix depends on the id
  // alone, so a later write that meets the same clash arrives at the same title.
  session.Title = *session.Title + " \u00b7 " + TitleSuffix(session.ID);
  err = ExecSession(db, sql, session, cols);
  if (err) {
    return base::Errorf("hermesdb: insert session {} (title disambiguated): {}", session.ID,
                        base::W(err));
  }
  return base::Error();
}

[[nodiscard]] base::Error WriteMessages(sqlitedb::DB& db, const SessionBundle& bundle,
                                        const Columns& cols) {
  const std::string& id = bundle.Session.ID;
  // Both statements are prepared once for all messages. A failure to prepare is reported inside
  // the loop, where the session and timestamp can be named; with no messages it goes unreported
  // because neither statement is needed.
  auto probe = db.Prepare("SELECT COUNT(*) FROM messages WHERE " + MessageIdentityWhere(cols));
  std::string columns = ColumnList<MessageRow>(cols.Message);
  // The session id is parameter 1 and the message columns follow from 2, hence the one extra
  // placeholder.
  auto insert =
      db.Prepare("INSERT INTO messages (session_id" + std::string(columns.empty() ? "" : ", ") +
                 columns + ") VALUES (" + Placeholders(cols.Message.size() + 1) + ")");
  for (const MessageRow& m : bundle.Messages) {
    base::Error err = probe ? base::Error() : probe.error();
    bool exists = false;
    if (!err) {
      probe->Reset();
      err = BindIdentity(*probe, id, m, cols);
    }
    if (!err) {
      auto row = probe->Step();
      if (!row) err = row.error();
      // The count also sees rows inserted earlier in this loop, so two messages of the bundle with
      // the same identity are stored once.
      if (row && *row) exists = probe->ColumnInt64(0) >= 1;
    }
    if (err) {
      return base::Errorf("hermesdb: dedupe probe (session={} ts={:.6f}): {}", id, m.Timestamp,
                          base::W(err));
    }
    if (exists) continue;
    err = insert ? base::Error() : insert.error();
    if (!err) {
      insert->Reset();
      err = insert->BindText(1, std::string_view(id));
    }
    if (!err) err = BindColumns(*insert, 2, m, cols.Message);
    if (!err) err = insert->Run();
    if (err) {
      return base::Errorf("hermesdb: insert message (session={} ts={:.6f}): {}", id, m.Timestamp,
                          base::W(err));
    }
  }
  return base::Error();
}

// Counts every stored row, not just the bundle's: if the bundle has 2 messages and Hermes has
// added 3 tool rows that stayed, the result is 5. It has to run after WriteMessages.
[[nodiscard]] base::Error RecountPortable(sqlitedb::DB& db, const std::string& id) {
  int64_t count = 0;
  {
    auto stmt = db.Prepare("SELECT COUNT(*) FROM messages WHERE session_id = ?");
    base::Error err = stmt ? stmt->BindText(1, std::string_view(id)) : stmt.error();
    if (!err) {
      auto row = stmt->Step();
      if (!row) err = row.error();
      if (row && *row) count = stmt->ColumnInt64(0);
    }
    if (err) {
      return base::Errorf("hermesdb: count portable messages for session {}: {}", id, base::W(err));
    }
  }
  // The source condition keeps the count of a session that is not ours unchanged, even when its id
  // is the one written.
  auto stmt = db.Prepare("UPDATE sessions SET message_count = ? WHERE id = ? AND source = ?");
  base::Error err = stmt ? stmt->BindInt64(1, count) : stmt.error();
  if (!err) err = stmt->BindText(2, std::string_view(id));
  if (!err) err = stmt->BindText(3, std::string_view(kPortableSource));
  if (!err) err = stmt->Run();
  if (err) {
    return base::Errorf("hermesdb: update portable message count for session {}: {}", id,
                        base::W(err));
  }
  return base::Error();
}

// The order matters. Pruning compares the bundle with what earlier writes left, so it precedes the
// inserts, and recounting needs the final rows, so it comes last. Any return before Commit leaves
// the database as it was. The bundle is taken by value because WriteSessionRow may change its
// title.
[[nodiscard]] base::Error WriteSession(const std::string& path, SessionBundle bundle, bool portable,
                                       const std::vector<MessageRow>& history) {
  TV_ASSIGN_OR_RETURN_ERR(sqlitedb::DB db, OpenRW(path));
  TV_ASSIGN_OR_RETURN_ERR(Columns cols, LiveColumns(db));
  auto tx = sqlitedb::Transaction::Begin(db);
  if (!tx) return base::Errorf("hermesdb: begin: {}", base::W(tx.error()));
  if (portable) {
    TV_TRY_ERR(PruneStalePortableInternals(db, bundle.Messages, history, bundle.Session, cols));
  }
  TV_TRY_ERR(WriteSessionRow(db, bundle.Session, cols));
  TV_TRY_ERR(WriteMessages(db, bundle, cols));
  // An older Hermes may lack this column, and the UPDATE in RecountPortable could not be prepared
  // without it.
  if (portable && cols.HasSession("message_count")) {
    TV_TRY_ERR(RecountPortable(db, bundle.Session.ID));
  }
  if (base::Error err = tx->Commit()) return base::Errorf("hermesdb: commit: {}", base::W(err));
  return base::Error();
}

}  // namespace

base::Error InsertSession(const std::string& path, SessionBundle bundle) {
  return WriteSession(path, std::move(bundle), false, {});
}

base::Error InsertPortableSession(const std::string& path, SessionBundle bundle,
                                  const std::vector<MessageRow>& history) {
  return WriteSession(path, std::move(bundle), true, history);
}

base::Result<bool> ExtendSession(const std::string& path, const std::string& session_id,
                                 const std::vector<MessageRow>& turns, const TurnText& turn_text) {
  TV_ASSIGN_OR_RETURN(sqlitedb::DB db, OpenRW(path));
  TV_ASSIGN_OR_RETURN(Columns cols, LiveColumns(db));
  // These columns are named outright in the queries below, so a table without one of them gets the
  // answer false instead of an SQL error.
  if (!cols.HasSession("source") || !cols.HasMessage("content") || !cols.HasMessage("role") ||
      !cols.HasMessage("timestamp")) {
    return false;
  }
  // The comparison and the inserts share one transaction, so no row that Hermes writes in between
  // can slip past the check.
  auto tx = sqlitedb::Transaction::Begin(db);
  if (!tx) return std::unexpected(base::Errorf("hermesdb: begin: {}", base::W(tx.error())));
  auto source = StoredSource(db, session_id);
  if (!source) {
    return std::unexpected(
        base::Errorf("hermesdb: inspect session {}: {}", session_id, base::W(source.error())));
  }
  if (!*source || **source == kPortableSource) return false;
  TV_ASSIGN_OR_RETURN(std::vector<MessageRow> stored, LoadVisibleMessageRows(db, session_id, cols));
  // Counts the turns already found in the session, and so ends up as the index of the first one to
  // add. With stored rows "hi", "/help" (no turn) and "yo", and turns "hi", "yo", "next", it
  // reaches 2 and only "next" is inserted.
  size_t agreed = 0;
  for (const MessageRow& m : stored) {
    std::optional<std::string> text = turn_text(m.Role, ContentOf(m));
    if (!text) continue;  // no turn of the conversation (a command, a blank reply)
    // The size check comes first because it guards the index; it also refuses a session that holds
    // more turns than were handed in. The stored text is compared after turn_text while the turn's
    // content is compared as given, so callers must pass turns that are already normalised.
    if (agreed == turns.size() || turns[agreed].Role != m.Role ||
        ContentOf(turns[agreed]) != *text) {
      return false;
    }
    ++agreed;
  }
  if (agreed == turns.size()) return true;
  // The new rows sort behind every row of the session, Hermes' tool and reasoning rows included
  // (its listing orders by timestamp).
  double last = 0;
  {
    TV_ASSIGN_OR_RETURN(sqlitedb::Statement stmt,
                        db.Prepare("SELECT COALESCE(MAX(timestamp), 0) FROM messages "
                                   "WHERE session_id = ?"));
    TV_TRY(stmt.BindText(1, std::string_view(session_id)));
    TV_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (row) last = stmt.ColumnDouble(0);
  }
  // WriteMessages reads nothing of the session but its id, so the other fields stay at their
  // defaults and are not written.
  SessionBundle more;
  more.Session.ID = session_id;
  for (size_t i = agreed; i < turns.size(); ++i) {
    MessageRow m;
    m.Role = turns[i].Role;
    m.Content = turns[i].Content;
    // Keeps a turn's own time when it is late enough, and otherwise places it a millisecond after
    // the previous row. With the last row at 100.5, turns at 99, 103 and 102 get 100.501, 103 and
    // 103.001. As each time is new to the session, the identity probe in WriteMessages cannot
    // mistake a repeated "ok" for a stored one.
    m.Timestamp = std::max(turns[i].Timestamp, last + 0.001);
    last = m.Timestamp;
    more.Messages.push_back(std::move(m));
  }
  TV_TRY(WriteMessages(db, more, cols));
  std::vector<std::string> sets;
  if (cols.HasSession("message_count")) {
    // Runs after the inserts, so the subquery counts the new rows too.
    sets.push_back("message_count = (SELECT COUNT(*) FROM messages WHERE session_id = ?1)");
  }
  if (cols.HasSession("ended_at")) {
    // A session still open stays open; one that has ended is moved to the newest row's time if
    // that is later.
    sets.push_back("ended_at = CASE WHEN ended_at IS NULL THEN NULL ELSE MAX(ended_at, ?2) END");
  }
  if (!sets.empty()) {
    std::string sql = "UPDATE sessions SET ";
    for (size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
    TV_ASSIGN_OR_RETURN(sqlitedb::Statement stmt, db.Prepare(sql + " WHERE id = ?1"));
    TV_TRY(stmt.BindText(1, std::string_view(session_id)));
    // ?2 occurs in the statement only along with the ended_at clause, and binding a parameter the
    // statement lacks is an error in SQLite.
    if (cols.HasSession("ended_at")) TV_TRY(stmt.BindDouble(2, last));
    TV_TRY(stmt.Run());
  }
  if (base::Error err = tx->Commit()) {
    return std::unexpected(base::Errorf("hermesdb: commit: {}", base::W(err)));
  }
  return true;
}

base::Result<bool> PortableRepairNeedsHistory(const std::string& path,
                                              const SessionBundle& bundle) {
  // Applies the same conditions as PruneStalePortableInternals, this one before the database is
  // opened: where pruning would do nothing, gathering history would be wasted work.
  if (bundle.Session.Source != kPortableSource || !AllPortable(bundle.Messages)) return false;
  TV_ASSIGN_OR_RETURN(sqlitedb::DB db, OpenRO(path));
  TV_ASSIGN_OR_RETURN(Columns cols, LiveColumns(db));
  if (!cols.HasSession("source") || !cols.HasMessage("content") || !cols.HasMessage("timestamp") ||
      !cols.HasMessage("role")) {
    return false;
  }
  auto source = StoredSource(db, bundle.Session.ID);
  if (!source) {
    return std::unexpected(base::Errorf("hermesdb: inspect portable preflight session {}: {}",
                                        bundle.Session.ID, base::W(source.error())));
  }
  if (!*source || **source != kPortableSource) return false;
  TV_ASSIGN_OR_RETURN(std::vector<MessageRow> visible,
                      LoadVisibleMessageRows(db, bundle.Session.ID, cols));
  // A different number of rows is enough to ask for history, whether an earlier write left extra
  // rows or Hermes continued the session.
  if (visible.size() != bundle.Messages.size()) return true;
  for (size_t i = 0; i < visible.size(); ++i) {
    // Unlike SameVisibleTextSequence this includes the time: "hi" stored at 9 against "hi" at 10
    // in the bundle is a difference, because the write would treat them as two messages.
    if (visible[i].Timestamp != bundle.Messages[i].Timestamp ||
        !SameVisibleText(visible[i], bundle.Messages[i])) {
      return true;
    }
  }
  return false;
}

}  // namespace torvelin::adapter::hermes::db
