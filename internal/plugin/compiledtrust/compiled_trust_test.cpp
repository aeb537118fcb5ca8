/*
 * Tests the ring rules, the digest parser, the order of the two verification roads and the policy
 * copies, using the trust unit linked into the test program. The fixture installs an executable in
 * a temporary directory, and SignRelease then produces release data for it in the "v2" or
 * "balanced" form. Tests that need a different trust change a local CompiledTrust, since
 * ProgramTrust() returns one shared constant object. Faulty tables end the process, so those cases
 * run as death tests.
 */
#include "internal/plugin/compiledtrust/compiled_trust.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/plugin/remotemanifest/signer_test_util.h"
#include "internal/plugin/truststate/store.h"
#include "testing/temp_dir.h"

namespace torvelin::plugin::compiledtrust {
namespace {

using remotemanifest::testutil::InstallExecutable;
using remotemanifest::testutil::SignRelease;

class CompiledTrustTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallExecutable(TV_FAKEREMOTE, exe_); }
  // Must stay declared before exe_, whose initializer calls dir_.Join; members are initialized in
  // declaration order. GoogleTest builds a new fixture for each test, so signed files do not carry
  // over.
  torvelin::testing::TempDir dir_;
  std::string exe_ = dir_.Join("torvelin-cloud-plugin");
};

TEST_F(CompiledTrustTest, SignedDoubleIsVerifiedPinnedAndCheckedByTheTestTrust) {
  const CompiledTrust& trust = ProgramTrust();
  auto signed_release = SignRelease(exe_, "v2", trust.Names);
  // The whole list is compared, so the linked ring must hold exactly one key, the one SignRelease
  // signed with.
  ASSERT_EQ(RemotePluginPublisherKeys(trust),
            std::vector<std::vector<uint8_t>>{signed_release.PublisherKey});
  auto verified = VerifyWithCompiledTrust(exe_, trust);
  ASSERT_TRUE(verified.has_value()) << verified.error().Message();
  EXPECT_EQ(verified->InventorySHA256, signed_release.InventorySHA256);

  truststate::Store store(dir_.Join("remote-plugin-trust"));
  const truststate::Bootstrap first{false, 1, 1, signed_release.InventorySHA256};
  // Accept comes before VerifyCurrent on the same store, and both get the same verified release.
  auto pinned = store.Accept(exe_, *verified, TrustPolicy(trust), first);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().Message();
  auto current = store.VerifyCurrent(exe_, *verified, TrustPolicy(trust));
  ASSERT_TRUE(current.has_value()) << current.error().Message();
}

TEST_F(CompiledTrustTest, BalancedAuthorizationsAfterTheManifest) {
  CompiledTrust trust = ProgramTrust();
  auto b = SignRelease(exe_, "balanced", trust.Names);
  remotemanifest::BalancedRemotePluginAuthorization other_platform = b.Authorization;
  other_platform.GOOS = "darwin";
  other_platform.GOARCH = "arm64";
  remotemanifest::BalancedRemotePluginAuthorization other_binary = b.Authorization;
  // Flipping one bit of the first byte is enough to make the digest name another binary.
  other_binary.BinarySHA256[0] ^= 1;

  // No manifest beside the executable: the first matching authorization gives the release.
  trust.Balanced = {other_platform, b.Authorization};
  auto got = VerifyWithCompiledTrust(exe_, trust);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->ManifestSHA256, b.ManifestSHA256);
  EXPECT_EQ(got->InventorySHA256, b.InventorySHA256);

  // Neither road: both causes, the manifest's first and the last authorization's.
  trust.Balanced = {other_platform, other_binary};
  // Both entries must fail, as a match by either would return a release. The expected ending is
  // the digest mismatch of other_binary, because the failure of other_platform is replaced when
  // the loop moves on.
  got = VerifyWithCompiledTrust(exe_, trust);
  ASSERT_FALSE(got.has_value());
  const std::string manifest_cause =
      "provider manifest: plugin/proto: open signed remote manifest: ";
  EXPECT_TRUE(got.error().Message().starts_with(manifest_cause)) << got.error().Message();
  EXPECT_TRUE(got.error().Message().ends_with(
      "; balanced authorization: plugin/proto: balanced remote binary digest mismatch"))
      << got.error().Message();

  // A valid manifest is taken even when an authorization would match too.
  trust.Balanced = {b.Authorization};
  SignRelease(exe_, "v2", trust.Names);
  got = VerifyWithCompiledTrust(exe_, trust);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // A differing manifest digest shows that the release came from the newly signed manifest and not
  // from the authorization, which would have given b's digest.
  EXPECT_NE(got->ManifestSHA256, b.ManifestSHA256);
}

TEST(PublisherKeyRing, RulesInOrderWithTheFirstBrokenEntry) {
  const std::string k1(64, 'a');
  const std::string k2 = "3426715535702b1ec58d39d6b2dffd71a23a7a5b2aa08095c836216ad9733968";
  // One entry over the limit of 8. The entries also repeat a name and a key, so the expected size
  // message shows that the count is checked before any entry.
  const std::vector<PublisherKeyEntry> nine(9, PublisherKeyEntry{"n", k1});
  struct Case {
    std::vector<PublisherKeyEntry> Ring;
    std::string Want;  // empty: valid
  };
  // The bad keys each miss the 64-digit lower-case form in one way: 'A' digits have the wrong
  // case, 62 digits make 31 bytes and 66 make 33. The "b " entry fails for its trailing space,
  // before its key is looked at.
  const Case cases[] = {
      {{}, "must contain between 1 and 8 keys"},
      {nine, "must contain between 1 and 8 keys"},
      {{{"a", k1}, {"b ", k2}}, "entry 1 has an invalid name"},
      {{{"", k1}}, "entry 0 has an invalid name"},
      {{{"a", k1}, {"a", k2}}, "entry 1 duplicates name \"a\""},
      {{{"a", std::string(64, 'A')}}, "entry 0 has an invalid Ed25519 public key"},
      {{{"a", k1.substr(0, 62)}}, "entry 0 has an invalid Ed25519 public key"},
      {{{"a", k1 + "aa"}}, "entry 0 has an invalid Ed25519 public key"},
      {{{"a", std::string(64, '0')}}, "entry 0 has an all-zero Ed25519 public key"},
      {{{"a", k1}, {"b", k1}}, "entry 1 duplicates a public key"},
      {{{"legacy root", k1}, {"neutral root", k2}}, ""},
  };
  for (const Case& c : cases) {
    auto got = ValidateCompiledRemotePluginPublisherKeyRing(c.Ring);
    if (c.Want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // These checks fit the single valid row: two keys, with k2 second to show that ring order is
      // kept. Another valid row would have to match that shape or bring its own expectations.
      EXPECT_EQ(got->size(), 2u);
      EXPECT_EQ(base::HexEncode((*got)[1]), k2);
    } else {
      ASSERT_FALSE(got.has_value()) << c.Want;
      EXPECT_EQ(got.error().Message(), c.Want);
    }
  }
}

TEST(CompiledDigestDeathTest, AFaultyTableStopsTheProgram) {
  const std::string good(64, 'b');
  // Each pair "bb" is the byte 0xbb; reading index 31 shows that the copy reached the last byte.
  EXPECT_EQ(MustRemotePluginDigest(good)[31], 0xbb);
  for (const std::string& bad :
       {std::string(64, 'B'), std::string(63, 'b'), good + "b", std::string(64, 'g')}) {
    // EXPECT_EXIT runs the call in a child process and matches the pattern against its standard
    // error, so both the status 2 and the printed text are part of the contract.
    EXPECT_EXIT(MustRemotePluginDigest(bad), ::testing::ExitedWithCode(2),
                "invalid compiled remote plugin digest");
  }
  CompiledTrust broken;
  // Name and key are both repeated; the name rule runs first, so it is the one reported.
  broken.Ring = {{"a", good}, {"a", good}};
  EXPECT_EXIT(RemotePluginPublisherKeys(broken), ::testing::ExitedWithCode(2),
              "invalid compiled remote-plugin publisher key ring: entry 1 duplicates name");
}

TEST(CompiledTrustPolicy, EachCallHandsOutFreshLists) {
  truststate::Policy a = TrustPolicy(ProgramTrust());
  truststate::Policy b = TrustPolicy(ProgramTrust());
  ASSERT_FALSE(a.V2Publishers.empty());
  a.V2Publishers[0][0] ^= 1;
  // b was taken before the flip, so a change that reached only b or only the program's trust would
  // make the two lists differ.
  EXPECT_EQ(b.V2Publishers, ProgramTrust().V2Publishers);
}

}  // namespace
}  // namespace torvelin::plugin::compiledtrust
