// Cloud archives of native snapshots:
//   - encrypting a snapshot into a cloud archive (tar, gzip at level 1, AES-256-GCM chunks) and
//     decrypting it into a fresh folder, in MB/s of snapshot bytes, next to its anchors from the
//     same run: `tar -c | gzip -1` of the same tree (the packing floor) and sha256sum of the same
//     files (the read-and-hash floor);
//   - the process's peak resident memory during each operation ("peak_rss_mib", the peak reset
//     right before it) and how far that lies above what the process held before it
//     ("rss_growth_mib"): both stay flat whatever the snapshot's size, since one 1 MiB chunk is
//     held at a time.
// The snapshot holds files of JSON lines that compress about threefold, like the agents'
// transcripts. Reports only; run by hand: build/<dir>/bench/cloud_archive_bench.
// TORVELIN_CLOUD_ARCHIVE_MIB sets the larger snapshot's size (default 1024; a quarter of it is
// measured too); the scratch folder is under $TMPDIR (default /tmp).

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "bench/bench_util.h"
#include "internal/base/context.h"
#include "internal/nativebackup/cloud_archive.h"

namespace {

namespace base = torvelin::base;
namespace nb = torvelin::nativebackup;
using torvelin::bench::Scratch;
using torvelin::bench::WritePlain;

constexpr std::int64_t kFileBytes = std::int64_t{4} << 20;

std::int64_t LargeMiB() {
  const char* v = std::getenv("TORVELIN_CLOUD_ARCHIVE_MIB");
  const std::int64_t mib = v != nullptr ? std::atoll(v) : 0;
  return mib > 0 ? mib : 1024;
}

// A kilobyte-sized field in /proc/self/status ("VmRSS", "VmHWM"), in bytes.
std::int64_t StatusBytes(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1) << 10;
  }
  return 0;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A snapshot of mib MiB in files of 4 MiB, ten folders, with its keyring and archive paths.
struct World {
  Scratch scratch;
  std::string snapshot = scratch.path() + "/.torvelin/backups/manual-bench";
  std::string keyring = scratch.path() + "/.torvelin/keys/native-cloud-keyring-v2.cbor";
  std::string archive = scratch.path() + "/.torvelin/backups/.cloud-staging/bench.trvbk";
  std::string restore = scratch.path() + "/.torvelin/backups/.cloud-downloads/restore";
  std::int64_t bytes = 0;
  bool ok = false;

  explicit World(std::int64_t mib) {
    std::error_code ec;
    std::filesystem::create_directories(snapshot + "/codex/sessions", ec);
    if (ec) return;
    for (const auto& p : {scratch.path() + "/.torvelin", scratch.path() + "/.torvelin/backups",
                          snapshot, snapshot + "/codex", snapshot + "/codex/sessions"}) {
      ::chmod(p.c_str(), 0700);
    }
    std::mt19937_64 rng(42);
    const char* words[] = {"assistant", "user", "tool_use", "content", "the",
                           "file",      "edit", "run",      "tests",   "passed",
                           "error",     "fix",  "import",   "function"};
    std::string content;
    const std::int64_t files = (mib << 20) / kFileBytes;
    for (std::int64_t i = 0; i < files; ++i) {
      const std::string folder = snapshot + "/codex/sessions/d" + std::to_string(i % 10);
      if (i < 10 && ::mkdir(folder.c_str(), 0700) != 0) return;
      content.clear();
      while (static_cast<std::int64_t>(content.size()) < kFileBytes) {
        content += "{\"type\":\"" + std::string(words[rng() % 14]) + "\",\"id\":\"" +
                   std::to_string(rng()) + "\",\"text\":\"";
        for (int w = 0; w < 12; ++w) content += std::string(words[rng() % 14]) + " ";
        content += "\"}\n";
      }
      content.resize(static_cast<size_t>(kFileBytes));
      if (!WritePlain(folder + "/s" + std::to_string(i) + ".jsonl", content)) return;
      bytes += kFileBytes;
    }
    ok = nb::EncryptSnapshotDirContext(base::Context(), snapshot, archive, keyring).has_value();
  }
};

World& TheWorld(std::int64_t mib) {
  static std::map<std::int64_t, std::unique_ptr<World>> worlds;
  auto& w = worlds[mib];
  if (!w) w = std::make_unique<World>(mib);
  return *w;
}

std::int64_t SizeArg(const benchmark::State& state) {
  return state.range(0) == 0 ? LargeMiB() : LargeMiB() / 4;
}

// Runs op once per iteration over the world of the state's size, then after (untimed); reports
// the snapshot's bytes per second and the resident memory op needed.
template <class Op, class After>
void RunMeasured(benchmark::State& state, Op op, After after) {
  World& w = TheWorld(SizeArg(state));
  if (!w.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  std::int64_t peak = 0, growth = 0;
  for (auto _ : state) {
    const std::int64_t before = StatusBytes("VmRSS");
    ResetPeakRss();
    auto r = op(w);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    const std::int64_t hwm = StatusBytes("VmHWM");
    peak = std::max(peak, hwm);
    growth = std::max(growth, hwm - before);
    if (r) state.counters["archive_mib"] = static_cast<double>(r->EncryptedBytes) / (1 << 20);
    state.PauseTiming();
    after(w);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * w.bytes);
  state.counters["snapshot_mib"] = static_cast<double>(w.bytes >> 20);
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / (1 << 20);
  state.counters["rss_growth_mib"] = static_cast<double>(growth) / (1 << 20);
}

void BM_EncryptSnapshot(benchmark::State& state) {
  RunMeasured(
      state,
      [](World& w) {
        return nb::EncryptSnapshotDirContext(base::Context(), w.snapshot, w.archive, w.keyring);
      },
      [](World&) {});
}
BENCHMARK(BM_EncryptSnapshot)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecryptSnapshot(benchmark::State& state) {
  RunMeasured(
      state, [](World& w) { return nb::DecryptSnapshotArchive(w.archive, w.restore, w.keyring); },
      [](World& w) {
        std::error_code ec;
        std::filesystem::remove_all(w.restore, ec);
      });
}
BENCHMARK(BM_DecryptSnapshot)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void RunAnchor(benchmark::State& state, const std::string& cmd) {
  World& w = TheWorld(SizeArg(state));
  if (!w.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  const std::string full = "cd " + w.snapshot + " && " + cmd;
  for (auto _ : state) {
    if (std::system(full.c_str()) != 0) state.SkipWithError("anchor failed");
  }
  state.SetBytesProcessed(state.iterations() * w.bytes);
}

// The anchors: the packing floor and the read-and-hash floor of the same tree.
void BM_TarGzip1Anchor(benchmark::State& state) {
  RunAnchor(state, "tar -cf - codex | gzip -1 > /dev/null");
}
BENCHMARK(BM_TarGzip1Anchor)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumAnchor(benchmark::State& state) {
  RunAnchor(state, "find codex -type f -print0 | xargs -0 sha256sum > /dev/null");
}
BENCHMARK(BM_Sha256sumAnchor)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
