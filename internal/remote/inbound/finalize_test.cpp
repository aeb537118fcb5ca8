/*
 * Proves, with gtest, the evidence checks, the binding to a negotiated sync, the barrier and the
 * finalize request. Tables of small changes to valid evidence cover the first two, which need no
 * stores. The other tests share a fixture with a real inbox and cursor store in a temporary
 * directory and a fake native writer that records its calls. There a delivery is admitted,
 * completed and followed by a cursor advance, and then its evidence goes to the finalize request.
 * That order matters: the request looks for the stream cursor and for the evidence recorded at
 * completion, and the barrier lets later deliveries through once the native write is marked.
 */
#include "internal/remote/inbound/finalize.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/remote/inbound/test_util.h"
#include "internal/remote/inboundstore/evidence.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::inbound {
namespace {

using namespace testutil;  // NOLINT
using proto::RemoteNegotiateSyncV1Result;

// Valid single-event evidence for a delivery whose predecessor is position 0, so its own position
// is 1. The expected cursor in the binding test and the coverage entries at position 1 rely on
// that.
Evidence Canonical() { return SingleEvidence(Durable("delivery-1", 0)); }

// Starts from the canonical evidence and swaps the two sets of members: a no-op leaves the
// canonical id and hash empty and instead carries a reason, a header digest and a signer in the
// "identity:digest" form. Cases below show that a leftover canonical id is refused.
Evidence Noop() {
  Evidence e = Canonical();
  e.FinalizeKind = std::string(proto::kFinalizeKindAuthenticatedNoop);
  e.CanonicalEventID.clear();
  e.CanonicalHash.clear();
  e.NoopReason = std::string(proto::kNoopReasonNotRecipient);
  e.AuthenticatedHeaderDigest = Digest("header");
  e.AuthenticatedSignerIdentity = "device-c:" + Digest("signer key");
  return e;
}

// Sets the plan and its digest together, since a digest of another plan would be refused before
// the entries mattered. ASSERT_TRUE needs a function returning void and leaves this helper only:
// after a failed encoding the caller goes on with its evidence unchanged.
void Cover(Evidence& e, const std::vector<proto::RemoteCheckpointCoverageEntryV1>& entries) {
  auto plan = proto::EncodeRemoteCheckpointCoveragePlan(entries);
  ASSERT_TRUE(plan) << plan.error().Message();
  e.CheckpointCoveragePlan = plan->Plan;
  e.CheckpointCoverageDigest = plan->Digest;
}

// The coverage entry is built from the delivered event itself at index 0 and the evidence's own
// position, because validation compares both the artifact and the position with the evidence.
Evidence Covered() {
  const auto d = Durable("delivery-1", 0);
  Evidence e = SingleEvidence(d);
  e.FinalizeKind = std::string(remote::inboundstore::kFinalizeKindCheckpointCoveredMaterialize);
  Cover(e, {CoverageEntry(d.Events[0], 0, e.Position)});
  return e;
}

// A batch of three at positions 5 to 7.
Evidence Batch() { return BatchEvidence(Durable("batch-1", 4, 3)); }

// Covers the middle event alone, so partial coverage of a batch is valid. With predecessor 4,
// index i stands at position 4 + 1 + i: index 1 is position 6. The refused rows pair index 1 with
// position 7, and index 3 with position 8, which fits the sum but lies past a batch of three.
Evidence CoveredBatch() {
  const auto d = Durable("batch-1", 4, 3);
  Evidence e = BatchEvidence(d);
  Cover(e, {CoverageEntry(d.Events[1], 1, 6)});
  return e;
}

// Replaces the materialization plan and its digest as a pair, so that a refused row is refused for
// what the plan holds and not for a digest that no longer matches.
void Replan(Evidence& e, const std::vector<proto::RemoteBatchMaterializationEntryV1>& entries) {
  auto plan = proto::EncodeRemoteBatchMaterializationPlan(entries);
  ASSERT_TRUE(plan);
  e.BatchMaterializationPlan = plan->Plan;
  e.BatchMaterializationDigest = plan->Digest;
}

// One row of the validation table. Base is a function, so every row changes a fresh evidence and
// no change leaks into the next row.
struct EvidenceCase {
  std::string Name;
  std::function<Evidence()> Base;
  std::function<void(Evidence&)> Change;
  bool Valid;
};

// The first five rows pass each base unchanged. This is what gives the refused rows their meaning:
// they start from evidence known to be valid, so the change in the row is the cause of the
// refusal.
TEST(FinalizeEvidenceTest, ValidationOfEveryKind) {
  using E = Evidence&;
  const std::vector<EvidenceCase> cases = {
      {"canonical", Canonical, [](E) {}, true},
      {"noop", Noop, [](E) {}, true},
      {"checkpoint covered", Covered, [](E) {}, true},
      {"batch", Batch, [](E) {}, true},
      {"batch with coverage", CoveredBatch, [](E) {}, true},
      {"retained with alignment", Canonical,
       [](E e) {
         // The retained lane and the alignment hash go together. Rows further down set one without
         // the other and are refused.
         e.Lane = "retained";
         e.CheckpointAlignmentHash = Digest("align");
       },
       true},
      // Common rules.
      {"protocol 2", Canonical, [](E e) { e.ProtocolVersion = 2; }, false},
      {"position 0", Canonical, [](E e) { e.Position = 0; }, false},
      {"identity with a space", Canonical, [](E e) { e.RemoteIdentity = "device a"; }, false},
      {"delivery id of 257", Canonical, [](E e) { e.DeliveryID = std::string(257, 'd'); }, false},
      {"cursor of 4097", Canonical,
       [](E e) {
         // The digest is recomputed for the long cursor, so the pair still matches and the length
         // is what gets refused.
         e.Cursor = std::string(4097, 'c');
         e.CursorDigest = Hex(e.Cursor);
       },
       false},
      {"upper-case cursor digest", Canonical,
       [](E e) {
         // Still the same digest value, but the form must be lower case; comparing without regard
         // to case would let this row through.
         for (char& c : e.CursorDigest) c = static_cast<char>(std::toupper(c));
       },
       false},
      // Single-event rules.
      {"single with a batch digest", Canonical, [](E e) { e.BatchDigest = Digest("b"); }, false},
      {"kind not one of the four", Canonical, [](E e) { e.Kind = "widget"; }, false},
      {"kind of 129", Canonical, [](E e) { e.Kind = std::string(129, 'k'); }, false},
      {"empty artifact", Canonical, [](E e) { e.ArtifactID.clear(); }, false},
      {"body digest not a digest", Canonical, [](E e) { e.BodyDigest = "abc"; }, false},
      {"retained without alignment", Canonical, [](E e) { e.Lane = "retained"; }, false},
      {"live with alignment", Canonical, [](E e) { e.CheckpointAlignmentHash = Digest("align"); },
       false},
      {"empty origin", Canonical, [](E e) { e.Origin.clear(); }, false},
      {"canonical with a clear", Canonical, [](E e) { e.Clear = true; }, false},
      {"canonical without hash", Canonical, [](E e) { e.CanonicalHash.clear(); }, false},
      {"canonical with noop reason", Canonical,
       [](E e) { e.NoopReason = std::string(proto::kNoopReasonNotRecipient); }, false},
      {"canonical with a coverage plan", Canonical,
       [](E e) {
         // This is the very entry that Covered() accepts, index 0 at position 1. The plan is
         // therefore good in itself and is refused because the finalize kind is still the
         // canonical one.
         const auto d = Durable("delivery-1", 0);
         Cover(e, {CoverageEntry(d.Events[0], 0, 1)});
       },
       false},
      {"unknown finalize kind", Canonical, [](E e) { e.FinalizeKind = "materialize"; }, false},
      {"noop with other reason", Noop, [](E e) { e.NoopReason = "not_wanted"; }, false},
      {"noop signer without identity", Noop,
       [](E e) { e.AuthenticatedSignerIdentity = ":" + Digest("k"); }, false},
      {"noop signer without digest", Noop,
       [](E e) { e.AuthenticatedSignerIdentity = "device-c:abc"; }, false},
      {"noop with canonical id", Noop, [](E e) { e.CanonicalEventID = "x"; }, false},
      {"noop without wire hash", Noop, [](E e) { e.WireEventHash.clear(); }, false},
      {"covered without plan", Covered,
       [](E e) { e.CheckpointCoveragePlan = e.CheckpointCoverageDigest = ""; }, false},
      {"covered, entry at another position", Covered,
       [](E e) {
         // The evidence stands at position 1 and the entry claims 2; the plan and digest still
         // match each other.
         const auto d = Durable("delivery-1", 0);
         Cover(e, {CoverageEntry(d.Events[0], 0, 2)});
       },
       false},
      {"covered, entry of another artifact", Covered,
       [](E e) {
         // Durable() is called anew, so changing the artifact here touches a copy and the evidence
         // keeps the original one.
         auto ev = Durable("delivery-1", 0).Events[0];
         ev.ArtifactID = "artifact-9";
         Cover(e, {CoverageEntry(ev, 0, 1)});
       },
       false},
      // Coverage entry rules, through a covered evidence.
      {"entry coverage at its checkpoint", Covered,
       [](E e) {
         // Coverage must end before the checkpoint itself; equal positions are refused.
         auto c = CoverageEntry(Durable("delivery-1", 0).Events[0], 0, 1);
         c.CheckpointCoverage = c.CheckpointPosition;
         Cover(e, {c});
       },
       false},
      {"entry cursor digest of another cursor", Covered,
       [](E e) {
         // A well-formed digest, but of another text: the entry's digest must belong to the cursor
         // it accompanies.
         auto c = CoverageEntry(Durable("delivery-1", 0).Events[0], 0, 1);
         c.CheckpointCursorDigest = Hex("other");
         Cover(e, {c});
       },
       false},
      {"entry cursors equal", Covered,
       [](E e) {
         // Cursor and digest are copied together, so both pairs still match. What remains wrong is
         // that the checkpoint and its coverage end name the same cursor.
         auto c = CoverageEntry(Durable("delivery-1", 0).Events[0], 0, 1);
         c.CheckpointCoverageCursor = c.CheckpointCursor;
         c.CheckpointCoverageDigest = c.CheckpointCursorDigest;
         Cover(e, {c});
       },
       false},
      {"entry namespace key version 0", Covered,
       [](E e) {
         // Nothing but the key mode changes: under this mode the key version the entry already
         // carries is no longer acceptable.
         auto c = CoverageEntry(Durable("delivery-1", 0).Events[0], 0, 1);
         c.KeyMode = "namespace-key-v1";
         Cover(e, {c});
       },
       false},
      {"entry access generation 0", Covered,
       [](E e) {
         auto c = CoverageEntry(Durable("delivery-1", 0).Events[0], 0, 1);
         c.AccessGeneration = 0;
         Cover(e, {c});
       },
       false},
      // Batch rules.
      {"batch count 17", Batch, [](E e) { e.BatchEventCount = 17; }, false},
      {"batch without result digest", Batch, [](E e) { e.BatchResultDigest.clear(); }, false},
      {"batch with a wire event id", Batch, [](E e) { e.WireEventID = "event-1"; }, false},
      {"batch with a sequence", Batch, [](E e) { e.Sequence = 1; }, false},
      {"batch plan digest of another plan", Batch,
       [](E e) { e.BatchMaterializationDigest = Digest("other"); }, false},
      {"canonical batch with an empty plan", Batch, [](E e) { Replan(e, {}); }, false},
      {"noop batch with an empty plan", Batch,
       [](E e) {
         // An empty plan is valid under the batch no-op kind, while the row before refuses the
         // same empty plan under the canonical kind. The next row is the reverse: a no-op batch
         // whose plan still has entries.
         Replan(e, {});
         e.FinalizeKind = std::string(remote::inboundstore::kFinalizeKindAuthenticatedBatchNoop);
       },
       true},
      {"noop batch with entries", Batch,
       [](E e) {
         e.FinalizeKind = std::string(remote::inboundstore::kFinalizeKindAuthenticatedBatchNoop);
       },
       false},
      {"batch coverage plan without digest", CoveredBatch,
       [](E e) { e.CheckpointCoverageDigest.clear(); }, false},
      {"batch coverage of an artifact not in the plan", CoveredBatch,
       [](E e) {
         // Index 1 and position 6 are right for this batch, so the row isolates the artifact: a
         // covered artifact must also appear in the materialization plan.
         auto ev = Durable("batch-1", 4, 3).Events[1];
         ev.ArtifactID = "artifact-9";
         Cover(e, {CoverageEntry(ev, 1, 6)});
       },
       false},
      {"batch coverage at another position", CoveredBatch,
       [](E e) { Cover(e, {CoverageEntry(Durable("batch-1", 4, 3).Events[1], 1, 7)}); }, false},
      {"batch coverage index past the batch", CoveredBatch,
       [](E e) { Cover(e, {CoverageEntry(Durable("batch-1", 4, 3).Events[1], 3, 8)}); }, false},
  };
  // EXPECT rather than ASSERT, so a failing row is reported by name and the rest of the table
  // still runs.
  for (const EvidenceCase& c : cases) {
    Evidence e = c.Base();
    c.Change(e);
    EXPECT_EQ(ValidDurableInboundFinalizeEvidence(e), c.Valid) << c.Name;
  }
}

// The refused signers here all end in a good digest, so the identity part decides: empty, missing
// with its colon, holding a space, or 513 characters long. Bad digests are covered by the no-op
// rows of the table above.
TEST(FinalizeEvidenceTest, SignerRule) {
  const std::string key = Digest("k");
  EXPECT_TRUE(ValidAuthenticatedSignerIdentity("device-c:" + key));
  EXPECT_TRUE(ValidAuthenticatedSignerIdentity("a:b:" + key));  // split at the last colon
  EXPECT_FALSE(ValidAuthenticatedSignerIdentity(":" + key));
  EXPECT_FALSE(ValidAuthenticatedSignerIdentity(key));
  EXPECT_FALSE(ValidAuthenticatedSignerIdentity("device c:" + key));
  EXPECT_FALSE(ValidAuthenticatedSignerIdentity(std::string(513, 'd') + ":" + key));
}

TEST(FinalizeEvidenceTest, SingleEventEvidenceTakesTheWireEventAndTheCanonicalFacts) {
  auto d = Durable("delivery-1", 0);
  // Set before either evidence is built, so the function under test and the expected value start
  // from the same delivery.
  d.Events[0].SourceAgent = "codex";
  remote::bridge::InboundCanonicalEvidence c;
  c.FinalizeKind = std::string(proto::kFinalizeKindCanonicalMaterialize);
  c.Kind = "skill";  // the evidence keeps the delivered event's kind
  c.ArtifactID = d.Events[0].ArtifactID;
  // Id and hash are derived from the wire event id with a prefix. They differ from the wire
  // values, so evidence that mixed up the wire and canonical members would not compare equal.
  c.EventID = "canonical-" + d.Events[0].EventID;
  c.EventHash = Digest("canonical-" + d.Events[0].EventID);
  const Evidence e = DurableInboundFinalizeEvidence(kIdentity, d, c);
  Evidence want = SingleEvidence(d);
  EXPECT_TRUE(remote::inboundstore::SameFinalizeEvidence(e, want));
  EXPECT_TRUE(ValidDurableInboundFinalizeEvidence(e));
}

// One row of the binding table. Change receives both sides, because a refusal can come from the
// evidence, from the negotiation or from the two disagreeing.
struct BindingCase {
  std::string Name;
  std::function<void(Evidence&, RemoteNegotiateSyncV1Result&)> Change;
  bool Bound;
};

TEST(FinalizeBindingTest, EveryRule) {
  using E = Evidence&;
  using N = RemoteNegotiateSyncV1Result&;
  // Adds the test stream to the negotiated list under the empty namespace. Once a stream is
  // listed, the multistream capability is required too: the same list passes with it and is
  // refused without it.
  auto listed = [](N n) {
    n.Streams.push_back({.NamespaceID = "", .StreamID = kStream, .StreamEpoch = kEpoch});
  };
  const std::vector<BindingCase> cases = {
      {"durable_read", [](E, N) {}, true},
      {"shadow", [](E, N n) { n.Mode = "shadow"; }, true},
      {"listed with multistream",
       [&](E, N n) {
         listed(n);
         n.ServerCapabilities.emplace_back(proto::kCapabilityDurableMultistreamV1);
       },
       true},
      {"legacy", [](E, N n) { n.Mode = "legacy"; }, false},
      {"listed without multistream", [&](E, N n) { listed(n); }, false},
      {"listed, other namespace",
       [&](E e, N n) {
         // The list holds the stream under the empty namespace while the evidence says "team-1",
         // so a matching stream id and epoch are not enough.
         listed(n);
         n.ServerCapabilities.emplace_back(proto::kCapabilityDurableMultistreamV1);
         e.NamespaceID = "team-1";
       },
       false},
      {"other device", [](E e, N) { e.RemoteIdentity = "device-z"; }, false},
      {"protocol 2", [](E e, N) { e.ProtocolVersion = 2; }, false},
      {"digest of another cursor", [](E e, N) { e.CursorDigest = Hex("cur-9"); }, false},
      {"selected protocol 2", [](E, N n) { n.SelectedProtocol = 2; }, false},
      {"feature gate off", [](E, N n) { n.FeatureGateEnabled = false; }, false},
      {"other stream", [](E e, N) { e.StreamID = "stream-2"; }, false},
      {"other epoch", [](E, N n) { n.StreamEpoch = "epoch-2"; }, false},
      {"no inbound_finalize_v1",
       [](E, N n) { std::erase(n.ServerCapabilities, proto::kCapabilityInboundFinalizeV1); },
       false},
      {"no inbound_ack_v2",
       [](E, N n) { std::erase(n.ServerCapabilities, proto::kCapabilityInboundAckV2); }, false},
      {"invalid evidence", [](E e, N) { e.Kind = "widget"; }, false},
  };
  // Evidence and negotiation are built anew for each row, since a change may alter either of them.
  for (const BindingCase& c : cases) {
    Evidence e = Canonical();
    RemoteNegotiateSyncV1Result n = Negotiation();
    c.Change(e, n);
    auto b = ValidateDurableInboundFinalizeBinding(kIdentity, n, e);
    EXPECT_EQ(b.has_value(), c.Bound) << c.Name;
    if (b) {
      EXPECT_EQ(b->Key, (remote::inboundstore::DurableCursorKey{kIdentity, kStream, kEpoch}))
          << c.Name;
      // The expected state is read from the evidence alone: cursor, digest and position 1.
      // Revision is 0 because evidence carries no store revision.
      EXPECT_EQ(b->Expected,
                (remote::inboundstore::DurableCursorState{CursorAt(1), Hex(CursorAt(1)), 1, 0}));
    } else {
      EXPECT_TRUE(base::Is(b.error(), ErrInvalidDurableInboundFinalizeMetadata)) << c.Name;
    }
  }
  // A batch needs signed replay batches.
  RemoteNegotiateSyncV1Result n = Negotiation();
  // Bound once with the capability and refused once without it, so the capability alone makes the
  // difference. No cursor store is involved: a batch ending at position 7 binds although no cursor
  // exists.
  EXPECT_TRUE(ValidateDurableInboundFinalizeBinding(kIdentity, n, Batch()));
  std::erase(n.ServerCapabilities, proto::kCapabilityRedactionSafeReplayBatchV1);
  EXPECT_FALSE(ValidateDurableInboundFinalizeBinding(kIdentity, n, Batch()));
}

// The stores of one device with deliveries completed as the delivery handler completes them.
class FinalizeStoresTest : public ::testing::Test {
 protected:
  // Admits and completes d (with ack's evidence) and moves the cursor to it.
  void Complete(const proto::RemoteInboundDeliveryV2& d,
                std::optional<proto::RemoteInboundAckV2> ack = std::nullopt, bool advance = true) {
    // Completion below needs the input hash this admission returns, so the two steps cannot be
    // swapped. A failed ASSERT leaves this helper but not the calling test.
    auto a = inbox_.AdmitDurable(kIdentity, d, Epoch());
    ASSERT_TRUE(a) << a.error().Message();
    if (!ack) ack = DurableAck(d);
    ASSERT_FALSE(inbox_.CompleteDurable(d.DeliveryID, a->Admission.InputSHA256, *ack));
    // Without the advance the delivery is completed and waits for its native write while its
    // stream has no cursor. The two-stream test uses this for its second stream.
    if (!advance) return;
    auto b = BindDurableInboundCursor(kIdentity, Negotiation(), d);
    // Two checks: the binding may fail, and it may succeed without yielding a cursor binding. Both
    // must hold before the double dereference.
    ASSERT_TRUE(b && *b);
    ASSERT_FALSE(AdvanceDurableInboundCursor(&cursors_, &**b));
  }
  // Dereferences the result and the optional unchecked, so pass only deliveries that bind under
  // the plain negotiation; those on a second stream are bound in the tests with a negotiation that
  // lists it.
  DurableInboundCursorBinding Bind(const proto::RemoteInboundDeliveryV2& d) {
    return **BindDurableInboundCursor(kIdentity, Negotiation(), d);
  }
  base::Error Barrier(const proto::RemoteInboundDeliveryV2& d) {
    const DurableInboundCursorBinding b = Bind(d);
    return DurableInboundFinalizeBarrier(&inbox_, &cursors_, &b);
  }
  proto::RemoteInboundFinalizeV1Result Finalize(const Evidence& e) {
    return HandleDurableInboundFinalize(&mu_, &inbox_, &cursors_, kIdentity, finalize_,
                                        Negotiation(), e);
  }

  // Must stay declared before the two stores: members are built in declaration order and both take
  // their paths from it. It is also destroyed after them.
  torvelin::testing::TempDir tmp_;
  remote::inboundstore::InboundInbox inbox_{tmp_.Join("inbox")};
  remote::inboundstore::DurableCursorStore cursors_{tmp_.Join("cursors")};
  std::mutex mu_;
  // Counts attempts, not successes: the fake writer records a call before it returns its error.
  std::vector<remote::bridge::InboundCanonicalEvidence> written_;
  // A default-constructed error means success; tests set it to make the next native write fail.
  base::Error write_error_;
  // Reads write_error_ at the time of the call, so a test can change the outcome between two
  // requests without replacing the function.
  InboundFinalizeFunction finalize_ = [this](const remote::bridge::InboundCanonicalEvidence& c) {
    written_.push_back(c);
    return write_error_;
  };
};

// The first delivery ends at position 1 and the second at 2. In the last check the cursor still
// stands at 1 while delivery-3 would need it at 2, its predecessor, or at 3, itself; the answer is
// then the store's conflict and not the barrier's metadata error.
TEST_F(FinalizeStoresTest, BarrierKeepsNativeWritesInStreamOrder) {
  const auto first = Durable("delivery-1", 0);
  const auto second = Durable("delivery-2", 1);
  // The stream's first delivery: no cursor yet.
  EXPECT_FALSE(Barrier(first));
  // A later one on a stream without a cursor goes on to gap recovery, which may seed the cursor.
  EXPECT_FALSE(Barrier(second));

  Complete(first);
  // Completed, not finalised: the next is refused, this one's redelivery passes.
  EXPECT_TRUE(base::Is(Barrier(second), ErrInvalidDurableInboundFinalizeMetadata));
  EXPECT_FALSE(Barrier(first));
  // Also on another stream.
  auto other = Durable("other-1", 0);
  // The evidence of waiting work is not limited to one stream: stream-2 has no cursor and no
  // completed delivery of its own, yet it is held until the first stream's write is marked.
  other.StreamID = "stream-2";
  auto n = Negotiation();
  n.Streams = {{.NamespaceID = "", .StreamID = kStream, .StreamEpoch = kEpoch},
               {.NamespaceID = "", .StreamID = "stream-2", .StreamEpoch = kEpoch}};
  n.ServerCapabilities.emplace_back(proto::kCapabilityDurableMultistreamV1);
  const auto ob = **BindDurableInboundCursor(kIdentity, n, other);
  EXPECT_TRUE(base::Is(DurableInboundFinalizeBarrier(&inbox_, &cursors_, &ob),
                       ErrInvalidDurableInboundFinalizeMetadata));

  // Finalising releases both streams at once. The binding made earlier is reused below, so the
  // inbox record is what changed and not the binding.
  ASSERT_TRUE(Finalize(*DurableAck(first).FinalizeEvidence).Accepted);
  EXPECT_FALSE(Barrier(second));
  EXPECT_FALSE(DurableInboundFinalizeBarrier(&inbox_, &cursors_, &ob));
  // A cursor that stands neither at the predecessor nor at the delivery.
  EXPECT_TRUE(
      base::Is(Barrier(Durable("delivery-3", 2)), remote::inboundstore::ErrDurableCursorConflict));
}

TEST_F(FinalizeStoresTest, BarrierRefusesEveryDeliveryWhileTwoAwaitTheirWrite) {
  auto one = Durable("one-1", 0);
  auto two = Durable("two-1", 0);
  two.StreamID = "stream-2";
  const auto two_ack = DurableAck(two);
  Complete(one);
  // Completed without an advance; the completed record in the inbox is enough to hold the barrier.
  Complete(two, two_ack, false);
  auto n = Negotiation();
  n.Streams = {{.NamespaceID = "", .StreamID = kStream, .StreamEpoch = kEpoch},
               {.NamespaceID = "", .StreamID = "stream-2", .StreamEpoch = kEpoch}};
  n.ServerCapabilities.emplace_back(proto::kCapabilityDurableMultistreamV1);
  const auto two_binding = **BindDurableInboundCursor(kIdentity, n, two);
  auto two_barrier = [&] {
    return DurableInboundFinalizeBarrier(&inbox_, &cursors_, &two_binding);
  };
  // A redelivery is excused for its own wait, but here the other delivery is waiting as well, so
  // neither of the two gets through.
  EXPECT_TRUE(Barrier(one));  // even the redeliveries of the two
  EXPECT_TRUE(two_barrier());
  EXPECT_TRUE(Barrier(Durable("delivery-2", 1)));
  // One finalised: the other still holds every delivery but its own redelivery.
  ASSERT_TRUE(Finalize(*DurableAck(one).FinalizeEvidence).Accepted);
  // The predecessor of delivery-2 is finalised by now; it is the delivery on stream-2 that still
  // holds it back.
  EXPECT_TRUE(Barrier(Durable("delivery-2", 1)));
  EXPECT_FALSE(two_barrier());
}

// The cursor at 4 has no completed delivery behind it, so the barrier has to recognise the seed
// itself. Delivery-5 has predecessor 4 and passes. After a swap to 5, delivery-6 matches the
// cursor, but neither a seed nor a finalised delivery explains it.
TEST_F(FinalizeStoresTest, BarrierPassesACursorSeededFromACheckpoint) {
  const remote::inboundstore::DurableCursorKey key{kIdentity, kStream, kEpoch};
  remote::inboundstore::DurableCheckpointSeed seed;
  seed.Cursor = CursorAt(4);
  seed.CursorDigest = Hex(seed.Cursor);
  seed.Position = 4;
  seed.CheckpointEventID = "checkpoint-event";
  seed.CheckpointEventHash = Digest("ce");
  seed.CheckpointAlignmentHash = Digest("ca");
  seed.CheckpointGeneration = Digest("cg");
  // The coverage end, 4, equals the seeded position and lies before the checkpoint at 6.
  seed.CheckpointPosition = 6;
  seed.CheckpointCoverage = 4;
  ASSERT_TRUE(cursors_.SeedFromCheckpoint(key, seed));
  EXPECT_FALSE(Barrier(Durable("delivery-5", 4)));
  // Moved on by a delivery without a completion behind it: no longer the seed.
  ASSERT_TRUE(cursors_.CompareAndSwapSpan(key, *cursors_.Load(key),
                                          {CursorAt(5), Hex(CursorAt(5)), 5, 0}, 1));
  EXPECT_TRUE(
      base::Is(Barrier(Durable("delivery-6", 5)), ErrInvalidDurableInboundFinalizeMetadata));
}

TEST_F(FinalizeStoresTest, FinalizeWritesOnceAndMarks) {
  const auto d = Durable("delivery-1", 0);
  Complete(d);
  const Evidence e = *DurableAck(d).FinalizeEvidence;
  auto r = Finalize(e);
  EXPECT_TRUE(r.Accepted && r.Materialized && !r.AlreadyFinalized) << r.ReasonCode;
  ASSERT_EQ(written_.size(), 1u);
  // The writer is given the canonical id and hash from the evidence, not those of the wire event.
  EXPECT_EQ(written_[0].FinalizeKind, proto::kFinalizeKindCanonicalMaterialize);
  EXPECT_EQ(written_[0].Kind, e.Kind);
  EXPECT_EQ(written_[0].ArtifactID, e.ArtifactID);
  EXPECT_EQ(written_[0].EventID, e.CanonicalEventID);
  EXPECT_EQ(written_[0].EventHash, e.CanonicalHash);
  // The same request again: nothing written.
  r = Finalize(e);
  // Materialized reports a write made by this very request, so a repeat is accepted with
  // AlreadyFinalized alone.
  EXPECT_TRUE(r.Accepted && r.AlreadyFinalized && !r.Materialized);
  EXPECT_EQ(written_.size(), 1u);
}

TEST_F(FinalizeStoresTest, IncompleteNativeWriteLeavesTheRecordForTheNextRequest) {
  const auto d = Durable("delivery-1", 0);
  Complete(d);
  const Evidence e = *DurableAck(d).FinalizeEvidence;
  // A newly made error that shares just its leading text with kNativeMaterializationIncomplete and
  // adds a detail. Changing that wording on one side would turn a retryable answer into
  // canonical-evidence-invalid.
  write_error_ = base::Errorf("syncd: inbound native materialization incomplete: codex busy");
  auto r = Finalize(e);
  EXPECT_FALSE(r.Accepted);
  EXPECT_EQ(r.ReasonCode, kFinalizeReasonNativeMaterializationRetryable);
  // The prepared result is false while the record is unmarked, which is what lets a later request
  // write again.
  EXPECT_FALSE(*inbox_.PrepareInboundFinalize(e));  // unmarked
  write_error_ = base::NewError("syncd: canonical event not found");
  EXPECT_EQ(Finalize(e).ReasonCode, kFinalizeReasonCanonicalEvidenceInvalid);
  write_error_ = {};
  EXPECT_TRUE(Finalize(e).Materialized);
  // Three requests, three attempts: retryable, invalid, then written. Neither failure marked the
  // record.
  EXPECT_EQ(written_.size(), 3u);
}

TEST_F(FinalizeStoresTest, NoopsAreMarkedWithoutAWrite) {
  const auto d = Durable("delivery-1", 0);
  // The no-op evidence is put into the acknowledgement before completion, because the request is
  // matched against the evidence recorded there.
  auto ack = DurableAck(d);
  *ack.FinalizeEvidence = Noop();
  Complete(d, ack);
  auto r = Finalize(*ack.FinalizeEvidence);
  EXPECT_TRUE(r.Accepted && r.NoopFinalized && !r.Materialized) << r.ReasonCode;
  EXPECT_TRUE(written_.empty());
}

TEST_F(FinalizeStoresTest, BatchPlanIsWrittenInPlanOrderAndStopsAtTheFirstFailure) {
  // Brings the cursor to 1, the predecessor of the batch, whose three events then take positions 2
  // to 4.
  Complete(Durable("delivery-1", 0));
  ASSERT_TRUE(Finalize(*DurableAck(Durable("delivery-1", 0)).FinalizeEvidence).Accepted);
  written_.clear();
  const auto d = Durable("batch-1", 1, 3);
  Complete(d);
  const Evidence e = *DurableAck(d).FinalizeEvidence;
  write_error_ = base::Errorf("syncd: inbound native materialization incomplete");
  EXPECT_EQ(Finalize(e).ReasonCode, kFinalizeReasonNativeMaterializationRetryable);
  // One attempt: the first entry failed and the later ones were not tried.
  EXPECT_EQ(written_.size(), 1u);
  write_error_ = {};
  // Cleared because the retry starts the plan again from its first entry; the size check below
  // would otherwise also count the failed attempt.
  written_.clear();
  EXPECT_TRUE(Finalize(e).Materialized);
  // The expected order is taken from the plan inside the evidence and not from the delivery's
  // events, since the plan is what the request follows.
  auto plan = proto::DecodeRemoteBatchMaterializationPlan(e.BatchMaterializationPlan,
                                                          e.BatchMaterializationDigest);
  // The decoding must succeed and also yield a plan; the loop dereferences both levels.
  ASSERT_TRUE(plan && *plan);
  ASSERT_EQ(written_.size(), (*plan)->size());
  for (size_t i = 0; i < written_.size(); ++i) {
    EXPECT_EQ(written_[i].ArtifactID, (**plan)[i].ArtifactID);
    EXPECT_EQ(written_[i].EventID, (**plan)[i].CanonicalEventID);
  }
}

TEST_F(FinalizeStoresTest, RefusalsAnswerTheirReasonAndWriteNothing) {
  const auto d = Durable("delivery-1", 0);
  const Evidence e = *DurableAck(d).FinalizeEvidence;
  // No cursor yet.
  EXPECT_EQ(Finalize(e).ReasonCode, kFinalizeReasonCursorUnavailable);
  Complete(d);
  // Each variation starts again from the recorded evidence, so one change at a time explains the
  // reason returned.
  Evidence changed = e;
  changed.ProtocolVersion = 2;
  EXPECT_EQ(Finalize(changed).ReasonCode, kFinalizeReasonMetadataInvalid);
  changed = e;
  changed.RemoteIdentity = "device-z";
  EXPECT_EQ(Finalize(changed).ReasonCode, kFinalizeReasonMetadataInvalid);
  changed = e;
  changed.CanonicalHash = Digest("another");  // one field differs from the recorded evidence
  EXPECT_EQ(Finalize(changed).ReasonCode, kFinalizeReasonTerminalEvidenceUnavailable);
  // Without a mutex the request cannot hold the durable lock, so it is refused although the
  // evidence is good; the same evidence is accepted further down.
  EXPECT_EQ(HandleDurableInboundFinalize(nullptr, &inbox_, &cursors_, kIdentity, finalize_,
                                         Negotiation(), e)
                .ReasonCode,
            kFinalizeReasonHandlerUnavailable);
  auto legacy = Negotiation();
  legacy.Mode = "legacy";
  EXPECT_EQ(HandleDurableInboundFinalize(&mu_, &inbox_, &cursors_, kIdentity, finalize_, legacy, e)
                .ReasonCode,
            kFinalizeReasonMetadataInvalid);
  EXPECT_TRUE(written_.empty());
  // The cursor moved past the evidence.
  ASSERT_TRUE(Finalize(e).Accepted);
  // Completing the next delivery moves the cursor from 1 to 2. The earlier evidence was finalised,
  // yet its repeat now answers cursor-stale and not AlreadyFinalized: a repeat is recognised while
  // the cursor still stands at the evidence's position.
  const auto next = Durable("delivery-2", 1);
  Complete(next);
  auto r = Finalize(e);
  EXPECT_FALSE(r.Accepted || r.AlreadyFinalized || r.Materialized || r.NoopFinalized);
  EXPECT_EQ(r.ReasonCode, kFinalizeReasonCursorStale);
}

}  // namespace
}  // namespace torvelin::remote::inbound
