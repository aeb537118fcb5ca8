/*
 * Drives roster verification through its accepting and refusing paths, using a chain of signed
 * rosters that a separate builder produced. The fixture verifies that chain step by step, since
 * each verified roster is the input for the next one. The table tests then copy one built roster
 * or atomic step, change a detail, sign again what would otherwise fail first, and compare the
 * outcome with an expected message and the shared error under it. Changes must go to a copy
 * because the built chain is shared. The last two tests make chains of a chosen size to pin the
 * device limit and the edges of credential activity.
 */
#include "internal/identity/roster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/identity/authority.h"
#include "internal/identity/builder_oracle_test_util.h"
#include "internal/identity/chain_test_util.h"
#include "internal/identity/codec.h"
#include "internal/identity/roster_internal.h"

namespace torvelin::identity {
namespace {

// kU and kM are prefixes to which a case adds its reason. kBadSig is a complete message, because
// signature failures carry no reason.
const std::string kU = "security: untrusted roster: ";
const std::string kM = "security: metadata mismatch: ";
const std::string kBadSig = "security: invalid signature";

using Signers = std::vector<const TestDevice*>;

// Unwraps a result that the test expects to succeed. A failure is recorded but does not stop the
// test: the caller goes on with a default T, so later failures in the same test can be mere
// consequences of the first one reported.
template <class T>
T Must(base::Result<T> r) {
  // The streamed operand is evaluated only when the expectation fails, so error() is not called on
  // a result that holds a value.
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? std::move(*r) : T{};
}

// Returns a reference into the roster's own list, so an edit through it changes the roster. Insert
// and Remove can invalidate that reference. An unknown id records a failure and falls back to the
// first credential, which requires the list to be set and not empty.
DeviceCertificateV1& Cred(RosterManifestV1& r, std::string_view id) {
  for (DeviceCertificateV1& d : *r.Manifest.Devices) {
    if (d.Certificate.DeviceID == id) return d;
  }
  ADD_FAILURE() << "no credential " << id;
  return (*r.Manifest.Devices)[0];
}

// Changes the device list and nothing else. The access generation and the roster signature are
// left to the caller, and an id that is not listed is silently ignored.
void Remove(RosterManifestV1& r, std::string_view id) {
  std::erase_if(*r.Manifest.Devices,
                [&](const DeviceCertificateV1& d) { return d.Certificate.DeviceID == id; });
}

// Sorts after appending because verification demands strictly ascending DeviceIDs; a credential
// left at the end could be refused as "invalid device order" before the check a case is about.
void Insert(RosterManifestV1& r, DeviceCertificateV1 cred) {
  r.Manifest.Devices->push_back(std::move(cred));
  std::sort(
      r.Manifest.Devices->begin(), r.Manifest.Devices->end(),
      [](const auto& a, const auto& b) { return a.Certificate.DeviceID < b.Certificate.DeviceID; });
}

// The builder's chain verified up to the key replacement; each test mutates one step of it and
// signs again what the mutation touched.
class RosterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a chain that lacks its fields
    // is reported here once and not as a series of odd verification errors.
    ASSERT_TRUE(chain_.Fields.contains("anchor"));
    // Trust starts from the root public key: the anchor is verified against it, and the resulting
    // authority state is what the genesis roster is checked under.
    authority_ = Must(VerifyTrustAnchor(chain_.RootPublic, chain_.Anchor));
    genesis_ = Must(VerifyGenesis(clock_, authority_, chain_.Genesis));
    // The authority argument is the previous roster's own state, because a plain transition
    // refuses any other one. The same holds for the two steps below.
    pair_ = Must(VerifyTransition(clock_, genesis_, genesis_.Authority, chain_.Pair));
    renewal_ = Must(VerifyTransition(clock_, pair_, pair_.Authority, chain_.Renewal));
    rekey_ = Must(VerifyTransition(clock_, renewal_, renewal_.Authority, chain_.Rekey));
  }

  // The name selects a set of keys and not just a device: cases on the key replacement prove
  // possession for dev-c with the entry "dev-c#2".
  const TestDevice& D(const std::string& name) { return chain_.Device(name); }
  // The two authorities of the genesis state. Both are needed to reach its threshold, as the cases
  // signed by dev-a alone show.
  Signers AB() { return {&D("dev-a"), &D("dev-b")}; }
  // A credential body changed, then proven, approved (by approver over approver_roster) and
  // issued again.
  void Reissue(DeviceCertificateV1& cred, const std::string& seed_name, Signers issuers,
               const TestDevice* approver = nullptr, const RosterHash* approver_roster = nullptr) {
    // The order matters. The approval signs a record that contains the possession fields, and
    // issuance comes last so that it covers the finished certificate body. Without an approver the
    // approval already in the body stays as it is; with one, approver_roster must not be null,
    // since it is dereferenced.
    ProvePossession(cred.Certificate, D(seed_name).Signing);
    if (approver != nullptr) ApprovePairing(cred.Certificate, *approver, *approver_roster);
    IssueCredential(cred, issuers);
  }

  // A const reference to the shared chain, so a test that wants to change a roster has to copy it
  // first.
  const BuiltChain& chain_ = PythonChain();
  // Time stands still at kBuilderNow unless a test calls Set, which lets the cases state issue
  // times as exact offsets from it.
  base::FakeClock clock_{base::Time::Unix(kBuilderNow, 0)};
  VerifiedAuthorityState authority_;
  VerifiedRoster genesis_, pair_, renewal_, rekey_;
};

// The expected hashes and encodings are read from the builder's recorded fields and not computed
// here. A change to the canonical encoding, a digest's input or a signing domain therefore shows
// up as a mismatch even when this code still agrees with itself.
TEST_F(RosterTest, BuilderChainVerifiesWithTheBuildersHashes) {
  const VerifiedRoster atomic = Must(VerifyAtomicAuthorityRosterTransition(
      clock_, rekey_, chain_.Atomic.AuthorityTransition, chain_.Atomic.RecoveryEnrollments,
      chain_.Atomic.NextRoster));
  EXPECT_EQ(authority_.AnchorHash, chain_.Hash("anchor_hash"));
  EXPECT_EQ(authority_.StateHash, chain_.Hash("genesis_state_hash"));
  // Name is the suffix of the builder's field keys as well as the trace label: "pair" leads to
  // "roster_hash.pair", "access_set_hash.pair" and "roster.pair". Renaming a step here breaks
  // those lookups.
  const struct {
    const char* Name;
    const VerifiedRoster& Roster;
  } steps[] = {{"genesis", genesis_},
               {"pair", pair_},
               {"renewal", renewal_},
               {"rekey", rekey_},
               {"atomic_roster", atomic}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.Name);
    EXPECT_EQ(s.Roster.Hash, chain_.Hash(std::string("roster_hash.") + s.Name));
    EXPECT_EQ(Must(AccessSetHash(s.Roster.Manifest.Manifest)),
              chain_.Hash(std::string("access_set_hash.") + s.Name));
    // Encoding the manifest kept in the verified result must give the builder's bytes back, so
    // verification may not normalise or drop a field.
    EXPECT_EQ(*Encode(s.Roster.Manifest), chain_.Fields.at(std::string("roster.") + s.Name));
  }
  // A renewal moves the validity window, which the access set does not include, so the digest
  // stays the same across the two rosters.
  EXPECT_EQ(renewal_.Manifest.Manifest.AccessSetHash, pair_.Manifest.Manifest.AccessSetHash);
  EXPECT_EQ(atomic.Authority.StateHash, chain_.Hash("next_state_hash"));
  // The atomic step replaces the authority state, which raises the authority epoch from 1 to 2.
  EXPECT_EQ(atomic.Authority.AuthorityEpoch, 2u);
  EXPECT_EQ(Must(AuthorityTransitionHash(chain_.Atomic.AuthorityTransition)),
            chain_.Hash("transition_hash"));
  for (const RecoveryEnrollmentV1& e : *chain_.Atomic.RecoveryEnrollments) {
    EXPECT_EQ(Must(RecoveryEnrollmentContextHash(e)),
              chain_.Hash("enrollment_context_hash." + e.Enrollment.CandidateDeviceID));
  }
  EXPECT_EQ(*Encode(chain_.Anchor), chain_.Fields.at("anchor"));
  EXPECT_EQ(*Encode(chain_.Atomic), chain_.Fields.at("atomic"));
  EXPECT_EQ(*Encode(chain_.Atomic.AuthorityTransition), chain_.Fields.at("transition"));
}

TEST_F(RosterTest, Genesis) {
  // The unchanged genesis body. Cases that place a credential's window just outside the roster's
  // take their bounds from it, while r is the copy being edited.
  const RosterManifestUnsignedV1& g = chain_.Genesis.Manifest;
  struct Case {
    const char* Name;
    std::function<void(RosterManifestV1&)> Change;
    // The complete expected message, or empty when the roster must be accepted. Shared is the
    // error that a refusal must wrap.
    std::string Want;
    base::Error Shared;
    // When true, the loop signs the roster after Change, so the altered field and not a stale
    // roster signature decides the outcome. Cases that are about the signature itself, or that
    // sign by hand, set it to false.
    bool Resign = true;
  } cases[] = {
      {"valid for exactly a day", [](auto&) {}, "", {}},
      {"epoch 2", [](auto& r) { r.Manifest.Epoch = 2; }, kU + "invalid genesis roster",
       securewire::ErrUntrustedRoster},
      {"previous hash set", [](auto& r) { r.Manifest.PreviousHash[3] = 1; },
       kU + "invalid genesis roster", securewire::ErrUntrustedRoster},
      {"access generation 2", [](auto& r) { r.Manifest.AccessGeneration = 2; },
       kU + "invalid genesis roster", securewire::ErrUntrustedRoster},
      {"valid for 86,401 s", [](auto& r) { r.Manifest.NotAfterUnix += 1; },
       kU + "invalid roster metadata", securewire::ErrUntrustedRoster},
      {"ends when it is issued", [](auto& r) { r.Manifest.NotAfterUnix = r.Manifest.IssuedAtUnix; },
       kU + "invalid roster metadata", securewire::ErrUntrustedRoster},
      {"minimum envelope version 1", [](auto& r) { r.Manifest.MinEnvelopeVersion = 1; },
       kU + "invalid roster metadata", securewire::ErrUntrustedRoster},
      {"account scope other than the personal one", [](auto& r) { r.Manifest.ScopeID = "other"; },
       kU + "invalid roster metadata", securewire::ErrUntrustedRoster},
      {"namespace scope with any ID",
       [](auto& r) {
         // Type and ID change together: under the account scope an ID other than the personal one
         // is refused, as the "other" case above shows.
         r.Manifest.ScopeType = kScopeNamespace;
         r.Manifest.ScopeID = "0190a5c4-7d2e-7b3a-9c1d-2e4f6a8b0c1d";
       },
       "",
       {}},
      {"unknown scope type", [](auto& r) { r.Manifest.ScopeType = "Account"; },
       kU + "invalid roster metadata", securewire::ErrUntrustedRoster},
      {"issued 300 s ahead",
       [](auto& r) {
         // An issue time may lie at most 300 s ahead of the clock. The end moves along with it, so
         // the window remains exactly 86,400 s and the issue time is the one thing on trial.
         r.Manifest.IssuedAtUnix = kBuilderNow + 300;
         r.Manifest.NotAfterUnix = kBuilderNow + 300 + 86'400;
       },
       "",
       {}},
      {"issued 301 s ahead",
       [](auto& r) {
         // One second beyond the bound. The window is still exactly a day long, so the refusal
         // can't come from its length.
         r.Manifest.IssuedAtUnix = kBuilderNow + 301;
         r.Manifest.NotAfterUnix = kBuilderNow + 301 + 86'400;
       },
       kU + "invalid roster metadata", securewire::ErrUntrustedRoster},
      {"other authority epoch", [](auto& r) { r.Manifest.AuthorityEpoch = 2; },
       kU + "invalid roster metadata", securewire::ErrUntrustedRoster},
      {"other anchor", [](auto& r) { r.Manifest.TrustAnchorHash[0] ^= 1; },
       kU + "invalid roster metadata", securewire::ErrUntrustedRoster},
      {"access set hash not its own",
       [&](auto& r) {
         // Signed directly with TestThresholdSign and not signed again by the loop. SignRoster
         // brings the access-set hash up to date, as the accepted cases that add or remove a
         // device rely on, and would undo this change.
         r.Manifest.AccessSetHash[0] ^= 1;
         TestThresholdSign(AB(), kDomainRosterManifest, r.Manifest, &r.SignerKeyIDs, &r.Signatures);
       },
       kM + "access set hash mismatch", securewire::ErrMetadataMismatch, false},
      {"signed by one of two authorities", [&](auto& r) { SignRoster(r, {&D("dev-a")}); }, kBadSig,
       securewire::ErrInvalidSignature, false},
      {"two credentials of one device",
       [](auto& r) { Cred(r, "dev-c").Certificate.DeviceID = "dev-b"; },
       kU + "invalid device order", securewire::ErrUntrustedRoster},
      {"credentials out of order",
       [](auto& r) { std::swap((*r.Manifest.Devices)[0], (*r.Manifest.Devices)[2]); },
       kU + "invalid device order", securewire::ErrUntrustedRoster},
      {"two credentials sharing a wrap key",
       [](auto& r) {
         // Key and key ID are copied together, so the ID is still the SHA-256 of its key. Copying
         // just one of them would be refused with the same message for a different reason, and the
         // duplicate check would go untested.
         Cred(r, "dev-c").Certificate.WrapPublicKey = Cred(r, "dev-b").Certificate.WrapPublicKey;
         Cred(r, "dev-c").Certificate.WrapKeyID = Cred(r, "dev-b").Certificate.WrapKeyID;
       },
       kU + "invalid device credential", securewire::ErrUntrustedRoster},
      {"key epoch 0", [](auto& r) { Cred(r, "dev-c").Certificate.KeyEpoch = 0; },
       kU + "invalid device credential", securewire::ErrUntrustedRoster},
      {"credential version 2", [](auto& r) { Cred(r, "dev-c").Certificate.Version = 2; },
       kU + "invalid device credential", securewire::ErrUntrustedRoster},
      {"credential ends a second before the roster",
       [&](auto& r) { Cred(r, "dev-c").Certificate.NotAfterUnix = g.NotAfterUnix - 1; },
       kU + "credential validity mismatch", securewire::ErrUntrustedRoster},
      {"credential valid for 31,536,001 s",
       [](auto& r) { Cred(r, "dev-c").Certificate.NotBeforeUnix -= 1; },
       kU + "credential validity mismatch", securewire::ErrUntrustedRoster},
      {"credential valid since the earliest time",
       [](auto& r) {
         // With this start, a plain NotAfterUnix - NotBeforeUnix would exceed the largest int64_t
         // for any end of 0 or later. The length check has to refuse the credential without
         // depending on that difference.
         Cred(r, "dev-c").Certificate.NotBeforeUnix = std::numeric_limits<int64_t>::min();
       },
       kU + "credential validity mismatch", securewire::ErrUntrustedRoster},
      {"credential starts after the roster",
       [&](auto& r) { Cred(r, "dev-c").Certificate.NotBeforeUnix = g.IssuedAtUnix + 1; },
       kU + "credential validity mismatch", securewire::ErrUntrustedRoster},
      {"credential of another account",
       [](auto& r) { Cred(r, "dev-c").Certificate.AccountID = "acct-other"; },
       kU + "credential validity mismatch", securewire::ErrUntrustedRoster},
      {"credential from a later authority epoch",
       [](auto& r) { Cred(r, "dev-c").Certificate.IssuedUnderAuthorityEpoch = 2; },
       kU + "credential validity mismatch", securewire::ErrUntrustedRoster},
      {"credential without envelope versions",
       [](auto& r) { Cred(r, "dev-c").Certificate.EnvelopeVersions.emplace(); },
       kU + "credential validity mismatch", securewire::ErrUntrustedRoster},
      {"credential envelope versions descending",
       [](auto& r) { Cred(r, "dev-c").Certificate.EnvelopeVersions = std::vector<uint16_t>{3, 2}; },
       kU + "credential validity mismatch", securewire::ErrUntrustedRoster},
      {"credential envelope version 0",
       [](auto& r) { Cred(r, "dev-c").Certificate.EnvelopeVersions = std::vector<uint16_t>{0, 2}; },
       kU + "credential validity mismatch", securewire::ErrUntrustedRoster},
      {"credential issued under another state",
       [](auto& r) { Cred(r, "dev-c").Certificate.IssuingAuthorityStateHash[0] ^= 1; },
       kU + "credential issuer state mismatch", securewire::ErrUntrustedRoster},
      {"credential issued by one authority",
       [&](auto& r) { IssueCredential(Cred(r, "dev-c"), {&D("dev-b")}); }, kBadSig,
       securewire::ErrInvalidSignature},
  };
  // Among these cases just the last one issues a credential again. The others that edit a
  // credential leave its issuance signatures stale, so their expected messages also fix an order:
  // order, key, window and issuer state checks come before the issuance signatures.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RosterManifestV1 roster = chain_.Genesis;
    c.Change(roster);
    if (c.Resign) SignRoster(roster, AB());
    ExpectOutcome(VerifyGenesis(clock_, authority_, roster), c.Want, c.Shared);
  }
}

TEST_F(RosterTest, PlainTransition) {
  // Names the built roster that a case edits, not the one it follows. kPair is verified against
  // genesis_, kRenewal against pair_ and kRekey against renewal_.
  enum Base { kPair, kRenewal, kRekey };
  // A pairing approval is bound to the hash of the roster before the new one, so approvals redone
  // for kPair cases use h1 and those for kRekey cases use h3.
  const RosterHash h1 = genesis_.Hash, h3 = renewal_.Hash;
  struct Case {
    const char* Name;
    Base From;
    std::function<void(RosterManifestV1&)> Change;
    std::string Want;
    base::Error Shared;
    bool Resign = true;
  } cases[] = {
      {"pairing", kPair, [](auto&) {}, "", {}},
      {"renewal", kRenewal, [](auto&) {}, "", {}},
      {"key replacement", kRekey, [](auto&) {}, "", {}},
      {"removal of a device that is no authority",
       kRenewal,
       [](auto& r) {
         // Removing a device changes the access set, which must raise the access generation by
         // exactly one. The built renewal kept the previous value, so one is added here.
         Remove(r, "dev-d");
         r.Manifest.AccessGeneration += 1;
       },
       "",
       {}},
      {"epoch skipped", kPair, [](auto& r) { r.Manifest.Epoch = 3; },
       kU + "invalid roster transition", securewire::ErrUntrustedRoster},
      {"other previous roster", kPair, [](auto& r) { r.Manifest.PreviousHash[0] ^= 1; },
       kU + "invalid roster transition", securewire::ErrUntrustedRoster},
      {"scope changed", kPair, [](auto& r) { r.Manifest.ScopeType = kScopeNamespace; },
       kU + "invalid roster transition", securewire::ErrUntrustedRoster},
      {"anchor changed", kPair, [](auto& r) { r.Manifest.TrustAnchorHash[0] ^= 1; },
       kU + "invalid roster transition", securewire::ErrUntrustedRoster},
      {"minimum envelope version lowered", kPair,
       [](auto& r) { r.Manifest.MinEnvelopeVersion = 1; }, kU + "invalid roster transition",
       securewire::ErrUntrustedRoster},
      {"window over a day", kPair, [](auto& r) { r.Manifest.NotAfterUnix += 1; },
       kU + "invalid roster metadata", securewire::ErrUntrustedRoster},
      {"renewal raising the access generation", kRenewal,
       [](auto& r) { r.Manifest.AccessGeneration += 1; },
       kM + "freshness renewal changed access generation", securewire::ErrMetadataMismatch},
      {"pairing keeping the access generation", kPair,
       [](auto& r) { r.Manifest.AccessGeneration -= 1; }, kM + "access generation mismatch",
       securewire::ErrMetadataMismatch},
      {"pairing raising the access generation by two", kPair,
       [](auto& r) { r.Manifest.AccessGeneration += 1; }, kM + "access generation mismatch",
       securewire::ErrMetadataMismatch},
      {"dropping an authority's credential", kRenewal,
       [](auto& r) {
         // dev-b is an authority. The access generation is raised as for a proper removal, so that
         // the missing authority credential is the only thing wrong with the roster.
         Remove(r, "dev-b");
         r.Manifest.AccessGeneration += 1;
       },
       kU + "authority has no active roster credential", securewire::ErrUntrustedRoster},
      {"new device joined by recovery", kPair,
       [&](auto& r) {
         // Possession, approval and issuance are made again for the changed body, which leaves the
         // issuance mode as the sole reason to refuse: a plain transition admits new devices by
         // pairing alone.
         DeviceCertificateV1& d = Cred(r, "dev-d");
         d.Certificate.IssuanceMode = kIssuanceRecovery;
         Reissue(d, "dev-d", AB(), &D("dev-a"), &h1);
       },
       kU + "non-pairing join requires atomic recovery", securewire::ErrUntrustedRoster},
      {"new device at key epoch 2", kPair,
       [&](auto& r) {
         // KeyEpoch is part of the possession record, so changing it would break the possession
         // proof and the approval if they were not made again.
         Cred(r, "dev-d").Certificate.KeyEpoch = 2;
         Reissue(Cred(r, "dev-d"), "dev-d", AB(), &D("dev-a"), &h1);
       },
       kU + "new device key epoch must be one", securewire::ErrUntrustedRoster},
      {"key replacement skipping an epoch", kRekey,
       [&](auto& r) {
         // The built replacement carries the next key epoch; 3 is one past it. Proof and approval
         // are renewed with dev-c's new keys, so the gap in the epochs is what gets refused.
         Cred(r, "dev-c").Certificate.KeyEpoch = 3;
         Reissue(Cred(r, "dev-c"), "dev-c#2", AB(), &D("dev-b"), &h3);
       },
       kU + "device key replacement requires the next key epoch", securewire::ErrUntrustedRoster},
      {"possession proof by another key", kPair,
       [&](auto& r) {
         // dev-e's key signs in place of dev-d's. The approval and the issuance are then made
         // properly on top, so the possession proof is the one signature that does not hold.
         ProvePossession(Cred(r, "dev-d").Certificate, D("dev-e").Signing);
         ApprovePairing(Cred(r, "dev-d").Certificate, D("dev-a"), h1);
         IssueCredential(Cred(r, "dev-d"), AB());
       },
       kBadSig, securewire::ErrInvalidSignature},
      {"approver not in the previous roster", kPair,
       [&](auto& r) {
         // Issuance alone is redone, because neither the possession record nor the approval record
         // contains ApproverDeviceID. The name is looked up in the previous roster, which does not
         // list dev-x.
         Cred(r, "dev-d").Certificate.ApproverDeviceID = "dev-x";
         IssueCredential(Cred(r, "dev-d"), AB());
       },
       kU + "approver is not active", securewire::ErrUntrustedRoster},
      {"approval over another roster", kPair,
       [&](auto& r) {
         // h3 is the renewal roster's hash, while this step follows genesis. Binding the approval
         // to the previous roster keeps an approval given for one step from serving another.
         ApprovePairing(Cred(r, "dev-d").Certificate, D("dev-a"), h3);
         IssueCredential(Cred(r, "dev-d"), AB());
       },
       kBadSig, securewire::ErrInvalidSignature},
      {"new credential issued by one authority", kPair,
       [&](auto& r) { IssueCredential(Cred(r, "dev-d"), {&D("dev-a")}); }, kBadSig,
       securewire::ErrInvalidSignature},
      {"new credential issued before its issuers' credentials began", kPair,
       [&](auto& r) {
         // Issuers must hold active credentials when the new credential begins. Its start moves to
         // 200 s before genesis was issued, when theirs had not begun, and so their otherwise
         // correct signatures do not count. The end moves too, which keeps the length at the
         // permitted maximum.
         DeviceCertificateUnsignedV1& d = Cred(r, "dev-d").Certificate;
         d.NotBeforeUnix = genesis_.Manifest.Manifest.IssuedAtUnix - 200;
         d.NotAfterUnix = d.NotBeforeUnix + kMaxCredentialValiditySeconds;
         Reissue(Cred(r, "dev-d"), "dev-d", AB(), &D("dev-a"), &h1);
       },
       kBadSig, securewire::ErrInvalidSignature},
      {"roster signed by a device that is no authority", kPair,
       [&](auto& r) { SignRoster(r, {&D("dev-a"), &D("dev-c")}); }, kBadSig,
       securewire::ErrInvalidSignature, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const VerifiedRoster& previous = c.From == kPair      ? genesis_
                                     : c.From == kRenewal ? pair_
                                                          : renewal_;
    RosterManifestV1 next = c.From == kPair      ? chain_.Pair
                            : c.From == kRenewal ? chain_.Renewal
                                                 : chain_.Rekey;
    c.Change(next);
    if (c.Resign) SignRoster(next, AB());
    ExpectOutcome(VerifyTransition(clock_, previous, previous.Authority, next), c.Want, c.Shared);
  }
  // An authority state other than the previous roster's.
  VerifiedAuthorityState other = genesis_.Authority;
  // The roster itself is the valid pairing step. Just the authority argument differs from the
  // state kept in the previous roster, and one changed byte in its hash is enough for a refusal.
  other.StateHash[0] ^= 1;
  ExpectOutcome(VerifyTransition(clock_, genesis_, other, chain_.Pair),
                kU + "authority change requires atomic transition", securewire::ErrUntrustedRoster);
}

// A roster signed by an authority whose credential in the previous roster has expired by the time
// the next roster is issued is refused, even with that credential renewed in the next roster.
TEST_F(RosterTest, ExpiredAuthorityCannotSignTheNextRoster) {
  RosterManifestV1 genesis = chain_.Genesis;
  const int64_t end = genesis.Manifest.NotAfterUnix;
  // A credential may end together with its roster but not earlier, so genesis is still accepted
  // while dev-a's credential is over from the second "end" onwards.
  Cred(genesis, "dev-a").Certificate.NotAfterUnix = end;
  Reissue(Cred(genesis, "dev-a"), "dev-a", AB());
  SignRoster(genesis, AB());
  const VerifiedRoster previous = Must(VerifyGenesis(clock_, authority_, genesis));

  RosterManifestV1 next = genesis;
  // The next roster is put together by hand as a freshness renewal. The access set covers keys and
  // not credential windows, so the access generation stays as it was although dev-a's credential
  // changes.
  next.Manifest.Epoch = 2;
  next.Manifest.PreviousHash = previous.Hash;
  next.Manifest.IssuedAtUnix = end + 100;
  next.Manifest.NotAfterUnix = end + 100 + 86'400;
  DeviceCertificateV1& a = Cred(next, "dev-a");
  // The renewed credential begins 50 s before the old one ends, when dev-a can still act as an
  // issuer. Had it begun after "end", its issuance would fail with the same message as the roster
  // signature, and the test could not tell the two apart.
  a.Certificate.NotBeforeUnix = end - 50;
  a.Certificate.NotAfterUnix = a.Certificate.NotBeforeUnix + kMaxCredentialValiditySeconds;
  IssueCredential(a, {&D("dev-b"), &D("dev-a")});
  SignRoster(next, AB());
  // The clock moves to the issue time, so the bound on rosters issued ahead of the clock plays no
  // part.
  clock_.Set(base::Time::Unix(end + 100, 0));
  ExpectOutcome(VerifyTransition(clock_, previous, previous.Authority, next), kBadSig,
                securewire::ErrInvalidSignature);
}

// Counters at their largest value have no next one: the next step cannot wrap them to 0.
TEST_F(RosterTest, CountersDoNotWrap) {
  // Sets a counter of the previous roster to its largest value and the next roster's to 0. The
  // previous roster's hash is computed again and copied into PreviousHash, so that the link holds
  // and the counter is the only thing out of step.
  const auto wrapped = [&](auto set_largest, auto set_zero) {
    VerifiedRoster previous = genesis_;
    set_largest(previous.Manifest.Manifest);
    previous.Hash = Must(HashRoster(previous.Manifest));
    RosterManifestV1 next = chain_.Pair;
    next.Manifest.PreviousHash = previous.Hash;
    set_zero(next.Manifest);
    SignRoster(next, AB());
    return VerifyTransition(clock_, previous, previous.Authority, next);
  };
  // In uint64_t, 18,446,744,073,709,551,615 + 1 is 0. A check written merely as next == previous +
  // 1 would therefore accept the zero that these two cases offer.
  constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
  ExpectOutcome(wrapped([](auto& m) { m.AccessGeneration = kLargest; },
                        [](auto& m) { m.AccessGeneration = 0; }),
                kM + "access generation mismatch", securewire::ErrMetadataMismatch);
  ExpectOutcome(wrapped([](auto& m) { m.Epoch = kLargest; }, [](auto& m) { m.Epoch = 0; }),
                kU + "invalid roster transition", securewire::ErrUntrustedRoster);
}

TEST_F(RosterTest, AtomicRecovery) {
  const AtomicAuthorityRosterTransitionV1& built = chain_.Atomic;
  // The next roster must be signed under the new authority state, whose signers here are dev-a and
  // dev-e. The last case signs with the old pair and is refused.
  const Signers next_signers = {&D("dev-a"), &D("dev-e")};
  struct Case {
    const char* Name;
    std::function<void(AtomicAuthorityRosterTransitionV1&)> Change;
    std::string Want;
    base::Error Shared;
  } cases[] = {
      {"valid", [](auto&) {}, "", {}},
      {"next roster names the old authority state",
       [&](auto& s) { s.NextRoster.Manifest.AuthorityStateHash = authority_.StateHash; },
       kM + "atomic roster binding mismatch", securewire::ErrMetadataMismatch},
      {"next roster skips an epoch", [](auto& s) { s.NextRoster.Manifest.Epoch += 1; },
       kM + "atomic roster binding mismatch", securewire::ErrMetadataMismatch},
      {"no enrollment for a new device", [](auto& s) { s.RecoveryEnrollments->pop_back(); },
       kU + "recovery credential/enrollment mismatch", securewire::ErrUntrustedRoster},
      {"enrollments out of order",
       [](auto& s) { std::reverse(s.RecoveryEnrollments->begin(), s.RecoveryEnrollments->end()); },
       kU + "recovery enrollments unsorted", securewire::ErrUntrustedRoster},
      {"enrollment of another transition",
       [&](auto& s) {
         // The root signs the enrollment again after the change, so its signature holds and the
         // wrong transition hash is what gets refused. This message has no reason after the shared
         // text.
         auto& e = (*s.RecoveryEnrollments)[0];
         e.Enrollment.AuthorityTransitionHash[0] ^= 1;
         e.RecoverySignature = TestSign(chain_.Root, kDomainRecoveryEnrollment, e.Enrollment);
       },
       "security: metadata mismatch", securewire::ErrMetadataMismatch},
      {"enrollment not signed by the recovery root",
       [&](auto& s) {
         // The enrollment body is unchanged; an authority's key signs it in place of the recovery
         // root's, which is the key an enrollment needs.
         auto& e = (*s.RecoveryEnrollments)[0];
         e.RecoverySignature =
             TestSign(D("dev-a").Signing, kDomainRecoveryEnrollment, e.Enrollment);
       },
       kBadSig, securewire::ErrInvalidSignature},
      {"replaced keys skip an epoch",
       [](auto& s) { Cred(s.NextRoster, "dev-b").Certificate.KeyEpoch = 3; },
       kU + "recovery/rotation key epoch mismatch", securewire::ErrUntrustedRoster},
      {"new device at key epoch 2",
       [](auto& s) { Cred(s.NextRoster, "dev-e").Certificate.KeyEpoch = 2; },
       kU + "new recovery key epoch must be one", securewire::ErrUntrustedRoster},
      {"credential window other than the enrollment's",
       [](auto& s) { Cred(s.NextRoster, "dev-e").Certificate.NotAfterUnix -= 1; },
       kU + "recovery credential/enrollment mismatch", securewire::ErrUntrustedRoster},
      {"credential with an approver",
       [](auto& s) { Cred(s.NextRoster, "dev-e").Certificate.ApproverDeviceID = "dev-a"; },
       kU + "recovery credential/enrollment mismatch", securewire::ErrUntrustedRoster},
      {"credential bound to another enrollment context",
       [](auto& s) { Cred(s.NextRoster, "dev-e").Certificate.EnrollmentContextHash[0] ^= 1; },
       kU + "invalid recovery possession proof", securewire::ErrUntrustedRoster},
      {"possession proof by another key",
       [&](auto& s) {
         // A bad possession proof in a recovered credential is reported as an untrusted roster,
         // whereas the same fault in a paired credential gives the plain signature error.
         ProvePossession(Cred(s.NextRoster, "dev-e").Certificate, D("dev-a").Signing);
       },
       kU + "invalid recovery possession proof", securewire::ErrUntrustedRoster},
      {"recovered credential issued by one authority",
       [&](auto& s) { IssueCredential(Cred(s.NextRoster, "dev-e"), {&D("dev-a")}); }, kBadSig,
       securewire::ErrInvalidSignature},
      {"transition skips an authority epoch",
       [&](auto& s) {
         // The current authority epoch is 1, so the next must be 2. The root signs the changed
         // body again, which leaves the skipped epoch as the fault.
         auto& t = s.AuthorityTransition;
         t.Transition.NewAuthorityEpoch = 3;
         (*t.Signatures)[0] = TestSign(chain_.Root, kDomainAuthorityRecovery, t.Transition);
       },
       kU + "invalid authority transition", securewire::ErrUntrustedRoster},
      {"next roster signed by an authority that was replaced",
       [&](auto& s) { SignRoster(s.NextRoster, AB()); }, kBadSig, securewire::ErrInvalidSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    AtomicAuthorityRosterTransitionV1 step = built;
    c.Change(step);
    // Signs again unless the case chose other signers, as the last one does. The comparison looks
    // at signer IDs alone, so a case that altered just the signature bytes would have its change
    // overwritten here.
    if (step.NextRoster.SignerKeyIDs == built.NextRoster.SignerKeyIDs) {
      SignRoster(step.NextRoster, next_signers);
    }
    ExpectOutcome(VerifyAtomicAuthorityRosterTransition(clock_, rekey_, step.AuthorityTransition,
                                                        step.RecoveryEnrollments, step.NextRoster),
                  c.Want, c.Shared);
  }
}

// Operational atomic steps, built here from the key replacement roster: dev-a and dev-b (the
// current authorities) hand authority to dev-a and dev-d (threshold 2).
TEST_F(RosterTest, AtomicOperational) {
  const RosterManifestUnsignedV1& p = rekey_.Manifest.Manifest;
  const int64_t issued = p.IssuedAtUnix + 1000;
  // Builds a transition to the given authorities with threshold 2, signed by the current
  // authorities. The issue time is a parameter so that a case can date the transition before its
  // signers' credentials.
  const auto transition_of = [&](std::vector<RosterAuthorityV1> authorities, int64_t at) {
    AuthorityTransitionV1 tr;
    // The assignment yields a reference to tr.Transition, so the signatures are made over the very
    // body that is returned.
    const AuthorityTransitionUnsignedV1& t = tr.Transition =
        TestTransitionBody(authority_, std::move(authorities), 2, kAuthorizationOperational, at);
    TestThresholdSign(AB(), kDomainAuthorityTransition, t, &tr.SignerKeyIDs, &tr.Signatures);
    return tr;
  };
  const AuthorityTransitionV1 base_transition =
      transition_of({D("dev-a").Authority(), D("dev-d").Authority()}, issued);
  const VerifiedAuthorityState new_state =
      Must(VerifyAuthorityTransition(clock_, authority_, base_transition));
  // Carries over the devices of the key replacement roster and moves the chain links, authority
  // state and window. The state hash comes from verifying the transition on its own, which must
  // succeed for each case. That call is given no roster, so credential activity and lineage are
  // left for the atomic check to refuse.
  const auto next_of = [&](const AuthorityTransitionV1& tr) {
    RosterManifestV1 next = chain_.Rekey;
    next.Manifest.Epoch = p.Epoch + 1;
    next.Manifest.PreviousHash = rekey_.Hash;
    next.Manifest.AuthorityStateHash =
        Must(VerifyAuthorityTransition(clock_, authority_, tr)).StateHash;
    next.Manifest.AuthorityEpoch = 2;
    next.Manifest.IssuedAtUnix = issued;
    next.Manifest.NotAfterUnix = issued + 86'400;
    return next;
  };
  // Made here and not taken from the built chain, so the previous roster has no credential for it.
  const TestDevice f = MakeTestDevice("dev-f", "f");
  // Makes a credential for dev-f that varies in mode, issuer state and approver. The old
  // authorities sign it in each case, even when it names the new state. It begins 10 s before the
  // step, and its approval names rekey_, the roster that the step follows.
  const auto joiner = [&](std::string_view mode, const VerifiedAuthorityState& issuer_state,
                          const TestDevice* approver) {
    return MakeTestCredential(f,
                              {.AccountID = authority_.Anchor.Anchor.AccountID,
                               .NotBeforeUnix = issued - 10,
                               .IssuanceMode = std::string(mode),
                               .AuthorityEpoch = issuer_state.AuthorityEpoch,
                               .IssuingStateHash = issuer_state.StateHash,
                               .Approver = approver,
                               .ApproverRoster = rekey_.Hash},
                              AB());
  };
  struct Case {
    const char* Name;
    AuthorityTransitionV1 Transition;
    std::function<void(RosterManifestV1&)> Change;
    std::string Want;
    base::Error Shared;
  } cases[] = {
      {"carrying every credential", base_transition, [](auto&) {}, "", {}},
      {"adding a paired device",
       base_transition,
       [&](auto& r) { Insert(r, joiner(kIssuancePairing, authority_, &D("dev-a"))); },
       "",
       {}},
      {"adding a device issued by recovery", base_transition,
       [&](auto& r) { Insert(r, joiner(kIssuanceRecovery, authority_, nullptr)); },
       kU + "operational authority addition requires pairing", securewire::ErrUntrustedRoster},
      {"adding a paired device issued under the new state", base_transition,
       [&](auto& r) { Insert(r, joiner(kIssuancePairing, new_state, &D("dev-a"))); },
       kU + "paired credential was not issued by previous authority",
       securewire::ErrUntrustedRoster},
      {"replaced keys skipping an epoch", base_transition,
       [&](auto& r) {
         DeviceCertificateV1& c = Cred(r, "dev-c");
         // The new epoch is part of the possession record, so proof, approval and issuance are
         // made again. What remains wrong is the jump to 4, which is not the epoch after the one
         // dev-c holds.
         c.Certificate.KeyEpoch = 4;
         Reissue(c, "dev-c#2", AB(), &D("dev-b"), &rekey_.Hash);
       },
       kU + "recovery/rotation key epoch mismatch", securewire::ErrUntrustedRoster},
      {"a new authority in neither roster",
       transition_of({D("dev-a").Authority(), D("dev-d").Authority(), f.Authority()}, issued),
       [](auto&) {}, kU + "new authority lacks previous-roster or recovery lineage",
       securewire::ErrUntrustedRoster},
      {"transition issued before its signers' credentials began",
       transition_of({D("dev-a").Authority(), D("dev-d").Authority()},
                     genesis_.Manifest.Manifest.IssuedAtUnix - 200),
       [](auto&) {}, kBadSig, securewire::ErrInvalidSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RosterManifestV1 next = next_of(c.Transition);
    c.Change(next);
    // The new authorities sign, not the old pair. Two signers are enough even in the case that
    // names three authorities, because transition_of sets the threshold to 2.
    SignRoster(next, {&D("dev-a"), &D("dev-d")});
    const auto got =
        VerifyAtomicAuthorityRosterTransition(clock_, rekey_, c.Transition, std::nullopt, next);
    ExpectOutcome(got, c.Want, c.Shared);
    // A refusal holds no state to look at. On acceptance the result must carry the new authority
    // state, since that is what the following step is checked under.
    if (got) {
      EXPECT_EQ(got->Authority.StateHash, next.Manifest.AuthorityStateHash);
    }
  }
}

TEST(RosterSize, TwoHundredFiftyFiveCredentialsAndNoMore) {
  constexpr int64_t kNow = 1'800'000'000;
  base::FakeClock clock(base::Time::Unix(kNow, 0));
  const TestChain full = MakeTestChain(255, kNow);
  // Checks the generated chain itself first: its authority state must equal the one that verifying
  // its anchor gives, or the results below would say little about size.
  EXPECT_EQ(Must(VerifyTrustAnchor(full.RootPublic, full.Anchor)), full.Authority);
  const VerifiedRoster genesis = Must(VerifyGenesis(clock, full.Authority, full.Genesis));
  EXPECT_EQ(genesis.Hash, full.GenesisHash);
  EXPECT_TRUE(VerifyTransition(clock, genesis, genesis.Authority, full.Renewal).has_value());

  // One credential over the limit. The size check shares its message with the ordering check, so
  // "invalid device order" is expected here although the order is not what is at fault.
  const TestChain over = MakeTestChain(256, kNow);
  ExpectOutcome(VerifyGenesis(clock, over.Authority, over.Genesis), kU + "invalid device order",
                securewire::ErrUntrustedRoster);
}

TEST(RosterInternals, ActiveRosterAuthority) {
  constexpr int64_t kNow = 1'800'000'000;
  const TestChain chain = MakeTestChain(3, kNow);
  const auto devices = Items(chain.Genesis.Manifest.Devices);
  const DeviceKeyID authority_id = chain.Devices[0].SigningKeyID;
  const int64_t begins = devices[0].Certificate.NotBeforeUnix;
  const int64_t ends = devices[0].Certificate.NotAfterUnix;
  // Activity includes the first second and excludes the last: "begins" and ends - 1 are accepted,
  // while begins - 1 and "ends" are refused below.
  EXPECT_TRUE(ActiveRosterAuthority(devices, begins, chain.Authority, authority_id).has_value());
  EXPECT_TRUE(ActiveRosterAuthority(devices, ends - 1, chain.Authority, authority_id).has_value());
  for (const int64_t t : {begins - 1, ends}) {
    const auto got = ActiveRosterAuthority(devices, t, chain.Authority, authority_id);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), kU + "authority has no active roster credential");
  }
  // The time is one at which the lookup above succeeds, so the refusal is about the key: it
  // belongs to a device of the chain that is not among the authorities. The message differs from
  // that for an authority without an active credential.
  const auto stranger =
      ActiveRosterAuthority(devices, begins, chain.Authority, chain.Devices[2].SigningKeyID);
  ASSERT_FALSE(stranger.has_value());
  EXPECT_EQ(stranger.error().Message(), kU + "signer is not an authority");
  EXPECT_TRUE(base::Is(stranger.error(), securewire::ErrUntrustedRoster));
}

}  // namespace
}  // namespace torvelin::identity
