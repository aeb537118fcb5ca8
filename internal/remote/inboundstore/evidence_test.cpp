/*
 * Checks finalize evidence in three ways: its shape taken alone, its agreement with an admission,
 * a delivery and an ack, and its digest. The tables start from objects made by the testutil
 * helpers, apply one named change to a fresh object and compare the verdict with Ok. Rows that
 * replace a materialization plan also replace its digest, so the refusal comes from the plan
 * itself. SCOPED_TRACE puts the row's name into a failure message.
 */
#include "internal/remote/inboundstore/evidence.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/remote/inboundstore/test_util.h"

namespace torvelin::remote::inboundstore {
namespace {

using namespace testutil;  // NOLINT
using proto::RemoteInboundFinalizeEvidenceV1;
using Change = std::function<void(RemoteInboundFinalizeEvidenceV1&)>;

// Turns canonical evidence into a noop: the canonical id and hash are cleared, and a reason, a
// header digest and a signer are filled in. Both halves matter, since a noop that gets a canonical
// id back is expected to be refused.
RemoteInboundFinalizeEvidenceV1 Noop() {
  auto e = SingleEvidence(Durable("d", 0));
  e.FinalizeKind = "authenticated_noop";
  e.CanonicalEventID.clear();
  e.CanonicalHash.clear();
  e.NoopReason = "not_recipient";
  e.AuthenticatedHeaderDigest = Digest("header");
  // The signer is an identity, a colon and a lower-case digest. The identity may hold colons
  // itself, so "team:signer:" plus a digest passes, but it may not be empty.
  e.AuthenticatedSignerIdentity = "signer:" + Digest("signer");
  return e;
}

// The two unchanged rows prove that both bases are valid, so a refusal further down comes from the
// row's change and not from its base.
TEST(EvidenceShape, SingleEvidenceRules) {
  const auto canonical = SingleEvidence(Durable("d", 0));
  struct Case {
    const char* Name;
    RemoteInboundFinalizeEvidenceV1 Base;
    Change Mutate;
    bool Ok;
  } cases[] = {
      {"canonical", canonical, [](auto&) {}, true},
      {"noop", Noop(), [](auto&) {}, true},
      {"canonical clear", canonical, [](auto& e) { e.Clear = true; }, false},
      {"noop clear", Noop(), [](auto& e) { e.Clear = true; }, false},
      {"noop other reason", Noop(), [](auto& e) { e.NoopReason = "other"; }, false},
      {"signer without colon", Noop(), [](auto& e) { e.AuthenticatedSignerIdentity = Digest("s"); },
       false},
      {"signer empty identity", Noop(),
       [](auto& e) { e.AuthenticatedSignerIdentity = ":" + Digest("s"); }, false},
      {"signer upper-case digest", Noop(),
       [](auto& e) {
         // The digest differs in letter case alone. The cast to unsigned char is needed because
         // std::toupper is undefined for negative values other than EOF.
         std::string d = Digest("s");
         for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         e.AuthenticatedSignerIdentity = "signer:" + d;
       },
       false},
      {"signer identity with a colon", Noop(),
       [](auto& e) { e.AuthenticatedSignerIdentity = "team:signer:" + Digest("s"); }, true},
      {"noop with canonical id", Noop(), [](auto& e) { e.CanonicalEventID = "c"; }, false},
      {"canonical with noop reason", canonical, [](auto& e) { e.NoopReason = "not_recipient"; },
       false},
      {"canonical without wire hash", canonical, [](auto& e) { e.WireEventHash.clear(); }, false},
      {"retained without alignment", canonical, [](auto& e) { e.Lane = "retained"; }, false},
      {"retained with alignment", canonical,
       [](auto& e) {
         // The retained lane and the alignment hash belong together: the row above sets the lane
         // alone and is refused, this one sets both and passes, and the live row below adds the
         // hash alone and is refused.
         e.Lane = "retained";
         e.CheckpointAlignmentHash = Digest("a");
       },
       true},
      {"live with alignment", canonical, [](auto& e) { e.CheckpointAlignmentHash = Digest("a"); },
       false},
      {"no lane with alignment", canonical,
       [](auto& e) {
         // With no lane the hash is refused too, so a check that merely excluded the live lane
         // would fail here.
         e.Lane.clear();
         e.CheckpointAlignmentHash = Digest("a");
       },
       false},
      {"cursor digest not of the cursor", canonical, [](auto& e) { e.CursorDigest = Digest("x"); },
       false},
      {"position 0", canonical, [](auto& e) { e.Position = 0; }, false},
      {"other kind", canonical, [](auto& e) { e.FinalizeKind = "materialize"; }, false},
      {"covered without a plan", canonical,
       [](auto& e) { e.FinalizeKind = std::string(kFinalizeKindCheckpointCoveredMaterialize); },
       false},
      {"batch count on a single evidence", canonical, [](auto& e) { e.BatchEventCount = 2; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto e = c.Base;
    c.Mutate(e);
    EXPECT_EQ(ValidInboxFinalizeEvidenceShape(e), c.Ok);
  }
}

// In a batch the members for one artifact, such as Kind and ArtifactID, have to stay empty,
// because the plan names the artifacts. A count of 17 events is refused as well.
TEST(EvidenceShape, BatchEvidenceRules) {
  const auto d = Durable("b", 0, 3);
  const auto batch = BatchEvidence(d);
  // Changing just the kind leaves the plan of the three events in place, so this base is invalid
  // until a row swaps in the empty plan.
  auto noop = batch;
  noop.FinalizeKind = "authenticated_batch_noop";
  auto empty_plan = *proto::EncodeRemoteBatchMaterializationPlan(std::nullopt);
  struct Case {
    const char* Name;
    RemoteInboundFinalizeEvidenceV1 Base;
    Change Mutate;
    bool Ok;
  } cases[] = {
      {"batch", batch, [](auto&) {}, true},
      {"batch with a kind", batch, [](auto& e) { e.Kind = "memory"; }, false},
      {"batch with an artifact", batch, [](auto& e) { e.ArtifactID = "a"; }, false},
      {"noop with a plan", noop, [](auto&) {}, false},
      {"noop without a plan", noop,
       [&](auto& e) {
         // Plan and digest are replaced as a pair, because the digest is checked against the plan;
         // the last row shows a wrong digest alone being refused.
         e.BatchMaterializationPlan = empty_plan.Plan;
         e.BatchMaterializationDigest = empty_plan.Digest;
       },
       true},
      {"17 events", batch, [](auto& e) { e.BatchEventCount = 17; }, false},
      {"plan digest wrong", batch, [](auto& e) { e.BatchMaterializationDigest = Digest("x"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto e = c.Base;
    c.Mutate(e);
    EXPECT_EQ(ValidInboxFinalizeEvidenceShape(e), c.Ok);
  }
}

// Copies the delivery's stream, cursor and batch members into an admission that agrees with it, so
// a mismatch in the binding table comes from the changed ack.
InboundAdmissionV2 AdmissionOf(const proto::RemoteInboundDeliveryV2& d) {
  InboundAdmissionV2 a;
  a.DeliveryID = d.DeliveryID;
  a.DurableRemoteIdentity = kIdentity;
  a.DurableProtocolVersion = 1;
  a.DurableStreamID = d.StreamID;
  a.DurableStreamEpoch = d.StreamEpoch;
  a.DurablePredecessorCursor = d.PredecessorCursor;
  a.DurablePredecessorPosition = d.PredecessorPosition;
  a.DurableCursor = d.Cursor;
  a.DurableCursorDigest = d.CursorDigest;
  a.DurablePosition = d.Position;
  // Set for a single event only; a batch is identified by its event count and batch digest
  // instead.
  if (d.Events.size() == 1) a.DurableBodyDigest = Hex(d.Events[0].Bytes.Bytes);
  a.DurableBatchEventCount = d.BatchEventCount;
  a.DurableBatchDigest = d.BatchDigest;
  return a;
}

TEST(EvidenceBinding, SingleAndBatch) {
  using AckChange = std::function<void(proto::RemoteInboundAckV2&)>;
  // One event after position 0 ends at position 1, so the row that sets NextPosition to 2 is one
  // too far.
  const auto one = Durable("one", 0);
  const auto three = Durable("three", 0, 3);
  struct Case {
    const char* Name;
    proto::RemoteInboundDeliveryV2 D;
    AckChange Mutate;
    bool Ok;
  } cases[] = {
      {"single", one, [](auto&) {}, true},
      {"single quarantined", one, [](auto& a) { a.Outcomes[0].Disposition = "quarantined"; },
       false},
      {"timestamp off by one nanosecond", one,
       [](auto& a) { a.FinalizeEvidence->TimestampUnixNano += 1; }, false},
      {"next position differs", one, [](auto& a) { a.NextPosition = 2; }, false},
      {"batch", three, [](auto&) {}, true},
      {"batch outcome without reason", three, [](auto& a) { a.Outcomes[1].ReasonCode.clear(); },
       false},
      {"batch reason of 97 bytes", three,
       [](auto& a) { a.Outcomes[1].ReasonCode = std::string(97, 'r'); }, false},
      {"batch reason of 96 bytes", three,
       [](auto& a) { a.Outcomes[1].ReasonCode = std::string(96, 'r'); }, true},
      {"plan not ascending", three,
       [&](auto& a) {
         // The entries are in descending order. The digest is made from this same plan, which
         // leaves the order as the reason for the refusal.
         std::vector<proto::RemoteBatchMaterializationEntryV1> entries{
             {"memory", "artifact-1", "c1", Digest("c1")},
             {"memory", "artifact-0", "c0", Digest("c0")}};
         auto p = *proto::EncodeRemoteBatchMaterializationPlan(entries);
         a.FinalizeEvidence->BatchMaterializationPlan = p.Plan;
         a.FinalizeEvidence->BatchMaterializationDigest = p.Digest;
       },
       false},
      {"plan repeats a key", three,
       [&](auto& a) {
         // Both entries name memory and artifact-0 but differ in canonical id and hash, so the
         // first two members are the key that may not repeat.
         std::vector<proto::RemoteBatchMaterializationEntryV1> entries{
             {"memory", "artifact-0", "c0", Digest("c0")},
             {"memory", "artifact-0", "c1", Digest("c1")}};
         auto p = *proto::EncodeRemoteBatchMaterializationPlan(entries);
         a.FinalizeEvidence->BatchMaterializationPlan = p.Plan;
         a.FinalizeEvidence->BatchMaterializationDigest = p.Digest;
       },
       false},
      {"plan names a foreign artifact", three,
       [&](auto& a) {
         std::vector<proto::RemoteBatchMaterializationEntryV1> entries{
             {"memory", "elsewhere", "c0", Digest("c0")}};
         auto p = *proto::EncodeRemoteBatchMaterializationPlan(entries);
         a.FinalizeEvidence->BatchMaterializationPlan = p.Plan;
         a.FinalizeEvidence->BatchMaterializationDigest = p.Digest;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Built anew for each row, so one row's change cannot reach the next.
    auto ack = DurableAck(c.D);
    c.Mutate(ack);
    base::Error err = ValidateInboundFinalizeEvidence(AdmissionOf(c.D), c.D, ack);
    EXPECT_EQ(!err, c.Ok) << (err ? err.Message() : "");
    if (err) {
      EXPECT_TRUE(base::Is(err, err_metadata_mismatch));
    }
  }
}

// Changes two members one at a time. Restoring the plan must bring back the first digest, which
// shows that the result follows the content and not earlier calls.
TEST(EvidenceDigest, EveryMemberCounts) {
  auto e = SingleEvidence(Durable("d", 0));
  const Bytes32 base = *InboundFinalizeEvidenceDigest(e);
  e.CheckpointCoveragePlan = "x";  // not looked at by the shape rules, still digested
  EXPECT_NE(*InboundFinalizeEvidenceDigest(e), base);
  e.CheckpointCoveragePlan.clear();
  EXPECT_EQ(*InboundFinalizeEvidenceDigest(e), base);
  e.Sequence += 1;
  EXPECT_NE(*InboundFinalizeEvidenceDigest(e), base);
}

}  // namespace
}  // namespace torvelin::remote::inboundstore
