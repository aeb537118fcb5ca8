// A device of an account loses its state and comes back with the account's recovery phrase, set
// up only with the commands a user runs: the phrase derives the account's own recovery root from
// the salt of the anchor the relay holds, the device becomes an authority again, another device
// of the account hands it the account's state, and edits travel both ways again.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "cmd/torvelin/join_e2e_test_util.h"
#include "internal/identity/chain_store_internal.h"
#include "internal/identity/genesis_test_util.h"
#include "internal/plugin/proto/remote_identity_messages.h"

namespace torvelin::cli::twodevice {
namespace {

// A valid 24-word phrase that is not the account's.
constexpr const char* kOtherPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon art";

// The account chain this device holds.
identity::ChainState AccountChainOf(const DeviceHome& h) {
  const std::string bytes = ReadOr(h.IdentityRoot() + "/account/chain.cbor");
  auto state = identity::DecodeChainState(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return state ? std::move(*state) : identity::ChainState{};
}

// The roster of the head of this device's account chain lists device with these keys.
bool HeadListsKeys(const identity::ChainState& chain, const std::string& device,
                   const identity::Bytes32& signing_key_id) {
  if (chain.Steps.empty() || !chain.Steps.back().Roster.Manifest.Devices) return false;
  for (const auto& d : *chain.Steps.back().Roster.Manifest.Devices) {
    if (d.Certificate.DeviceID == device && d.Certificate.SigningKeyID == signing_key_id) {
      return true;
    }
  }
  return false;
}

using RecoverE2E = JoinE2E;

// A makes the account and B joins; A's Torvelin state is wiped; A recovers with the phrase (a
// wrong phrase first is refused and publishes nothing), B hands it the account's state, and A
// holds the same recovery root and anchor as before with its new keys in the roster; an edit on
// A reaches B's agents and one on B reaches A's.
TEST_F(RecoverE2E, WipedDeviceRecoversWithThePhraseAndRejoins) {
  DeviceHome& a = AddHome("dev-a");
  DeviceHome& b = AddHome("dev-b");

  auto ad = StartReady(a);
  const CliRun init = InitializeAccount(a, identity::GenesisTestPhrase());
  ASSERT_EQ(init.Exit, 0) << init.Out << init.Err;
  EXPECT_TRUE(ad->Stop()) << ad->Err();
  ad = StartReady(a);
  ASSERT_TRUE(Eventually([&] { return RelayHas(plugin::proto::kSignedObjectTrustAnchor, 0); }, 30s))
      << a.LogText();

  // A second genesis is refused, names the ways in and writes nothing.
  auto bd = StartReady(b);
  const CliRun second = InitializeAccount(b, identity::GenesisTestPhrase());
  EXPECT_NE(second.Exit, 0);
  for (const char* text : {"already has a trust root at the relay", "torvelin remote join request",
                           "torvelin remote recover", "no identity state was written"}) {
    EXPECT_NE(second.Err.find(text), std::string::npos) << text << "\n" << second.Err;
  }
  EXPECT_FALSE(std::filesystem::exists(b.IdentityRoot() + "/account/chain.cbor"));
  EXPECT_FALSE(std::filesystem::exists(b.IdentityRoot() + "/account/security-epoch.json"));

  bd = Join(a, b, std::move(bd), 2);
  ASSERT_TRUE(Eventually([&] { return RelayHas(plugin::proto::kSignedObjectRoster, 2); }, 30s))
      << a.LogText();
  const identity::ChainState before = AccountChainOf(a);
  ASSERT_EQ(before.Steps.size(), 2u);

  // A is wiped: its store, keys, identity and settings are gone; the user installs and pairs the
  // plug-in again (the agents' files stay as they are).
  EXPECT_TRUE(ad->Stop()) << ad->Err();
  std::error_code ec;
  std::filesystem::remove_all(a.Home() + "/.torvelin", ec);
  std::filesystem::remove_all(a.Home() + "/plugin", ec);
  ASSERT_FALSE(ec) << ec.message();
#if defined(TV_FAKEREMOTE)
  ASSERT_NO_FATAL_FAILURE(a.Prepare(TV_FAKEREMOTE, ReadOr(a.ClaudeMemory())));
#endif
  ad = StartReady(a);

  const std::string confirm = "RECOVER ACCOUNT " + std::string(kAccount);
  const CliRun wrong =
      AtTerminal(a, {"remote", "recover"}, confirm, kOtherPhrase, "torvelin remote join finish");
  EXPECT_NE(wrong.Exit, 0);
  EXPECT_NE(wrong.Err.find("this recovery phrase is not the one of account fake-account"),
            std::string::npos)
      << wrong.Out << wrong.Err;
  EXPECT_FALSE(RelayHas(plugin::proto::kSignedObjectRoster, 3));

  const CliRun recovered = AtTerminal(a, {"remote", "recover"}, confirm,
                                      identity::GenesisTestPhrase(), "torvelin remote join finish");
  ASSERT_EQ(recovered.Exit, 0) << recovered.Out << recovered.Err << a.LogText();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(recovered.Out, m,
                                std::regex(R"(Join request (\S+) sent so that a device)")))
      << recovered.Out;
  const std::string id = m[1];
  EXPECT_TRUE(RelayHas(plugin::proto::kSignedObjectAtomicAuthorityRosterTransition, 3));

  // B follows the recovery step and hands A the account's state; A installs it.
  const CliRun approved = Cli(b, {"remote", "join", "approve", id});
  EXPECT_EQ(approved.Exit, 0) << approved.Out << approved.Err << b.LogText();
  EXPECT_NE(b.LogText().find(R"("msg":"remote: account roster followed","epoch":3)"),
            std::string::npos)
      << b.LogText();
  const CliRun finished = Cli(a, {"remote", "join", "finish"});
  ASSERT_EQ(finished.Exit, 0) << finished.Out << finished.Err;
  EXPECT_NE(finished.Out.find("Joined account fake-account as device dev-a (2 devices"),
            std::string::npos)
      << finished.Out;

  // The same recovery root and anchor as before; the roster holds A's new keys, not its old.
  const identity::ChainState after = AccountChainOf(a);
  EXPECT_EQ(after.ExpectedRecoveryRoot, before.ExpectedRecoveryRoot);
  EXPECT_EQ(after.Anchor, before.Anchor);
  ASSERT_EQ(after.Steps.size(), 3u);
  EXPECT_TRUE(after.Steps.back().AuthorityTransition.has_value());
  const identity::Bytes32 old_key =
      before.Anchor.Anchor.Authorities.value_or(std::vector<identity::RosterAuthorityV1>{})
          .at(0)
          .SigningKeyID;
  EXPECT_FALSE(HeadListsKeys(after, "dev-a", old_key));
  EXPECT_EQ(AccountChainOf(b), after);

  EXPECT_TRUE(ad->Stop()) << ad->Err();
  ad = StartReady(a);
  EXPECT_TRUE(Eventually(
      [&] {
        return a.LogText().find("remote: signed envelope v2 cutover is active") !=
               std::string::npos;
      },
      30s))
      << a.LogText();
  const std::string from_a = "# Global instructions\n\nShip on Mondays.\n";
  testing::WriteFileOrDie(a.ClaudeMemory(), from_a);
  EXPECT_TRUE(Eventually(
      [&] { return ReadOr(b.ClaudeMemory()) == from_a && ReadOr(b.CodexMemory()) == from_a; }, 60s))
      << "B: " << b.LogText() << "\nA: " << a.LogText();
  const std::string from_b = "# Global instructions\n\nShip on Wednesdays.\n";
  testing::WriteFileOrDie(b.CodexMemory(), from_b);
  EXPECT_TRUE(Eventually(
      [&] { return ReadOr(a.ClaudeMemory()) == from_b && ReadOr(a.CodexMemory()) == from_b; }, 60s))
      << "A: " << a.LogText() << "\nB: " << b.LogText();
  for (auto* d : {&ad, &bd}) EXPECT_TRUE((*d)->Stop()) << (*d)->Err();
}

}  // namespace
}  // namespace torvelin::cli::twodevice
