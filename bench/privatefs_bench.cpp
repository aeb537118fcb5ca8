// Cost of privatefs::Root::WriteFile against a plain open/write/fsync/rename of the same bytes in
// the same directory. Reports only; run by hand: build/<dir>/bench/privatefs_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/privatefs/root.h"

namespace {

using torvelin::privatefs::DirPolicy;
using torvelin::privatefs::DirPrivate;
using torvelin::privatefs::OpenRoot;
using torvelin::privatefs::Root;

// A scratch directory for one benchmark run, removed afterwards.
class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    path_ = std::string(base && *base ? base : "/tmp") + "/torvelin-bench-XXXXXX";
    if (::mkdtemp(path_.data()) == nullptr) path_.clear();
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The baseline: what a careful writer does without any of the checks.
bool PlainReplace(const std::string& dir, const std::string& name, const std::string& data) {
  const std::string tmp = dir + "/." + name + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), (dir + "/" + name).c_str()) == 0;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ok = ::fsync(dfd) == 0 && ok;
    ::close(dfd);
  }
  return ok;
}

void BM_PlainReplace(benchmark::State& state) {
  Scratch scratch;
  const std::string dir = scratch.path() + "/a/b";
  std::filesystem::create_directories(dir);
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (!PlainReplace(dir, "record.json", data)) state.SkipWithError("plain replace failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_RootWriteFile(benchmark::State& state) {
  Scratch scratch;
  auto root = OpenRoot(scratch.path() + "/root", DirPolicy{DirPrivate, false, true});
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
