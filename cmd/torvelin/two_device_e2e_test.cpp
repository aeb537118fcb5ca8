// Two devices of one account end to end: two `daemon serve` in two temporary homes with the real
// Claude Code and Codex adapters, over the remote plug-in double and one shared relay folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/torvelin/two_device_relay_test_util.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli::twodevice {
namespace {

using TwoDeviceE2E = TwoDeviceHomes;

// The ID of the event with text of the memory artifact that file feeds in home's store (the edit
// the device publishes; a merge committed to another device's artifact is not); empty while there
// is none.
std::string EditOf(const DeviceHome& home, const std::string& file, const std::string& text) {
  tcf::Store store(home.Home() + "/.torvelin/store");
  auto artifacts = store.ListArtifacts("memory");
  if (!artifacts) return {};
  for (const tcf::Artifact& a : *artifacts) {
    if (a.SourcePath != file) continue;
    auto events = store.ReadEvents("memory", a.ArtifactID);
    if (!events) continue;
    for (const tcf::Event& e : *events) {
      auto payload = tcf::DecodeMemoryPayload(e);
      if (payload && payload->Content == text) return e.EventID;
    }
  }
  return {};
}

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
  // A's edit is on the account stream (its own event, not A's first import of the old text); the
  // relay delivered it to B, and B answered the finalize request that followed (the relay keeps no
  // obligation of B's).
  std::string edit_id;
  fakeremote::StoredEvent edit;
  ASSERT_TRUE(Eventually(
      [&] {
        if (edit_id.empty()) edit_id = EditOf(A(), A().ClaudeMemory(), text);
        for (const fakeremote::StoredEvent& e : AccountStream(Relay())) {
          if (!edit_id.empty() && e.Event.EventID == edit_id) edit = e;
        }
        return edit.Position > 0 && DeliveredTo(Relay(), "dev-b") >= edit.Position &&
               !ObligationOf(Relay(), "dev-b");
      },
      30s))
      << "A's edit: " << (edit_id.empty() ? "not in A's store" : edit_id)
      << "\nB: " << B().LogText() << "\nA: " << A().LogText();
  EXPECT_TRUE(Eventually([&] {
    return ReadOr(B().ClaudeMemory()) == text && ReadOr(B().CodexMemory()) == text;
  })) << B().LogText();
  EXPECT_EQ(StoredCopies(B(), edit.Event.EventID), 1u);
  ExpectNothingPendingOn({&A(), &B()});
  EXPECT_TRUE(a->Stop()) << a->Err();
  EXPECT_TRUE(b->Stop()) << b->Err();
}

}  // namespace
}  // namespace torvelin::cli::twodevice
