// The publisher and its checkpoint drain joined as the daemon builds them, over the publisher's
// in-process relay double: a relay's checkpoint request is fulfilled, published, settled and
// finalised through the publisher's own tasks; a live event over the transport ceiling is kept
// for a checkpoint rather than dead-lettered.

#include "internal/remote/assembly/relay_recovery.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/log.h"
#include "internal/remote/assembly/relay_publisher.h"
#include "internal/remote/assembly/runner_test_util.h"
#include "internal/remote/outbound/publisher_test_util.h"
#include "internal/remote/outbound/recovery_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::assembly {
namespace {

using remote::outbound::testutil::Digest;
using testutil::Eventually;

// Passes each check, so a publish in these tests is not held back by a change of security epoch.
class AlwaysCurrentLease final : public securityepoch::SecurityPublishLease {
 public:
  base::Error CheckCurrent() override { return {}; }
  base::Error Close() override { return {}; }
};

// Grants a fresh lease for whatever scope and epoch it is asked, ignoring both.
class AlwaysCurrent final : public remote::outbound::SecurityPublishCoordinator {
 public:
  base::Result<std::unique_ptr<securityepoch::SecurityPublishLease>> AcquirePublish(
      const base::Context&, std::string_view, const securityepoch::SecurityEpoch&) override {
    return std::make_unique<AlwaysCurrentLease>();
  }
};

// Adapts the engine double to the recovery source interface. Both operations take one mutex,
// because the publisher's tasks may call them from different threads while the double itself is
// plain.
class EngineSource final : public remote::outbound::RemoteOutboundRecoverySource {
 public:
  explicit EngineSource(remote::outbound::testutil::EngineDouble& e) : e_(e) {}
  remote::bridge::RemoteRecoveryRun RebuildRemoteOutbound(
      const base::Context&, const remote::bridge::RemoteRecoveryRequest& req,
      const remote::bridge::RemoteRecoveryEmit& emit) override {
    std::lock_guard l(mu_);
    return e_.Rebuild(req, emit);
  }
  base::Result<remote::bridge::RemoteCheckpointMaterialization> MaterializeRemoteCheckpoint(
      const base::Context&,
      const remote::bridge::RemoteCheckpointMaterializeRequest& req) override {
    std::lock_guard l(mu_);
    return e_.Materialize(req);
  }

 private:
  std::mutex mu_;
  // Held by reference: the fixture declares engine_ before source_, so the engine is destroyed
  // after it.
  remote::outbound::testutil::EngineDouble& e_;
};

// One fixed request, used by the first and the last test. Its artifact is the one the fixture
// gives the engine a head for, and its alignment hash uses the same letter 'a' as that head.
proto::RemoteCheckpointNeededV1Notification Request() {
  proto::RemoteCheckpointNeededV1Notification n;
  n.RequestID = "request-1";
  n.RequestingDeviceID = "device-2";
  n.StreamID = "stream-ns-1";  // the double's stream of ns-1
  n.StreamEpoch = "epoch-1";
  n.NamespaceID = "ns-1";
  n.BranchID = "main";
  n.ArtifactID = "artifact-1";
  n.Kind = "memory";
  n.Reason = "missing-parent";
  n.MissingParentHash = Digest('9');
  n.CheckpointCoverage = 10;
  n.CheckpointAlignmentHash = Digest('a');
  n.AccessGeneration = 3;
  n.AccessSetHash.fill(0x11);
  n.SecurityGeneration = 4;
  n.SecurityBarrierID.fill(0x22);
  n.KeyMode = "namespace-key-v1";
  n.KeyVersion = 1;
  // Derived from the same values as the fields above: access generation 3, security generation 4,
  // the key mode and key version 1, with digests of '1' and '2' beside the 0x11 and 0x22 fills. A
  // change to one of those fields has to be made here too.
  n.CheckpointGeneration = remote::outbound::CheckpointGenerationForObligation(
      3, Digest('1'), 4, Digest('2'), "namespace-key-v1", 1);
  return n;
}

class RelayRecoveryTest : public ::testing::Test {
 protected:
  // The relay and the engine head are prepared before the publisher is built; the coordinator and
  // source follow, since they are set through its adapter.
  RelayRecoveryTest() {
    relay_.SetDurable(true);
    engine_.SetHead("artifact-1", "head-1", 'a', 5);
    pub_ =
        std::make_unique<RelayPublisher>(base::Background(), relay_, state_.Join("outbox"), log_);
    pub_->Adapter().SetSecurityEpochCoordinator(&security_);
    pub_->Adapter().SetRecoverySource(&source_);
  }
  // Closes the publisher while the doubles it uses are all still alive.
  ~RelayRecoveryTest() override { pub_->Close(); }

  // A failed listing is recorded as a test failure and then read as an empty list, so the test
  // goes on without dereferencing an error.
  std::vector<std::string> PendingIDs() {
    std::vector<std::string> out;
    auto list = pub_->Adapter().OutboxStore()->List();
    EXPECT_TRUE(list.has_value());
    for (const remote::outbound::OutboxEntry& e :
         list ? *list : std::vector<remote::outbound::OutboxEntry>{}) {
      out.push_back(e.Event.EventID);
    }
    return out;
  }
  std::vector<remote::outbound::RemoteCheckpointObligationV1> Obligations() {
    auto list = pub_->Adapter().Obligations()->List();
    EXPECT_TRUE(list.has_value());
    return list ? *list : std::vector<remote::outbound::RemoteCheckpointObligationV1>{};
  }
  // Searches each recorded relay call, and each call is itself a batch of events.
  bool Published(const std::string& id) {
    for (const auto& call : relay_.Calls()) {
      for (const proto::RemoteEvent& e : call) {
        if (e.EventID == id) return true;
      }
    }
    return false;
  }

  torvelin::testing::TempDir state_;
  base::CapturingLogger log_;
  remote::outbound::testutil::RelayPublishDouble relay_;
  remote::outbound::testutil::EngineDouble engine_;
  EngineSource source_{engine_};
  AlwaysCurrent security_;
  // Declared last, so it is destroyed first: it was given pointers to security_ and source_.
  std::unique_ptr<RelayPublisher> pub_;
};

TEST_F(RelayRecoveryTest, ARelayRequestIsPublishedSettledAndFinalisedThroughThePublisher) {
  // The relay commits the checkpoint after the coverage it asked for.
  proto::RemoteEvent cp;
  cp.EventID = "cp-head-1";
  cp.NamespaceID = "ns-1";
  // The filler makes the body CheckpointBytes + 9 bytes long: seven characters open the JSON and
  // two close it.
  cp.Bytes.Bytes = "{\"ct\":\"" + std::string(engine_.CheckpointBytes, 'x') + "\"}";
  relay_.Script(cp.EventID, remote::outbound::testutil::RelayPublishDouble::Committed(cp, 12));

  daemon::CheckpointNeededNotification n;
  n.Body.Bytes = *base::EncodeJson(Request());
  ASSERT_FALSE(pub_->HandleCheckpointNeededV1(n));

  // Publishing and settling happen on the publisher's tasks, so both are polled for together.
  ASSERT_TRUE(Eventually([&] { return Published("cp-head-1") && Obligations().empty(); }));
  auto w = pub_->Adapter().Watermarks()->Load({"stream-ns-1", "epoch-1", "artifact-1", "main"});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  // 12 is the position scripted in the relay's answer, not the coverage of 10 in the request.
  EXPECT_EQ(w->Position, 12u);
  // The watermark names the engine's head event, not the checkpoint event "cp-head-1" that carried
  // it.
  EXPECT_EQ(w->CanonicalEventID, "head-1");
  EXPECT_TRUE(PendingIDs().empty());
  // The same drain's recovery, with nothing left to rebuild, then completes the scope's marker.
  EXPECT_TRUE(Eventually([&] {
    auto marker = pub_->Adapter().RescanCoordinator()->Snapshot("ns-1");
    // A marker that is gone and one that is present but no longer dirty both count as complete.
    return marker.has_value() && (!marker->Found || !marker->Marker.Dirty());
  }));
}

TEST_F(RelayRecoveryTest, ALiveEventOverTheCeilingIsKeptForACheckpointInDurableDeltaMode) {
  // One above the ceiling is the smallest size that exceeds it.
  const int64_t over = remote::outbound::kRemoteTransportCeiling + 1;
  remote::bridge::OutboundEvent big = remote::outbound::testutil::Outbound(
      "big", "artifact-2", remote::outbound::testutil::PadFor("big", "artifact-2", over));
  big.BranchID = "main";
  pub_->PublishOutbound(big);

  ASSERT_TRUE(Eventually([&] { return !Obligations().empty(); }));
  const std::vector<remote::outbound::RemoteCheckpointObligationV1> list = Obligations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ArtifactID, "artifact-2");
  EXPECT_EQ(list[0].HeadEventID, "big");
  EXPECT_EQ(list[0].Reason, remote::outbound::kReasonLiveExceedsCeiling);
  // The event stays in the outbox under its own ID while the obligation waits, and the next check
  // shows that it did not go to the relay.
  EXPECT_EQ(PendingIDs(), std::vector<std::string>{"big"});
  EXPECT_FALSE(Published("big"));
  auto marker = pub_->Adapter().RescanCoordinator()->Snapshot("ns-1");
  ASSERT_TRUE(marker.has_value() && marker->Found);
  // Tests the one bit, since other reasons may be set in the same flags.
  EXPECT_NE(marker->Marker.ReasonFlags & remote::outbound::kRescanReasonCheckpoint, 0u);
}

TEST_F(RelayRecoveryTest, AfterCloseNoRequestReachesTheRecovery) {
  // The fixture's destructor closes the publisher again, so Close has to bear a second call.
  pub_->Close();
  daemon::CheckpointNeededNotification n;
  n.Body.Bytes = *base::EncodeJson(Request());
  // An error converts to true, so this expects the request to be refused.
  EXPECT_TRUE(pub_->HandleCheckpointNeededV1(n));
  EXPECT_TRUE(Obligations().empty());
}

}  // namespace
}  // namespace torvelin::remote::assembly
