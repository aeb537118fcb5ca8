/*
 * Checks statement and manifest verification, and the opening of wrapped keys, against one
 * rotation issued by the test utility, whose bytes, digests and private keys serve as the expected
 * values. The first test takes that rotation unchanged. The other tests are tables: each case
 * copies the issued objects, makes its change to the copies, signs again where the change would
 * otherwise spoil the signature, and expects one exact error or success. Instants are offsets from
 * the statement's issue time, so results don't depend on the clock.
 */
#include "internal/keyrotation/rotation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/keyrotation/issuer_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::keyrotation {
namespace {

using identity::VerifiedRoster;

// The fraction is zero, so the boundary cases land exactly on a second: one second more or less is
// the smallest step they test.
base::Time At(int64_t unix) { return base::Time::Unix(unix, 0); }

int64_t IssuedAt() { return Issued().Statement.Statement.IssuedAtUnix; }

// Gives write access to the first credential with this device ID, so a case can edit a roster copy
// in place. Only the credential changes: the roster's Hash stays as issued. The device list must
// be present, since it is dereferenced unchecked.
identity::DeviceCertificateUnsignedV1& MutableCredential(VerifiedRoster& r, const std::string& id) {
  for (auto& d : *r.Manifest.Manifest.Devices) {
    if (d.Certificate.DeviceID == id) return d.Certificate;
  }
  ADD_FAILURE() << "no credential " << id;
  // The failure is already recorded, but the function must still return a reference that outlives
  // the call, so the caller's write lands in this static dummy.
  static identity::DeviceCertificateUnsignedV1 none;
  return none;
}

TEST(KeyRotation, VerifiesAndOpensWhatTheIndependentIssuerMade) {
  const IssuedRotation& r = Issued();
  // A zero roster hash is taken to mean that no rotation was issued. Stopping here keeps the
  // optional lists and the field lookups below from being used on an empty one.
  ASSERT_FALSE(r.Next.Hash == Bytes32{}) << "no issued rotation";
  // The canonical forms are the issuer's bytes, and every digest is the one it computed.
  EXPECT_EQ(*securewire::Canonical(r.Statement), r.Fields.at("statement"));
  EXPECT_EQ(*securewire::Canonical(r.Manifest), r.Fields.at("manifest"));
  EXPECT_EQ(*RosterTransitionHash(r.Previous, r.Next), Fixed32(r.Fields, "roster_transition_hash"));
  EXPECT_EQ(*StatementHash(r.Statement), Fixed32(r.Fields, "statement_hash"));
  EXPECT_EQ(*ManifestHash(r.Manifest), Fixed32(r.Fields, "manifest_hash"));

  const AccessDifference diff = AccessDiff(r.Previous, r.Next);
  EXPECT_EQ(diff.Removed, List<std::string>({"dev-c"}));
  EXPECT_EQ(diff.Added, List<std::string>({"dev-d"}));
  EXPECT_EQ(diff.Changed, List<std::string>({"dev-e"}));
  const AccessDifference none = AccessDiff(r.Previous, r.Previous);
  EXPECT_FALSE(none.Removed || none.Added || none.Changed);

  // An Error converts to true when it holds a failure, so EXPECT_FALSE asserts acceptance. The
  // instant lies 100 s after issue, inside the statement's lifetime.
  EXPECT_FALSE(VerifyRotationStatement(At(IssuedAt() + 100), r.Previous, r.Next, r.Statement));
  EXPECT_FALSE(VerifyNamespaceKeyManifest(r.Next, r.Statement, r.Manifest));

  // Every recipient opens its own copy, and only its own.
  const auto& entries = *r.Manifest.Manifest.Wrapped;
  // Four devices of the new roster (dev-a, dev-b, dev-d, dev-e) plus the recovery recipient make
  // five. The removed dev-c gets no copy.
  ASSERT_EQ(entries.size(), 5u);
  for (const WrappedKeyEntryV2& e : entries) {
    SCOPED_TRACE(e.RecipientID);
    // The recovery private key is filed under the fixed name "recovery", a device's under its
    // recipient ID, so the lookup name has to be chosen by type.
    const std::string holder = e.RecipientType == kRecipientRecovery ? "recovery" : e.RecipientID;
    const WrapContextV2 context = WrapContextFor(r.Manifest.Manifest, e);
    auto key = UnwrapKeyV2(e.Wrapped, r.WrapPrivate.at(holder), context);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_TRUE(std::equal(key->begin(), key->end(), r.Key.begin()));
    // Picks a key that is sure to belong to someone else: dev-b's for dev-a's entry, dev-a's for
    // the rest, recovery included. The context stays right, so only the private key is at fault.
    const std::string other = holder == "dev-a" ? "dev-b" : "dev-a";
    EXPECT_EQ(UnwrapKeyV2(e.Wrapped, r.WrapPrivate.at(other), context).error(),
              ErrWrapAuthenticationFailed);
  }
}

// The private key stays the right one throughout. The first eight cases alter the context and the
// other six the sealed copy, and all must end in the same error, whether the fault lies in a
// length, a public key or the authentication.
TEST(KeyRotation, UnwrapFailsForAnyChangeOfTheContextOrTheSealedKey) {
  const IssuedRotation& r = Issued();
  ASSERT_TRUE(r.Manifest.Manifest.Wrapped.has_value());
  const WrappedKeyEntryV2& entry = r.Manifest.Manifest.Wrapped->front();  // dev-a's
  const Bytes32& private_key = r.WrapPrivate.at(entry.RecipientID);
  const WrapContextV2 good = WrapContextFor(r.Manifest.Manifest, entry);
  // The unchanged inputs must open first. Otherwise every case below would pass for a reason that
  // has nothing to do with its change.
  ASSERT_TRUE(UnwrapKeyV2(entry.Wrapped, private_key, good));

  struct Case {
    const char* Name;
    std::function<void(WrapContextV2&, NamespaceWrappedKeyV2&)> Change;
  };
  const Case cases[] = {
      {"namespace", [](auto& c, auto&) { c.NamespaceID.back() ^= 1; }},
      {"key version", [](auto& c, auto&) { ++c.KeyVersion; }},
      {"statement hash", [](auto& c, auto&) { c.StatementHash[0] ^= 1; }},
      {"recipient type", [](auto& c, auto&) { c.RecipientType = "recovery"; }},
      {"recipient id", [](auto& c, auto&) { c.RecipientID = "dev-b"; }},
      {"wrap key id", [](auto& c, auto&) { c.RecipientWrapKeyID[31] ^= 1; }},
      {"access generation", [](auto& c, auto&) { ++c.AccessGeneration; }},
      {"access set hash", [](auto& c, auto&) { c.AccessSetHash[5] ^= 1; }},
      {"ephemeral key", [](auto&, auto& w) { w.EphemeralPublic[3] ^= 1; }},
      {"small-order ephemeral key", [](auto&, auto& w) { w.EphemeralPublic = Bytes32{}; }},
      {"nonce", [](auto&, auto& w) { w.Nonce[0] ^= 1; }},
      {"ciphertext", [](auto&, auto& w) { w.Ciphertext[40] ^= 1; }},
      {"short ciphertext", [](auto&, auto& w) { w.Ciphertext.pop_back(); }},
      {"long ciphertext", [](auto&, auto& w) { w.Ciphertext.push_back(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both copies are made anew for each case, so changes don't pile up and the shared issued
    // rotation stays intact.
    WrapContextV2 context = good;
    NamespaceWrappedKeyV2 wrapped = entry.Wrapped;
    c.Change(context, wrapped);
    auto key = UnwrapKeyV2(wrapped, private_key, context);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), ErrWrapAuthenticationFailed);
  }
}

// One changed statement (signed again by dev-a and dev-b unless the case signs it itself) or
// changed rosters, judged at an instant.
struct StatementCase {
  const char* Name;
  // Edits any of the four inputs in place. It runs before any new signing, and now arrives as 100
  // s after issue unless the case overwrites it.
  std::function<void(SignedRotationStatementV1&, VerifiedRoster& previous, VerifiedRoster& next,
                     int64_t& now)>
      Change;
  // True has dev-a and dev-b sign the changed body, so that its signatures are good and the
  // expected result comes from the content. False keeps the signatures as the case left them.
  bool Resign;
  base::Error Want;
};

TEST(KeyRotation, StatementChecksInOrder) {
  const IssuedRotation& r = Issued();
  ASSERT_FALSE(r.Next.Hash == Bytes32{}) << "no issued rotation";
  // dev-a and dev-b are the two authorities of the previous roster. dev-d is only in the next one,
  // so its signature is genuine yet carries no authority here.
  const auto& a = r.Signer("dev-a");
  const auto& b = r.Signer("dev-b");
  const auto& d = r.Signer("dev-d");
  // A default-constructed Error is success, so one comparison serves accepted and refused cases
  // alike.
  const base::Error kOK;
  const int64_t issued = IssuedAt();
  using S = SignedRotationStatementV1;
  using V = VerifiedRoster;
  // The time cases pin two inclusive limits: the instant may lie up to 300 s before the issue time
  // (299 and 300 pass, 301 fails), and may equal the expiry but not pass it by a second. The count
  // cases leave two signers as the only valid number, with one below the threshold and three above
  // the number of authorities. With three, dev-d is no authority either, yet the count error is
  // expected, so the count is judged before the signers.
  const StatementCase cases[] = {
      {"as issued", [](S&, V&, V&, int64_t&) {}, false, kOK},
      {"previous version 0",
       [](S& s, V&, V&, int64_t&) {
         // The new version is moved along to 1 so that the step of one still holds. What must be
         // refused is 0 as the previous version.
         s.Statement.PreviousVersion = 0;
         s.Statement.NewVersion = 1;
       },
       true, ErrStatementMetadataMismatch},
      {"new version skips one", [](S& s, V&, V&, int64_t&) { s.Statement.NewVersion = 3; }, true,
       ErrStatementMetadataMismatch},
      {"previous version 2^63-1",
       [](S& s, V&, V&, int64_t&) {
         // Again the step of one holds, so the refusal has to come from the upper bound: a new
         // version of 2^63 is past the largest allowed.
         s.Statement.PreviousVersion = kMaxKeyVersion;
         s.Statement.NewVersion = kMaxKeyVersion + 1;
       },
       true, ErrStatementMetadataMismatch},
      {"added list with an extra device",
       [](S& s, V&, V&, int64_t&) { s.Statement.AddedDeviceIDs->push_back("dev-z"); }, true,
       ErrStatementMetadataMismatch},
      {"removed list missing its device",
       [](S& s, V&, V&, int64_t&) { s.Statement.RemovedDeviceIDs = std::nullopt; }, true,
       ErrStatementMetadataMismatch},
      {"changed list empty instead of absent",
       [](S& s, V&, V&, int64_t&) { s.Statement.ChangedDeviceIDs.emplace(); }, true,
       ErrStatementMetadataMismatch},
      {"device lists out of order",
       [](S& s, V&, V&, int64_t&) {
         s.Statement.ChangedDeviceIDs = std::vector<std::string>{"dev-e", "dev-a"};
       },
       true, ErrStatementMetadataMismatch},
      {"a key-epoch-only change counts as changed",
       [](S& s, V&, V& next, int64_t&) {
         // Only the epoch number moves while both keys stay the same, and dev-b must still count
         // as changed. It joins dev-e, which the issued rotation already changed, and goes first
         // because the list ascends bytewise.
         ++MutableCredential(next, "dev-b").KeyEpoch;
         s.Statement.ChangedDeviceIDs = std::vector<std::string>{"dev-b", "dev-e"};
       },
       true, kOK},
      {"roster transition hash",
       [](S& s, V&, V&, int64_t&) { s.Statement.RosterTransitionHash[0] ^= 1; }, true,
       ErrStatementMetadataMismatch},
      {"access generation not previous + 1",
       [](S& s, V&, V& next, int64_t&) {
         // Roster and statement are both set to 3 so that they agree with each other. That leaves
         // the step from the previous roster's generation as the fault.
         next.Manifest.Manifest.AccessGeneration = 3;
         s.Statement.NewAccessGeneration = 3;
       },
       true, ErrStatementMetadataMismatch},
      {"issued 299 s after the instant", [issued](S&, V&, V&, int64_t& now) { now = issued - 299; },
       false, kOK},
      {"issued 300 s after the instant", [issued](S&, V&, V&, int64_t& now) { now = issued - 300; },
       false, kOK},
      {"issued 301 s after the instant", [issued](S&, V&, V&, int64_t& now) { now = issued - 301; },
       false, ErrStatementMetadataMismatch},
      {"expiring at the instant",
       [](S& s, V&, V&, int64_t& now) { now = s.Statement.ExpiresAtUnix; }, false, kOK},
      {"expired a second before the instant",
       [](S& s, V&, V&, int64_t& now) { now = s.Statement.ExpiresAtUnix + 1; }, false,
       ErrStatementMetadataMismatch},
      {"expiring when issued",
       [](S& s, V&, V&, int64_t&) { s.Statement.ExpiresAtUnix = s.Statement.IssuedAtUnix; }, true,
       ErrStatementMetadataMismatch},
      {"zero nonce", [](S& s, V&, V&, int64_t&) { s.Statement.Nonce = Bytes32{}; }, true,
       ErrStatementMetadataMismatch},
      {"one signer below the threshold", [&a](S& s, V&, V&, int64_t&) { ResignStatement(s, {&a}); },
       false, ErrInsufficientRotationSignatures},
      {"more signers than previous authorities",
       [&a, &b, &d](S& s, V&, V&, int64_t&) { ResignStatement(s, {&a, &b, &d}); }, false,
       ErrInsufficientRotationSignatures},
      {"a signature missing", [](S& s, V&, V&, int64_t&) { s.Signatures->pop_back(); }, false,
       ErrInsufficientRotationSignatures},
      {"signers descending",
       [](S& s, V&, V&, int64_t&) {
         // Key IDs and signatures are swapped together, so each signature still matches its signer
         // and only the order is wrong.
         std::swap((*s.SignerKeyIDs)[0], (*s.SignerKeyIDs)[1]);
         std::swap((*s.Signatures)[0], (*s.Signatures)[1]);
       },
       false, ErrNoncanonicalRotationSigners},
      {"one authority twice",
       [](S& s, V&, V&, int64_t&) {
         (*s.SignerKeyIDs)[1] = (*s.SignerKeyIDs)[0];
         (*s.Signatures)[1] = (*s.Signatures)[0];
       },
       false, ErrNoncanonicalRotationSigners},
      {"a device of the next roster that is no previous authority",
       [&a, &d](S& s, V&, V&, int64_t&) { ResignStatement(s, {&a, &d}); }, false,
       ErrInvalidRotationSignature},
      {"signer's credential ends at the issue time",
       [](S& s, V& previous, V&, int64_t&) {
         // Validity is half-open, not-before <= instant < not-after, so a credential that ends at
         // the issue time no longer covers it. The roster's Hash is untouched, which lets the
         // statement get as far as the signature check.
         MutableCredential(previous, "dev-a").NotAfterUnix = s.Statement.IssuedAtUnix;
       },
       false, ErrInvalidRotationSignature},
      {"signer's credential starts at the issue time",
       [](S& s, V& previous, V&, int64_t&) {
         // The other end of the window is inclusive: starting exactly at the issue time is early
         // enough.
         MutableCredential(previous, "dev-a").NotBeforeUnix = s.Statement.IssuedAtUnix;
       },
       false, kOK},
      {"a damaged signature", [](S& s, V&, V&, int64_t&) { (*s.Signatures)[1][7] ^= 1; }, false,
       ErrInvalidRotationSignature},
      {"a body changed after signing", [](S& s, V&, V&, int64_t&) { ++s.Statement.ExpiresAtUnix; },
       false, ErrInvalidRotationSignature},
      {"rosters of two scopes",
       [](S&, V&, V& next, int64_t&) { next.Manifest.Manifest.ScopeID = "other"; }, false,
       ErrInvalidRosterTransition},
      {"next epoch not previous + 1",
       [](S&, V&, V& next, int64_t&) { next.Manifest.Manifest.Epoch = 3; }, false,
       ErrInvalidRosterTransition},
  };
  for (const StatementCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SignedRotationStatementV1 s = r.Statement;
    VerifiedRoster previous = r.Previous;
    VerifiedRoster next = r.Next;
    int64_t now = issued + 100;
    c.Change(s, previous, next, now);
    // Signing has to follow the change, since the signatures cover the body. Signing first would
    // turn the metadata cases into signature failures, or hide them behind one.
    if (c.Resign) ResignStatement(s, {&a, &b});
    EXPECT_EQ(VerifyRotationStatement(At(now), previous, next, s), c.Want);
  }
}

// Roster and statement stay as issued, and only the manifest varies. The table runs from metadata
// through the leader and its signature to the recipients, and a recipient fault is reported only
// for a manifest whose leader signature holds.
TEST(KeyRotation, ManifestChecksInOrder) {
  const IssuedRotation& r = Issued();
  ASSERT_TRUE(r.Manifest.Manifest.Wrapped.has_value());
  const auto& leader = r.Signer("dev-a");
  const auto& other = r.Signer("dev-b");
  using M = SignedNamespaceKeyManifestV1;
  struct Case {
    const char* Name;
    std::function<void(M&)> Change;
    // True signs with dev-a's key whatever leader the manifest now names. In the two
    // inactive-leader cases the leader error is therefore expected, not a signature error.
    bool Resign;
    base::Error Want;
  };
  // Indexes follow the issued recipient order: 0 dev-a, 1 dev-b, 2 dev-d, 3 dev-e, 4 recovery. The
  // list is dereferenced unchecked, which the assertion at the top of the test allows.
  const auto entry = [](M& m, size_t i) -> WrappedKeyEntryV2& { return (*m.Manifest.Wrapped)[i]; };
  // The number of entries is judged before their content: four or six entries against five
  // recipients give ErrIncompleteManifestRecipients, even when the sixth names a removed device.
  // Swapping one recipient for another keeps five and gives ErrInvalidManifestRecipientSet. The
  // short ciphertext is refused by its length alone, as no private key is at hand here.
  const Case cases[] = {
      {"as issued", [](M&) {}, false, {}},
      {"key version", [](M& m) { ++m.Manifest.KeyVersion; }, true, ErrManifestMetadataMismatch},
      {"statement hash", [](M& m) { m.Manifest.StatementHash[9] ^= 1; }, true,
       ErrManifestMetadataMismatch},
      {"issued roster hash", [](M& m) { m.Manifest.IssuedRosterHash[0] ^= 1; }, true,
       ErrManifestMetadataMismatch},
      {"leader removed from the roster", [](M& m) { m.Manifest.LeaderDeviceID = "dev-c"; }, true,
       ErrManifestLeaderNotActive},
      {"leader with another device's key",
       [&other](M& m) { m.Manifest.LeaderSigningKeyID = other.SigningKeyID; }, true,
       ErrManifestLeaderNotActive},
      {"leader signature", [](M& m) { m.Signature[0] ^= 1; }, false,
       ErrInvalidManifestLeaderSignature},
      {"signed by another device", [&other](M& m) { ResignManifest(m, other); }, false,
       ErrInvalidManifestLeaderSignature},
      {"entries out of recipient order", [&entry](M& m) { std::swap(entry(m, 0), entry(m, 1)); },
       true, ErrInvalidManifestRecipientSet},
      {"recovery entry missing", [](M& m) { m.Manifest.Wrapped->pop_back(); }, true,
       ErrIncompleteManifestRecipients},
      {"an extra entry for a removed device",
       [&entry](M& m) {
         WrappedKeyEntryV2 extra = entry(m, 0);
         extra.RecipientID = "dev-c";
         // Index 2 lies between dev-b and dev-d, so dev-c is in its sorted place and the surplus
         // entry is not also an ordering fault.
         m.Manifest.Wrapped->insert(m.Manifest.Wrapped->begin() + 2, extra);
       },
       true, ErrIncompleteManifestRecipients},
      {"a removed device instead of a current one",
       [&entry](M& m) { entry(m, 1).RecipientID = "dev-c"; }, true, ErrInvalidManifestRecipientSet},
      {"a device entry twice", [&entry](M& m) { entry(m, 1) = entry(m, 0); }, true,
       ErrInvalidManifestRecipientSet},
      {"wrong wrap key id", [&entry](M& m) { entry(m, 2).RecipientWrapKeyID[0] ^= 1; }, true,
       ErrInvalidManifestRecipientSet},
      {"recovery entry typed as a device", [&entry](M& m) { entry(m, 4).RecipientType = "device"; },
       true, ErrInvalidManifestRecipientSet},
      {"short ciphertext", [&entry](M& m) { entry(m, 3).Wrapped.Ciphertext.resize(47); }, true,
       ErrInvalidManifestRecipientSet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    M m = r.Manifest;
    c.Change(m);
    if (c.Resign) ResignManifest(m, leader);
    EXPECT_EQ(VerifyNamespaceKeyManifest(r.Next, r.Statement, m), c.Want);
  }
}

}  // namespace
}  // namespace torvelin::keyrotation
