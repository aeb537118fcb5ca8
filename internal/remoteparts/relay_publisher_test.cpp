// The publisher over a real runner and the plug-in double: an event handed over is published and
// settled; while the plug-in is gone an event waits in the outbox, and it is published once the
// runner has launched the plug-in again, within one drain period.

#include "internal/remoteparts/relay_publisher.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "internal/base/log.h"
#include "internal/remoteparts/runner_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remoteparts {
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

}  // namespace
}  // namespace torvelin::remoteparts
