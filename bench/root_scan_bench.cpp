// A warm re-scan of a native root of 100,000 files that no adapter takes: every file is known to
// the import scan cache, so the scan should cost one metadata read per file and nothing more.
// Reports files/s next to the anchor of the same run, `find -printf` listing the same tree with
// each file's time and size (the same metadata read per file), and counts the system calls of
// one warm scan with `strace -c -f` (a child process without the scan is subtracted, so engine
// construction and the cache load are not counted).
//
// Run by hand: build/<dir>/bench/root_scan_bench. TORVELIN_ROOT_SCAN_FILES sets the number of
// files (default 100000); the scratch folder is under $TMPDIR (default /tmp).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/clock.h"
#include "internal/sync/engine_test_peer.h"
#include "internal/sync/fake_adapter_test_util.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/core/store.h"

namespace {

using namespace torvelin;
using torvelin::bench::Scratch;

constexpr int kFilesPerFolder = 1000;

int FileCount() {
  const char* v = std::getenv("TORVELIN_ROOT_SCAN_FILES");
  int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 100000;
}

// An engine over an empty watched folder whose only adapter takes none of the tree's files.
struct Engine {
  base::FakeClock clock;
  std::unique_ptr<tcf::Store> store;
  std::shared_ptr<syncd::testutil::FakeAdapter> adapter;
  std::unique_ptr<syncd::Orchestrator> engine;

  bool Open(const std::string& base) {
    std::filesystem::create_directories(base + "/watched");
    store = std::make_unique<tcf::Store>(base + "/store");
    if (store->Init()) return false;
    adapter = std::make_shared<syncd::testutil::FakeAdapter>("alpha", clock);
    syncd::Config cfg;
    cfg.Dir = base + "/watched";
    cfg.Store = store.get();
    cfg.Adapters = {adapter};
    cfg.Clock = &clock;
    auto o = syncd::Orchestrator::NewOrchestrator(std::move(cfg));
    if (!o) return false;
    engine = std::move(*o);
    return true;
  }
  ~Engine() {
    if (engine) (void)engine->Close();
  }
};

// strace's child: "construct" builds the engine over the tree's store and closes it; "scan" also
// scans the tree once. Registered only in the child, which runs it alone.
void RootScanChild(benchmark::State& state) {
  const std::string mode = std::getenv("TORVELIN_ROOT_SCAN_CHILD");
  const char* base = std::getenv("TORVELIN_ROOT_SCAN_BASE");
  for (auto _ : state) {
    Engine e;
    if (base == nullptr || !e.Open(base)) {
      state.SkipWithError("open failed");
      return;
    }
    if (mode == "scan")
      (void)syncd::EngineTestPeer::ScanRootRecursive(*e.engine, std::string(base) + "/tree");
  }
}
const bool kChild = [] {
  if (std::getenv("TORVELIN_ROOT_SCAN_CHILD") == nullptr) return false;
  benchmark::RegisterBenchmark("RootScanChild", RootScanChild)->Iterations(1);
  return true;
}();

// The tree, the engine and one cold scan, shared by the benchmarks.
struct World {
  Scratch scratch;
  std::string tree = scratch.path() + "/tree";
  int files = FileCount();
  Engine e;
  bool ok = false;

  World() {
    for (int i = 0; i < files; ++i) {
      std::string dir = tree + "/d" + std::to_string(i / kFilesPerFolder);
      if (i % kFilesPerFolder == 0) std::filesystem::create_directories(dir);
      std::string p = dir + "/f" + std::to_string(i) + ".txt";
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return;
      (void)!::write(fd, "x", 1);
      ::close(fd);
    }
    if (!e.Open(scratch.path())) return;
    (void)syncd::EngineTestPeer::ScanRootRecursive(
        *e.engine, tree);  // cold: every file offered once and recorded
    ok = syncd::EngineTestPeer::ScanCache(*e.engine).size() == static_cast<size_t>(files) &&
         !syncd::EngineTestPeer::ScanCache(*e.engine).Flush();
  }
};

World& TheWorld() {
  static World w;
  return w;
}

void BM_WarmRescan(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  int before = w.e.adapter->Imports();
  for (auto _ : state) {
    if (syncd::EngineTestPeer::ScanRootRecursive(*w.e.engine, w.tree))
      state.SkipWithError("scan failed");
  }
  if (w.e.adapter->Imports() != before) state.SkipWithError("a warm scan offered files again");
  state.SetItemsProcessed(state.iterations() * w.files);
  state.counters["files"] = w.files;
}
BENCHMARK(BM_WarmRescan)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the same tree listed with each file's time and size, by find.
void BM_FindPrintfAnchor(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  const std::string cmd = "find " + w.tree + " -printf '%T@ %s %p\\n' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(state.iterations() * w.files);
}
BENCHMARK(BM_FindPrintfAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

// strace -c -f totals of one child run: syscall name -> calls.
std::map<std::string, long> StraceCounts(const std::string& base, const char* mode) {
  std::map<std::string, long> out;
  const std::string log = base + "/strace-" + mode + ".txt";
  const std::string cmd = "TORVELIN_ROOT_SCAN_CHILD=" + std::string(mode) +
                          " TORVELIN_ROOT_SCAN_BASE=" + base + " strace -f -c -o " + log +
                          " /proc/" + std::to_string(::getpid()) +
                          "/exe --benchmark_filter=RootScanChild > /dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // "% time seconds usecs/call calls errors syscall"; errors is blank for calls that never
    // failed.
    std::istringstream row(line);
    std::vector<std::string> tok;
    for (std::string t; row >> t;) tok.push_back(t);
    if (tok.size() < 4 || tok[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    const std::string& name = tok.back();
    out[name] = std::atol(tok[3].c_str());
  }
  return out;
}

void BM_WarmRescanSyscalls(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("fixture failed");
    return;
  }
  if (std::system("command -v strace > /dev/null 2>&1") != 0) {
    state.SkipWithError("strace not installed");
    return;
  }
  std::map<std::string, long> base, scan;
  for (auto _ : state) {
    base = StraceCounts(w.scratch.path(), "construct");
    scan = StraceCounts(w.scratch.path(), "scan");
  }
  if (scan.empty()) {
    state.SkipWithError("strace run failed");
    return;
  }
  auto delta = [&](const std::string& name) {
    return static_cast<double>(scan[name] - base[name]);
  };
  double stats =
      delta("newfstatat") + delta("statx") + delta("lstat") + delta("stat") + delta("fstat");
  double all = delta("total");
  state.counters["files"] = w.files;
  state.counters["stat_calls"] = stats;
  state.counters["stat_per_file"] = stats / w.files;
  state.counters["syscalls_per_file"] = all / w.files;
  state.counters["openat"] = delta("openat");
  state.counters["getdents64"] = delta("getdents64");
}
BENCHMARK(BM_WarmRescanSyscalls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
