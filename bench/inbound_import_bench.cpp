// The signed inbound import of 10,000 live deltas into one conversation (version 2 envelopes of a
// two-device roster, each opened, checked against its header and appended), beside the store's
// bare append of the same 10,000 events from the same run. Both report events per second; their
// ratio is the figure to read, the machine is shared. The agents' writes are not part of either.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "internal/remote/bridge/head_key.h"
#include "internal/remote/bridge/inbound_test_util.h"
#include "internal/remote/wire/envelope_v2.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"

namespace {

namespace base = torvelin::base;
namespace wire = torvelin::remote::wire;
namespace bridge = torvelin::remote::bridge;
namespace tcf = torvelin::tcf;
using torvelin::bench::Scratch;

constexpr int kDeltas = 10000;

const wire::testutil::Account& TheAccount() {
  static const wire::testutil::Account a = wire::testutil::NewAccount({"dev-a", "dev-b"});
  return a;
}

// The live lane's record of a committed event, as forwarding writes it.
bridge::RemoteEvent LiveRecord(const tcf::Event& ev, uint64_t sequence) {
  const auto& a = TheAccount();
  const bridge::RosterSnapshot snap = bridge::testutil::AccountSnapshot(a);
  wire::EventHeaderV2 h = wire::NewEventHeaderV2(
      tcf::kKindConversation, "", ev.EventID, wire::kLaneLive, sequence, ev, a.Roster, a.Barrier);
  h.TreeHeadDigest = snap.TreeHeadDigest;
  h.KeyMode = snap.KeyMode;
  h.KeyVersion = snap.KeyVersion;
  bridge::RemoteEvent o;
  auto sealed = wire::SealEnvelopeV2(tcf::kScopeGlobal, nullptr, nullptr, ev, std::move(h),
                                     a.Roster, a.Sender());
  o.Bytes = sealed.value_or("");
  const auto& manifest = snap.Roster.Manifest.Manifest;
  o.AccessGeneration = manifest.AccessGeneration;
  o.AccessSetHash = manifest.AccessSetHash;
  o.SecurityBarrierID = snap.BarrierID;
  o.SecurityGeneration = snap.CoordinatorGeneration;
  o.KeyMode = snap.KeyMode;
  o.KeyVersion = snap.KeyVersion;
  o.BranchID = bridge::NormalizeBranchName(ev.Branch);
  o.ArtifactID = ev.ArtifactID;
  o.EventID = ev.EventID;
  o.ParentHash = ev.ParentHash;
  o.EventHash = ev.Hash;
  o.Kind = tcf::kKindConversation;
  o.Type = ev.Type;
  o.Timestamp = ev.Timestamp;
  o.Sequence = sequence;
  o.Origin = "dev-a";
  o.SourceAgent = ev.Provenance.SourceAgent;
  o.Lane = bridge::kLaneLive;
  return o;
}

// The sender's conversation: a full state of one turn and then kDeltas deltas of one turn each,
// chained and hashed as the sender's store holds them, and as the relay carries them.
struct Fixture {
  std::vector<tcf::Event> Events;
  std::vector<bridge::RemoteEvent> Records;
};

const Fixture& TheFixture() {
  static const Fixture* f = [] {
    auto* out = new Fixture;
    const std::string id = tcf::NewID();
    auto turn = [](int i) {
      return R"({"type":"turn","timestamp":"2024-05-01T10:00:00Z","role":"user","content":)"
             R"([{"type":"text","text":"turn )" +
             std::to_string(i) + R"("}]})";
    };
    std::string parent;
    for (int i = 0; i <= kDeltas; ++i) {
      tcf::Event ev;
      ev.EventID = tcf::NewID();
      ev.ArtifactID = id;
      ev.Type = i == 0 ? tcf::kEventTypeCreate : tcf::kEventTypeUpdate;
      ev.Timestamp = base::Time::Unix(1704067200 + i, 0);
      ev.Provenance = tcf::Provenance{"dev-a", "claude-code", "1", "1", ""};
      ev.Payload =
          base::RawJSON{std::string(R"({"format":")") +
                        (i == 0 ? tcf::kFormatConversationV1 : tcf::kFormatConversationDeltaV1) +
                        R"(","events":[)" + turn(i) + "]}"};
      ev.ParentHash = parent;
      ev.Hash = tcf::ComputeHash(ev).value_or("");
      parent = ev.Hash;
      out->Records.push_back(LiveRecord(ev, static_cast<uint64_t>(i) + 1));
      out->Events.push_back(std::move(ev));
    }
    return out;
  }();
  return *f;
}

void BM_ImportLiveDeltas(benchmark::State& state) {
  const Fixture& f = TheFixture();
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    bridge::testutil::InboundDevice b(dir.path() + "/b", TheAccount(), "dev-b", true);
    if (b.Receive({f.Records[0]})[0].Outcome != bridge::ImportOutcome::kApplied) {
      state.SkipWithError("the first state was not imported");
      return;
    }
    state.ResumeTiming();
    for (int i = 1; i <= kDeltas; ++i) {
      auto r = b.Receive({f.Records[i]});
      if (r[0].Outcome != bridge::ImportOutcome::kApplied) {
        state.SkipWithError(("delta not imported: " + r[0].Err.Message()).c_str());
        return;
      }
    }
  }
  state.counters["events_per_s"] =
      benchmark::Counter(kDeltas, benchmark::Counter::kIsIterationInvariantRate);
}

// The anchor: the store's append of the same events, nothing opened or checked.
void BM_BareAppendLiveDeltas(benchmark::State& state) {
  const Fixture& f = TheFixture();
  for (auto _ : state) {
    state.PauseTiming();
    Scratch dir;
    tcf::Store store(dir.path() + "/store");
    (void)store.Init();
    tcf::Artifact a =
        torvelin::bench::FixtureRecord(tcf::kKindConversation, f.Events[0].ArtifactID);
    (void)store.WriteArtifact(a);
    (void)store.AppendEvent(tcf::kKindConversation, f.Events[0]);
    state.ResumeTiming();
    for (int i = 1; i <= kDeltas; ++i) {
      if (store.AppendEvent(tcf::kKindConversation, f.Events[i])) {
        state.SkipWithError("append refused");
        return;
      }
    }
  }
  state.counters["events_per_s"] =
      benchmark::Counter(kDeltas, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_BareAppendLiveDeltas)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ImportLiveDeltas)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
