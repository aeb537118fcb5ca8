// Checkpoint fulfilment over the real stores and an engine double that seals the head it holds:
// the cycle of a requested and a local obligation through prepared, committed, verified and
// removed (with the marker's bit, target and final completion), the rebinding after a mutation,
// the receipt rules, the pass's skips, the generation retry of a local checkpoint, the staged
// transfer refusal, a retained park, and a request whose head moved after preparation.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/remote/inboundstore/canonical_record.h"
#include "internal/remote/outbound/recovery.h"
#include "internal/remote/outbound/recovery_test_util.h"

namespace torvelin::remote::outbound {
namespace {

namespace proto = plugin::proto;
using O = RemoteCheckpointObligationV1;
using testutil::Digest;
using testutil::SealedLive;

class CheckpointFulfilTest : public testutil::WiredRecoveryFixture {
 public:
  CheckpointRecoveryDeps FulfilDeps() { return WiredDeps(); }
  void Drain() { OutboundRecovery(FulfilDeps()).DrainOnce(base::Background()); }
  void Pass() {
    OutboundRecovery(FulfilDeps()).FulfillCheckpointObligationsOnce(base::Background());
  }
};

TEST_F(CheckpointFulfilTest, RequestedAndLocalObligationsGoThroughTheWholeCycle) {
  for (const bool requested : {true, false}) {
    SCOPED_TRACE(requested ? "requested" : "local");
    Engine.Rebuilt.clear();
    // A held live event the checkpoint will cover.
    AppendOrDie(SealedLive("held", 5));
    const uint64_t gen = DirtyScope("ns-1", true);
    if (requested) {
      PutOrDie(Request());
    } else {
      WatermarkAt(10);
      PutOrDie(Local());
    }
    Offered.clear();
    Pass();
    O o = Only();
    EXPECT_EQ(o.CheckpointState, kCheckpointPrepared);
    EXPECT_EQ(o.MarkerGeneration, gen);
    EXPECT_EQ(o.CheckpointEventID, "cp-head-1");
    EXPECT_EQ(o.CheckpointCoverage, 10u);
    EXPECT_EQ(o.CheckpointSourceSequence, 5u);
    const proto::RemoteEvent cp = PendingCheckpoint();
    ASSERT_EQ(Offered.size(), 1u);
    EXPECT_EQ(Offered[0].EventID, cp.EventID);

    // The relay commits it; a checkpoint's receipt is no watermark yet.
    ASSERT_EQ(Settle(cp, 12), true);
    EXPECT_EQ(Only().CheckpointState, kCheckpointCommitted);
    EXPECT_EQ(Only().CheckpointPosition, 12u);

    // The next pass verifies and finalises: watch the marker at the binding.
    std::vector<std::string> seen;
    testing::SetFinalizeStepHook([&](std::string_view step) {
      if (step != "finalize-bound") return;
      const RemoteRescanMarkerV1 m = Marker("ns-1");
      EXPECT_EQ(Only().CheckpointState, kCheckpointVerified);
      EXPECT_NE(m.ReasonFlags & kRescanReasonCheckpoint, 0u);
      EXPECT_EQ(m.TargetEventID, "head-1");
      seen.push_back(std::string(step));
    });
    Drain();
    testing::SetFinalizeStepHook(nullptr);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_TRUE(Obligations().empty());
    auto w = Marks.Load({"stream-1", "epoch-1", "artifact-1", "main"});
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->Position, 12u);
    EXPECT_EQ(w->CanonicalEventID, "head-1");
    EXPECT_TRUE(Pending().empty());  // the checkpoint and the live event it covers
    // The same drain's recovery, with nothing left to rebuild, completed the marker.
    EXPECT_FALSE(Marker("ns-1").Dirty());
    ASSERT_FALSE(Engine.Requests.empty());
    EXPECT_EQ(Engine.Requests.back().Anchors.size(), 1u);
    Engine.Requests.clear();
    ASSERT_TRUE(Marks.List().has_value());
    // Fresh watermarks for the next round.
    std::filesystem::remove_all(Marks.Root);
    ASSERT_FALSE(Marks.Init());
  }
}

TEST_F(CheckpointFulfilTest, AMutationAfterVerificationRebindsBeforeFinalisation) {
  WatermarkAt(10);
  const uint64_t gen = DirtyScope("ns-1", true);
  PutOrDie(Local());
  Pass();
  ASSERT_EQ(Settle(PendingCheckpoint(), 12), true);
  // Verified by a pass whose finalisation did not run, then a new mutation of the scope.
  ASSERT_TRUE(ObligationsStore
                  .Update("ns-1", "artifact-1", "main",
                          [](O& o) {
                            o.CheckpointState = std::string(kCheckpointVerified);
                            return base::Error();
                          })
                  .has_value());
  ASSERT_FALSE(Box.RequireCanonicalRecovery(SealedLive("later", 9)));
  const uint64_t moved = Marker("ns-1").MutationGeneration;
  ASSERT_GT(moved, gen);
  EXPECT_EQ(Only().MarkerGeneration, gen);

  Pass();
  EXPECT_TRUE(Obligations().empty());
  EXPECT_EQ(Marker("ns-1").MutationGeneration, moved);
  EXPECT_EQ(Marker("ns-1").ReasonFlags & kRescanReasonCheckpoint, 0u);
}

TEST_F(CheckpointFulfilTest, AReceiptMustCommitTheCheckpointItNames) {
  WatermarkAt(10);
  DirtyScope("ns-1", true);
  PutOrDie(Local());
  Pass();
  const proto::RemoteEvent cp = PendingCheckpoint();

  EXPECT_EQ(Settle(cp, 10).error().Message(), "durable publish watermark: invalid");  // = coverage
  EXPECT_EQ(Only().CheckpointState, kCheckpointPrepared);
  ASSERT_EQ(Settle(cp, 11), true);
  const O first = Only();
  TestClock.Advance(std::chrono::seconds(5));
  ASSERT_EQ(Settle(cp, 11), true);  // the same receipt again
  O again = Only();
  EXPECT_FALSE(again.UpdatedAt.Equal(first.UpdatedAt));
  again.UpdatedAt = first.UpdatedAt;
  again.Checksum = first.Checksum;
  EXPECT_TRUE(remote::inboundstore::EncodeCanonical(again) ==
              remote::inboundstore::EncodeCanonical(first));
  proto::RemotePublishOutcome other = testutil::Receipt(cp, 11);
  other.CommitCursor = "cursor-elsewhere";
  EXPECT_EQ(OutboundRecovery(FulfilDeps()).PersistCheckpointReceipt(cp, other).error().Message(),
            "remote checkpoint obligation: committed receipt conflict");
  // An event that is no obligation's checkpoint is not handled.
  proto::RemoteEvent stranger = cp;
  stranger.EventID = "cp-other";
  EXPECT_EQ(Settle(stranger, 11), false);
}

TEST_F(CheckpointFulfilTest, ThePassSkipsWhatItMayNotFulfil) {
  struct Case {
    const char* Name;
    std::function<void(CheckpointFulfilTest&)> Setup;
    bool Prepared;
  };
  const std::vector<Case> cases = {
      {"local whose branch was committed on another stream only",
       [](auto& t) {
         t.WatermarkAt(10, "artifact-2");
         DurablePublishWatermark w = testutil::ValidWatermark();
         w.Key = {"stream-0", "epoch-0", "artifact-1", "main"};
         ASSERT_TRUE(t.Marks.Advance(w).has_value());
         t.PutOrDie(t.Local());
       },
       false},
      {"local outside durable delta mode",
       [](auto& t) {
         t.Durable = false;
         t.WatermarkAt(10);
         t.PutOrDie(t.Local());
       },
       false},
      {"requested outside durable delta mode",
       [](auto& t) {
         t.Durable = false;
         t.PutOrDie(t.Request());
       },
       true},
      {"requested under a legacy negotiation",
       [](auto& t) {
         t.Negotiation.Mode = "legacy";
         t.PutOrDie(t.Request());
       },
       false},
      {"requested for another epoch",
       [](auto& t) {
         t.Negotiation.Streams[0].StreamEpoch = "epoch-2";
         t.PutOrDie(t.Request());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(ObligationsStore.Root);
    ASSERT_FALSE(ObligationsStore.Init());
    Durable = true;
    Negotiation.Mode = "delta_required";
    Negotiation.Streams[0].StreamEpoch = "epoch-1";
    DirtyScope("ns-1", true);
    c.Setup(*this);
    for (int pass = 0; pass < 2; ++pass) Pass();
    EXPECT_EQ(Only().CheckpointState, c.Prepared ? kCheckpointPrepared : "");
  }
}

TEST_F(CheckpointFulfilTest, AnObligationOfABranchTheRelayNeverCommittedGoesBackToRecovery) {
  // Recovery refused a re-seal of artifact-1, which the relay never committed: no watermark can
  // give its checkpoint a coverage, so the scope would hold every publish behind it for ever.
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "beside a coverable obligation" : "the scope's only obligation");
    std::filesystem::remove_all(ObligationsStore.Root);
    ASSERT_FALSE(ObligationsStore.Init());
    Logs.Clear();
    Engine.Requests.clear();
    WatermarkAt(10, "artifact-2");
    DirtyScope("ns-1", true);
    O refused = Local();
    refused.Reason = std::string(kReasonExactSealUnavailable);
    PutOrDie(refused);
    if (beside) {
      O other = Local();
      other.ArtifactID = "artifact-2";
      PutOrDie(other);
      Engine.SetHead("artifact-2", "head-2", 'b', 3);
    }
    Drain();
    auto warned = Logs.Find(
        "remote checkpoint obligation cannot be fulfilled; its branch returns to canonical "
        "recovery");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].Attr("artifact_id")->Get<std::string>(), "artifact-1");
    EXPECT_EQ(*warned[0].Attr("reason")->Get<std::string>(), "exact-seal-authority-unavailable");
    auto left = Obligations();
    if (!beside) {
      // The scope is recovery's again, in the same drain.
      EXPECT_TRUE(left.empty());
      EXPECT_EQ(Marker("ns-1").ReasonFlags & kRescanReasonCheckpoint, 0u);
      EXPECT_EQ(Engine.Requests.size(), 1u);
    } else {
      // The other checkpoint still owns the scope.
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].ArtifactID, "artifact-2");
      EXPECT_EQ(left[0].CheckpointState, kCheckpointPrepared);
      EXPECT_NE(Marker("ns-1").ReasonFlags & kRescanReasonCheckpoint, 0u);
      EXPECT_TRUE(Engine.Requests.empty());
    }
    Drain();
    EXPECT_EQ(Logs.Find("remote checkpoint obligation cannot be fulfilled; its branch returns to "
                        "canonical recovery")
                  .size(),
              1u);
  }
}

TEST_F(CheckpointFulfilTest, APendingCheckpointIsOfferedAgainOnlyToIdleQueues) {
  WatermarkAt(10);
  DirtyScope("ns-1", true);
  PutOrDie(Local());
  Pass();
  ASSERT_EQ(Offered.size(), 1u);
  Busy = true;
  Pass();
  EXPECT_EQ(Offered.size(), 1u);
  Busy = false;
  Pass();
  ASSERT_EQ(Offered.size(), 2u);
  EXPECT_EQ(Offered[1].EventID, "cp-head-1");
  EXPECT_EQ(Engine.Materialized, 1);  // offered again, not sealed again
}

TEST_F(CheckpointFulfilTest, ALocalCheckpointFollowsASupersededGeneration) {
  WatermarkAt(10);
  DirtyScope("ns-1", true);
  PutOrDie(Local());
  Engine.Current = testutil::Generation(2);  // the scope's key moved on
  Pass();
  EXPECT_EQ(Engine.Materialized, 2);
  const O o = Only();
  EXPECT_EQ(o.CheckpointState, kCheckpointPrepared);
  EXPECT_EQ(o.KeyVersion, 2u);
  EXPECT_EQ(PendingCheckpoint().KeyVersion, 2u);
}

TEST_F(CheckpointFulfilTest, ACheckpointThatMustBeStagedWithoutTransferIsPreparedAgainLater) {
  WatermarkAt(10);
  DirtyScope("ns-1", true);
  PutOrDie(Local());
  Engine.CheckpointBytes = 5000000;
  CheckpointRecoveryDeps d = FulfilDeps();
  d.StagedCandidate = [](const proto::RemoteEvent& e) { return e.Bytes.Bytes.size() > 4194304; };
  OutboundRecovery rec(d);
  rec.FulfillCheckpointObligationsOnce(base::Background());
  EXPECT_EQ(Only().CheckpointState, kCheckpointPrepared);
  EXPECT_TRUE(Pending().empty());
  const base::Time first = Only().CheckpointPreparedAt;
  TestClock.Advance(std::chrono::seconds(1));
  rec.FulfillCheckpointObligationsOnce(base::Background());
  EXPECT_EQ(Engine.Materialized, 2);
  EXPECT_FALSE(Only().CheckpointPreparedAt.Equal(first));
}

TEST_F(CheckpointFulfilTest, ARetainedParkBecomesALocalObligation) {
  proto::RemoteEvent e = testutil::RetainedEvent("r1");
  e.NamespaceID.clear();
  e.BranchID = "main";
  testutil::SetGeneration(e);
  ASSERT_FALSE(OutboundRecovery(FulfilDeps())
                   .ParkRetainedForCheckpoint("terminal-staged-checkpoint-rejection", e));
  const O o = Only();
  EXPECT_EQ(o.ScopeID, "account");
  EXPECT_EQ(o.HeadEventHash, e.EventHash);
  EXPECT_EQ(o.Reason, "terminal-staged-checkpoint-rejection");
  EXPECT_EQ(o.KeyVersion, 1u);
  const RemoteRescanMarkerV1 m = Marker("account");
  EXPECT_TRUE(m.Dirty());
  EXPECT_NE(m.ReasonFlags & kRescanReasonCheckpoint, 0u);
  ASSERT_EQ(Notified.size(), 1u);
  EXPECT_NE(Notified[0].find("remote.checkpoint_required"), std::string::npos);
  EXPECT_EQ(Wakes, 1);
  EXPECT_EQ(OutboundRecovery(FulfilDeps())
                .ParkRetainedForCheckpoint("x", SealedLive("live", 1))
                .Message(),
            "remote checkpoint obligation: retained park unavailable");
}

// A request answered at head-1 whose head moves on: it can never be verified as asked, so it is
// prepared again as a local checkpoint of the current head; the scope finishes its cycle.
TEST_F(CheckpointFulfilTest, ARequestWhoseHeadMovedStillFinishesItsCycle) {
  struct Case {
    const char* Name;
    bool CommitFirst;  // the head moves after the relay committed the checkpoint
  };
  for (const Case c :
       {Case{"moved after commit", true}, Case{"checkpoint lost before commit", false}}) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(ObligationsStore.Root);
    ASSERT_FALSE(ObligationsStore.Init());
    Engine.SetHead("artifact-1", "head-1", 'a', 5);
    AppendOrDie(SealedLive("held-5", 5));
    DirtyScope("ns-1", true);
    PutOrDie(Request());
    Pass();
    const proto::RemoteEvent first = PendingCheckpoint();
    if (c.CommitFirst) {
      ASSERT_EQ(Settle(first, 12), true);
    } else {
      ASSERT_FALSE(Box.Remove(first.EventID));  // never committed, gone from the outbox
    }
    // A new local change moves the head; its live event is held behind the checkpoint.
    Engine.SetHead("artifact-1", "head-2", 'b', 6);
    AppendOrDie(SealedLive("held-6", 6));
    if (c.CommitFirst) {
      ASSERT_FALSE(Box.Remove(first.EventID));  // settled by the publisher
    }

    Pass();
    O o = Only();
    EXPECT_TRUE(o.RequestID.empty());
    EXPECT_EQ(o.CheckpointState, kCheckpointPrepared);
    EXPECT_EQ(o.CheckpointHeadEventID, "head-2");
    const proto::RemoteEvent second = PendingCheckpoint();
    EXPECT_EQ(second.EventID, "cp-head-2");
    ASSERT_EQ(Settle(second, 14), true);
    Drain();
    EXPECT_TRUE(Obligations().empty());
    EXPECT_TRUE(Pending().empty());
    EXPECT_FALSE(Marker("ns-1").Dirty());
    // The scope publishes again: a new live event is not held.
    PublishAppend next = Box.AppendForPublish(SealedLive("next", 7));
    EXPECT_FALSE(next.Err);
    EXPECT_FALSE(next.Held);
    ASSERT_FALSE(Box.Remove("next"));
    std::filesystem::remove_all(Marks.Root);
    ASSERT_FALSE(Marks.Init());
  }
}

// Both devices continued a conversation: the relay asks this device for the head it last saw on
// the stream (head-1, the other device's turn), while this device's head is head-2. The request
// is answered at head-2, as a local checkpoint covering what this device published, and the
// retained copy of head-2 still pending under the checkpoint's wire event ID gives way to it
// (before, the request was skipped at every pass and the asking device's stream stayed stopped).
TEST_F(CheckpointFulfilTest, ARequestNamingAnotherHeadIsAnsweredAtThisDevicesHead) {
  for (const bool copy_pending : {false, true}) {
    SCOPED_TRACE(copy_pending ? "retained copy pending" : "no copy pending");
    std::filesystem::remove_all(ObligationsStore.Root);
    ASSERT_FALSE(ObligationsStore.Init());
    Engine.SetHead("artifact-1", "head-2", 'b', 6);
    WatermarkAt(8);
    if (copy_pending) {
      proto::RemoteEvent copy = SealedLive("cp-head-2", 6);
      copy.Lane = "retained";
      copy.CheckpointAlignmentHash = Digest('b');
      AppendOrDie(copy);
    }
    DirtyScope("ns-1", true);
    PutOrDie(Request());  // names head-1 at coverage 10
    Pass();
    const O o = Only();
    EXPECT_TRUE(o.RequestID.empty());
    EXPECT_EQ(o.CheckpointState, kCheckpointPrepared);
    EXPECT_EQ(o.CheckpointHeadEventID, "head-2");
    EXPECT_EQ(o.CheckpointCoverage, 8u);
    const proto::RemoteEvent cp = PendingCheckpoint();
    EXPECT_EQ(cp.EventID, "cp-head-2");
    EXPECT_EQ(cp.CheckpointCoverage, 8u);
    EXPECT_EQ(Pending(), std::vector<std::string>{"cp-head-2"});
    ASSERT_FALSE(Box.Remove("cp-head-2"));
    std::filesystem::remove_all(Marks.Root);
    ASSERT_FALSE(Marks.Init());
  }
}

// The engine's forward of the head appends the retained copy right after the pass dropped it and
// before the checkpoint's own append, which the copy then refuses (one wire event ID): the next
// pass lets the copy give way and queues the checkpoint (before, every pass found the copy in the
// checkpoint's place and stopped; the scope stayed dirty and held everything behind it).
TEST_F(CheckpointFulfilTest, ARetainedCopyThatTookTheCheckpointsPlaceGivesWayAtTheNextPass) {
  Engine.SetHead("artifact-1", "head-2", 'b', 6);
  WatermarkAt(8);
  DirtyScope("ns-1", true);
  PutOrDie(Request());  // names head-1: answered at head-2
  Pass();
  ASSERT_EQ(PendingCheckpoint().CheckpointCoverage, 8u);
  ASSERT_FALSE(Box.Remove("cp-head-2"));
  proto::RemoteEvent copy = SealedLive("cp-head-2", 6);
  copy.Lane = "retained";
  copy.CheckpointAlignmentHash = Digest('b');
  AppendOrDie(copy);

  Pass();
  const proto::RemoteEvent cp = PendingCheckpoint();
  EXPECT_EQ(cp.EventID, "cp-head-2");
  EXPECT_EQ(cp.CheckpointCoverage, 8u);
  EXPECT_EQ(Pending(), std::vector<std::string>{"cp-head-2"});
  EXPECT_EQ(Only().CheckpointState, kCheckpointPrepared);
}

}  // namespace
}  // namespace torvelin::remote::outbound
