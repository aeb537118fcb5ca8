// Reading an artifact's event log: LastEvent on a 100,000-event log next to a bare open + pread of
// the same tail bytes (and next to the store's private open alone, which most of LastEvent's time
// is), and the throughput of a whole-log ReadEvents. Reports only; run by hand:
// build/<dir>/bench/store_read_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "internal/base/time.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/store.h"

namespace {

using torvelin::tcf::Event;
using torvelin::tcf::kKindMemory;
using torvelin::tcf::Store;

constexpr int kEvents = 100000;
constexpr char kArtifact[] = "0190a5d0-0000-7000-8000-000000000001";

// One store with one 100,000-event log, built on first use and removed at exit.
class LogFixture {
 public:
  static LogFixture& Get() {
    static LogFixture fixture;
    return fixture;
  }

  bool ok() const { return ok_; }
  Store& store() { return *store_; }
  const std::string& log_path() const { return log_path_; }
  std::int64_t size() const { return size_; }
  std::int64_t last_line_bytes() const { return last_line_bytes_; }

 private:
  LogFixture() {
    if (dir_.path().empty()) return;
    store_ = std::make_unique<Store>(dir_.path() + "/store");
    if (store_->Init()) return;
    log_path_ = store_->Root() + "/" + torvelin::tcf::EventsRel(kKindMemory, kArtifact);

    // A realistic line: a memory payload of a few hundred bytes, chained hashes.
    std::string data;
    std::string parent;
    std::string line;
    for (int i = 0; i < kEvents; ++i) {
      Event ev;
      ev.EventID = "0190a5d0-0000-7000-8000-" + std::to_string(100000000000 + i);
      ev.ArtifactID = kArtifact;
      ev.Type = i == 0 ? "create" : "update";
      ev.Timestamp = torvelin::base::Time::Unix(1700000000 + i, 0);
      ev.Provenance = {"device-1", "claude-code", "1.2.3", "0.1.0", ""};
      ev.Payload.Bytes = R"({"format":"markdown","content":")" + std::string(300, 'm') +
                         std::to_string(i) + R"("})";
      ev.ParentHash = parent;
      auto hash = torvelin::tcf::ComputeHash(ev);
      if (!hash) return;
      ev.Hash = *hash;
      parent = *hash;
      auto marshalled = torvelin::tcf::MarshalEvent(ev);
      if (!marshalled) return;
      line = *marshalled;
      data += line;
      data += '\n';
    }
    bool written = torvelin::bench::WritePlain(log_path_, data);
    size_ = static_cast<std::int64_t>(data.size());
    last_line_bytes_ = static_cast<std::int64_t>(line.size());
    ok_ = written;
  }

  torvelin::bench::Scratch dir_;
  std::unique_ptr<Store> store_;
  std::string log_path_;
  std::int64_t size_ = 0;
  std::int64_t last_line_bytes_ = 0;
  bool ok_ = false;
};

// The floor: open the log, take its size, read the last line's bytes (and its line feed), close.
void BM_BareTailRead(benchmark::State& state) {
  LogFixture& f = LogFixture::Get();
  if (!f.ok()) {
    state.SkipWithError("fixture failed");
    return;
  }
  std::string buf(static_cast<size_t>(f.last_line_bytes() + 1), '\0');
  for (auto _ : state) {
    int fd = ::open(f.log_path().c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      state.SkipWithError("open failed");
      break;
    }
    ssize_t n = ::pread(fd, buf.data(), buf.size(), st.st_size - static_cast<off_t>(buf.size()));
    benchmark::DoNotOptimize(n);
    ::close(fd);
  }
}

void BM_LastEvent(benchmark::State& state) {
  LogFixture& f = LogFixture::Get();
  if (!f.ok()) {
    state.SkipWithError("fixture failed");
    return;
  }
  for (auto _ : state) {
    auto last = f.store().LastEvent(kKindMemory, kArtifact);
    if (!last || !last->Found) {
      state.SkipWithError("LastEvent failed");
      break;
    }
    benchmark::DoNotOptimize(last->Header.Hash.data());
  }
}

void BM_ReadEvents(benchmark::State& state) {
  LogFixture& f = LogFixture::Get();
  if (!f.ok()) {
    state.SkipWithError("fixture failed");
    return;
  }
  for (auto _ : state) {
    auto events = f.store().ReadEvents(kKindMemory, kArtifact);
    if (!events || events->size() != static_cast<size_t>(kEvents)) {
      state.SkipWithError("ReadEvents failed");
      break;
    }
    benchmark::DoNotOptimize(events->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEvents);
}

// The store's checked open of the log, which every reader pays before its first read.
void BM_PrivateOpen(benchmark::State& state) {
  LogFixture& f = LogFixture::Get();
  if (!f.ok()) {
    state.SkipWithError("fixture failed");
    return;
  }
  for (auto _ : state) {
    auto file = f.store().OpenRead(torvelin::tcf::EventsRel(kKindMemory, kArtifact));
    benchmark::DoNotOptimize(file.has_value());
  }
}
BENCHMARK(BM_BareTailRead);
BENCHMARK(BM_PrivateOpen);
BENCHMARK(BM_LastEvent);
BENCHMARK(BM_ReadEvents)->Unit(benchmark::kMillisecond);

}  // namespace
