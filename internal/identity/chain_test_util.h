#pragma once
// Test support (tests, benchmarks and fuzz seeds; never the program): device keys derived from
// labels, signing of trust-chain records made or changed by a test, and a complete account chain
// of any number of devices.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/hash.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/x25519.h"
#include "internal/identity/chain_store_internal.h"
#include "internal/identity/checks_internal.h"
#include "internal/identity/codec.h"
#include "internal/identity/records.h"
#include "internal/identity/roster.h"
#include "internal/identity/roster_internal.h"

namespace torvelin::identity {

// Stops a test helper on a failure that only a broken fixture can cause.
template <class T>
T TestMust(base::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::abort();
  }
  return std::move(*r);
}

struct TestDevice {
  std::string ID;
  crypto::Ed25519PrivateKey Signing;
  Bytes32 SigningPublicKey{};
  DeviceKeyID SigningKeyID{};
  Bytes32 WrapPublicKey{};
  Bytes32 WrapKeyID{};

  RosterAuthorityV1 Authority() const {
    return {.DeviceID = ID, .SigningKeyID = SigningKeyID, .SigningPublicKey = SigningPublicKey};
  }
};

// A device whose signing key grows from seed; its wrap key (when wrap_seed is given) is the X25519
// key of the clamped wrap seed.
inline TestDevice TestDeviceFromSeeds(std::string id, std::span<const uint8_t, 32> seed,
                                      const Bytes32* wrap_seed = nullptr) {
  TestDevice d;
  d.ID = std::move(id);
  d.Signing = TestMust(crypto::Ed25519KeyFromSeed(seed), "ed25519 key");
  d.SigningPublicKey = crypto::Ed25519PublicHalf(d.Signing.Span());
  d.SigningKeyID = base::Sha256Sum(d.SigningPublicKey);
  if (wrap_seed != nullptr) {
    Bytes32 scalar = *wrap_seed;
    crypto::ClampX25519(scalar);
    d.WrapPublicKey = TestMust(crypto::X25519Base(scalar), "x25519 key");
    d.WrapKeyID = base::Sha256Sum(d.WrapPublicKey);
  }
  return d;
}

// A device with both keys derived from label.
inline TestDevice MakeTestDevice(std::string id, std::string_view label) {
  const Bytes32 seed = base::Sha256Sum("signing:" + std::string(label));
  const Bytes32 wrap = base::Sha256Sum("wrap:" + std::string(label));
  return TestDeviceFromSeeds(std::move(id), seed, &wrap);
}

template <class Body>
Bytes64 TestSign(const crypto::Ed25519PrivateKey& key, std::string_view domain, const Body& body) {
  const auto message = TestMust(SigningPreimage(domain, body), "signing preimage");
  return TestMust(crypto::Ed25519Sign(key, message), "ed25519 sign");
}

// Signatures of body by signers, in ascending key ID order.
template <class Body>
void TestThresholdSign(std::vector<const TestDevice*> signers, std::string_view domain,
                       const Body& body, List<DeviceKeyID>* ids, List<Bytes64>* signatures) {
  std::sort(signers.begin(), signers.end(), [](const TestDevice* a, const TestDevice* b) {
    return a->SigningKeyID < b->SigningKeyID;
  });
  ids->emplace();
  signatures->emplace();
  for (const TestDevice* s : signers) {
    (*ids)->push_back(s->SigningKeyID);
    (*signatures)->push_back(TestSign(s->Signing, domain, body));
  }
}

inline void ProvePossession(DeviceCertificateUnsignedV1& c, const crypto::Ed25519PrivateKey& key) {
  c.CandidateProof = TestSign(key, kDomainDevicePossession, DevicePossessionPreimage(c));
}

inline void ApprovePairing(DeviceCertificateUnsignedV1& c, const TestDevice& approver,
                           const RosterHash& approver_roster) {
  c.ApproverDeviceID = approver.ID;
  c.ApproverSigningKeyID = approver.SigningKeyID;
  c.ApproverProof = TestSign(approver.Signing, kDomainPairingApproval,
                             PairingApprovalPreimage{.Possession = DevicePossessionPreimage(c),
                                                     .PreviousRosterHash = approver_roster});
}

inline void IssueCredential(DeviceCertificateV1& c, const std::vector<const TestDevice*>& issuers) {
  TestThresholdSign(issuers, kDomainDeviceCredential, c.Certificate, &c.IssuerKeyIDs,
                    &c.IssuanceSignatures);
}

// Sorts nothing: recomputes the access-set hash (when it can be computed) and signs.
inline void SignRoster(RosterManifestV1& r, const std::vector<const TestDevice*>& signers) {
  if (auto h = AccessSetHash(r.Manifest)) r.Manifest.AccessSetHash = *h;
  TestThresholdSign(signers, kDomainRosterManifest, r.Manifest, &r.SignerKeyIDs, &r.Signatures);
}

// The body of a transition from previous to authorities (sorted here by key ID) with a threshold,
// under mode, issued at issued_at; its nonce grows from mode.
inline AuthorityTransitionUnsignedV1 TestTransitionBody(const VerifiedAuthorityState& previous,
                                                        std::vector<RosterAuthorityV1> authorities,
                                                        uint16_t threshold, std::string_view mode,
                                                        int64_t issued_at) {
  std::sort(authorities.begin(), authorities.end(),
            [](const auto& a, const auto& b) { return a.SigningKeyID < b.SigningKeyID; });
  return AuthorityTransitionUnsignedV1{.Version = 1,
                                       .AccountID = previous.Anchor.Anchor.AccountID,
                                       .TrustAnchorHash = previous.AnchorHash,
                                       .PreviousStateHash = previous.StateHash,
                                       .PreviousAuthorityEpoch = previous.AuthorityEpoch,
                                       .NewAuthorityEpoch = previous.AuthorityEpoch + 1,
                                       .NewAuthorities = std::move(authorities),
                                       .NewThreshold = threshold,
                                       .AuthorizationMode = std::string(mode),
                                       .IssuedAtUnix = issued_at,
                                       .Nonce = base::Sha256Sum("nonce:" + std::string(mode))};
}

// A credential of device with a year's validity from not_before, its possession proof, and the
// issuers' signatures; paired when approver is given.
struct TestCredentialSpec {
  std::string AccountID;
  uint64_t KeyEpoch = 1;
  int64_t NotBeforeUnix = 0;
  std::string IssuanceMode = std::string(kIssuanceRecovery);
  uint64_t AuthorityEpoch = 1;
  Bytes32 IssuingStateHash{};
  Bytes32 ContextHash{};
  const TestDevice* Approver = nullptr;
  RosterHash ApproverRoster{};
};

inline DeviceCertificateV1 MakeTestCredential(const TestDevice& d, const TestCredentialSpec& spec,
                                              const std::vector<const TestDevice*>& issuers) {
  DeviceCertificateV1 cred;
  DeviceCertificateUnsignedV1& c = cred.Certificate;
  c.Version = 1;
  c.AccountID = spec.AccountID;
  c.UserID = "user-1";
  c.DeviceID = d.ID;
  c.KeyEpoch = spec.KeyEpoch;
  c.SigningKeyID = d.SigningKeyID;
  c.SigningPublicKey = d.SigningPublicKey;
  c.WrapKeyID = d.WrapKeyID;
  c.WrapPublicKey = d.WrapPublicKey;
  c.EnvelopeVersions = std::vector<uint16_t>{2, 3};
  c.NotBeforeUnix = spec.NotBeforeUnix;
  c.NotAfterUnix = spec.NotBeforeUnix + kMaxCredentialValiditySeconds;
  c.IssuanceMode = spec.IssuanceMode;
  c.IssuedUnderAuthorityEpoch = spec.AuthorityEpoch;
  c.JoinNonce = base::Sha256Sum("join:" + d.ID);
  c.EnrollmentContextHash = spec.ContextHash;
  c.IssuingAuthorityStateHash = spec.IssuingStateHash;
  ProvePossession(c, d.Signing);
  if (spec.Approver != nullptr) ApprovePairing(c, *spec.Approver, spec.ApproverRoster);
  IssueCredential(cred, issuers);
  return cred;
}

// An account whose first two devices (of at least two; or the number of authorities given) are
// its authorities (threshold 2, or the threshold given): the anchor, a genesis roster of every
// device issued 5,000 s before now, and its freshness renewal issued 1,000 s before now.
struct TestChain {
  crypto::Ed25519PrivateKey Root;
  Bytes32 RootPublic{};
  std::vector<TestDevice> Devices;
  AccountTrustAnchorV1 Anchor;
  VerifiedAuthorityState Authority;
  RosterManifestV1 Genesis;
  RosterHash GenesisHash{};
  RosterManifestV1 Renewal;
};

inline constexpr std::string_view kTestAccount = "acct-test";
inline constexpr std::string_view kTestScope = "scope-test";

// The same chain over the devices given (their keys as they are, e.g. a real device's).
inline TestChain MakeTestChainOf(std::vector<TestDevice> devices, int64_t now,
                                 uint16_t threshold = 2, size_t authority_count = 2) {
  if (devices.size() < 2 || authority_count < 1 || authority_count > devices.size()) {
    std::fprintf(stderr, "MakeTestChain: at least two devices and one authority among them\n");
    std::abort();
  }
  TestChain chain;
  chain.Root = TestMust(crypto::Ed25519KeyFromSeed(base::Sha256Sum("test-root")), "root key");
  chain.RootPublic = crypto::Ed25519PublicHalf(chain.Root.Span());
  chain.Devices = std::move(devices);
  std::vector<const TestDevice*> authorities;
  for (size_t i = 0; i < authority_count; ++i) authorities.push_back(&chain.Devices[i]);
  std::sort(authorities.begin(), authorities.end(), [](const TestDevice* a, const TestDevice* b) {
    return a->SigningKeyID < b->SigningKeyID;
  });

  AccountTrustAnchorUnsignedV1& a = chain.Anchor.Anchor;
  a.Version = 1;
  a.ServiceOrigin = "https://relay.example.test";
  a.AccountID = kTestAccount;
  a.PersonalScopeID = kTestScope;
  a.RecoveryKDFProfileID = kRecoveryKDFProfileID;
  a.RecoveryRootPublicKey = chain.RootPublic;
  a.RecoveryWrapPublicKey = MakeTestDevice("recovery", "recovery-wrap").WrapPublicKey;
  a.RecoveryWrapKeyID = base::Sha256Sum(a.RecoveryWrapPublicKey);
  a.AuthorityEpoch = 1;
  a.Authorities.emplace();
  for (const TestDevice* d : authorities) a.Authorities->push_back(d->Authority());
  a.AuthorityThreshold = threshold;
  chain.Anchor.RecoverySignature = TestSign(chain.Root, kDomainTrustAnchor, a);
  chain.Authority.AnchorHash = TestMust(Digest(kDomainTrustAnchorHash, chain.Anchor), "anchor");
  chain.Authority.StateHash =
      TestMust(Digest(kDomainAuthorityStateGenesis, chain.Authority.AnchorHash, a.AuthorityEpoch,
                      a.Authorities, a.AuthorityThreshold),
               "genesis state");
  chain.Authority.Anchor = chain.Anchor;
  chain.Authority.AuthorityEpoch = 1;
  chain.Authority.Authorities = MapAuthorities(a.Authorities);
  chain.Authority.Threshold = threshold;

  RosterManifestUnsignedV1& g = chain.Genesis.Manifest;
  g.Version = 1;
  g.ScopeType = kScopeAccount;
  g.ScopeID = kTestScope;
  g.Epoch = 1;
  g.TrustAnchorHash = chain.Authority.AnchorHash;
  g.AuthorityStateHash = chain.Authority.StateHash;
  g.AuthorityEpoch = 1;
  g.AccessGeneration = 1;
  g.IssuedAtUnix = now - 5000;
  g.NotAfterUnix = g.IssuedAtUnix + kMaxRosterValiditySeconds;
  g.MinEnvelopeVersion = 2;
  g.Devices.emplace();
  const TestCredentialSpec spec{.AccountID = std::string(kTestAccount),
                                .NotBeforeUnix = g.IssuedAtUnix - 100,
                                .IssuingStateHash = chain.Authority.StateHash,
                                .ContextHash = chain.Authority.AnchorHash};
  for (const TestDevice& d : chain.Devices) {
    g.Devices->push_back(MakeTestCredential(d, spec, authorities));
  }
  SignRoster(chain.Genesis, authorities);
  chain.GenesisHash = TestMust(HashRoster(chain.Genesis), "genesis hash");

  chain.Renewal = chain.Genesis;
  RosterManifestUnsignedV1& r = chain.Renewal.Manifest;
  r.Epoch = 2;
  r.PreviousHash = chain.GenesisHash;
  r.IssuedAtUnix = now - 1000;
  r.NotAfterUnix = r.IssuedAtUnix + kMaxRosterValiditySeconds;
  SignRoster(chain.Renewal, authorities);
  return chain;
}

inline TestChain MakeTestChain(size_t device_count, int64_t now, uint16_t threshold = 2,
                               size_t authority_count = 2) {
  std::vector<TestDevice> devices;
  for (size_t i = 0; i < device_count; ++i) {
    const std::string id = fmt::format("dev-{:03}", i);
    devices.push_back(MakeTestDevice(id, id));
  }
  return MakeTestChainOf(std::move(devices), now, threshold, authority_count);
}

// One more freshness renewal at the end of file: the genesis roster again under the next epoch,
// issued a second per step after the genesis and signed by chain's two authorities.
inline RosterHash AppendTestRenewal(ChainState& file, const TestChain& chain) {
  RosterManifestV1 r = chain.Genesis;
  const uint64_t epoch = file.Steps.size() + 1;
  r.Manifest.Epoch = epoch;
  r.Manifest.PreviousHash = TestMust(HashRoster(file.Steps.back().Roster), "previous roster");
  r.Manifest.IssuedAtUnix = chain.Genesis.Manifest.IssuedAtUnix + static_cast<int64_t>(epoch);
  r.Manifest.NotAfterUnix = r.Manifest.IssuedAtUnix + kMaxRosterValiditySeconds;
  SignRoster(r, {&chain.Devices[0], &chain.Devices[1]});
  file.Steps.push_back(RosterStep::Plain(r));
  return TestMust(HashRoster(r), "renewed roster");
}

// The chain.cbor record of chain's anchor and genesis followed by renewals up to steps rosters
// (written by benchmarks directly, as the chain store would, without its per-append checks).
inline ChainState TestChainFile(const TestChain& chain, size_t steps) {
  ChainState file;
  file.Version = 1;
  file.ExpectedRecoveryRoot = chain.RootPublic;
  file.Anchor = chain.Anchor;
  file.Steps.push_back(RosterStep::Plain(chain.Genesis));
  while (file.Steps.size() < steps) (void)AppendTestRenewal(file, chain);
  return file;
}

// An atomic recovery step after chain's genesis roster: the recovery root makes the first device
// and the new device "dev-new" the authorities (threshold 1) and enrolls the new device, whose
// credential joins the next roster (issued 500 s before now).
struct TestRecoveryStep {
  TestDevice Joiner;
  AtomicAuthorityRosterTransitionV1 Step;
};

inline TestRecoveryStep MakeTestRecoveryStep(const TestChain& chain, int64_t now) {
  TestRecoveryStep out;
  out.Joiner = MakeTestDevice("dev-new", "new");
  const TestDevice& keeper = chain.Devices[0];
  const TestDevice& joiner = out.Joiner;
  AuthorityTransitionV1& transition = out.Step.AuthorityTransition;
  AuthorityTransitionUnsignedV1& t = transition.Transition;
  t = TestTransitionBody(chain.Authority, {keeper.Authority(), joiner.Authority()}, 1,
                         kAuthorizationRecovery, now - 500);
  transition.SignerKeyIDs = std::vector{base::Sha256Sum(chain.RootPublic)};
  transition.Signatures = std::vector{TestSign(chain.Root, kDomainAuthorityRecovery, t)};
  const Bytes32 transition_hash = TestMust(AuthorityTransitionHash(transition), "transition");
  const Bytes32 state_hash =
      TestMust(Digest(kDomainAuthorityStateNext, chain.Authority.StateHash, transition_hash,
                      t.NewAuthorityEpoch, t.NewAuthorities, t.NewThreshold),
               "next state");

  RecoveryEnrollmentV1 enrollment;
  RecoveryEnrollmentUnsignedV1& e = enrollment.Enrollment;
  e.Version = 1;
  e.AccountID = kTestAccount;
  e.TrustAnchorHash = chain.Authority.AnchorHash;
  e.AuthorityTransitionHash = transition_hash;
  e.CandidateDeviceID = joiner.ID;
  e.CandidateSigningKeyID = joiner.SigningKeyID;
  e.CandidateSigningPublic = joiner.SigningPublicKey;
  e.CandidateWrapKeyID = joiner.WrapKeyID;
  e.CandidateWrapPublic = joiner.WrapPublicKey;
  e.EnvelopeVersions = std::vector<uint16_t>{2, 3};
  e.JoinNonce = base::Sha256Sum("join:" + joiner.ID);
  e.RecoveryNonce = base::Sha256Sum("recovery-nonce");
  e.NotBeforeUnix = now - 600;
  e.NotAfterUnix = e.NotBeforeUnix + kMaxCredentialValiditySeconds;
  enrollment.RecoverySignature = TestSign(chain.Root, kDomainRecoveryEnrollment, e);
  out.Step.RecoveryEnrollments = std::vector{enrollment};

  DeviceCertificateV1 cred = MakeTestCredential(
      joiner,
      {.AccountID = std::string(kTestAccount),
       .NotBeforeUnix = e.NotBeforeUnix,
       .AuthorityEpoch = 2,
       .IssuingStateHash = state_hash,
       .ContextHash = TestMust(RecoveryEnrollmentContextHash(enrollment), "enrollment context")},
      {&keeper});

  RosterManifestV1& next = out.Step.NextRoster;
  next = chain.Genesis;
  RosterManifestUnsignedV1& n = next.Manifest;
  n.Devices->push_back(std::move(cred));
  n.Epoch = 2;
  n.PreviousHash = chain.GenesisHash;
  n.AuthorityStateHash = state_hash;
  n.AuthorityEpoch = 2;
  n.AccessGeneration = 2;
  n.IssuedAtUnix = now - 500;
  n.NotAfterUnix = n.IssuedAtUnix + kMaxRosterValiditySeconds;
  SignRoster(next, {&keeper});
  return out;
}

}  // namespace torvelin::identity
