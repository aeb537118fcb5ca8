#pragma once
// Inside the package: which of the known columns the installed Hermes has, and the reading and
// binding of row fields by column. Every statement names only present columns, in known order.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/hermes/db/rows.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/sqlitedb/sqlitedb.h"

namespace torvelin::adapter::hermes::db {

// Positions, in the field tables of SessionRow and MessageRow, of the columns the tables have.
struct Columns {
  std::vector<size_t> Session;
  std::vector<size_t> Message;

  bool HasSession(std::string_view name) const;
  bool HasMessage(std::string_view name) const;
};

// The names of a row type's known columns, in known order.
template <base::JsonRecord Row>
const std::vector<std::string_view>& KnownColumns() {
  static const std::vector<std::string_view> kNames = std::apply(
      [](const auto&... f) { return std::vector<std::string_view>{f.Name...}; }, Row::Fields());
  return kNames;
}

// Discovers the present columns of both tables; a missing core column (id and started_at of
// sessions, role and timestamp of messages) fails wrapping ErrNotHermesStateDB.
base::Result<Columns> LiveColumns(sqlitedb::DB& db);

// The known columns whose positions are given, quoted and joined by ", ".
template <base::JsonRecord Row>
std::string ColumnList(const std::vector<size_t>& present) {
  std::string out;
  for (size_t i : present) {
    if (!out.empty()) out += ", ";
    out += sqlitedb::QuoteIdentifier(KnownColumns<Row>()[i]);
  }
  return out;
}

// n question marks joined by ", " ("" for 0).
std::string Placeholders(size_t n);

namespace internal {
[[nodiscard]] base::Error BindValue(sqlitedb::Statement& stmt, int index, const std::string& v);
[[nodiscard]] base::Error BindValue(sqlitedb::Statement& stmt, int index, const OptText& v);
[[nodiscard]] base::Error BindValue(sqlitedb::Statement& stmt, int index, double v);
[[nodiscard]] base::Error BindValue(sqlitedb::Statement& stmt, int index,
                                    const std::optional<double>& v);
[[nodiscard]] base::Error BindValue(sqlitedb::Statement& stmt, int index, int64_t v);
[[nodiscard]] base::Error BindValue(sqlitedb::Statement& stmt, int index,
                                    const std::optional<int64_t>& v);
// Reads one result column into a field; a NULL in a field that cannot be absent, or a value of
// the wrong kind, fails naming the column.
[[nodiscard]] base::Error ScanValue(const sqlitedb::Statement& stmt, int column,
                                    std::string_view name, std::string* out);
[[nodiscard]] base::Error ScanValue(const sqlitedb::Statement& stmt, int column,
                                    std::string_view name, OptText* out);
[[nodiscard]] base::Error ScanValue(const sqlitedb::Statement& stmt, int column,
                                    std::string_view name, double* out);
[[nodiscard]] base::Error ScanValue(const sqlitedb::Statement& stmt, int column,
                                    std::string_view name, std::optional<double>* out);
[[nodiscard]] base::Error ScanValue(const sqlitedb::Statement& stmt, int column,
                                    std::string_view name, int64_t* out);
[[nodiscard]] base::Error ScanValue(const sqlitedb::Statement& stmt, int column,
                                    std::string_view name, std::optional<int64_t>* out);
}  // namespace internal

// Binds the fields of the present columns, in their order, from parameter `first` on.
template <base::JsonRecord Row>
[[nodiscard]] base::Error BindColumns(sqlitedb::Statement& stmt, int first, const Row& row,
                                      const std::vector<size_t>& present) {
  base::Error err;
  int index = first;
  for (size_t i : present) {
    base::VisitJsonField(row, i, [&](const auto&, const auto& member) {
      err = internal::BindValue(stmt, index, member);
    });
    if (err) return err;
    ++index;
  }
  return err;
}

// Reads result columns 0.. (the present columns, in their order) into a fresh row.
template <base::JsonRecord Row>
base::Result<Row> ScanColumns(const sqlitedb::Statement& stmt, const std::vector<size_t>& present) {
  Row row;
  base::Error err;
  int column = 0;
  for (size_t i : present) {
    base::VisitJsonField(row, i, [&](const auto& field, auto& member) {
      err = internal::ScanValue(stmt, column, field.Name, &member);
    });
    if (err) return std::unexpected(err);
    ++column;
  }
  return row;
}

// The messages of sessions, each session's oldest first, ties by their row id; one prepared
// statement serves every session of a listing.
class MessageLoader {
 public:
  MessageLoader(sqlitedb::DB& db, const std::vector<size_t>& message_columns);
  base::Result<std::vector<MessageRow>> Load(const std::string& session_id);

 private:
  const std::vector<size_t>& columns_;
  base::Result<sqlitedb::Statement> stmt_;
};

}  // namespace torvelin::adapter::hermes::db
