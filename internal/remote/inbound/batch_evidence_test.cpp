/*
 * Tests the batch evidence builder from refusal to finished evidence. Deliveries come from shared
 * helpers, are altered for the case at hand and, where events change, have their count and digest
 * recomputed so that the builder gets past its digest check. A fake evidence function answers for
 * the sync engine. The results are compared with expected members, with a decoded plan, with the
 * finalize validity check and, for the exact encoding, with a separate Python script. The last
 * test adds a checkpoint that covers one event.
 */
#include "internal/remote/inbound/batch_evidence.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/remote/inbound/relay_double_test_util.h"
#include "internal/remote/inboundstore/evidence.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::inbound {
namespace {

using namespace testutil;  // NOLINT
using O = ImportOutcome;

// Returns a plain value; InboundEvidenceFunction wraps it as a successful result. The tests below
// rely on its canonical event ID being "canonical-" followed by the wire event ID.
remote::bridge::InboundCanonicalEvidence FakeEvidence(O o, const proto::RemoteEvent& e) {
  return CanonicalEvidenceOf(o, e);
}

// Call this after changing a delivery's events and before Build: the builder recomputes the digest
// from the delivery and refuses a stale one.
void Rebatch(proto::RemoteInboundDeliveryV2& d) {
  d.BatchEventCount = static_cast<uint16_t>(d.Events.size());
  d.BatchDigest = *proto::RemoteReplayBatchDigest(d);
}

// Fixes the device ID and defaults to no coverage; tests that need another device call the builder
// directly.
base::Result<Evidence> Build(const proto::RemoteInboundDeliveryV2& d,
                             const std::vector<O>& outcomes,
                             const DurableCheckpointCoverageRecord* coverage = nullptr,
                             const InboundEvidenceFunction& fn = FakeEvidence) {
  return DurableInboundBatchFinalizeEvidence(kIdentity, d, outcomes, fn, coverage);
}

// Decoding has two layers to get through, the result and the optional inside it. If either is
// missing, the expectation fails and an empty plan is returned, so a caller's check of the size
// stops before it indexes.
std::vector<proto::RemoteBatchMaterializationEntryV1> Plan(const Evidence& e) {
  auto plan = proto::DecodeRemoteBatchMaterializationPlan(e.BatchMaterializationPlan,
                                                          e.BatchMaterializationDigest);
  EXPECT_TRUE(plan && *plan);
  return plan && *plan ? **plan : std::vector<proto::RemoteBatchMaterializationEntryV1>{};
}

TEST(BatchEvidenceTest, RefusesWhatIsNotACompleteBatch) {
  const auto three = Durable("batch-1", 4, 3);
  // Three applied outcomes fit the three events, so each case below starts from valid input and
  // breaks one thing.
  const std::vector<O> ok(3, O::kApplied);
  struct Case {
    std::string Name;
    std::function<void(proto::RemoteInboundDeliveryV2&, std::vector<O>&)> Change;
  };
  const std::vector<Case> cases = {
      {"one event",
       [](auto& d, auto& o) {
         // The outcomes shrink along with the events, so the refusal comes from the batch size and
         // not from a length mismatch.
         d = Durable("single", 0);
         o = {O::kApplied};
       }},
      {"17 events",
       [](auto& d, auto& o) {
         // One more than the 16 events a batch may hold, again with a matching number of outcomes.
         d = Durable("big", 0, 17);
         o.assign(17, O::kApplied);
       }},
      {"fewer outcomes", [](auto&, auto& o) { o.pop_back(); }},
      {"input rejected", [](auto&, auto& o) { o[1] = O::kRejected; }},
      {"local state unavailable", [](auto&, auto& o) { o[2] = O::kLocalStateUnavailable; }},
      {"missing parent", [](auto&, auto& o) { o[0] = O::kMissingParent; }},
      {"count differs", [](auto& d, auto&) { d.BatchEventCount = 4; }},
      {"upper-case batch digest",
       [](auto& d, auto&) {
         // The hexadecimal value is unchanged, only its spelling: digests are compared as text, so
         // the spelling counts.
         for (char& c : d.BatchDigest) c = static_cast<char>(std::toupper(c));
       }},
      {"digest of another batch", [](auto& d, auto&) { d.BatchDigest = Digest("other"); }},
  };
  for (const Case& c : cases) {
    // Fresh copies keep one case's change from reaching the next.
    auto d = three;
    auto o = ok;
    c.Change(d, o);
    auto e = Build(d, o);
    ASSERT_FALSE(e) << c.Name;
    EXPECT_TRUE(base::Is(e.error(), ErrInvalidDurableInboundBatchEvidence)) << c.Name;
  }
  EXPECT_FALSE(DurableInboundBatchFinalizeEvidence("", three, ok, FakeEvidence, nullptr));
  // The null pointer becomes an empty std::function, which the builder must refuse before its
  // first call.
  EXPECT_FALSE(DurableInboundBatchFinalizeEvidence(kIdentity, three, ok, nullptr, nullptr));
  // The engine's error comes back unchanged; an evidence of another kind is refused.
  const base::Error engine = base::NewError("syncd: canonical event not durable");
  auto failing =
      [&](O, const proto::RemoteEvent&) -> base::Result<remote::bridge::InboundCanonicalEvidence> {
    return std::unexpected(engine);
  };
  auto e = Build(three, ok, nullptr, failing);
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), engine));
  // The evidence is complete except for its kind. The builder accepts two kinds from the evidence
  // function, canonical materialise and authenticated no-op, and refuses this third one.
  auto odd = [](O o, const proto::RemoteEvent& ev) {
    auto c = FakeEvidence(o, ev);
    c.FinalizeKind = "checkpoint_covered_materialize";
    return base::Result<remote::bridge::InboundCanonicalEvidence>(c);
  };
  EXPECT_FALSE(Build(three, ok, nullptr, odd));
}

TEST(BatchEvidenceTest, AllNoopsGiveTheEmptyPlan) {
  const auto d = Durable("batch-1", 4, 2);
  auto e = Build(d, {O::kAuthenticatedNoop, O::kAuthenticatedNoop});
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->FinalizeKind, remote::inboundstore::kFinalizeKindAuthenticatedBatchNoop);
  // Without entries the plan is still a text, an empty JSON array in unpadded base64url. Its
  // digest is taken over the JSON and not over the encoded form.
  EXPECT_EQ(e->BatchMaterializationPlan, base::Base64RawURLEncode(std::string_view("[]")));
  EXPECT_EQ(e->BatchMaterializationDigest, Hex("[]"));
  EXPECT_TRUE(ValidDurableInboundBatchFinalizeEvidence(*e));
}

TEST(BatchEvidenceTest, OneEntryPerArtifactOrderedByKindThenArtifact) {
  auto d = Durable("batch-1", 4, 4);
  // Events 0 and 2 are one memory; event 1 is a conversation of a later artifact ID.
  d.Events[1].Kind = "conversation";
  // The ID sorts late on purpose: the conversation must still come first in the plan, because the
  // kind leads the key.
  d.Events[1].ArtifactID = "zz-artifact";
  d.Events[2].ArtifactID = d.Events[0].ArtifactID;
  Rebatch(d);
  const std::vector<O> outcomes = {O::kApplied, O::kAlreadyPresent, O::kApplied,
                                   O::kAuthenticatedNoop};
  auto e = Build(d, outcomes);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->FinalizeKind, remote::inboundstore::kFinalizeKindCanonicalBatchMaterialize);
  const auto plan = Plan(*e);
  // Four events leave two entries: event 2 replaces event 0 under the same key, event 1 counts
  // although it was already present, and the no-op adds none.
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].Kind, "conversation");
  EXPECT_EQ(plan[1].Kind, "memory");
  EXPECT_EQ(plan[1].CanonicalEventID, "canonical-" + d.Events[2].EventID);  // the later event
  // Deterministic, and acceptable to the finalize checks.
  auto again = Build(d, outcomes);
  ASSERT_TRUE(again);
  EXPECT_EQ(*base::EncodeJson(*again), *base::EncodeJson(*e));
  EXPECT_TRUE(ValidDurableInboundBatchFinalizeEvidence(*e));
  // Both events of the memory stay in the result digest.
  auto d2 = d;
  // Event 0 is the one that event 2 replaced in the plan. Renaming it must leave the plan as it
  // was, yet change the result digest, which binds each event.
  d2.Events[0].EventID = "event-other";
  Rebatch(d2);
  auto changed = Build(d2, outcomes);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->BatchMaterializationPlan, e->BatchMaterializationPlan);
  EXPECT_NE(changed->BatchResultDigest, e->BatchResultDigest);
  // Per-event members stay empty; the batch's come from the delivery.
  EXPECT_EQ(e->BatchDigest, d.BatchDigest);
  EXPECT_EQ(e->BatchEventCount, 4);
  EXPECT_EQ(e->Position, d.Position);
  EXPECT_TRUE(e->ArtifactID.empty() && e->WireEventID.empty() && e->TimestampUnixNano == 0);
}

// A record with the oracle's view of one case.
struct OracleEvent {
  uint8_t Outcome = 0;
  struct Canonical {
    std::string FinalizeKind, Kind, ArtifactID, CanonicalEventID, CanonicalHash, NoopReason,
        AuthenticatedHeaderDigest, AuthenticatedSigner;
    // No member is omitted when empty here, unlike in the builder's binding, so the script
    // receives the empty values too. The index is not written either; it follows from the position
    // in the list.
    static constexpr auto Fields() {
      using base::Field;
      using R = Canonical;
      return std::tuple{Field("finalize_kind", &R::FinalizeKind),
                        Field("kind", &R::Kind),
                        Field("artifact_id", &R::ArtifactID),
                        Field("canonical_event_id", &R::CanonicalEventID),
                        Field("canonical_hash", &R::CanonicalHash),
                        Field("noop_reason", &R::NoopReason),
                        Field("authenticated_header_digest", &R::AuthenticatedHeaderDigest),
                        Field("authenticated_signer", &R::AuthenticatedSigner)};
    }
  } Evidence;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("outcome", &OracleEvent::Outcome),
                      Field("evidence", &OracleEvent::Evidence)};
  }
};
// One file holds both sides of the comparison: the events with their canonical facts as input, and
// the four values the builder made from them.
struct OracleCase {
  std::vector<OracleEvent> Events;
  std::string FinalizeKind, BatchResultDigest, BatchMaterializationPlan, BatchMaterializationDigest;
  static constexpr auto Fields() {
    using base::Field;
    using R = OracleCase;
    return std::tuple{Field("events", &R::Events), Field("finalize_kind", &R::FinalizeKind),
                      Field("batch_result_digest", &R::BatchResultDigest),
                      Field("batch_materialization_plan", &R::BatchMaterializationPlan),
                      Field("batch_materialization_digest", &R::BatchMaterializationDigest)};
  }
};

TEST(BatchEvidenceTest, DigestAndPlanAsAnIndependentEncoderWritesThem) {
  torvelin::testing::TempDir tmp;
  auto d = Durable("batch-1", 4, 5);
  d.Events[1].Kind = "conversation";
  // Events 0 and 3 now share an artifact, so the script has to reproduce the replacement of an
  // earlier entry as well as the order.
  d.Events[3].ArtifactID = d.Events[0].ArtifactID;
  Rebatch(d);
  const std::vector<O> outcomes = {O::kApplied, O::kAlreadyPresent, O::kAuthenticatedNoop,
                                   O::kApplied, O::kApplied};
  // Artifact texts with characters a JSON encoder must escape.
  auto escaped = [](O o, const proto::RemoteEvent& ev) {
    auto x = FakeEvidence(o, ev);
    x.ArtifactID += "<&>\xc3\xa9\xe2\x80\xa8";
    return x;
  };
  auto e = Build(d, outcomes, nullptr, [&](O o, const proto::RemoteEvent& ev) {
    return base::Result<remote::bridge::InboundCanonicalEvidence>(escaped(o, ev));
  });
  ASSERT_TRUE(e) << e.error().Message();
  OracleCase c;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    // Computed afresh from the same inputs and not captured from the builder's calls, so a builder
    // that passed the wrong event or outcome would disagree with the script.
    const auto x = escaped(outcomes[i], d.Events[i]);
    c.Events.push_back({static_cast<uint8_t>(outcomes[i]),
                        {x.FinalizeKind, x.Kind, x.ArtifactID, x.EventID, x.EventHash, x.NoopReason,
                         x.AuthenticatedHeaderDigest, x.AuthenticatedSigner}});
  }
  c.FinalizeKind = e->FinalizeKind;
  c.BatchResultDigest = e->BatchResultDigest;
  c.BatchMaterializationPlan = e->BatchMaterializationPlan;
  c.BatchMaterializationDigest = e->BatchMaterializationDigest;
  const std::string path = tmp.Join("case.json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script opens it.
  std::ofstream(path) << *base::EncodeJson(c);
  std::string out;
  // The redirection brings the script's error output into out, so a failure prints its cause with
  // the assertion.
  ASSERT_EQ(torvelin::testing::RunCommand(std::string("/usr/bin/python3 ") + TV_TESTDATA_DIR +
                                              "/batch_evidence_oracle.py " + path + " 2>&1",
                                          &out),
            0)
      << out;
  EXPECT_EQ(out, "ok\n");
}

// A checkpoint answered the first event of a two-event batch of the relay's chain: the binding
// keeps the import outcome, its canonical facts are the checkpoint's, and the coverage plan names
// the event at its stream position.
TEST(BatchEvidenceTest, CoveredEventIsEvaluatedAsItsCheckpoint) {
  torvelin::testing::TempDir tmp;
  RelayDouble relay(tmp.path());
  relay.PublishChain(1, 10);
  const auto d = relay.Delivery("batch-9", 9, 2);
  ASSERT_EQ(d.Events.size(), 2u);
  // Position 9 is that of the batch's first event, the one the checkpoint will cover.
  const remote::inboundstore::DurableGapKey key{kReceiver, kRelayStream, kRelayEpoch, 9};
  proto::RemoteRecoveryEventV1 checkpoint;
  checkpoint.Event = CheckpointEvent(9, ChainHash(9));
  checkpoint.PredecessorPosition = 10;
  // The checkpoint itself stands at position 11, directly after 10, while its coverage position is
  // 9. The two must stay distinct: the first is where it was published, the second the gap it
  // answers.
  checkpoint.PredecessorCursor = fakeremote::CursorOf(kRelayStream, 10);
  checkpoint.Position = 11;
  checkpoint.Cursor = fakeremote::CursorOf(kRelayStream, 11);
  checkpoint.CursorDigest = Hex(checkpoint.Cursor);
  checkpoint.CoveragePosition = 9;
  checkpoint.CoverageCursor = fakeremote::CursorOf(kRelayStream, 9);
  checkpoint.CoverageCursorDigest = Hex(checkpoint.CoverageCursor);
  DurableCheckpointCoverageRecord coverage;
  auto params = DurableCheckpointParams(key, 0, d, ChainHash(8));
  ASSERT_TRUE(params) << params.error().Message();
  // The key is the event's index in the batch, 0, and not its stream position 9; the builder looks
  // coverage up by index.
  coverage.Covered[0] = {*params, checkpoint};
  // Records what the evidence function is asked, since the switch to the checkpoint's event and
  // outcome shows most directly there.
  std::vector<std::pair<O, std::string>> asked;
  auto fn = [&](O o, const proto::RemoteEvent& e) {
    asked.emplace_back(o, e.EventID);
    return base::Result<remote::bridge::InboundCanonicalEvidence>(FakeEvidence(o, e));
  };
  auto e = DurableInboundBatchFinalizeEvidence(kReceiver, d, {O::kAlreadyPresent, O::kApplied}, fn,
                                               &coverage);
  ASSERT_TRUE(e) << e.error().Message();
  ASSERT_EQ(asked.size(), 2u);
  // The import said already present for the wire event; the question put to the engine names the
  // checkpoint's event, as applied.
  EXPECT_EQ(asked[0], std::make_pair(O::kApplied, checkpoint.Event.EventID));
  EXPECT_EQ(asked[1], std::make_pair(O::kApplied, d.Events[1].EventID));
  auto plan = DurableCheckpointCoveragePlan(&coverage, d);
  ASSERT_TRUE(plan);
  // The expected plan comes from the same function the builder calls, so this checks that plan and
  // digest are carried over, not what the plan says.
  EXPECT_EQ(e->CheckpointCoveragePlan, plan->Plan);
  EXPECT_EQ(e->CheckpointCoverageDigest, plan->Digest);
  // One artifact: the later event's canonical event is the one to write.
  ASSERT_EQ(Plan(*e).size(), 1u);
  EXPECT_EQ(Plan(*e)[0].CanonicalEventID, "canonical-" + d.Events[1].EventID);
  // The result keeps outcome 1 for the covered event: a different import outcome changes it.
  auto applied =
      DurableInboundBatchFinalizeEvidence(kReceiver, d, {O::kApplied, O::kApplied}, fn, &coverage);
  ASSERT_TRUE(applied);
  // Both builds evaluate event 0 as applied on the same checkpoint, so the bound import outcome, 1
  // against 0, is the only difference between them.
  EXPECT_NE(applied->BatchResultDigest, e->BatchResultDigest);
  EXPECT_TRUE(ValidDurableInboundBatchFinalizeEvidence(*e));
}

}  // namespace
}  // namespace torvelin::remote::inbound
