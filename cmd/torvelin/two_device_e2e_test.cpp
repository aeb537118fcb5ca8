// Two devices of one account end to end: two `daemon serve` in two temporary homes with the real
// Claude Code and Codex adapters, over the remote plug-in double and one shared relay folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/torvelin/two_device_homes_test_util.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli::twodevice {
namespace {

// The account stream's events as the relay holds them.
std::vector<fakeremote::StoredEvent> AccountStream(fakeremote::Relay& relay) {
  auto state = relay.Snapshot();
  if (!state) return {};
  for (const fakeremote::Stream& s : state->Streams) {
    if (s.NamespaceID.empty()) return s.Events;
  }
  return {};
}

// How many of the home's memory events carry event_id.
size_t StoredCopies(const DeviceHome& home, const std::string& event_id) {
  tcf::Store store(home.Home() + "/.torvelin/store");
  size_t n = 0;
  auto artifacts = store.ListArtifacts("memory");
  if (!artifacts) return 0;
  for (const tcf::Artifact& a : *artifacts) {
    auto events = store.ReadEvents("memory", a.ArtifactID);
    if (!events) continue;
    n +=
        static_cast<size_t>(std::count_if(events->begin(), events->end(), [&](const tcf::Event& e) {
          return e.EventID == event_id;
        }));
  }
  return n;
}

// The last position of the account stream the relay delivered to device.
uint64_t DeliveredTo(fakeremote::Relay& relay, const std::string& device) {
  auto state = relay.Snapshot();
  if (!state) return 0;
  auto it = state->Devices.find(device);
  if (it == state->Devices.end()) return 0;
  auto d = it->second.Delivered.find(fakeremote::StreamIDOf(""));
  return d == it->second.Delivered.end() ? 0 : d->second;
}

// Whether the relay keeps an unfinalised delivery of device on the account stream.
bool ObligationOf(fakeremote::Relay& relay, const std::string& device) {
  auto state = relay.Snapshot();
  if (!state) return true;
  auto it = state->Devices.find(device);
  return it != state->Devices.end() &&
         it->second.Obligations.count(fakeremote::StreamIDOf("")) != 0;
}

// Whether `status --json --sync-evidence` shows the relay link up and nothing waiting to go out.
bool NothingPending(const std::string& status) {
  return status.find(R"("remote":{"conn_state":"connected","pending_outbound":0,)") !=
             std::string::npos &&
         status.find(R"("outbox":{"available":true,"pending":0,)") != std::string::npos;
}

// B's double answers every fetch with an error: B's pull driver backs off, and what reaches B
// comes only by the relay's durable push, written into the agents at the finalize request.
constexpr const char* kNoPulls = "TORVELIN_FAKEREMOTE_FAULTS=error=remote.fetch";

using TwoDeviceE2E = TwoDeviceHomes;

// Both daemons see the verified roster, seal signed envelopes and run the relay link durably.
TEST_F(TwoDeviceE2E, BothDevicesRunTheAccountDurably) {
  auto a = A().StartReady();
  auto b = B().StartReady();
  for (DeviceHome* h : {&A(), &B()}) {
    const std::string log = h->LogText();
    EXPECT_NE(log.find("remote: signed envelope v2 cutover is active"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("sync_mode":"delta_preferred")"), std::string::npos) << log;
  }
  EXPECT_TRUE(a->Stop()) << a->Err() << A().LogText();
  EXPECT_TRUE(b->Stop()) << b->Err() << B().LogText();
}

// A memory edited in A's Claude Code is published once, delivered to B durably, imported
// canonical-only, proven and, at the relay's finalize request, written into both of B's agents
// (B pulls nothing: the push is the only road); B's store holds the event once and neither device
// has anything pending.
TEST_F(TwoDeviceE2E, AMemoryEditedOnAReachesBothAgentsOfB) {
  auto a = A().StartReady();
  auto b = B().StartReady({kNoPulls});
  const std::string text = "# Global instructions\n\nShip on Tuesdays.\n";
  testing::WriteFileOrDie(A().ClaudeMemory(), text);
  // A's edit is on the account stream; the relay delivered it to B, and B answered the finalize
  // request that followed (the relay keeps no obligation of B's).
  fakeremote::StoredEvent edit;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const fakeremote::StoredEvent& e : AccountStream(Relay())) {
          if (e.PublishedBy == "dev-a" && e.Event.SourceAgent == "claude-code") edit = e;
        }
        return edit.Position > 0 && DeliveredTo(Relay(), "dev-b") >= edit.Position &&
               !ObligationOf(Relay(), "dev-b");
      },
      30s))
      << "B: " << B().LogText() << "\nA: " << A().LogText();
  EXPECT_TRUE(Eventually([&] {
    return ReadOr(B().ClaudeMemory()) == text && ReadOr(B().CodexMemory()) == text;
  })) << B().LogText();
  EXPECT_EQ(StoredCopies(B(), edit.Event.EventID), 1u);
  for (DeviceHome* h : {&A(), &B()}) {
    EXPECT_TRUE(Eventually([&] { return NothingPending(h->StatusJson({"--sync-evidence"})); }))
        << h->DeviceID() << ": " << h->StatusJson({"--sync-evidence"});
  }
  EXPECT_TRUE(a->Stop()) << a->Err();
  EXPECT_TRUE(b->Stop()) << b->Err();
}

}  // namespace
}  // namespace torvelin::cli::twodevice
