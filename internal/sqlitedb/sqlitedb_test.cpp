/*
 * Exercises the SQLite layer against real database files in a temporary directory for each test.
 * OpenFresh prepares a writable database from a schema, and most tests then open further
 * connections or statements on it and compare what they read back. The cases cover path checks,
 * result codes, bound text, identifiers and transactions. Tests that need a lock or a snapshot use
 * two connections to the same file, and there the order of the calls is what is being tested.
 */
#include "internal/sqlitedb/sqlitedb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/temp_dir.h"

namespace torvelin::sqlitedb {
namespace {

using testing::TempDir;
using testing::WriteFileOrDie;

// An empty file is an empty database to SQLite; the layer never creates one itself.
DB OpenFresh(const std::string& path, const std::string& schema) {
  WriteFileOrDie(path, "");
  auto db = DB::Open(path, {.ReadOnly = false, .BusyTimeoutMs = 1000});
  EXPECT_TRUE(db.has_value()) << db.error().Message();
  if (!schema.empty()) {
    // An Error converts to true when it holds a failure, so EXPECT_FALSE on a call means that it
    // succeeded.
    EXPECT_FALSE(db->Exec(schema)) << schema;
  }
  return std::move(*db);
}

// Returns the name with the lowest rowid and expects at least one row; the table must be called t.
std::string ReadName(DB& db) {
  auto stmt = db.Prepare("SELECT name FROM t ORDER BY rowid");
  EXPECT_TRUE(stmt.has_value());
  auto row = stmt->Step();
  EXPECT_TRUE(row.has_value() && *row);
  return stmt->ColumnText(0);
}

TEST(SqliteDB, OpenNeverCreatesAndRefusesWhatIsNoFile) {
  TempDir dir;
  // Read-write is tried as well, since that is the mode in which SQLite could be asked to create a
  // file.
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only);
    auto missing = DB::Open(dir.Join("missing.db"), {.ReadOnly = read_only});
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
    struct stat st;
    EXPECT_NE(::stat(dir.Join("missing.db").c_str(), &st), 0);
    // A directory passes stat, so here it is the regular-file check that refuses, not a missing
    // path.
    EXPECT_FALSE(DB::Open(dir.path(), {.ReadOnly = read_only}).has_value());
  }
  ASSERT_EQ(::mkfifo(dir.Join("fifo.db").c_str(), 0600), 0);
  auto fifo = DB::Open(dir.Join("fifo.db"), {});
  ASSERT_FALSE(fifo.has_value());
  EXPECT_NE(fifo.error().Message().find("not a regular file"), std::string::npos);
}

TEST(SqliteDB, NamesThatLookLikeURIsOpenTheNamedFile) {
  TempDir dir;
  // Inside a URI "?" would start the parameters (mode=rwc creates) and "#" a fragment; a plain
  // file name keeps both as characters of the path.
  for (const std::string folder : {"a?mode=rwc", "b#c", "file:x"}) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(::mkdir(dir.Join(folder).c_str(), 0700), 0);
    std::string path = dir.Join(folder + "/state.db");
    {
      // The inner scope closes the writing connection before the same path is opened read-only.
      DB db = OpenFresh(path, "CREATE TABLE t(name TEXT); INSERT INTO t VALUES ('inside');");
    }
    auto db = DB::Open(path, {.ReadOnly = true});
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    EXPECT_EQ(ReadName(*db), "inside");
  }
  struct stat st;
  // Read as URIs, the first two paths would be cut at "?" and "#", leaving "a" and "b" as the file
  // names; neither may exist.
  EXPECT_NE(::stat(dir.Join("a").c_str(), &st), 0) << "a file was created beside the folder";
  EXPECT_NE(::stat(dir.Join("b").c_str(), &st), 0);
}

TEST(SqliteDB, ReadOnlyRefusesWritesWithSqliteCode) {
  TempDir dir;
  {
    DB db = OpenFresh(dir.Join("x.db"), "CREATE TABLE t(name TEXT)");
  }
  auto db = DB::Open(dir.Join("x.db"), {.ReadOnly = true});
  ASSERT_TRUE(db.has_value());
  base::Error err = db->Exec("INSERT INTO t VALUES ('x')");
  ASSERT_TRUE(err);
  // CodeOf gives the primary code, so the comparison holds even though the connection reports
  // extended ones.
  EXPECT_EQ(CodeOf(err), SQLITE_READONLY);
  EXPECT_NE(err.Message().find("readonly"), std::string::npos) << err.Message();
}

TEST(SqliteDB, BoundTextKeepsEveryByteAndNull) {
  TempDir dir;
  DB db = OpenFresh(dir.Join("x.db"), "CREATE TABLE t(name TEXT)");
  const std::string odd("a'\0\"; DROP TABLE t; --", 24);
  auto ins = db.Prepare("INSERT INTO t VALUES (?)");
  ASSERT_TRUE(ins.has_value());
  // One prepared INSERT runs three times, for odd text, an empty string and no value; the rows are
  // read back in that order by rowid.
  for (const std::optional<std::string>& v :
       {std::optional<std::string>(odd), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    ASSERT_FALSE(ins->BindText(1, v));
    ASSERT_FALSE(ins->Run());
    // Without the reset the next BindText would be refused, because the statement has already been
    // stepped.
    ins->Reset();
  }
  auto sel = db.Prepare("SELECT name FROM t ORDER BY rowid");
  ASSERT_TRUE(sel.has_value());
  ASSERT_TRUE(*sel->Step());
  EXPECT_EQ(sel->ColumnText(0), odd);
  ASSERT_TRUE(*sel->Step());
  // ColumnText gives "" for NULL as well, so this check is what proves that the empty string was
  // stored as text.
  EXPECT_FALSE(sel->ColumnIsNull(0));
  EXPECT_EQ(sel->ColumnText(0), "");
  ASSERT_TRUE(*sel->Step());
  EXPECT_TRUE(sel->ColumnIsNull(0));
  EXPECT_FALSE(*sel->Step());
}

TEST(SqliteDB, TableColumnsAndQuotedIdentifiers) {
  TempDir dir;
  // After C++ unescaping, SQL sees "we""ird", which names the table we"ird.
  DB db = OpenFresh(dir.Join("x.db"), "CREATE TABLE \"we\"\"ird\"(id INTEGER, \"a b\" TEXT)");
  // The name is passed raw, without quotes or doubling, because it is bound as a value and not
  // read as an identifier.
  auto cols = db.TableColumns("we\"ird");
  ASSERT_TRUE(cols.has_value());
  EXPECT_EQ(*cols, (std::vector<std::string>{"id", "a b"}));
  auto none = db.TableColumns("nothing");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
  auto stmt =
      db.Prepare("SELECT " + QuoteIdentifier("a b") + " FROM " + QuoteIdentifier("we\"ird"));
  // Preparing already looks the table up, so the quoted name is tested without a step.
  EXPECT_TRUE(stmt.has_value()) << stmt.error().Message();
}

TEST(SqliteDB, TransactionCommitsOrRollsBack) {
  TempDir dir;
  DB db = OpenFresh(dir.Join("x.db"), "CREATE TABLE t(name TEXT)");
  // The statement is destroyed when the lambda returns, so no open read is left behind to disturb
  // the transactions that follow.
  auto count = [&] {
    auto stmt = db.Prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(stmt.has_value() && *stmt->Step());
    return stmt->ColumnInt64(0);
  };
  {
    auto tx = Transaction::Begin(db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_FALSE(db.Exec("INSERT INTO t VALUES ('dropped')"));
  }  // no commit: rolled back
  EXPECT_EQ(count(), 0);
  {
    auto tx = Transaction::Begin(db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_FALSE(db.Exec("INSERT INTO t VALUES ('kept')"));
    ASSERT_FALSE(tx->Commit());
  }
  EXPECT_EQ(count(), 1);

  // A second connection holding the write lock: Begin waits out the busy time-out, then fails
  // with SQLITE_BUSY and leaves nothing open.
  auto other = DB::Open(dir.Join("x.db"), {.ReadOnly = false});
  ASSERT_TRUE(other.has_value());
  // Taken with plain Exec, so the lock stays until the explicit ROLLBACK below and not until some
  // scope ends.
  ASSERT_FALSE(other->Exec("BEGIN IMMEDIATE"));
  auto busy = DB::Open(dir.Join("x.db"), {.ReadOnly = false, .BusyTimeoutMs = 50});
  ASSERT_TRUE(busy.has_value());
  auto tx = Transaction::Begin(*busy);
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(CodeOf(tx.error()), SQLITE_BUSY);
  EXPECT_EQ(tx.error().Message(), "database is locked");
  ASSERT_FALSE(other->Exec("ROLLBACK"));
  // The same connection can begin again once the lock is free, which shows that the failed Begin
  // left no transaction open on it. The temporary Transaction rolls back at the end of this
  // statement.
  EXPECT_TRUE(Transaction::Begin(*busy).has_value());
}

// A read transaction sees one snapshot: a row another connection commits meanwhile appears only
// to the next transaction. The reader is read-only, as readers of an agent's database are.
TEST(SqliteDB, ReadTransactionKeepsOneSnapshot) {
  TempDir dir;
  const std::string path = dir.Join("state.db");
  // WAL mode matters here: with a rollback journal the reader's open transaction would keep the
  // writer from committing, and the insert below would fail after its 1000 ms wait.
  DB writer = OpenFresh(path,
                        "PRAGMA journal_mode=WAL; CREATE TABLE t(name TEXT); "
                        "INSERT INTO t VALUES ('a')");
  auto reader = DB::Open(path, {});
  ASSERT_TRUE(reader.has_value());
  auto count = [&] {
    auto stmt = reader->Prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(stmt.has_value());
    auto row = stmt->Step();
    EXPECT_TRUE(row.has_value() && *row);
    return stmt->ColumnInt64(0);
  };
  {
    auto tx = Transaction::BeginRead(*reader);
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    // Committed after the reader's snapshot was taken but before its first count, so a snapshot
    // that began only with the caller's first query would show 2 rows.
    ASSERT_FALSE(writer.Exec("INSERT INTO t VALUES ('b')"));
    EXPECT_EQ(count(), 1);
    // Ending the read transaction releases the snapshot; the next count runs on its own and sees
    // both rows.
    EXPECT_FALSE(tx->Commit());
  }
  EXPECT_EQ(count(), 2);
}

}  // namespace
}  // namespace torvelin::sqlitedb
