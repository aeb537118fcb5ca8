// The runner's own negotiation with the plug-in double, on a fake clock: the mode stored at
// launch, the refresh every 180 s, the readiness tests and the reset at the end of a run.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/daemon/remote_durable_stores.h"
#include "internal/remote/assembly/runner_test_util.h"
#include "testing/fakeremote/relay.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::assembly {
namespace {

using testutil::Eventually;

constexpr char kDurableCapabilities[] =
    R"({"manifest":{"capabilities":["durable_cursor_resume_v1","durable_delta_sync_v1","durable_multistream_v1","inbound_ack_v2","inbound_finalize_v1","redaction_safe_replay_batch_v1","staged_checkpoint_transfer_v1","trust_protocol_v1"]}})";

class NegotiationRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    double_.Install(kDurableCapabilities);
    double_.Pin();
  }
  void TearDown() override {
    if (runner_) {
      EXPECT_FALSE(runner_->Stop(base::Background()));
    }
  }
  void Start(std::string faults = "") {
    RemoteRunnerSettings s =
        double_.Settings(&log_, &clock_, {"TORVELIN_FAKEREMOTE_FAULTS=" + faults});
    s.SignedEnvelopes = true;
    runner_ = std::make_unique<RemoteRunner>(std::move(s));
    runner_->SetDurableStores(stores_.Cursors.get(), stores_.Inbox.get());
    runner_->Start(base::Background());
  }
  int Negotiations() {
    auto m = double_.Methods();
    return static_cast<int>(std::count(m.begin(), m.end(), "remote.negotiate_sync_v1"));
  }
  bool Ready() { return !log_.Find("remote plugin ready").empty(); }
  // Settings whose negotiation first has the double push frame, waits (at most 2 s) for a
  // handler to see a mode, then asks for "delta_preferred": a handler called at once sees the
  // mode of no negotiation.
  RemoteRunnerSettings PushingDuringNegotiation(const proto::Request& frame) {
    RemoteRunnerSettings s = double_.Settings(&log_, &clock_);
    s.SignedEnvelopes = true;
    s.Negotiate = [this, frame](const base::Context& ctx, plugin::proxy::RemoteProxy& p,
                                const plugin::remotemanifest::RemotePluginManifestUnsignedV1&)
        -> base::Result<proto::RemoteNegotiateSyncV1Result> {
      const std::string dir = double_.Relay() + "/push/dev-a";
      std::filesystem::create_directories(dir);
      torvelin::testing::WriteFileOrDie(dir + "/.1", *base::EncodeJson(frame) + "\n");
      std::filesystem::rename(dir + "/.1", dir + "/1");
      {
        std::unique_lock lock(seen_mu_);
        seen_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return seen_.has_value(); });
      }
      proto::RemoteNegotiateSyncV1Params q;
      q.ProtocolMin = 1;
      q.ProtocolMax = 1;
      q.RequestedMaximumMode = std::string(proto::kSyncModeDeltaPreferred);
      return p.NegotiateSyncV1(ctx, q);
    };
    return s;
  }
  // What the pushed frame's handler saw (the run's mode then), and the wait for it.
  void Saw(std::string mode) {
    std::lock_guard lock(seen_mu_);
    seen_ = std::move(mode);
    seen_cv_.notify_all();
  }
  std::string Seen() {
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(seen_mu_);
      return seen_.has_value();
    }));
    std::lock_guard lock(seen_mu_);
    return seen_.value_or("");
  }

  base::FakeClock clock_;
  base::CapturingLogger log_;
  testutil::InstalledDouble double_;
  torvelin::testing::TempDir state_;
  daemon::RemoteDurableStores stores_ = daemon::NewInboundDurableStores(
      state_.Join("inbox-v2"), state_.Join("durable-cursors"), state_.Join("durable-gaps"));
  std::mutex seen_mu_;
  std::condition_variable seen_cv_;
  std::optional<std::string> seen_;
  std::unique_ptr<RemoteRunner> runner_;
};

TEST_F(NegotiationRunnerTest, NegotiatesAtLaunchAndEvery180Seconds) {
  EXPECT_EQ(RemoteRunner(double_.Settings(&log_, &clock_)).SyncNegotiation().Reason,
            "plugin not negotiated");
  Start();
  ASSERT_TRUE(Eventually([&] { return Ready(); }));
  proto::RemoteNegotiateSyncV1Result n = runner_->SyncNegotiation();
  EXPECT_EQ(n.Mode, "delta_preferred") << n.Reason;
  EXPECT_TRUE(runner_->DurableReceiptRequired());
  EXPECT_TRUE(runner_->SignedInboundFinalizeReady());
  EXPECT_TRUE(runner_->SignedRedactionSafeBatchReady());
  // The daemon's cursors went over in one call, after the negotiation.
  auto methods = double_.Methods();
  EXPECT_NE(std::find(methods.begin(), methods.end(), "remote.resume_cursors_v1"), methods.end());
  EXPECT_EQ(Negotiations(), 1);
  EXPECT_EQ(n.Reason, "fakeremote negotiation 1");
  for (int i = 2; i <= 3; ++i) {
    // Stored, the refresher waits out its interval on the clock, alone.
    clock_.BlockUntilTimers(1);
    clock_.Advance(std::chrono::seconds(179));
    EXPECT_EQ(Negotiations(), i - 1);
    clock_.Advance(std::chrono::seconds(1));
    const std::string reason = "fakeremote negotiation " + std::to_string(i);
    ASSERT_TRUE(Eventually([&] { return runner_->SyncNegotiation().Reason == reason; }));
    EXPECT_EQ(runner_->SyncNegotiation().Mode, "delta_preferred");
  }
  EXPECT_TRUE(
      log_.Find("remote durable sync refresh constrained; using safe selected mode").empty());
}

TEST_F(NegotiationRunnerTest, ShadowIsFinalizeReadyWithoutReceipts) {
  Start("negotiate-mode=shadow,single-stream");
  ASSERT_TRUE(Eventually([&] { return Ready(); }));
  EXPECT_EQ(runner_->SyncNegotiation().Mode, "shadow");
  EXPECT_FALSE(runner_->DurableReceiptRequired());
  EXPECT_TRUE(runner_->SignedInboundFinalizeReady());
  auto methods = double_.Methods();
  EXPECT_NE(std::find(methods.begin(), methods.end(), "remote.resume_cursor_v1"), methods.end());
}

TEST_F(NegotiationRunnerTest, AResumeAnsweredElsewhereFallsBack) {
  Start("resume-shift=stream-");
  ASSERT_TRUE(Eventually([&] { return Ready(); }));
  proto::RemoteNegotiateSyncV1Result n = runner_->SyncNegotiation();
  EXPECT_EQ(n.Mode, "legacy");
  EXPECT_EQ(n.Reason, "authoritative multistream cursor handoff unavailable");
  EXPECT_FALSE(runner_->SignedInboundFinalizeReady());
  auto warned = log_.Find("remote durable sync negotiation constrained; using safe selected mode");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(testutil::AttrText(warned[0], "err"),
            "remote plugin did not atomically install exact daemon cursor set");
  EXPECT_EQ(testutil::AttrText(warned[0], "sync_mode"), "legacy");
}

TEST_F(NegotiationRunnerTest, InShadowAResumeAnsweredElsewhereKeepsTheModeAndIsLogged) {
  Start("negotiate-mode=shadow,resume-shift=stream-");
  ASSERT_TRUE(Eventually([&] { return Ready(); }));
  EXPECT_EQ(runner_->SyncNegotiation().Mode, "shadow");
  auto warned = log_.Find("remote durable sync negotiation constrained; using safe selected mode");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(testutil::AttrText(warned[0], "err"),
            "remote plugin did not atomically install exact daemon cursor set");
  EXPECT_EQ(testutil::AttrText(warned[0], "sync_mode"), "shadow");
}

TEST_F(NegotiationRunnerTest, ARefreshInFlightAtExitLeavesPluginDisconnected) {
  Start("drop=remote.negotiate_sync_v1");
  ASSERT_TRUE(Eventually([&] { return Negotiations() == 1; }));
  // The first call times out after 10 s on the clock; the run stays connected.
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(Eventually([&] { return Ready(); }));
  EXPECT_EQ(runner_->SyncNegotiation().Reason, "runtime negotiation unavailable");
  clock_.BlockUntilTimers(1);
  clock_.Advance(std::chrono::seconds(180));
  ASSERT_TRUE(Eventually([&] { return Negotiations() == 2; }));
  const pid_t pid = runner_->PluginPID();
  ASSERT_FALSE(runner_->Restart(base::Background()));
  ASSERT_TRUE(Eventually([&] { return !testutil::Alive(pid); }));
  ASSERT_TRUE(Eventually([&] { return runner_->ConnState() == "disconnected"; }));
  // The supervisor now waits out its back-off on the clock: nothing negotiates meanwhile.
  clock_.BlockUntilTimers(1);
  EXPECT_EQ(runner_->SyncNegotiation().Reason, "plugin disconnected");
  EXPECT_EQ(runner_->SyncNegotiation().Mode, "legacy");
}

TEST_F(NegotiationRunnerTest, NoDurableModeWithoutSignedEnvelopes) {
  RemoteRunnerSettings s = double_.Settings(&log_, &clock_);
  runner_ = std::make_unique<RemoteRunner>(std::move(s));
  runner_->SetDurableStores(stores_.Cursors.get(), stores_.Inbox.get());
  runner_->Start(base::Background());
  ASSERT_TRUE(Eventually([&] { return Ready(); }));
  EXPECT_EQ(runner_->SyncNegotiation().Reason, "durable sync requires signed envelopes");
  EXPECT_EQ(Negotiations(), 0);
}

// A durable delivery the plug-in pushes while the run's first negotiation is still in flight
// reaches the handler only once that negotiation is stored: the handler judges it by the run's
// durable mode, not by "plugin not negotiated" (which answered it "durable-metadata-invalid").
TEST_F(NegotiationRunnerTest, ADeliveryPushedDuringTheFirstNegotiationWaitsForIt) {
  proto::RemoteInboundDeliveryV2 d;
  const std::string stream = fakeremote::StreamIDOf("");
  d.DeliveryID = "early-1";
  d.Cursor = fakeremote::CursorOf(stream, 1);
  d.Events.resize(1);
  d.Events[0].EventID = "e1";
  d.ProtocolVersion = 1;
  d.StreamID = stream;
  d.StreamEpoch = std::string(fakeremote::kStreamEpoch);
  d.PredecessorCursor = fakeremote::CursorOf(stream, 0);
  d.Position = 1;
  d.CursorDigest = base::Sha256Hex(d.Cursor);
  proto::Request frame;
  frame.JSONRPC = proto::kJSONRPCVersion;
  frame.ID.Bytes = R"("early")";
  frame.Method = proto::kRemoteInboundV2.Name;
  frame.Params.Bytes = *base::EncodeJson(d);

  runner_ = std::make_unique<RemoteRunner>(PushingDuringNegotiation(frame));
  runner_->OnInboundV2 = [&](const proto::RemoteInboundDeliveryV2& got) {
    Saw(runner_->SyncNegotiation().Mode);
    proto::RemoteInboundAckV2 ack;
    ack.DeliveryID = got.DeliveryID;
    return ack;
  };
  runner_->SetDurableStores(stores_.Cursors.get(), stores_.Inbox.get());
  runner_->Start(base::Background());
  EXPECT_EQ(Seen(), proto::kSyncModeDeltaPreferred);
}

// A checkpoint request the relay passes on while the run's first negotiation is in flight reaches
// the publisher only once that negotiation is stored (it was refused "inactive negotiation").
TEST_F(NegotiationRunnerTest, ACheckpointRequestPushedDuringTheFirstNegotiationWaitsForIt) {
  proto::RemoteCheckpointNeededV1Notification n;
  n.RequestID = "gap-early";
  n.StreamID = fakeremote::StreamIDOf("");
  n.StreamEpoch = std::string(fakeremote::kStreamEpoch);
  proto::Request frame;
  frame.JSONRPC = proto::kJSONRPCVersion;
  frame.Method = proto::kRemoteCheckpointNeededV1.Name;
  frame.Params.Bytes = *base::EncodeJson(n);

  runner_ = std::make_unique<RemoteRunner>(PushingDuringNegotiation(frame));
  runner_->SetOnCheckpointNeededV1([&](const daemon::CheckpointNeededNotification& got) {
    EXPECT_EQ(got.RequestID, "gap-early");
    Saw(runner_->SyncNegotiation().Mode);
  });
  runner_->SetDurableStores(stores_.Cursors.get(), stores_.Inbox.get());
  runner_->Start(base::Background());
  EXPECT_EQ(Seen(), proto::kSyncModeDeltaPreferred);
}

}  // namespace
}  // namespace torvelin::remote::assembly
