// Retention passes over a store of many artifacts, each reporting its wall time and the peak
// resident memory it reached:
//   - the dry run of a full garbage-collection pass (every artifact's last event read and both
//     prune plans made; nothing written);
//   - the forced run (every artifact gets a snapshot and the prune at it, written in one locked
//     rewrite: the snapshot line, the archive, the record and the log, each flushed, and each
//     folder flushed once per batch of artifacts), next to its floor: the same files written
//     plainly (one flushed append and three flushed replacements per artifact, the folders
//     flushed once per 32 artifacts, no checks and no reads);
//   - the store measurement the pressure task makes every five minutes.
// Every artifact is a memory with four events (create, update, snapshot, update), payloads of
// about 500 bytes; sizes 1,000 and 10,000 artifacts. The forced run flushes every snapshot and
// every rewritten file, so at 10,000 it takes minutes on a busy disk
// (--benchmark_filter='/1000$|/1000/' for a quick look). Reports only; run by hand:
// build/<dir>/bench/gc_bench. The scratch folder is under $TMPDIR (default /tmp): point TMPDIR at
// the disk to measure. peak_rss_MiB is the process's peak resident size during the timed pass
// (reset before it through /proc/self/clear_refs), so it includes the store fixture's own few MiB.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/blobstore/blob_store.h"
#include "internal/retention/gc_run.h"
#include "internal/retention/pressure.h"
#include "internal/retention/retention_config.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace {

namespace base = torvelin::base;
namespace retention = torvelin::retention;
namespace tcf = torvelin::tcf;

using torvelin::bench::WritePlain;

// Writes n artifacts straight into an initialised store (the append path's flushes would make
// the fixture take minutes): records and logs exactly as the store writes them.
bool BuildStore(const std::string& root, int n) {
  tcf::Store store(root);
  if (store.Init()) return false;
  ::mkdir((root + "/events/memories").c_str(), 0700);
  for (int i = 0; i < n; ++i) {
    tcf::Artifact a = torvelin::bench::FixtureRecord(tcf::kKindMemory, tcf::NewID());
    a.Name = "notes-" + std::to_string(i) + ".md";
    a.CreatedAt = base::Time::Unix(1700000000 + i, 0);
    a.UpdatedAt = a.CreatedAt;
    std::optional<std::string> log =
        torvelin::bench::FixtureMemoryLog(a, i,
                                          {tcf::kEventTypeCreate, tcf::kEventTypeUpdate,
                                           tcf::kEventTypeSnapshot, tcf::kEventTypeUpdate},
                                          480);
    if (!log) return false;
    auto record = base::EncodeJson(a, {.Indent = true});
    if (!record) return false;
    if (!WritePlain(root + "/" + tcf::ArtifactRel(tcf::kKindMemory, a.ArtifactID), *record) ||
        !WritePlain(root + "/" + tcf::EventsRel(tcf::kKindMemory, a.ArtifactID), *log)) {
      return false;
    }
  }
  return true;
}

using torvelin::bench::ResetPeakRSS;

retention::Config FiniteSettings() {
  retention::Config c;
  c.AttachmentsOnly = false;
  c.KeepLastNSnapshots = 2;
  return c;
}

// Builds a store of n artifacts at <dir>/<name>; its root, or "" with the benchmark skipped.
std::string BuildStoreIn(benchmark::State& state, const torvelin::bench::Scratch& dir,
                         const std::string& name, int n) {
  const std::string root = dir.path() + "/" + name;
  if (dir.path().empty() || !BuildStore(root, n)) {
    state.SkipWithError("store setup failed");
    return "";
  }
  return root;
}

retention::GCRunResult RunPass(tcf::Store& store, bool dry_run, const retention::Config& settings) {
  return retention::RunGC(base::Background(), store, torvelin::blobstore::Store{store.BlobsDir()},
                          dry_run, /*force_local_only=*/true, nullptr, settings);
}

void BM_GCDryRun(benchmark::State& state) {
  torvelin::bench::Scratch dir;
  const int n = static_cast<int>(state.range(0));
  const std::string root = BuildStoreIn(state, dir, "store", n);
  if (root.empty()) return;
  tcf::Store store(root);
  const retention::Config settings = FiniteSettings();
  double peak = 0;
  for (auto _ : state) {
    ResetPeakRSS();
    retention::GCRunResult r = RunPass(store, /*dry_run=*/true, settings);
    peak = std::max(peak, torvelin::bench::PeakRSSMiB());
    if (r.Err) state.SkipWithError(r.Err.Message().c_str());
    benchmark::DoNotOptimize(r.Report.Actions.size());
  }
  state.counters["peak_rss_MiB"] = peak;
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_GCDryRun)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor of the dry run: one listing of the records, and each record and each log read once.
void BM_ListAndReadEach(benchmark::State& state) {
  torvelin::bench::Scratch dir;
  const int n = static_cast<int>(state.range(0));
  const std::string root = BuildStoreIn(state, dir, "store", n);
  if (root.empty()) return;
  std::string buf(1 << 16, '\0');
  for (auto _ : state) {
    std::int64_t bytes = 0;
    for (const auto& e : std::filesystem::directory_iterator(root + "/tcf/memories")) {
      const std::string id = e.path().stem().string();
      for (const std::string& path :
           {e.path().string(), root + "/" + tcf::EventsRel(tcf::kKindMemory, id)}) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t got;
        while ((got = ::read(fd, buf.data(), buf.size())) > 0) bytes += got;
        ::close(fd);
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListAndReadEach)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration starts from a fresh copy of the store (not timed).
void BM_GCForcedRun(benchmark::State& state) {
  torvelin::bench::Scratch dir;
  const int n = static_cast<int>(state.range(0));
  const std::string templ = BuildStoreIn(state, dir, "template", n);
  if (templ.empty()) return;
  const retention::Config settings = FiniteSettings();
  double peak = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = dir.path() + "/run-" + std::to_string(round++);
    std::error_code ec;
    std::filesystem::copy(templ, root, std::filesystem::copy_options::recursive, ec);
    tcf::Store store(root);
    if (ec || store.Init()) {
      state.SkipWithError("store copy failed");
      break;
    }
    ResetPeakRSS();
    state.ResumeTiming();
    retention::GCRunResult r = RunPass(store, /*dry_run=*/false, settings);
    state.PauseTiming();
    peak = std::max(peak, torvelin::bench::PeakRSSMiB());
    if (r.Err) state.SkipWithError(r.Err.Message().c_str());
    if (r.Report.Actions.size() != static_cast<size_t>(n) + 1) {
      state.SkipWithError("the pass did not prune every artifact");
    }
    std::filesystem::remove_all(root, ec);
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = peak;
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_GCForcedRun)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor of the forced run, from a fresh copy of the store like it: per artifact one line
// appended to its log and flushed, then an archive, its record and its log each replaced through
// a flushed temporary file; the three folders flushed once per 32 artifacts.
void BM_ForcedRunFloor(benchmark::State& state) {
  torvelin::bench::Scratch dir;
  const int n = static_cast<int>(state.range(0));
  const std::string templ = BuildStoreIn(state, dir, "template", n);
  if (templ.empty()) return;
  const std::string line(1200, 's');
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = dir.path() + "/floor-" + std::to_string(round++);
    std::error_code ec;
    std::filesystem::copy(templ, root, std::filesystem::copy_options::recursive, ec);
    std::filesystem::create_directories(root + "/events/.compacted/memories", ec);
    std::vector<std::string> ids;
    for (const auto& e : std::filesystem::directory_iterator(root + "/tcf/memories")) {
      ids.push_back(e.path().stem().string());
    }
    state.ResumeTiming();
    const std::string dirs[] = {root + "/events/.compacted/memories", root + "/tcf/memories",
                                root + "/events/memories"};
    bool ok = true;
    for (size_t i = 0; i < ids.size() && ok; ++i) {
      const std::string log = root + "/" + tcf::EventsRel(tcf::kKindMemory, ids[i]);
      int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
           ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
      const std::string archive = root + "/" + tcf::CompactedRel(tcf::kKindMemory, ids[i]);
      const std::string record = root + "/" + tcf::ArtifactRel(tcf::kKindMemory, ids[i]);
      ok = ok && torvelin::bench::PlainReplace(archive + ".tmp", archive, std::string(1500, 'a'));
      ok = ok && torvelin::bench::PlainReplace(record + ".tmp", record, std::string(340, 'r'));
      ok = ok && torvelin::bench::PlainReplace(log + ".tmp", log, line);
      if (i % 32 == 31 || i + 1 == ids.size()) {
        for (const std::string& d : dirs) {
          int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          ok = ok && dfd >= 0 && ::fsync(dfd) == 0;
          if (dfd >= 0) ::close(dfd);
        }
      }
    }
    state.PauseTiming();
    if (!ok) state.SkipWithError("plain writes failed");
    std::filesystem::remove_all(root, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ForcedRunFloor)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CheckPressure(benchmark::State& state) {
  torvelin::bench::Scratch dir;
  const int n = static_cast<int>(state.range(0));
  const std::string root = BuildStoreIn(state, dir, "store", n);
  if (root.empty()) return;
  for (auto _ : state) {
    retention::PressureCheck c = retention::CheckPressure(root, 0);
    benchmark::DoNotOptimize(c.Size.Total);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CheckPressure)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
