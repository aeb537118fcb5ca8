// Cost of atomicfile::WriteFile against a plain open/write/fsync/rename of the same bytes.
// Reports only; run by hand: build/<dir>/bench/atomicfile_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/atomicfile/write_file.h"

namespace {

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

std::string Payload(int64_t size, char fill) {
  return std::string(static_cast<size_t>(size), fill);
}

// The floor: what any crash-safe replacement costs (no content check, no private-file checks, no
// directory flush).
bool PlainReplace(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

void BM_PlainReplace(benchmark::State& state) {
  Scratch dir;
  std::string path = dir.path() + "/f";
  std::string a = Payload(state.range(0), 'a'), b = Payload(state.range(0), 'b');
  bool flip = false;
  for (auto _ : state) {
    if (!PlainReplace(path, (flip = !flip) ? a : b)) state.SkipWithError("plain replace failed");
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
