// The verified launch's preparation: Prepare (and Close) of a 64 MiB executable, which reads and
// hashes the file twice (the trusted read, then through the held descriptor) and opens every
// folder of its path, in MB/s next to its anchor from the same run: sha256sum of the same file.
// Both read it from the page cache after the first pass. Reports only; run by hand:
// build/<dir>/bench/secureexec_bench. The scratch folder is under $TMPDIR (default /tmp).

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "bench/bench_util.h"
#include "internal/base/context.h"
#include "internal/base/hash.h"
#include "internal/plugin/secureexec/secureexec.h"

namespace torvelin::bench {
namespace {

constexpr size_t kExecutableBytes = 64u << 20;

struct LaunchWorld {
  Scratch scratch;
  std::string exe = scratch.path() + "/torvelin-cloud-plugin";
  base::Sha256Digest digest{};
  bool ok = false;

  LaunchWorld() {
    if (scratch.path().empty()) return;
    std::string data(kExecutableBytes, '\0');
    uint64_t x = 0x9e3779b97f4a7c15;
    for (size_t i = 0; i < data.size(); ++i) {  // not compressible, not a script
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      data[i] = static_cast<char>(x);
    }
    data.replace(0, 4,
                 "\x7f"
                 "ELF");
    if (!PlainReplace(exe + ".tmp", exe, data) || ::chmod(exe.c_str(), 0755) != 0) return;
    digest = base::Sha256Sum(data);
    ok = true;
  }
};

LaunchWorld& TheLaunchWorld() {
  static LaunchWorld w;
  return w;
}

void BM_Prepare64MiB(benchmark::State& state) {
  LaunchWorld& w = TheLaunchWorld();
  if (!w.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  for (auto _ : state) {
    auto command = plugin::secureexec::Prepare(base::Background(), w.exe, {}, w.digest);
    if (!command) {
      state.SkipWithError(command.error().Message().c_str());
      return;
    }
    if (command->Close()) state.SkipWithError("close failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kExecutableBytes));
}
BENCHMARK(BM_Prepare64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: sha256sum of the same file (one reading and hashing).
void BM_Sha256sumAnchor(benchmark::State& state) {
  LaunchWorld& w = TheLaunchWorld();
  if (!w.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  const std::string cmd = "sha256sum " + w.exe + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kExecutableBytes));
}
BENCHMARK(BM_Sha256sumAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace torvelin::bench
