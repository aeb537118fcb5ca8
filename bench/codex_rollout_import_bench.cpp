// Importing one large Codex rollout through the Codex adapter, next to the floors of reading the
// same file with standard tools in the same run:
//   - BM_CodexImportFull: the first import of the rollout (encode cache cold: every row parsed,
//     the conversation artifact created with one full state);
//   - BM_CodexImportAppend: 1 MiB of rows appended, then imported again (only the appended bytes
//     are read and parsed, and imported as a delta of their events; counter read_MiB);
//   - BM_CodexEncodeFull: the rows-to-events reading alone (a fresh encode cache);
//   - BM_CodexEncodeAppend: the encode cache's incremental reading of a list (the appended rows
//     parsed and the whole event list handed out, as for an import with no store match);
//   - BM_JqFloor: `jq -c . FILE >/dev/null`;
//   - BM_Sha256sumFloor: `sha256sum FILE`.
// The rollout is generated once into a scratch folder: 512 MiB by default, or
// TORVELIN_CODEX_BENCH_MIB MiB. MB/s is bytes_per_second; peak_rss_MiB is the high-water mark of
// the measured step (VmHWM reset before it), rss_MiB the resident set before it. Reports only;
// nothing here passes or fails.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/codex/encode_cache.h"
#include "internal/base/context.h"
#include "internal/base/file_util.h"
#include "internal/tcf/core/store.h"

namespace {

namespace codex = torvelin::adapter::codex;
namespace tcf = torvelin::tcf;

// Scans the status file for the line that starts with the key and a colon. std::stod skips the
// padding and stops at the unit, so "VmRSS:  524288 kB" gives 524288 / 1024 = 512 MiB. A key that
// isn't found gives 0, which a report shows as 0 rather than as an error.
double StatusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}
// Writing 5 makes the kernel lower VmHWM to the current resident size. The temporary stream is
// closed at the end of the statement, so the reset has reached the kernel before the next line
// runs. Without it, a benchmark would report the peak of whatever ran earlier in the process.
void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Builds the seven JSON lines of one turn: user message, turn context, reasoning, tool call, tool
// result, token count and assistant message. Only the turn number varies, so turns have nearly
// equal sizes and the same number always gives the same bytes.
std::string Rows(int turn) {
  std::string ts = "2025-09-14T10:02:11.402Z";
  // Leaves the outer object open after the payload key, so each line built on it must end with one
  // closing brace more than its payload needs.
  std::string row = R"({"timestamp":")" + ts + R"(","type":"response_item","payload":)";
  std::string n = std::to_string(turn);
  std::string out;
  out += row + R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Please look at module )" + n + R"( and explain why the build of its tests fails on the CI runner."}]}})" "\n";
  out += R"({"timestamp":")" + ts + R"(","type":"turn_context","payload":{"cwd":"/home/dev/proj","approval_policy":"on-request","model":"gpt-5-codex"}})" "\n";
  out += row + R"({"type":"reasoning","summary":[{"type":"summary_text","text":"**Inspecting the build output**"}],"content":null,"encrypted_content":"gAAAAABo)" + std::string(600, 'Q') + R"("}})" "\n";
  // The call_id made from the turn number is what ties this call to its result below; both must be
  // built from the same n.
  out += row + R"({"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"make test -C module)" + n + R"(\"],\"workdir\":\"/home/dev/proj\"}","call_id":"call_)" + n + R"("}})" "\n";
  std::string output = "make: Entering directory '/home/dev/proj/module" + n + "'";
  // The doubled backslash puts the two characters \n in the text, not a line feed, so the result
  // stays on one line of the JSONL file. These 24 compiler lines, a little over 1 KiB, make it the
  // largest row of the turn.
  for (int i = 0; i < 24; ++i) output += "\\ncc -O2 -Wall -c src/file" + std::to_string(i) + ".c -o build/file" + std::to_string(i) + ".o";
  out += row + R"({"type":"function_call_output","call_id":"call_)" + n + R"(","output":"{\"output\":\")" + output + R"(\",\"metadata\":{\"exit_code\":2}}"}})" "\n";
  out += R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1200,"output_tokens":80}}}})" "\n";
  out += row + R"({"type":"message","role":"assistant","phase":"final_answer","content":[{"type":"output_text","text":"The tests of module )" + n + R"( fail because the fixture path is relative; I made it absolute and the suite passes now."}]}})" "\n";
  return out;
}

// The generated rollout, made once per run.
struct Rollout {
  torvelin::bench::Scratch dir;
  std::string home;
  std::string path;
  int64_t bytes = 0;
  int turns = 0;
  bool ok = false;

  // Every early return leaves ok false, which the benchmarks check before they use the file. A
  // size that is set but is zero, negative or not a number becomes 1 MiB.
  Rollout() {
    int64_t mib = 512;
    if (const char* v = std::getenv("TORVELIN_CODEX_BENCH_MIB"); v != nullptr && *v != '\0') {
      mib = std::max<int64_t>(1, std::atoll(v));
    }
    home = dir.path() + "/home";
    std::string sessions = home + "/.codex/sessions/2025/09/14";
    if (dir.path().empty() || torvelin::base::MkdirAll(sessions, 0755)) return;
    // The id at the end of the file name is the same as the one in the session_meta row, and the
    // folders carry the same date; change them together.
    path = sessions + "/rollout-2025-09-14T10-02-11-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::string meta =
        R"({"timestamp":"2025-09-14T10:02:11.402Z","type":"session_meta","payload":{"id":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","cwd":"/home/dev/proj","cli_version":"0.39.0","source":"cli"}})"
        "\n";
    std::fwrite(meta.data(), 1, meta.size(), f);
    bytes = static_cast<int64_t>(meta.size());
    // At most the size asked for: 512 MiB is the largest session file the engine imports.
    for (std::string r = Rows(turns); bytes + static_cast<int64_t>(r.size()) <= mib << 20;
         r = Rows(++turns)) {
      std::fwrite(r.data(), 1, r.size(), f);
      bytes += static_cast<int64_t>(r.size());
    }
    ok = std::fclose(f) == 0;
  }
};

Rollout& TheRollout() {
  static Rollout r;
  return r;
}

// A store and an adapter of its own for each instance, so nothing imported or cached by another
// one is reused. The folder is declared first and therefore destroyed last, after the adapter and
// the store that works in it.
struct Importer {
  torvelin::bench::Scratch dir;
  std::unique_ptr<tcf::Store> store;
  codex::Adapter adapter;
  bool ok = false;
  Importer() {
    store = std::make_unique<tcf::Store>(dir.path() + "/store");
    adapter.HomeDir = TheRollout().home;
    adapter.CodexHome.clear();
    adapter.CanonicalConversations = true;
    adapter.SetDeviceID("device-1");
    // Init returns an error that tests true on failure, hence the negation; it isn't called at all
    // when the scratch folder could not be made.
    ok = !dir.path().empty() && !store->Init();
  }
  bool Import() {
    auto ids = adapter.Import(torvelin::base::Background(), *store, TheRollout().path);
    // The whole rollout is one conversation, so any count of ids other than one is a failure.
    return ids.has_value() && ids->size() == 1;
  }
};

void BM_CodexImportFull(benchmark::State& state) {
  Rollout& r = TheRollout();
  if (!r.ok) return state.SkipWithError("rollout not generated");
  double rss = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Built and destroyed while the clock is stopped: the inner block ends before the last
      // ResumeTiming, so neither store setup nor teardown counts as import time.
      Importer im;
      if (!im.ok) state.SkipWithError("store setup failed");
      // Read after the setup and before the import, as the baseline to hold the peak against.
      rss = StatusMiB("VmRSS");
      ResetPeakRSS();
      state.ResumeTiming();
      bool ok = im.Import();
      state.PauseTiming();
      peak = std::max(peak, StatusMiB("VmHWM"));
      if (!ok) state.SkipWithError("import failed");
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * r.bytes);
  state.counters["file_MiB"] = static_cast<double>(r.bytes) / (1 << 20);
  // Each turn holds one user and one assistant message, so it counts as two.
  state.counters["turns"] = r.turns * 2;
  state.counters["rss_MiB"] = rss;
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_CodexImportFull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CodexImportAppend(benchmark::State& state) {
  Rollout& r = TheRollout();
  if (!r.ok) return state.SkipWithError("rollout not generated");
  // A copy of the rollout so that appending leaves the shared one intact.
  torvelin::bench::Scratch copy_dir;
  std::string sessions = copy_dir.path() + "/home/.codex/sessions/2025/09/14";
  if (torvelin::base::MkdirAll(sessions, 0755)) return state.SkipWithError("mkdir failed");
  std::string path = sessions + "/" + r.path.substr(r.path.rfind('/') + 1);
  std::string cmd = "cp '" + r.path + "' '" + path + "'";
  if (std::system(cmd.c_str()) != 0) return state.SkipWithError("copy failed");
  Importer im;
  // The constructor pointed the adapter at the shared rollout's home; this must move it to the
  // copy before the first import. That import is untimed and fills the store and the cache that
  // the timed ones build on.
  im.adapter.HomeDir = copy_dir.path() + "/home";
  if (!im.ok || !im.adapter.Import(torvelin::base::Background(), *im.store, path)) {
    return state.SkipWithError("first import failed");
  }
  std::string more;
  // Whole turns until at least 1 MiB is reached, so the block exceeds it by less than one turn.
  // The same block is appended in each iteration.
  for (int t = r.turns; more.size() < (1u << 20); ++t) more += Rows(t);
  double peak = 0;
  uint64_t read_before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FILE* f = std::fopen(path.c_str(), "ab");
    std::fwrite(more.data(), 1, more.size(), f);
    // Closing flushes the buffered rows to the file; the import opens it by path and would
    // otherwise miss the tail.
    std::fclose(f);
    // Taken anew in each iteration, so read_MiB covers the last import alone: about 1 when only
    // the appended rows are read, however many iterations ran. A value near the file's size would
    // mean that it was read again from the start.
    read_before = im.adapter.ConversationCache().Stats().IncBytes;
    ResetPeakRSS();
    state.ResumeTiming();
    auto ids = im.adapter.Import(torvelin::base::Background(), *im.store, path);
    state.PauseTiming();
    peak = std::max(peak, StatusMiB("VmHWM"));
    if (!ids) state.SkipWithError("append import failed");
    state.ResumeTiming();
  }
  // Counts the appended bytes only, so the throughput falls if an import's cost grows with the
  // whole file.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(more.size()));
  state.counters["read_MiB"] =
      static_cast<double>(im.adapter.ConversationCache().Stats().IncBytes - read_before) / (1 << 20);
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_CodexImportAppend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CodexEncodeFull(benchmark::State& state) {
  Rollout& r = TheRollout();
  if (!r.ok) return state.SkipWithError("rollout not generated");
  double peak = 0;
  size_t events = 0;
  for (auto _ : state) {
    // Declared inside the loop so that each iteration starts cold; its construction and the
    // release of the cache and the events are part of the measured time.
    codex::ConvEncodeCache cache;
    ResetPeakRSS();
    auto ev = cache.EncodeFile(r.path);
    peak = std::max(peak, StatusMiB("VmHWM"));
    if (!ev) return state.SkipWithError("encode failed");
    events = ev->size();
  }
  state.SetBytesProcessed(state.iterations() * r.bytes);
  state.counters["events"] = static_cast<double>(events);
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_CodexEncodeFull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CodexEncodeAppend(benchmark::State& state) {
  Rollout& r = TheRollout();
  if (!r.ok) return state.SkipWithError("rollout not generated");
  torvelin::bench::Scratch copy_dir;
  std::string path = copy_dir.path() + "/rollout.jsonl";
  std::string cmd = "cp '" + r.path + "' '" + path + "'";
  if (copy_dir.path().empty() || std::system(cmd.c_str()) != 0) {
    return state.SkipWithError("copy failed");
  }
  codex::ConvEncodeCache cache;
  // Untimed, and needed: without this first pass the first timed call would read the whole copy
  // instead of the appended rows.
  if (!cache.EncodeFile(path)) return state.SkipWithError("first encode failed");
  std::string more;
  for (int t = r.turns; more.size() < (1u << 20); ++t) more += Rows(t);
  for (auto _ : state) {
    state.PauseTiming();
    FILE* f = std::fopen(path.c_str(), "ab");
    std::fwrite(more.data(), 1, more.size(), f);
    std::fclose(f);
    state.ResumeTiming();
    // The returned list is a temporary, so the time includes handing out all events and freeing
    // them again.
    if (!cache.EncodeFile(path)) return state.SkipWithError("append encode failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(more.size()));
  // No starting value is subtracted here, unlike in read_MiB, so this is the cache's total over
  // all iterations.
  state.counters["inc_read_MiB"] = static_cast<double>(cache.Stats().IncBytes) / (1 << 20);
}
BENCHMARK(BM_CodexEncodeAppend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The time includes starting the shell and the tool. The bytes are the rollout's full size, as in
// the full import and encode, so the rates compare directly.
void Floor(benchmark::State& state, const std::string& command) {
  Rollout& r = TheRollout();
  if (!r.ok) return state.SkipWithError("rollout not generated");
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("command failed");
  }
  state.SetBytesProcessed(state.iterations() * r.bytes);
}
void BM_JqFloor(benchmark::State& state) {
  // The path is read before Floor tests ok, but the command runs only after that test, so a failed
  // fixture never reaches the shell.
  Floor(state, "jq -c . '" + TheRollout().path + "' >/dev/null");
}
// Wall time matters here because the work is done in a child process, whose CPU time isn't counted
// as this process's own.
BENCHMARK(BM_JqFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
void BM_Sha256sumFloor(benchmark::State& state) {
  Floor(state, "sha256sum '" + TheRollout().path + "' >/dev/null");
}
BENCHMARK(BM_Sha256sumFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
