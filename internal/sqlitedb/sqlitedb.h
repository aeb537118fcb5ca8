#pragma once
// The one SQLite layer: a connection opened on an existing database file (never created, never
// named through a URI), prepared statements with bound parameters, and one immediate transaction
// at a time. Every SQL text handed to Prepare or Exec is a fixed text of the caller's; values from
// outside go in as bound parameters, and identifiers (a column name found in a table) only after
// the table's own column list confirmed them, quoted by QuoteIdentifier.
//
// Failures are base::Error values whose text is SQLite's message for the connection ("database is
// locked", "UNIQUE constraint failed: sessions.title"); the codes are found with
// base::As<SqliteCode>.
//
// A DB is one connection, used by one thread at a time; statements borrow it and must be
// destroyed before it is.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace torvelin::sqlitedb {

// SQLite's primary and extended result codes of a failure (SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE).
struct SqliteCode : base::ErrorDetail {
  SqliteCode(int primary, int extended) : Primary(primary), Extended(extended) {}
  int Primary;
  int Extended;
};

// The primary code a failure carries, or SQLITE_OK when it carries none.
int CodeOf(const base::Error& err);

struct OpenOptions {
  bool ReadOnly = true;
  // Refuses a path any of whose parts is a symbolic link (SQLITE_OPEN_NOFOLLOW).
  bool NoFollow = false;
  // sqlite3_busy_timeout: how long a statement waits for another connection's lock; 0 fails at
  // once.
  int BusyTimeoutMs = 0;
};

class Statement;

class DB {
 public:
  // Opens the existing regular file at path: read-only or read-write, never created. A relative
  // path is made absolute first, so that no file name is ever read as a URI. Fails with the
  // file-system error when the path cannot be found or is no regular file (a FIFO would block the
  // open), else with SQLite's error.
  static base::Result<DB> Open(const std::string& path, const OpenOptions& options);

  DB() = default;
  DB(DB&& other) noexcept;
  DB& operator=(DB&& other) noexcept;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  base::Result<Statement> Prepare(std::string_view sql);
  // Runs fixed statements (one or more, separated by ";") that take no parameters; their rows,
  // if any, are dropped. Stops at the first failure.
  [[nodiscard]] base::Error Exec(std::string_view sql);

  // The names of the table's columns in their order (PRAGMA table_info); empty when no such table
  // exists. The table name is bound, never pasted.
  base::Result<std::vector<std::string>> TableColumns(std::string_view table);

  sqlite3* Raw() const { return db_; }

 private:
  explicit DB(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A prepared statement. Parameters are numbered from 1, result columns from 0.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  [[nodiscard]] base::Error BindNull(int index);
  [[nodiscard]] base::Error BindInt64(int index, int64_t value);
  [[nodiscard]] base::Error BindDouble(int index, double value);
  [[nodiscard]] base::Error BindText(int index, std::string_view value);
  [[nodiscard]] base::Error BindText(int index, const std::string& value) {
    return BindText(index, std::string_view(value));
  }
  // NULL when absent.
  [[nodiscard]] base::Error BindText(int index, const std::optional<std::string>& value);

  // One step: true when a row is ready, false when the statement is done.
  base::Result<bool> Step();
  // Steps a statement that yields no row (or whose rows are dropped) to its end.
  [[nodiscard]] base::Error Run();
  // Back to the start with its bindings kept, for another execution.
  void Reset();

  int ColumnCount() const;
  // SQLITE_NULL, SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT or SQLITE_BLOB.
  int ColumnType(int column) const;
  bool ColumnIsNull(int column) const;
  int64_t ColumnInt64(int column) const;
  double ColumnDouble(int column) const;
  // The column's bytes as text, embedded NULs included.
  std::string ColumnText(int column) const;

 private:
  friend class DB;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// An immediate transaction (BEGIN IMMEDIATE: the write lock is taken at the start, waiting up to
// the busy time-out), or a read transaction (BeginRead). Destroyed before Commit succeeded, it
// rolls back.
class Transaction {
 public:
  static base::Result<Transaction> Begin(DB& db);
  // A read transaction: every statement until its end reads one snapshot of the database, however
  // other connections write meanwhile. Works on a read-only connection.
  static base::Result<Transaction> BeginRead(DB& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Commits; on failure the transaction is rolled back.
  [[nodiscard]] base::Error Commit();

 private:
  explicit Transaction(DB* db) : db_(db) {}
  void Rollback();
  DB* db_ = nullptr;
};

// name in double quotes, every double quote in it doubled: an identifier SQLite reads as a name
// and never as SQL.
std::string QuoteIdentifier(std::string_view name);

}  // namespace torvelin::sqlitedb
