/*
 * Tests the plan's encoding, digests, authorisation and chain verification against plans made by
 * the key rotation test issuer. What the code writes and computes is compared with the issuer's
 * own text and hashes, so a mistake shared by encoder and decoder would still show. Refusals are
 * tested by changing a copy of a good plan. Where the refusal has to come from a check other than
 * the signatures or the checksum, Reseal signs the changed copy again before it is verified. Chain
 * supplies a fresh trust chain on disk and a clock that stands at the issuer's instant.
 */
#include "internal/remote/trust/devicetransition/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "internal/crypto/ed25519.h"
#include "internal/keyrotation/issuer_test_util.h"
#include "internal/keyrotation/key_store.h"
#include "internal/remote/trust/devicetransition/plan_internal.h"
#include "internal/securewire/errors.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::trust::devicetransition {
namespace {

using keyrotation::Issued;
using keyrotation::IssuedRotation;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The issuer's plan, read from its canonical CBOR (not through the JSON reader).
const PlanV1& IssuedPlan() {
  // Decoded once and shared by the tests, which is why each test that alters a plan takes a copy
  // first.
  static const PlanV1 kPlan = keyrotation::DecodeIssued<PlanV1>(Issued().Fields, "plan.cbor");
  return kPlan;
}

// Signs the plan again by signers and sets its checksum, after a test changed it.
void Reseal(PlanV1& plan, std::vector<const identity::TestDevice*> signers) {
  // The plan's signer list must be strictly ascending, and each signature must stand at the index
  // of its signer. Sorting the devices before the loop gives both.
  std::sort(signers.begin(), signers.end(),
            [](auto* a, auto* b) { return a->SigningKeyID < b->SigningKeyID; });
  // The preimage leaves out the old signers, signatures and checksum, so it can be taken while the
  // plan still holds them.
  const auto preimage = *PlanSignaturePreimage(plan);
  plan.SignerKeyIDs.emplace();
  plan.Signatures.emplace();
  for (const auto* s : signers) {
    plan.SignerKeyIDs->push_back(s->SigningKeyID);
    plan.Signatures->push_back(*crypto::Ed25519Sign(s->Signing, preimage));
  }
  // Must come last, because the checksum covers the signer list and the signatures filled in
  // above.
  plan.Checksum = *PlanChecksum(plan);
}
// Signs with the pair that the tests treat as sufficient; dev-a alone is below the threshold.
void Reseal(PlanV1& plan) { Reseal(plan, {&Issued().Signer("dev-a"), &Issued().Signer("dev-b")}); }

// A namespace chain holding the issuer's anchor and previous roster.
struct Chain {
  // The order of these members matters. Store takes its path from Tmp and keeps company with the
  // address of Clock, so both have to be built before it and destroyed after it.
  testing::TempDir Tmp;
  base::FakeClock Clock{base::Time::Unix(keyrotation::kIssuerNow, 0)};
  identity::ChainStore Store{Tmp.Join("namespaces/" + IssuedPlan().NamespaceID + "/chain.cbor"),
                             &Clock};
  Chain() {
    const IssuedRotation& r = Issued();
    const Bytes32 root = keyrotation::Fixed32(r.Fields, "recovery_root_public");
    auto init = Store.Initialize(root, r.Anchor, r.PreviousRoster);
    // A constructor cannot use the ASSERT macros, which return from the enclosing function, so a
    // failed set-up is recorded here and the test goes on.
    EXPECT_TRUE(init) << init.error().Message();
  }
};

TEST(Plan, TheIndependentIssuersPlanRoundTripsByteForByteAndVerifies) {
  const IssuedRotation& r = Issued();
  const PlanV1& plan = IssuedPlan();
  ASSERT_EQ(plan.Version, 1);
  auto blob = EncodePlan(plan);
  ASSERT_TRUE(blob) << blob.error().Message();
  // Compares with the issuer's JSON byte for byte. The decode below then goes the other way, from
  // that text to the plan read from CBOR.
  EXPECT_EQ(std::string(blob->begin(), blob->end()), r.PlanJSON);
  auto decoded = DecodePlan(Bytes(r.PlanJSON));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(*decoded, plan);

  // These digests are computed again here and compared with the values that the issuer recorded,
  // which pins the domain strings and the field order of each preimage.
  EXPECT_EQ(*PlanChecksum(plan), keyrotation::Fixed32(r.Fields, "checksum"));
  EXPECT_EQ(*StagedPackageHash(plan), keyrotation::Fixed32(r.Fields, "staged_package_hash"));
  EXPECT_EQ(plan.SecurityEpoch.BarrierID, keyrotation::Fixed32(r.Fields, "barrier_id"));

  Chain chain;
  auto verified = VerifyPlan(chain.Clock, chain.Store, plan);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_EQ(verified->Previous.Hash, r.Previous.Hash);
  EXPECT_EQ(verified->Next.Hash, r.Next.Hash);
  // The same answer once the next roster is the chain's head.
  ASSERT_TRUE(chain.Store.AppendRoster(plan.NextRoster));
  auto again = VerifyPlan(chain.Clock, chain.Store, plan);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Next.Hash, r.Next.Hash);

  EXPECT_TRUE(ValidRoot("/var/lib/x"));
  // Each path is either not absolute or would change when cleaned: a doubled slash, a dot element,
  // a parent element, a trailing slash.
  for (const char* bad : {"", "rel/x", "/a//b", "/a/./b", "/a/../b", "/a/"}) {
    EXPECT_FALSE(ValidRoot(bad)) << bad;
  }
}

// Runs every kind of roster step through encoding, chain verification and key installation, to
// show who ends up with the new key and who does not.
TEST(Plan, AddRemoveAndReplaceADevice) {
  struct Case {
    const char* Step;
    // An absent list is std::nullopt here, which does not compare equal to a present list with no
    // entries.
    keyrotation::List<std::string> Removed, Added, Changed;
    // A device of the previous roster that the step leaves without the new key, and why.
    const char* LeftOut;
    // The error that the left-out device gets when it tries to install the key.
    base::Error Refusal;
  };
  using L = std::vector<std::string>;
  // The two refusals differ in kind. A removed device finds no wrap for itself in the manifest,
  // whereas a replaced one still has a wrap under its device ID but cannot open it with its old
  // private key.
  const Case cases[] = {
      {"add", std::nullopt, L{"dev-d"}, std::nullopt, nullptr, {}},
      {"remove", L{"dev-c"}, std::nullopt, std::nullopt, "dev-c",
       keyrotation::ErrNoExactRecipientWrap},
      {"replace", std::nullopt, std::nullopt, L{"dev-e"}, "dev-e",
       keyrotation::ErrWrapAuthenticationFailed},
      {"mixed", L{"dev-c"}, L{"dev-d"}, L{"dev-e"}, "dev-c", keyrotation::ErrNoExactRecipientWrap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Step);
    const IssuedRotation r = keyrotation::IssueRotation(c.Step);
    const PlanV1 plan = keyrotation::DecodeIssued<PlanV1>(r.Fields, "plan.cbor");
    auto blob = EncodePlan(plan);
    ASSERT_TRUE(blob) << blob.error().Message();
    EXPECT_EQ(std::string(blob->begin(), blob->end()), r.PlanJSON);
    // Checks that the issuer made the step the case describes; otherwise the installs below could
    // pass for a different change of roster.
    EXPECT_EQ(plan.Statement.Statement.RemovedDeviceIDs, c.Removed);
    EXPECT_EQ(plan.Statement.Statement.AddedDeviceIDs, c.Added);
    EXPECT_EQ(plan.Statement.Statement.ChangedDeviceIDs, c.Changed);

    // This chain is filled from Issued(), not from r, so verification succeeds only if
    // IssueRotation starts the step from that same previous roster.
    Chain chain;
    auto verified = VerifyPlan(chain.Clock, chain.Store, plan);
    ASSERT_TRUE(verified) << verified.error().Message();

    // Every device of the next roster installs the key; a device the step removed or whose keys
    // it replaced cannot.
    const base::Time at = base::Time::Unix(plan.AuthorizedAtUnix, 0);
    for (const auto& d : identity::Items(plan.NextRoster.Manifest.Devices)) {
      const std::string& id = d.Certificate.DeviceID;
      // Each device gets a directory of its own, so that no install meets the state left by
      // another.
      keyrotation::NamespaceKeyStore store(chain.Tmp.Join("keys-" + id));
      auto snap = store.InstallVerifiedAt({}, keyrotation::kRecipientDevice, id, verified->Previous,
                                          verified->Next, plan.Statement, plan.KeyManifest,
                                          r.WrapPrivate.at(id), at);
      ASSERT_TRUE(snap) << id << ": " << snap.error().Message();
      // All recipients must recover the one key the issuer made, not merely open their wraps
      // without error.
      EXPECT_EQ(snap->Key, r.Key) << id;
    }
    if (c.LeftOut != nullptr) {
      // Rebuilds the private wrap key the device held before the step. For "dev-c", substr(4)
      // leaves "c", so the key is the SHA-256 of "wrap:c".
      const Bytes32 old_key = base::Sha256Sum("wrap:" + std::string(c.LeftOut).substr(4));
      keyrotation::NamespaceKeyStore store(chain.Tmp.Join("keys-left-out"));
      auto refused =
          store.InstallVerifiedAt({}, keyrotation::kRecipientDevice, c.LeftOut, verified->Previous,
                                  verified->Next, plan.Statement, plan.KeyManifest, old_key, at);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), c.Refusal);
    }
  }
}

TEST(Plan, DecodeAcceptsOnlyTheOneSpelling) {
  const std::string blob = Issued().PlanJSON;
  // The offsets below rest on this opening. The text {"version":1, is 13 characters long, so the
  // namespace member starts at index 13.
  ASSERT_TRUE(blob.starts_with("{\"version\":1,\"namespaceId\":"));
  const size_t ns_end = blob.find(",\"previousRosterHash\"");
  // Stops before the comma at ns_end. The reordered case can then put this member first and join
  // the rest of the blob, which begins with that comma.
  const std::string ns_member = blob.substr(13, ns_end - 13);  // "namespaceId":"..."
  // Changes the first match only. Text that is not found fails the test by name, since the case
  // would otherwise run on the valid blob.
  auto replace = [&blob](std::string_view from, std::string_view to) {
    std::string s = blob;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  // Spaces bring the blob to exactly kMaxPlanBytes, which the size check still admits, so the
  // refusal comes from decoding. One more space crosses the limit and gives the other error.
  std::string padded = blob;
  padded.append(kMaxPlanBytes - blob.size(), ' ');
  struct Case {
    const char* Name;
    std::string Input;
    base::Error Want;
  };
  const Case cases[] = {
      {"a space", replace("{\"version\"", "{ \"version\""), ErrDurableStateConflict},
      {"a final newline", blob + "\n", ErrDurableStateConflict},
      {"another key order", "{" + ns_member + ",\"version\":1" + blob.substr(ns_end),
       ErrDurableStateConflict},
      {"a plan key in other case", replace("\"version\":1", "\"Version\":1"),
       ErrDurableStateConflict},
      {"a nested key in other case", replace("\"Manifest\":{", "\"manifest\":{"),
       ErrDurableStateConflict},
      {"a number written as 1.0", replace("\"version\":1", "\"version\":1.0"),
       ErrDurableStateConflict},
      {"a number with an exponent", replace("\"version\":1", "\"version\":1e0"),
       ErrDurableStateConflict},
      {"an escape in upper-case hex", replace("\\u003c", "\\u003C"), ErrDurableStateConflict},
      {"an HTML character unescaped", replace("\\u003c", "<"), ErrDurableStateConflict},
      {"an unknown key", replace("{\"version\":1,", "{\"version\":1,\"extra\":0,"),
       ErrDurableStateConflict},
      {"two objects", blob + blob, ErrDurableStateConflict},
      {"a damaged checksum",
       blob.substr(0, blob.size() - 2) + (blob[blob.size() - 2] == '1' ? "2]}" : "1]}"),
       ErrDurableStateConflict},
      {"exactly 8 MiB (refused for its padding, not its size)", padded, ErrDurableStateConflict},
      {"8 MiB + 1", padded + " ", securewire::ErrResourceLimitExceeded},
      {"empty", "", securewire::ErrResourceLimitExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = DecodePlan(Bytes(c.Input));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.Want);
  }
}

TEST(Plan, EncodeChecksInOrder) {
  const PlanV1& good = IssuedPlan();
  struct Case {
    const char* Name;
    std::function<void(PlanV1&)> Change;
  };
  // Index 14 of a UUID string is its version digit: eight hex digits, a hyphen, four more and
  // another hyphen come before it (8 + 1 + 4 + 1 = 14).
  const Case cases[] = {
      {"version 2", [](PlanV1& p) { p.Version = 2; }},
      {"namespace in upper case",
       [](PlanV1& p) {
         std::transform(p.NamespaceID.begin(), p.NamespaceID.end(), p.NamespaceID.begin(),
                        ::toupper);
       }},
      {"namespace of UUID version 4", [](PlanV1& p) { p.NamespaceID[14] = '4'; }},
      {"zero previous roster hash", [](PlanV1& p) { p.PreviousRosterHash = Bytes32{}; }},
      {"zero rescan obligation", [](PlanV1& p) { p.RescanObligationID = Bytes32{}; }},
      {"zero staged package hash", [](PlanV1& p) { p.StagedPackageHash = Bytes32{}; }},
      {"no signers",
       [](PlanV1& p) {
         // Both lists are present with 0 entries, so they agree in number and comparing the counts
         // alone would let them through.
         p.SignerKeyIDs.emplace();
         p.Signatures.emplace();
       }},
      {"a signature missing", [](PlanV1& p) { p.Signatures->pop_back(); }},
      {"checksum", [](PlanV1& p) { p.Checksum[0] ^= 1; }},
      {"a field changed after the checksum", [](PlanV1& p) { ++p.AuthorizedAtUnix; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PlanV1 p = good;
    c.Change(p);
    auto got = EncodePlan(p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrDurableStateConflict);
  }

  // The checksum covers the signer list while the signatures do not: a shortened list is refused
  // until the checksum is recomputed, and then fails on its own signatures.
  PlanV1 fewer = good;
  // Taking the last entry from both lists keeps the order ascending and the counts equal, which
  // leaves the checksum as the only thing EncodePlan can object to.
  fewer.SignerKeyIDs->pop_back();
  fewer.Signatures->pop_back();
  EXPECT_EQ(EncodePlan(fewer).error(), ErrDurableStateConflict);
  fewer.Checksum = *PlanChecksum(fewer);
  // EncodePlan does not judge signatures, so a plan with too few signers still encodes once its
  // checksum is right.
  EXPECT_TRUE(EncodePlan(fewer));
  EXPECT_EQ(VerifyPlanAuthorization(Issued().Previous, fewer), ErrDurableStateConflict);
  // Nor does a new checksum disturb the signatures.
  PlanV1 rechecked = good;
  rechecked.Checksum[0] ^= 1;
  // A base::Error that tests false means no error, so this expects success: the signature preimage
  // holds a zero checksum whatever the plan carries.
  EXPECT_FALSE(VerifyPlanAuthorization(Issued().Previous, rechecked));
}

// Returns a reference into the roster, so a case can move the validity limits of one device's
// credential in its own copy.
identity::DeviceCertificateUnsignedV1& Credential(identity::VerifiedRoster& r,
                                                  const std::string& id) {
  for (auto& d : *r.Manifest.Manifest.Devices) {
    if (d.Certificate.DeviceID == id) return d.Certificate;
  }
  ADD_FAILURE() << "no credential " << id;
  // The function must return a reference even after a failure. A static object outlives the call,
  // and ADD_FAILURE has already marked the test as failed.
  static identity::DeviceCertificateUnsignedV1 none;
  return none;
}

TEST(Plan, AuthorizationBySignersOfThePreviousRoster) {
  const IssuedRotation& r = Issued();
  const auto& a = r.Signer("dev-a");
  const auto& b = r.Signer("dev-b");
  // dev-d can sign but is not an authority of the previous roster. Paired with dev-a it makes up
  // the number of signers and still must not count.
  const auto& d = r.Signer("dev-d");
  using V = identity::VerifiedRoster;
  struct Case {
    const char* Name;
    std::function<void(PlanV1&, V&)> Change;
    bool Ok;
  };
  // The two credential cases fix the ends of the validity period: it includes its first instant
  // and excludes its last. With the limit equal to AuthorizedAtUnix, NotBeforeUnix passes and
  // NotAfterUnix fails.
  const Case cases[] = {
      {"as issued", [](PlanV1&, V&) {}, true},
      {"signers descending",
       [](PlanV1& p, V&) {
         // Both lists are swapped together, so each signature still belongs to the signer at its
         // index and only the order is wrong.
         std::swap((*p.SignerKeyIDs)[0], (*p.SignerKeyIDs)[1]);
         std::swap((*p.Signatures)[0], (*p.Signatures)[1]);
       },
       false},
      {"one signer twice",
       [](PlanV1& p, V&) {
         (*p.SignerKeyIDs)[1] = (*p.SignerKeyIDs)[0];
         (*p.Signatures)[1] = (*p.Signatures)[0];
       },
       false},
      {"below the threshold", [&a](PlanV1& p, V&) { Reseal(p, {&a}); }, false},
      {"more signers than authorities", [&a, &b, &d](PlanV1& p, V&) { Reseal(p, {&a, &b, &d}); },
       false},
      {"a signer that is no authority", [&a, &d](PlanV1& p, V&) { Reseal(p, {&a, &d}); }, false},
      {"credential ends at the instant",
       [](PlanV1& p, V& prev) { Credential(prev, "dev-b").NotAfterUnix = p.AuthorizedAtUnix; },
       false},
      {"credential starts at the instant",
       [](PlanV1& p, V& prev) { Credential(prev, "dev-b").NotBeforeUnix = p.AuthorizedAtUnix; },
       true},
      {"a damaged signature", [](PlanV1& p, V&) { (*p.Signatures)[0][10] ^= 1; }, false},
      {"signed before a change", [](PlanV1& p, V&) { ++p.SecurityEpoch.KeyVersion; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PlanV1 p = IssuedPlan();
    // A copy for each case, because some cases edit the roster. The check judges credentials as
    // they stand in the roster it is handed, so no new roster signature is needed.
    V previous = r.Previous;
    c.Change(p, previous);
    // A default base::Error stands for success.
    EXPECT_EQ(VerifyPlanAuthorization(previous, p), c.Ok ? base::Error() : ErrDurableStateConflict);
  }
}

TEST(Plan, VerifyBindsRostersEpochsAndDigests) {
  // One chain serves all the cases, as VerifyPlan only reads it.
  Chain chain;
  struct Case {
    const char* Name;
    std::function<void(PlanV1&)> Change;  // the plan is sealed again afterwards
    base::Error Want;
  };
  // The first case expects the chain store's own error, which VerifyPlan hands on unchanged; the
  // others expect the plan's conflict error.
  const Case cases[] = {
      {"previous roster not pinned", [](PlanV1& p) { p.PreviousRosterHash[0] ^= 1; },
       identity::ErrRosterNotPinned},
      {"next roster damaged", [](PlanV1& p) { ++p.NextRoster.Manifest.NotAfterUnix; },
       ErrDurableStateConflict},
      {"statement changed after signing", [](PlanV1& p) { ++p.Statement.Statement.ExpiresAtUnix; },
       ErrDurableStateConflict},
      {"authorised past the statement's expiry",
       [](PlanV1& p) { p.AuthorizedAtUnix = p.Statement.Statement.ExpiresAtUnix + 1; },
       ErrDurableStateConflict},
      {"manifest signature", [](PlanV1& p) { p.KeyManifest.Signature[0] ^= 1; },
       ErrDurableStateConflict},
      {"current epoch of another scope",
       [](PlanV1& p) { p.CurrentSecurityEpoch.ScopeID = "0190a5c4-7d2e-7b3a-9c1d-2e4f6a8b0c1e"; },
       ErrDurableStateConflict},
      {"current epoch key version", [](PlanV1& p) { ++p.CurrentSecurityEpoch.KeyVersion; },
       ErrDurableStateConflict},
      {"current epoch key mode",
       [](PlanV1& p) { p.CurrentSecurityEpoch.KeyMode = "recipient-wrap-v2"; },
       ErrDurableStateConflict},
      {"current epoch generation 0",
       [](PlanV1& p) {
         // The next generation is set to 1 so that the step from current to next is still one, and
         // the refusal is due to the current generation being 0.
         p.CurrentSecurityEpoch.CoordinatorGeneration = 0;
         p.SecurityEpoch.CoordinatorGeneration = 1;
       },
       ErrDurableStateConflict},
      {"current epoch zero tree head",
       [](PlanV1& p) { p.CurrentSecurityEpoch.TreeHeadDigest = {}; }, ErrDurableStateConflict},
      {"next epoch roster hash", [](PlanV1& p) { p.SecurityEpoch.RosterHash[3] ^= 1; },
       ErrDurableStateConflict},
      {"next epoch generation + 2", [](PlanV1& p) { ++p.SecurityEpoch.CoordinatorGeneration; },
       ErrDurableStateConflict},
      {"staged package hash", [](PlanV1& p) { p.StagedPackageHash[0] ^= 1; },
       ErrDurableStateConflict},
      {"barrier id", [](PlanV1& p) { p.SecurityEpoch.BarrierID[0] ^= 1; }, ErrDurableStateConflict},
      {"previous barrier id", [](PlanV1& p) { p.CurrentSecurityEpoch.BarrierID[0] ^= 1; },
       ErrDurableStateConflict},
      {"rescan obligation", [](PlanV1& p) { p.RescanObligationID[0] ^= 1; },
       ErrDurableStateConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PlanV1 p = IssuedPlan();
    c.Change(p);
    // Without fresh signatures and a fresh checksum every changed plan would be refused for those
    // alone, and the check that the case is about would go untested.
    Reseal(p);
    auto got = VerifyPlan(chain.Clock, chain.Store, p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.Want) << got.error().Message();
  }
  // A plan that fails its own checks is refused before the chain is read.
  testing::TempDir empty;
  // Nothing was ever initialised at this path, so any read of the chain ends in ErrNotExist.
  identity::ChainStore none(empty.Join("chain.cbor"), &chain.Clock);
  PlanV1 bad = IssuedPlan();
  bad.Checksum[0] ^= 1;
  EXPECT_EQ(VerifyPlan(chain.Clock, none, bad).error(), ErrDurableStateConflict);
  // The same store with a good plan does report the missing chain, which shows that the refusal
  // above came before any read.
  auto no_chain = VerifyPlan(chain.Clock, none, IssuedPlan());
  ASSERT_FALSE(no_chain);
  EXPECT_TRUE(base::Is(no_chain.error(), base::ErrNotExist)) << no_chain.error().Message();
}

TEST(Plan, BarrierIDRefusesAnEpochStepThatIsNotOne) {
  const PlanV1& plan = IssuedPlan();
  // Put together by hand from the issued plan. The manifest hash comes from the issuer's fields,
  // since the plan carries the manifest itself and not its hash.
  const SecurityBarrierPreimageV1 good{
      .ScopeID = plan.NamespaceID,
      .PreviousBarrierID = plan.CurrentSecurityEpoch.BarrierID,
      .CurrentAccessGeneration = plan.CurrentSecurityEpoch.AccessGeneration,
      .CurrentAccessSetHash = plan.CurrentSecurityEpoch.AccessSetHash,
      .NextAccessGeneration = plan.SecurityEpoch.AccessGeneration,
      .NextAccessSetHash = plan.SecurityEpoch.AccessSetHash,
      .NextKeyMode = plan.SecurityEpoch.KeyMode,
      .NextKeyVersion = plan.SecurityEpoch.KeyVersion,
      .NextKeyManifestHash = keyrotation::Fixed32(Issued().Fields, "manifest_hash"),
      .StagedPackageHash = plan.StagedPackageHash};
  // Establishes that the unchanged preimage is accepted and gives the issuer's barrier, so each
  // refusal below is due to the one change made.
  EXPECT_EQ(*BarrierID(good), plan.SecurityEpoch.BarrierID);
  using P = SecurityBarrierPreimageV1;
  // The good preimage has a next access generation one above the current one. Adding 1 therefore
  // makes a step of two, and subtracting 1 makes no step at all; both are refused.
  const std::pair<const char*, std::function<void(P&)>> cases[] = {
      {"no scope", [](P& p) { p.ScopeID.clear(); }},
      {"zero previous barrier", [](P& p) { p.PreviousBarrierID = {}; }},
      {"current access generation 0",
       [](P& p) {
         // Next becomes 1 to keep the step at one, leaving the zero generation as the only fault.
         p.CurrentAccessGeneration = 0;
         p.NextAccessGeneration = 1;
       }},
      {"zero current access set", [](P& p) { p.CurrentAccessSetHash = {}; }},
      {"next access generation + 2", [](P& p) { ++p.NextAccessGeneration; }},
      {"next access generation unchanged", [](P& p) { --p.NextAccessGeneration; }},
      {"zero next access set", [](P& p) { p.NextAccessSetHash = {}; }},
      {"recipient wraps", [](P& p) { p.NextKeyMode = "recipient-wrap-v2"; }},
      {"key version 0", [](P& p) { p.NextKeyVersion = 0; }},
      {"zero manifest hash", [](P& p) { p.NextKeyManifestHash = {}; }},
      {"zero staged package", [](P& p) { p.StagedPackageHash = {}; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    P p = good;
    change(p);
    EXPECT_EQ(BarrierID(p).error(), ErrDurableStateConflict);
  }
}

// "idle" and "identityHash" guard the edge of the rule, where a leading "Id" belongs to a longer
// word and must keep its small "d". "signerKeyIds" covers the plural.
TEST(Plan, CapitalizedFieldNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"manifest", "Manifest"},
      {"signerKeyIds", "SignerKeyIDs"},
      {"scopeId", "ScopeID"},
      {"recipientWrapKeyId", "RecipientWrapKeyID"},
      {"idle", "Idle"},
      {"identityHash", "IdentityHash"},
      {"ephemeralPublic", "EphemeralPublic"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(CapitalizedFieldName(key), want);
}

}  // namespace
}  // namespace torvelin::remote::trust::devicetransition
