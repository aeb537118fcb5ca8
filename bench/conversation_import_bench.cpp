// Importing a 100,000-turn conversation through the canonical conversation import:
//   - BM_ImportFull: the first import of the session (a new artifact, one full state);
//   - BM_ImportDelta/0: the session grew by two turns while the last event is the full state
//     (decided from the last event: the canonical events are a prefix);
//   - BM_ImportDelta/1: the same while the last event is a delta of the same agent (the delta's
//     events are found in the session);
//   - BM_ImportDelta/2: the session is unchanged (no newer turns: nothing appended).
// Each reports the peak resident set of the import itself (VmHWM reset before it through
// /proc/self/clear_refs; counter peak_rss_MiB) next to the resident set before it (rss_MiB).
// The parse callback hands over prepared events, so the figures are the import's, not a parser's.
// Reports only; nothing here passes or fails.

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/adapter/conversation_import.h"
#include "internal/adapter/provenance.h"
#include "internal/base/context.h"
#include "internal/tcf/core/store.h"

namespace {

using torvelin::bench::ResetPeakRSS;
using torvelin::bench::StatusMiB;

namespace adapter = torvelin::adapter;
namespace tcf = torvelin::tcf;
using torvelin::base::Time;

constexpr int kTurns = 100000;

tcf::ConversationEvent Turn(int i) { return torvelin::bench::ConversationTurn(i); }

std::vector<tcf::ConversationEvent> Conversation(int turns) {
  std::vector<tcf::ConversationEvent> out;
  out.reserve(turns);
  for (int i = 0; i < turns; ++i) out.push_back(Turn(i));
  return out;
}

adapter::ProvenanceArgs Prov() {
  adapter::ProvenanceArgs prov;
  prov.DeviceID = "device-1";
  prov.AgentName = "claude-code";
  prov.AdapterVersion = "0.14.2";
  prov.InferScope = [](const std::string&) { return std::string(tcf::kScopeGlobal); };
  return prov;
}

// A store in a scratch folder and the session file the imports read.
struct Fixture {
  torvelin::bench::Scratch dir;
  std::unique_ptr<tcf::Store> store;
  std::string path;
  bool ok = false;

  Fixture() {
    store = std::make_unique<tcf::Store>(dir.path() + "/store");
    path = dir.path() + "/session.jsonl";
    ok = !dir.path().empty() && !store->Init() && torvelin::bench::WritePlain(path, "{}\n");
  }

  bool Import(const std::vector<tcf::ConversationEvent>& events) {
    auto ids = adapter::ImportCanonicalConversation(
        torvelin::base::Background(), *store, path,
        [&events](std::string_view) -> torvelin::base::Result<std::vector<tcf::ConversationEvent>> {
          return events;
        },
        Prov());
    return ids.has_value() && ids->size() == 1;
  }
};

void Measure(benchmark::State& state, Fixture& f, const std::vector<tcf::ConversationEvent>& events,
             double& rss, double& peak) {
  rss = StatusMiB("VmRSS");
  ResetPeakRSS();
  state.ResumeTiming();
  const bool ok = f.Import(events);
  state.PauseTiming();
  peak = std::max(peak, StatusMiB("VmHWM"));
  if (!ok) state.SkipWithError("import failed");
}

void BM_ImportFull(benchmark::State& state) {
  const auto events = Conversation(kTurns);
  double rss = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      Fixture f;
      if (!f.ok) state.SkipWithError("setup failed");
      Measure(state, f, events, rss, peak);
    }
    state.ResumeTiming();
  }
  state.counters["rss_MiB"] = rss;
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_ImportFull)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportDelta(benchmark::State& state) {
  const auto base = Conversation(kTurns);
  const auto plus2 = Conversation(kTurns + 2);
  const auto plus4 = Conversation(kTurns + 4);
  double rss = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      Fixture f;
      bool ok = f.ok && f.Import(base);
      const std::vector<tcf::ConversationEvent>* next = &plus2;
      if (state.range(0) == 1) {
        ok = ok && f.Import(plus2);
        next = &plus4;
      } else if (state.range(0) == 2) {
        next = &base;
      }
      if (!ok) state.SkipWithError("setup failed");
      Measure(state, f, *next, rss, peak);
    }
    state.ResumeTiming();
  }
  state.counters["rss_MiB"] = rss;
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_ImportDelta)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
