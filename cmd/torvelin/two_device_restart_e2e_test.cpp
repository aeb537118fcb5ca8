// Two devices of one account end to end across a restart of one of them: two `daemon serve` in two
// temporary homes with the real Claude Code and Codex adapters, over the remote plug-in double and
// one shared relay folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/torvelin/two_device_relay_test_util.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli::twodevice {
namespace {

using TwoDeviceRestartE2E = TwoDeviceHomes;

// B is stopped while A edits its memory twice. At its next start B resumes the account stream
// from its own cursor: both edits arrive in order, each is stored once, the first before the
// second, and B's agents show the second. The relay's delivery may come before B's start-up pass:
// its write waits for B's start-up import, and the pass then writes none of the older texts of
// B's other artifacts of those files (A's Codex memory among them) over A's edit.
TEST_F(TwoDeviceRestartE2E, EditsMadeWhileBWasStoppedArriveInOrderAtItsNextStart) {
  auto a = A().StartReady();
  auto b = B().StartReady({kNoPulls});
  auto tip = [&] {
    const std::vector<fakeremote::StoredEvent> all = AccountStream(Relay());
    return all.empty() ? uint64_t{0} : all.back().Position;
  };
  // Both first imports are out, and B has passed everything on the stream.
  ASSERT_TRUE(Eventually([&] {
    return NothingPending(A().StatusJson({"--sync-evidence"})) &&
           NothingPending(B().StatusJson({"--sync-evidence"})) &&
           DeliveredTo(Relay(), "dev-b") >= tip() && !ObligationOf(Relay(), "dev-b");
  })) << B().LogText()
      << *base::EncodeJson(*Relay().Snapshot());
  ASSERT_TRUE(b->Stop()) << b->Err();
  const std::string first = "# Global instructions\n\nShip on Tuesdays.\n";
  const std::string second = "# Global instructions\n\nShip on Thursdays.\n";
  testing::WriteFileOrDie(A().ClaudeMemory(), first);
  ASSERT_TRUE(Eventually([&] { return ClaudeEditsOfA(Relay()).size() == 2; })) << A().LogText();
  testing::WriteFileOrDie(A().ClaudeMemory(), second);
  ASSERT_TRUE(Eventually([&] { return ClaudeEditsOfA(Relay()).size() == 3; })) << A().LogText();
  const std::vector<fakeremote::StoredEvent> edits = ClaudeEditsOfA(Relay());
  const fakeremote::StoredEvent e1 = edits[1];
  const fakeremote::StoredEvent e2 = edits[2];

  b = B().StartReady({kNoPulls});
  ASSERT_TRUE(Eventually(
      [&] {
        return DeliveredTo(Relay(), "dev-b") >= e2.Position && !ObligationOf(Relay(), "dev-b");
      },
      30s))
      << B().LogText();
  EXPECT_TRUE(Eventually([&] {
    return ReadOr(B().ClaudeMemory()) == second && ReadOr(B().CodexMemory()) == second;
  })) << ReadOr(B().ClaudeMemory())
      << "|" << ReadOr(B().CodexMemory()) << "|" << B().StatusJson() << "\nLOG:" << B().LogText();
  EXPECT_EQ(StoredCopies(B(), e1.Event.EventID), 1u);
  EXPECT_EQ(StoredCopies(B(), e2.Event.EventID), 1u);
  tcf::Store store(B().Home() + "/.torvelin/store");
  auto events = store.ReadEvents("memory", e2.Event.ArtifactID);
  ASSERT_TRUE(events.has_value());
  std::vector<std::string> order;
  for (const tcf::Event& e : *events) {
    if (e.EventID == e1.Event.EventID || e.EventID == e2.Event.EventID) order.push_back(e.EventID);
  }
  EXPECT_EQ(order, (std::vector<std::string>{e1.Event.EventID, e2.Event.EventID}));
  EXPECT_TRUE(Eventually([&] { return NothingPending(B().StatusJson({"--sync-evidence"})); }));
  EXPECT_TRUE(a->Stop()) << a->Err();
  EXPECT_TRUE(b->Stop()) << b->Err();
}

}  // namespace
}  // namespace torvelin::cli::twodevice
