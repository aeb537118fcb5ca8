// The durable outbox, beside its floor from the same run:
//   - a bare atomic write of one entry-sized file (write, fsync, rename, folder fsync);
//   - live appends (Begin, entry write, Complete: the floor plus two marker slot writes) and
//     retained appends that replace their slot's entry, at 0, 5,000 and 25,000 pending entries;
//   - Init over 25,000 entries (every entry read) and PendingSnapshot over them (every name
//     examined, the oldest read).
// Reports only; run by hand: build/<dir>/bench/outbox_bench

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <string>

#include "bench/bench_util.h"
#include "internal/base/json_record.h"
#include "internal/remote/outbound/outbox.h"

namespace {

using namespace torvelin;                    // NOLINT
using namespace torvelin::remote::outbound;  // NOLINT
using torvelin::bench::RunPlainReplaceAnchor;
using torvelin::bench::Scratch;
using torvelin::bench::WritePlain;

plugin::proto::RemoteEvent Event(const std::string& id, bool retained, int artifact = 0) {
  plugin::proto::RemoteEvent ev;
  ev.NamespaceID = "ns-1";
  ev.ArtifactID = "artifact-" + std::to_string(artifact);
  ev.EventID = id;
  ev.EventHash = std::string(64, 'a');
  ev.ParentHash = std::string(64, 'b');
  ev.Kind = "memory";
  ev.EventType = "update";
  ev.TS = base::Time::Unix(1704067200, 0);
  ev.Bytes.Bytes = R"({"ct":")" + std::string(512, 'x') + R"("})";
  ev.Origin = "device-1";
  ev.Lane = retained ? "retained" : "live";
  return ev;
}

// n pending entries written plainly, as an earlier run left them; half of them retained, each in
// a slot of its own.
void Fill(const std::string& root, int n) {
  ::mkdir(root.c_str(), 0700);
  for (int i = 0; i < n; ++i) {
    plugin::proto::RemoteEvent ev = Event("fill-" + std::to_string(i), i % 2 == 0, i + 1);
    OutboxEntry entry{2, static_cast<uint64_t>(i), base::Time::Unix(1704067200, 0), ev,
                      IntentForEvent(ev)};
    const std::string name = OutboxFileName(static_cast<uint64_t>(i), ev.EventID);
    WritePlain(root + "/" + name, *base::EncodeJson(entry));
  }
}

std::string EntryBytes() {
  plugin::proto::RemoteEvent ev = Event("anchor", false);
  return *base::EncodeJson(OutboxEntry{2, 0, base::Time::Unix(1704067200, 0), ev, {}});
}

// Points box at an outbox in dir holding `pending` live entries, with caps no run reaches.
void FillBox(Outbox& box, const Scratch& dir, int64_t pending) {
  box.Root = dir.path() + "/outbox";
  box.MaxEntries = 1000000;
  box.MaxPendingBytes = int64_t{1} << 40;
  Fill(box.Root, static_cast<int>(pending));
}

void BM_AnchorAtomicWrite(benchmark::State& state) { RunPlainReplaceAnchor(state, EntryBytes()); }
BENCHMARK(BM_AnchorAtomicWrite)->UseRealTime();

void BM_LiveAppend(benchmark::State& state) {
  Scratch dir;
  Outbox box;
  FillBox(box, dir, state.range(0));
  if (box.Init()) state.SkipWithError("init failed");
  int i = 0;
  for (auto _ : state) {
    const std::string id = "live-" + std::to_string(i++);
    if (box.Append(Event(id, false))) state.SkipWithError("append failed");
    state.PauseTiming();
    if (box.Remove(id)) state.SkipWithError("remove failed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LiveAppend)->Arg(0)->Arg(5000)->Arg(25000)->UseRealTime();

// Each append replaces the slot's entry the one before wrote.
void BM_RetainedAppend(benchmark::State& state) {
  Scratch dir;
  Outbox box;
  FillBox(box, dir, state.range(0));
  if (box.Init() || box.Append(Event("retained-start", true))) state.SkipWithError("init failed");
  int i = 0;
  for (auto _ : state) {
    if (box.Append(Event("retained-" + std::to_string(i++), true))) {
      state.SkipWithError("append failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RetainedAppend)->Arg(0)->Arg(5000)->Arg(25000)->UseRealTime();

void BM_Init(benchmark::State& state) {
  Scratch dir;
  const std::string root = dir.path() + "/outbox";
  Fill(root, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Outbox box;
    box.Root = root;
    if (box.Init()) state.SkipWithError("init failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Init)->Arg(25000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PendingSnapshot(benchmark::State& state) {
  Scratch dir;
  Outbox box;
  box.Root = dir.path() + "/outbox";
  Fill(box.Root, static_cast<int>(state.range(0)));
  if (box.Init()) state.SkipWithError("init failed");
  const base::Time now = base::Time::Unix(1704067300, 0);
  for (auto _ : state) {
    auto snap = box.PendingSnapshot(now);
    if (!snap || snap->Count != static_cast<uint64_t>(state.range(0))) {
      state.SkipWithError("snapshot failed");
    }
  }
}
BENCHMARK(BM_PendingSnapshot)->Arg(25000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
