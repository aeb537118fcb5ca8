// OpenClaw's session folders read for project discovery, and the bound on a session header:
//   - BM_Anchor/head: `head -qn1` over every session file of the fixture, the floor of reading
//     each file's first line;
//   - BM_ProjectDirs: the adapter's ProjectDirs over the same fixture, 10,000 session files
//     (TORVELIN_BENCH_OPENCLAW_SESSIONS sets the number) in two agent folders, a tenth of them
//     sessions this system wrote; its counter x_head is its time over the anchor's;
//   - BM_HeaderWithoutLineFeed: the header read of a 100 MiB session file without a line feed,
//     which must be refused; peak_rss_growth_MiB is the growth of the peak resident set over the
//     read (VmHWM reset before it), which stays near the 8 MiB line bound instead of the file's
//     size.
// Reports only; nothing here passes or fails.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_util.h"
#include "internal/adapter/openclaw/openclaw.h"
#include "internal/adapter/openclaw/session_codec.h"

namespace {

using namespace torvelin;
using torvelin::bench::ResetPeakRSS;
using torvelin::bench::Scratch;
using torvelin::bench::StatusMiB;

int SessionCount() {
  const char* v = std::getenv("TORVELIN_BENCH_OPENCLAW_SESSIONS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 10000;
}

struct Fixture {
  Scratch scratch;
  std::string home;
  std::string big;
  int sessions = 0;
  double head_secs = 0;

  Fixture() {
    home = scratch.path() + "/home";
    sessions = SessionCount();
    for (int i = 0; i < sessions; ++i) {
      const std::string dir =
          home + "/.openclaw/agents/" + (i % 2 == 0 ? "main" : "work") + "/sessions";
      std::filesystem::create_directories(dir);
      std::ofstream f(dir + "/s" + std::to_string(i) + ".jsonl");
      f << R"({"type":"session","version":3,"id":"s)" << i
        << R"(","timestamp":"2026-12-18T10:00:00.000Z","cwd":"/w/p)" << i % 200 << "\""
        << (i % 10 == 0 ? R"(,"_torvelin":"canonical-import")" : "") << "}\n"
        << R"({"type":"message","id":"a","parentId":null,"message":{"role":"user","content":")"
        << std::string(2000, 'x') << "\"}}\n";
    }
    big = scratch.path() + "/big.jsonl";
    std::ofstream f(big);
    const std::string chunk(1 << 20, 'a');
    f << R"({"type":"session","x":")";
    for (int i = 0; i < 100; ++i) f << chunk;
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_Anchor(benchmark::State& state) {
  Fixture& f = F();
  state.SetLabel("head -qn1");
  const std::string cmd = "find '" + f.home +
                          "/.openclaw/agents' -name '*.jsonl' -print0 | xargs -0 head -qn1 "
                          ">/dev/null";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("anchor command failed");
    f.head_secs = Seconds(std::chrono::steady_clock::now() - t0);
    state.SetIterationTime(f.head_secs);
  }
  state.counters["files"] = f.sessions;
}
BENCHMARK(BM_Anchor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ProjectDirs(benchmark::State& state) {
  Fixture& f = F();
  adapter::openclaw::Adapter claw;
  claw.HomeDir = f.home;
  size_t dirs = 0;
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto got = claw.ProjectDirs();
    secs = Seconds(std::chrono::steady_clock::now() - t0);
    dirs = got ? got->size() : 0;
    state.SetIterationTime(secs);
  }
  state.counters["files"] = f.sessions;
  state.counters["folders"] = static_cast<double>(dirs);
  if (f.head_secs > 0) state.counters["x_head"] = secs / f.head_secs;
}
BENCHMARK(BM_ProjectDirs)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HeaderWithoutLineFeed(benchmark::State& state) {
  Fixture& f = F();
  double peak = 0;
  for (auto _ : state) {
    ResetPeakRSS();
    const double before = StatusMiB("VmRSS");
    auto t0 = std::chrono::steady_clock::now();
    auto header = adapter::openclaw::ReadOpenclawSessionHeader(f.big);
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - t0));
    peak = StatusMiB("VmHWM") - before;
    if (header) state.SkipWithError("a header without a line feed was taken");
  }
  state.counters["file_MiB"] = 100;
  state.counters["peak_rss_growth_MiB"] = peak;
}
BENCHMARK(BM_HeaderWithoutLineFeed)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
