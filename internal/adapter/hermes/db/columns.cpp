/*
 * Works out which known columns the sessions and messages tables really have, and moves values
 * between those columns and row fields. LiveColumns reads the column names, refuses a table that
 * lacks a core column, and reduces the rest to positions in the row types' field tables. Those
 * positions build the SELECT list and later steer the scan, so both steps must be given the same
 * vector. MessageLoader prepares one query from them and reruns it for one session at a time.
 */
#include "internal/adapter/hermes/db/columns.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "internal/base/text.h"

namespace torvelin::adapter::hermes::db {

namespace {

template <base::JsonRecord Row>
bool HasColumn(const std::vector<size_t>& present, std::string_view name) {
  return std::any_of(present.begin(), present.end(),
                     [&](size_t i) { return KnownColumns<Row>()[i] == name; });
}

// Returns a set because the callers look names up and the table's own order does not matter. A
// failure here does not carry ErrNotHermesStateDB, unlike a missing column in RequireCore, so a
// file SQLite cannot read is told apart from a foreign schema.
base::Result<std::set<std::string>> TableColumns(sqlitedb::DB& db, std::string_view table) {
  auto names = db.TableColumns(table);
  if (!names) {
    return std::unexpected(
        base::Errorf("hermesdb: introspect {} columns: {}", table, base::W(names.error())));
  }
  return std::set<std::string>(names->begin(), names->end());
}

// Checks in the order given and stops at the first gap: with core {role, timestamp} and a table
// holding id and role, the error names timestamp. An empty set fails on the first core column.
[[nodiscard]] base::Error RequireCore(std::string_view table,
                                      std::initializer_list<std::string_view> core,
                                      const std::set<std::string>& have) {
  for (std::string_view c : core) {
    if (!have.contains(std::string(c))) {
      return base::Errorf("hermesdb: {} table missing required column {}: {}", table,
                          base::Quote(c), base::W(ErrNotHermesStateDB));
    }
  }
  return base::Error();
}

// Walks the known list, not the table, so the positions come out ascending and columns beyond the
// known ones are ignored. With known names a, b, c and a table holding c, x, a, the result is {0,
// 2}.
template <base::JsonRecord Row>
std::vector<size_t> PresentColumns(const std::set<std::string>& have) {
  std::vector<size_t> out;
  const auto& known = KnownColumns<Row>();
  for (size_t i = 0; i < known.size(); ++i) {
    if (have.contains(std::string(known[i]))) out.push_back(i);
  }
  return out;
}

base::Error ScanError(int column, std::string_view name, std::string_view what) {
  return base::Errorf("sql: Scan error on column index {}, name {}: {}", column, base::Quote(name),
                      what);
}

base::Error NullError(int column, std::string_view name, std::string_view type) {
  return ScanError(column, name, fmt::format("converting NULL to {} is unsupported", type));
}

// A number stored as text: the whole text must be the number.
template <class T>
bool ParseWhole(const std::string& text, T* out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  // from_chars stops at the first character it cannot use, so p must have reached the end: "42"
  // passes as an int64, while "42.0" stops at the point and is refused.
  return ec == std::errc() && p == end && !text.empty();
}

}  // namespace

bool Columns::HasSession(std::string_view name) const {
  return HasColumn<SessionRow>(Session, name);
}
bool Columns::HasMessage(std::string_view name) const {
  return HasColumn<MessageRow>(Message, name);
}

base::Result<Columns> LiveColumns(sqlitedb::DB& db) {
  Columns cols;
  TV_ASSIGN_OR_RETURN(std::set<std::string> sessions, TableColumns(db, "sessions"));
  TV_TRY(RequireCore("sessions", {"id", "started_at"}, sessions));
  TV_ASSIGN_OR_RETURN(std::set<std::string> messages, TableColumns(db, "messages"));
  TV_TRY(RequireCore("messages", {"role", "timestamp"}, messages));
  cols.Session = PresentColumns<SessionRow>(sessions);
  cols.Message = PresentColumns<MessageRow>(messages);
  return cols;
}

std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

namespace internal {

base::Error BindValue(sqlitedb::Statement& stmt, int index, const std::string& v) {
  return stmt.BindText(index, std::string_view(v));
}
base::Error BindValue(sqlitedb::Statement& stmt, int index, const OptText& v) {
  return stmt.BindText(index, v);
}
base::Error BindValue(sqlitedb::Statement& stmt, int index, double v) {
  return stmt.BindDouble(index, v);
}
// An absent number is stored as NULL, not as 0, so the optional ScanValue reads it back as absent.
base::Error BindValue(sqlitedb::Statement& stmt, int index, const std::optional<double>& v) {
  return v ? stmt.BindDouble(index, *v) : stmt.BindNull(index);
}
base::Error BindValue(sqlitedb::Statement& stmt, int index, int64_t v) {
  return stmt.BindInt64(index, v);
}
base::Error BindValue(sqlitedb::Statement& stmt, int index, const std::optional<int64_t>& v) {
  return v ? stmt.BindInt64(index, *v) : stmt.BindNull(index);
}

base::Error ScanValue(const sqlitedb::Statement& stmt, int column, std::string_view name,
                      std::string* out) {
  if (stmt.ColumnIsNull(column)) return NullError(column, name, "string");
  *out = stmt.ColumnText(column);
  return base::Error();
}

base::Error ScanValue(const sqlitedb::Statement& stmt, int column, std::string_view name,
                      OptText* out) {
  if (stmt.ColumnIsNull(column)) {
    // Keeps NULL apart from an empty string, which arrives below as a present value.
    out->reset();
    return base::Error();
  }
  std::string v;
  TV_TRY_ERR(ScanValue(stmt, column, name, &v));
  *out = std::move(v);
  return base::Error();
}

base::Error ScanValue(const sqlitedb::Statement& stmt, int column, std::string_view name,
                      double* out) {
  switch (stmt.ColumnType(column)) {
    case SQLITE_NULL:
      return NullError(column, name, "float64");
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      *out = stmt.ColumnDouble(column);
      return base::Error();
    case SQLITE_TEXT:
      if (ParseWhole(stmt.ColumnText(column), out)) return base::Error();
      [[fallthrough]];
    default:
      return ScanError(column, name, "cannot read a float64 from a non-numeric value");
  }
}

base::Error ScanValue(const sqlitedb::Statement& stmt, int column, std::string_view name,
                      std::optional<double>* out) {
  if (stmt.ColumnIsNull(column)) {
    out->reset();
    return base::Error();
  }
  double v = 0;
  TV_TRY_ERR(ScanValue(stmt, column, name, &v));
  *out = v;
  return base::Error();
}

base::Error ScanValue(const sqlitedb::Statement& stmt, int column, std::string_view name,
                      int64_t* out) {
  switch (stmt.ColumnType(column)) {
    case SQLITE_NULL:
      return NullError(column, name, "int64");
    case SQLITE_INTEGER:
      *out = stmt.ColumnInt64(column);
      return base::Error();
    case SQLITE_FLOAT: {
      double d = stmt.ColumnDouble(column);
      // The cast is defined only for values an int64 can hold. The bound 9.2e18 sits just under
      // 2^63, about 9.223e18, so infinities and larger values fail here, as does NaN, which equals
      // nothing. 5.0 is read as 5, while 5.5 differs from its truncation and is refused.
      if (d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) {
        *out = static_cast<int64_t>(d);
        return base::Error();
      }
      break;
    }
    case SQLITE_TEXT:
      if (ParseWhole(stmt.ColumnText(column), out)) return base::Error();
      break;
    default:
      break;
  }
  return ScanError(column, name, "cannot read an int64 from a non-integer value");
}

base::Error ScanValue(const sqlitedb::Statement& stmt, int column, std::string_view name,
                      std::optional<int64_t>* out) {
  if (stmt.ColumnIsNull(column)) {
    out->reset();
    return base::Error();
  }
  int64_t v = 0;
  TV_TRY_ERR(ScanValue(stmt, column, name, &v));
  *out = v;
  return base::Error();
}

}  // namespace internal

// A failed Prepare is kept in stmt_ and reported by Load, since a constructor has no result to
// return. columns_ is a reference, so the caller's vector must outlive the loader.
MessageLoader::MessageLoader(sqlitedb::DB& db, const std::vector<size_t>& message_columns)
    : columns_(message_columns),
      stmt_(db.Prepare("SELECT " + ColumnList<MessageRow>(message_columns) +
                       " FROM messages\n\t\tWHERE session_id = ? ORDER BY timestamp ASC, id ASC")) {
}

base::Result<std::vector<MessageRow>> MessageLoader::Load(const std::string& session_id) {
  base::Error err = stmt_ ? base::Error() : stmt_.error();
  if (!err) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset; the reset is
    // what lets one statement serve session after session.
    stmt_->Reset();
    err = stmt_->BindText(1, std::string_view(session_id));
  }
  if (err) {
    return std::unexpected(
        base::Errorf("hermesdb: query messages for {}: {}", session_id, base::W(err)));
  }
  std::vector<MessageRow> rows;
  for (;;) {
    auto more = stmt_->Step();
    if (!more) {
      return std::unexpected(base::Errorf("hermesdb: iterate messages: {}", base::W(more.error())));
    }
    if (!*more) break;
    auto row = ScanColumns<MessageRow>(*stmt_, columns_);
    if (!row) {
      return std::unexpected(base::Errorf("hermesdb: scan message: {}", base::W(row.error())));
    }
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace torvelin::adapter::hermes::db
