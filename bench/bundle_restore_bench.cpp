// Restoring a bundle into an empty store: wall time per restore and the process's peak resident
// memory, next to its anchor from the same run, `tar xzf` of the same files followed by `sync`.
//
// The store has TORVELIN_RESTORE_BENCH_FILES files (default 3,652: 1,826 memories, each a record
// and a log of four events of about 4.6 KiB, 34 MB in all); the bundle is exported once, unsigned,
// and restored with UnsignedOK. For the 100,000-file run (the most a bundle may hold, directories
// and meta.json included, is 100,000 entries, so 99,980 files):
//   TORVELIN_RESTORE_BENCH_FILES=99980 TORVELIN_RESTORE_BENCH_ROUNDS=1 (on one line with)
//     build/<dir>/bench/bundle_restore_bench
// Reports only; run by hand. The scratch folder is under $TMPDIR (default /tmp): point TMPDIR at
// the disk to measure. peak_rss_MiB is the process's peak resident size during the timed rounds
// (reset before them through /proc/self/clear_refs), so it includes the fixture's bundle, which
// the restore reads from memory.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "internal/audit/recorder.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/platform/file.h"
#include "internal/tcf/bundle/bundle_export.h"
#include "internal/tcf/bundle/bundle_open.h"
#include "internal/tcf/bundle/bundle_restore.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace {

namespace base = torvelin::base;
namespace tcf = torvelin::tcf;
namespace fs = std::filesystem;

using torvelin::bench::Scratch;
using torvelin::bench::WritePlain;

std::int64_t Files() {
  const char* v = std::getenv("TORVELIN_RESTORE_BENCH_FILES");
  std::int64_t n = v != nullptr ? std::atoll(v) : 0;
  return n >= 2 ? n : 3652;
}

// Rounds of each benchmark (TORVELIN_RESTORE_BENCH_ROUNDS, default 3).
int Rounds() {
  const char* v = std::getenv("TORVELIN_RESTORE_BENCH_ROUNDS");
  int n = v != nullptr ? std::atoi(v) : 0;
  return n >= 1 ? n : 3;
}


// The source store (records and logs written as the store writes them, without its flushes), its
// bundle and a tar.gz of the same files for the anchor.
class Fixture {
 public:
  static Fixture& Get() {
    static Fixture f;
    return f;
  }
  bool ok() const { return ok_; }
  const std::string& bundle() const { return bundle_; }
  const std::string& tarball() const { return tarball_; }
  const std::string& scratch() const { return dir_.path(); }
  std::int64_t files() const { return files_; }
  std::int64_t bytes() const { return bytes_; }

 private:
  Fixture() {
    const std::string root = dir_.path() + "/source";
    {
      tcf::Store store(root);
      if (dir_.path().empty() || store.Init()) return;
    }
    ::mkdir((root + "/events/memories").c_str(), 0700);
    const std::int64_t artifacts = Files() / 2;
    for (std::int64_t i = 0; i < artifacts; ++i) {
      tcf::Artifact a = torvelin::bench::FixtureRecord(tcf::kKindMemory, tcf::NewID());
      std::optional<std::string> log = torvelin::bench::FixtureMemoryLog(
          a, i,
          {tcf::kEventTypeCreate, tcf::kEventTypeUpdate, tcf::kEventTypeUpdate, tcf::kEventTypeUpdate},
          4500);
      if (!log) return;
      a.UpdatedAt = base::Time::Unix(1700000000 + i + 4, 0);
      auto json = base::EncodeJson(a, base::JsonWriteOptions{.Indent = true});
      if (!json || !WritePlain(root + "/" + tcf::ArtifactRel(a.Kind, a.ArtifactID), *json) ||
          !WritePlain(root + "/" + tcf::EventsRel(a.Kind, a.ArtifactID), *log)) {
        return;
      }
      bytes_ += static_cast<std::int64_t>(json->size() + log->size());
      files_ += 2;
    }
    tcf::Store store(root);
    tcf::BundleOpts opts;
    opts.TorvelinVersion = "bench";
    torvelin::platform::StringWriter sink;
    if (tcf::Bundle(store, sink, opts)) return;
    bundle_ = sink.Str();
    tarball_ = dir_.path() + "/source.tar.gz";
    const std::string tar = "tar czf '" + tarball_ + "' -C '" + root + "' tcf events";
    ok_ = std::system(tar.c_str()) == 0;
  }

  Scratch dir_;
  std::string bundle_;
  std::string tarball_;
  std::int64_t files_ = 0;
  std::int64_t bytes_ = 0;
  bool ok_ = false;
};

void Report(benchmark::State& state, double peak_rss) {
  Fixture& f = Fixture::Get();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * f.files());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * f.bytes());
  state.counters["files"] = static_cast<double>(f.files());
  state.counters["store_MB"] = static_cast<double>(f.bytes()) / 1e6;
  state.counters["peak_rss_MiB"] = peak_rss;
}

// The anchor: the same files unpacked by tar and made durable by sync.
void BM_TarXzfSync(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  if (!f.ok()) {
    state.SkipWithError("fixture failed");
    return;
  }
  int round = 0;
  torvelin::bench::ResetPeakRSS();
  for (auto _ : state) {
    const std::string into = f.scratch() + "/tar-" + std::to_string(round++);
    const std::string cmd = "mkdir '" + into + "' && tar xzf '" + f.tarball() + "' -C '" + into +
                            "' && sync";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tar failed");
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(into, ec);
    state.ResumeTiming();
  }
  Report(state, torvelin::bench::PeakRSSMiB());
}
BENCHMARK(BM_TarXzfSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(Rounds());

void BM_Restore(benchmark::State& state) {
  Fixture& f = Fixture::Get();
  if (!f.ok()) {
    state.SkipWithError("fixture failed");
    return;
  }
  int round = 0;
  torvelin::bench::ResetPeakRSS();
  for (auto _ : state) {
    const std::string into = f.scratch() + "/restore-" + std::to_string(round++);
    {
      tcf::Store target(into + "/store");
      tcf::RestoreOptions opts;
      opts.UnsignedOK = true;
      opts.Audit = std::make_shared<torvelin::audit::FileRecorder>(into + "/store/.audit");
      torvelin::platform::StringReader reader(f.bundle());
      if (base::Error err = tcf::RestoreWithOptions(target, reader, "", opts)) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(into, ec);
    state.ResumeTiming();
  }
  Report(state, torvelin::bench::PeakRSSMiB());
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(Rounds());

}  // namespace
