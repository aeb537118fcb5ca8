// Staged checkpoint files between the runner and the remote plug-in double: a large checkpoint
// published over its file, checked by the double and by an independent computation, and the
// double's inbound files read back (and refused when damaged).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/remote/assembly/remote_runner.h"
#include "internal/remote/assembly/runner_test_util.h"
#include "testing/fakeremote/relay.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::assembly {
namespace {

namespace fs = std::filesystem;
using testutil::Eventually;

constexpr char kNS[] = "0190b2f4-1111-7000-8000-000000000001";
constexpr uint64_t kMiB = 1 << 20;

// A checkpoint of the namespace whose envelope is a JSON string of size bytes.
proto::RemoteEvent Checkpoint(uint64_t size) {
  proto::RemoteEvent e;
  e.AccessGeneration = 4;
  e.AccessSetHash.fill(0x11);
  e.SecurityBarrierID.fill(0x22);
  e.SecurityGeneration = 9;
  e.KeyMode = "namespace-key-v1";
  e.KeyVersion = 2;
  e.CheckpointCoverage = 17;
  e.CheckpointGeneration = std::string(64, 'c');
  e.NamespaceID = kNS;
  e.BranchID = "main";
  e.ArtifactID = "conv-1";
  e.EventID = "ev-1-r-0a1b2c3d";
  e.ParentHash = std::string(64, 'p');
  e.CheckpointAlignmentHash = std::string(64, 'a');
  e.EventHash = std::string(64, 'e');
  e.Kind = "conversation";
  e.EventType = "update";
  e.TS = base::Time::Unix(1767323045, 123456789);
  e.Seq = 12;
  e.Origin = "0190b2f4-0000-7000-8000-00000000000a";
  e.SourceAgent = "codex";
  e.Lane = "retained";
  e.Bytes.Bytes = "\"" + std::string(size - 2, 'q') + "\"";
  return e;
}

class StagedPublishTest : public ::testing::Test {
 protected:
  // A runner for device, negotiated to "durable_read" after subscribing kNS, its transfer root of
  // its own; delivery and faults are the double's switches.
  // after_negotiate runs once the double has answered the negotiation, before the run stores it.
  std::unique_ptr<RemoteRunner> Connect(const std::string& device, const std::string& delivery,
                                        const std::string& faults = "",
                                        plugin::proxy::InboundV2Handler on_inbound = {},
                                        std::function<void()> after_negotiate = {},
                                        std::atomic<RemoteRunner*>* made = nullptr) {
    if (!pinned_) double_.Pin();
    pinned_ = true;
    RemoteRunnerSettings s = double_.Settings(&log_, &clock_);
    s.DeviceID = device;
    s.TransferRoot = Root(device);
    s.Environment = {"TORVELIN_FAKEREMOTE_RELAY=" + double_.Relay(),
                     "TORVELIN_FAKEREMOTE_DELIVERY=" + delivery};
    if (!faults.empty()) s.Environment.push_back("TORVELIN_FAKEREMOTE_FAULTS=" + faults);
    s.Negotiate = [after_negotiate](const base::Context& ctx, plugin::proxy::RemoteProxy& p,
                                    const plugin::remotemanifest::RemotePluginManifestUnsignedV1&)
        -> base::Result<proto::RemoteNegotiateSyncV1Result> {
      TV_TRY(p.Subscribe(ctx, kNS));
      proto::RemoteNegotiateSyncV1Params q;
      q.ProtocolMin = 1;
      q.ProtocolMax = 1;
      q.RequestedMaximumMode = "durable_read";
      auto answered = p.NegotiateSyncV1(ctx, q);
      if (after_negotiate) after_negotiate();
      return answered;
    };
    auto runner = std::make_unique<RemoteRunner>(std::move(s));
    if (on_inbound) runner->OnInboundV2 = std::move(on_inbound);
    if (made != nullptr) *made = runner.get();
    const size_t ready = log_.Find("remote plugin ready").size();
    runner->Start(base::Background());
    EXPECT_TRUE(Eventually([&] { return log_.Find("remote plugin ready").size() > ready; }));
    return runner;
  }
  std::string Root(const std::string& device) { return dir_.Join(device + "/outbox/staged"); }

  // Device a publishes a checkpoint of size bytes through its staged file.
  proto::RemoteEvent PublishFromA(uint64_t size) {
    auto a = Connect("dev-a", "none");
    const proto::RemoteEvent e = Checkpoint(size);
    EXPECT_TRUE(a->SupportsLargeRetainedCheckpoint(e));
    auto prepared = a->PrepareLargeRetainedCheckpoint(base::Background(), e);
    EXPECT_TRUE(prepared.has_value()) << prepared.error().Message();
    if (!prepared) return e;
    EXPECT_TRUE(prepared->Bytes.Bytes.empty());
    EXPECT_EQ(prepared->BodyDigest, base::Sha256Hex(e.Bytes.Bytes));
    auto out = a->Publish(base::Background(), {*prepared});
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    if (out) {
      EXPECT_EQ(out->size(), 1u);
      EXPECT_TRUE(!out->empty() && (*out)[0].Accepted) << (out->empty() ? "" : (*out)[0].Error);
    }
    EXPECT_FALSE(a->Stop(base::Background()));
    return e;
  }

  torvelin::testing::TempDir dir_;
  testutil::InstalledDouble double_;
  base::CapturingLogger log_;
  base::FakeClock clock_;
  bool pinned_ = false;
};

TEST_F(StagedPublishTest, AHundredMiBCheckpointGoesOutOverItsFile) {
  const proto::RemoteEvent e = PublishFromA(100 * kMiB);
  std::vector<std::string> methods = double_.Methods("dev-a");
  EXPECT_NE(std::ranges::find(methods, "remote.publish_staged_v1"), methods.end());
  EXPECT_EQ(std::ranges::find(methods, "remote.publish"), methods.end());
  // The file, its size, its SHA-256 and the binding digest, computed from the layout alone.
  std::string out;
  ASSERT_EQ(
      torvelin::testing::RunCommand("/usr/bin/python3 " TV_TESTDATA_DIR "/staged_binding.py " +
                                        double_.Relay() + "/calls/dev-a.jsonl " + Root("dev-a"),
                                    &out),
      0);
  EXPECT_EQ(out, "ok\n");
  // The double accepted it only after its own checks, and committed it to the stream.
  auto state = torvelin::fakeremote::Relay(double_.Relay()).Snapshot();
  ASSERT_TRUE(state.has_value());
  bool committed = false;
  for (const auto& st : state->Streams) {
    for (const auto& se : st.Events) committed |= se.Staged.has_value();
  }
  EXPECT_TRUE(committed);
}

TEST_F(StagedPublishTest, WithoutASessionTheCandidateGoesPlain) {
  double_.Install(
      R"({"manifest":{"capabilities":["durable_delta_sync_v1","inbound_ack_v2","trust_protocol_v1"]}})");
  auto a = Connect("dev-a", "none");
  const proto::RemoteEvent e = Checkpoint(5 * kMiB);
  EXPECT_FALSE(a->SupportsLargeRetainedCheckpoint(e));
  auto prepared = a->PrepareLargeRetainedCheckpoint(base::Background(), e);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_TRUE(base::Is(prepared.error(), ErrRemotePluginReconnecting));
  auto out = a->Publish(base::Background(), {e});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  std::vector<std::string> methods = double_.Methods("dev-a");
  EXPECT_NE(std::ranges::find(methods, "remote.publish"), methods.end());
  EXPECT_EQ(std::ranges::find(methods, "remote.publish_staged_v1"), methods.end());
  EXPECT_FALSE(a->Stop(base::Background()));
}

// What the receiving side makes of the double's inbound files: the right one is read and, once
// completed, removed; it survives a restart until then. Damaged ones are refused.
// The double pushes its delivery as soon as it has answered the negotiation; the run holds it
// until it has stored what was negotiated, so the handler never judges it by the mode of no
// negotiation. (The negotiation is held open here for a while after the answer: long enough for
// the pushed delivery to reach a handler that did not wait.)
TEST_F(StagedPublishTest, ADeliveryPushedWhileTheRunNegotiatesWaitsForTheStoredMode) {
  PublishFromA(5 * kMiB);
  std::atomic<RemoteRunner*> current{nullptr};
  std::atomic<int> entered{0};
  base::Mutex mu;
  std::vector<std::string> modes;
  auto handler = [&](const proto::RemoteInboundDeliveryV2& d) {
    ++entered;
    RemoteRunner* r = current.load();
    {
      base::MutexLock lock(mu);
      modes.push_back(r == nullptr ? "runner not made yet" : r->SyncNegotiation().Mode);
    }
    proto::RemoteInboundAckV2 ack;
    ack.DeliveryID = d.DeliveryID;
    ack.Outcomes.push_back({0, "retryable", "test"});
    return ack;
  };
  auto hold = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (entered.load() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto b = Connect("dev-early", "durable", "", handler, hold, &current);
  ASSERT_TRUE(Eventually([&] { return entered.load() > 0; }));
  EXPECT_FALSE(b->Stop(base::Background()));
  base::MutexLock lock(mu);
  ASSERT_FALSE(modes.empty());
  for (const std::string& m : modes) EXPECT_EQ(m, "durable_read");
}

TEST_F(StagedPublishTest, TheDoublesInboundFilesAreCheckedBeforeUse) {
  const proto::RemoteEvent sent = PublishFromA(5 * kMiB);
  struct Case {
    const char* Device;
    const char* Faults;
    const char* Want;  // null: read
  };
  for (const Case& c :
       {Case{"dev-right", "", nullptr},
        Case{"dev-long", "staged=long", "daemon: staged inbound size mismatch"},
        Case{"dev-notjson", "staged=notjson", "daemon: staged inbound digest mismatch"}}) {
    SCOPED_TRACE(c.Device);
    struct Seen {
      base::Mutex Mu;
      std::vector<std::string> Results;
      std::optional<proto::RemoteInboundDeliveryV2> Delivery;
    };
    auto seen = std::make_shared<Seen>();
    std::atomic<RemoteRunner*> current{nullptr};
    std::atomic<bool> complete{false};
    auto handler = [&, seen](const proto::RemoteInboundDeliveryV2& d) {
      // A delivery pushed while the run negotiates is handed on once the run has stored it.
      EXPECT_TRUE(Eventually([&] { return current.load() != nullptr; }));
      RemoteRunner* runner = current.load();
      EXPECT_EQ(runner->SyncNegotiation().Mode, "durable_read");
      auto h = runner->HydrateInboundStagedCheckpoint(base::Background(), d);
      std::string result = h ? "read " + std::to_string(h->Events[0].Bytes.Bytes.size()) +
                                   (h->Events[0].Bytes.Bytes == sent.Bytes.Bytes ? " same" : "")
                             : h.error().Message();
      proto::RemoteInboundAckV2 ack;
      ack.DeliveryID = d.DeliveryID;
      const bool accept = complete.load() && h.has_value();
      if (accept) {
        EXPECT_EQ(runner->CompleteInboundStagedCheckpoint(*h).Message(),
                  "daemon: staged inbound cleanup unavailable");
        EXPECT_FALSE(runner->CompleteInboundStagedCheckpoint(d));
      }
      ack.Outcomes.push_back({0, accept ? "accepted" : "retryable", accept ? "" : "test"});
      base::MutexLock lock(seen->Mu);
      seen->Results.push_back(result);
      seen->Delivery = d;
      return ack;
    };
    auto results = [&] {
      base::MutexLock lock(seen->Mu);
      return seen->Results;
    };
    {
      auto b = Connect(c.Device, "durable", c.Faults, handler);
      current = b.get();
      ASSERT_TRUE(Eventually([&] { return !results().empty(); }));
      EXPECT_FALSE(b->Stop(base::Background()));
      current = nullptr;
    }
    const std::string first = results()[0];
    if (c.Want != nullptr) {
      EXPECT_EQ(first, c.Want);
      continue;
    }
    EXPECT_EQ(first, "read " + std::to_string(sent.Bytes.Bytes.size()) + " same");
    // Not completed: after a restart the file is still there and is read again, then removed.
    std::string transfer_id;
    {
      base::MutexLock lock(seen->Mu);
      transfer_id = seen->Delivery->StagedCheckpoint->TransferID;
    }
    const std::string file = Root(c.Device) + "/" + transfer_id;
    EXPECT_TRUE(fs::exists(file));
    complete = true;
    auto b = Connect(c.Device, "durable", c.Faults, handler);
    current = b.get();
    ASSERT_TRUE(Eventually([&] { return results().size() >= 2; }));
    EXPECT_EQ(results()[1], first);
    // A record whose binding binds nothing is refused before its file is read (the proxy's
    // intake refuses such a delivery already; the runner does not rely on that).
    proto::RemoteInboundDeliveryV2 unbound;
    {
      base::MutexLock lock(seen->Mu);
      unbound = *seen->Delivery;
    }
    unbound.StagedCheckpoint->BindingDigest = std::string(64, '0');
    auto refused = b->HydrateInboundStagedCheckpoint(base::Background(), unbound);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "daemon: staged inbound authority unavailable");
    EXPECT_TRUE(Eventually([&] { return !fs::exists(file); }));
    EXPECT_FALSE(b->Stop(base::Background()));
  }
}

}  // namespace
}  // namespace torvelin::remote::assembly
