// Reading a large Claude Code transcript (default 512 MiB; TORVELIN_BENCH_TRANSCRIPT_MIB sets
// the size) generated into a scratch folder, with two anchors run on the same file in the same
// run:
//   - BM_Anchor/jq: `jq -c . FILE >/dev/null`, a full JSON parse and re-print of every row;
//   - BM_Anchor/sha256sum: `sha256sum FILE`, the floor of reading the bytes once;
//   - BM_TranscriptParse/N: the row codec streaming the first 1/N of the file through its bounded
//     buffer into canonical events, the events handed on per chunk (as a consumer that stores
//     them elsewhere would). Its counter x_jq is its throughput over jq's; peak_rss_MiB is the
//     peak resident set of the parse (VmHWM reset before it), which stays flat as N shrinks the
//     part read.
// Reports only; nothing here passes or fails.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_util.h"
#include "internal/adapter/claudecode/row_codec.h"

namespace {

using torvelin::bench::ResetPeakRSS;
using torvelin::bench::StatusMiB;

namespace cc = torvelin::adapter::claudecode;

// One exchange of a working session: a prompt, an assistant reply with thinking, text and a tool
// call, the tool's result (the bulk of real transcripts), a system note and bookkeeping rows.
std::string Exchange(int i) {
  const std::string ts =
      "2026-01-02T10:" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + i % 49) + ".123Z";
  const std::string common =
      R"("sessionId":"5f0c8a52-3d1e-4b7a-9c1d-2e3f4a5b6c7d","cwd":"/home/u/src/proj","version":"2.0.14","gitBranch":"main","timestamp":")" +
      ts + "\"";
  std::string code;
  for (int k = 0; k < 40; ++k) {
    code += "    if (err != nil) { return fmt.Errorf(\\\"step " + std::to_string(k) +
            ": %w\\\", err) } // \\u00e9 <tag> & \\\"q\\\"\\n";
  }
  std::string out;
  out += R"({"parentUuid":"p)" + std::to_string(i) +
         R"(","isSidechain":false,"userType":"external",)" + common +
         R"(,"type":"user","message":{"role":"user","content":"Please refactor step )" +
         std::to_string(i) + R"( of the parser and keep the tests green."},"uuid":"u)" +
         std::to_string(i) + "\"}\n";
  out +=
      R"({"parentUuid":"u)" + std::to_string(i) + R"(",)" + common +
      R"(,"type":"assistant","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-x","content":[{"type":"thinking","thinking":"The parser keeps state between calls; check the offsets.","signature":"c2ln"},{"type":"text","text":"I will read the file first."},{"type":"tool_use","id":"toolu_)" +
      std::to_string(i) +
      R"(","name":"Read","input":{"file_path":"/home/u/src/proj/parser.go","limit":400}}],"stop_reason":"tool_use","usage":{"input_tokens":1200,"output_tokens":80}},"uuid":"a)" +
      std::to_string(i) + "\"}\n";
  out += R"({"parentUuid":"a)" + std::to_string(i) + R"(",)" + common +
         R"(,"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" +
         std::to_string(i) + R"(","type":"tool_result","content":")" + code +
         R"("}]},"toolUseResult":{"type":"text"},"uuid":"r)" + std::to_string(i) + "\"}\n";
  if (i % 10 == 0) {
    out +=
        R"({"parentUuid":"r)" + std::to_string(i) + R"(",)" + common +
        R"(,"type":"system","subtype":"compact_boundary","content":"Conversation compacted","uuid":"s)" +
        std::to_string(i) + "\"}\n";
    out += R"({"type":"file-history-snapshot","messageId":"m)" + std::to_string(i) +
           R"(","snapshot":{"trackedFileBackups":{}},"isSnapshotUpdate":false})"
           "\n";
  }
  return out;
}

struct Fixture {
  torvelin::bench::Scratch scratch;
  std::string path;
  int64_t size = 0;
  double jq_mb_s = 0;

  Fixture() {
    const char* env = std::getenv("TORVELIN_BENCH_TRANSCRIPT_MIB");
    const int64_t want = (env && *env ? std::atoll(env) : 512) << 20;
    path = scratch.path() + "/5f0c8a52-3d1e-4b7a-9c1d-2e3f4a5b6c7d.jsonl";
    std::ofstream out(path, std::ios::binary);
    std::string block;
    for (int i = 0; size < want; ++i) {
      block += Exchange(i);
      if (block.size() >= (1u << 20)) {
        out << block;
        size += static_cast<int64_t>(block.size());
        block.clear();
      }
    }
    out << block;
    size += static_cast<int64_t>(block.size());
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
  const bool jq = state.range(0) == 0;
  state.SetLabel(jq ? "jq -c ." : "sha256sum");
  const std::string cmd =
      jq ? "jq -c . '" + f.path + "' >/dev/null" : "sha256sum '" + f.path + "' >/dev/null";
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("anchor command failed");
    secs = Seconds(std::chrono::steady_clock::now() - t0);
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(state.iterations() * f.size);
  if (jq && secs > 0) f.jq_mb_s = static_cast<double>(f.size) / 1e6 / secs;
}
BENCHMARK(BM_Anchor)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TranscriptParse(benchmark::State& state) {
  Fixture& f = F();
  const int64_t limit = f.size / state.range(0);
  size_t events = 0;
  double secs = 0;
  double peak = 0;
  for (auto _ : state) {
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    ResetPeakRSS();
    auto t0 = std::chrono::steady_clock::now();
    cc::ClaudeCanonicalState st;
    auto res = cc::ParseClaudeFile(fd, 0, limit, st, [&](cc::ClaudeCanonicalState& s) {
      events += s.Events.size();
      s.Events.clear();
    });
    secs = Seconds(std::chrono::steady_clock::now() - t0);
    peak = StatusMiB("VmHWM");
    if (!res) {
      state.SkipWithError(res.error().Message().c_str());
    } else if (limit == f.size && !res->Complete) {
      std::string at(200, '\0');
      at.resize(
          static_cast<size_t>(std::max<ssize_t>(::pread(fd, at.data(), at.size(), res->End), 0)));
      std::fprintf(stderr, "parse stopped at %lld of %lld: %s\n", static_cast<long long>(res->End),
                   static_cast<long long>(f.size), at.c_str());
      state.SkipWithError("the parse stopped before the end of the file");
    }
    ::close(fd);
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(state.iterations() * limit);
  state.counters["events"] = static_cast<double>(events / state.iterations());
  state.counters["file_MiB"] = static_cast<double>(limit) / (1 << 20);
  state.counters["peak_rss_MiB"] = peak;
  if (f.jq_mb_s > 0 && secs > 0) {
    state.counters["x_jq"] = static_cast<double>(limit) / 1e6 / secs / f.jq_mb_s;
  }
}
BENCHMARK(BM_TranscriptParse)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
