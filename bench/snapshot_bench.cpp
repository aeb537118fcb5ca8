// The snapshot engine, copying agents' folders into a signed snapshot:
//   - a 1 GiB tree of 64 files of 16 MiB, in MB/s;
//   - 50,000 small files (1 KiB) in 500 folders, in files/s;
// each next to its anchor from the same run: `cp -a` of the same tree followed by `sha256sum`
// over the copy (what the engine does in one pass: copy, hash, and list). The peak resident size
// of each run is reported (peak_rss_mib, reset before it): it stays flat whatever the tree's size,
// since each file streams through one 128 KiB buffer. Reports only; run by hand:
// build/<dir>/bench/snapshot_bench. TORVELIN_SNAPSHOT_MIB sets the big tree's size (default
// 1024); the scratch folder is under $TMPDIR (default /tmp).

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "bench/bench_util.h"
#include "internal/base/context.h"
#include "internal/nativebackup/snapshot.h"

namespace {

namespace nb = torvelin::nativebackup;
using torvelin::bench::Scratch;
using torvelin::bench::WritePlain;

std::int64_t BigBytes() {
  const char* v = std::getenv("TORVELIN_SNAPSHOT_MIB");
  const std::int64_t mib = v != nullptr ? std::atoll(v) : 0;
  return (mib > 0 ? mib : 1024) << 20;
}

bool Mkdir(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }

// A source tree and a backups folder beside it.
struct World {
  Scratch Dir;
  std::string Src = Dir.path() + "/src/.codex";
  std::string Backups = Dir.path() + "/.torvelin/backups";
  std::int64_t Bytes = 0;
  std::int64_t Files = 0;
  int Runs = 0;
  bool Ok = false;

  World(int n_files, std::int64_t file_bytes, int per_folder) {
    if (!Mkdir(Dir.path() + "/src") || !Mkdir(Src) || !Mkdir(Dir.path() + "/.torvelin") ||
        !Mkdir(Backups)) {
      return;
    }
    std::string content(static_cast<size_t>(file_bytes), 'x');
    for (int i = 0; i < n_files; ++i) {
      const std::string folder = Src + "/d" + std::to_string(i / per_folder);
      if (i % per_folder == 0 && !Mkdir(folder)) return;
      content.replace(0, 8, std::to_string(10000000 + i));
      if (!WritePlain(folder + "/f" + std::to_string(i), content)) return;
      Bytes += file_bytes;
      ++Files;
    }
    Ok = true;
  }

  std::string NextSnapshot() { return Backups + "/manual-" + std::to_string(++Runs); }
  void Clear(const std::string& dir) { std::system(("rm -rf '" + dir + "'").c_str()); }
};

World& Big() {
  static World w(64, BigBytes() / 64, 16);
  return w;
}
World& Small() {
  static World w(50000, 1024, 100);
  return w;
}

void RunEngine(benchmark::State& state, World& w) {
  if (!w.Ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  torvelin::bench::ResetPeakRSS();
  for (auto _ : state) {
    const std::string dir = w.NextSnapshot();
    auto m = nb::SnapshotContextAuthenticated(torvelin::base::Background(),
                                              {{"codex", {w.Src}, {}, {}}}, dir);
    if (!m || static_cast<std::int64_t>(m->Agents[0].Roots.size()) != w.Files) {
      state.SkipWithError(m ? "files missing" : m.error().Message().c_str());
    }
    state.PauseTiming();
    w.Clear(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * w.Bytes);
  state.SetItemsProcessed(state.iterations() * w.Files);
  state.counters["peak_rss_mib"] = torvelin::bench::PeakRSSMiB();
}

// The anchor: cp -a of the tree, then sha256sum over the copy.
void RunAnchor(benchmark::State& state, World& w) {
  if (!w.Ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  for (auto _ : state) {
    const std::string dir = w.NextSnapshot();
    const std::string cmd = "cp -a '" + w.Src + "' '" + dir + "' && cd '" + dir +
                            "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp -a or sha256sum failed");
    state.PauseTiming();
    w.Clear(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * w.Bytes);
  state.SetItemsProcessed(state.iterations() * w.Files);
}

void BM_Snapshot1GiB(benchmark::State& state) { RunEngine(state, Big()); }
void BM_CpShaAnchor1GiB(benchmark::State& state) { RunAnchor(state, Big()); }
void BM_Snapshot50000Files(benchmark::State& state) { RunEngine(state, Small()); }
void BM_CpShaAnchor50000Files(benchmark::State& state) { RunAnchor(state, Small()); }
BENCHMARK(BM_Snapshot1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpShaAnchor1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Snapshot50000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CpShaAnchor50000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
