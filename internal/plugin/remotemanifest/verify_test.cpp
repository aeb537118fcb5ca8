/*
 * Checks both verification roads against releases signed by a separate Python program, and both
 * decoders against hand-made CBOR. The fixture puts a fresh executable in a temporary folder,
 * signs it with one described change and hands the files beside it to the verifier. Accepted
 * releases must yield the signer's own digests, and refused ones must give the expected text,
 * which shows which check stopped them. A release binds the executable's digest, so the executable
 * has to be in place before it is signed.
 */
#include "internal/plugin/remotemanifest/verify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/plugin/remotemanifest/inventory.h"
#include "internal/plugin/remotemanifest/signer_test_util.h"
#include "internal/securewire/cbor.h"
#include "testing/temp_dir.h"

namespace torvelin::plugin::remotemanifest {
namespace {

using testutil::SignedRelease;
using testutil::SignRelease;

// The signer and the verifier both get these names, so an inventory disagrees with them only where
// a case edits it.
const ReleaseNames kNames{"torvelin-test/cloud-plugin", "example.test/torvelin-cloud-plugin"};

// An executable in a fresh folder to sign and verify: a small program for the edge cases, the
// remote plug-in double where a test says so.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override { testutil::InstallExecutable("/bin/true", exe_); }
  void InstallDouble() { testutil::InstallExecutable(TV_FAKEREMOTE, exe_); }

  // Writes the signed files beside exe_, replacing those of an earlier call. Call it after
  // InstallDouble, since the signature binds the bytes that are there at the time.
  SignedRelease Sign(std::string_view kind, const std::string& edits = "{}") {
    return SignRelease(exe_, kind, kNames, edits);
  }
  // Only the publisher key is passed on, so a release signed with the other test key has no key to
  // verify under.
  static std::vector<std::vector<uint8_t>> Keys(const SignedRelease& r) { return {r.PublisherKey}; }

  // dir_ must stay declared before exe_, whose initializer uses it.
  torvelin::testing::TempDir dir_;
  std::string exe_ = dir_.Join("torvelin-cloud-plugin");
};

// Digests are compared as hex so that a failed expectation prints readable text.
std::string Hex(const Bytes32& b) { return base::HexEncode(b); }

TEST_F(ReleaseTest, AcceptsWhatTheIndependentSignerSigned) {
  InstallDouble();
  // v2: manifest, inventory and key digests as the signer computed them.
  SignedRelease v2 = Sign("v2");
  auto got = VerifyRemotePluginDetailed(exe_, Keys(v2), kNames);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Manifest.Version, 2);
  EXPECT_EQ(got->Manifest.Sequence, 1u);
  // The signer computed these digests in its own language, so equality also shows that both sides
  // agree on the canonical encoding.
  EXPECT_EQ(Hex(got->Manifest.BinarySHA256), Hex(v2.BinarySHA256));
  EXPECT_EQ(Hex(got->ManifestSHA256), Hex(v2.ManifestSHA256));
  EXPECT_EQ(Hex(got->InventorySHA256), Hex(v2.InventorySHA256));
  EXPECT_EQ(Hex(got->PublisherKeySHA256), Hex(v2.PublisherKeySHA256));
  EXPECT_TRUE(got->Manifest.HasCapability("trust_protocol_v1"));
  // Differs from the name above only in the capital letter.
  EXPECT_FALSE(got->Manifest.HasCapability("Trust_protocol_v1"));

  // v1 never opens an inventory: an alias and a damaged inventory beside it change nothing, and
  // its inventory digest is zero.
  torvelin::testing::WriteFileOrDie(exe_ + ".inventory.cbor", "x");
  torvelin::testing::WriteFileOrDie(dir_.Join("release.inventory.cbor"), "x");
  SignedRelease v1 = Sign("v1");
  got = VerifyRemotePluginDetailed(exe_, Keys(v1), kNames);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Manifest.Version, 1);
  EXPECT_EQ(Hex(got->ManifestSHA256), Hex(v1.ManifestSHA256));
  EXPECT_TRUE(IsZero(got->InventorySHA256));

  // Of two keys only the second verifies: it is the publisher.
  got = VerifyRemotePluginDetailed(exe_, {v1.OtherKey, {1, 2, 3}, v1.PublisherKey}, kNames);
  // The three-byte key in the middle is passed over by its length and does not end the search, so
  // the third entry is still reached.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Hex(got->PublisherKeySHA256), Hex(v1.PublisherKeySHA256));
}

// Accepts a first and a later release, then changes one thing at a time in the later one's record
// and expects the matching refusal.
TEST_F(ReleaseTest, BalancedAuthorizationGivesTheSignersDigests) {
  InstallDouble();
  SignedRelease b = Sign("balanced");
  auto got = VerifyBalancedRemotePluginDetailed(exe_, b.Authorization);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Hex(got->ManifestSHA256), Hex(b.ManifestSHA256));
  EXPECT_EQ(Hex(got->InventorySHA256), Hex(b.InventorySHA256));
  EXPECT_EQ(Hex(got->PublisherKeySHA256), Hex(b.PublisherKeySHA256));
  EXPECT_EQ(got->Manifest.Capabilities,
            (std::vector<std::string>{"inbound_ack_v2", "pair_stdin_v1", "trust_protocol_v1"}));

  // A later release with a predecessor and its own capability list.
  b = Sign("balanced", R"({"authorization": {"sequence": 4, "rollbackFloor": 2,
      "previous": {"sequence": 3, "pluginVersion": "1.3.0", "inventorySha256": {"fill": 9}},
      "capabilities": ["durable_cursor_resume_v1", "inbound_ack_v2"]}})");
  // The two names given replace the default list rather than adding to it, and the digests match
  // the signer's only if both sides treat them so.
  got = VerifyBalancedRemotePluginDetailed(exe_, b.Authorization);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Hex(got->ManifestSHA256), Hex(b.ManifestSHA256));
  EXPECT_EQ(Hex(got->InventorySHA256), Hex(b.InventorySHA256));

  struct Case {
    const char* Name;
    std::function<void(BalancedRemotePluginAuthorization&)> Change;
    std::string Exe;
    const char* Text;
  };
  // Had a check been moved behind the read, this path would produce the text about opening the
  // binary instead of the one expected.
  const std::string missing = dir_.Join("missing");
  // The record changed here has sequence 4, which is why dropping its predecessor is an error; at
  // sequence 1 it would be required. The last case needs the real executable, because flipping one
  // bit leaves a well-formed record that only the comparison with the file can refuse.
  const Case cases[] = {
      // Refused before the executable is read: the path names nothing.
      {"other platform", [](auto& a) { a.GOOS = "windows", a.GOARCH = "arm64"; }, missing,
       "plugin/proto: balanced authorization is for a different platform"},
      {"no platform", [](auto& a) { a.GOOS.clear(); }, missing,
       "plugin/proto: invalid balanced remote authorization"},
      {"no publisher", [](auto& a) { a.PublisherKeySHA256 = {}; }, missing,
       "plugin/proto: invalid balanced remote authorization"},
      {"no predecessor", [](auto& a) { a.Previous.reset(); }, missing,
       "plugin/proto: release does not bind its exact immediate predecessor"},
      {"unknown capability", [](auto& a) { a.Capabilities = {"ping_v1"}; }, missing,
       "plugin/proto: invalid remote capability list"},
      {"other binary", [](auto& a) { a.BinarySHA256[0] ^= 1; }, exe_,
       "plugin/proto: balanced remote binary digest mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case changes its own copy, so no change carries over to the next.
    BalancedRemotePluginAuthorization a = b.Authorization;
    c.Change(a);
    auto r = VerifyBalancedRemotePluginDetailed(c.Exe, a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.Text);
  }
  // The unchanged record passes every check on its contents and fails only at the read, so the
  // refusals above came from their changes and not from the missing path.
  auto unread = VerifyBalancedRemotePluginDetailed(missing, b.Authorization);
  ASSERT_FALSE(unread.has_value());
  EXPECT_TRUE(unread.error().Message().starts_with("plugin/proto: open balanced remote binary: "));
}

// One change of the default release, and the verifier's answer. A text ending in ": " is a prefix
// (the rest comes from a lower layer).
struct EdgeCase {
  const char* Kind;
  std::string Edits;
  // An empty text means that the release must be accepted.
  std::string Text;
};

// A failed ASSERT returns only from this helper, so a caller's loop goes on to its next case.
void ExpectRefusal(const base::Result<VerifiedRemotePlugin>& r, const std::string& text) {
  ASSERT_FALSE(r.has_value());
  // Other texts must match in full, so a longer or differently wrapped message fails the test.
  if (text.ends_with(": ")) {
    EXPECT_TRUE(r.error().Message().starts_with(text)) << r.error().Message();
  } else {
    EXPECT_EQ(r.error().Message(), text);
  }
}

// Each case signs a release with one edit to the manifest and names the check that must stop it.
// The calls after the loop change the arguments or the files instead.
TEST_F(ReleaseTest, ManifestEdgeCases) {
  // A JSON fragment without outer braces, spliced into the manifest edits below. It suits sequence
  // 3 only, so a version-1 manifest and the default release of sequence 1 must both refuse it.
  const std::string prev2 =
      R"("previous": {"sequence": 2, "pluginVersion": "1.3.0", "inventorySha256": {"fill": 9}})";
  // A floor of 2 exceeds the default sequence of 1. With sequence 3, a predecessor numbered 1 is
  // refused because 3 - 1 = 2. The digest filled with 7 is nonzero and properly signed, so it
  // passes everything up to the comparison with the file, while the one filled with 0 already
  // fails validation. Raising protocolMax after signing leaves a valid canonical body, which only
  // the signature check can refuse.
  const EdgeCase cases[] = {
      {"v1", R"({"manifest": {"sequence": 0}})",
       "plugin/proto: signed remote manifest is not canonical"},
      {"v1", R"({"manifest": {"sequence": 5}})",
       "plugin/proto: legacy manifest carries v2 release fields"},
      {"v1", R"({"manifest": {)" + prev2 + "}}",
       "plugin/proto: legacy manifest carries v2 release fields"},
      {"v2", R"({"manifest": {)" + prev2 + "}}",
       "plugin/proto: invalid bootstrap release identity"},
      {"v2", R"({"manifest": {"sequence": 3}})",
       "plugin/proto: release does not bind its exact immediate predecessor"},
      {"v2",
       R"({"manifest": {"sequence": 3, "previous": {"sequence": 1, "pluginVersion": "1.3.0",
           "inventorySha256": {"fill": 9}}}})",
       "plugin/proto: release does not bind its exact immediate predecessor"},
      {"v2",
       R"({"manifest": {"sequence": 3, "previous": {"sequence": 2, "pluginVersion": "1.3.0",
           "inventorySha256": {"fill": 0}}}})",
       "plugin/proto: release does not bind its exact immediate predecessor"},
      {"v2",
       R"({"manifest": {"sequence": 3, "previous": {"sequence": 2, "pluginVersion": "1.3.0",
           "inventorySha256": {"fill": 9}}}})",
       ""},  // a valid later release: its inventory names the same predecessor
      {"v2", R"({"manifest": {"rollbackFloor": null}})",
       "plugin/proto: invalid release sequence or rollback floor"},
      {"v2", R"({"manifest": {"rollbackFloor": 2}})",
       "plugin/proto: invalid release sequence or rollback floor"},
      {"v2", R"({"manifest": {"capabilities": ["trust_protocol_v1", "inbound_ack_v2"]}})",
       "plugin/proto: invalid remote capability list"},
      {"v2", R"({"manifest": {"capabilities": ["inbound_ack_v2", "inbound_ack_v2"]}})",
       "plugin/proto: invalid remote capability list"},
      {"v2", R"({"manifest": {"capabilities": ["inbound_ack_v2", "ping_v1"]}})",
       "plugin/proto: invalid remote capability list"},
      {"v2", R"({"manifest": {"capabilities": []}})",
       "plugin/proto: invalid signed remote manifest"},
      {"v2", R"({"manifest": {"pluginId": "torvelin-cloud2"}})",
       "plugin/proto: invalid signed remote manifest"},
      {"v2", R"({"manifest": {"pluginVersion": ".1.4"}})",
       "plugin/proto: invalid signed remote manifest"},
      {"v2", R"({"manifest": {"version": 3}})", "plugin/proto: invalid signed remote manifest"},
      {"v2", R"({"manifest": {"protocolMin": 0}})", "plugin/proto: invalid signed remote manifest"},
      {"v2", R"({"manifest": {"protocolMin": 2}})", "plugin/proto: invalid signed remote manifest"},
      {"v2", R"({"manifest": {"binarySha256": {"fill": 0}}})",
       "plugin/proto: invalid signed remote manifest"},
      {"v2", R"({"manifest": {"binarySha256": {"fill": 7}}})",
       "plugin/proto: remote binary digest mismatch"},
      {"v2", R"({"manifest": {"extra": 1}})", "plugin/proto: decode signed remote manifest: "},
      {"v2", R"({"manifest": {"PluginId": "torvelin-cloud", "pluginId": null}})",
       "plugin/proto: decode signed remote manifest: "},
      {"v2", R"({"manifestNoncanonical": true})",
       "plugin/proto: signed remote manifest is not canonical"},
      {"v2", R"({"manifestSignWith": "other"})", "plugin/proto: remote manifest signature invalid"},
      {"v2", R"({"manifestAfterSigning": {"protocolMax": 2}})",
       "plugin/proto: remote manifest signature invalid"},
  };
  // 33 names are one more than a manifest may list but fewer than the 64 elements the decoder
  // allows, so the list reaches validation. It also repeats one name, yet the count is checked
  // first, hence the general text and not the one about the capability list.
  std::string capabilities;
  for (int i = 0; i < 33; ++i) capabilities += std::string(i ? "," : "") + "\"inbound_ack_v2\"";
  // The table is copied into a vector because the last case is built at run time.
  std::vector<EdgeCase> all(std::begin(cases), std::end(cases));
  all.push_back({"v2", R"({"manifest": {"capabilities": [)" + capabilities + "]}}",
                 "plugin/proto: invalid signed remote manifest"});
  for (const EdgeCase& c : all) {
    SCOPED_TRACE(c.Edits);
    // Signing again for each case replaces the previous manifest, so the cases do not depend on
    // one another.
    SignedRelease r = Sign(c.Kind, c.Edits);
    auto got = VerifyRemotePluginDetailed(exe_, Keys(r), kNames);
    if (c.Text.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    ExpectRefusal(got, c.Text);
  }

  // An unedited release, so that each refusal below comes from the argument or file that was
  // changed.
  SignedRelease r = Sign("v2");
  // The file name is right, but the path is relative.
  ExpectRefusal(VerifyRemotePluginDetailed("torvelin-cloud-plugin", Keys(r), kNames),
                "plugin/proto: publisher trust unavailable");
  ExpectRefusal(VerifyRemotePluginDetailed(exe_, {}, kNames),
                "plugin/proto: publisher trust unavailable");
  // An absolute path with no manifest beside it: the manifest is opened before the executable, so
  // its text is the one reported.
  ExpectRefusal(VerifyRemotePluginDetailed(dir_.Join("other"), Keys(r), kNames),
                "plugin/proto: open signed remote manifest: ");
  // The manifest stays and its signature still verifies, so the failure appears only when the
  // executable is read. This comes last because the release cannot be used afterwards.
  ASSERT_EQ(::unlink(exe_.c_str()), 0);
  ExpectRefusal(VerifyRemotePluginDetailed(exe_, Keys(r), kNames),
                "plugin/proto: open trusted remote binary: ");
}

// Here the manifest and the executable are in order, and each case disturbs the inventory, its
// signature or the files around it.
TEST_F(ReleaseTest, InventoryEdgeCases) {
  // The verifier puts this prefix before the inventory check's own text. Joined with that text it
  // no longer ends in ": ", so those cases are compared in full.
  const std::string verify = "plugin/proto: verify signed release inventory: ";
  // Taken from a separate signing before the table is built, so it relies on the signer using the
  // same publisher key in each run. One case sets the claim authority's digest to this value and
  // must be refused.
  const std::string publisher = Hex(Sign("v2").PublisherKeySHA256);
  // Lists have a fixed order and the first wrong place is reported: swapping targets 0 and 1 names
  // index 0, swapping 4 and 5 names index 4. An epoch of 0 is refused even though the build date
  // agrees with it, and a date ending in "+00:00" is refused although it names the same instant as
  // one ending in "Z".
  const EdgeCase cases[] = {
      {"v2", R"({"inventoryAlias": true})",
       "plugin/proto: open signed release inventory: unexpected executable-specific inventory "
       "alias"},
      {"v2", R"({"inventory": [[["targets", 0, "binary", "sha256"], {"fill": 5}]]})",
       verify + "release inventory does not bind exactly one runtime target"},
      {"v2", R"({"inventory": [[["targets", 0, "manifest", "size"], 1]]})",
       verify + "release inventory does not bind exactly one runtime target"},
      {"v2", R"({"swap": [[["targets"], 0, 1]]})",
       verify + "release inventory has an invalid runtime target at index 0"},
      {"v2", R"({"swap": [[["targets"], 4, 5]]})",
       verify + "release inventory has an invalid runtime target at index 4"},
      {"v2", R"({"inventory": [[["targets", 3, "binary", "name"], "plugin-darwin-arm64"]]})",
       verify + "release inventory has an invalid runtime target at index 3"},
      {"v2", R"({"inventory": [[["targets", 4, "binary", "name"],
           "torvelin-cloud-plugin-1.4.0-windows-amd64"]]})",
       verify + "release inventory has an invalid runtime target at index 4"},
      {"v2", R"({"inventory": [[["targets", 2, "manifest", "sha256"], {"fill": 0}]]})",
       verify + "release inventory has an invalid runtime target at index 2"},
      {"v2", R"({"inventory": [[["targets", 5], {"delete": true}]]})",
       verify + "release inventory does not contain every supported runtime target"},
      {"v2", R"({"inventory": [[["source", "buildDate"], "2024-05-01T12:00:00.5Z"]]})",
       verify + "release inventory has incomplete source authorization"},
      {"v2", R"({"inventory": [[["source", "buildDate"], "2024-05-01T12:00:00+00:00"]]})",
       verify + "release inventory has incomplete source authorization"},
      {"v2", R"({"inventory": [[["source", "sourceDateEpoch"], 0],
           [["source", "buildDate"], "1970-01-01T00:00:00Z"]]})",
       verify + "release inventory has incomplete source authorization"},
      {"v2",
       R"({"inventory": [[["source", "tree"],
           "3333333333333333333333333333333333333333333333333333333333333333"]]})",
       verify + "release inventory has incomplete source authorization"},
      {"v2",
       R"({"inventory": [[["source", "commit"], "ABCDEF2222222222222222222222222222222222"]]})",
       verify + "release inventory has incomplete source authorization"},
      {"v2", R"({"inventory": [[["source", "repository"], "someone/cloud-plugin"]]})",
       verify + "release inventory has incomplete source authorization"},
      {"v2", R"({"inventory": [[["source", "tag"], "v1.4.0"]]})",
       verify + "release inventory has incomplete source authorization"},
      {"v2",
       R"({"inventory": [[["verifiedSource", "claimAuthorityBlobSha256"], {"hex": ")" + publisher +
           R"("}]]})",
       verify + "release inventory has incomplete verified-source authorization"},
      {"v2", R"({"inventory": [[["verifiedSource", "claimAuthorityBlobSha256"], {"fill": 17}]]})",
       verify + "release inventory has incomplete verified-source authorization"},
      {"v2", R"({"inventory": [[["verifiedSource", "claim", "size"], 536870913]]})",
       verify + "release inventory has incomplete verified-source authorization"},
      {"v2", R"({"inventory": [[["toolchain", "modulePath"], "example.test/other"]]})",
       verify + "release inventory has incomplete toolchain authorization"},
      {"v2", R"({"inventory": [[["toolchain", "tools", 9], {"delete": true}]]})",
       verify + "release inventory has incomplete toolchain authorization"},
      {"v2", R"({"swap": [[["toolchain", "tools"], 4, 5]]})",
       verify + "release inventory has invalid tool descriptor at index 4"},
      {"v2", R"({"inventory": [[["toolchain", "tools", 7, "version"], ""]]})",
       verify + "release inventory has invalid tool descriptor at index 7"},
      {"v2", R"({"inventory": [[["toolchain", "tools", 2, "treeSha256"], {"fill": 0}]]})",
       verify + "release inventory tool runtime tree is missing"},
      {"v2", R"({"inventory": [[["policyFile", "sha256"], {"fill": 35}]]})",
       verify + "release inventory has incomplete policy, recipe, or build record"},
      {"v2", R"({"inventory": [[["buildRecord", "name"], "release.build.json"]]})",
       verify + "release inventory has incomplete policy, recipe, or build record"},
      {"v2", R"({"inventory": [[["policy", "reproducibilityRuns"], 3]]})",
       verify + "release inventory uses unsupported build policy"},
      {"v2", R"({"inventory": [[["policy", "linkerBuildId"], "x"]]})",
       verify + "release inventory uses unsupported build policy"},
      {"v2", R"({"swap": [[["gates"], 2, 3]]})",
       verify + "release inventory has invalid gate at index 2"},
      {"v2", R"({"inventory": [[["gates", 1, "evidence", "name"], "gate-lint.json"]]})",
       verify + "release inventory has invalid gate at index 1"},
      {"v2", R"({"inventory": [[["gates", 3], {"delete": true}]]})",
       verify + "release inventory does not contain every release gate"},
      {"v2", R"({"inventory": [[["pluginVersion"], "1.4.1"]]})",
       verify + "release inventory and runtime manifest identities differ"},
      {"v2", R"({"inventory": [[["publisherKeySha256"], {"fill": 1}]]})",
       verify + "release inventory and runtime manifest identities differ"},
      {"v2", R"({"inventory": [[["previous"], {"sequence": 0, "pluginVersion": "",
           "inventorySha256": {"fill": 0}}]]})",
       verify + "release inventory and runtime manifest identities differ"},
      {"v2", R"({"inventory": [[["version"], 2]]})",
       verify + "release inventory and runtime manifest identities differ"},
      {"v2", R"({"inventorySignWith": "other"})", verify + "release inventory signature invalid"},
      {"v2", R"({"inventoryNoncanonical": true})", verify + "release inventory is not canonical"},
      {"v2", R"({"inventory": [[["extra"], 1]]})", verify + "decode release inventory identity: "},
  };
  // The alias is removed before each signing, because one left by an earlier case would stop the
  // next at opening the inventory. The result of unlink is ignored, since usually there is none.
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.Edits);
    ::unlink((exe_ + ".inventory.cbor").c_str());
    SignedRelease r = Sign(c.Kind, c.Edits);
    // Both test keys are trusted: a valid signature under the wrong one is still refused.
    ExpectRefusal(VerifyRemotePluginDetailed(exe_, {r.OtherKey, r.PublisherKey}, kNames), c.Text);
  }

  ::unlink((exe_ + ".inventory.cbor").c_str());
  SignedRelease r = Sign("v2");
  // The version-2 manifest still verifies and the executable still matches, so only the absent
  // inventory can cause the refusal. A version-1 release would pass here.
  ASSERT_EQ(::unlink(dir_.Join("release.inventory.cbor").c_str()), 0);
  ExpectRefusal(VerifyRemotePluginDetailed(exe_, Keys(r), kNames),
                "plugin/proto: open signed release inventory: ");
}

// Hand-made CBOR: the decoders refuse what the signer never writes.
std::vector<uint8_t> Head(int major, uint64_t n) {
  // The major type fills the top three bits and n takes the shortest of three forms. Head(3, 8) is
  // 68, Head(4, 65) is 98 41 and Head(4, 257) is 99 01 01, all in hex. The longest form holds two
  // bytes, so n must stay below 65536.
  std::vector<uint8_t> out;
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(m | static_cast<uint8_t>(n));
  } else if (n < 256) {
    out = {static_cast<uint8_t>(m | 24), static_cast<uint8_t>(n)};
  } else {
    // The two length bytes go high byte first, as CBOR requires.
    out = {static_cast<uint8_t>(m | 25), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  }
  return out;
}
// A text string, its byte length in front: "manifest" becomes 0x68 and eight letters.
std::vector<uint8_t> Text(std::string_view s) {
  std::vector<uint8_t> out = Head(3, s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
// Joins the parts as they are and checks nothing, so a map or array header must announce as many
// items as the caller then adds.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Calls the decoders on bytes in memory, so no signature or file plays a part. Each input breaks
// one rule, and the cause found in the error shows which.
TEST(Decoders, RefuseWhatIsNotStrictCanonicalCBOR) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
    // Looked for with base::Is, which finds it beneath the text that the decoder wraps around it.
    base::Error Cause;
  };
  // Gives depth one-element arrays (0x81) around an empty one (0x80), so depth + 1 levels in all:
  // nested(2) is 81 81 80.
  auto nested = [](int depth) {
    std::vector<uint8_t> out;
    for (int i = 0; i < depth; ++i) out.push_back(0x81);
    out.push_back(0x80);
    return out;
  };
  // 65 empty text strings, one element over the manifest decoder's limit of 64.
  std::vector<uint8_t> many = Head(4, 65);
  for (int i = 0; i < 65; ++i) many.push_back(0x60);
  // 33 pairs, one over the limit of 32. The running number keeps the keys distinct where the
  // letters start again (a0, then a26), so the input cannot be refused for a duplicate key
  // instead.
  std::vector<uint8_t> pairs = Head(5, 33);
  for (int i = 0; i < 33; ++i)
    pairs = Cat({pairs, Text(std::string(1, char('a' + i % 26)) + std::to_string(i)), {0x00}});
  // 0xa1 and 0xa2 open maps of one and two pairs, 0xbf opens a map of indefinite length that 0xff
  // ends, and 0xc1 is a tag. In the nesting case two maps and the eight arrays of nested(7) make
  // ten levels, above the limit of eight.
  const Case manifest_cases[] = {
      {"duplicate key", Cat({{0xa2}, Text("manifest"), {0xa0}, Text("manifest"), {0xa0}}),
       securewire::ErrCBORDuplicateKey},
      {"indefinite map", Cat({{0xbf}, Text("manifest"), {0xa0, 0xff}}),
       securewire::ErrCBORIndefiniteLength},
      {"tag", Cat({{0xc1, 0xa1}, Text("manifest"), {0xa0}}), securewire::ErrCBORTag},
      {"unknown key", Cat({{0xa1}, Text("manifesto"), {0xa0}}), securewire::ErrCBORUnknownField},
      {"nested too deep", Cat({{0xa1}, Text("manifest"), {0xa1}, Text("capabilities"), nested(7)}),
       securewire::ErrCBORLimit},
      {"65 elements", Cat({{0xa1}, Text("manifest"), {0xa1}, Text("capabilities"), many}),
       securewire::ErrCBORLimit},
      {"33 pairs", Cat({{0xa1}, Text("manifest"), pairs}), securewire::ErrCBORLimit},
  };
  for (const Case& c : manifest_cases) {
    SCOPED_TRACE(c.Name);
    auto r = DecodeSignedRemoteManifest(c.Bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with("plugin/proto: decode signed remote manifest: "))
        << r.error().Message();
    // The prefix alone would not tell these cases apart, so the cause is checked as well.
    EXPECT_TRUE(base::Is(r.error(), c.Cause)) << r.error().Message();
  }
  // The inventory decoder's own bounds: 24 levels, 256 elements, 128 pairs.
  std::vector<uint8_t> wide = Head(4, 257);
  // 257 zeros, one over the limit of 256; the manifest decoder would already stop at 65 elements.
  for (int i = 0; i < 257; ++i) wide.push_back(0x00);
  // The bytes d8 18 40 are tag 24 around an empty byte string. One map and the 24 arrays of
  // nested(23) make 25 levels, one above this decoder's limit.
  const Case inventory_cases[] = {
      {"duplicate key", Cat({{0xa2}, Text("inventory"), {0xa0}, Text("inventory"), {0xa0}}),
       securewire::ErrCBORDuplicateKey},
      {"indefinite array", Cat({{0xa1}, Text("inventory"), {0x9f, 0xff}}),
       securewire::ErrCBORIndefiniteLength},
      {"tag", Cat({{0xa1}, Text("inventory"), {0xd8, 0x18, 0x40}}), securewire::ErrCBORTag},
      {"nested too deep", Cat({{0xa1}, Text("inventory"), nested(23)}), securewire::ErrCBORLimit},
      {"257 elements", Cat({{0xa1}, Text("inventory"), wide}), securewire::ErrCBORLimit},
  };
  for (const Case& c : inventory_cases) {
    SCOPED_TRACE(c.Name);
    auto r = DecodeRuntimeInventory(c.Bytes);
    ASSERT_FALSE(r.has_value());
    // The decoder is called directly, without the verifier's prefix, so only the cause is
    // compared.
    EXPECT_TRUE(base::Is(r.error(), c.Cause)) << r.error().Message();
  }
  // Within the bounds but not what the envelope holds.
  auto r = DecodeRuntimeInventory(Cat({
      {0xa1},
      Text("inventory"),
      {0xa0},
  }));
  ASSERT_TRUE(r.has_value());  // an empty map is an item; its fields are then all zero
  // A signature of the right length, 64 bytes, but no inventory item beside it: the CBOR is well
  // formed and the envelope is still refused.
  r = DecodeRuntimeInventory(
      Cat({{0xa1}, Text("signature"), Head(2, 64), std::vector<uint8_t>(64)}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid signed release inventory envelope");
  // Keys must match exactly, so the capital letter keeps this from counting as the inventory item,
  // although its value is the same empty map that was accepted above.
  r = DecodeRuntimeInventory(Cat({{0xa1}, Text("Inventory"), {0xa0}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid signed release inventory envelope");
}

}  // namespace
}  // namespace torvelin::plugin::remotemanifest
