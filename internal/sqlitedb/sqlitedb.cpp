/*
 * Wraps SQLite's C calls in move-only owners and turns their result codes into error values.
 * DB::Open checks the path, opens the connection and sets its time-out; Prepare then hands out
 * statements that are bound, stepped and read. Each statement keeps the connection's raw pointer
 * so that a failed bind or step can fetch its message there. Transaction drives BEGIN, COMMIT and
 * ROLLBACK through DB::Exec and points at the DB object itself, so that object must stay in place
 * while a transaction is open.
 */
#include "internal/sqlitedb/sqlitedb.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "internal/base/paths.h"

namespace torvelin::sqlitedb {

namespace {

// The connection's error for a failed call (its message and codes); without a connection, the
// code's own text.
base::Error ErrorOf(sqlite3* db, int rc) {
  // The connection's extended code may belong to another call, so it counts only when its low byte
  // matches rc. With rc 19 and extended 2067, 2067 & 0xff is 19 and 2067 is kept; with rc 21 and a
  // connection that reports 0, rc itself is used.
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::WithDetail(std::move(message), std::make_shared<SqliteCode>(rc & 0xff, extended));
}

}  // namespace

int CodeOf(const base::Error& err) {
  const SqliteCode* code = base::As<SqliteCode>(err);
  return code != nullptr ? code->Primary : SQLITE_OK;
}

// ---- DB ---------------------------------------------------------------------------------------

base::Result<DB> DB::Open(const std::string& path, const OpenOptions& options) {
  // c_str() ends at the first NUL, so such a path would be checked and opened under a shorter
  // name.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(base::PathError("stat", path, EINVAL));
  }
  TV_ASSIGN_OR_RETURN(std::string abs, base::filepath::Abs(path));
  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes here; NoFollow takes effect
  // only in SQLite's own open.
  if (::stat(abs.c_str(), &st) != 0) return std::unexpected(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(base::Errorf("sqlitedb: {} is not a regular file", path));
  }
  // Neither mode carries SQLITE_OPEN_CREATE: a file that vanishes after the stat gives an error,
  // not a new database.
  int flags = options.ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  flags |= SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
  flags |= SQLITE_OPEN_EXRESCODE;
#endif
  if (options.NoFollow) flags |= SQLITE_OPEN_NOFOLLOW;
  sqlite3* raw = nullptr;
  // An absolute path never begins "file:", so SQLite reads it as a plain file name even where
  // URI names are switched on for the whole library.
  int rc = sqlite3_open_v2(abs.c_str(), &raw, flags, nullptr);
  // SQLite usually hands back a handle even when the open fails. Owning it before rc is tested
  // closes it on each return, and ErrorOf has read its message by then.
  DB db(raw);
  if (rc != SQLITE_OK) return std::unexpected(ErrorOf(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  if (options.BusyTimeoutMs > 0) {
    rc = sqlite3_busy_timeout(raw, options.BusyTimeoutMs);
    if (rc != SQLITE_OK) return std::unexpected(ErrorOf(raw, rc));
  }
  return db;
}

DB::DB(DB&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

DB& DB::operator=(DB&& other) noexcept {
  if (this != &other) {
    // With a statement still unfinalized, close_v2 defers the release, where sqlite3_close would
    // refuse with SQLITE_BUSY.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

DB::~DB() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Compiles the first statement in sql and ignores text after it; Exec is the one that walks a
// list.
base::Result<Statement> DB::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(ErrorOf(db_, rc));
  }
  return Statement(stmt, db_);
}

// Compiles and runs one statement per pass, so a later one can use a table that an earlier one has
// just created. Statements that ran before a failure keep their effect unless a transaction
// surrounds them.
base::Error DB::Exec(std::string_view sql) {
  while (!sql.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return ErrorOf(db_, rc);
    }
    // tail points into sql's own buffer, so the difference is the number of bytes consumed.
    // Advancing before the null test is what lets a trailing comment end the loop.
    sql.remove_prefix(static_cast<size_t>(tail - sql.data()));
    if (raw == nullptr) continue;  // white space or a comment
    Statement stmt(raw, db_);
    TV_TRY_ERR(stmt.Run());
  }
  return base::Error();
}

base::Result<std::vector<std::string>> DB::TableColumns(std::string_view table) {
  TV_ASSIGN_OR_RETURN(Statement stmt, Prepare("SELECT name FROM pragma_table_info(?1)"));
  TV_TRY(stmt.BindText(1, table));
  std::vector<std::string> names;
  for (;;) {
    TV_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    names.push_back(stmt.ColumnText(0));
  }
  return names;
}

// ---- Statement --------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// As with the other binds, SQLite refuses this on a statement that has been stepped and not yet
// Reset, and for an index the SQL does not have.
base::Error Statement::BindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  return rc == SQLITE_OK ? base::Error() : ErrorOf(db_, rc);
}

base::Error Statement::BindInt64(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  return rc == SQLITE_OK ? base::Error() : ErrorOf(db_, rc);
}

base::Error Statement::BindDouble(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  return rc == SQLITE_OK ? base::Error() : ErrorOf(db_, rc);
}

base::Error Statement::BindText(int index, std::string_view value) {
  // An empty view may have no data pointer; SQLite reads a null pointer as NULL, not as "".
  static constexpr char kEmpty[] = "";
  const char* data = value.data() != nullptr ? value.data() : kEmpty;
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so value may go away before the
  // statement runs.
  int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return rc == SQLITE_OK ? base::Error() : ErrorOf(db_, rc);
}

base::Error Statement::BindText(int index, const std::optional<std::string>& value) {
  return value ? BindText(index, std::string_view(*value)) : BindNull(index);
}

base::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(ErrorOf(db_, rc));
}

base::Error Statement::Run() {
  for (;;) {
    TV_ASSIGN_OR_RETURN_ERR(bool row, Step());
    if (!row) return base::Error();
  }
}

// sqlite3_reset repeats the error of the last step, which Step has already returned, so its result
// is dropped.
void Statement::Reset() { sqlite3_reset(stmt_); }

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

// Ask before ColumnText or another converting read: after a conversion SQLite leaves the reported
// type undefined.
int Statement::ColumnType(int column) const { return sqlite3_column_type(stmt_, column); }

bool Statement::ColumnIsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::ColumnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::ColumnDouble(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::ColumnText(int column) const {
  // The text must be fetched before its length, since this call may convert the value: an integer
  // 42 becomes "42", and then 2 bytes are reported. NULL comes back as "", so only ColumnIsNull
  // tells the two apart.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr || n <= 0) return "";
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}

// ---- Transaction ------------------------------------------------------------------------------

base::Result<Transaction> Transaction::Begin(DB& db) {
  // The object is made only after BEGIN succeeded. If a refused nested BEGIN produced one, its
  // destructor would roll back the outer transaction.
  TV_TRY(db.Exec("BEGIN IMMEDIATE"));
  return Transaction(&db);
}

base::Result<Transaction> Transaction::BeginRead(DB& db) {
  // BEGIN alone defers the snapshot to the first read; reading the schema version takes it now,
  // before the caller's first query.
  TV_TRY(db.Exec("BEGIN DEFERRED; PRAGMA schema_version"));
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() { Rollback(); }

base::Error Transaction::Commit() {
  if (db_ == nullptr) return base::NewError("sqlitedb: transaction already finished");
  base::Error err = db_->Exec("COMMIT");
  if (err) {
    // A COMMIT that fails, with SQLITE_BUSY for example, can leave the transaction open. err was
    // built first and so keeps the message of COMMIT.
    Rollback();
    return err;
  }
  // With db_ cleared the destructor does nothing, and a second Commit reports that the transaction
  // is finished.
  db_ = nullptr;
  return base::Error();
}

void Transaction::Rollback() {
  if (db_ == nullptr) return;
  // A failed statement may already have ended the transaction (SQLite rolls back by itself
  // after some errors); ROLLBACK outside one would fail.
  if (sqlite3_get_autocommit(db_->Raw()) == 0) (void)db_->Exec("ROLLBACK");
  db_ = nullptr;
}

// ---- Identifiers ------------------------------------------------------------------------------

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

}  // namespace torvelin::sqlitedb
