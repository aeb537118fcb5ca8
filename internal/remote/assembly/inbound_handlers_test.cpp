// Through the doubles: two devices' runners on one relay; what A publishes reaches B's engine by
// the legacy pushed batch and is imported into B's store, in the legacy and in the signed mode.

#include "internal/remote/assembly/inbound_handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/remote/assembly/identity_parts.h"
#include "internal/remote/assembly/remote_runner.h"
#include "internal/remote/assembly/runner_test_util.h"
#include "internal/remote/bridge/inbound_test_util.h"
#include "internal/sync/fake_adapter_test_util.h"

namespace torvelin::remote::assembly {
namespace {

using testutil::Eventually;

// A runner of device on the double's relay (the runner subscribes the account's stream itself),
// delivering by delivery ("legacy" or "none").
std::unique_ptr<RemoteRunner> RunnerOf(testutil::InstalledDouble& d, base::Logger& log,
                                       base::Clock& clock, const std::string& device,
                                       const std::string& delivery) {
  RemoteRunnerSettings s = d.Settings(&log, &clock);
  s.DeviceID = device;
  for (std::string& v : s.Environment) {
    if (v.starts_with("TORVELIN_FAKEREMOTE_DELIVERY="))
      v = "TORVELIN_FAKEREMOTE_DELIVERY=" + delivery;
  }
  s.Negotiate = [](const base::Context& ctx, plugin::proxy::RemoteProxy& p,
                   const plugin::remotemanifest::RemotePluginManifestUnsignedV1&)
      -> base::Result<proto::RemoteNegotiateSyncV1Result> {
    proto::RemoteNegotiateSyncV1Params q;
    q.ProtocolMin = 1;
    q.ProtocolMax = 1;
    q.RequestedMaximumMode = "legacy";
    return p.NegotiateSyncV1(ctx, q);
  };
  return std::make_unique<RemoteRunner>(std::move(s));
}

TEST(InboundHandlersTest, WhatOneDevicePublishesAnotherImports) {
  // The directory, account, store and relay are made anew in each round, so the signed round
  // cannot pass on an event the legacy one left. The flag goes to both the sender and B's engine,
  // as both sides have to agree on the mode.
  for (bool signed_mode : {false, true}) {
    SCOPED_TRACE(signed_mode ? "signed" : "legacy");
    torvelin::testing::TempDir tmp;
    const auto account = remote::wire::testutil::NewAccount({"dev-a", "dev-b"});
    remote::bridge::testutil::InboundDevice sender(tmp.Join("a"), account, "dev-a", signed_mode);

    // B: an engine over one memory agent.
    base::FakeClock clock{base::Time::Unix(1704067200, 0)};
    const std::string dir = tmp.Join("b");
    ::mkdir(dir.c_str(), 0700);
    tcf::Store store(dir + "/store");
    ASSERT_FALSE(store.Init());
    remote::bridge::testutil::FakeKeys keys{account.Device("dev-b")};
    remote::bridge::testutil::FakeRosters rosters;
    rosters.Set("account", remote::bridge::testutil::AccountSnapshot(account));
    syncd::Config cfg;
    cfg.Dir = dir;
    // The engine gets plain addresses of the store, clock, rosters and keys; they are declared
    // before it and so outlive it.
    cfg.Store = &store;
    cfg.Adapters = {std::make_shared<syncd::testutil::FakeAdapter>("claude-code", clock)};
    cfg.Clock = &clock;
    cfg.LocalDeviceID = "dev-b";
    cfg.RequireEnvelopeV2 = signed_mode;
    cfg.VerifiedRosters = &rosters;
    cfg.V2Identity = &keys;
    auto engine = syncd::Orchestrator::NewOrchestrator(std::move(cfg));
    ASSERT_TRUE(engine) << engine.error().Message();
    (*engine)->SetDeviceKeyProvider(&keys);

    testutil::InstalledDouble relay;
    relay.Pin();
    base::CapturingLogger log_a, log_b;
    // A only publishes: it has no handlers installed and asks for no delivery. B takes the pushed
    // batches.
    auto a = RunnerOf(relay, log_a, clock, "dev-a", "none");
    auto b = RunnerOf(relay, log_b, clock, "dev-b", "legacy");
    // B's handlers as the daemon installs them (no activation pending in its identity folder).
    PendingGateHandle pending(tmp.Join("b-identity"));
    // Security, the stores and the durable lock are left unset. The import at the end still works,
    // so the legacy path depends on none of them.
    daemon::RemoteInboundDeps deps;
    deps.PendingGate = &pending;
    deps.Logger = &log_b;
    deps.Engine = engine->get();
    // Installed before Start, so that the callback slots are not written while a running plug-in
    // could already be calling them.
    ASSERT_TRUE(InstallInboundHandlers(*b, deps));
    // All three are set; without a security coordinator nothing is admitted, and a legacy
    // negotiation cannot finalise.
    ASSERT_TRUE(b->OnInboundV2 && b->OnInboundFinalizeV1);
    proto::RemoteInboundDeliveryV2 plain;
    plain.DeliveryID = "plain-1";
    plain.Cursor = "c";
    plain.Events.resize(1);
    // A direct call, with no plug-in started yet. The one blank event gives the handler something
    // to answer, and at(0) throws if no outcome comes back.
    EXPECT_EQ(b->OnInboundV2(plain).Outcomes.at(0).ReasonCode, "admission-unavailable");
    EXPECT_EQ(b->OnInboundFinalizeV1({}).ReasonCode, "capability-unavailable");
    a->Start(base::Background());
    b->Start(base::Background());
    // The subscription is made during negotiation, which comes before the ready line. Waiting for
    // B here therefore puts its subscription ahead of A's publish.
    ASSERT_TRUE(Eventually([&] {
      return !log_a.Find("remote plugin ready").empty() &&
             !log_b.Find("remote plugin ready").empty();
    }));

    const std::string id = tcf::NewID();
    sender.Commit(tcf::kKindMemory, id, remote::bridge::testutil::MemoryText("from A"));
    std::vector<proto::RemoteEvent> wire;
    for (const auto& e : sender.Forward(id))
      wire.push_back(remote::bridge::testutil::WireRecordOf(e));
    // Exactly one event is needed, since the checks below compare published[0] and the stored
    // event with wire[0].
    ASSERT_EQ(wire.size(), 1u);
    auto published = a->Publish(base::Background(), wire);
    ASSERT_TRUE(published) << published.error().Message();
    ASSERT_EQ(published->size(), 1u);
    // Accepted is only the answer to A's publish; B's import happens later and on its own, hence
    // the polling that follows.
    EXPECT_TRUE((*published)[0].Accepted);

    EXPECT_TRUE(Eventually([&] {
      auto last = store.LastEvent(tcf::kKindMemory, id);
      return last && last->Found;
    }));
    // Read again because the value in the poll is local to the lambda, and a poll that timed out
    // does not end the test.
    auto last = store.LastEvent(tcf::kKindMemory, id);
    ASSERT_TRUE(last && last->Found);
    // The equal hash shows that B stored the very event A sent. The origin stays "dev-a" although
    // B's engine runs as "dev-b".
    EXPECT_EQ(last->Header.Hash, wire[0].EventHash);
    EXPECT_EQ(last->Header.Provenance.DeviceID, "dev-a");

    // The runners stop before the engine closes, because B's callbacks still refer to the engine.
    EXPECT_FALSE(b->Stop(base::Background()));
    EXPECT_FALSE(a->Stop(base::Background()));
    EXPECT_FALSE((*engine)->Close());
  }
}

}  // namespace
}  // namespace torvelin::remote::assembly
