// The backup command on a large store: throughput (store bytes per second) of a signed bundle and
// of a signed, age-encrypted one, and the process's peak resident memory, next to `tar czf` of the
// same tree and `tar cf - | age -r` of it, measured in the same run.
//
// Reports only; run by hand: build/<dir>/bench/backup_bench. The store is
// TORVELIN_BACKUP_BENCH_MIB mebibytes of memory logs (default 200) in 512 KiB logs, run at a
// quarter of that and at the whole, so that a flat peak RSS shows; the target run is 1 GiB:
//   TORVELIN_BACKUP_BENCH_MIB=1024 build/<dir>/bench/backup_bench
// Stores, bundles and spools live under $TMPDIR (default /tmp): point it at the disk to measure.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "bench/bench_util.h"
#include "cmd/torvelin/adapter_builders.h"
#include "cmd/torvelin/root.h"
#include "cmd/torvelin/run_test_util.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace {

namespace fs = std::filesystem;
namespace tcf = torvelin::tcf;

constexpr size_t kPayloadBytes = 256 * 1024;  // two events: a log of about 512 KiB

std::int64_t StoreMiB() {
  const char* v = std::getenv("TORVELIN_BACKUP_BENCH_MIB");
  const std::int64_t mib = v != nullptr ? std::atoll(v) : 0;
  return mib > 0 ? mib : 200;
}

// One store per size, built on first use and removed at exit, with a recipient file beside it.
class Stores {
 public:
  struct One {
    std::string Root;
    std::int64_t Bytes = 0;
  };
  static Stores& Get() {
    static Stores s;
    return s;
  }
  const One* For(std::int64_t mib) {
    auto it = stores_.find(mib);
    if (it != stores_.end()) return &it->second;
    One one;
    one.Root = dir_.path() + "/store-" + std::to_string(mib);
    tcf::Store store(one.Root);
    if (store.Init()) return nullptr;
    const std::int64_t logs = mib * 2;
    for (std::int64_t i = 0; i < logs; ++i) {
      tcf::Artifact a = torvelin::bench::FixtureRecord(tcf::kKindMemory, tcf::NewID());
      auto log = torvelin::bench::FixtureMemoryLog(a, i, {"create", "update"}, kPayloadBytes);
      if (!log || store.WriteArtifact(a)) return nullptr;
      const std::string path = one.Root + "/" + tcf::EventsRel(tcf::kKindMemory, a.ArtifactID);
      fs::create_directories(fs::path(path).parent_path());
      if (!torvelin::bench::WritePlain(path, *log)) return nullptr;
      one.Bytes += static_cast<std::int64_t>(log->size());
    }
    return &stores_.emplace(mib, one).first->second;
  }
  const std::string& Dir() const { return dir_.path(); }
  // An age recipient made by the program's own keygen-age (once).
  const std::string& Recipient() {
    if (recipient_.empty()) {
      const std::string keys = dir_.path() + "/keys";
      if (std::system(("age-keygen -o '" + keys + ".key' 2>/dev/null && age-keygen -y '" + keys +
                       ".key' > '" + keys + ".pub'")
                          .c_str()) == 0) {
        recipient_ = keys + ".pub";
      }
    }
    return recipient_;
  }

 private:
  torvelin::bench::Scratch dir_;
  std::map<std::int64_t, One> stores_;
  std::string recipient_;
};

void Report(benchmark::State& state, std::int64_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
  state.counters["store_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = torvelin::bench::PeakRSSMiB();
}

void BM_Backup(benchmark::State& state, bool encrypt) {
  Stores& s = Stores::Get();
  const Stores::One* store = s.For(state.range(0));
  if (store == nullptr || (encrypt && s.Recipient().empty())) {
    state.SkipWithError("store or recipient setup failed");
    return;
  }
  const std::string out = s.Dir() + "/out";
  fs::create_directories(out);
  ::chmod(out.c_str(), 0700);
  torvelin::bench::ResetPeakRSS();
  for (auto _ : state) {
    auto program = torvelin::cli::NewProgram(torvelin::cli::BuiltinAdapterBuilders());
    std::vector<std::string> args = {"backup",      out + "/b.tar.gz", "--store",
                                     store->Root,   "--key",           s.Dir() + "/signing.key",
                                     "--state-dir", s.Dir() + "/state"};
    if (encrypt) args.insert(args.end(), {"--encrypt", "--recipient", s.Recipient()});
    auto r = torvelin::cli::test::RunProgram(*program, args);
    if (r.Code != 0) {
      state.SkipWithError(r.Err.c_str());
      return;
    }
  }
  Report(state, store->Bytes);
}

void BM_Shell(benchmark::State& state, const std::string& pipeline) {
  Stores& s = Stores::Get();
  const Stores::One* store = s.For(state.range(0));
  if (store == nullptr || s.Recipient().empty()) {
    state.SkipWithError("store or recipient setup failed");
    return;
  }
  std::string cmd = pipeline;
  for (auto [key, value] : {std::pair<std::string, std::string>{"{store}", store->Root},
                            {"{out}", s.Dir() + "/anchor"},
                            {"{recipient}", s.Recipient()}}) {
    for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), value);
  }
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError(cmd.c_str());
      return;
    }
  }
  Report(state, store->Bytes);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(StoreMiB() / 4)->Arg(StoreMiB())->Unit(benchmark::kMillisecond)->UseRealTime();
  b->Iterations(1);
}

BENCHMARK_CAPTURE(BM_Backup, signed, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Backup, signed_encrypted, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Shell, tar_czf, "tar czf '{out}.tar.gz' -C '{store}' .")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Shell, tar_age,
                  "tar czf - -C '{store}' . | age -R '{recipient}' > '{out}.age'")
    ->Apply(Sizes);

}  // namespace
