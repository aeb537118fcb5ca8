/*
 * Runs the ancestor check, the body check and checkpoint recovery against a relay double, a cursor
 * store in a temporary folder and an importer whose outcomes can be scripted. The check tests
 * start from a record that passes, change a copy and expect a refusal. The recovery tests share
 * one fixture: a delivery of event 9 whose parent 8 is missing. They call recovery once so that
 * the relay registers the request, publish a checkpoint, and call recovery again with the same
 * arguments. What passes between the attempts is the relay's state, the stream cursor on disk and
 * the coverage record, and the coverage record is what the plan is built from at the end.
 */
#include "internal/remote/inbound/checkpoint_recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/remote/inbound/relay_double_test_util.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::inbound {
namespace {

using namespace testutil;  // NOLINT
using proto::RemoteRecoveryEventV1;

// A fetched record of the chain's event k at position k, valid for the base event of the chain.
RemoteRecoveryEventV1 Fetched(uint64_t k) {
  // k must be at least 1, because the predecessor is k - 1 in unsigned arithmetic: Fetched(8) sits
  // at position 8 after predecessor 7. The digest is taken from the cursor, so a test that changes
  // the cursor and means to break another rule must renew the digest as well.
  RemoteRecoveryEventV1 r;
  r.Event = ChainEvent(k);
  r.PredecessorPosition = k - 1;
  r.PredecessorCursor = fakeremote::CursorOf(kRelayStream, k - 1);
  r.Position = k;
  r.Cursor = fakeremote::CursorOf(kRelayStream, k);
  r.CursorDigest = Hex(r.Cursor);
  return r;
}

// The ancestor check: each rule broken once, against the chain's event 9 as base and bound 9.
TEST(RecoveryEventValidTest, EveryRuleOfTheAncestorCheck) {
  using R = RemoteRecoveryEventV1&;
  // Event 9 is the blocked event. Its parent 8 is the hash asked for, and the bound 9 says that an
  // ancestor must sit before position 9.
  const proto::RemoteEvent base_event = ChainEvent(9);
  // Some changes touch a second field to keep a neighbouring rule satisfied. The record at the
  // bound moves its predecessor to 8, so the two positions stay consecutive, and the cursor with a
  // space gets a matching digest, so the space is what has to be noticed.
  const std::vector<std::pair<std::string, std::function<void(R)>>> broken = {
      {"position 0", [](R r) { r.Position = 0; }},
      {"position not predecessor + 1", [](R r) { r.PredecessorPosition = 3; }},
      {"position at the bound", [](R r) { r.Position = 9, r.PredecessorPosition = 8; }},
      {"empty predecessor cursor", [](R r) { r.PredecessorCursor.clear(); }},
      {"cursor equal to its predecessor", [](R r) { r.PredecessorCursor = r.Cursor; }},
      {"cursor with a space", [](R r) { r.Cursor = "a b", r.CursorDigest = Hex("a b"); }},
      {"upper-case cursor digest",
       [](R r) {
         // Only the letters a to f change here; decimal digits stay as they are. The digest still
         // names the same bytes, so this pins the lower-case spelling and not the value.
         for (char& c : r.CursorDigest) c = static_cast<char>(std::toupper(c));
       }},
      {"cursor digest of another cursor", [](R r) { r.CursorDigest = Hex("other"); }},
      {"event hash not the one asked", [](R r) { r.Event.EventHash = ChainHash(7); }},
      {"parent hash not a digest", [](R r) { r.Event.ParentHash = "parent"; }},
      {"parent hash equal to the hash", [](R r) { r.Event.ParentHash = r.Event.EventHash; }},
      {"empty event id", [](R r) { r.Event.EventID.clear(); }},
      {"another namespace", [](R r) { r.Event.NamespaceID = "ns"; }},
      {"another artifact", [](R r) { r.Event.ArtifactID = "artifact-2"; }},
      {"empty branch", [](R r) { r.Event.BranchID.clear(); }},
      {"another access generation", [](R r) { r.Event.AccessGeneration = 4; }},
      {"another barrier", [](R r) { r.Event.SecurityBarrierID.fill(1); }},
      {"another key version", [](R r) { r.Event.KeyVersion = 1; }},
      {"a clear event", [](R r) { r.Event.Clear = true; }},
      {"an empty body", [](R r) { r.Event.Bytes.Bytes.clear(); }},
      {"a body over 4 MiB",
       [](R r) { r.Event.Bytes.Bytes = "\"" + std::string(4194303, 'x') + "\""; }},
      {"a body digest of other bytes", [](R r) { r.Event.BodyDigest = Hex("other"); }},
      {"a staged record whose body is not read",
       [](R r) {
         // The announced size 4194305 is one byte past the 4 MiB inline limit. The body is cleared
         // last, leaving a record that names a staged file whose content has not been read into
         // the event.
         r.Event.Lane = "retained";
         r.StagedCheckpoint = proto::RemoteStagedFileV1{
             1, Digest("t"), 4194305, r.Event.BodyDigest, kRelayStream, kRelayEpoch, ""};
         r.StagedCheckpoint->BindingDigest =
             proto::RemoteStagedBindingDigest(r.Event, *r.StagedCheckpoint);
         r.Event.Bytes.Bytes.clear();
       }},
  };
  // The unchanged record has to pass first, under the strictest arguments (bound 9, branch
  // required). Otherwise the refusals below would prove nothing about the changed field.
  const RemoteRecoveryEventV1 good = Fetched(8);
  EXPECT_TRUE(RecoveryEventValid(&good, ChainHash(8), 9, true, base_event));
  EXPECT_FALSE(RecoveryEventValid(nullptr, ChainHash(8), 9, true, base_event));
  // The hash asked for is checked too: 64 upper-case characters have the right length but are not
  // accepted as a digest.
  EXPECT_FALSE(RecoveryEventValid(&good, std::string(64, 'A'), 9, true, base_event));
  for (const auto& [name, change] : broken) {
    RemoteRecoveryEventV1 r = good;
    change(r);
    // The branch is not required here, so the empty branch has to be refused by itself and not
    // because it differs from the base's branch.
    EXPECT_FALSE(RecoveryEventValid(&r, ChainHash(8), 9, false, base_event)) << name;
  }
  // An ancestor on another branch passes unless the branch is required.
  RemoteRecoveryEventV1 branch = good;
  branch.Event.BranchID = "side";
  EXPECT_TRUE(RecoveryEventValid(&branch, ChainHash(8), 9, false, base_event));
  EXPECT_FALSE(RecoveryEventValid(&branch, ChainHash(8), 9, true, base_event));
  EXPECT_TRUE(RecoveryEventValid(&good, ChainHash(8), 0, true, base_event)) << "no bound";

  // Sealed under the scope's trust state before a device joined: taken only where an earlier
  // state is allowed, and only from the same barrier and key mode and an earlier generation.
  RemoteRecoveryEventV1 earlier = good;
  // The base is at access generation 3, so 2 is an earlier state. The access set hash differs
  // along with it, and that difference must not cause a refusal when earlier states are allowed.
  earlier.Event.AccessGeneration = 2;
  earlier.Event.AccessSetHash.fill(6);
  earlier.Event.SecurityGeneration = 1;
  EXPECT_TRUE(RecoveryEventValid(&earlier, ChainHash(8), 9, false, base_event, true));
  EXPECT_FALSE(RecoveryEventValid(&earlier, ChainHash(8), 9, false, base_event));
  // Each change starts from the accepted earlier record. With access generation 3 it claims the
  // base's own generation but still carries another access set and security generation 1, so it is
  // neither the base's state nor an earlier one. Security generation 3 fails because it is above
  // the base's, even though the access generation stays lower.
  const std::vector<std::pair<std::string, std::function<void(R)>>> not_earlier = {
      {"a later access generation", [](R r) { r.Event.AccessGeneration = 4; }},
      {"the same access generation", [](R r) { r.Event.AccessGeneration = 3; }},
      {"a later security generation", [](R r) { r.Event.SecurityGeneration = 3; }},
      {"another barrier", [](R r) { r.Event.SecurityBarrierID.fill(1); }},
      {"another key mode", [](R r) { r.Event.KeyMode = "namespace-key-v1"; }},
  };
  for (const auto& [name, change] : not_earlier) {
    RemoteRecoveryEventV1 r = earlier;
    change(r);
    EXPECT_FALSE(RecoveryEventValid(&r, ChainHash(8), 9, false, base_event, true)) << name;
  }
}

// Starts from a staged checkpoint that has been read and whose file fields all agree, then breaks
// one condition at a time on a copy.
TEST(ValidRecoveryBodyTest, StagedBodiesAreRetainedReadAndBound) {
  RemoteRecoveryEventV1 r = Fetched(2);
  r.Event.Lane = "retained";
  // Two quotes and 4194303 letters make 4194305 bytes, the smallest body that is too large to
  // travel inline.
  r.Event.Bytes.Bytes = "\"" + std::string(4194303, 'x') + "\"";  // 4 MiB + 1
  r.Event.BodyDigest = Hex(r.Event.Bytes.Bytes);
  // The binding digest is taken over the event without its body, so the same digest holds before
  // and after the file's content is read into the event.
  proto::RemoteEvent bare = r.Event;
  bare.Bytes = {};
  r.StagedCheckpoint = proto::RemoteStagedFileV1{
      1, Digest("t"), 4194305, r.Event.BodyDigest, kRelayStream, kRelayEpoch, ""};
  r.StagedCheckpoint->BindingDigest = proto::RemoteStagedBindingDigest(bare, *r.StagedCheckpoint);
  EXPECT_TRUE(ValidRecoveryBody(r));
  EXPECT_TRUE(ValidRecoveryBody(Fetched(2))) << "an inline body of a few bytes";
  auto with = [&](const std::function<void(RemoteRecoveryEventV1&)>& change) {
    RemoteRecoveryEventV1 c = r;
    change(c);
    return ValidRecoveryBody(c);
  };
  EXPECT_FALSE(with([](auto& c) { c.Event.Lane = "live"; }));
  // 4194304 bytes would still fit inline, and it no longer matches the length of the body that was
  // read.
  EXPECT_FALSE(with([](auto& c) { c.StagedCheckpoint->SealedBytes = 4194304; }));
  EXPECT_FALSE(with([](auto& c) { c.StagedCheckpoint->ProtocolVersion = 2; }));
  EXPECT_FALSE(with([](auto& c) { c.StagedCheckpoint->BodyDigest = Digest("other"); }));
  EXPECT_FALSE(with([](auto& c) { c.StagedCheckpoint->BindingDigest = Digest("other"); }));
  // No field of the staged file changes and the body digest still matches. The binding digest is
  // what ties the file to this one event.
  EXPECT_FALSE(with([](auto& c) { c.Event.EventID = "another-event"; })) << "binding digest";
}

// A checkpoint for the chain's delivery of event 9 (blocked, missing parent 8).
class CheckpointTest : public ::testing::Test {
 protected:
  // The chain must be published before the relay can build a delivery from it, and the binding is
  // made from that delivery. The gap key's 9 is the position of the blocked event. No cursor is
  // stored here: tests that need one at the predecessor put it there themselves, and the seeding
  // test depends on its absence.
  void SetUp() override {
    relay_.PublishChain(1, 9);
    delivery_ = relay_.Delivery("delivery-9", 9, 1);
    binding_ = **BindDurableInboundCursor(kReceiver, RelayDouble::Negotiated(), delivery_);
    key_ = {kReceiver, kRelayStream, kRelayEpoch, 9};
  }
  // The checkpoint record the relay gives for a checkpoint published at position 10.
  RemoteRecoveryEventV1 Checkpoint(uint64_t coverage, const std::string& alignment) {
    RemoteRecoveryEventV1 r;
    r.Event = CheckpointEvent(coverage, alignment);
    // The record must sit after the place it covers. Coverage 5 or 9 gives position 10, and
    // coverage 10 gives position 11, so a test may cover more than the delivery without making the
    // record itself malformed.
    r.Position = std::max<uint64_t>(10, coverage + 1);
    r.PredecessorPosition = r.Position - 1;
    r.PredecessorCursor = fakeremote::CursorOf(kRelayStream, r.PredecessorPosition);
    r.Cursor = fakeremote::CursorOf(kRelayStream, r.Position);
    r.CursorDigest = Hex(r.Cursor);
    // The coverage place is given both in the event and in the record around it, and the check
    // demands that they agree. A test that changes one has to change the other unless the
    // disagreement is its point.
    r.CoveragePosition = coverage;
    r.CoverageCursor = fakeremote::CursorOf(kRelayStream, coverage);
    r.CoverageCursorDigest = Hex(r.CoverageCursor);
    return r;
  }
  // One whole recovery attempt for the event at index 0. Repeated calls pass the same key,
  // delivery and missing hash, so they ask under the same request ID. The coverage record may be
  // null.
  RecoveryResult Recover(DurableCheckpointCoverageRecord* coverage) {
    return RecoverDurableCheckpoint(base::Background(), &relay_, &cursors_, importer_.Fn(),
                                    &binding_, 0, key_, delivery_, ChainHash(8), coverage);
  }

  // The relay and the cursor store are built from this folder's path. Members are constructed in
  // the order of declaration and destroyed in reverse, so the folder has to stay first.
  torvelin::testing::TempDir tmp_;
  RelayDouble relay_{tmp_.path()};
  remote::inboundstore::DurableCursorStore cursors_{tmp_.Join("durable-cursors")};
  ChainImporter importer_;
  proto::RemoteInboundDeliveryV2 delivery_;
  DurableInboundCursorBinding binding_;
  remote::inboundstore::DurableGapKey key_;
};

// The record changed here covers position 9, stands for event 9 and sits at position 10. A
// checkpoint reaching the blocked event is enough by itself; one that stops before it is usable
// only when it stands for exactly the missing parent.
TEST_F(CheckpointTest, TheCheckpointCheck) {
  using R = RemoteRecoveryEventV1&;
  const std::vector<std::tuple<std::string, std::function<void(R)>, bool>> cases = {
      {"covering the blocked event", [](R) {}, true},
      {"short of it, aligned to the missing parent",
       [](R r) {
         // Coverage 8 is below the blocked position 9, but event 9 can follow directly on the
         // state of event 8. The event and the three coverage fields are replaced together, so the
         // alignment hash is the one thing that separates this case from the next.
         r.Event = CheckpointEvent(8, ChainHash(8));
         r.CoveragePosition = 8;
         r.CoverageCursor = fakeremote::CursorOf(kRelayStream, 8);
         r.CoverageCursorDigest = Hex(r.CoverageCursor);
       },
       true},
      {"short of it, aligned elsewhere",
       [](R r) {
         // Same coverage of 8, but the checkpoint stands for event 7's hash. Event 9 would still
         // lack its parent 8 after the import.
         r.Event = CheckpointEvent(8, ChainHash(7));
         r.CoveragePosition = 8;
         r.CoverageCursor = fakeremote::CursorOf(kRelayStream, 8);
         r.CoverageCursorDigest = Hex(r.CoverageCursor);
       },
       false},
      {"on the live lane", [](R r) { r.Event.Lane = "live"; }, false},
      {"of another generation", [](R r) { r.Event.CheckpointGeneration = Digest("g"); }, false},
      {"another kind", [](R r) { r.Event.Kind = "skill"; }, false},
      {"another branch", [](R r) { r.Event.BranchID = "side"; }, false},
      {"no alignment hash", [](R r) { r.Event.CheckpointAlignmentHash.clear(); }, false},
      {"coverage not the event's", [](R r) { r.CoveragePosition = 8; }, false},
      {"coverage at its own position",
       [](R r) { r.Event.CheckpointCoverage = r.CoveragePosition = 10; }, false},
      {"coverage cursor equal to the cursor", [](R r) { r.CoverageCursor = r.Cursor; }, false},
      {"coverage digest of another cursor", [](R r) { r.CoverageCursorDigest = Hex("x"); }, false},
      {"staged file of another stream",
       [](R r) { r.StagedCheckpoint = proto::RemoteStagedFileV1{.StreamID = "stream-x"}; }, false},
  };
  for (const auto& [name, change, valid] : cases) {
    RemoteRecoveryEventV1 c = Checkpoint(9, ChainHash(9));
    change(c);
    EXPECT_EQ(CheckpointRecordValid(&c, 0, ChainHash(8), delivery_), valid) << name;
  }
  const RemoteRecoveryEventV1 c = Checkpoint(9, ChainHash(9));
  EXPECT_FALSE(CheckpointRecordValid(&c, 0, "not-a-digest", delivery_));
  EXPECT_FALSE(CheckpointRecordValid(&c, 1, ChainHash(8), delivery_)) << "index outside";
  proto::RemoteInboundDeliveryV2 other_generation = delivery_;
  // Now the delivery's event names the other generation and the checkpoint is unchanged, so the
  // mismatch is refused from this side too.
  other_generation.Events[0].CheckpointGeneration = Digest("g");
  EXPECT_FALSE(CheckpointRecordValid(&c, 0, ChainHash(8), other_generation));
  proto::RemoteInboundDeliveryV2 incomplete = delivery_;
  // A zero security generation leaves no generation to compare with. The check turns that into a
  // plain false, while the function that derives the generation reports the malformed record
  // error.
  incomplete.Events[0].SecurityGeneration = 0;
  EXPECT_FALSE(CheckpointRecordValid(&c, 0, ChainHash(8), incomplete));
  EXPECT_TRUE(base::Is(ResultError(DurableCheckpointGeneration(incomplete.Events[0])),
                       ErrMalformedDurableRecoveryRecord));
}

TEST_F(CheckpointTest, PendingThenTheCheckpointUnderTheSameRequestID) {
  DurableCheckpointCoverageRecord coverage;
  RecoveryResult pending = Recover(&coverage);
  EXPECT_TRUE(base::Is(pending.Err, ErrDurableGapRecoveryPending));
  EXPECT_EQ(pending.Outcomes, std::vector<ImportOutcome>{ImportOutcome::kMissingParent});
  EXPECT_FALSE(coverage.RestoreFailed) << "pending is no restore failure";
  ASSERT_EQ(relay_.CheckpointRequests.size(), 1u);
  // Copied and not referenced, because the second attempt below appends to this list and may move
  // its elements.
  const proto::RemoteRequestCheckpointV1Params p = relay_.CheckpointRequests[0];
  EXPECT_TRUE(p.RequestID.starts_with("gap-"));
  // 4 characters of prefix and 64 hex digits of SHA-256.
  EXPECT_EQ(p.RequestID.size(), 68u);
  EXPECT_EQ(p.Reason, "missing-parent");
  // The checkpoint has to reach the blocked event at 9, while the cursor, its digest and the
  // position below describe where the stream stands before the delivery, at 8.
  EXPECT_EQ(p.MinimumCoverage, 9u);
  EXPECT_EQ(p.MissingParentHash, ChainHash(8));
  EXPECT_EQ(p.Cursor, delivery_.PredecessorCursor);
  EXPECT_EQ(p.CursorDigest, Hex(delivery_.PredecessorCursor));
  EXPECT_EQ(p.Position, 8u);
  EXPECT_EQ(p.CheckpointGeneration,
            remote::outbound::CheckpointGenerationForEvent(delivery_.Events[0]));
  // Device a answers with a checkpoint covering the blocked event.
  relay_.Publish({CheckpointEvent(9, ChainHash(9))});
  // Puts the stream at the delivery's predecessor, so this test follows recovery for a stream that
  // already has a cursor and seeds nothing.
  ASSERT_TRUE(cursors_.CompareAndSwapSpan({kReceiver, kRelayStream, kRelayEpoch}, std::nullopt,
                                          binding_.Predecessor, 8));
  RecoveryResult done = Recover(&coverage);
  ASSERT_FALSE(done.Err) << done.Err.Message();
  // The relay matches its answer to the request by this ID, so a retry under a new one would ask
  // afresh instead of collecting the checkpoint.
  EXPECT_EQ(relay_.CheckpointRequests.back().RequestID, p.RequestID);
  EXPECT_EQ(done.Outcomes, std::vector<ImportOutcome>{ImportOutcome::kAlreadyPresent});
  ASSERT_EQ(coverage.Covered.size(), 1u);
  EXPECT_EQ(coverage.Covered.at(0).Checkpoint.CoveragePosition, 9u);
  EXPECT_EQ(importer_.Calls.back(), std::vector<std::string>{Digest("checkpoint")})
      << "the covered event itself is not imported";
}

TEST_F(CheckpointTest, ARefusedCheckpointMarksTheRestoreFailed) {
  proto::RemoteEvent live = CheckpointEvent(9, ChainHash(9));
  live.Lane = "live";
  relay_.Publish({live});
  DurableCheckpointCoverageRecord coverage;
  (void)Recover(&coverage);  // the request is registered, still pending
  // Retained checkpoints only: the relay's model answers the live one too.
  live.Lane = "retained";
  // The checkpoint gets its own event ID and hash, so it counts as a second event beside the live
  // one, and the wrong generation is what the check has to refuse.
  live.CheckpointGeneration = Digest("another generation");
  live.EventID = "checkpoint-2";
  live.EventHash = Digest("checkpoint-2");
  relay_.Publish({live});
  RecoveryResult r = Recover(&coverage);
  EXPECT_TRUE(base::Is(r.Err, ErrMalformedDurableRecoveryRecord)) << r.Err.Message();
  EXPECT_TRUE(coverage.RestoreFailed);
  // A checkpoint whose import is not applied marks it too.
  relay_.Publish({CheckpointEvent(9, ChainHash(9), "checkpoint-3")});
  // This checkpoint passes the check and fails only at its import. The error is then the pending
  // one and not the malformed one, but the restore still counts as failed.
  importer_.Scripted[Digest("checkpoint-3")] = ImportOutcome::kLocalStateUnavailable;
  // A fresh record is needed, since the flag in the first one is already set.
  DurableCheckpointCoverageRecord again;
  EXPECT_TRUE(base::Is(Recover(&again).Err, ErrDurableGapRecoveryPending));
  EXPECT_TRUE(again.RestoreFailed);
}

// Seeding the cursor of a stream without one (delivery 9, predecessor 8): at a coverage point not
// beyond the predecessor, or inside the delivery at the event the checkpoint stands for; never
// beyond the delivery, at another alignment or at another cursor than the delivery's.
TEST_F(CheckpointTest, SeedsACursorUpToThePredecessorOrInsideTheDelivery) {
  const remote::inboundstore::DurableCursorKey stream{kReceiver, kRelayStream, kRelayEpoch};
  struct Case {
    std::string Name;
    uint64_t Coverage;
    uint64_t Alignment;
    std::string CoverageCursor;  // empty: the relay's cursor at the coverage position
    bool Conflict;               // else seeded at the coverage point
    // The answer expected when there is no conflict. It is not read for conflict cases, which
    // leave the loop early.
    bool Compatible;
  };
  // The delivery runs from predecessor 8 to last position 9. Coverage 5 shows that seeding and
  // agreeing are separate: the cursor is stored at 5, but the delivery starts from 8, so the
  // answer is false. Coverage 9 is accepted only with event 9's hash and the delivery's own
  // cursor.
  const std::vector<Case> cases = {
      {"at the predecessor", 8, 8, "", false, true},
      {"short of it: seeded, not continued", 5, 5, "", false, false},
      {"at the delivery's event", 9, 9, "", false, true},
      {"at the delivery's event, standing for another state", 9, 8, "", true, false},
      {"at the delivery's position under another cursor", 9, 9, "other-cursor", true, false},
      {"beyond the delivery", 10, 9, "", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets its own store, so no case meets the cursor another one seeded.
    remote::inboundstore::DurableCursorStore cursors(tmp_.Join("cursors-" + std::to_string(++n)));
    RemoteRecoveryEventV1 cp = Checkpoint(c.Coverage, ChainHash(c.Alignment));
    if (!c.CoverageCursor.empty()) {
      // The digest follows the new cursor, so the pair is consistent in itself and the conflict
      // comes from the difference to the delivery's cursor at 9.
      cp.CoverageCursor = c.CoverageCursor;
      cp.CoverageCursorDigest = Hex(c.CoverageCursor);
    }
    auto got = EnsureDurableCheckpointCursor(&cursors, &binding_, &cp, delivery_);
    if (c.Conflict) {
      EXPECT_TRUE(base::Is(ResultError(got), remote::inboundstore::ErrDurableCursorConflict));
      // A conflict has to be found before anything is written. A cursor left behind would decide
      // how the next attempt goes.
      EXPECT_TRUE(base::Is(ResultError(cursors.Load(stream)),
                           remote::inboundstore::ErrDurableCursorNotFound))
          << "nothing seeded";
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.Compatible);
    auto seeded = cursors.Load(stream);
    ASSERT_TRUE(seeded);
    EXPECT_EQ(seeded->Position, c.Coverage);
    // The store remembers that this cursor came from a checkpoint. Position and cursor alone could
    // not tell a seed at 9 from a delivery that moved the stream to 9.
    EXPECT_TRUE(*cursors.IsCurrentCheckpointSeed(stream, *seeded));
    // The delivery's next attempt meets the seed and agrees the same way.
    EXPECT_EQ(*EnsureDurableCheckpointCursor(&cursors, &binding_, &cp, delivery_), c.Compatible);
  }
  // A stream whose cursor reached 9 by a delivery, not by a seed: not compatible.
  remote::inboundstore::DurableCursorStore delivered(tmp_.Join("cursors-delivered"));
  // The same position and cursor as a seed at 9 would have; what differs is how the stream got
  // there. The answer is false and not a conflict.
  ASSERT_TRUE(delivered.CompareAndSwapSpan(stream, std::nullopt, binding_.Next, 9));
  const RemoteRecoveryEventV1 at_event = Checkpoint(9, ChainHash(9));
  auto moved = EnsureDurableCheckpointCursor(&delivered, &binding_, &at_event, delivery_);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);
  // A later delivery (predecessor 9) meets a seed at 8: at the coverage point, not compatible; at
  // neither place, a conflict.
  const RemoteRecoveryEventV1 at_pred = Checkpoint(8, ChainHash(8));
  ASSERT_TRUE(*EnsureDurableCheckpointCursor(&cursors_, &binding_, &at_pred, delivery_));
  relay_.PublishChain(10, 10);
  const proto::RemoteInboundDeliveryV2 later = relay_.Delivery("delivery-10", 10, 1);
  const auto later_binding =
      **BindDurableInboundCursor(kReceiver, RelayDouble::Negotiated(), later);
  // The cursor is at 8, where this checkpoint covers, but the later delivery starts from 9, so
  // there is still a gap between them.
  auto at_point = EnsureDurableCheckpointCursor(&cursors_, &later_binding, &at_pred, later);
  ASSERT_TRUE(at_point);
  EXPECT_FALSE(*at_point);
  // The cursor at 8 is now neither the coverage point 5 nor the predecessor 9.
  const RemoteRecoveryEventV1 behind = Checkpoint(5, ChainHash(5));
  EXPECT_TRUE(base::Is(
      ResultError(EnsureDurableCheckpointCursor(&cursors_, &later_binding, &behind, later)),
      remote::inboundstore::ErrDurableCursorConflict));
  EXPECT_TRUE(
      base::Is(ResultError(EnsureDurableCheckpointCursor(nullptr, &binding_, &at_event, delivery_)),
               remote::inboundstore::ErrInvalidDurableCursorState));
}

// A batch of the chain's events 8 and 9 (both of the artifact), blocked at 9: a checkpoint short
// of it covers nothing, one past it covers both.
TEST_F(CheckpointTest, CoverageBeforeAndPastTheBlockedEvent) {
  proto::RemoteInboundDeliveryV2 batch = relay_.Delivery("delivery-8-9", 8, 2);
  DurableInboundCursorBinding b =
      **BindDurableInboundCursor(kReceiver, RelayDouble::Negotiated(), batch);
  // The gap position belongs to the blocked event and not to the delivery's start: first position
  // 8 plus index 1 gives 9.
  remote::inboundstore::DurableGapKey key{kReceiver, kRelayStream, kRelayEpoch, 9};
  // Event 8 can be imported because its parent 7 is known. Event 9 is scripted to miss its parent
  // whatever was imported before, so only coverage by a checkpoint can settle it.
  importer_.Known = {ChainHash(6), ChainHash(7)};
  importer_.Scripted[ChainHash(9)] = ImportOutcome::kMissingParent;  // still, after a replay
  ASSERT_TRUE(cursors_.CompareAndSwapSpan({kReceiver, kRelayStream, kRelayEpoch}, std::nullopt,
                                          b.Predecessor, 7));
  auto recover = [&](DurableCheckpointCoverageRecord* c) {
    return RecoverDurableCheckpoint(base::Background(), &relay_, &cursors_, importer_.Fn(), &b, 1,
                                    key, batch, ChainHash(8), c);
  };
  DurableCheckpointCoverageRecord first;
  ASSERT_TRUE(base::Is(recover(&first).Err, ErrDurableGapRecoveryPending));
  // Coverage 8 standing for event 8 passes the check, since 8 is the missing parent. Event 9 lies
  // past it, is replayed and misses its parent again, so the attempt stays pending and records
  // nothing as covered.
  relay_.Publish({CheckpointEvent(8, ChainHash(8), "short")});
  EXPECT_TRUE(base::Is(recover(&first).Err, ErrDurableGapRecoveryPending))
      << "the blocked event is still missing its parent after the checkpoint";
  EXPECT_TRUE(first.Covered.empty());
  relay_.Publish({CheckpointEvent(9, ChainHash(9), "past")});
  DurableCheckpointCoverageRecord coverage;
  RecoveryResult r = recover(&coverage);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // The scripted outcome of event 9 no longer matters, because a covered event is reported as
  // present without being imported.
  EXPECT_EQ(r.Outcomes, (std::vector<ImportOutcome>{ImportOutcome::kAlreadyPresent,
                                                    ImportOutcome::kAlreadyPresent}));
  ASSERT_EQ(coverage.Covered.size(), 2u);
  auto plan = DurableCheckpointCoveragePlan(&coverage, batch);
  ASSERT_TRUE(plan) << plan.error().Message();
  // Decoding verifies the plan text against its digest and gives the entries in the order of the
  // event index.
  auto entries = proto::DecodeRemoteCheckpointCoveragePlan(plan->Plan, plan->Digest);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].BlockedPosition, 8u);
  EXPECT_EQ((*entries)[1].BlockedPosition, 9u);
  EXPECT_EQ((*entries)[0].RequestID, (*entries)[1].RequestID) << "one request answered both";
  EXPECT_EQ((*entries)[1].CheckpointCoverage, 9u);
}

// The relay as it is without the staged-file face.
class InlineOnlyRelay final : public DurableGapRemote {
 public:
  // Forwards both calls but does not inherit the staged-file interface, so looking for it on this
  // object finds nothing even though the wrapped relay has it. The wrapped relay must outlive this
  // object.
  explicit InlineOnlyRelay(DurableGapRemote& relay) : relay_(relay) {}
  base::Result<proto::RemoteFetchParentV1Result> FetchParentV1(
      const base::Context& ctx, const proto::RemoteFetchParentV1Params& p) override {
    return relay_.FetchParentV1(ctx, p);
  }
  base::Result<proto::RemoteRequestCheckpointV1Result> RequestCheckpointV1(
      const base::Context& ctx, const proto::RemoteRequestCheckpointV1Params& p) override {
    return relay_.RequestCheckpointV1(ctx, p);
  }

 private:
  DurableGapRemote& relay_;
};

// A checkpoint over 4 MiB comes as a staged file of the transfer folder: read for the check,
// removed once the cursor agrees; a relay that cannot hand staged files over fails the restore.
TEST_F(CheckpointTest, AStagedCheckpointIsReadFromTheTransferFolderAndRemoved) {
  const std::string root = tmp_.Join("transfer");
  std::filesystem::create_directories(root);
  torvelin::testing::ScopedEnv env("TORVELIN_REMOTE_TRANSFER_ROOT", root);
  // Registers the request before the staged checkpoint is published, and shows that recovery
  // accepts a null coverage record.
  ASSERT_TRUE(base::Is(Recover(nullptr).Err, ErrDurableGapRecoveryPending));
  const std::string content = "\"" + std::string(kMaxInlineRecoveryBody - 1, 's') + "\"";
  proto::RemotePublishStagedV1Params staged;
  staged.Event = CheckpointEvent(9, ChainHash(9), "staged");
  // The body travels in the file and the event goes without it. It has to be emptied before the
  // binding digest is taken below.
  staged.Event.Bytes = {};
  staged.Event.BodyDigest = Hex(content);
  staged.Transfer = {
      1, Digest("transfer"), content.size(), staged.Event.BodyDigest, kRelayStream, kRelayEpoch,
      ""};
  staged.Transfer.BindingDigest = proto::RemoteStagedBindingDigest(staged.Event, staged.Transfer);
  // The file is named by its transfer ID and must lie in the transfer folder before the publish
  // call that refers to it.
  torvelin::testing::WriteFileOrDie(root + "/" + staged.Transfer.TransferID, content);
  ASSERT_TRUE(relay_.Model().Handle(kPublisher, proto::kRemotePublishStagedV1.Name,
                                    *base::EncodeJson(staged)));
  const std::string file = relay_.Model().StagedPath(staged.Transfer.TransferID);
  ASSERT_TRUE(std::filesystem::exists(file));

  InlineOnlyRelay inline_only(relay_);
  DurableCheckpointCoverageRecord refused;
  RecoveryResult r =
      RecoverDurableCheckpoint(base::Background(), &inline_only, &cursors_, importer_.Fn(),
                               &binding_, 0, key_, delivery_, ChainHash(8), &refused);
  EXPECT_TRUE(base::Is(r.Err, ErrMalformedDurableRecoveryRecord)) << r.Err.Message();
  EXPECT_TRUE(refused.RestoreFailed);

  // The swap expects no cursor, so its success also shows that the refused attempt seeded none.
  ASSERT_TRUE(cursors_.CompareAndSwapSpan({kReceiver, kRelayStream, kRelayEpoch}, std::nullopt,
                                          binding_.Predecessor, 8));
  DurableCheckpointCoverageRecord coverage;
  RecoveryResult done = Recover(&coverage);
  ASSERT_FALSE(done.Err) << done.Err.Message();
  // The coverage record holds the body that was read, so the plan can still be made after the file
  // is gone.
  EXPECT_EQ(coverage.Covered.at(0).Checkpoint.Event.Bytes.Bytes.size(), content.size());
  EXPECT_EQ(relay_.Completed, std::vector<std::string>{staged.Transfer.TransferID});
  // The refused attempt left the file in place, which is why this one could read it.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(CheckpointTest, TheCoveragePlanRefusesWhatNoLongerMatches) {
  // No coverage is a success with empty texts, not an error.
  auto none = DurableCheckpointCoveragePlan(nullptr, delivery_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Plan.empty() && none->Digest.empty());
  DurableCheckpointCoverageRecord coverage;
  coverage.Covered[0] = {*DurableCheckpointParams(key_, 0, delivery_, ChainHash(8)),
                         Checkpoint(9, ChainHash(9))};
  ASSERT_TRUE(DurableCheckpointCoveragePlan(&coverage, delivery_));
  DurableCheckpointCoverageRecord at16 = coverage;
  // Indexes run from 0 to 15 for a delivery of at most 16 events, and this delivery has just one.
  at16.Covered[16] = at16.Covered[0];
  EXPECT_TRUE(base::Is(ResultError(DurableCheckpointCoveragePlan(&at16, delivery_)),
                       ErrMalformedDurableRecoveryRecord));
  DurableCheckpointCoverageRecord changed = coverage;
  // The stored request must still be the one that this delivery gives; a single differing field
  // makes the record malformed.
  changed.Covered[0].Params.KeyVersion = 3;
  EXPECT_TRUE(base::Is(ResultError(DurableCheckpointCoveragePlan(&changed, delivery_)),
                       ErrMalformedDurableRecoveryRecord));
  DurableCheckpointCoverageRecord short_of = coverage;
  // Recovery accepts this checkpoint, which covers 8 and stands for the missing parent. The plan
  // is stricter: it lists covered events, and event 9 lies past coverage 8.
  short_of.Covered[0].Checkpoint = Checkpoint(8, ChainHash(8));
  EXPECT_TRUE(base::Is(ResultError(DurableCheckpointCoveragePlan(&short_of, delivery_)),
                       ErrMalformedDurableRecoveryRecord))
      << "a checkpoint that does not cover the event";
}

// The same data as one event and within a two-event delivery asks under different IDs; python
// recomputes every ID and the coverage plan from the NUL-joined texts and the compact JSON.
TEST_F(CheckpointTest, RequestIDsAndPlansAsAnIndependentEncoderWritesThem) {
  const std::string single = DurableCheckpointRequestID(key_, delivery_, 0, ChainHash(8));
  // The second delivery keeps the same ID, stream and gap position and only gains event 10, so the
  // different request ID comes from the texts that a batch adds.
  proto::RemoteInboundDeliveryV2 batch = relay_.Delivery("delivery-9", 9, 1);
  batch.Events.push_back(ChainEvent(10));
  const std::string two = DurableCheckpointRequestID(key_, batch, 0, ChainHash(8));
  EXPECT_NE(single, two);
  EXPECT_EQ(DurableCheckpointRequestID(key_, delivery_, 0, ChainHash(8)), single);

  DurableCheckpointCoverageRecord coverage;
  coverage.Covered[0] = {*DurableCheckpointParams(key_, 0, delivery_, ChainHash(8)),
                         Checkpoint(9, ChainHash(9))};
  auto plan = DurableCheckpointCoveragePlan(&coverage, delivery_);
  ASSERT_TRUE(plan);
  const std::string request = coverage.Covered[0].Params.RequestID;
  const proto::RemoteRecoveryEventV1& c = coverage.Covered[0].Checkpoint;
  std::string out;
  // The values are joined into a command line without quoting, so none of them may contain a space
  // or a shell character. Error output is merged into the captured text, which shows the script's
  // message on failure and also makes stray output fail the exact comparison below.
  const std::string args =
      std::string("/usr/bin/python3 ") + TV_TESTDATA_DIR + "/recovery_oracle.py" + " --identity " +
      kReceiver + " --stream " + kRelayStream + " --epoch " + kRelayEpoch +
      " --position 9 --delivery delivery-9 --missing " + ChainHash(8) + " --single " + single +
      " --two " + two + " --request " + request + " --plan " + plan->Plan + " --digest " +
      plan->Digest + " --checkpoint-cursor " + c.Cursor + " --checkpoint-cursor-digest " +
      c.CursorDigest + " --coverage-cursor " + c.CoverageCursor + " --coverage-cursor-digest " +
      c.CoverageCursorDigest + " --access-set " + base::HexEncode(std::string(32, '\x07')) +
      " 2>&1";
  ASSERT_EQ(torvelin::testing::RunCommand(args, &out), 0) << out;
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace torvelin::remote::inbound
