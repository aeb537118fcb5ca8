// Native restore of a 1 GiB snapshot of 1,000 files over the live folder (authentication, the
// plan, staging with size and digest checks, the pre-restore snapshot of the live folder, the
// journal, the renames and the commit), in MB/s of restored bytes next to its anchor from the
// same run: `cp -a` of the same folder followed by sha256sum over the copy. Reports only; run by
// hand: build/<dir>/bench/native_restore_bench. TORVELIN_NATIVE_RESTORE_MIB sets the size
// (default 1024); the scratch folder is under $TMPDIR (default /tmp).

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "bench/bench_util.h"
#include "internal/base/context.h"
#include "internal/nativebackup/restore.h"
#include "internal/nativebackup/snapshot.h"

namespace {

namespace base = torvelin::base;
namespace nb = torvelin::nativebackup;
using torvelin::bench::Scratch;
using torvelin::bench::WritePlain;

constexpr int kFiles = 1000;

std::int64_t RestoreBytes() {
  const char* v = std::getenv("TORVELIN_NATIVE_RESTORE_MIB");
  std::int64_t mib = v != nullptr ? std::atoll(v) : 0;
  return (mib > 0 ? mib : 1024) << 20;
}

bool Mkdir(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }

// <scratch>/home/.codex with 1,000 files in ten folders, and its snapshot in
// <scratch>/.torvelin/backups/manual-bench.
struct RestoreWorld {
  Scratch scratch;
  std::string root = scratch.path() + "/home/.codex";
  std::string backups = scratch.path() + "/.torvelin/backups";
  std::string snapshot = backups + "/manual-bench";
  std::vector<nb::AgentRoots> agents{{"codex", {root}, {}, {}}};
  std::int64_t bytes = 0;
  bool ok = false;

  RestoreWorld() {
    if (!Mkdir(scratch.path() + "/home") || !Mkdir(root) || !Mkdir(scratch.path() + "/.torvelin") ||
        !Mkdir(backups)) {
      return;
    }
    const size_t per_file = static_cast<size_t>(RestoreBytes() / kFiles);
    std::string content(per_file, 'x');
    for (int i = 0; i < kFiles; ++i) {
      const std::string folder = root + "/d" + std::to_string(i % 10);
      if (i < 10 && !Mkdir(folder)) return;
      content.replace(0, 8, std::to_string(10000000 + i));
      if (!WritePlain(folder + "/f" + std::to_string(i), content)) return;
      bytes += static_cast<std::int64_t>(per_file);
    }
    ok = nb::SnapshotContextAuthenticated(base::Context(), agents, snapshot).has_value();
  }
};

RestoreWorld& TheWorld() {
  static RestoreWorld w;
  return w;
}

void BM_Restore(benchmark::State& state) {
  RestoreWorld& w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  nb::LocalRestoreCoordinator coordinator(nb::RestoreLockPathForBackupsRoot(w.backups));
  nb::NativeRestoreOptions opts;
  opts.CurrentAgentRoots = w.agents;
  opts.Coordinator = &coordinator;
  for (auto _ : state) {
    auto r = nb::RestoreWithOptions(base::Context(), w.snapshot, opts);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * w.bytes);
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The anchor: a plain copy of the live folder, then sha256sum over the copy.
void BM_CpShaAnchor(benchmark::State& state) {
  RestoreWorld& w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  const std::string copy = w.scratch.path() + "/anchor";
  const std::string cmd = "rm -rf " + copy + " && cp -a " + w.root + " " + copy + " && cd " + copy +
                          " && find . -type f -print0 | xargs -0 sha256sum > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp or sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() * w.bytes);
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_CpShaAnchor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
