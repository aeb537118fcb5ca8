// Hermes' session database, next to the sqlite3 program doing the same work in the same run:
//   - BM_HermesListSessions: ListSessions over 10,000 sessions with 200,000 messages (every
//     session with its messages as bundles);
//   - BM_Sqlite3ListFloor: `sqlite3 state.db` selecting the same rows in the same order into
//     /dev/null;
//   - BM_HermesWriteSession: one portable session of 10,000 messages written into a fresh copy of
//     an empty state.db, then written again (counter second_write_ms; the second write inserts
//     nothing, which the run checks);
//   - BM_Sqlite3InsertFloor: `sqlite3` inserting 10,000 rows in one transaction into the same
//     schema.
// The databases are made once per run with the sqlite3 program from the tests' schema. Reports
// only; nothing here passes or fails.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/bench_util.h"
#include "internal/adapter/hermes/db/hermesdb.h"

namespace {

namespace hermesdb = torvelin::adapter::hermes::db;

const std::string kSchema =
    std::string(TV_SOURCE_DIR) + "/internal/adapter/hermes/db/testdata/hermes_schema.sql";

bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// 10,000 sessions of 20 messages each, made by recursive queries.
struct BigDB {
  torvelin::bench::Scratch dir;
  std::string path;
  bool ok = false;
  BigDB() {
    path = dir.path() + "/state.db";
    const std::string fill =
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
        "INSERT INTO sessions(id, source, model, started_at, ended_at, message_count, title, cwd) "
        "SELECT printf('sess-%05d', i), 'cli', 'model-x', 1734000000 + i * 10.25, "
        "1734000000 + i * 10.25 + 9, 20, printf('Session number %d', i), '/home/dev/proj' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999) "
        "INSERT INTO messages(session_id, role, content, timestamp, token_count) "
        "SELECT printf('sess-%05d', i / 20), CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END, "
        "printf('message %d of the conversation, with some words to make it a realistic line of "
        "text that a person or a model would write', i), 1734000000 + (i / 20) * 10.25 + "
        "(i % 20) * 0.4, i % 500 FROM n;"
        "COMMIT;";
    ok = !dir.path().empty() && Run("sqlite3 '" + path + "' < '" + kSchema + "' >/dev/null") &&
         Run("sqlite3 '" + path + "' \"" + fill + "\"");
  }
};

BigDB& TheBigDB() {
  static BigDB db;
  return db;
}

void BM_HermesListSessions(benchmark::State& state) {
  BigDB& db = TheBigDB();
  if (!db.ok) return state.SkipWithError("database not made");
  size_t messages = 0;
  for (auto _ : state) {
    auto bundles = hermesdb::ListSessions(db.path, 0);
    if (!bundles || bundles->size() != 10000) return state.SkipWithError("listing failed");
    messages = 0;
    for (const auto& b : *bundles) messages += b.Messages.size();
  }
  state.counters["sessions"] = 10000;
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_HermesListSessions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sqlite3ListFloor(benchmark::State& state) {
  BigDB& db = TheBigDB();
  if (!db.ok) return state.SkipWithError("database not made");
  const std::string cmd =
      "sqlite3 '" + db.path +
      "' 'SELECT * FROM sessions ORDER BY started_at, id; SELECT * FROM messages ORDER BY "
      "session_id, timestamp, id' >/dev/null";
  for (auto _ : state) {
    if (!Run(cmd)) return state.SkipWithError("sqlite3 failed");
  }
}
BENCHMARK(BM_Sqlite3ListFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A new state.db of the schema, without rows, in dir; "" when it cannot be made.
std::string EmptyStateDB(const torvelin::bench::Scratch& dir, int round) {
  std::string path = dir.path() + "/state-" + std::to_string(round) + ".db";
  if (dir.path().empty() || !Run("sqlite3 '" + path + "' < '" + kSchema + "' >/dev/null"))
    return "";
  return path;
}

hermesdb::SessionBundle LongSession() {
  hermesdb::SessionBundle b;
  b.Session.ID = "0193c0de-0000-7000-8000-000000000001";
  b.Session.Source = hermesdb::kPortableSource;
  b.Session.StartedAt = 1734000000;
  b.Session.Title = "↪ Codex: a long conversation";
  for (int i = 0; i < 10000; ++i) {
    b.Messages.push_back(hermesdb::MessageRow{
        .Role = i % 2 == 0 ? "user" : "assistant",
        .Content = "turn " + std::to_string(i) + " of a long conversation, a line of ordinary text",
        .Timestamp = 1734000000 + i * 0.5});
  }
  b.Session.EndedAt = b.Messages.back().Timestamp;
  b.Session.MessageCount = 10000;
  return b;
}

void BM_HermesWriteSession(benchmark::State& state) {
  const hermesdb::SessionBundle bundle = LongSession();
  torvelin::bench::Scratch dir;
  int round = 0;
  double second_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = EmptyStateDB(dir, round++);
    if (path.empty()) return state.SkipWithError("schema failed");
    state.ResumeTiming();
    if (hermesdb::InsertPortableSession(path, bundle, {})) {
      return state.SkipWithError("first write failed");
    }
    state.PauseTiming();
    auto start = std::chrono::steady_clock::now();
    if (hermesdb::InsertPortableSession(path, bundle, {})) {
      return state.SkipWithError("second write failed");
    }
    second_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    auto listed = hermesdb::ListSessions(path, 0);
    if (!listed || listed->size() != 1 || (*listed)[0].Messages.size() != 10000) {
      return state.SkipWithError("the second write changed the rows");
    }
    state.ResumeTiming();
  }
  state.counters["second_write_ms"] = second_ms;
}
BENCHMARK(BM_HermesWriteSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sqlite3InsertFloor(benchmark::State& state) {
  const std::string fill =
      "BEGIN; INSERT INTO sessions(id, source, started_at) VALUES ('s', 'cli', 1734000000);"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
      "INSERT INTO messages(session_id, role, content, timestamp) SELECT 's', CASE i % 2 WHEN 0 "
      "THEN 'user' ELSE 'assistant' END, printf('turn %d of a long conversation, a line of "
      "ordinary text', i), 1734000000 + i * 0.5 FROM n; COMMIT;";
  torvelin::bench::Scratch dir;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = EmptyStateDB(dir, round++);
    if (path.empty()) return state.SkipWithError("schema failed");
    state.ResumeTiming();
    if (!Run("sqlite3 '" + path + "' \"" + fill + "\""))
      return state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_Sqlite3InsertFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
