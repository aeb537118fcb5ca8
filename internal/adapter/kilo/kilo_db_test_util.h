#pragma once
// Kilo databases for the tests: the session tables of Kilo's own schema (testdata/kilo_schema.sql)
// in a file, with rows from SQL the test gives, and counts read back through python3's sqlite3,
// a reader of its own.

#include <gtest/gtest.h>

#include <string>

#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/sqlitedb/sqlitedb.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::kilo::testutil {

inline std::string Testdata(const std::string& name) {
  return torvelin::testing::ReadFileOrDie(std::string(TV_TESTDATA_DIR) + "/" + name);
}

// Creates the database at path (its folders too) with Kilo's schema and then sql.
inline void MakeKiloDB(const std::string& path, const std::string& sql) {
  ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(path), 0700));
  torvelin::testing::WriteFileOrDie(path, "");
  auto db = sqlitedb::DB::Open(path, {.ReadOnly = false, .BusyTimeoutMs = 1000});
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  ASSERT_FALSE(db->Exec(Testdata("kilo_schema.sql")));
  if (!sql.empty()) {
    ASSERT_FALSE(db->Exec(sql)) << sql;
  }
}

inline void ExecKiloDB(const std::string& path, const std::string& sql) {
  auto db = sqlitedb::DB::Open(path, {.ReadOnly = false, .BusyTimeoutMs = 1000});
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  ASSERT_FALSE(db->Exec(sql)) << sql;
}

// The rows of a query, one line each, columns joined by "|", as python3's sqlite3 reads them.
inline std::string QueryKiloDB(const std::string& path, const std::string& sql) {
  std::string out;
  int rc = torvelin::testing::RunCommand(
      "/usr/bin/python3 -c 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
      "print(\"\\n\".join(\"|\".join(str(v) for v in r) for r in c.execute(sys.argv[2])))' '" +
          path + "' \"" + sql + "\"",
      &out);
  EXPECT_EQ(rc, 0) << sql;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace torvelin::adapter::kilo::testutil
