// The conflict detail of a conversation whose log is large: TORVELIN_BENCH_LOG_MIB (default 200)
// MiB of delta events after one full state, the conflict's two heads the last two deltas (one of
// Claude Code, one of Codex). GET /api/conflicts/{id} through its accessor in-process:
//   - BM_ConflictDetail: the record, the analysis of heads A and B (one forward pass over the log
//     that stops at them) and the answer encoded; the label has the process' peak resident set
//     (VmHWM) and what the request added to it, next to the log's size;
//   - BM_Anchor: `cat` of the log into `sha256sum` (every byte read once).
// Targets (as ratios: the machine is shared): the detail within 3x the anchor; the peak resident
// set below twice the log's size (the request itself adds a few MiB: the heads, not the log).
// Reports only; run by hand: build/<dir>/bench/conflicts_web_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_util.h"
#include "internal/base/json.h"
#include "internal/conflicts/conflicts.h"
#include "internal/daemon/conflicts_web.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace {

namespace tcf = torvelin::tcf;
namespace base = torvelin::base;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

struct Fixture {
  torvelin::bench::Scratch Dir;
  std::string Root, ID, LogPath;
  std::unique_ptr<tcf::Store> Store;
  std::unique_ptr<torvelin::conflicts::Store> Records;
  torvelin::daemon::WebAPIDeps Deps;
  int64_t LogBytes = 0;
  bool Ok = false;

  Fixture() {
    Root = Dir.path() + "/store";
    Store = std::make_unique<tcf::Store>(Root);
    Records = std::make_unique<torvelin::conflicts::Store>(Dir.path() + "/conflicts");
    if (Dir.path().empty() || Store->Init()) return;
    ::mkdir((Root + "/tcf/conversations").c_str(), 0700);
    ::mkdir((Root + "/events/conversations").c_str(), 0700);
    ID = tcf::NewID();
    tcf::Artifact a = torvelin::bench::FixtureRecord(tcf::kKindConversation, ID);
    LogPath = Root + "/" + tcf::EventsRel(tcf::kKindConversation, ID);
    std::ofstream log(LogPath, std::ios::binary);
    const int64_t want = int64_t(EnvInt("TORVELIN_BENCH_LOG_MIB", 200)) << 20;
    std::string parent;
    tcf::Event heads[2];
    // Deltas until the log has its size, then head A's and head B's.
    for (int i = 0;; ++i) {
      const bool last_two = LogBytes >= want && i > 0;
      tcf::Event ev;
      ev.EventID = tcf::NewID();
      ev.ArtifactID = ID;
      ev.Type = i == 0 ? tcf::kEventTypeCreate : tcf::kEventTypeUpdate;
      ev.Timestamp = base::Time::Unix(1700000000 + i, 0);
      const bool codex = last_two && heads[0].EventID.size() > 0;
      ev.Provenance = {"device-1", codex ? "codex" : "claude-code", "1", "1", ""};
      tcf::ConversationPayload p;
      p.Format = i == 0 ? tcf::kFormatConversationV1 : tcf::kFormatConversationDeltaV1;
      for (int t = 0; t < 4; ++t) {
        tcf::ConversationEvent turn = torvelin::bench::ConversationTurn(i * 4 + t);
        turn.Content[0].Text += std::string(4000, 'x');
        p.Events.push_back(std::move(turn));
      }
      ev.Payload = *tcf::EncodePayload(p);
      ev.ParentHash = parent;
      auto hash = tcf::ComputeHash(ev);
      auto line = hash ? (ev.Hash = *hash, tcf::MarshalEvent(ev)) : base::Result<std::string>{};
      if (!line) return;
      log << *line << '\n';
      LogBytes += static_cast<int64_t>(line->size()) + 1;
      parent = ev.Hash;
      a.EventCount++;
      if (last_two) {
        heads[codex ? 1 : 0] = ev;
        if (codex) break;
      }
    }
    log.close();
    a.HeadEventHash = parent;
    a.BranchHeads["main"] = parent;
    auto record = base::EncodeJson(a, {.Indent = true});
    if (!record ||
        !torvelin::bench::WritePlain(Root + "/" + tcf::ArtifactRel(a.Kind, ID), *record)) {
      return;
    }
    torvelin::conflicts::Conflict c{ID,
                                    tcf::kKindConversation,
                                    {torvelin::conflicts::HeadFromEvent(heads[0]),
                                     torvelin::conflicts::HeadFromEvent(heads[1])},
                                    false};
    if (Records->Record(c)) return;
    Deps.Store = Store.get();
    Deps.Conflicts = Records.get();
    Ok = true;
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_ConflictDetail(benchmark::State& state) {
  Fixture& f = F();
  if (!f.Ok) return state.SkipWithError("fixture failed");
  torvelin::daemon::ConflictsWebAccessor acc(f.Deps);
  double added = 0, peak = 0;
  size_t answer = 0;
  std::string summary;
  for (auto _ : state) {
    torvelin::bench::ResetPeakRSS();
    const double before = torvelin::bench::StatusMiB("VmRSS");
    auto t0 = std::chrono::steady_clock::now();
    auto detail = acc.Get(f.ID);
    if (!detail || !detail->Analysis) return state.SkipWithError("no analysis");
    torvelin::web::api::ConflictDetailResponse out;
    static_cast<torvelin::conflicts::Conflict&>(out) = detail->Record;
    for (auto& h : out.Heads) h.FullPayload = {};  // as the handler sends them
    out.Analysis = detail->Analysis;
    auto json = base::EncodeJson(out);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!json) return state.SkipWithError("encode failed");
    answer = json->size();
    summary = detail->Analysis->Summary;
    added = std::max(added, torvelin::bench::PeakRSSMiB() - before);
    peak = std::max(peak, torvelin::bench::PeakRSSMiB());
  }
  state.SetLabel(
      fmt::format("log {:.0f} MiB; peak RSS {:.1f} MiB (+{:.1f} MiB); answer {} bytes; {}",
                  double(f.LogBytes) / (1 << 20), peak, added, answer, summary));
}
BENCHMARK(BM_ConflictDetail)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Anchor(benchmark::State& state) {
  Fixture& f = F();
  if (!f.Ok) return state.SkipWithError("fixture failed");
  state.SetLabel("cat log | sha256sum");
  const std::string cmd = "cat '" + f.LogPath + "' | sha256sum >/dev/null";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("anchor command failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_Anchor)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
