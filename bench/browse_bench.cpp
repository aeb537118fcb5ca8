// The browsing commands over a store of 10,000 memory artifacts (three events each):
//   - BM_EventTagAdd: `event tag add` of an event of the last artifact listed, which finds the
//     event by scanning every artifact's log;
//   - BM_ListSourceAgent: `list --source-agent codex`, which reads every artifact's first event;
//   - BM_StoreInit: `orphans list` with no orphans, the store's Init that most commands run first;
// each run in-process through the program's command tree, next to two anchors over the same log
// files in the same run:
//   - BM_Anchor/grep: `cat events/memories/*.jsonl | grep -c HASH`, reading every log once;
//   - BM_Anchor/head: `head -qn1 events/memories/*.jsonl | jq -r .provenance.sourceAgent`, every
//     first line parsed once.
// Reports only; run by hand: build/<dir>/bench/browse_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "bench/bench_util.h"
#include "cmd/torvelin/entry.h"
#include "cmd/torvelin/root.h"
#include "internal/tcf/core/store.h"

namespace {

using torvelin::tcf::Event;
using torvelin::tcf::Store;

constexpr int kArtifacts = 10000;

struct Fixture {
  torvelin::bench::Scratch scratch;
  std::string root;
  std::string last_hash;  // an event of the artifact listed last
  bool ok = false;

  Fixture() {
    root = scratch.path() + "/store";
    Store store(root);
    if (store.Init()) return;
    for (int i = 0; i < kArtifacts; ++i) {
      const std::string id = fmt::format("01954a00-0000-7000-8000-{:012x}", i + 1);
      torvelin::tcf::Artifact a = torvelin::bench::FixtureRecord("memory", id);
      a.CreatedAt = torvelin::base::Time::Unix(1700000000 + i, 0);
      if (store.WriteArtifact(a)) return;
      std::string parent;
      for (int e = 0; e < 3; ++e) {
        Event ev;
        ev.EventID = torvelin::tcf::NewID();
        ev.ArtifactID = id;
        ev.Type = e == 0 ? "create" : "update";
        ev.Timestamp = torvelin::base::Time::Unix(1700000000 + i, e);
        ev.Provenance = {"dev", i % 3 == 0 ? "codex" : "claude-code", "unknown", "1", ""};
        ev.Payload = *torvelin::tcf::EncodePayload(torvelin::tcf::MemoryPayload{
            "markdown", fmt::format("# note {}\n\nrevision {}\n", i, e)});
        ev.ParentHash = parent;
        if (store.AppendEvent("memory", ev)) return;
        auto last = store.LastEvent("memory", id);
        if (!last || !last->Found) return;
        parent = last->Header.Hash;
      }
      if (i == kArtifacts - 1) last_hash = parent;
    }
    ok = store.FlushRecords() == torvelin::base::Error();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

double Run(const std::vector<std::string>& args, std::string* out) {
  torvelin::cli::AdapterBuilders none;
  auto program = torvelin::cli::NewProgram(none);
  std::istringstream in;
  std::ostringstream o, e;
  auto t0 = std::chrono::steady_clock::now();
  int code = torvelin::cli::Main(*program->Root, args, in, o, e);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *out = o.str() + e.str();
  return code == 0 ? secs : -1;
}

void BM_EventTagAdd(benchmark::State& state) {
  Fixture& f = F();
  if (!f.ok) return state.SkipWithError("fixture failed");
  int n = 0;
  for (auto _ : state) {
    std::string out;
    double secs = Run(
        {"event", "tag", "add", f.last_hash, "t" + std::to_string(++n), "--store", f.root}, &out);
    if (secs < 0) return state.SkipWithError(out.c_str());
    state.SetIterationTime(secs);
  }
}
BENCHMARK(BM_EventTagAdd)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ListSourceAgent(benchmark::State& state) {
  Fixture& f = F();
  if (!f.ok) return state.SkipWithError("fixture failed");
  for (auto _ : state) {
    std::string out;
    double secs = Run({"list", "--source-agent", "codex", "--store", f.root}, &out);
    if (secs < 0) return state.SkipWithError(out.c_str());
    state.SetIterationTime(secs);
  }
}
BENCHMARK(BM_ListSourceAgent)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// What every command that initialises the store pays first (Init checks the whole store tree):
// `orphans list` on a store without orphan records.
void BM_StoreInit(benchmark::State& state) {
  Fixture& f = F();
  if (!f.ok) return state.SkipWithError("fixture failed");
  for (auto _ : state) {
    std::string out;
    double secs = Run({"orphans", "list", "--store", f.root}, &out);
    if (secs < 0) return state.SkipWithError(out.c_str());
    state.SetIterationTime(secs);
  }
}
BENCHMARK(BM_StoreInit)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Anchor(benchmark::State& state) {
  Fixture& f = F();
  if (!f.ok) return state.SkipWithError("fixture failed");
  const bool grep = state.range(0) == 0;
  state.SetLabel(grep ? "cat | grep -c" : "head -qn1 | jq");
  const std::string logs = "'" + f.root + "'/events/memories/";
  const std::string cmd =
      grep ? "cd " + logs + " && cat *.jsonl | grep -c " + f.last_hash + " >/dev/null"
           : "cd " + logs + " && head -qn1 *.jsonl | jq -r .provenance.sourceAgent >/dev/null";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("anchor command failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_Anchor)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
