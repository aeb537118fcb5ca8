#include "internal/adapter/openclaw/agent_db.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <functional>
#include <optional>

#include "internal/adapter/conversation_events.h"
#include "internal/adapter/openclaw/session_codec.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/mcp/tree.h"
#include "internal/tcf/conversation/text_turns.h"

namespace torvelin::adapter::openclaw {

namespace {

// The CHECK of transcript_events calls octet_length(), which SQLite has from 3.43 on; an older
// library (Debian 12 ships 3.40) cannot prepare a write into that table without it.
void OctetLength(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  // NULL in gives NULL out, not 0. A comparison with the result is then NULL too, which SQLite
  // does not count as a failed CHECK.
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The bytes of the value's text (or blob) form, as the built-in counts them.
  const int kind = sqlite3_value_type(argv[0]);
  if (kind == SQLITE_BLOB) {
    sqlite3_result_int(ctx, sqlite3_value_bytes(argv[0]));
    return;
  }
  (void)sqlite3_value_text(argv[0]);
  // The text conversion has to come first, because it makes sqlite3_value_bytes count the UTF-8
  // form. The integer 1234 counts 4, and the single letter é counts 2.
  sqlite3_result_int(ctx, sqlite3_value_bytes(argv[0]));
}

// Adds the missing SQL functions before any caller can prepare a statement. Every error already
// names the path, so callers return it without wrapping it again.
base::Result<sqlitedb::DB> Open(const std::string& path, bool read_only) {
  auto db = sqlitedb::DB::Open(
      path, {.ReadOnly = read_only, .NoFollow = true, .BusyTimeoutMs = kAgentDBBusyTimeoutMs});
  if (!db) return std::unexpected(base::Errorf("openclaw: open {}: {}", path, base::W(db.error())));
  if (base::Error err = AddMissingSqlFunctions(*db)) {
    return std::unexpected(base::Errorf("openclaw: open {}: {}", path, base::W(err)));
  }
  auto columns = db->TableColumns("session_nodes");
  if (!columns) {
    return std::unexpected(base::Errorf("openclaw: read {}: {}", path, base::W(columns.error())));
  }
  // An empty column list stands for a missing table, so an unrelated SQLite file is turned away
  // here, before any session query runs on it.
  if (columns->empty()) {
    return std::unexpected(base::Errorf("openclaw: {} is no OpenClaw agent database", path));
  }
  return std::move(*db);
}

// The event JSON of the session's transcript rows in seq order (compressed rows left out).
base::Result<std::vector<std::string>> EventRows(sqlitedb::DB& db, const std::string& session_id) {
  TV_ASSIGN_OR_RETURN(sqlitedb::Statement stmt,
                      db.Prepare("SELECT event_json FROM transcript_events WHERE session_id = ? "
                                 "AND event_json IS NOT NULL ORDER BY seq"));
  TV_TRY(stmt.BindText(1, session_id));
  std::vector<std::string> out;
  for (;;) {
    TV_ASSIGN_OR_RETURN(bool row, stmt.Step());
    // A session without rows gives an empty vector, not an error, so a new session can be compared
    // like a stored one.
    if (!row) return out;
    out.push_back(stmt.ColumnText(0));
  }
}

// The node a session key names, as the write finds it.
struct StoredNode {
  bool Exists = false;
  std::string SessionID;
  base::JsonValue Entry;  // null when the entry is no JSON object
};

base::Result<StoredNode> ReadNode(sqlitedb::DB& db, const std::string& key) {
  TV_ASSIGN_OR_RETURN(
      sqlitedb::Statement stmt,
      db.Prepare("SELECT current_session_id, entry_json FROM session_nodes WHERE session_key = ?"));
  TV_TRY(stmt.BindText(1, key));
  StoredNode out;
  TV_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return out;
  out.Exists = true;
  out.SessionID = stmt.ColumnText(0);
  if (auto entry = base::ParseJson(stmt.ColumnText(1)); entry && entry->IsObject()) {
    out.Entry = std::move(*entry);
  }
  return out;
}

// The identity columns of one transcript line.
struct LineIdentity {
  std::string ID;
  std::string Type;
  // Stays unset when parentId is absent or not a string, such as null, which keeps "no parent"
  // apart from an empty ID.
  std::optional<std::string> ParentID;
};

// Parses one line and insists on a non-empty id and type; WriteRows adds the line's index to the
// error. {"id":"a1","type":"message","parentId":null} gives ID a1, Type message and no ParentID.
base::Result<LineIdentity> IdentityOf(std::string_view line) {
  TV_ASSIGN_OR_RETURN(base::JsonValue v, base::ParseJson(line));
  LineIdentity out;
  if (const base::JsonValue* id = v.Find("id"); id != nullptr) out.ID = id->AsString();
  if (const base::JsonValue* type = v.Find("type"); type != nullptr) out.Type = type->AsString();
  if (const base::JsonValue* parent = v.Find("parentId"); parent != nullptr && parent->IsString()) {
    out.ParentID = parent->AsString();
  }
  if (out.ID.empty() || out.Type.empty()) {
    return std::unexpected(base::NewError("a transcript line without its id or type"));
  }
  return out;
}

[[nodiscard]] base::Error RunBound(sqlitedb::DB& db, std::string_view sql,
                                   const std::vector<std::optional<std::string>>& texts) {
  TV_ASSIGN_OR_RETURN_ERR(sqlitedb::Statement stmt, db.Prepare(sql));
  for (size_t i = 0; i < texts.size(); ++i) {
    // SQLite numbers parameters from 1 while the vector starts at 0, so texts[0] fills the first
    // question mark.
    TV_TRY_ERR(stmt.BindText(static_cast<int>(i) + 1, texts[i]));
  }
  return stmt.Run();
}

// One transcript entry as OpenClaw's transcript projection takes it.
struct ProjectedEntry {
  std::string ID;
  bool IsMessage = false;  // it holds a message: it has a message position
  std::string Role;
  std::string Text;  // the searchable text of a user or assistant message; empty: no full-text row
  double TimestampMs = 0;
  bool InContext = true;
};

// The searchable text of a message as OpenClaw reads it: a string content trimmed, else the text
// blocks that are not blank, joined by a line break.
std::string SearchableText(const base::JsonValue& message) {
  const base::JsonValue* content = message.Find("content");
  if (content == nullptr) return "";
  if (content->IsString()) return std::string(base::TrimSpace(content->AsString()));
  if (!content->IsArray()) return "";
  std::string out;
  for (const base::JsonValue& block : content->Items()) {
    const base::JsonValue* type = block.Find("type");
    const base::JsonValue* text = block.Find("text");
    if (type == nullptr || !type->IsString() || text == nullptr || !text->IsString()) continue;
    const std::string& t = type->AsString();
    if (t != "text" && t != "input_text" && t != "output_text") continue;
    if (base::TrimSpace(text->AsString()).empty()) continue;
    if (!out.empty()) out += '\n';
    out += text->AsString();
  }
  return out;
}

// The entry types that extend the active path without changing what came before it (a reset, a
// compaction, a branch summary or a label does, and is left to OpenClaw's own rebuild).
bool PlainChainType(std::string_view type) {
  return type == "message" || type == "model_change" || type == "thinking_level_change" ||
         type == "custom" || type == "custom_message" || type == "session_info";
}

// The entries of a transcript that is a session header and then one chain of entries, each the
// child of the one before; nullopt for any other shape, whose projection OpenClaw rebuilds itself.
// An entry without a time of its own is stamped with its row's: fallback_ms plus its seq.
std::optional<std::vector<ProjectedEntry>> ChainEntries(const std::vector<std::string>& lines,
                                                        int64_t fallback_ms) {
  std::vector<ProjectedEntry> out;
  std::optional<std::string> parent;  // of the next entry; none before the first
  for (size_t i = 0; i < lines.size(); ++i) {
    auto v = base::ParseJson(lines[i]);
    if (!v || !v->IsObject()) return std::nullopt;
    const base::JsonValue* type = v->Find("type");
    if (type == nullptr || !type->IsString()) return std::nullopt;
    if (i == 0) {
      if (type->AsString() != "session") return std::nullopt;
      continue;
    }
    const base::JsonValue* id = v->Find("id");
    const base::JsonValue* parent_id = v->Find("parentId");
    const base::JsonValue* mode = v->Find("appendMode");
    if (!PlainChainType(type->AsString()) || id == nullptr || !id->IsString() ||
        base::TrimSpace(id->AsString()).empty() || parent_id == nullptr ||
        (mode != nullptr && !mode->IsNull())) {
      return std::nullopt;
    }
    if (parent ? !parent_id->IsString() || parent_id->AsString() != *parent
               : !parent_id->IsNull()) {
      return std::nullopt;
    }
    ProjectedEntry e;
    e.ID = id->AsString();
    e.TimestampMs = static_cast<double>(fallback_ms + static_cast<int64_t>(i));
    if (const base::JsonValue* at = v->Find("timestamp"); at != nullptr && at->IsString()) {
      if (auto when = base::ParseRFC3339(at->AsString())) {
        e.TimestampMs = static_cast<double>(when->UnixNanos() / 1000000);
      }
    } else if (at != nullptr && at->IsNumber()) {
      if (auto ms = at->AsDouble()) e.TimestampMs = *ms;
    }
    if (const base::JsonValue* message = v->Find("message"); message != nullptr) {
      e.IsMessage = true;
      if (message->IsObject()) {
        const base::JsonValue* excluded = message->Find("excludeFromContext");
        e.InContext = excluded == nullptr || !excluded->IsBool() || !excluded->AsBool();
        const base::JsonValue* role = message->Find("role");
        if (type->AsString() == "message" && role != nullptr && role->IsString() &&
            (role->AsString() == "user" || role->AsString() == "assistant")) {
          e.Role = role->AsString();
          e.Text = SearchableText(*message);
        }
      }
    }
    parent = e.ID;
    out.push_back(std::move(e));
  }
  return out;
}

// OpenClaw reads a session only through its transcript projection (the active events, the
// full-text rows and the index state that says up to which row they hold) and refuses one whose
// projection lags its rows until a rebuild of its own caught up. For the linear transcripts
// written here as one chain the projection is written with the rows, as OpenClaw's own append
// makes it; a database without the projection's tables, or another shape, is left to OpenClaw.
[[nodiscard]] base::Error WriteProjection(sqlitedb::DB& db, const std::string& sid,
                                          const std::vector<std::string>& lines, int64_t started_at,
                                          int64_t updated_at) {
  TV_ASSIGN_OR_RETURN_ERR(auto state_columns, db.TableColumns("session_transcript_index_state"));
  TV_ASSIGN_OR_RETURN_ERR(auto active_columns, db.TableColumns("session_transcript_active_events"));
  TV_ASSIGN_OR_RETURN_ERR(auto fts_columns, db.TableColumns("session_transcript_fts_rows"));
  if (state_columns.empty() || active_columns.empty() || fts_columns.empty()) return {};
  auto entries = ChainEntries(lines, started_at);
  if (!entries || entries->empty()) return {};
  TV_ASSIGN_OR_RETURN_ERR(
      sqlitedb::Statement active,
      db.Prepare("INSERT INTO session_transcript_active_events (session_id, active_position, "
                 "event_seq, message_position, context_eligible) VALUES (?, ?, ?, ?, ?)"));
  TV_ASSIGN_OR_RETURN_ERR(
      sqlitedb::Statement fts_row,
      db.Prepare("INSERT INTO session_transcript_fts_rows (session_id, message_id) VALUES (?, ?)"));
  TV_ASSIGN_OR_RETURN_ERR(
      sqlitedb::Statement fts,
      db.Prepare("INSERT INTO session_transcript_fts (rowid, text, session_id, message_id, role, "
                 "timestamp) VALUES (last_insert_rowid(), ?, ?, ?, ?, ?)"));
  int64_t messages = 0;
  for (size_t i = 0; i < entries->size(); ++i) {
    const ProjectedEntry& e = (*entries)[i];
    const auto position = static_cast<int64_t>(i);
    active.Reset();
    TV_TRY_ERR(active.BindText(1, sid));
    TV_TRY_ERR(active.BindInt64(2, position));
    TV_TRY_ERR(active.BindInt64(3, position + 1));  // the header is row 0
    if (e.IsMessage) {
      TV_TRY_ERR(active.BindInt64(4, messages++));
    } else {
      TV_TRY_ERR(active.BindNull(4));
    }
    TV_TRY_ERR(active.BindInt64(5, e.InContext ? 1 : 0));
    TV_TRY_ERR(active.Run());
    if (e.Text.empty()) continue;
    fts_row.Reset();
    TV_TRY_ERR(fts_row.BindText(1, sid));
    TV_TRY_ERR(fts_row.BindText(2, e.ID));
    TV_TRY_ERR(fts_row.Run());
    fts.Reset();
    TV_TRY_ERR(fts.BindText(1, e.Text));
    TV_TRY_ERR(fts.BindText(2, sid));
    TV_TRY_ERR(fts.BindText(3, e.ID));
    TV_TRY_ERR(fts.BindText(4, e.Role));
    TV_TRY_ERR(fts.BindDouble(5, e.TimestampMs));
    TV_TRY_ERR(fts.Run());
  }
  TV_ASSIGN_OR_RETURN_ERR(
      sqlitedb::Statement state,
      db.Prepare("INSERT INTO session_transcript_index_state (session_id, indexed_seq, "
                 "leaf_event_id, needs_rebuild, active_event_count, active_message_count, "
                 "updated_at) VALUES (?, ?, ?, 0, ?, ?, ?)"));
  const auto count = static_cast<int64_t>(entries->size());
  TV_TRY_ERR(state.BindText(1, sid));
  TV_TRY_ERR(state.BindInt64(2, count));  // the last row's seq
  TV_TRY_ERR(state.BindText(3, entries->back().ID));
  TV_TRY_ERR(state.BindInt64(4, count));
  TV_TRY_ERR(state.BindInt64(5, messages));
  TV_TRY_ERR(state.BindInt64(6, updated_at));
  return state.Run();
}

// Inserts lines[from:] as the session's transcript rows, seq the line's index, each with its
// identity row; created_at gives a row's time from its seq.
[[nodiscard]] base::Error InsertEventRows(sqlitedb::DB& db, const std::string& sid,
                                          const std::vector<std::string>& lines, size_t from,
                                          const std::function<int64_t(int64_t)>& created_at) {
  TV_ASSIGN_OR_RETURN_ERR(
      sqlitedb::Statement event,
      db.Prepare("INSERT INTO transcript_events (session_id, seq, event_json, created_at, "
                 "event_utf8_bytes) VALUES (?, ?, ?, ?, ?)"));
  TV_ASSIGN_OR_RETURN_ERR(
      sqlitedb::Statement identity,
      db.Prepare("INSERT INTO transcript_event_identities (session_id, event_id, seq, event_type, "
                 "parent_id, created_at) VALUES (?, ?, ?, ?, ?, ?)"));
  for (size_t i = from; i < lines.size(); ++i) {
    auto id = IdentityOf(lines[i]);
    if (!id) return base::Errorf("transcript line {}: {}", i, base::W(id.error()));
    const auto seq = static_cast<int64_t>(i);
    const int64_t at = created_at(seq);
    event.Reset();
    TV_TRY_ERR(event.BindText(1, sid));
    TV_TRY_ERR(event.BindInt64(2, seq));
    TV_TRY_ERR(event.BindText(3, lines[i]));
    TV_TRY_ERR(event.BindInt64(4, at));
    TV_TRY_ERR(event.BindInt64(5, static_cast<int64_t>(lines[i].size())));
    TV_TRY_ERR(event.Run());
    identity.Reset();
    TV_TRY_ERR(identity.BindText(1, sid));
    TV_TRY_ERR(identity.BindText(2, id->ID));
    TV_TRY_ERR(identity.BindInt64(3, seq));
    TV_TRY_ERR(identity.BindText(4, id->Type));
    TV_TRY_ERR(identity.BindText(5, id->ParentID));
    TV_TRY_ERR(identity.BindInt64(6, at));
    TV_TRY_ERR(identity.Run());
  }
  return {};
}

// Writes the session inside the caller's transaction.
[[nodiscard]] base::Error WriteRows(sqlitedb::DB& db, const std::string& key,
                                    const SessionIndexEntry& entry,
                                    const std::vector<std::string>& lines,
                                    const std::string& entry_json) {
  const std::string& sid = entry.SessionID;
  // The window's deletion takes its events, their identities and every derived transcript row
  // with it (foreign keys with ON DELETE CASCADE); the full-text rows have no such key.
  TV_TRY_ERR(RunBound(db, "DELETE FROM session_windows WHERE session_id = ?", {sid}));
  TV_ASSIGN_OR_RETURN_ERR(auto fts, db.TableColumns("session_transcript_fts_rows"));
  if (!fts.empty()) {
    TV_TRY_ERR(RunBound(db, "DELETE FROM session_transcript_fts_rows WHERE session_id = ?", {sid}));
  }
  {
    TV_ASSIGN_OR_RETURN_ERR(
        sqlitedb::Statement node,
        db.Prepare("INSERT INTO session_nodes (session_key, current_session_id, entry_json, "
                   "updated_at, last_interaction_at) VALUES (?, ?, ?, ?, ?) "
                   "ON CONFLICT (session_key) DO UPDATE SET current_session_id = "
                   "excluded.current_session_id, entry_json = excluded.entry_json, updated_at = "
                   "excluded.updated_at, last_interaction_at = excluded.last_interaction_at"));
    TV_TRY_ERR(node.BindText(1, key));
    TV_TRY_ERR(node.BindText(2, sid));
    TV_TRY_ERR(node.BindText(3, entry_json));
    TV_TRY_ERR(node.BindInt64(4, entry.UpdatedAt));
    TV_TRY_ERR(node.BindInt64(5, entry.LastInteractionAt));
    TV_TRY_ERR(node.Run());
  }
  {
    TV_ASSIGN_OR_RETURN_ERR(
        sqlitedb::Statement window,
        db.Prepare("INSERT INTO session_windows (session_id, session_key, created_at, updated_at, "
                   "model_provider, model) VALUES (?, ?, ?, ?, ?, ?)"));
    TV_TRY_ERR(window.BindText(1, sid));
    TV_TRY_ERR(window.BindText(2, key));
    TV_TRY_ERR(window.BindInt64(3, entry.SessionStartedAt));
    TV_TRY_ERR(window.BindInt64(4, entry.UpdatedAt));
    TV_TRY_ERR(window.BindText(5, entry.ModelProvider));
    TV_TRY_ERR(window.BindText(6, entry.Model));
    TV_TRY_ERR(window.Run());
  }
  TV_TRY_ERR(InsertEventRows(db, sid, lines, 0,
                             [&](int64_t seq) { return entry.SessionStartedAt + seq; }));
  TV_TRY_ERR(WriteProjection(db, sid, lines, entry.SessionStartedAt, entry.UpdatedAt));
  // The triggers mark a node they saw inserted or changed as awaiting OpenClaw's validation,
  // which refuses to open such a session until `doctor --fix` ran; the row written here is in
  // the form that validation accepts (no parent, spawn or fork links), as doctor leaves it.
  TV_TRY_ERR(RunBound(db, "UPDATE session_nodes SET entry_valid = 1 WHERE session_key = ?", {key}));
  return RunBound(db, "DELETE FROM session_canonical_validation_pending WHERE session_key = ?",
                  {key});
}

}  // namespace

base::Error AddMissingSqlFunctions(sqlitedb::DB& db) {
  // SQLite encodes its version as major * 1000000 + minor * 1000 + patch: 3.43.0 is 3043000, while
  // 3.40.1 is 3040001 and gets the replacement. The call asks the library in use at run time, not
  // the header compiled against.
  if (sqlite3_libversion_number() >= 3043000) return base::Error();
  // The registration belongs to this one connection, so each newly opened connection needs it
  // again.
  const int rc =
      sqlite3_create_function_v2(db.Raw(), "octet_length", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                 nullptr, OctetLength, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return base::Errorf("add octet_length: {}", sqlite3_errstr(rc));
  return base::Error();
}

base::Result<std::vector<AgentDBSession>> ListAgentDBSessions(const std::string& path) {
  TV_ASSIGN_OR_RETURN(sqlitedb::DB db, Open(path, true));
  auto fail = [&](const base::Error& err) {
    return std::unexpected(base::Errorf("openclaw: list sessions of {}: {}", path, base::W(err)));
  };
  // One transaction spans the session query and all event queries, so each transcript matches its
  // session row even if OpenClaw writes in between.
  auto tx = sqlitedb::Transaction::BeginRead(db);
  if (!tx) return fail(tx.error());
  std::vector<AgentDBSession> out;
  {
    auto stmt = db.Prepare(
        "SELECT n.session_key, n.current_session_id, n.updated_at FROM session_nodes AS n JOIN "
        "session_windows AS w ON w.session_id = n.current_session_id ORDER BY n.session_key");
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto row = stmt->Step();
      if (!row) return fail(row.error());
      if (!*row) break;
      AgentDBSession s;
      s.SessionKey = stmt->ColumnText(0);
      s.SessionID = stmt->ColumnText(1);
      s.UpdatedAt = stmt->ColumnInt64(2);
      out.push_back(std::move(s));
    }
  }
  for (AgentDBSession& s : out) {
    auto rows = EventRows(db, s.SessionID);
    if (!rows) return fail(rows.error());
    for (const std::string& r : *rows) s.Transcript += r + "\n";
  }
  return out;
}

base::Result<AgentDBWrite> WriteAgentDBSession(const std::string& path, const std::string& key,
                                               const SessionIndexEntry& entry,
                                               std::string_view transcript) {
  auto fail = [&](const base::Error& err) {
    return std::unexpected(base::Errorf("openclaw: write session {} into {}: {}", entry.SessionID,
                                        path, base::W(err)));
  };
  std::vector<std::string> lines;
  for (std::string_view line : base::Split(transcript, '\n')) {
    if (!base::TrimSpace(line).empty()) lines.emplace_back(line);
  }
  SessionIndexEntry stored = entry;
  stored.SessionFile.clear();
  auto encoded = base::EncodeJson(stored);
  if (!encoded) return fail(encoded.error());
  auto ours = base::ParseJson(*encoded);
  if (!ours) return fail(ours.error());
  auto db = Open(path, false);
  if (!db) return std::unexpected(db.error());
  // Foreign keys are per connection and cannot change inside a transaction.
  if (base::Error err = db->Exec("PRAGMA foreign_keys = ON")) return fail(err);
  // Immediate: OpenClaw cannot append to the session between the reads below and the write.
  auto tx = sqlitedb::Transaction::Begin(*db);
  if (!tx) return fail(tx.error());
  auto node = ReadNode(*db, key);
  if (!node) return fail(node.error());
  auto stored_rows = EventRows(*db, entry.SessionID);
  if (!stored_rows) return fail(stored_rows.error());
  const bool same_session = node->Exists && node->SessionID == entry.SessionID;
  if (same_session && *stored_rows == lines) return AgentDBWrite::kUnchanged;
  if (!stored_rows->empty()) {
    std::string held;
    for (const std::string& r : *stored_rows) held += r + "\n";
    const auto held_turns = tcf::ExtractTextTurns(EncodeCanonical(held));
    const auto new_turns = tcf::ExtractTextTurns(EncodeCanonical(transcript));
    // OpenClaw's rows carry more than their text turns (tool calls, usage): kept in its own
    // form while the transcript adds nothing.
    if (same_session && held_turns == new_turns) return AgentDBWrite::kUnchanged;
    if (!TextTurnsPrefixOrEqual(held_turns, new_turns)) return AgentDBWrite::kNativeAhead;
  }
  // OpenClaw's own fields of the entry stay while the entry names the same session.
  base::JsonValue merged = *ours;
  if (same_session && node->Entry.IsObject()) {
    merged = node->Entry;
    for (const base::JsonMember& m : ours->Members()) mcp::SetMember(merged, m.Key, m.Value);
  }
  auto entry_json = base::EncodeJson(merged);
  if (!entry_json) return fail(entry_json.error());
  if (base::Error err = WriteRows(*db, key, stored, lines, *entry_json)) return fail(err);
  if (base::Error err = tx->Commit()) return fail(err);
  return AgentDBWrite::kWritten;
}

base::Result<AgentDBWrite> ExtendAgentDBSession(const std::string& path,
                                                const std::string& session_id,
                                                const std::vector<tcf::TextTurn>& turns,
                                                const MessageStamp& stamp) {
  auto fail = [&](const base::Error& err) {
    return std::unexpected(
        base::Errorf("openclaw: extend session {} in {}: {}", session_id, path, base::W(err)));
  };
  auto db = Open(path, false);
  if (!db) return std::unexpected(db.error());
  if (base::Error err = db->Exec("PRAGMA foreign_keys = ON")) return fail(err);
  // Immediate: OpenClaw cannot append to the session between the reads below and the write.
  auto tx = sqlitedb::Transaction::Begin(*db);
  if (!tx) return fail(tx.error());

  std::string key;
  std::string entry_json;
  int64_t entry_valid = 0;
  int64_t started_at = 0;
  {
    auto stmt = db->Prepare(
        "SELECT n.session_key, n.entry_json, n.entry_valid, w.created_at FROM session_nodes AS n "
        "JOIN session_windows AS w ON w.session_id = n.current_session_id "
        "WHERE n.current_session_id = ? ORDER BY n.session_key LIMIT 1");
    if (!stmt) return fail(stmt.error());
    if (base::Error err = stmt->BindText(1, session_id)) return fail(err);
    auto row = stmt->Step();
    if (!row) return fail(row.error());
    if (!*row) return AgentDBWrite::kNotExtendable;
    key = stmt->ColumnText(0);
    entry_json = stmt->ColumnText(1);
    entry_valid = stmt->ColumnInt64(2);
    started_at = stmt->ColumnInt64(3);
  }
  // Every row in place, seq 0 up, none compressed: the projection below numbers them so.
  std::vector<std::string> lines;
  {
    auto stmt = db->Prepare(
        "SELECT seq, event_json FROM transcript_events WHERE session_id = ? ORDER BY seq");
    if (!stmt) return fail(stmt.error());
    if (base::Error err = stmt->BindText(1, session_id)) return fail(err);
    for (;;) {
      auto row = stmt->Step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (stmt->ColumnInt64(0) != static_cast<int64_t>(lines.size()) || stmt->ColumnIsNull(1)) {
        return AgentDBWrite::kNotExtendable;
      }
      lines.push_back(stmt->ColumnText(1));
    }
  }
  if (lines.empty()) return AgentDBWrite::kNotExtendable;
  std::string held;
  for (const std::string& r : lines) held += r + "\n";
  const auto held_turns = tcf::ExtractTextTurns(EncodeCanonical(held));
  if (held_turns == turns) return AgentDBWrite::kUnchanged;
  if (!TextTurnsPrefixOrEqual(held_turns, turns)) return AgentDBWrite::kNativeAhead;

  std::optional<std::string> parent;  // the header alone: the first entry has none
  if (lines.size() > 1) {
    auto last = IdentityOf(lines.back());
    if (!last) return AgentDBWrite::kNotExtendable;
    parent = last->ID;
  }
  auto appended = OpenclawMessageLines(turns, held_turns.size(), parent, stamp);
  if (!appended) return fail(appended.error());
  const size_t first_new = lines.size();
  for (std::string_view line : base::Split(*appended, '\n')) {
    if (!line.empty()) lines.emplace_back(line);
  }
  if (!ChainEntries(lines, started_at)) return AgentDBWrite::kNotExtendable;

  const int64_t updated_at = (stamp.BaseTime.UnixSeconds() * 1000) +
                             (stamp.BaseTime.Nanosecond() / 1000000) +
                             static_cast<int64_t>(turns.size());
  auto write = [&]() -> base::Error {
    TV_TRY_ERR(
        InsertEventRows(*db, session_id, lines, first_new, [&](int64_t) { return updated_at; }));
    // The projection of the whole chain in place of the one that ended before the new rows (the
    // deletion of a full-text row takes its text with it).
    TV_ASSIGN_OR_RETURN_ERR(auto state_columns, db->TableColumns("session_transcript_index_state"));
    if (!state_columns.empty()) {
      for (const char* table : {"session_transcript_active_events", "session_transcript_fts_rows",
                                "session_transcript_index_state"}) {
        TV_TRY_ERR(
            RunBound(*db, fmt::format("DELETE FROM {} WHERE session_id = ?", table), {session_id}));
      }
    }
    TV_TRY_ERR(WriteProjection(*db, session_id, lines, started_at, updated_at));
    // OpenClaw's entry with its times moved on; its other fields stay as OpenClaw keeps them.
    auto entry = base::ParseJson(entry_json);
    if (entry && entry->IsObject()) {
      mcp::SetMember(*entry, "updatedAt", base::JsonValue::Int(updated_at));
      mcp::SetMember(*entry, "lastInteractionAt", base::JsonValue::Int(updated_at));
      TV_ASSIGN_OR_RETURN_ERR(std::string encoded, base::EncodeJson(*entry));
      entry_json = std::move(encoded);
    }
    TV_ASSIGN_OR_RETURN_ERR(
        sqlitedb::Statement pending,
        db->Prepare("SELECT count(*) FROM session_canonical_validation_pending WHERE "
                    "session_key = ?"));
    TV_TRY_ERR(pending.BindText(1, key));
    TV_ASSIGN_OR_RETURN_ERR(bool counted, pending.Step());
    const bool was_pending = counted && pending.ColumnInt64(0) > 0;
    pending.Reset();
    {
      TV_ASSIGN_OR_RETURN_ERR(
          sqlitedb::Statement node,
          db->Prepare("UPDATE session_nodes SET entry_json = ?, updated_at = ?, "
                      "last_interaction_at = ? WHERE session_key = ?"));
      TV_TRY_ERR(node.BindText(1, entry_json));
      TV_TRY_ERR(node.BindInt64(2, updated_at));
      TV_TRY_ERR(node.BindInt64(3, updated_at));
      TV_TRY_ERR(node.BindText(4, key));
      TV_TRY_ERR(node.Run());
    }
    auto set_int = [&](std::string_view sql, int64_t value,
                       const std::string& where) -> base::Error {
      TV_ASSIGN_OR_RETURN_ERR(sqlitedb::Statement stmt, db->Prepare(sql));
      TV_TRY_ERR(stmt.BindInt64(1, value));
      TV_TRY_ERR(stmt.BindText(2, where));
      return stmt.Run();
    };
    TV_TRY_ERR(set_int("UPDATE session_windows SET updated_at = ? WHERE session_id = ?", updated_at,
                       session_id));
    // The triggers took the changed entry for one awaiting OpenClaw's validation; what made it
    // valid (or not) is unchanged, so it is left as OpenClaw had it.
    TV_TRY_ERR(set_int("UPDATE session_nodes SET entry_valid = ? WHERE session_key = ?",
                       entry_valid, key));
    if (!was_pending) {
      TV_TRY_ERR(RunBound(*db,
                          "DELETE FROM session_canonical_validation_pending WHERE "
                          "session_key = ?",
                          {key}));
    }
    return {};
  };
  if (base::Error err = write()) return fail(err);
  if (base::Error err = tx->Commit()) return fail(err);
  return AgentDBWrite::kWritten;
}

}  // namespace torvelin::adapter::openclaw
