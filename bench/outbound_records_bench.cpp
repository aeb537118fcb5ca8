// The outbound publisher's small durable records, each beside its floor from the same run:
//   - Begin+Complete pairs on one scope (lock file, two slot writes of 4,096 bytes, each flushed)
//     beside a bare pwrite of 4,096 bytes + fdatasync (one pair is two of those at the least);
//   - watermark advances (read, verify, atomic replacement) beside a bare write+fsync+rename;
//   - List of 10,000 watermarks (each file read and verified) beside reading the same files.
// Reports only; run by hand: build/<dir>/bench/outbound_records_bench

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bench/bench_util.h"
#include "internal/remote/outbound/mutation_coordinator.h"
#include "internal/remote/outbound/test_util.h"
#include "internal/remote/outbound/watermark_store.h"

namespace {

using namespace torvelin;                    // NOLINT
using namespace torvelin::remote::outbound;  // NOLINT
using torvelin::bench::RunPlainReplaceAnchor;
using torvelin::bench::Scratch;
using torvelin::bench::WritePlain;

void BM_AnchorPwriteFdatasync(benchmark::State& state) {
  Scratch dir;
  const std::string path = dir.path() + "/slots";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const std::string slot(4096, 's');
  off_t at = 0;
  for (auto _ : state) {
    if (::pwrite(fd, slot.data(), slot.size(), at) != 4096 || ::fdatasync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    at = 4096 - at;
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnchorPwriteFdatasync)->UseRealTime();

void BM_BeginComplete(benchmark::State& state) {
  Scratch dir;
  RemoteMutationCoordinator c;
  c.Root = dir.path() + "/rescan-markers";
  plugin::proto::RemoteEvent ev;
  ev.ArtifactID = "artifact-1";
  ev.EventID = "event-1";
  for (auto _ : state) {
    auto m = c.Begin("ns-1", ev);
    if (!m || m->Complete()) state.SkipWithError("mutation failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BeginComplete)->UseRealTime();

void BM_AnchorRecordReplace(benchmark::State& state) {
  DurablePublishWatermark w = testutil::ValidWatermark();
  RunPlainReplaceAnchor(state, *EncodeWatermark(&w));
}
BENCHMARK(BM_AnchorRecordReplace)->UseRealTime();

void BM_Advance(benchmark::State& state) {
  Scratch dir;
  DurablePublishWatermarkStore store;
  store.Root = dir.path() + "/publish-watermarks";
  if (store.Init()) state.SkipWithError("init failed");
  DurablePublishWatermark w = testutil::ValidWatermark();
  uint64_t position = 0;
  for (auto _ : state) {
    w.Position = ++position;
    if (!store.Advance(w)) state.SkipWithError("advance failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Advance)->UseRealTime();

constexpr int kWatermarks = 10000;

// 10,000 watermark files of distinct keys, laid down with plain writes.
bool LayWatermarks(const std::string& root) {
  if (::mkdir(root.c_str(), 0700) != 0) return false;
  for (int i = 0; i < kWatermarks; ++i) {
    DurablePublishWatermark w = testutil::ValidWatermark();
    w.Key.ArtifactID = "artifact-" + std::to_string(i);
    auto bytes = EncodeWatermark(&w);
    if (!bytes || !WritePlain(root + "/" + *WatermarkFileName(w.Key), *bytes)) return false;
  }
  return true;
}

void BM_AnchorReadFiles(benchmark::State& state) {
  Scratch dir;
  const std::string root = dir.path() + "/w";
  if (!LayWatermarks(root)) state.SkipWithError("fixture failed");
  for (auto _ : state) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    DIR* d = ::fdopendir(fd);
    char buf[16384];
    size_t total = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int f = ::openat(fd, e->d_name, O_RDONLY);
      ssize_t n = ::read(f, buf, sizeof buf);
      total += n > 0 ? static_cast<size_t>(n) : 0;
      ::close(f);
    }
    ::closedir(d);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kWatermarks);
}
BENCHMARK(BM_AnchorReadFiles)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_List10000(benchmark::State& state) {
  Scratch dir;
  DurablePublishWatermarkStore store;
  store.Root = dir.path() + "/w";
  if (!LayWatermarks(store.Root)) state.SkipWithError("fixture failed");
  for (auto _ : state) {
    auto all = store.List();
    if (!all || all->size() != static_cast<size_t>(kWatermarks)) state.SkipWithError("list");
  }
  state.SetItemsProcessed(state.iterations() * kWatermarks);
}
BENCHMARK(BM_List10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
