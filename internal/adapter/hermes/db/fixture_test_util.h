#pragma once
// Hermes-shaped state.db fixtures for tests, made by the sqlite3 program from the schemas in
// testdata/ (the full one, or the minimal one of an older Hermes).

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.h"

namespace torvelin::adapter::hermes::db::testutil {

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

inline std::string SchemaFile(bool minimal) {
  return std::string(TV_SOURCE_DIR) + "/internal/adapter/hermes/db/testdata" +
         (minimal ? "/hermes_schema_minimal.sql" : "/hermes_schema.sql");
}

// Runs SQL through the sqlite3 program; returns its output (list mode, "|" between columns).
inline std::string Sql(const std::string& db, const std::string& sql) {
  std::string out;
  int rc = testing::RunCommand(
      "sqlite3 -batch -bail " + ShellQuote(db) + " " + ShellQuote(sql) + " 2>&1", &out);
  EXPECT_EQ(rc, 0) << sql << "\n" << out;
  return out;
}

// Creates db from a schema, then runs extra (may be empty).
inline void MakeStateDB(const std::string& db, bool minimal = false,
                        const std::string& extra = "") {
  std::string out;
  int rc = testing::RunCommand("sqlite3 -batch -bail " + ShellQuote(db) + " < " +
                                   ShellQuote(SchemaFile(minimal)) + " >/dev/null 2>&1",
                               &out);
  ASSERT_EQ(rc, 0) << out;
  if (!extra.empty()) Sql(db, extra);
}

}  // namespace torvelin::adapter::hermes::db::testutil
