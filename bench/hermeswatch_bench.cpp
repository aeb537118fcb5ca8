// The Hermes database watcher over a store of 10,000 conversations and a state.db of 10,000
// sessions, next to anchors from the same run:
//   - BM_InboundCompletePass: a watcher started on a state file that has every head handled makes
//     its first inbound pass (lists and sorts every record, stats every log, exports nothing);
//   - BM_InboundIdleTick: a tick of an unchanged store after that pass; counters read_syscalls
//     and bytes_read (from /proc/thread-self/io) show that it reads no record and no log;
//   - BM_FindStatAnchor: `find -printf '%T@'` over the same logs (one stat each);
//   - BM_OutboundOneNewMessage: one message added to one session of the database, then the
//     outbound pass that lists and imports it;
//   - BM_Sqlite3SessionAnchor: `sqlite3` selecting that session's rows.
// The fixtures are made once per run. Reports only; nothing here passes or fails.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "bench/bench_util.h"
#include "internal/adapter/conversation_events.h"
#include "internal/adapter/hermes/hermes.h"
#include "internal/adapter/hermes/watch/watcher.h"
#include "internal/base/file_util.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace {

using namespace torvelin;

// Sizes only the artifact store. The SQL below and the high-water mark write out 9999 as the last
// session index, so a change here has to be carried into them by hand.
constexpr int kCount = 10000;
const std::string kSchema =
    std::string(TV_SOURCE_DIR) + "/internal/adapter/hermes/db/testdata/hermes_schema.sql";

// Waits for the command to end. Only a zero status counts as success, so a shell that can't find
// sqlite3 or find (status 127) comes out as false.
bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// This thread's read system calls and bytes read so far.
std::pair<long, long> ThreadReads() {
  // The thread-self path resolves to the calling thread, so reads done on other threads don't show
  // up. If the file can't be opened, the loop below never runs and both totals stay 0.
  std::ifstream in("/proc/thread-self/io");
  std::string key;
  long value = 0, syscr = 0, rchar = 0;
  while (in >> key >> value) {
    // The kernel counts here the read calls made, and under rchar the bytes they returned, whether
    // from the page cache or from disk. A warm cache therefore doesn't hide a read.
    if (key == "syscr:") syscr = value;
    if (key == "rchar:") rchar = value;
  }
  return {syscr, rchar};
}

// Member order matters: the paths and the store are initialised from scratch, so scratch is
// declared first, and it is destroyed last, after the store that lives inside it.
struct World {
  bench::Scratch scratch;
  std::string db = scratch.path() + "/state.db";
  std::string state = scratch.path() + "/hermeswatch.state.json";
  tcf::Store store{scratch.path() + "/store"};
  adapter::hermes::Adapter hermes;
  // Stays false on every early return of the constructor. Each benchmark checks it and skips, so
  // nothing is measured on a half-made fixture.
  bool ok = false;

  World() {
    if (scratch.path().empty() || store.Init()) return;
    // Gives 10,000 sessions and 200,000 messages in one transaction, so SQLite commits once.
    // Integer division assigns 20 messages to each session: message 100001 goes to sess-05000
    // (100001 / 20), is its second one (remainder 1), has the role 'assistant' because it is odd,
    // and the time 1734000000 + 51250 + 0.4.
    const std::string fill =
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
        "INSERT INTO sessions(id, source, started_at, message_count, title) "
        "SELECT printf('sess-%05d', i), 'cli', 1734000000 + i * 10.25, 20, "
        "printf('Session number %d', i) FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999) "
        "INSERT INTO messages(session_id, role, content, timestamp) "
        "SELECT printf('sess-%05d', i / 20), CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END, "
        "printf('message %d of the conversation, a realistic line of text', i), "
        "1734000000 + (i / 20) * 10.25 + (i % 20) * 0.4 FROM n;"
        "COMMIT;";
    // The schema goes in first, since the inserts need its tables. The fill text is passed inside
    // shell double quotes, so it may hold single quotes but no double quotes, dollar signs or
    // backticks.
    if (!Run("sqlite3 '" + db + "' < '" + kSchema + "' >/dev/null") ||
        !Run("sqlite3 '" + db + "' \"" + fill + "\"")) {
      return;
    }
    adapter::hermes::watch::PersistedState st;
    st.InboundFormatGateVersion = adapter::hermes::watch::kStateGateVersion;
    // Lies past the newest message. The last one is at 1734000000 + 102489.75 + 19 * 0.4 =
    // 1734102497.35, and this comes to 1734102509.75, so the fixture's own rows are all below the
    // mark.
    st.HWM = 1734000000 + 9999 * 10.25 + 20;
    // Encoded once and reused by all the logs; the conversations differ in their IDs, names and
    // times, not in their turns.
    auto payload = adapter::EncodeCanonicalConversationPayload(std::vector<tcf::ConversationEvent>{
        bench::ConversationTurn(0), bench::ConversationTurn(1)});
    if (!payload) return;
    for (int i = 0; i < kCount; ++i) {
      tcf::Artifact a;
      a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
      a.ArtifactID = tcf::NewID();
      a.Kind = tcf::kKindConversation;
      a.Scope = tcf::kScopeGlobal;
      a.Name = "conversation " + std::to_string(i);
      a.CreatedAt = base::Time::Unix(1700000000 + i, 0);
      a.UpdatedAt = a.CreatedAt;
      if (store.WriteArtifact(a)) return;
      tcf::Event e;
      e.EventID = tcf::NewID();
      e.ArtifactID = a.ArtifactID;
      e.Type = tcf::kEventTypeCreate;
      e.Timestamp = a.CreatedAt;
      e.Provenance = {"device-1", "claude-code", "unknown", "0.1.0", ""};
      e.Payload = *payload;
      if (store.AppendEvent(tcf::kKindConversation, e)) return;
      // Read after the append, because the head is that of the log with its event in it. Recording
      // it as seen is what leaves the inbound pass with nothing to export.
      auto head = store.HeadHash(tcf::kKindConversation, a.ArtifactID);
      if (!head) return;
      st.SeenHeads[a.ArtifactID] = *head;
    }
    auto json = adapter::hermes::watch::EncodeState(st);
    // The order is deliberate: the store's records are flushed before the state file naming their
    // heads is written, and ok turns true only if encoding, flush and write all succeed.
    ok = json && !store.FlushRecords() && bench::WritePlain(state, *json);
  }

  // The config borrows the adapter and the store by pointer, so a watcher must not outlive this
  // World. Every watcher made from it starts from the same state file path.
  adapter::hermes::watch::Config Cfg(const char* direction) {
    adapter::hermes::watch::Config c;
    c.Adapter = &hermes;
    c.Store = &store;
    c.DBPath = db;
    c.Direction = direction;
    c.StateFile = state;
    return c;
  }
};

// Built on the first call, which each benchmark makes before its loop, so the setup is never
// timed. The fixture is shared: rows added by the outbound benchmark remain for whatever runs
// after it.
World& TheWorld() {
  static World w;
  return w;
}

void BM_InboundCompletePass(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) return state.SkipWithError("fixture failed");
  for (auto _ : state) {
    // Made anew in each iteration, because a second tick of the same watcher would be an idle one.
    // Construction and loading the state file are thus part of the time.
    adapter::hermes::watch::Watcher watcher(w.Cfg(adapter::hermes::watch::kDirectionInbound));
    if (watcher.LoadState()) return state.SkipWithError("load state failed");
    auto ids = watcher.TickInbound(base::Background());
    // Anything exported means that the recorded heads did not match the store, and the figure
    // would then include export work.
    if (!ids || !ids->empty()) return state.SkipWithError("the pass exported something");
  }
  // Lets the report give conversations examined per second, 10,000 for each pass.
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_InboundCompletePass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InboundIdleTick(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) return state.SkipWithError("fixture failed");
  adapter::hermes::watch::Watcher watcher(w.Cfg(adapter::hermes::watch::kDirectionInbound));
  // The complete pass happens here, outside the loop, so that the iterations see only ticks of a
  // store already examined.
  if (watcher.LoadState() || !watcher.TickInbound(base::Background())) {
    return state.SkipWithError("first pass failed");
  }
  // Past the window in which the folder's and the logs' times still count as changed.
  ::sleep(3);
  long reads = 0, bytes = 0;
  for (auto _ : state) {
    // The snapshots sit inside the timed loop, so opening and parsing the proc file twice counts
    // in the time. The first snapshot's own reads also fall into the difference, which leaves a
    // small constant even when the tick reads nothing.
    auto before = ThreadReads();
    auto ids = watcher.TickInbound(base::Background());
    auto after = ThreadReads();
    if (!ids || !ids->empty()) return state.SkipWithError("the idle tick exported something");
    reads += after.first - before.first;
    bytes += after.second - before.second;
  }
  // kAvgIterations divides the sum by the iteration count, so the report shows reads per tick.
  state.counters["read_syscalls"] =
      benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
  state.counters["bytes_read"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_InboundIdleTick)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindStatAnchor(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) return state.SkipWithError("fixture failed");
  // Each iteration also starts a shell and a find process, so the anchor is somewhat more than the
  // bare stats.
  const std::string cmd =
      "find '" + w.scratch.path() + "/store/events/conversations' -printf '%T@\\n' >/dev/null";
  for (auto _ : state) {
    if (!Run(cmd)) return state.SkipWithError("find failed");
  }
}
// Wall time is needed because the work happens in a child process, whose CPU time is not charged
// to the benchmark.
BENCHMARK(BM_FindStatAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OutboundOneNewMessage(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) return state.SkipWithError("fixture failed");
  // One watcher serves all iterations, so each pass continues from what the previous one handled.
  adapter::hermes::watch::Watcher watcher(w.Cfg(adapter::hermes::watch::kDirectionOutbound));
  if (watcher.LoadState()) return state.SkipWithError("load state failed");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Asked of the watcher each time, so the new row is later than everything up to its current
    // mark. From the fixture's mark the first row would get 1734102509.75 + 1 = 1734102510.75.
    const double ts = watcher.HWM() + 1;
    const bool added = Run("sqlite3 '" + w.db +
                           "' \"INSERT INTO messages(session_id, role, content, timestamp) VALUES "
                           "('sess-05000', 'user', 'one more message " +
                           std::to_string(++n) + "', " + std::to_string(ts) + ");\"");
    // The insert starts a sqlite3 process, which would swamp the pass, so the clock runs again
    // only once the row is committed.
    state.ResumeTiming();
    if (!added) return state.SkipWithError("insert failed");
    auto ids = watcher.TickOutbound(base::Background());
    // Exactly one is required: none would mean the new row was missed, and more would mean that
    // untouched sessions were imported too.
    if (!ids || ids->size() != 1) return state.SkipWithError("the pass did not import one session");
  }
}
BENCHMARK(BM_OutboundOneNewMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sqlite3SessionAnchor(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) return state.SkipWithError("fixture failed");
  // Selects the session that the outbound benchmark appends to, so after that benchmark has run it
  // returns more than the original 20 messages. Shell and process start are included in the time.
  const std::string cmd = "sqlite3 '" + w.db +
                          "' \"SELECT * FROM sessions WHERE id = 'sess-05000'; SELECT * FROM "
                          "messages WHERE session_id = 'sess-05000';\" >/dev/null";
  for (auto _ : state) {
    if (!Run(cmd)) return state.SkipWithError("sqlite3 failed");
  }
}
BENCHMARK(BM_Sqlite3SessionAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
