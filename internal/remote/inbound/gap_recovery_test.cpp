#include "internal/remote/inbound/gap_recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/remote/inbound/relay_double_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::inbound {
namespace {

using namespace testutil;  // NOLINT
using O = ImportOutcome;

class GapTest : public ::testing::Test {
 protected:
  // Device b receives the chain's event `at` alone; its first import missed the parent.
  RecoveryResult Recover(uint64_t at, DurableCheckpointCoverageRecord* coverage = nullptr) {
    delivery_ = relay_->Delivery("delivery-" + std::to_string(at), at, 1);
    binding_ = **BindDurableInboundCursor(kReceiver, RelayDouble::Negotiated(), delivery_);
    return RecoverDurableInboundGap(base::Background(), &spool_, relay_.get(), &cursors_,
                                    importer_.Fn(), &binding_, delivery_, {O::kMissingParent},
                                    coverage, clock_);
  }
  remote::inboundstore::DurableGapKey Key(uint64_t at) const {
    return {kReceiver, kRelayStream, kRelayEpoch, at};
  }
  bool GapStays(uint64_t at) { return spool_.Load(Key(at)).has_value(); }

  torvelin::testing::TempDir tmp_;
  base::FakeClock clock_;
  std::unique_ptr<RelayDouble> relay_ = std::make_unique<RelayDouble>(tmp_.path());
  remote::inboundstore::DurableGapStore spool_{tmp_.Join("durable-gaps"), clock_};
  remote::inboundstore::DurableCursorStore cursors_{tmp_.Join("durable-cursors")};
  ChainImporter importer_;
  proto::RemoteInboundDeliveryV2 delivery_;
  DurableInboundCursorBinding binding_;
};

TEST_F(GapTest, WithoutAMissingParentNothingIsWrittenOrAsked) {
  relay_->PublishChain(1, 2);
  delivery_ = relay_->Delivery("delivery-2", 2, 1);
  binding_ = **BindDurableInboundCursor(kReceiver, RelayDouble::Negotiated(), delivery_);
  RecoveryResult r =
      RecoverDurableInboundGap(base::Background(), &spool_, relay_.get(), &cursors_, importer_.Fn(),
                               &binding_, delivery_, {O::kAuthenticatedNoop}, nullptr, clock_);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Outcomes, std::vector<O>{O::kAuthenticatedNoop});
  EXPECT_TRUE(relay_->FetchedHashes.empty());
  EXPECT_TRUE(spool_.List()->empty());
  EXPECT_TRUE(importer_.Calls.empty());
}

TEST_F(GapTest, OneParentFetchedAppliesAndTheDeliveryImportsAgain) {
  relay_->PublishChain(1, 3);
  importer_.Known = {ChainHash(1)};
  RecoveryResult r = Recover(3);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Outcomes, std::vector<O>{O::kApplied});
  EXPECT_EQ(relay_->FetchedHashes, std::vector<std::string>{ChainHash(2)});
  EXPECT_EQ(importer_.Calls,
            (std::vector<std::vector<std::string>>{{ChainHash(2)}, {ChainHash(3)}}));
  EXPECT_FALSE(GapStays(3)) << "resolved";
}

TEST_F(GapTest, SixtyFourMissingAncestorsFillTheSpool) {
  relay_->PublishChain(1, 66);
  RecoveryResult r = Recover(66);
  EXPECT_TRUE(base::Is(r.Err, remote::inboundstore::ErrDurableGapSpoolFull)) << r.Err.Message();
  EXPECT_EQ(r.Outcomes, std::vector<O>{O::kMissingParent});
  EXPECT_EQ(relay_->FetchedHashes.size(), 64u);
  EXPECT_EQ(relay_->FetchedHashes.back(), ChainHash(2));
  EXPECT_TRUE(GapStays(66));
}

// Events 2 to 9 carry 4 MiB each, event 1 one byte: 32 MiB of fetched bodies pass, one more
// byte fills the spool.
TEST_F(GapTest, FetchedBodiesOfExactly32MiBPassAndOneByteMoreFails) {
  relay_->Publish({ChainEvent(1, 1)});
  relay_->PublishChain(2, 9, kMaxInlineRecoveryBody);
  relay_->PublishChain(10, 10);
  importer_.Known = {ChainHash(1)};
  RecoveryResult pass = Recover(10);
  ASSERT_FALSE(pass.Err) << pass.Err.Message();
  EXPECT_EQ(relay_->FetchedHashes.size(), 8u);
  importer_ = ChainImporter{};  // a store without event 1: its fetch is the byte too many
  RecoveryResult fail = Recover(10);
  EXPECT_TRUE(base::Is(fail.Err, remote::inboundstore::ErrDurableGapSpoolFull))
      << fail.Err.Message();
  EXPECT_EQ(relay_->FetchedHashes.size(), 8u + 9u);
}

TEST_F(GapTest, MalformedAnswers) {
  // Two events that name each other as parent: the second asks for a hash asked before.
  proto::RemoteEvent b = ChainEvent(2), a = ChainEvent(3), blocked = ChainEvent(4);
  b.ParentHash = a.EventHash;
  relay_->Publish({b, a, blocked});
  RecoveryResult cycle = Recover(3);
  EXPECT_TRUE(base::Is(cycle.Err, ErrMalformedDurableRecoveryRecord)) << cycle.Err.Message();
  EXPECT_EQ(relay_->FetchedHashes, (std::vector<std::string>{ChainHash(3), ChainHash(2)}));
  EXPECT_TRUE(GapStays(3));

  torvelin::testing::TempDir other;
  fakeremote::Script wrong;
  wrong.WrongHash = true;
  relay_ = std::make_unique<RelayDouble>(other.path(), wrong);
  relay_->PublishChain(1, 4);  // the first case's gap stays at position 3
  EXPECT_TRUE(base::Is(Recover(4).Err, ErrMalformedDurableRecoveryRecord)) << "a wrong hash";
}

// An ancestor the store takes as an authenticated no-op, one the relay lacks and one trimmed from
// the history all turn to a checkpoint for that ancestor's hash.
TEST_F(GapTest, UnusableAncestorsFallBackToACheckpoint) {
  relay_->PublishChain(1, 4);
  importer_.Scripted[ChainHash(2)] = O::kAuthenticatedNoop;
  RecoveryResult noop = Recover(4);
  EXPECT_TRUE(base::Is(noop.Err, ErrDurableGapRecoveryPending)) << noop.Err.Message();
  ASSERT_EQ(relay_->CheckpointRequests.size(), 1u);
  EXPECT_EQ(relay_->CheckpointRequests[0].MissingParentHash, ChainHash(2));
  EXPECT_EQ(relay_->CheckpointRequests[0].MinimumCoverage, 4u);
  EXPECT_TRUE(GapStays(4));

  for (const bool trimmed : {false, true}) {
    torvelin::testing::TempDir other;
    fakeremote::Script script;
    if (trimmed) script.TrimmedThrough = 2;
    if (!trimmed) script.MissingAncestor = ChainHash(3);
    relay_ = std::make_unique<RelayDouble>(other.path(), script);
    relay_->PublishChain(1, 4);
    importer_ = ChainImporter{};
    EXPECT_TRUE(base::Is(Recover(4).Err, ErrDurableGapRecoveryPending));
    ASSERT_EQ(relay_->CheckpointRequests.size(), 1u);
    EXPECT_EQ(relay_->CheckpointRequests[0].MissingParentHash, ChainHash(trimmed ? 2 : 3));
  }
}

// Device b joined after events 1 and 2 were sealed for the devices before it: the walk takes the
// parent it cannot read (an earlier access set) and asks for a checkpoint of it, instead of
// refusing it as malformed; a parent of a later access set still is.
TEST_F(GapTest, AParentSealedBeforeTheDeviceJoinedFallsBackToACheckpoint) {
  auto before_join = [](uint64_t k) {
    proto::RemoteEvent e = ChainEvent(k);
    e.AccessGeneration = 2;
    e.AccessSetHash.fill(6);
    e.SecurityGeneration = 1;
    return e;
  };
  relay_->Publish({before_join(1), before_join(2)});
  relay_->PublishChain(3, 4);
  importer_.Scripted[ChainHash(2)] = O::kAuthenticatedNoop;  // not sealed for b
  RecoveryResult r = Recover(4);
  EXPECT_TRUE(base::Is(r.Err, ErrDurableGapRecoveryPending)) << r.Err.Message();
  EXPECT_EQ(relay_->FetchedHashes, (std::vector<std::string>{ChainHash(3), ChainHash(2)}));
  ASSERT_EQ(relay_->CheckpointRequests.size(), 1u);
  EXPECT_EQ(relay_->CheckpointRequests[0].MissingParentHash, ChainHash(2));
  EXPECT_TRUE(GapStays(4));

  torvelin::testing::TempDir other;
  relay_ = std::make_unique<RelayDouble>(other.path());
  proto::RemoteEvent later = ChainEvent(3);
  later.AccessGeneration = 4;
  relay_->PublishChain(1, 2);
  relay_->Publish({later, ChainEvent(4)});
  importer_ = ChainImporter{};
  EXPECT_TRUE(base::Is(Recover(4).Err, ErrMalformedDurableRecoveryRecord));
  EXPECT_TRUE(relay_->CheckpointRequests.empty());
}

// Event 3 forks from this device's history: its parent 2 is here, but it does not apply on this
// device's head (another device's turn below a head this one moved on from). Fetched and replayed,
// it still does not apply: the branch's full state is asked for as a checkpoint, which then covers
// the delivery. (Waiting was for good: every redelivery walked the same road.)
TEST_F(GapTest, AFetchedAncestorThatStillDoesNotApplyFallsBackToACheckpoint) {
  relay_->PublishChain(1, 4);
  importer_.Known = {ChainHash(1), ChainHash(2)};
  importer_.Scripted[ChainHash(3)] = O::kMissingParent;
  DurableCheckpointCoverageRecord coverage;
  RecoveryResult first = Recover(4, &coverage);
  EXPECT_TRUE(base::Is(first.Err, ErrDurableGapRecoveryPending)) << first.Err.Message();
  ASSERT_EQ(relay_->CheckpointRequests.size(), 1u);
  EXPECT_EQ(relay_->CheckpointRequests[0].MissingParentHash, ChainHash(2));
  EXPECT_EQ(relay_->CheckpointRequests[0].MinimumCoverage, 4u);
  EXPECT_TRUE(GapStays(4));

  relay_->Publish({CheckpointEvent(4, ChainHash(4))});
  RecoveryResult r = Recover(4, &coverage);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_TRUE(UsableOutcome(r.Outcomes.at(0)));
  EXPECT_TRUE(coverage.Covered.contains(0));
  EXPECT_FALSE(GapStays(4));

  // A replay that finds the local state unavailable stays a retry, asking for no checkpoint.
  torvelin::testing::TempDir other;
  relay_ = std::make_unique<RelayDouble>(other.path());
  relay_->PublishChain(1, 4);
  importer_ = ChainImporter{};
  importer_.Known = {ChainHash(1), ChainHash(2)};
  bool walked = false;
  importer_.AfterImport = [&](const proto::RemoteEvent& e) {
    if (e.EventHash == ChainHash(2)) walked = true;
  };
  importer_.Scripted[ChainHash(3)] = O::kMissingParent;
  // After the walk reached event 2, event 3 answers "local state unavailable".
  auto fn = importer_.Fn();
  InboundImportFunction unavailable_after_walk =
      [&](const std::vector<proto::RemoteEvent>& events) -> std::vector<ImportOutcome> {
    if (walked && events.size() == 1 && events[0].EventHash == ChainHash(3)) {
      return {O::kLocalStateUnavailable};
    }
    return fn(events);
  };
  delivery_ = relay_->Delivery("delivery-4", 4, 1);
  binding_ = **BindDurableInboundCursor(kReceiver, RelayDouble::Negotiated(), delivery_);
  RecoveryResult retry = RecoverDurableInboundGap(base::Background(), &spool_, relay_.get(),
                                                  &cursors_, unavailable_after_walk, &binding_,
                                                  delivery_, {O::kMissingParent}, nullptr, clock_);
  EXPECT_TRUE(base::Is(retry.Err, ErrDurableGapRecoveryPending)) << retry.Err.Message();
  EXPECT_TRUE(relay_->CheckpointRequests.empty());
}

// A new device misses the parent of event 5 and the relay does not have it: pending until device
// a publishes a checkpoint aligned to it; the redelivery asks under the same request ID, seeds
// the cursor at the checkpoint's coverage point and imports event 5 on top.
TEST_F(GapTest, PendingThenACheckpointSeedsTheCursor) {
  torvelin::testing::TempDir other;
  fakeremote::Script script;
  script.MissingAncestor = ChainHash(4);
  relay_ = std::make_unique<RelayDouble>(other.path(), script);
  relay_->PublishChain(1, 5);
  DurableCheckpointCoverageRecord coverage;
  EXPECT_TRUE(base::Is(Recover(5, &coverage).Err, ErrDurableGapRecoveryPending));
  const std::string id = relay_->CheckpointRequests.at(0).RequestID;
  relay_->Publish({CheckpointEvent(4, ChainHash(4))});
  RecoveryResult r = Recover(5, &coverage);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Outcomes, std::vector<O>{O::kApplied});
  EXPECT_EQ(relay_->CheckpointRequests.at(1).RequestID, id);
  EXPECT_TRUE(coverage.Covered.empty()) << "a checkpoint short of the blocked event covers none";
  EXPECT_FALSE(coverage.RestoreFailed);
  const remote::inboundstore::DurableCursorKey stream{kReceiver, kRelayStream, kRelayEpoch};
  auto cursor = cursors_.Load(stream);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->Position, 4u);
  EXPECT_TRUE(*cursors_.IsCurrentCheckpointSeed(stream, *cursor));
  EXPECT_FALSE(GapStays(5));
}

TEST_F(GapTest, AStalledRelayIsCutByTheDeadline) {
  relay_->PublishChain(1, 3);
  relay_->Stall = true;
  std::atomic<bool> done = false;
  RecoveryResult r;
  std::thread t([&] {
    r = Recover(3);
    done = true;
  });
  clock_.BlockUntilTimers(1);
  clock_.Advance(kGapRecoveryDeadline - std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done) << "still waiting just before 15 s";
  clock_.Advance(std::chrono::milliseconds(1));
  t.join();
  EXPECT_TRUE(base::Is(r.Err, base::ErrDeadlineExceeded)) << r.Err.Message();
  EXPECT_EQ(r.Outcomes, std::vector<O>{O::kMissingParent});
  EXPECT_TRUE(GapStays(3));
}

// The gap selector only moves forward: a redelivery blocked at the same event is accepted
// unchanged, one blocked at an earlier event is a conflict, a later one moves it once the earlier
// event imports.
TEST_F(GapTest, TheSelectorOnlyMovesForward) {
  torvelin::testing::TempDir other;
  fakeremote::Script script;
  script.MissingAncestor = ChainHash(5);  // every attempt ends pending, the gap recorded
  relay_ = std::make_unique<RelayDouble>(other.path(), script);
  relay_->PublishChain(1, 6);
  delivery_ = relay_->Delivery("delivery-5-6", 5, 2);
  binding_ = **BindDurableInboundCursor(kReceiver, RelayDouble::Negotiated(), delivery_);
  auto recover = [&](std::vector<O> first) {
    return RecoverDurableInboundGap(base::Background(), &spool_, relay_.get(), &cursors_,
                                    importer_.Fn(), &binding_, delivery_, first, nullptr, clock_);
  };
  ASSERT_TRUE(
      base::Is(recover({O::kApplied, O::kMissingParent}).Err, ErrDurableGapRecoveryPending));
  const remote::inboundstore::DurableGap recorded = *spool_.Load(Key(6));
  EXPECT_EQ(recorded.MissingEventIndex, 1);
  EXPECT_EQ(recorded.MissingParentHash, ChainHash(5));
  clock_.Advance(std::chrono::minutes(5));
  ASSERT_TRUE(
      base::Is(recover({O::kApplied, O::kMissingParent}).Err, ErrDurableGapRecoveryPending));
  const remote::inboundstore::DurableGap again = *spool_.Load(Key(6));
  EXPECT_EQ(again.MissingEventIndex, 1);
  EXPECT_EQ(again.CreatedAt.UnixNanos(), recorded.CreatedAt.UnixNanos()) << "accepted unchanged";
  const size_t asked = relay_->FetchedHashes.size();
  RecoveryResult earlier = recover({O::kMissingParent, O::kMissingParent});
  EXPECT_TRUE(base::Is(earlier.Err, remote::inboundstore::ErrDurableGapConflict))
      << earlier.Err.Message();
  EXPECT_EQ(earlier.Outcomes, (std::vector<O>{O::kMissingParent, O::kMissingParent}));
  EXPECT_EQ(relay_->FetchedHashes.size(), asked) << "nothing asked after a conflict";
}

// A redelivery blocked at a later event moves the selector once the earlier event imported.
TEST_F(GapTest, TheSelectorMovesOnOnceTheEarlierEventImported) {
  torvelin::testing::TempDir other;
  fakeremote::Script script;
  script.MissingAncestor = ChainHash(4);
  relay_ = std::make_unique<RelayDouble>(other.path(), script);
  relay_->PublishChain(1, 6);
  delivery_ = relay_->Delivery("delivery-5-6", 5, 2);
  binding_ = **BindDurableInboundCursor(kReceiver, RelayDouble::Negotiated(), delivery_);
  auto recover = [&](std::vector<O> first) {
    return RecoverDurableInboundGap(base::Background(), &spool_, relay_.get(), &cursors_,
                                    importer_.Fn(), &binding_, delivery_, first, nullptr, clock_);
  };
  ASSERT_TRUE(
      base::Is(recover({O::kMissingParent, O::kMissingParent}).Err, ErrDurableGapRecoveryPending));
  EXPECT_EQ(spool_.Load(Key(6))->MissingEventIndex, 0);
  ASSERT_TRUE(
      base::Is(recover({O::kApplied, O::kMissingParent}).Err, ErrDurableGapRecoveryPending));
  const remote::inboundstore::DurableGap moved = *spool_.Load(Key(6));
  EXPECT_EQ(moved.MissingEventIndex, 1);
  EXPECT_EQ(moved.MissingParentHash, ChainHash(5));
}

TEST_F(GapTest, InvalidArguments) {
  relay_->PublishChain(1, 2);
  delivery_ = relay_->Delivery("delivery-2", 2, 1);
  binding_ = **BindDurableInboundCursor(kReceiver, RelayDouble::Negotiated(), delivery_);
  auto with = [&](remote::inboundstore::DurableGapStore* spool, DurableGapRemote* relay,
                  const InboundImportFunction& import, const DurableInboundCursorBinding* binding,
                  std::vector<O> first) {
    return RecoverDurableInboundGap(base::Background(), spool, relay, &cursors_, import, binding,
                                    delivery_, first, nullptr, clock_)
        .Err;
  };
  for (const base::Error& err :
       {with(nullptr, relay_.get(), importer_.Fn(), &binding_, {O::kMissingParent}),
        with(&spool_, nullptr, importer_.Fn(), &binding_, {O::kMissingParent}),
        with(&spool_, relay_.get(), {}, &binding_, {O::kMissingParent}),
        with(&spool_, relay_.get(), importer_.Fn(), nullptr, {O::kMissingParent}),
        with(&spool_, relay_.get(), importer_.Fn(), &binding_, {O::kApplied, O::kMissingParent})}) {
    EXPECT_TRUE(base::Is(err, remote::inboundstore::ErrInvalidDurableGap)) << err.Message();
  }
  EXPECT_TRUE(relay_->FetchedHashes.empty());
}

}  // namespace
}  // namespace torvelin::remote::inbound
