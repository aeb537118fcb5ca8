// The dashboard's conversation search over a store of TORVELIN_BENCH_CONVERSATIONS (default
// 10,000) conversations of 6-40 ordinary turns, through its accessor in-process, as the daemon
// keeps it (one accessor for the life of the process):
//   - BM_Search/cold: the first query with no hits (every summary of the scan budget built);
//   - BM_Search/none: a query with no hits, later on (the p50 of the iterations is the figure);
//   - BM_Search/few: a query with 3 hits among the newest 400;
//   - BM_Search/list: the first page without a query;
//   - BM_Search/changed: a query with no hits after 10 conversations had one turn appended;
// the p50 of each is its p50_ms counter, and the resident set the index added since the store was
// made is in the label of "none". Anchors in the same run:
//   - BM_Anchor/write-fsync: a 4 KiB file written, flushed and renamed, its folder flushed;
//   - BM_Anchor/cat-records: `cat` of every conversation record file (what one listing reads).
// Target: the p50 of "none" and "few" at most 50 ms at 10,000 conversations; figures beside the
// anchors, as the machine is shared.
// Reports only; run by hand:
//   build/<dir>/bench/conversation_search_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/json.h"
#include "internal/daemon/conversations_web.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace {

namespace tcf = torvelin::tcf;
namespace base = torvelin::base;
using torvelin::bench::WritePlain;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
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

tcf::ConversationPayload Payload(int i, int turns) {
  tcf::ConversationPayload p;
  p.Format = tcf::kFormatConversationV1;
  for (int t = 0; t < turns; ++t) {
    tcf::ConversationEvent turn = torvelin::bench::ConversationTurn(t);
    // Three of the newest 400 hold the word the "few" query looks for.
    if (t == 1 && i % 150 == 7) turn.Content[0].Text += " quixotic";
    turn.Content[0].Text += fmt::format(" (conversation {})", i);
    p.Events.push_back(std::move(turn));
  }
  return p;
}

struct Fixture {
  torvelin::bench::Scratch Dir;
  std::string Root;
  std::unique_ptr<tcf::Store> Store;
  torvelin::daemon::WebAPIDeps Deps;
  std::unique_ptr<torvelin::daemon::ConversationsWebAccessor> Accessor;
  std::vector<tcf::Artifact> Records;
  int Count = 0;
  double RSSBefore = 0;  // MiB, once the fixture is made
  bool Ok = false;

  Fixture() {
    Count = EnvInt("TORVELIN_BENCH_CONVERSATIONS", 10000);
    Root = Dir.path() + "/store";
    Store = std::make_unique<tcf::Store>(Root);
    if (Dir.path().empty() || Store->Init()) return;
    ::mkdir((Root + "/tcf/conversations").c_str(), 0700);
    ::mkdir((Root + "/events/conversations").c_str(), 0700);
    for (int i = 0; i < Count; ++i) {
      tcf::Artifact a = torvelin::bench::FixtureRecord(
          tcf::kKindConversation, fmt::format("01954a00-0000-7000-8000-{:012x}", i + 1));
      a.CreatedAt = base::Time::Unix(1700000000 + i, 0);
      a.UpdatedAt = a.CreatedAt;
      const bool codex = i % 2 == 0;
      a.SourcePath =
          fmt::format("/home/a/{}/{}.jsonl", codex ? ".codex/sessions" : ".claude/projects/p", i);
      tcf::Event ev;
      ev.EventID = tcf::NewID();
      ev.ArtifactID = a.ArtifactID;
      ev.Type = tcf::kEventTypeCreate;
      ev.Timestamp = a.CreatedAt;
      ev.Provenance = {"device-1", codex ? "codex" : "claude-code", "1", "1", ""};
      ev.Payload = *tcf::EncodePayload(Payload(Count - 1 - i, 6 + i % 35));
      std::string log = Line(ev, "");
      if (log.empty()) return;
      a.HeadEventHash = ev.Hash;
      a.EventCount = 1;
      auto record = base::EncodeJson(a, {.Indent = true});
      if (!record ||
          !WritePlain(Root + "/" + tcf::ArtifactRel(tcf::kKindConversation, a.ArtifactID),
                      *record) ||
          !WritePlain(Root + "/" + tcf::EventsRel(tcf::kKindConversation, a.ArtifactID), log)) {
        return;
      }
      if (i >= Count - 10) Records.push_back(a);
    }
    Deps.Store = Store.get();
    Accessor = std::make_unique<torvelin::daemon::ConversationsWebAccessor>(Deps);
    RSSBefore = torvelin::bench::StatusMiB("VmRSS");
    Ok = true;
  }

  // One more turn appended to each of the 10 newest conversations.
  bool Change(int round) {
    for (tcf::Artifact& a : Records) {
      auto head = Store->HeadHash(tcf::kKindConversation, a.ArtifactID);
      if (!head) return false;
      tcf::Event ev;
      ev.EventID = tcf::NewID();
      ev.ArtifactID = a.ArtifactID;
      ev.Type = tcf::kEventTypeUpdate;
      ev.Timestamp = base::Time::Unix(1800000000 + round, 0);
      ev.ParentHash = *head;
      ev.Provenance = {"device-1", "codex", "1", "1", ""};
      ev.Payload = *tcf::EncodePayload(Payload(round, 7));
      if (Store->AppendEvent(tcf::kKindConversation, ev)) return false;
    }
    return true;
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Search(benchmark::State& state) {
  Fixture& f = F();
  if (!f.Ok) return state.SkipWithError("fixture failed");
  const int which = static_cast<int>(state.range(0));
  static const char* const kNames[] = {"cold", "none", "few", "list", "changed"};
  const std::string q = which == 2 ? "quixotic" : which == 3 ? "" : "no such words anywhere";
  int round = 0;
  size_t found = 0;
  int64_t searched = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    if (which == 4 && !f.Change(++round)) return state.SkipWithError("append failed");
    auto t0 = std::chrono::steady_clock::now();
    auto r = f.Accessor->SearchConversations({q, 0});
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    auto json = base::EncodeJson(*r);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(took);
    ms.push_back(took * 1e3);
    if (!json) return state.SkipWithError("encode failed");
    found = r->Conversations.size();
    searched = r->Searched;
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["p50_ms"] = ms[ms.size() / 2];
  std::string label = fmt::format("{}; {} conversations; {} found of {} searched", kNames[which],
                                  f.Count, found, searched);
  if (which == 1) {
    label += fmt::format("; rss +{:.1f} MiB", torvelin::bench::StatusMiB("VmRSS") - f.RSSBefore);
  }
  state.SetLabel(label);
}
BENCHMARK(BM_Search)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->DenseRange(1, 4)->Iterations(15)->UseManualTime()->Unit(
    benchmark::kMillisecond);

void BM_Anchor(benchmark::State& state) {
  Fixture& f = F();
  if (!f.Ok) return state.SkipWithError("fixture failed");
  if (state.range(0) == 0) {
    state.SetLabel("write+fsync 4 KiB");
    torvelin::bench::RunPlainReplaceAnchor(state, std::string(4096, 'x'));
    return;
  }
  state.SetLabel("cat records");
  const std::string cmd =
      "find '" + f.Root + "/tcf/conversations' -name '*.json' -print0 | xargs -0 cat >/dev/null";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("anchor command failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_Anchor)->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Anchor)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
