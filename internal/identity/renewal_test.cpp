/*
 * Tests the two ways of making a next roster without new devices: freshness renewal by a threshold
 * of authorities, and credential renewal by a sole authority. The builder tests compare records
 * byte for byte with the output of a separate builder run at the same time. The others build a
 * chain in memory, verify its genesis into a VerifiedRoster, prepare a proposal from it, and feed
 * that proposal through signing and finalizing. Failures are checked by message text and by error
 * value, so both are fixed by these tests. Time comes from a fake clock set in the test.
 */
#include "internal/identity/renewal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/identity/builder_oracle_test_util.h"
#include "internal/identity/chain_test_util.h"
#include "internal/identity/codec.h"
#include "internal/identity/roster.h"
#include "internal/securewire/errors.h"

namespace torvelin::identity {
namespace {

// Chains, clocks and builder arguments below derive from this one time, so the expected end times
// can be written as plain offsets.
constexpr int64_t kNow = kBuilderNow;
// The messages are spelled out rather than read from the error constants, so that rewording a
// constant shows up as a test failure.
const std::string kInvalid = "identity: invalid roster freshness renewal";
const std::string kCredential = "identity: credential renewal required before roster renewal";
const std::string kUnavailable = "identity: active roster authority unavailable";
const std::string kBadSig = "security: invalid signature";

// Unwraps a result. A failure is recorded without stopping the test, and a default T is returned,
// so T must be default constructible. Checks that follow may then fail as a consequence, and the
// first message is the one to read.
template <class T>
T Must(base::Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? std::move(*r) : T{};
}

base::Time At(int64_t unix) { return base::Time::Unix(unix, 0); }

// Comparing encodings rather than records also pins the wire format, which is what the builder's
// fields hold.
template <class T>
std::vector<uint8_t> Bytes(const T& record) {
  return Must(Encode(record));
}

// Rebuilds an endorsement from the builder's output: the key ID comes from the device, the
// signature from its "endorsement." field. The copy is not bounds-checked, so the field must not
// be longer than the signature. A missing field makes at() throw.
RosterFreshnessEndorsementV1 EndorsementOf(const BuiltRenewal& b, const std::string& device) {
  RosterFreshnessEndorsementV1 e;
  e.SignerKeyID = b.Device(device).SigningKeyID;
  const auto& sig = b.Fields.at("endorsement." + device);
  std::copy(sig.begin(), sig.end(), e.Signature.begin());
  return e;
}

// The builder renews its genesis roster (issued an hour before now, valid for a day, credentials
// valid far longer) at now: our proposal, round digest, endorsements and signed roster are its
// bytes, whatever order the endorsements come in.
TEST(FreshnessRenewalTest, TheBuildersRenewal) {
  const BuiltRenewal b = RunRenewalBuilder("renewal --now " + std::to_string(kNow));
  // Stops here when the builder gave no proposal, before the lookups below throw for a missing
  // field and hide the cause.
  ASSERT_TRUE(b.Fields.contains("proposal"));
  base::FakeClock clock(At(kNow));
  const VerifiedRoster current = b.Verified(clock);

  const RosterManifestUnsignedV1 proposal = Must(PrepareFreshnessRenewal(current, At(kNow)));
  EXPECT_EQ(Must(CanonicalRosterBytes(proposal)), b.Fields.at("proposal"));
  // Issued at T, renewed at T + 3,600 with credentials valid for longer: T + 90,000.
  EXPECT_EQ(proposal.NotAfterUnix, current.Manifest.Manifest.IssuedAtUnix + 90'000);
  const Bytes32 round = Must(FreshnessEndorsementRoundDigest(current));
  EXPECT_EQ(std::vector<uint8_t>(round.begin(), round.end()), b.Fields.at("round_digest"));

  // Ed25519 signing is deterministic: the same key and message give the same 64 bytes. That is why
  // a signature made here can be compared for equality with the builder's instead of merely being
  // verified.
  for (const char* device : {"dev-a", "dev-b"}) {
    const RosterFreshnessEndorsementV1 own = Must(SignFreshnessRenewal(
        b.Device(device).Signing.Span(), current, proposal, b.Device(device).SigningKeyID));
    EXPECT_EQ(own, EndorsementOf(b, device)) << device;
  }
  // Both orders must give one roster and one hash. Otherwise two devices that collected the same
  // endorsements in a different order would hold different rosters, and the next link could match
  // just one of them.
  const std::vector<std::vector<std::string>> orders = {{"dev-a", "dev-b"}, {"dev-b", "dev-a"}};
  for (const auto& order : orders) {
    std::vector<RosterFreshnessEndorsementV1> list;
    for (const std::string& d : order) list.push_back(EndorsementOf(b, d));
    const FinalizedRenewal done = Must(FinalizeFreshnessRenewal(clock, list, current, proposal));
    EXPECT_EQ(Bytes(done.Signed), b.Fields.at("roster.renewed"));
    EXPECT_EQ(std::vector<uint8_t>(done.Verified.Hash.begin(), done.Verified.Hash.end()),
              b.Fields.at("roster_hash.renewed"));
  }
}

// The proposal's window, on the test chain's genesis (issued at T, valid to T + 86,400) with one
// credential changed and issued again.
TEST(FreshnessRenewalTest, ProposalWindows) {
  // Times are offsets from the genesis issue time. A case with Want set expects that failure, and
  // its WantNotAfter is not looked at.
  struct Case {
    std::string Name;
    int64_t At = 3600;          // after T
    int64_t CredentialEnd = 0;  // after T; 0 leaves the year's validity
    int64_t WantNotAfter = 0;   // after T
    std::string Want;
  };
  // The end is the earlier of renewal time plus 86,400 and the earliest credential end. Renewed at
  // 3,600 that is 90,000, but a credential ending at 88,000 cuts it to 88,000. One ending at
  // 86,400 leaves no time beyond the current roster's end, so the renewal is refused.
  const Case cases[] = {
      {.Name = "a year's credentials", .WantNotAfter = 90'000},
      {.Name = "a credential ending at T + 88,000",
       .CredentialEnd = 88'000,
       .WantNotAfter = 88'000},
      {.Name = "a credential ending with the roster", .CredentialEnd = 86'400, .Want = kCredential},
      {.Name = "at the current issue time", .At = 0, .Want = kInvalid},
      {.Name = "before the current issue time", .At = -1, .Want = kInvalid},
      // A lapsed roster is renewed from the renewal time on (see renewal.h).
      {.Name = "at the current end", .At = 86'400, .WantNotAfter = 86'400 + 86'400},
      {.Name = "two days after", .At = 2 * 86'400, .WantNotAfter = 3 * 86'400},
      {.Name = "after a credential ended",
       .At = 88'001,
       .CredentialEnd = 88'000,
       .Want = kCredential},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestChain chain = MakeTestChain(3, kNow);
    const int64_t t0 = chain.Genesis.Manifest.IssuedAtUnix;
    // The edit breaks two layers of signatures, and they are restored from the inside out: first
    // the credential, then the roster that contains it. The access set hash needs no update,
    // because validity times are not part of it.
    if (c.CredentialEnd != 0) {
      DeviceCertificateV1& cred = (*chain.Genesis.Manifest.Devices)[2];
      cred.Certificate.NotAfterUnix = t0 + c.CredentialEnd;
      IssueCredential(cred, {&chain.Devices[0], &chain.Devices[1]});
      SignRoster(chain.Genesis, {&chain.Devices[0], &chain.Devices[1]});
    }
    // Ten seconds past the renewal time, so neither the genesis nor the renewal is issued in the
    // clock's future, even in the case that starts one second before T.
    base::FakeClock clock(At(t0 + c.At + 10));
    const VerifiedRoster current = Must(VerifyGenesis(clock, chain.Authority, chain.Genesis));
    auto got = PrepareFreshnessRenewal(current, At(t0 + c.At));
    ExpectOutcome(
        got, c.Want,
        c.Want == kCredential ? ErrCredentialRenewalRequired : ErrInvalidFreshnessRenewal);
    if (!got) continue;
    EXPECT_EQ(got->NotAfterUnix, t0 + c.WantNotAfter);
    EXPECT_EQ(got->Epoch, 2u);
    EXPECT_EQ(got->PreviousHash, current.Hash);
    // Every finished renewal verifies as a transition, lapsed ones included.
    std::vector<RosterFreshnessEndorsementV1> list;
    // Two endorsements from the authorities that signed the genesis are enough to finish the
    // renewal.
    for (size_t i : {0, 1}) {
      list.push_back(Must(SignFreshnessRenewal(chain.Devices[i].Signing.Span(), current, *got,
                                               chain.Devices[i].SigningKeyID)));
    }
    EXPECT_TRUE(FinalizeFreshnessRenewal(clock, list, current, *got));
  }
  // The remaining refusals do not depend on the window, so an unedited chain serves: a zero time,
  // and a stored hash with one bit flipped that no longer matches the roster it belongs to.
  base::FakeClock clock(At(kNow));
  TestChain chain = MakeTestChain(3, kNow);
  const VerifiedRoster current = Must(VerifyGenesis(clock, chain.Authority, chain.Genesis));
  ExpectOutcome(PrepareFreshnessRenewal(current, base::Time()), kInvalid,
                ErrInvalidFreshnessRenewal);
  VerifiedRoster wrong_hash = current;
  wrong_hash.Hash[0] ^= 1;
  ExpectOutcome(PrepareFreshnessRenewal(wrong_hash, At(kNow)), kInvalid,
                ErrInvalidFreshnessRenewal);
  ExpectOutcome(FreshnessEndorsementRoundDigest(wrong_hash), kInvalid, ErrInvalidFreshnessRenewal);
}

// Every rule of a proposal, each broken once on a good proposal.
TEST(FreshnessRenewalTest, ProposalRules) {
  base::FakeClock clock(At(kNow));
  TestChain chain = MakeTestChain(3, kNow);
  const VerifiedRoster current = Must(VerifyGenesis(clock, chain.Authority, chain.Genesis));
  const RosterManifestUnsignedV1 good = Must(PrepareFreshnessRenewal(current, At(kNow)));
  // The unedited proposal has to pass first, or the failures below would prove nothing about the
  // edited field.
  ASSERT_FALSE(ValidateFreshnessProposal(current, good));
  using Edit = std::function<void(RosterManifestUnsignedV1&)>;
  // Some edits sit right on a limit: 86,401 seconds is one more than a day, and ending together
  // with the current roster does not count as ending later. Moving a credential's start back by a
  // second still covers the new window, so just the comparison of the devices can catch it.
  const std::pair<std::string, Edit> cases[] = {
      {"version", [](auto& p) { p.Version = 2; }},
      {"scope", [](auto& p) { p.ScopeID = "other"; }},
      {"epoch", [](auto& p) { p.Epoch += 1; }},
      {"link", [](auto& p) { p.PreviousHash[0] ^= 1; }},
      {"anchor", [](auto& p) { p.TrustAnchorHash[0] ^= 1; }},
      {"authority", [](auto& p) { p.AuthorityEpoch += 1; }},
      {"access generation", [](auto& p) { p.AccessGeneration += 1; }},
      {"access set", [](auto& p) { p.AccessSetHash[0] ^= 1; }},
      {"envelope", [](auto& p) { p.MinEnvelopeVersion = 3; }},
      {"issued with the current",
       [&](auto& p) { p.IssuedAtUnix = chain.Genesis.Manifest.IssuedAtUnix; }},
      {"ending with the current",
       [&](auto& p) { p.NotAfterUnix = chain.Genesis.Manifest.NotAfterUnix; }},
      {"longer than a day", [](auto& p) { p.NotAfterUnix = p.IssuedAtUnix + 86'401; }},
      {"a device dropped", [](auto& p) { p.Devices->pop_back(); }},
      {"a device's time", [](auto& p) { (*p.Devices)[0].Certificate.NotBeforeUnix -= 1; }},
      {"devices absent", [](auto& p) { p.Devices.reset(); }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    // Starting again from the good proposal keeps the cases independent, with one broken field in
    // each.
    RosterManifestUnsignedV1 p = good;
    edit(p);
    EXPECT_EQ(ValidateFreshnessProposal(current, p), ErrInvalidFreshnessRenewal);
    // Signing must refuse a bad proposal with the same error, even for a proper authority with its
    // own key, so that no endorsement of it comes to exist.
    ExpectOutcome(SignFreshnessRenewal(chain.Devices[0].Signing.Span(), current, p,
                                       chain.Devices[0].SigningKeyID),
                  kInvalid, ErrInvalidFreshnessRenewal);
  }
}

// Who may endorse, and which sets of endorsements finish a renewal: three authorities of which
// two must sign, and one device that is no authority.
TEST(FreshnessRenewalTest, Endorsements) {
  base::FakeClock clock(At(kNow));
  // Devices 0 to 2 are the authorities, and device 3 holds a credential without being one.
  TestChain chain = MakeTestChain(4, kNow, 2, 3);
  const VerifiedRoster current = Must(VerifyGenesis(clock, chain.Authority, chain.Genesis));
  const RosterManifestUnsignedV1 proposal = Must(PrepareFreshnessRenewal(current, At(kNow)));
  auto sign = [&](size_t i) {
    return SignFreshnessRenewal(chain.Devices[i].Signing.Span(), current, proposal,
                                chain.Devices[i].SigningKeyID);
  };
  const RosterFreshnessEndorsementV1 a = Must(sign(0)), b = Must(sign(1)), c = Must(sign(2));

  // Signing: a device that is no authority, a key of another authority, a seed alone.
  ExpectOutcome(sign(3), kUnavailable, ErrActiveRosterAuthorityUnavailable);
  // The key is whole and belongs to an authority, but not to the one named by the key ID.
  ExpectOutcome(SignFreshnessRenewal(chain.Devices[0].Signing.Span(), current, proposal,
                                     chain.Devices[1].SigningKeyID),
                kUnavailable, ErrActiveRosterAuthorityUnavailable);
  ExpectOutcome(SignFreshnessRenewal(chain.Devices[0].Signing.Span().first(32), current, proposal,
                                     chain.Devices[0].SigningKeyID),
                kUnavailable, ErrActiveRosterAuthorityUnavailable);

  // The signer stays a proper authority, so this case fails on the signature alone.
  RosterFreshnessEndorsementV1 forged = a;
  forged.Signature[0] ^= 1;
  // The outsider's signature is genuine and covers the same domain and proposal. What must refuse
  // it is that its key belongs to no authority.
  RosterFreshnessEndorsementV1 outsider;
  outsider.SignerKeyID = chain.Devices[3].SigningKeyID;
  outsider.Signature = TestSign(chain.Devices[3].Signing, kDomainRosterManifest, proposal);
  struct Case {
    std::string Name;
    std::vector<RosterFreshnessEndorsementV1> List;
    bool Ok;
  };
  // A duplicate is refused, not dropped: a, b, a contains two distinct signers, which would meet
  // the threshold of two. Likewise one bad endorsement spoils the list instead of being skipped.
  const Case cases[] = {
      {"two of three", {c, a}, true},
      {"all three in any order", {b, c, a}, true},
      {"fewer than the threshold", {b}, false},
      {"a duplicate beside a threshold", {a, b, a}, false},
      {"more than there are authorities", {a, b, c, a}, false},
      {"a forged signature", {forged, b}, false},
      {"a device that is no authority", {a, outsider}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    auto got = FinalizeFreshnessRenewal(clock, k.List, current, proposal);
    if (!k.Ok) {
      ExpectOutcome(got, kBadSig, securewire::ErrInvalidSignature);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // Endorsements beyond the threshold are kept: three go in and three signers come out, sorted
    // whatever order they were passed in.
    const auto& ids = *got->Signed.SignerKeyIDs;
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(ids.size(), k.List.size());
  }
}

// The sole authority renews credentials that end within the window with the same keys: the
// builder's credential renewal of a chain whose credentials end in 29 days.
TEST(CredentialRenewalTest, TheBuildersSoleAuthorityRenewal) {
  // A minute after the chain's time, so that the next roster is issued later than the current one.
  const int64_t at = kNow + 60;
  const BuiltRenewal b =
      RunRenewalBuilder("sole --now " + std::to_string(kNow) + " --at " + std::to_string(at));
  ASSERT_TRUE(b.Fields.contains("roster.renewed"));
  base::FakeClock clock(At(at));
  const VerifiedRoster current = b.Verified(clock);
  const TestDevice& a = b.Device("dev-a");
  // Thirty days against credentials that end in 29, so they are due and the loop below can expect
  // a new end on each.
  const base::Duration window = std::chrono::hours(24 * 30);

  const FinalizedRenewal done = Must(RenewCredentialsAsSoleAuthority(
      clock, a.Signing.Span(), a.SigningKeyID, current, At(at), window));
  EXPECT_EQ(Bytes(done.Signed), b.Fields.at("roster.renewed"));
  const auto before = Items(current.Manifest.Manifest.Devices);
  const auto after = Items(done.Signed.Manifest.Devices);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_TRUE(SameCredentialKeys(before[i].Certificate, after[i].Certificate));
    EXPECT_EQ(after[i].Certificate.NotAfterUnix, at + kMaxCredentialValiditySeconds);
  }
  // New validity times leave the access set as it was, so its generation must stay too. A
  // transition that moved it would be refused.
  EXPECT_EQ(done.Signed.Manifest.AccessSetHash, current.Manifest.Manifest.AccessSetHash);
  EXPECT_EQ(done.Signed.Manifest.AccessGeneration, current.Manifest.Manifest.AccessGeneration);

  // Nothing due within a window of a day; a device that is not the authority; a scope of two
  // authorities.
  ExpectOutcome(RenewCredentialsAsSoleAuthority(clock, a.Signing.Span(), a.SigningKeyID, current,
                                                At(at), std::chrono::hours(24)),
                kInvalid, ErrInvalidFreshnessRenewal);
  const TestDevice& c = b.Device("dev-c");
  ExpectOutcome(RenewCredentialsAsSoleAuthority(clock, c.Signing.Span(), c.SigningKeyID, current,
                                                At(at), window),
                kUnavailable, ErrActiveRosterAuthorityUnavailable);
  // The window of 400 days is longer than the credentials' year, so they are due, and the refusal
  // can come from the second authority rather than from having nothing to renew.
  TestChain two = MakeTestChain(3, kNow);
  base::FakeClock now(At(kNow));
  const VerifiedRoster shared = Must(VerifyGenesis(now, two.Authority, two.Genesis));
  ExpectOutcome(RenewCredentialsAsSoleAuthority(now, two.Devices[0].Signing.Span(),
                                                two.Devices[0].SigningKeyID, shared, At(kNow),
                                                std::chrono::hours(24 * 400)),
                kUnavailable, ErrActiveRosterAuthorityUnavailable);
}

}  // namespace
}  // namespace torvelin::identity
