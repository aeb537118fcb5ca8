// The union of two diverged copies of a conversation (6,000 entries each, 2,000 in common: a
// 10,000-entry union), the per-entry keys it computes, and, beside it from the same run:
//   - the same union with its sort computing both keys afresh for every comparison (what the
//     union avoids by keeping each entry's key);
//   - the program `sha256sum` over the content JSON of both copies (every key hashes exactly these
//     bytes once), repeated in one file to at least 16 MiB so that starting it does not dominate;
//   - a bare std::stable_sort of the 10,000 precomputed keys, the floor of the ordering step.
// Ratios between these are the figures to read; the machine is shared.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/json.h"
#include "internal/remote/bridge/convmerge.h"

namespace {

namespace tcf = torvelin::tcf;
using torvelin::base::Time;
using torvelin::bench::Scratch;
using torvelin::remote::bridge::ConversationEventKey;
using torvelin::remote::bridge::ConversationEventKeys;
using torvelin::remote::bridge::UnionConversationEvents;

constexpr int kCommon = 2000;
constexpr int kEachSide = 6000;

tcf::ConversationEvent Entry(int i, const char* side) {
  tcf::ConversationEvent e;
  e.Type = "turn";
  e.Role = i % 2 == 0 ? "user" : "assistant";
  e.Timestamp = Time::Unix(1704067200 + i, 0);
  e.Content = {tcf::ContentBlock{
      "text",
      std::string(side) + " turn " + std::to_string(i) +
          ": The function returns early when the cache is warm; run the tests again after the "
          "migration finishes and look at the log around the failing request.",
      ""}};
  return e;
}

struct Sides {
  std::vector<tcf::ConversationEvent> local, inbound;
};

// Both copies share their first kCommon entries and then diverge, interleaved in time.
const Sides& Fixture() {
  static const Sides sides = [] {
    Sides s;
    for (int i = 0; i < kCommon; ++i) {
      s.local.push_back(Entry(2 * i, "both"));
      s.inbound.push_back(Entry(2 * i, "both"));
    }
    for (int i = kCommon; i < kEachSide; ++i) {
      s.local.push_back(Entry(2 * i, "local"));
      s.inbound.push_back(Entry(2 * i + 1, "inbound"));
    }
    return s;
  }();
  return sides;
}

void BM_Union(benchmark::State& state) {
  const Sides& s = Fixture();
  size_t n = 0;
  for (auto _ : state) {
    auto out = UnionConversationEvents(s.local, s.inbound);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::to_string(n) + " entries");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Union)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same union with the keys recomputed inside the sort's comparison.
void BM_UnionKeysPerComparison(benchmark::State& state) {
  const Sides& s = Fixture();
  size_t n = 0;
  for (auto _ : state) {
    std::vector<tcf::ConversationEvent> out;
    std::unordered_set<std::string> seen;
    for (const auto* side : {&s.local, &s.inbound}) {
      for (const auto& e : *side) {
        if (seen.insert(ConversationEventKey(e)).second) out.push_back(e);
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      if (!a.Timestamp.Equal(b.Timestamp)) return a.Timestamp.Before(b.Timestamp);
      return ConversationEventKey(a) < ConversationEventKey(b);
    });
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::to_string(n) + " entries");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_UnionKeysPerComparison)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Keys(benchmark::State& state) {
  const Sides& s = Fixture();
  for (auto _ : state) {
    auto keys = ConversationEventKeys(s.local);
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.local.size()));
}
BENCHMARK(BM_Keys)->UseRealTime()->Unit(benchmark::kMillisecond);

// sha256sum over the content JSON of both copies (12,000 entries), repeated to 16 MiB; the
// reported time is scaled to one pass over the two copies.
void BM_AnchorSha256sum(benchmark::State& state) {
  const Sides& s = Fixture();
  std::string once;
  for (const auto* side : {&s.local, &s.inbound}) {
    for (const auto& e : *side) once += *torvelin::base::EncodeJson(e.Content);
  }
  Scratch dir;
  const std::string path = dir.path() + "/content";
  size_t copies = 0;
  {
    std::ofstream f(path, std::ios::binary);
    do {
      f << once;
      ++copies;
    } while (copies * once.size() < (16u << 20));
  }
  state.SetLabel("per pass over " + std::to_string(once.size()) + " bytes (" +
                 std::to_string(copies) + " copies hashed)");
  const std::string cmd = "sha256sum < '" + path + "' > /dev/null";
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("sha256sum failed");
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs / static_cast<double>(copies));
  }
}
BENCHMARK(BM_AnchorSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AnchorSortKeys(benchmark::State& state) {
  const Sides& s = Fixture();
  std::vector<std::string> keys = ConversationEventKeys(s.local);
  auto inbound = ConversationEventKeys(s.inbound);
  keys.insert(keys.end(), inbound.begin() + kCommon, inbound.end());
  std::reverse(keys.begin(), keys.end());
  for (auto _ : state) {
    auto copy = keys;
    std::stable_sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetLabel(std::to_string(keys.size()) + " keys");
}
BENCHMARK(BM_AnchorSortKeys)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
