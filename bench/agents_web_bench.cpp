// The agents endpoints and the conversation search over a store of 10,000 artifacts: 8,000
// memories (half under Codex's root, half under Claude Code's, a fifth of Claude Code's copied
// into Codex) and 2,000 conversations, of which the 50 newest have a first event line of about
// 20 MiB (one full payload of long turns):
//   - BM_Agents/list: GET /api/agents (every record read once per adapter);
//   - BM_Agents/detail: GET /api/agents/codex (the records twice, then the newest logs);
//   - BM_Agents/search: GET /api/conversations?q=word (up to 500 first lines decoded);
// each through its accessor in-process, with the peak resident set it added (VmHWM after a
// reset) in the label; next to anchors over the same files in the same run:
//   - BM_Anchor/records: `cat` of every record file, twice (what the listing must read);
//   - BM_Anchor/first-lines: `head -qn1` of every conversation log into `sha256sum` (every first
//     line read and hashed once).
// Sizes: TORVELIN_BENCH_BIG (default 50) large first lines of TORVELIN_BENCH_BIG_MIB (20) MiB.
// Targets (as ratios: the machine is shared): the listing within 2x the records anchor, the
// detail within 5x it, the search within 3x the first-lines anchor; the peak added resident set
// under 8 MiB for the listing, under 64 MiB for the detail and under four times the largest first
// line for the search.
// Reports only; run by hand: build/<dir>/bench/agents_web_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/bench_util.h"
#include "internal/base/json.h"
#include "internal/daemon/agents_web.h"
#include "internal/daemon/conversations_web.h"
#include "internal/daemon/fake_adapter_test_util.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace {

namespace tcf = torvelin::tcf;
namespace base = torvelin::base;
using torvelin::bench::WritePlain;

constexpr int kMemories = 8000;
constexpr int kConversations = 2000;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

class KindsAdapter : public torvelin::daemon::testutil::DiscoveringAdapter {
 public:
  using DiscoveringAdapter::DiscoveringAdapter;
  torvelin::adapter::Capabilities Capabilities() const override {
    torvelin::adapter::Capabilities c = DiscoveringAdapter::Capabilities();
    c.Artifacts = {true, true, true, true};
    return c;
  }
};

std::shared_ptr<KindsAdapter> Agent(const std::string& name, const std::string& root) {
  torvelin::adapter::Discovery d;
  d.Installed = true;
  d.GlobalRoots = {root};
  return std::make_shared<KindsAdapter>(name, d);
}

// One event line of a log after parent, hashed as the store hashes it; "" on failure.
std::string Line(tcf::Event& ev, const std::string& parent) {
  ev.ParentHash = parent;
  auto hash = tcf::ComputeHash(ev);
  if (!hash) return "";
  ev.Hash = *hash;
  auto line = tcf::MarshalEvent(ev);
  return line ? *line + "\n" : "";
}

struct Fixture {
  torvelin::bench::Scratch Dir;
  std::string Root;
  std::unique_ptr<tcf::Store> Store;
  torvelin::daemon::WebAPIDeps Deps;
  bool Ok = false;

  Fixture() {
    Root = Dir.path() + "/store";
    Store = std::make_unique<tcf::Store>(Root);
    if (Dir.path().empty() || Store->Init()) return;
    ::mkdir((Root + "/tcf/conversations").c_str(), 0700);
    ::mkdir((Root + "/events/memories").c_str(), 0700);
    ::mkdir((Root + "/events/conversations").c_str(), 0700);
    const std::string home = "/home/a";
    const int big = EnvInt("TORVELIN_BENCH_BIG", 50);
    const size_t big_bytes = size_t(EnvInt("TORVELIN_BENCH_BIG_MIB", 20)) << 20;
    for (int i = 0; i < kMemories + kConversations; ++i) {
      const bool conv = i >= kMemories;
      const std::string kind = conv ? tcf::kKindConversation : tcf::kKindMemory;
      tcf::Artifact a = torvelin::bench::FixtureRecord(
          kind, fmt::format("01954a00-0000-7000-8000-{:012x}", i + 1));
      a.CreatedAt = base::Time::Unix(1700000000 + i, 0);
      a.UpdatedAt = a.CreatedAt;
      const bool codex = i % 2 == 0;
      a.SourcePath = fmt::format("{}/{}/{}/{}.{}", home, codex ? ".codex" : ".claude",
                                 conv ? "sessions" : "notes", i, conv ? "jsonl" : "md");
      if (!codex && i % 5 == 1) a.SyncedAgents = {"codex"};
      tcf::Event ev;
      ev.EventID = tcf::NewID();
      ev.ArtifactID = a.ArtifactID;
      ev.Type = tcf::kEventTypeCreate;
      ev.Timestamp = a.CreatedAt;
      ev.Provenance = {"device-1", codex ? "codex" : "claude-code", "1", "1", ""};
      if (conv) {
        tcf::ConversationPayload p;
        p.Format = tcf::kFormatConversationV1;
        const bool large = i >= kMemories + kConversations - big;
        for (int t = 0; t < 6 || (large && p.Events.size() * 4096 < big_bytes); ++t) {
          tcf::ConversationEvent turn = torvelin::bench::ConversationTurn(t);
          if (large) turn.Content[0].Text += std::string(4000, 'x');
          p.Events.push_back(std::move(turn));
        }
        ev.Payload = *tcf::EncodePayload(p);
      } else {
        ev.Payload = *tcf::EncodePayload(tcf::MemoryPayload{"markdown", "# note\n"});
      }
      std::string log = Line(ev, "");
      if (log.empty()) return;
      a.HeadEventHash = ev.Hash;
      a.EventCount = 1;
      auto record = base::EncodeJson(a, {.Indent = true});
      if (!record || !WritePlain(Root + "/" + tcf::ArtifactRel(kind, a.ArtifactID), *record) ||
          !WritePlain(Root + "/" + tcf::EventsRel(kind, a.ArtifactID), log)) {
        return;
      }
    }
    Deps.Store = Store.get();
    Deps.Adapters = {Agent("codex", home + "/.codex"), Agent("claude-code", home + "/.claude")};
    Ok = true;
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Agents(benchmark::State& state) {
  Fixture& f = F();
  if (!f.Ok) return state.SkipWithError("fixture failed");
  torvelin::daemon::AgentsWebAccessor agents(f.Deps);
  torvelin::daemon::ConversationsWebAccessor conversations(f.Deps);
  const int which = static_cast<int>(state.range(0));
  double peak = 0;
  size_t answer_bytes = 0;
  for (auto _ : state) {
    torvelin::bench::ResetPeakRSS();
    const double before = torvelin::bench::StatusMiB("VmRSS");
    auto t0 = std::chrono::steady_clock::now();
    base::Result<std::string> json;
    if (which == 0) {
      json = base::EncodeJson(agents.List());
    } else if (which == 1) {
      json = base::EncodeJson(*agents.Get("codex"));
    } else {
      auto r = conversations.SearchConversations({"word", 0});
      if (!r) return state.SkipWithError(r.error().Message().c_str());
      json = base::EncodeJson(*r);
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!json) return state.SkipWithError("encode failed");
    answer_bytes = json->size();
    peak = std::max(peak, torvelin::bench::PeakRSSMiB() - before);
  }
  state.SetLabel(fmt::format("{}; peak +{:.1f} MiB; answer {} bytes",
                             which == 0   ? "list"
                             : which == 1 ? "detail"
                                          : "search",
                             peak, answer_bytes));
}
BENCHMARK(BM_Agents)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

void BM_Anchor(benchmark::State& state) {
  Fixture& f = F();
  if (!f.Ok) return state.SkipWithError("fixture failed");
  const bool records = state.range(0) == 0;
  state.SetLabel(records ? "cat records x2" : "head -qn1 | sha256sum");
  const std::string q = "'" + f.Root + "'";
  const std::string cmd =
      records ? "for i in 1 2; do find " + q +
                    "/tcf -name '*.json' -print0 | xargs -0 cat; done"
                    " >/dev/null"
              : "cd " + q + "/events/conversations && head -qn1 *.jsonl | sha256sum >/dev/null";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("anchor command failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_Anchor)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
