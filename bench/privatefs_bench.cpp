// Cost of privatefs::Root::WriteFile against a plain open/write/fsync/rename of the same bytes in
// the same directory. Reports only; run by hand: build/<dir>/bench/privatefs_bench

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/bench_util.h"
#include "internal/privatefs/root.h"

namespace {

using torvelin::bench::PlainReplace;
using torvelin::bench::Scratch;
using torvelin::privatefs::DirPolicy;
using torvelin::privatefs::kDirPrivate;
using torvelin::privatefs::OpenRoot;

void BM_PlainReplace(benchmark::State& state) {
  Scratch scratch;
  const std::string dir = scratch.path() + "/a/b";
  std::filesystem::create_directories(dir);
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    // The baseline: what a careful writer does without any of the checks.
    if (!PlainReplace(dir + "/.record.json.tmp", dir + "/record.json", data, dir)) {
      state.SkipWithError("plain replace failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_RootWriteFile(benchmark::State& state) {
  Scratch scratch;
  auto root = OpenRoot(scratch.path() + "/root", DirPolicy{kDirPrivate, false, true});
  if (!root || root->EnsureDir("a/b", {})) {
    state.SkipWithError("open root failed");
    return;
  }
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (root->WriteFile("a/b/record.json", data, {})) state.SkipWithError("WriteFile failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  (void)root->Close();
}

BENCHMARK(BM_PlainReplace)->Arg(256)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_RootWriteFile)->Arg(256)->Arg(64 << 10)->Arg(4 << 20);

}  // namespace
