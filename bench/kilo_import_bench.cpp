// Importing Kilo's database when it holds a session this system wrote, into a store of 10,000
// conversations, next to a floor from the same run:
//   - BM_KiloOwnSessionImport: ImportConversationsFromDB of a kilo.db holding one own session,
//     unchanged since it was written (so nothing is appended); counter files_written counts the
//     store's files whose modification time moved during the iterations (expected 0: finding the
//     session's branch reads the records and branch indexes and writes nothing);
//   - BM_ReadRecordsFloor: `cat` of the 10,000 conversation records into /dev/null, the least
//     work that looks at every conversation once.
// The store is filled once per run. Reports only; nothing here passes or fails.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_util.h"
#include "internal/adapter/conversation_events.h"
#include "internal/adapter/kilo/kilo.h"
#include "internal/adapter/kilo/sessions.h"
#include "internal/adapter/provenance.h"
#include "internal/base/file_util.h"
#include "internal/sqlitedb/sqlitedb.h"
#include "internal/tcf/core/store.h"

namespace {

namespace kilo = torvelin::adapter::kilo;
namespace tcf = torvelin::tcf;
namespace base = torvelin::base;
using torvelin::adapter::EncodeCanonicalConversationPayload;

constexpr int kConversations = 10000;

struct Fixture {
  torvelin::bench::Scratch dir;
  std::unique_ptr<tcf::Store> store;
  std::string db;
  std::string own_artifact;
  bool ok = false;

  Fixture() {
    if (dir.path().empty()) return;
    store = std::make_unique<tcf::Store>(dir.path() + "/store");
    if (store->Init()) return;
    for (int i = 0; i < kConversations; ++i) {
      tcf::Artifact a;
      a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
      a.ArtifactID = tcf::NewID();
      a.Kind = tcf::kKindConversation;
      a.Scope = tcf::kScopeGlobal;
      a.Name = "conversation " + std::to_string(i);
      a.CreatedAt = a.UpdatedAt = base::Time::Unix(1766000000 + i, 0);
      if (store->WriteArtifact(a)) return;
      std::vector<tcf::ConversationEvent> events;
      for (int t = 0; t < 2; ++t) {
        tcf::ConversationEvent e;
        e.Type = "turn";
        e.Role = t == 0 ? "user" : "assistant";
        e.Timestamp = a.CreatedAt.Add(std::chrono::seconds(t));
        e.Content = {tcf::ContentBlock{"text", "turn " + std::to_string(t) + " of " + a.Name, ""}};
        events.push_back(std::move(e));
      }
      auto payload = EncodeCanonicalConversationPayload(events);
      if (!payload) return;
      tcf::Event ev = torvelin::adapter::NewAdapterEvent(a.ArtifactID, "create", a.CreatedAt, "dev",
                                                         "codex", "1", "", *payload, "");
      if (store->AppendEvent(tcf::kKindConversation, ev)) return;
      if (i == kConversations / 2) own_artifact = a.ArtifactID;
    }
    // Kilo's database holding the session written for the middle conversation's main branch.
    db = dir.path() + "/kilo.db";
    std::ofstream(db).flush();  // SQLite reads an empty file as an empty database
    auto conn = torvelin::sqlitedb::DB::Open(db, {.ReadOnly = false});
    if (!conn) return;
    auto schema = base::ReadFile(std::string(TV_SOURCE_DIR) +
                                 "/internal/adapter/kilo/testdata/kilo_schema.sql");
    if (!schema || conn->Exec(*schema)) return;
    const std::string sid = "'" + kilo::KiloSyncedSessionIDForBranch(own_artifact, "main") + "'";
    const std::string name = "conversation " + std::to_string(kConversations / 2);
    if (conn->Exec("INSERT INTO session (id, project_id, slug, directory, title, version, "
                   "time_created, time_updated) VALUES (" +
                   sid +
                   ", 'global', 'torvelin-x', '/h', "
                   "'t', 'torvelin-sync', 1, 1);"
                   "INSERT INTO message VALUES ('m0', " +
                   sid +
                   ", 1, 1, '{\"role\":\"user\"}'),"
                   "('m1', " +
                   sid +
                   ", 2, 2, '{\"role\":\"assistant\",\"time\":{\"completed\":2}}');"
                   "INSERT INTO part VALUES ('p0', 'm0', " +
                   sid +
                   ", 1, 1, '{\"type\":\"text\","
                   "\"text\":\"turn 0 of " +
                   name + "\"}'), ('p1', 'm1', " + sid +
                   ", 2, 2, "
                   "'{\"type\":\"text\",\"text\":\"turn 1 of " +
                   name + "\"}')")) {
      return;
    }
    ok = true;
  }
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

// The store's files modified at or after since (nanoseconds).
int FilesModifiedSince(const std::string& root, int64_t since) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec >= since) ++n;
  }
  return n;
}

void BM_KiloOwnSessionImport(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (!f.ok) return state.SkipWithError("fixture not made");
  kilo::Adapter a;
  a.HomeDir = f.dir.path() + "/home";
  const int64_t start = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  for (auto _ : state) {
    auto ids = a.ImportConversationsFromDB(base::Background(), *f.store, f.db, 0);
    if (!ids) return state.SkipWithError(ids.error().Message().c_str());
  }
  state.counters["conversations"] = kConversations;
  state.counters["files_written"] = FilesModifiedSince(f.store->Root(), start);
}
BENCHMARK(BM_KiloOwnSessionImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ReadRecordsFloor(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (!f.ok) return state.SkipWithError("fixture not made");
  const std::string cmd = "find '" + f.store->Root() +
                          "' -path '*conversation*' -name '*.json' -type f -exec cat {} + "
                          ">/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_ReadRecordsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
