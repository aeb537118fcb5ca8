// Forwarding of committed events in signed mode (version 2 envelopes for a two-device roster),
// each beside the bare seal of the same bytes from the same run:
//   - a conversation of 10,000 turns whose newest event adds one turn: the live delta and the
//     retained full state (materialized from the store), against SealEnvelopeV2 of those two
//     events alone;
//   - a memory with 10 and with 100,000 events: only the head is sealed, so the two should cost
//     the same, against the bare seal of that head;
//   - the republish sweep over 10,000 memories updated within the day, every head unsent (256
//     forwarded per sweep), against the bare seals of the 256 heads it forwards and the sweep's
//     reads alone (every record listed, every last event read).
// Ratios between these are the figures to read; the machine is shared.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/json.h"
#include "internal/remote/bridge/forward.h"
#include "internal/remote/bridge/forward_test_util.h"
#include "internal/remote/bridge/recording_publisher.h"
#include "internal/remote/bridge/retained_state.h"
#include "internal/remote/wire/envelope_test_util.h"
#include "internal/remote/wire/envelope_v2.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace {

namespace base = torvelin::base;
namespace wire = torvelin::remote::wire;
namespace bridge = torvelin::remote::bridge;
namespace tcf = torvelin::tcf;
using torvelin::bench::Scratch;
using torvelin::bench::WritePlain;

constexpr char kLocal[] = "0190a5c4-7d2e-7b3a-9c1d-0000000000a1";
constexpr char kPeer[] = "0190a5c4-7d2e-7b3a-9c1d-0000000000a2";

const wire::testutil::Account& TheAccount() {
  static const wire::testutil::Account a = wire::testutil::NewAccount({kLocal, kPeer});
  return a;
}

// A store, the engine's side over it with every provider in place, and a forwarding.
struct World {
  explicit World(const std::string& root)
      : store(root), engine(&store), keys(TheAccount().Sender()), publisher(false) {
    (void)store.Init();
    rosters.Set("account", bridge::testutil::AccountSnapshot(TheAccount()));
    engine.SetPublisher(&publisher);
    engine.SetRosters(&rosters);
    engine.SetIdentity(&keys);
    engine.SetLocalDeviceID(kLocal);
    resolver.Set(bridge::testutil::AccountRecipients(TheAccount()));
    engine.SetResolver(&resolver);
    Restart();
  }
  // Empty head marks: every head counts as unsent.
  void Restart() {
    heads = std::make_unique<bridge::RemoteHeads>(
        bridge::RemoteHeads::Config{&clock, nullptr, nullptr}, bridge::RepublishedHeadIndex{});
    bridge::ForwarderConfig cfg;
    cfg.Store = &store;
    cfg.RequireEnvelopeV2 = true;
    cfg.Heads = heads.get();
    cfg.Engine = &engine;
    forwarder = std::make_unique<bridge::Forwarder>(std::move(cfg));
  }

  tcf::Store store;
  bridge::testutil::FakeForwardEngine engine;
  bridge::testutil::FakeRosters rosters;
  bridge::testutil::FakeKeys keys;
  bridge::testutil::FakeResolver resolver;
  bridge::testutil::RecordingPublisher publisher;
  base::FakeClock clock{base::Time::Unix(1700000000 + 3600, 0)};
  std::unique_ptr<bridge::RemoteHeads> heads;
  std::unique_ptr<bridge::Forwarder> forwarder;
};

// The bare seal of event: the header forwarding builds, then SealEnvelopeV2.
size_t BareSeal(const tcf::Event& event, std::string_view lane, uint64_t sequence) {
  const auto& a = TheAccount();
  wire::EventHeaderV2 h = wire::NewEventHeaderV2(tcf::kKindMemory, "", event.EventID, lane,
                                                 sequence, event, a.Roster, a.Barrier);
  h.TreeHeadDigest = a.TreeHead;
  auto sealed =
      wire::SealEnvelopeV2(tcf::kScopeGlobal, nullptr, nullptr, event, h, a.Roster, a.Sender());
  return sealed ? sealed->size() : 0;
}

tcf::Event NewEvent(const std::string& id, int64_t at, std::string type, base::RawJSON payload,
                    std::string parent) {
  tcf::Event ev;
  ev.EventID = tcf::NewID();
  ev.ArtifactID = id;
  ev.Type = std::move(type);
  ev.Timestamp = base::Time::Unix(at, 0);
  ev.Provenance = {kLocal, "claude-code", "1.2.3", "0.1.0", ""};
  ev.Payload = std::move(payload);
  ev.ParentHash = std::move(parent);
  ev.Hash = tcf::ComputeHash(ev).value_or("");
  return ev;
}

// A memory of n events written as the store writes it; its ID.
std::string WriteMemory(const std::string& root, int64_t i, int n, size_t payload_bytes) {
  tcf::Artifact a = torvelin::bench::FixtureRecord(tcf::kKindMemory, tcf::NewID());
  a.CreatedAt = a.UpdatedAt = base::Time::Unix(1700000000 + i, 0);
  std::string log, parent;
  for (int k = 0; k < n; ++k) {
    auto payload = tcf::EncodePayload(tcf::MemoryPayload{
        "markdown", std::string(payload_bytes, 'x') + " version " + std::to_string(k)});
    tcf::Event ev = NewEvent(a.ArtifactID, 1700000000 + i, k == 0 ? "create" : "update",
                             payload.value_or(base::RawJSON{}), parent);
    parent = ev.Hash;
    log += tcf::MarshalEvent(ev).value_or("") + "\n";
  }
  a.HeadEventHash = parent;
  a.EventCount = static_cast<uint64_t>(n);
  auto record = base::EncodeJson(a, {.Indent = true});
  if (!record ||
      !WritePlain(root + "/" + tcf::ArtifactRel(tcf::kKindMemory, a.ArtifactID), *record) ||
      !WritePlain(root + "/" + tcf::EventsRel(tcf::kKindMemory, a.ArtifactID), log)) {
    return "";
  }
  return a.ArtifactID;
}

// A conversation of 10,000 turns: a create holding 9,999 and an update adding one; the update
// (its head), or nullopt when the store refused an event.
std::optional<tcf::Event> WriteConversation(tcf::Store& store, const std::string& id) {
  if (store.WriteArtifact(torvelin::bench::FixtureRecord(tcf::kKindConversation, id))) {
    return std::nullopt;
  }
  tcf::ConversationPayload full{"tcf.conversation.v1", "", {}, {}};
  for (int i = 0; i < 9999; ++i) full.Events.push_back(torvelin::bench::ConversationTurn(i));
  tcf::ConversationPayload delta{"tcf.conversation.delta.v1", "", {}, {}};
  delta.Events.push_back(torvelin::bench::ConversationTurn(9999));
  const tcf::Event create =
      NewEvent(id, 1700000001, "create", tcf::EncodePayload(full).value_or(base::RawJSON{}), "");
  tcf::Event update = NewEvent(id, 1700000002, "update",
                               tcf::EncodePayload(delta).value_or(base::RawJSON{}), create.Hash);
  if (store.AppendEvent(tcf::kKindConversation, create) ||
      store.AppendEvent(tcf::kKindConversation, update)) {
    return std::nullopt;
  }
  return update;
}

void BM_ForwardConversation10kTurns(benchmark::State& state) {
  Scratch dir;
  World w(dir.path() + "/store");
  const std::string id = tcf::NewID();
  if (!WriteConversation(w.store, id)) {
    state.SkipWithError("fixture");
    return;
  }
  for (auto _ : state) {
    w.Restart();
    w.publisher.Clear();
    if (!w.forwarder->ForwardCommitted(id) || w.publisher.Count() != 2) {
      state.SkipWithError("not forwarded");
      return;
    }
  }
  const auto sizes = w.publisher.Sizes();
  state.SetLabel("live " + std::to_string(sizes[0]) + " B, retained " + std::to_string(sizes[1]) +
                 " B");
}

void BM_BareSealConversation10kTurns(benchmark::State& state) {
  Scratch dir;
  tcf::Store store(dir.path() + "/store");
  (void)store.Init();
  const std::string id = tcf::NewID();
  const std::optional<tcf::Event> head = WriteConversation(store, id);
  if (!head) {
    state.SkipWithError("fixture");
    return;
  }
  const tcf::Event& update = *head;
  auto record = store.ReadArtifact(tcf::kKindConversation, id);
  auto retained = record
                      ? bridge::RetainedConversationEvent(store, *record, update)
                      : base::Result<bridge::RetainedConversation>(std::unexpected(record.error()));
  if (!retained || !retained->OK) {
    state.SkipWithError("fixture");
    return;
  }
  size_t live = 0, kept = 0;
  for (auto _ : state) {
    live = BareSeal(update, wire::kLaneLive, 2);
    kept = BareSeal(retained->Event, wire::kLaneRetained, 2);
  }
  state.SetLabel("live " + std::to_string(live) + " B, retained " + std::to_string(kept) + " B");
}

void BM_ForwardMemory(benchmark::State& state) {
  Scratch dir;
  World w(dir.path() + "/store");
  const std::string id = WriteMemory(w.store.Root(), 0, static_cast<int>(state.range(0)), 400);
  for (auto _ : state) {
    w.publisher.Clear();
    if (!w.forwarder->ForwardCommitted(id)) {
      state.SkipWithError("not forwarded");
      return;
    }
  }
  state.SetLabel(std::to_string(state.range(0)) + " events");
}

void BM_BareSealMemoryHead(benchmark::State& state) {
  Scratch dir;
  tcf::Store store(dir.path() + "/store");
  (void)store.Init();
  const std::string id = WriteMemory(store.Root(), 0, 10, 400);
  auto last = store.LastEvent(tcf::kKindMemory, id);
  if (!last || !last->Found) {
    state.SkipWithError("fixture");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(BareSeal(last->Header, wire::kLaneLive, 10));
}

constexpr int kSweepArtifacts = 10000;

// The store of the sweep: kSweepArtifacts memories of one event each, made within the hour.
const std::string& SweepStore() {
  static Scratch dir;
  static const std::string root = [] {
    const std::string r = dir.path() + "/sweep-store";
    tcf::Store s(r);
    (void)s.Init();
    for (int i = 0; i < kSweepArtifacts; ++i) (void)WriteMemory(r, i % 600, 1, 400);
    return r;
  }();
  return root;
}

void BM_RepublishSweep10kArtifacts(benchmark::State& state) {
  World w(SweepStore());
  int count = 0;
  for (auto _ : state) {
    w.Restart();
    auto out = w.forwarder->RepublishLocalRemoteHeads(base::Background(), w.clock);
    count = out.Count;
    if (out.Err || count != 256) {
      state.SkipWithError("sweep");
      return;
    }
  }
  state.SetLabel(std::to_string(kSweepArtifacts) + " artifacts, " + std::to_string(count) +
                 " forwarded");
}

void BM_BareSeal256Heads(benchmark::State& state) {
  tcf::Store store(SweepStore());
  std::vector<tcf::Event> heads;
  auto listed = store.ListArtifacts(tcf::kKindMemory);
  if (!listed) {
    state.SkipWithError("fixture");
    return;
  }
  for (const tcf::Artifact& a : *listed) {
    if (heads.size() == 256) break;
    if (auto last = store.LastEvent(tcf::kKindMemory, a.ArtifactID); last && last->Found) {
      heads.push_back(last->Header);
    }
  }
  for (auto _ : state) {
    for (const tcf::Event& ev : heads) benchmark::DoNotOptimize(BareSeal(ev, wire::kLaneLive, 1));
  }
}

// The sweep's reads alone: the listing of every kind and each memory's last event.
void BM_ListAndReadHeads10k(benchmark::State& state) {
  tcf::Store store(SweepStore());
  size_t n = 0;
  for (auto _ : state) {
    n = 0;
    for (std::string_view kind : tcf::kAllKinds) {
      auto listed = store.ListArtifacts(kind);
      if (!listed) continue;
      for (const tcf::Artifact& a : *listed) {
        if (auto last = store.LastEvent(kind, a.ArtifactID); last && last->Found) ++n;
      }
    }
  }
  state.SetLabel(std::to_string(n) + " heads read");
}

BENCHMARK(BM_ForwardConversation10kTurns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSealConversation10kTurns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardMemory)->Arg(10)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSealMemoryHead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RepublishSweep10kArtifacts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSeal256Heads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAndReadHeads10k)->Unit(benchmark::kMillisecond);

}  // namespace
