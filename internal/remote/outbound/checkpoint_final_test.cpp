// The finalisation of a scope's verified checkpoints over the real stores: the order of its
// effects, the scopes it must leave alone, which outbox entries a checkpoint covers, and the
// installed-watermark test.

#include <gtest/gtest.h>

#include "internal/base/hash.h"
#include "internal/remote/outbound/recovery.h"
#include "internal/remote/outbound/recovery_test_util.h"

namespace torvelin::remote::outbound {
namespace {

using testutil::Digest;
using testutil::SealedLive;
using testutil::VerifiedLocal;

// Runs one OutboundRecovery over the stores of the base fixture, which the tests also read and
// write directly through Marks, Box and the helpers. As a member of the derived class, rec_ is
// built after the base's stores and destroyed before them.
class CheckpointFinalTest : public testutil::RecoveryFixture {
 protected:
  CheckpointFinalTest() : rec_(Deps()) {}

  // The checkpoint event of o as the outbox holds it.
  plugin::proto::RemoteEvent CheckpointEvent(const RemoteCheckpointObligationV1& o) {
    // Seq has to be the obligation's source sequence, since FindPendingCheckpoint treats an entry
    // with the same ID but another Seq as a conflict.
    plugin::proto::RemoteEvent e = testutil::RetainedEvent(o.CheckpointEventID, o.ArtifactID);
    e.BranchID = "main";
    testutil::SetGeneration(e);
    e.Seq = o.CheckpointSourceSequence;
    return e;
  }

  OutboundRecovery rec_;
};

TEST_F(CheckpointFinalTest, FinishesTheCycleOfAVerifiedScope) {
  // Each live append is a mutation of the scope: the marker is made dirty after them.
  RemoteCheckpointObligationV1 a = VerifiedLocal("artifact-1", 0);
  AppendOrDie(CheckpointEvent(a));
  AppendOrDie(SealedLive("covered", 5));
  AppendOrDie(SealedLive("after", 6));
  // The generation is only known here, after the appends, yet the checkpoint's event had to be
  // made from the obligation before them. So the first obligation starts with generation 0 and is
  // bound to the real one just below.
  const uint64_t gen = DirtyScope("ns-1", true);
  a.MarkerGeneration = gen;
  RemoteCheckpointObligationV1 b = VerifiedLocal("artifact-2", gen);
  // A head of its own shows that each watermark takes the head of its own obligation, and lets the
  // target checks below tell which of the two supplied the marker's target.
  b.CheckpointHeadEventID = "head-2";
  b.CheckpointHeadHash = Digest('9');
  PutOrDie(a);
  PutOrDie(b);

  rec_.FinalizeVerifiedCheckpointScopes(DirtyMarkers());

  for (const auto& o : {a, b}) {
    auto w = Marks.Load({"stream-1", "epoch-1", o.ArtifactID, "main"});
    ASSERT_TRUE(w.has_value()) << o.ArtifactID;
    EXPECT_EQ(w->Position, 11u);
    EXPECT_EQ(w->CanonicalEventID, o.CheckpointHeadEventID);
    EXPECT_EQ(w->CanonicalEventHash, o.CheckpointHeadHash);
    EXPECT_EQ(w->RecipientFingerprint, o.AccessSetHash);
  }
  // The checkpoint's own event and the entry at sequence 5 are gone; the one at 6 lies past the
  // source sequence and still has to be published.
  EXPECT_EQ(Pending(), std::vector<std::string>{"after"});
  const RemoteRescanMarkerV1 m = Marker("ns-1");
  // Only the checkpoint reason is dropped: the marker stays dirty at the same generation, so
  // finalising does not pass for a completed rescan.
  EXPECT_TRUE(m.Dirty());
  EXPECT_EQ(m.ReasonFlags & kRescanReasonCheckpoint, 0u);
  EXPECT_EQ(m.MutationGeneration, gen);
  // The first obligation's head and generation are the marker's target.
  EXPECT_EQ(m.TargetArtifactID, "artifact-1");
  EXPECT_EQ(m.TargetEventID, "head-1");
  // The marker holds the hash as raw bytes while the obligation holds hex text, hence the encoding
  // before the comparison.
  EXPECT_EQ(base::HexEncode(m.TargetEventHash), Digest('a'));
  EXPECT_EQ(m.TargetKeyVersion, 1u);
  EXPECT_TRUE(Obligations().empty());
}

// One way in which a scope with two obligations is not ready. The first obligation is left as
// VerifiedLocal makes it, apart from the generation both share.
struct NotReadyCase {
  const char* Name;
  bool CheckpointBit;
  // A plain function pointer, so a case's lambda cannot capture anything.
  void (*Second)(RemoteCheckpointObligationV1&);  // edits the scope's second obligation
  uint64_t GenerationLag;  // added to the marker generation both obligations are bound to
};

class CheckpointFinalNotReadyTest : public CheckpointFinalTest,
                                    public ::testing::WithParamInterface<NotReadyCase> {};

TEST_P(CheckpointFinalNotReadyTest, LeavesTheScopeUntouched) {
  const NotReadyCase& c = GetParam();
  AppendOrDie(SealedLive("covered", 5));
  // With a lag of 1 and a marker at generation g, both obligations carry g + 1: they agree with
  // each other but not with the marker.
  const uint64_t gen = DirtyScope("ns-1", c.CheckpointBit) + c.GenerationLag;
  const RemoteRescanMarkerV1 before = Marker("ns-1");
  RemoteCheckpointObligationV1 b = VerifiedLocal("artifact-2", gen);
  c.Second(b);
  PutOrDie(VerifiedLocal("artifact-1", gen));
  PutOrDie(b);

  rec_.FinalizeVerifiedCheckpointScopes(DirtyMarkers());

  // Finalising is all or nothing for a scope: one unfit obligation also holds back its verified
  // sibling. The whole marker is compared, so even a target bound too early would show.
  EXPECT_EQ(Marker("ns-1"), before);
  EXPECT_EQ(Obligations().size(), 2u);
  EXPECT_TRUE(Marks.List()->empty());
  EXPECT_EQ(Pending(), std::vector<std::string>{"covered"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckpointFinalNotReadyTest,
    ::testing::Values(
        NotReadyCase{"OneOnlyPrepared", true,
                     [](RemoteCheckpointObligationV1& o) {
                       // Besides the state, this empties the fields that PersistCheckpointReceipt
                       // fills in on commit, the same reset PrepareCheckpointObligation does, so
                       // the record looks like one still waiting for its receipt.
                       o.CheckpointState = std::string(kCheckpointPrepared);
                       o.CheckpointCommitCursor.clear();
                       o.CheckpointPosition = 0;
                       o.CheckpointStreamID.clear();
                       o.CheckpointStreamEpoch.clear();
                       o.CheckpointIdentityHash.clear();
                       o.CheckpointMetadataHash.clear();
                       o.CheckpointCommittedAt = {};
                     },
                     0},
        NotReadyCase{"AnotherKeyVersion", true,
                     [](RemoteCheckpointObligationV1& o) {
                       o.KeyVersion = 2;
                       // The checkpoint generation is derived from the key version among others,
                       // so it is computed again. The obligation then agrees with itself and
                       // differs only from its sibling.
                       o.CheckpointGeneration = CheckpointGenerationForObligation(
                           o.AccessGeneration, o.AccessSetHash, o.SecurityGeneration,
                           o.SecurityBarrier, o.KeyMode, o.KeyVersion);
                     },
                     0},
        NotReadyCase{"NoCheckpointBit", false, [](RemoteCheckpointObligationV1&) {}, 0},
        NotReadyCase{"OtherMarkerGeneration", true, [](RemoteCheckpointObligationV1&) {}, 1}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(CheckpointFinalTest, RemovesOnlyTheEntriesACheckpointCovers) {
  struct Case {
    const char* Name;
    std::function<void(plugin::proto::RemoteEvent&)> Edit;
    bool Removed;
  };
  // Every case starts from a live entry at sequence 5 that the checkpoint covers, and edits at
  // most one aspect of it. Sequence 0 is kept although it is below 5, so the test is more than a
  // plain "not above the source sequence".
  const std::vector<Case> cases = {
      {"sequence equal to the source sequence", [](auto&) {}, true},
      {"sequence one higher", [](auto& e) { e.Seq = 6; }, false},
      {"sequence 0", [](auto& e) { e.Seq = 0; }, false},
      {"another key version", [](auto& e) { testutil::SetGeneration(e, 2); }, false},
      {"empty branch reads as main", [](auto& e) { e.BranchID.clear(); }, true},
      {"another branch", [](auto& e) { e.BranchID = "side"; }, false},
      {"another scope", [](auto& e) { e.NamespaceID = "ns-2"; }, false},
      {"a retained event other than the checkpoint", [](auto& e) { e.Lane = "retained"; }, false},
  };
  RemoteCheckpointObligationV1 o = VerifiedLocal("artifact-1", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    plugin::proto::RemoteEvent e = SealedLive(std::string("e-") + c.Name, 5);
    // Makes an ID of the case name, such as "e-sequence-0", so that each case has its own entry.
    for (char& ch : e.EventID) {
      if (ch == ' ') ch = '-';
    }
    c.Edit(e);
    AppendOrDie(e);
    ASSERT_FALSE(rec_.RemoveCheckpointCoveredOutbox(o));
    EXPECT_EQ(Pending().empty(), c.Removed);
    // A kept entry is taken out by hand; otherwise the next case's check for an empty outbox would
    // see it too.
    if (!c.Removed) {
      ASSERT_FALSE(Box.Remove(e.EventID));
    }
  }

  // A live entry without a namespace is covered by a checkpoint of the scope "account".
  RemoteCheckpointObligationV1 account = VerifiedLocal("artifact-1", 1, "account");
  AppendOrDie(SealedLive("acct", 5, ""));
  ASSERT_FALSE(rec_.RemoveCheckpointCoveredOutbox(account));
  EXPECT_TRUE(Pending().empty());
}

TEST_F(CheckpointFinalTest, AWatermarkAheadOfTheCheckpointCountsOnlyWithTheSameHead) {
  const uint64_t gen = DirtyScope("ns-1", true);
  RemoteCheckpointObligationV1 o = VerifiedLocal("artifact-1", gen);
  PutOrDie(o);

  DurablePublishWatermark ahead = testutil::ValidWatermark();
  ahead.Key = {"stream-1", "epoch-1", "artifact-1", "main"};
  ahead.CanonicalEventID = o.CheckpointHeadEventID;
  ahead.CanonicalEventHash = o.CheckpointHeadHash;
  // Position 20 is past the checkpoint's 11, while head, recipients, generations and key version
  // are copied from the obligation, so position is the only thing that sets the two apart.
  ahead.Position = 20;
  ahead.RecipientFingerprint = o.AccessSetHash;
  ahead.AccessGeneration = o.AccessGeneration;
  ahead.SecurityGeneration = o.SecurityGeneration;
  ahead.SecurityBarrier = o.SecurityBarrier;
  ahead.KeyVersion = o.KeyVersion;
  ASSERT_TRUE(Marks.Advance(ahead).has_value());
  EXPECT_TRUE(rec_.VerifiedCheckpointWatermarkInstalled(o));

  // Installed: finalisation goes on without rewriting it (an Advance to 11 would regress).
  rec_.FinalizeVerifiedCheckpointScopes(DirtyMarkers());
  EXPECT_EQ(Marks.Load(ahead.Key)->Position, 20u);
  EXPECT_TRUE(Obligations().empty());
  EXPECT_EQ(Marker("ns-1").ReasonFlags & kRescanReasonCheckpoint, 0u);
}

TEST_F(CheckpointFinalTest, AConflictingWatermarkStopsTheScopeAfterBinding) {
  const uint64_t gen = DirtyScope("ns-1", true);
  RemoteCheckpointObligationV1 o = VerifiedLocal("artifact-1", gen);
  PutOrDie(o);
  // This watermark keeps the helper's own event, "event-1", so being ahead at 20 does not prove
  // that the checkpoint's head was published.
  DurablePublishWatermark other = testutil::ValidWatermark();
  other.Key = {"stream-1", "epoch-1", "artifact-1", "main"};
  other.Position = 20;  // another event further on
  ASSERT_TRUE(Marks.Advance(other).has_value());
  EXPECT_FALSE(rec_.VerifiedCheckpointWatermarkInstalled(o));

  rec_.FinalizeVerifiedCheckpointScopes(DirtyMarkers());
  // The obligation and the checkpoint reason both survive, so a later pass still finds the scope
  // owing its checkpoint.
  EXPECT_EQ(Obligations().size(), 1u);
  const RemoteRescanMarkerV1 m = Marker("ns-1");
  EXPECT_NE(m.ReasonFlags & kRescanReasonCheckpoint, 0u);
  EXPECT_EQ(m.TargetEventID, "head-1");  // bound, then stopped
  EXPECT_EQ(Marks.Load(other.Key)->CanonicalEventID, "event-1");
}

}  // namespace
}  // namespace torvelin::remote::outbound
