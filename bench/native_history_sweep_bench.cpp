// The native backup history sweep over snapshots that already follow the current rules: it must
// read their manifests and nothing else. Reports, for one sweep over 20 snapshots of 100 MiB
// each, its time and the bytes the process read meanwhile from /proc/self/io ("rchar_bytes":
// every read call, cached or not; "read_bytes": what reached the disk) next to the snapshots'
// size ("snapshot_bytes") and the manifests' size ("manifest_bytes"). The anchor from the same
// run is sha256sum over one snapshot's files, the cost of verifying a single snapshot in full.
// Reports only; run by hand: build/<dir>/bench/native_history_sweep_bench.
// TORVELIN_HISTORY_SWEEP_MIB sets each snapshot's size (default 100), TORVELIN_HISTORY_SWEEP_COUNT
// their number (default 20); the scratch folder is under $TMPDIR (default /tmp).

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "bench/bench_util.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/nativemanager/manager.h"

namespace {

namespace base = torvelin::base;
namespace nm = torvelin::nativemanager;
using torvelin::bench::Scratch;
using torvelin::bench::WritePlain;

constexpr std::int64_t kFileBytes = std::int64_t{4} << 20;

std::int64_t EnvOr(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  const std::int64_t n = v != nullptr ? std::atoll(v) : 0;
  return n > 0 ? n : fallback;
}

// One counter of /proc/self/io ("rchar", "read_bytes").
std::int64_t IoCounter(const std::string& field) {
  std::ifstream f("/proc/self/io");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  }
  return -1;
}

struct World {
  Scratch scratch;
  std::string backups = scratch.path() + "/.torvelin/backups";
  std::string root = scratch.path() + "/agents/codex";
  std::int64_t snapshot_bytes = 0;
  std::int64_t manifest_bytes = 0;
  std::string first;
  base::FakeClock clock{base::Time::Unix(1767225600, 0)};
  std::unique_ptr<nm::Manager> manager;
  bool ok = false;

  World(std::int64_t mib, std::int64_t count) {
    std::error_code ec;
    std::filesystem::create_directories(backups, ec);
    std::filesystem::create_directories(root + "/sessions", ec);
    if (ec) return;
    ::chmod((scratch.path() + "/.torvelin").c_str(), 0700);
    ::chmod(backups.c_str(), 0700);
    std::mt19937_64 rng(42);
    std::string chunk(kFileBytes, '\0');
    for (std::int64_t left = mib << 20, i = 0; left > 0; left -= kFileBytes, ++i) {
      for (char& c : chunk) c = static_cast<char>('a' + rng() % 26);
      if (!WritePlain(root + "/sessions/rollout-" + std::to_string(i) + ".jsonl",
                      chunk.substr(0, std::min(left, kFileBytes)))) {
        return;
      }
    }
    manager = std::make_unique<nm::Manager>(
        backups, [this] { return std::vector<nm::AgentRoots>{{"codex", {root}, {}, {}}}; }, nullptr,
        &clock);
    // Retention keeps every snapshot the fixture takes.
    if (!manager->SaveRetention(nm::RetentionConfig{{{"codex", static_cast<int>(count)}}})) return;
    for (std::int64_t i = 0; i < count; ++i) {
      auto made = manager->Create("manual", {});
      if (!made) return;
      if (first.empty()) first = made->Backup.Path;
      snapshot_bytes += made->Backup.TotalBytes;
      manifest_bytes += static_cast<std::int64_t>(
          std::filesystem::file_size(made->Backup.Path + "/manifest.json"));
      clock.Advance(std::chrono::minutes(1));
    }
    ok = true;
  }
};

World& Shared() {
  static World w(EnvOr("TORVELIN_HISTORY_SWEEP_MIB", 100),
                 EnvOr("TORVELIN_HISTORY_SWEEP_COUNT", 20));
  return w;
}

void BM_HistorySweepUnchanged(benchmark::State& state) {
  World& w = Shared();
  if (!w.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  std::int64_t rchar = 0, read_bytes = 0;
  for (auto _ : state) {
    const std::int64_t r0 = IoCounter("rchar"), d0 = IoCounter("read_bytes");
    w.manager->SweepNativeBackupHistory(base::Background(), nullptr);
    rchar += IoCounter("rchar") - r0;
    read_bytes += IoCounter("read_bytes") - d0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rchar_bytes"] = static_cast<double>(rchar) / n;
  state.counters["read_bytes"] = static_cast<double>(read_bytes) / n;
  state.counters["snapshot_bytes"] = static_cast<double>(w.snapshot_bytes);
  state.counters["manifest_bytes"] = static_cast<double>(w.manifest_bytes);
}
BENCHMARK(BM_HistorySweepUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The anchor: sha256sum over the files of one snapshot.
void BM_Sha256sumOneSnapshot(benchmark::State& state) {
  World& w = Shared();
  if (!w.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  const std::string cmd = "find '" + w.first + "' -type f -exec sha256sum {} + >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() *
                          (w.snapshot_bytes / EnvOr("TORVELIN_HISTORY_SWEEP_COUNT", 20)));
}
// sha256sum runs in a child: only wall-clock time counts it.
BENCHMARK(BM_Sha256sumOneSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
