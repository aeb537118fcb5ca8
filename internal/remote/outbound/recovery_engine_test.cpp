// The recovery passes over the real sync engine (a device of a two-device account with its own
// store): a local checkpoint that the engine seals passes the checkpoint rules, is committed,
// verified and finalised, and the engine's rebuild from the new watermark then finds nothing left,
// so the scope ends clean.

#include <gtest/gtest.h>

#include "internal/remote/bridge/inbound_test_util.h"
#include "internal/remote/bridge/remote_recovery.h"
#include "internal/remote/outbound/recovery.h"
#include "internal/remote/outbound/recovery_test_util.h"

namespace torvelin::remote::outbound {
namespace {

namespace rs = remote::bridge;

class RecoveryEngineTest : public testutil::RecoveryFixture {
 public:
  RecoveryEngineTest()
      : TestAccount(remote::wire::testutil::NewAccount({"dev-a", "dev-b"})),
        Device(Dir.Join("device"), TestAccount, "dev-a", true),
        Engine(rs::RemoteRecoveryConfig{&Device.Store, nullptr, true, &Device.Providers}) {
    ArtifactID = tcf::NewID();
    for (int i = 0; i < 3; ++i) {
      Last = Device.Commit(tcf::kKindMemory, ArtifactID,
                           rs::testutil::MemoryText("note version " + std::to_string(i)));
    }
    Gen = rs::GenerationOf(rs::testutil::AccountSnapshot(TestAccount));
  }

  CheckpointRecoveryDeps EngineDeps() {
    CheckpointRecoveryDeps d = Deps();
    d.DurableDeltaMode = [] { return true; };
    d.DurableReceiptRequired = [] { return true; };
    d.SyncNegotiation = [] {
      plugin::proto::RemoteNegotiateSyncV1Result r;
      r.SelectedProtocol = 1;
      r.FeatureGateEnabled = true;
      r.Mode = "delta_required";
      r.StreamID = "stream-1";  // no stream list: the account scope's stream
      r.StreamEpoch = "epoch-1";
      return r;
    };
    d.RecoverySource = [this] {
      return RecoverySourceOps{
          [this](const base::Context& ctx, const rs::RemoteRecoveryRequest& req,
                 const rs::RemoteRecoveryEmit& emit) { return Engine.Rebuild(ctx, req, emit); },
          [this](const base::Context& ctx, const rs::RemoteCheckpointMaterializeRequest& req) {
            return Engine.MaterializeCheckpoint(ctx, req);
          }};
    };
    d.OfferQueue = [](const plugin::proto::RemoteEvent&) { return true; };
    return d;
  }

  remote::wire::testutil::Account TestAccount;
  rs::testutil::InboundDevice Device;
  rs::RemoteRecovery Engine;
  std::string ArtifactID;
  tcf::Event Last;
  rs::RemoteRecoveryGeneration Gen;
};

TEST_F(RecoveryEngineTest, ALocalCheckpointOfTheEngineFinishesTheScopesCycle) {
  // The relay committed the branch's second event at position 7.
  DurablePublishWatermark w = testutil::ValidWatermark();
  w.Key = {"stream-1", "epoch-1", ArtifactID, "main"};
  w.CanonicalEventHash = std::string(64, 'a');
  w.RecipientFingerprint = base::HexEncode(Gen.AccessSetHash);
  w.AccessGeneration = Gen.AccessGeneration;
  w.SecurityGeneration = Gen.SecurityGeneration;
  w.SecurityBarrier = base::HexEncode(Gen.SecurityBarrierID);
  w.KeyMode = Gen.KeyMode;
  w.KeyVersion = Gen.KeyVersion;
  ASSERT_TRUE(Marks.Advance(w).has_value());

  // The last event was parked for a checkpoint.
  plugin::proto::RemoteEvent parked;
  parked.ArtifactID = ArtifactID;
  parked.BranchID = "main";
  parked.EventID = Last.EventID;
  parked.EventHash = Last.Hash;
  parked.Kind = tcf::kKindMemory;
  parked.Lane = "live";
  parked.AccessGeneration = Gen.AccessGeneration;
  parked.AccessSetHash = Gen.AccessSetHash;
  parked.SecurityGeneration = Gen.SecurityGeneration;
  parked.SecurityBarrierID = Gen.SecurityBarrierID;
  parked.KeyMode = Gen.KeyMode;
  parked.KeyVersion = Gen.KeyVersion;
  OutboundRecovery rec(EngineDeps());
  ASSERT_FALSE(rec.ParkLiveForCheckpoint(kReasonLiveExceedsCeiling, parked));
  EXPECT_NE(Marker("account").ReasonFlags & kRescanReasonCheckpoint, 0u);

  rec.FulfillCheckpointObligationsOnce(base::Background());
  RemoteCheckpointObligationV1 o = Obligations().at(0);
  ASSERT_EQ(o.CheckpointState, kCheckpointPrepared);
  EXPECT_EQ(o.CheckpointHeadEventID, Last.EventID);
  EXPECT_EQ(o.CheckpointCoverage, 7u);
  EXPECT_EQ(o.CheckpointSourceSequence, 3u);
  auto pending = Box.List();
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u);
  const plugin::proto::RemoteEvent checkpoint = pending->at(0).Event;
  EXPECT_EQ(checkpoint.EventID, o.CheckpointEventID);
  EXPECT_EQ(checkpoint.Lane, "retained");

  ASSERT_EQ(rec.PersistCheckpointReceipt(checkpoint, testutil::Receipt(checkpoint, 8)), true);
  rec.DrainOnce(base::Background());
  EXPECT_TRUE(Obligations().empty());
  EXPECT_TRUE(Pending().empty());
  auto installed = Marks.Load(w.Key);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->Position, 8u);
  EXPECT_EQ(installed->CanonicalEventID, Last.EventID);
  // The rebuild from that anchor re-sealed nothing: the scope is clean.
  EXPECT_FALSE(Marker("account").Dirty());
}

}  // namespace
}  // namespace torvelin::remote::outbound
