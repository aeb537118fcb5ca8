// Devices of one account set up only with the commands a user runs: the first device makes the
// account's trust root from the recovery phrase (at a terminal), each further device asks to join,
// the first approves it, the new device installs the account's chain; then memory edits travel
// between them over the signed durable road: no device pulls anything (each double refuses every
// fetch), not even the third, whose account stream began before it joined. Each daemon is the
// test-key program's `daemon serve` over the remote plug-in double and one shared relay folder; no
// account state is written by the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cmd/torvelin/join_e2e_test_util.h"
#include "internal/identity/genesis_test_util.h"
#include "internal/plugin/proto/remote_identity_messages.h"

namespace torvelin::cli::twodevice {
namespace {

// A makes the account, B and then C join it by commands (B, no authority, cannot approve C); edits
// on A reach both agents of B and of C, and an edit on B reaches A's and C's. Nothing either
// device wrote before the account existed went out, and all three ran the whole stream durably:
// C passed over what was sealed before it joined (it can never read it) with a logged reason.
TEST_F(JoinE2E, DevicesJoinByCommandsAndEditsReachEachOther) {
  DeviceHome& a = AddHome("dev-a");
  DeviceHome& b = AddHome("dev-b");
  DeviceHome& c = AddHome("dev-c");
  pushes_ = {&a, &b, &c};

  // Without A's trust root at the relay, B has nothing to join.
  auto bd = StartReady(b);
  const CliRun too_early = Cli(b, {"remote", "join", "request"});
  EXPECT_NE(too_early.Exit, 0);
  EXPECT_NE(too_early.Err.find("has no trust root at the relay yet"), std::string::npos)
      << too_early.Err;

  // A: the first run makes the keys; the account's trust root from the phrase; a restart.
  auto ad = StartReady(a);
  const CliRun init = InitializeAccount(a, identity::GenesisTestPhrase());
  ASSERT_EQ(init.Exit, 0) << init.Out << init.Err;
  EXPECT_NE(init.Out.find("Existing-account trust root installed successfully."), std::string::npos)
      << init.Out;
  EXPECT_TRUE(ad->Stop()) << ad->Err();
  ad = StartReady(a);
  ASSERT_TRUE(Eventually([&] { return RelayHas(plugin::proto::kSignedObjectTrustAnchor, 0); }, 30s))
      << a.LogText();

  // A second genesis on B is refused and writes nothing.
  const CliRun second = InitializeAccount(b, identity::GenesisTestPhrase());
  EXPECT_NE(second.Exit, 0);
  EXPECT_NE((second.Out + second.Err).find("already has a trust root at the relay"),
            std::string::npos)
      << second.Out << second.Err;
  EXPECT_FALSE(std::filesystem::exists(b.IdentityRoot() + "/account/chain.cbor"));

  bd = Join(a, b, std::move(bd), 2);
  ASSERT_TRUE(Eventually([&] { return RelayHas(plugin::proto::kSignedObjectRoster, 2); }, 30s))
      << a.LogText();
  for (DeviceHome* h : {&a, &b}) {
    EXPECT_NE(h->LogText().find("remote: signed envelope v2 cutover is active"), std::string::npos)
        << h->LogText();
  }

  const std::string from_a = "# Global instructions\n\nShip on Tuesdays.\n";
  testing::WriteFileOrDie(a.ClaudeMemory(), from_a);
  EXPECT_TRUE(Eventually(
      [&] { return ReadOr(b.ClaudeMemory()) == from_a && ReadOr(b.CodexMemory()) == from_a; }, 60s))
      << "B: " << b.LogText() << "\nA: " << a.LogText();

  // A third device joins the same way and gets the next edit.
  auto cd = StartReady(c);
  cd = Join(a, c, std::move(cd), 3, &b);
  // B follows the roster that added C (its follower asks the relay every few seconds); an event
  // sealed for the three devices is refused by a B that still holds the two-device roster.
  ASSERT_TRUE(Eventually(
      [&] {
        return b.LogText().find(R"("msg":"remote: account roster followed","epoch":3)") !=
               std::string::npos;
      },
      30s))
      << b.LogText();
  const std::string third = "# Global instructions\n\nShip on Fridays.\n";
  testing::WriteFileOrDie(a.ClaudeMemory(), third);
  EXPECT_TRUE(Eventually(
      [&] { return ReadOr(c.ClaudeMemory()) == third && ReadOr(c.CodexMemory()) == third; }, 60s))
      << "C: " << c.LogText() << "\nA: " << a.LogText();
  EXPECT_TRUE(Eventually(
      [&] { return ReadOr(b.ClaudeMemory()) == third && ReadOr(b.CodexMemory()) == third; }, 60s))
      << "B: " << b.LogText();

  // An edit on B reaches A's agents and C's. (Last: a later edit of the same memory on A forks on
  // B, where B's fan-out of its own edit and A's fan-out of it are two events of one artifact.)
  const std::string from_b = "# Global instructions\n\nShip on Thursdays.\n";
  testing::WriteFileOrDie(b.CodexMemory(), from_b);
  EXPECT_TRUE(Eventually(
      [&] {
        return ReadOr(a.ClaudeMemory()) == from_b && ReadOr(a.CodexMemory()) == from_b &&
               ReadOr(b.ClaudeMemory()) == from_b;
      },
      60s))
      << "A: " << a.LogText() << "\nB: " << b.LogText();
  EXPECT_TRUE(Eventually(
      [&] { return ReadOr(c.ClaudeMemory()) == from_b && ReadOr(c.CodexMemory()) == from_b; }, 60s))
      << "C: " << c.LogText();
  ExpectDurableRoadRan({&a, &b, &c});
  EXPECT_NE(c.LogText().find("remote: inbound envelope skipped (sealed before this device joined)"),
            std::string::npos)
      << c.LogText();
  for (auto* d : {&ad, &bd, &cd}) EXPECT_TRUE((*d)->Stop()) << (*d)->Err();
}

}  // namespace
}  // namespace torvelin::cli::twodevice
