// `rules apply --retroactive --dry-run` over a store of 10,000 artifacts (5,000 skills and 5,000
// memories, three events each) with one rule that assigns a tag to skills: every record is listed
// and every artifact's history read for its origin, then evaluated. Run in-process through the
// program's command tree, next to an anchor over the same log files in the same run:
//   - BM_Anchor: `cat events/*/*.jsonl | jq -c .provenance`, every event parsed once.
// Reports only; run by hand: build/<dir>/bench/rules_apply_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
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
  std::string rules;
  bool ok = false;

  Fixture() {
    root = scratch.path() + "/store";
    rules = scratch.path() + "/rules.toml";
    std::ofstream(rules) << "[[sync.rules]]\nname = \"skills-alpha\"\n[sync.rules.match]\n"
                            "type = [\"skill\"]\n[sync.rules.assign]\ntags = [\"team/alpha\"]\n";
    Store store(root);
    if (store.Init()) return;
    for (int i = 0; i < kArtifacts; ++i) {
      const std::string kind = i % 2 == 0 ? "skill" : "memory";
      const std::string id = fmt::format("01954a00-0000-7000-8000-{:012x}", i + 1);
      torvelin::tcf::Artifact a = torvelin::bench::FixtureRecord(kind, id);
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
        if (store.AppendEvent(kind, ev)) return;
        auto last = store.LastEvent(kind, id);
        if (!last || !last->Found) return;
        parent = last->Header.Hash;
      }
    }
    ok = store.FlushRecords() == torvelin::base::Error();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_RulesApplyDryRun(benchmark::State& state) {
  Fixture& f = F();
  if (!f.ok) return state.SkipWithError("fixture failed");
  for (auto _ : state) {
    torvelin::cli::AdapterBuilders none;
    auto program = torvelin::cli::NewProgram(none);
    std::istringstream in;
    std::ostringstream out, err;
    auto t0 = std::chrono::steady_clock::now();
    int code = torvelin::cli::Main(*program->Root,
                                   {"rules", "apply", "--retroactive", "--dry-run", "--store",
                                    f.root, "--rules-file", f.rules},
                                   in, out, err);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (code != 0) return state.SkipWithError(err.str().c_str());
    if (out.str().find("would apply changes to 5000 artifact(s)") != 0) {
      return state.SkipWithError("unexpected report");
    }
  }
}
BENCHMARK(BM_RulesApplyDryRun)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Anchor(benchmark::State& state) {
  Fixture& f = F();
  if (!f.ok) return state.SkipWithError("fixture failed");
  state.SetLabel("cat | jq -c .provenance");
  const std::string cmd =
      "cd '" + f.root + "'/events && cat */*.jsonl | jq -c .provenance >/dev/null";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("anchor command failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_Anchor)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
