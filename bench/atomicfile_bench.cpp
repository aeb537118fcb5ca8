// Cost of atomicfile::WriteFile against a plain open/write/fsync/rename of the same bytes.
// Reports only; run by hand: build/<dir>/bench/atomicfile_bench

#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_util.h"
#include "internal/atomicfile/write_file.h"

namespace {

using torvelin::bench::PlainReplace;
using torvelin::bench::Scratch;

std::string Payload(int64_t size, char fill) {
  return std::string(static_cast<size_t>(size), fill);
}

void BM_PlainReplace(benchmark::State& state) {
  Scratch dir;
  std::string path = dir.path() + "/f";
  std::string a = Payload(state.range(0), 'a'), b = Payload(state.range(0), 'b');
  bool flip = false;
  for (auto _ : state) {
    // No directory flush: the floor of any crash-safe replacement.
    if (!PlainReplace(path + ".tmp", path, (flip = !flip) ? a : b)) {
      state.SkipWithError("plain replace failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Every call brings new content: temporary file, private-file checks, flush, rename, dir flush.
void BM_WriteFileChanged(benchmark::State& state) {
  Scratch dir;
  std::string path = dir.path() + "/f";
  std::string a = Payload(state.range(0), 'a'), b = Payload(state.range(0), 'b');
  bool flip = false;
  for (auto _ : state) {
    if (torvelin::atomicfile::WriteFile(path, (flip = !flip) ? a : b, 0600)) {
      state.SkipWithError("WriteFile failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Every call brings the bytes the file already holds: a read and compare, then the mode and
// private-file check in place.
void BM_WriteFileUnchanged(benchmark::State& state) {
  Scratch dir;
  std::string path = dir.path() + "/f";
  std::string a = Payload(state.range(0), 'a');
  if (torvelin::atomicfile::WriteFile(path, a, 0600)) state.SkipWithError("setup failed");
  for (auto _ : state) {
    if (torvelin::atomicfile::WriteFile(path, a, 0600)) state.SkipWithError("WriteFile failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_PlainReplace)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_WriteFileChanged)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_WriteFileUnchanged)->Arg(4 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace
