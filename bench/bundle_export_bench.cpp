// Exporting a large store as a bundle: throughput (store bytes per second) and the process's peak
// resident memory, next to the floor of reading the same files once and gzip-compressing them at
// the default level with no tar, hashing or spool.
//
// Reports only; run by hand: build/<dir>/bench/bundle_export_bench. The store is
// TORVELIN_BUNDLE_BENCH_MIB mebibytes of event logs (default 200) in 512 KiB logs, plus one
// conversation with 8 MiB of attachment blobs; the target run is 1 GiB:
//   TORVELIN_BUNDLE_BENCH_MIB=1024 build/<dir>/bench/bundle_export_bench
// The export spools the store under $TMPDIR (default /tmp) and the store itself lives there too:
// point TMPDIR at the disk to measure. Peak RSS is the high-water mark of the whole process
// (store building included, which holds one 512 KiB log at a time); it should stay flat as the
// store size grows.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/hash.h"
#include "internal/base/time.h"
#include "internal/platform/file.h"
#include "internal/tcf/bundle/bundle_export.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace {

namespace fs = std::filesystem;
using torvelin::base::Time;
using torvelin::tcf::Artifact;
using torvelin::tcf::Event;
using torvelin::tcf::Store;

constexpr std::int64_t kLogBytes = 512 * 1024;
constexpr int kBlobs = 8;
constexpr std::int64_t kBlobBytes = 1024 * 1024;

std::int64_t StoreMiB() {
  const char* v = std::getenv("TORVELIN_BUNDLE_BENCH_MIB");
  std::int64_t mib = v != nullptr ? std::atoll(v) : 0;
  return mib > 0 ? mib : 200;
}

// Text of n bytes drawn from a small vocabulary: compresses about as well as transcripts do.
std::string Text(std::mt19937_64& rng, std::int64_t n) {
  static const char* const kWords[] = {"the",    "store",  "event",    "agent", "memory",
                                       "branch", "commit", "snapshot", "tool",  "function",
                                       "return", "value",  "error",    "file",  "config"};
  std::string out;
  out.reserve(static_cast<size_t>(n) + 16);
  while (static_cast<std::int64_t>(out.size()) < n) {
    out += kWords[rng() % std::size(kWords)];
    out += (rng() % 12 == 0) ? '\n' : ' ';
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

// A store of the requested size, built once per process and removed at exit.
class BigStore {
 public:
  static BigStore& Get() {
    static BigStore store;
    return store;
  }
  bool ok() const { return ok_; }
  const std::string& root() const { return root_; }
  std::int64_t bytes() const { return bytes_; }
  const std::vector<std::string>& files() const { return files_; }

 private:
  BigStore() : root_(dir_.path() + "/store") { ok_ = !dir_.path().empty() && Build(); }

  bool Write(const std::string& rel, const std::string& data) {
    fs::path p = root_ + "/" + rel;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    bool ok = torvelin::bench::WritePlain(p.string(), data);
    files_.push_back(p.string());
    bytes_ += static_cast<std::int64_t>(data.size());
    return ok;
  }

  bool Build() {
    Store store(root_);
    if (store.Init()) return false;
    std::mt19937_64 rng(42);
    const std::int64_t logs = StoreMiB() * 1024 * 1024 / kLogBytes;
    for (std::int64_t i = 0; i < logs; ++i) {
      const std::string id = torvelin::tcf::NewID();
      if (store.WriteArtifact(torvelin::bench::FixtureRecord(torvelin::tcf::kKindMemory, id)))
        return false;
      files_.push_back(root_ + "/" + torvelin::tcf::ArtifactRel(torvelin::tcf::kKindMemory, id));
      if (!Write(torvelin::tcf::EventsRel(torvelin::tcf::kKindMemory, id), Text(rng, kLogBytes))) {
        return false;
      }
    }
    // One conversation whose attachments the export must collect.
    torvelin::tcf::ConversationPayload payload;
    payload.Format = torvelin::tcf::kFormatConversationV1;
    for (int b = 0; b < kBlobs; ++b) {
      std::string data = Text(rng, kBlobBytes);
      std::string hash = torvelin::base::Sha256Hex(data);
      if (!Write("blobs/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash, data)) {
        return false;
      }
      torvelin::tcf::Attachment att;
      att.Kind = "file";
      att.MimeType = "text/plain";
      att.ContentHash = hash;
      att.Bytes = kBlobBytes;
      payload.Attachments.push_back(att);
    }
    const std::string conv = torvelin::tcf::NewID();
    if (store.WriteArtifact(torvelin::bench::FixtureRecord(torvelin::tcf::kKindConversation, conv)))
      return false;
    Event ev;
    ev.EventID = torvelin::tcf::NewID();
    ev.ArtifactID = conv;
    ev.Type = torvelin::tcf::kEventTypeCreate;
    ev.Timestamp = Time::Unix(1700000001, 0);
    ev.Provenance = {"device-1", "claude-code", "1.2.3", "0.1.0", ""};
    auto raw = torvelin::tcf::EncodePayload(payload);
    if (!raw) return false;
    ev.Payload = *raw;
    return !store.AppendEvent(torvelin::tcf::kKindConversation, ev);
  }

  torvelin::bench::Scratch dir_;
  std::string root_;
  bool ok_ = false;
  std::int64_t bytes_ = 0;
  std::vector<std::string> files_;
};

// Counts and drops what it is given.
class CountingSink : public torvelin::platform::Writer {
 public:
  torvelin::base::Error Write(std::string_view data) override {
    bytes += static_cast<std::int64_t>(data.size());
    return {};
  }
  std::int64_t bytes = 0;
};

double PeakRssMiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void Report(benchmark::State& state, std::int64_t in_bytes, std::int64_t out_bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * in_bytes);
  state.counters["store_MiB"] = static_cast<double>(in_bytes) / (1024.0 * 1024.0);
  state.counters["out_MiB"] = static_cast<double>(out_bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

void BM_Bundle(benchmark::State& state) {
  BigStore& big = BigStore::Get();
  if (!big.ok()) {
    state.SkipWithError("store setup failed");
    return;
  }
  Store store(big.root());
  torvelin::tcf::BundleOpts opts;
  opts.TorvelinVersion = "bench";
  std::int64_t out = 0;
  for (auto _ : state) {
    CountingSink sink;
    if (torvelin::base::Error err = Bundle(store, sink, opts)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    out = sink.bytes;
  }
  Report(state, big.bytes(), out);
}
BENCHMARK(BM_Bundle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The floor: every file read once and deflated into one gzip stream, nothing else.
void BM_BareGzipFloor(benchmark::State& state) {
  BigStore& big = BigStore::Get();
  if (!big.ok()) {
    state.SkipWithError("store setup failed");
    return;
  }
  std::vector<char> in(256 * 1024), out(256 * 1024);
  std::int64_t produced = 0;
  for (auto _ : state) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    produced = 0;
    auto pump = [&](int flush) {
      do {
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, flush);
        produced += static_cast<std::int64_t>(out.size() - zs.avail_out);
      } while (zs.avail_out == 0);
    };
    for (const std::string& f : big.files()) {
      int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      for (ssize_t n; (n = ::read(fd, in.data(), in.size())) > 0;) {
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(n);
        pump(Z_NO_FLUSH);
      }
      ::close(fd);
    }
    zs.avail_in = 0;
    pump(Z_FINISH);
    deflateEnd(&zs);
  }
  Report(state, big.bytes(), produced);
}
BENCHMARK(BM_BareGzipFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
