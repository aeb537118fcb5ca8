/*
 * Opens and checks a Hermes state database and lists its sessions with their messages. Both
 * listings open the file read-only, find the present columns, build their SQL from them and hand
 * it to ListBundles, which reads the session rows to the end before it loads messages session by
 * session. ListChangedSessions adds a second condition and a newest-message column to that path,
 * and returns a mark that can serve as the next since. Validate runs file checks and then the same
 * column discovery, without reading rows.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/adapter/hermes/db/columns.h"
#include "internal/adapter/hermes/db/hermesdb.h"
#include "internal/base/paths.h"

namespace torvelin::adapter::hermes::db {

namespace {

base::Error StatError(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return base::Error();
  return base::PathError("stat", path, errno);
}

// A session row and the time of its newest message (0 without messages).
struct SessionPlus {
  SessionRow Row;
  double NewestMessage = 0;
};

// Error prefixes for the three stages at which the session query can fail. Each must end in its
// own separator, because the cause is appended directly.
struct ListTexts {
  const char* Query;
  const char* Scan;
  const char* Iterate;
};

// Runs a session query whose columns are the present session columns (with newest, one column
// more: the newest message's time), then loads each session's messages; mark, when given, is
// raised to every started_at and newest message time.
base::Result<std::vector<SessionBundle>> ListBundles(sqlitedb::DB& db, const Columns& cols,
                                                     const std::string& sql, int since_params,
                                                     double since, const ListTexts& texts,
                                                     bool newest, double* mark) {
  std::vector<SessionPlus> rows;
  {
    auto stmt = db.Prepare(sql);
    base::Error err = stmt ? base::Error() : stmt.error();
    // The same since goes into each placeholder: one for ListSessions, two for
    // ListChangedSessions. A failed Prepare leaves err set, which keeps the loop from touching a
    // statement that does not exist.
    for (int i = 1; !err && i <= since_params; ++i) err = stmt->BindDouble(i, since);
    if (err) return std::unexpected(base::Errorf("{}{}", texts.Query, base::W(err)));
    for (;;) {
      auto more = stmt->Step();
      if (!more) {
        return std::unexpected(base::Errorf("{}{}", texts.Iterate, base::W(more.error())));
      }
      if (!*more) break;
      auto row = ScanColumns<SessionRow>(*stmt, cols.Session);
      if (!row) return std::unexpected(base::Errorf("{}{}", texts.Scan, base::W(row.error())));
      SessionPlus plus{std::move(*row), 0};
      if (newest) {
        // The extra column follows the present ones, so its index equals their count: with id,
        // source and started_at at 0 to 2, it is 3.
        int last = static_cast<int>(cols.Session.size());
        err = internal::ScanValue(*stmt, last, "max_msg_ts", &plus.NewestMessage);
        if (err) return std::unexpected(base::Errorf("{}{}", texts.Scan, base::W(err)));
      }
      rows.push_back(std::move(plus));
    }
  }  // the session statement is finished before the messages are read

  std::vector<SessionBundle> bundles;
  bundles.reserve(rows.size());
  MessageLoader loader(db, cols.Message);
  for (SessionPlus& plus : rows) {
    // Must run before plus.Row is moved away below. max can only raise the mark: from 100.5, a
    // session started at 50 with its newest message at 300 gives 300, and a following one with
    // 100.5 and 120 leaves it there.
    if (mark != nullptr) *mark = std::max({*mark, plus.Row.StartedAt, plus.NewestMessage});
    TV_ASSIGN_OR_RETURN(std::vector<MessageRow> messages, loader.Load(plus.Row.ID));
    bundles.push_back(SessionBundle{std::move(plus.Row), std::move(messages)});
  }
  return bundles;
}

}  // namespace

base::Result<sqlitedb::DB> OpenRO(const std::string& path) {
  if (base::Error err = StatError(path)) {
    return std::unexpected(base::Errorf("hermesdb: open {}: {}", path, base::W(err)));
  }
  auto db = sqlitedb::DB::Open(path, {.ReadOnly = true, .BusyTimeoutMs = kBusyTimeoutMs});
  if (!db) {
    return std::unexpected(base::Errorf("hermesdb: open ro {}: {}", path, base::W(db.error())));
  }
  return db;
}

base::Result<sqlitedb::DB> OpenRW(const std::string& path) {
  if (base::Error err = StatError(path)) {
    return std::unexpected(base::Errorf(
        "hermesdb: open {} (does it exist? run hermes once to init): {}", path, base::W(err)));
  }
  auto db = sqlitedb::DB::Open(path, {.ReadOnly = false, .BusyTimeoutMs = kBusyTimeoutMs});
  if (!db) {
    return std::unexpected(base::Errorf("hermesdb: open rw {}: {}", path, base::W(db.error())));
  }
  return db;
}

// Goes from cheap file checks to opening and column discovery, and stops at the first refusal.
// ErrNotHermesStateDB marks a failed stat, a directory, an empty file and a missing core column;
// failures to resolve the path, open the database or read its column names do not carry it.
base::Error Validate(const std::string& path) {
  auto abs = base::filepath::Abs(path);
  if (!abs) return base::Errorf("hermesdb: resolve {}: {}", path, base::W(abs.error()));
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0) {
    base::Error cause = base::PathError("stat", *abs, errno);
    // Joins both causes so that base::Is matches the file-system error as well as
    // ErrNotHermesStateDB.
    return base::Errorf("hermesdb: {} not present: {}", *abs,
                        base::W(base::Join({cause, ErrNotHermesStateDB})));
  }
  if (S_ISDIR(st.st_mode)) {
    return base::Errorf("hermesdb: {} is a directory: {}", *abs, base::W(ErrNotHermesStateDB));
  }
  // SQLite takes a zero-length file for a valid empty database, so without this check it would be
  // refused only later, for its missing columns.
  if (st.st_size == 0) {
    return base::Errorf("hermesdb: {} is empty: {}", *abs, base::W(ErrNotHermesStateDB));
  }
  auto db = sqlitedb::DB::Open(*abs, {.ReadOnly = true, .BusyTimeoutMs = kBusyTimeoutMs});
  if (!db) return base::Errorf("hermesdb: open {}: {}", *abs, base::W(db.error()));
  auto cols = LiveColumns(*db);
  if (!cols) return cols.error();
  return base::Error();
}

base::Result<std::vector<SessionBundle>> ListSessions(const std::string& path, double since) {
  TV_ASSIGN_OR_RETURN(sqlitedb::DB db, OpenRO(path));
  TV_ASSIGN_OR_RETURN(Columns cols, LiveColumns(db));
  std::string sql = "SELECT " + ColumnList<SessionRow>(cols.Session) +
                    " FROM sessions\n\t\tWHERE started_at > ? ORDER BY started_at ASC, id ASC";
  return ListBundles(
      db, cols, sql, 1, since,
      {"hermesdb: query sessions: ", "hermesdb: scan session: ", "hermesdb: iterate sessions: "},
      false, nullptr);
}

base::Result<ChangedSessions> ListChangedSessions(const std::string& path, double since) {
  TV_ASSIGN_OR_RETURN(sqlitedb::DB db, OpenRO(path));
  TV_ASSIGN_OR_RETURN(Columns cols, LiveColumns(db));
  // MAX over no messages is NULL, which the double ScanValue refuses, so COALESCE turns it into 0.
  // The EXISTS branch brings in a session that started long ago but has a message later than
  // since.
  std::string sql =
      "SELECT " + ColumnList<SessionRow>(cols.Session) +
      ",\n\t\tCOALESCE((SELECT MAX(timestamp) FROM messages WHERE session_id = sessions.id), 0) "
      "AS max_msg_ts\n\t\tFROM sessions\n\t\tWHERE started_at > ?\n\t\t   OR EXISTS (SELECT 1 "
      "FROM messages WHERE session_id = sessions.id AND timestamp > ?)\n\t\tORDER BY started_at "
      "ASC, id ASC";
  ChangedSessions out;
  out.Mark = since;
  double mark = since;
  TV_ASSIGN_OR_RETURN(
      out.Bundles,
      ListBundles(db, cols, sql, 2, since,
                  {"hermesdb: query changed sessions: ", "hermesdb: scan changed session: ",
                   "hermesdb: iterate changed sessions: "},
                  true, &mark));
  out.Mark = mark;
  return out;
}

base::Result<std::string> MarshalBundle(const SessionBundle& bundle) {
  return base::EncodeJson(bundle);
}

base::Result<SessionBundle> UnmarshalBundle(std::string_view json) {
  SessionBundle bundle;
  TV_TRY(base::DecodeJson(json, &bundle));
  return bundle;
}

}  // namespace torvelin::adapter::hermes::db
