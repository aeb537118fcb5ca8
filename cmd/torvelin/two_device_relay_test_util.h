// What the two-device end-to-end tests read of the relay double and of a home: the account
// stream, deliveries and obligations, stored copies of an event, and the sync evidence.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "cmd/torvelin/two_device_homes_test_util.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli::twodevice {

// The account stream's events as the relay holds them.
inline std::vector<fakeremote::StoredEvent> AccountStream(fakeremote::Relay& relay) {
  auto state = relay.Snapshot();
  if (!state) return {};
  for (const fakeremote::Stream& s : state->Streams) {
    if (s.NamespaceID.empty()) return s.Events;
  }
  return {};
}

// How many of the home's memory events carry event_id.
inline size_t StoredCopies(const DeviceHome& home, const std::string& event_id) {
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
inline uint64_t DeliveredTo(fakeremote::Relay& relay, const std::string& device) {
  auto state = relay.Snapshot();
  if (!state) return 0;
  auto it = state->Devices.find(device);
  if (it == state->Devices.end()) return 0;
  auto d = it->second.Delivered.find(fakeremote::StreamIDOf(""));
  return d == it->second.Delivered.end() ? 0 : d->second;
}

// Whether the relay keeps an unfinalised delivery of device on the account stream.
inline bool ObligationOf(fakeremote::Relay& relay, const std::string& device) {
  auto state = relay.Snapshot();
  if (!state) return true;
  auto it = state->Devices.find(device);
  return it != state->Devices.end() &&
         it->second.Obligations.count(fakeremote::StreamIDOf("")) != 0;
}

// Whether `status --json --sync-evidence` shows the relay link up and nothing waiting to go out.
inline bool NothingPending(const std::string& status) {
  return status.find(R"("remote":{"conn_state":"connected","pending_outbound":0,)") !=
             std::string::npos &&
         status.find(R"("outbox":{"available":true,"pending":0,)") != std::string::npos;
}

// Each home's sync evidence comes to show nothing pending (a failure names the home and shows
// its last evidence).
inline void ExpectNothingPendingOn(std::initializer_list<DeviceHome*> homes) {
  for (DeviceHome* h : homes) {
    EXPECT_TRUE(Eventually([&] { return NothingPending(h->StatusJson({"--sync-evidence"})); }))
        << h->DeviceID() << ": " << h->StatusJson({"--sync-evidence"});
  }
}

// B's double answers every fetch with an error: B's pull driver backs off, and what reaches B
// comes only by the relay's durable push, written into the agents at the finalize request.
inline constexpr const char* kNoPulls = "TORVELIN_FAKEREMOTE_FAULTS=error=remote.fetch";

// The memory events of A's Claude Code on the account stream, in stream order.
inline std::vector<fakeremote::StoredEvent> ClaudeEditsOfA(fakeremote::Relay& relay) {
  std::vector<fakeremote::StoredEvent> out;
  for (const fakeremote::StoredEvent& e : AccountStream(relay)) {
    if (e.PublishedBy == "dev-a" && e.Event.SourceAgent == "claude-code") out.push_back(e);
  }
  return out;
}

// Saves the text as A's Claude Code memory and waits until A has published it (a new memory
// event of A's Claude Code on the account stream).
inline void SaveOnAUntilPublished(DeviceHome& a, fakeremote::Relay& relay,
                                  const std::string& text) {
  const size_t before = ClaudeEditsOfA(relay).size();
  testing::WriteFileOrDie(a.ClaudeMemory(), text);
  ASSERT_TRUE(Eventually([&] { return ClaudeEditsOfA(relay).size() > before; }, 30s))
      << a.LogText();
}

// With A running: once A's start-up is published, B runs once with a relay that pushes it nothing
// and pulls nothing, and publishes its own memories, which A takes in (the same text); then B
// stops. B has been sent nothing.
inline void RunBOnceSentNothing(DeviceHome& a, DeviceHome& b, fakeremote::Relay& relay) {
  ASSERT_TRUE(Eventually([&] {
    return !ClaudeEditsOfA(relay).empty() && NothingPending(a.StatusJson({"--sync-evidence"}));
  })) << a.LogText();
  auto first = b.StartReady({kNoPulls, "TORVELIN_FAKEREMOTE_DELIVERY=none"});
  ASSERT_TRUE(Eventually(
      [&] {
        uint64_t last_of_b = 0;
        for (const fakeremote::StoredEvent& e : AccountStream(relay)) {
          if (e.PublishedBy == "dev-b") last_of_b = e.Position;
        }
        return last_of_b > 0 && DeliveredTo(relay, "dev-a") >= last_of_b &&
               !ObligationOf(relay, "dev-a");
      },
      30s))
      << "delivered to A " << DeliveredTo(relay, "dev-a") << ", obligation of A "
      << ObligationOf(relay, "dev-a") << ", stream " << AccountStream(relay).size()
      << "\nB: " << b.LogText() << "\nA: " << a.LogText();
  EXPECT_TRUE(first->Stop()) << first->Err();
}

}  // namespace torvelin::cli::twodevice
