// The publisher over a real runner and the plug-in double: an event handed over is published and
// settled; while the plug-in is gone an event waits in the outbox, and it is published once the
// runner has launched the plug-in again, within one drain period.

#include "internal/remote/assembly/relay_publisher.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "internal/base/log.h"
#include "internal/remote/assembly/runner_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::assembly {
namespace {

using testutil::Eventually;

syncd::OutboundEvent Event(const std::string& id) {
  syncd::OutboundEvent e;
  e.ArtifactID = "artifact-1";
  e.EventID = id;
  e.EventHash = std::string(64, 'a');
  e.ParentHash = std::string(64, 'b');
  e.Kind = "memory";
  e.Type = "update";
  e.Timestamp = base::Time::Unix(1704067200, 0);
  e.Bytes = R"({"ct":"sealed-)" + id + R"("})";
  e.Sequence = 1;
  e.Origin = "dev-a";
  e.Lane = "live";
  return e;
}

size_t PublishesOf(const testutil::InstalledDouble& d, const std::string& id) {
  size_t n = 0;
  for (const base::JsonValue& c : d.Calls()) {
    if (c.Find("method")->AsString() != "remote.publish") continue;
    const base::JsonValue* events = c.Find("params")->Find("events");
    for (const base::JsonValue& e : events->Items()) n += e.Find("event_id")->AsString() == id;
  }
  return n;
}

TEST(RelayPublisherTest, PublishesThroughTheRunnerAndResumesAfterThePlugInIsBack) {
  testutil::InstalledDouble d;
  d.Pin();
  torvelin::testing::TempDir state;
  base::CapturingLogger log;
  RemoteRunner runner(d.Settings(&log, &base::RealClock()));
  runner.Start(base::Background());
  ASSERT_TRUE(Eventually([&] { return runner.ConnState() == "connected"; }));
  auto pub = RelayPublisher::OverRunner(base::Background(), runner, state.Join("outbox"), log);
  auto pending = [&] { return pub->OutboxEvidence(base::RealClock().Now()).Pending; };

  // The start-up resume may offer e1 a second time while the pump holds it; a repeat is settled
  // by its own outcome.
  pub->PublishOutbound(Event("e1"));
  ASSERT_TRUE(Eventually([&] { return PublishesOf(d, "e1") >= 1 && pending() == 0; }));
  const size_t e1_sends = PublishesOf(d, "e1");

  const pid_t plugin = d.PID();
  ASSERT_GT(plugin, 0);
  ASSERT_EQ(::kill(plugin, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return runner.ConnState() != "connected"; }));
  pub->PublishOutbound(Event("e2"));
  EXPECT_EQ(pending(), 1u);
  ASSERT_TRUE(Eventually([&] { return d.PID() != plugin && runner.ConnState() == "connected"; }));
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return PublishesOf(d, "e2") >= 1 && pending() == 0; }));
  EXPECT_LE(std::chrono::steady_clock::now() - back, std::chrono::seconds(11));
  EXPECT_EQ(PublishesOf(d, "e1"), e1_sends);

  pub->Close();
  EXPECT_FALSE(runner.Stop(base::Background()));
}

// In durable delta mode the double's receipt names the committed event (identity and metadata
// digests), so a live event under a complete generation is settled once, as a watermark.
TEST(RelayPublisherTest, TheDoublesDurableReceiptBecomesAWatermark) {
  testutil::InstalledDouble d;
  d.Pin();
  torvelin::testing::TempDir state;
  base::CapturingLogger log;
  RemoteRunnerSettings s = d.Settings(&log, &base::RealClock());
  s.Negotiate = [](const base::Context& ctx, plugin::proxy::RemoteProxy& p,
                   const plugin::remotemanifest::RemotePluginManifestUnsignedV1&)
      -> base::Result<proto::RemoteNegotiateSyncV1Result> {
    TV_TRY(p.Subscribe(ctx, "ns-1"));
    proto::RemoteNegotiateSyncV1Params q;
    q.ProtocolMin = 1;
    q.ProtocolMax = 1;
    q.RequestedMaximumMode = proto::kSyncModeDeltaPreferred;
    return p.NegotiateSyncV1(ctx, q);
  };
  RemoteRunner runner(std::move(s));
  runner.Start(base::Background());
  ASSERT_TRUE(Eventually([&] { return !log.Find("remote plugin ready").empty(); }));
  ASSERT_TRUE(runner.DurableReceiptRequired());
  auto pub = RelayPublisher::OverRunner(base::Background(), runner, state.Join("outbox"), log);

  syncd::OutboundEvent e = Event("e1");
  e.NamespaceID = "ns-1";
  e.BranchID = "main";
  e.AccessGeneration = 3;
  e.AccessSetHash.fill(0x11);
  e.SecurityBarrierID.fill(0x22);
  e.SecurityGeneration = 4;
  e.KeyMode = "namespace-key-v1";
  e.KeyVersion = 1;
  pub->PublishOutbound(e);
  auto mark = [&] {
    auto list = pub->Adapter().Watermarks()->List();
    return list ? *list : std::vector<remote::outbound::DurablePublishWatermark>{};
  };
  ASSERT_TRUE(Eventually([&] { return mark().size() == 1; }));
  const remote::outbound::DurablePublishWatermark w = mark()[0];
  EXPECT_EQ(w.CanonicalEventID, "e1");
  EXPECT_EQ(w.Position, 1u);
  EXPECT_TRUE(remote::outbound::LowercaseDigest(w.EventIdentityDigest));
  EXPECT_TRUE(remote::outbound::LowercaseDigest(w.MetadataDigest));
  EXPECT_NE(w.EventIdentityDigest, w.MetadataDigest);
  ASSERT_TRUE(
      Eventually([&] { return pub->OutboxEvidence(base::RealClock().Now()).Pending == 0; }));
  EXPECT_EQ(PublishesOf(d, "e1"), 1u);
  EXPECT_TRUE(pub->Adapter().Obligations()->List()->empty());

  pub->Close();
  EXPECT_FALSE(runner.Stop(base::Background()));
}

}  // namespace
}  // namespace torvelin::remote::assembly
