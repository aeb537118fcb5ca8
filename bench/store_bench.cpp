// The canonical store's write path and catalogue lookups, each next to its floor on the same disk:
//   - appends per second (wall clock) to one artifact, and to 64 artifacts from 64 threads, with
//     the real flushes (the line; the folder for a new log; the record file every
//     Store::kRecordBatch appends), against a bare write + fsync of the same line; the events are
//     made with timing paused, so the store's own work on each (hash, line, checks, write, flush)
//     is what is timed;
//   - FindBySourcePath over 10,000 records against a bare open + read of the same files;
//   - Init of that 10,000-record store.
// Reports only; run by hand: build/<dir>/bench/store_bench. The scratch folder is under $TMPDIR
// (default /tmp): point TMPDIR at the disk to measure.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace {

using torvelin::base::Time;
using torvelin::tcf::Artifact;
using torvelin::tcf::Event;
using torvelin::tcf::kKindMemory;
using torvelin::tcf::Store;

using torvelin::bench::Scratch;

Artifact Record(const std::string& id, std::string source_path = "") {
  Artifact a = torvelin::bench::FixtureRecord(kKindMemory, id);
  a.SourcePath = std::move(source_path);
  return a;
}

// A realistic event: a memory payload of about 500 bytes.
Event MakeEvent(const std::string& artifact_id, const std::string& parent, int seq) {
  Event ev;
  ev.EventID = torvelin::tcf::NewID();
  ev.ArtifactID = artifact_id;
  ev.Type = parent.empty() ? torvelin::tcf::kEventTypeCreate : torvelin::tcf::kEventTypeUpdate;
  ev.Timestamp = Time::Unix(1700000000 + seq, 0);
  ev.Provenance = {"device-1", "claude-code", "1.2.3", "0.1.0", ""};
  ev.Payload =
      torvelin::tcf::EncodePayload(
          torvelin::tcf::MemoryPayload{"markdown", std::string(480, 'x') + std::to_string(seq)})
          .value();
  ev.ParentHash = parent;
  return ev;
}

// One canonical line of the size an append writes.
std::string SampleLine() {
  Event ev = MakeEvent(torvelin::tcf::NewID(), "", 1);
  ev.Hash = torvelin::tcf::ComputeHash(ev).value();
  return torvelin::tcf::MarshalEvent(ev).value() + "\n";
}

// The next n events of one artifact's chain after head (head moves to the last one's hash). The
// benchmarks make them with timing paused: what is measured is the store's work on an event it is
// handed (hash, line, checks, write, flush), as the anchor measures the write of a ready line.
std::vector<Event> NextEvents(const std::string& id, std::string& head, int n, int& seq) {
  std::vector<Event> out;
  for (int i = 0; i < n; ++i) {
    Event ev = MakeEvent(id, head, ++seq);
    head = torvelin::tcf::ComputeHash(ev).value();
    out.push_back(std::move(ev));
  }
  return out;
}

// ---- Appends ------------------------------------------------------------------------------------

void BM_BareAppendFsync(benchmark::State& state) {
  Scratch dir;
  const std::string line = SampleLine();
  int fd = ::open((dir.path() + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareAppendFsync)->UseRealTime();

void BM_AppendOneArtifact(benchmark::State& state) {
  Scratch dir;
  Store store(dir.path() + "/store");
  const std::string id = torvelin::tcf::NewID();
  if (store.Init() || store.WriteArtifact(Record(id))) {
    state.SkipWithError("store setup failed");
    return;
  }
  std::string head;
  int seq = 0;
  std::vector<Event> ready;
  size_t next = 0;
  for (auto _ : state) {
    if (next == ready.size()) {
      state.PauseTiming();
      ready = NextEvents(id, head, 256, seq);
      next = 0;
      state.ResumeTiming();
    }
    if (store.AppendEvent(kKindMemory, std::move(ready[next++]))) {
      state.SkipWithError("append failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendOneArtifact)->UseRealTime();

constexpr int kParallel = 64;
constexpr int kPerThread = 8;

// 64 threads, each appending kPerThread lines to its own file with an fsync after each.
void BM_BareAppendFsyncParallel64(benchmark::State& state) {
  Scratch dir;
  const std::string line = SampleLine();
  std::vector<int> fds;
  for (int t = 0; t < kParallel; ++t) {
    fds.push_back(::open((dir.path() + "/log" + std::to_string(t)).c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  }
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kParallel; ++t) {
      threads.emplace_back([&, fd = fds[t]] {
        for (int i = 0; i < kPerThread; ++i) {
          if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
              ::fsync(fd) != 0) {
            failed = true;
          }
        }
      });
    }
  }
  for (int fd : fds) ::close(fd);
  if (failed) state.SkipWithError("write failed");
  state.SetItemsProcessed(state.iterations() * kParallel * kPerThread);
}
BENCHMARK(BM_BareAppendFsyncParallel64)->UseRealTime()->Unit(benchmark::kMillisecond);

// 64 threads on one Store, each appending kPerThread events to its own artifact.
void BM_AppendParallel64(benchmark::State& state) {
  Scratch dir;
  Store store(dir.path() + "/store");
  if (store.Init()) {
    state.SkipWithError("store setup failed");
    return;
  }
  std::vector<std::string> ids, heads(kParallel);
  std::vector<int> seqs(kParallel, 0);
  for (int t = 0; t < kParallel; ++t) {
    ids.push_back(torvelin::tcf::NewID());
    if (store.WriteArtifact(Record(ids.back()))) {
      state.SkipWithError("store setup failed");
      return;
    }
  }
  std::atomic<bool> failed{false};
  std::vector<std::vector<Event>> ready(kParallel);
  for (auto _ : state) {
    state.PauseTiming();
    for (int t = 0; t < kParallel; ++t) {
      ready[t] = NextEvents(ids[t], heads[t], kPerThread, seqs[t]);
    }
    state.ResumeTiming();
    std::vector<std::jthread> threads;
    for (int t = 0; t < kParallel; ++t) {
      threads.emplace_back([&, t] {
        for (Event& ev : ready[t]) {
          if (store.AppendEvent(kKindMemory, std::move(ev))) failed = true;
        }
      });
    }
  }
  if (failed) state.SkipWithError("append failed");
  state.SetItemsProcessed(state.iterations() * kParallel * kPerThread);
}
BENCHMARK(BM_AppendParallel64)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Catalogue ----------------------------------------------------------------------------------

constexpr int kRecords = 10000;

// 10,000 memory records with distinct source paths, written once as WriteArtifact writes them
// (indented JSON, private files) but without its per-record lock and flushes.
class CatalogueFixture {
 public:
  static CatalogueFixture& Get() {
    static CatalogueFixture fixture;
    return fixture;
  }

  bool ok() const { return ok_; }
  Store& store() { return *store_; }
  const std::string& folder() const { return folder_; }
  const std::string& wanted() const { return wanted_; }

 private:
  CatalogueFixture() {
    store_ = std::make_unique<Store>(dir_.path() + "/store");
    if (dir_.path().empty() || store_->Init()) return;
    folder_ = store_->Root() + "/tcf/memories";
    for (int i = 0; i < kRecords; ++i) {
      const std::string id = torvelin::tcf::NewID();
      const std::string source = "/home/user/.agent/memory/note-" + std::to_string(i) + ".md";
      if (i == kRecords / 2) wanted_ = source;
      auto json = torvelin::base::EncodeJson(Record(id, source),
                                             torvelin::base::JsonWriteOptions{.Indent = true});
      int fd = ::open((folder_ + "/" + id + ".json").c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (!json || fd < 0) return;
      bool written = ::write(fd, json->data(), json->size()) == static_cast<ssize_t>(json->size());
      ::close(fd);
      if (!written) return;
    }
    ok_ = true;
  }

  Scratch dir_;
  std::unique_ptr<Store> store_;
  std::string folder_;
  std::string wanted_;
  bool ok_ = false;
};

void BM_BareReadCatalogue10k(benchmark::State& state) {
  CatalogueFixture& f = CatalogueFixture::Get();
  if (!f.ok()) {
    state.SkipWithError("fixture failed");
    return;
  }
  std::string buf(1 << 16, '\0');
  for (auto _ : state) {
    DIR* d = ::opendir(f.folder().c_str());
    std::int64_t bytes = 0;
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = ::open((f.folder() + "/" + e->d_name).c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t n;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0) bytes += n;
      ::close(fd);
    }
    ::closedir(d);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BareReadCatalogue10k)->Unit(benchmark::kMillisecond);

void BM_FindBySourcePath10k(benchmark::State& state) {
  CatalogueFixture& f = CatalogueFixture::Get();
  if (!f.ok()) {
    state.SkipWithError("fixture failed");
    return;
  }
  for (auto _ : state) {
    auto found = f.store().FindBySourcePath(kKindMemory, f.wanted());
    if (!found || !found->has_value()) state.SkipWithError("lookup failed");
  }
}
BENCHMARK(BM_FindBySourcePath10k)->Unit(benchmark::kMillisecond);

// Opening the 10,000-record store: Init hardens the tree and lists the folders the store writes
// whole files into for stale write temporaries; it never compares records with their logs (a
// record behind its log is repaired by the next append or export of that artifact).
void BM_Init10k(benchmark::State& state) {
  CatalogueFixture& f = CatalogueFixture::Get();
  if (!f.ok()) {
    state.SkipWithError("fixture failed");
    return;
  }
  for (auto _ : state) {
    if (f.store().Init()) state.SkipWithError("init failed");
  }
}
BENCHMARK(BM_Init10k)->Unit(benchmark::kMillisecond);

}  // namespace
