/*
 * Builds the roster that follows the current one, one epoch later, in two ways. In the first, a
 * proposal with a new validity window but the same devices is prepared, endorsed by authorities
 * one by one, and finalised once enough signatures are gathered; every stage runs the same
 * validation, so a proposal received from elsewhere meets the same rules as a local one. In the
 * second, a sole authority reissues credentials that are near their end and signs the new roster
 * itself. Both ways link to the current roster by its recomputed hash and finish with
 * VerifyTransition.
 */
#include "internal/identity/renewal.h"

#include <algorithm>
#include <limits>

#include "internal/base/hash.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/secret.h"
#include "internal/identity/checks_internal.h"
#include "internal/identity/roster.h"
#include "internal/identity/roster_internal.h"
#include "internal/securewire/errors.h"

namespace torvelin::identity {

namespace {

// A roster at this epoch can have no successor: adding 1 would wrap to 0.
constexpr uint64_t kLastEpoch = std::numeric_limits<uint64_t>::max();

base::Error Invalid() { return ErrInvalidFreshnessRenewal; }

// Whether current's hash is the digest of its signed roster.
bool HashRecomputes(const VerifiedRoster& current) {
  // A roster that cannot be hashed counts as a mismatch.
  const auto hash = HashRoster(current.Manifest);
  return hash && *hash == current.Hash;
}

// b - a for a <= b, in unsigned arithmetic (no overflow at either end of int64).
uint64_t Span(int64_t a, int64_t b) { return static_cast<uint64_t>(b) - static_cast<uint64_t>(a); }

// The authority under key_id when the key is whole (its seed derives all 64 bytes) and is that
// authority's, and the authority holds a credential in current active at t.
base::Result<RosterAuthorityV1> SigningAuthority(std::span<const uint8_t> signing_private,
                                                 const VerifiedRoster& current, int64_t t,
                                                 const DeviceKeyID& key_id) {
  auto authority =
      ActiveRosterAuthority(Items(current.Manifest.Manifest.Devices), t, current.Authority, key_id);
  if (!authority || signing_private.size() != crypto::kEd25519PrivateKeyBytes ||
      !crypto::Ed25519KeyConsistent(signing_private)) {
    return std::unexpected(ErrActiveRosterAuthorityUnavailable);
  }
  // The second half of the 64-byte key is its public key. The size check above must come first,
  // since subspan needs those bytes to exist.
  const std::span<const uint8_t> public_half = signing_private.subspan(32, 32);
  // The ID must also be the SHA-256 of the key, so an authority entry whose ID and key disagree is
  // refused.
  if (!std::ranges::equal(public_half, authority->SigningPublicKey) ||
      base::Sha256Sum(public_half) != authority->SigningKeyID) {
    return std::unexpected(ErrActiveRosterAuthorityUnavailable);
  }
  return authority;
}

// The signature of body by the key under domain.
template <class Body>
base::Result<Bytes64> SignBody(std::span<const uint8_t> signing_private, std::string_view domain,
                               const Body& body) {
  // The domain is part of what is signed, so a signature made for a credential does not serve as
  // one for a roster.
  TV_ASSIGN_OR_RETURN(const std::vector<uint8_t> message, SigningPreimage(domain, body));
  auto signature = crypto::Ed25519Sign(signing_private, message);
  if (!signature) return std::unexpected(ErrActiveRosterAuthorityUnavailable);
  Bytes64 out = *signature;
  crypto::Wipe(*signature);
  return out;
}

// The window of a next roster issued at t: a day, cut to the earliest credential's end.
int64_t NextNotAfter(const RosterManifestUnsignedV1& next, int64_t t) {
  // With t = 1,000 a day gives 87,400; a credential that ends at 50,000 cuts the result to 50,000.
  int64_t not_after = t + kMaxRosterValiditySeconds;
  for (const DeviceCertificateV1& d : Items(next.Devices)) {
    not_after = std::min(not_after, d.Certificate.NotAfterUnix);
  }
  return not_after;
}

}  // namespace

// Returns an empty error when p may follow current. ErrCredentialRenewalRequired is kept for the
// last check, where the proposal is otherwise in order but a credential does not cover its window,
// so a caller can tell that case from a malformed proposal.
base::Error ValidateFreshnessProposal(const VerifiedRoster& current,
                                      const RosterManifestUnsignedV1& p) {
  const RosterManifestUnsignedV1& c = current.Manifest.Manifest;
  // PreviousHash is compared with current.Hash below, which means something only if that hash
  // really belongs to current's contents.
  if (!HashRecomputes(current)) return Invalid();
  if (c.Epoch == kLastEpoch || p.Version != c.Version || p.ScopeType != c.ScopeType ||
      p.ScopeID != c.ScopeID) {
    return Invalid();
  }
  // The last epoch was refused above, so this addition cannot wrap. After epoch 7 only epoch 8 is
  // accepted.
  if (p.Epoch != c.Epoch + 1 || p.PreviousHash != current.Hash) return Invalid();
  if (p.TrustAnchorHash != c.TrustAnchorHash || p.AuthorityStateHash != c.AuthorityStateHash ||
      p.AuthorityEpoch != c.AuthorityEpoch || p.AccessGeneration != c.AccessGeneration ||
      p.AccessSetHash != c.AccessSetHash || p.MinEnvelopeVersion != c.MinEnvelopeVersion) {
    return Invalid();
  }
  // The window: after current's issue, ending later than current and at most a day after its own
  // issue. It may begin after current has lapsed (see the header).
  if (!(c.IssuedAtUnix < p.IssuedAtUnix && c.NotAfterUnix < p.NotAfterUnix &&
        p.IssuedAtUnix < p.NotAfterUnix &&
        Span(p.IssuedAtUnix, p.NotAfterUnix) <= uint64_t{kMaxRosterValiditySeconds})) {
    // If current runs from 1,000 to 87,400, a proposal from 50,000 to 136,400 passes. One that
    // ends at 87,400 gains nothing, and one that ends at 136,401 is a second too long.
    return Invalid();
  }
  // Comparing encodings covers every encoded field of the device list, signatures included, so a
  // freshness renewal cannot slip in a changed credential.
  TV_ASSIGN_OR_RETURN_ERR(const std::vector<uint8_t> current_devices, Encode(c.Devices));
  const auto proposal_devices = Encode(p.Devices);
  if (!proposal_devices || *proposal_devices != current_devices) return Invalid();
  // Recomputed from the proposal's contents, so that a copied AccessSetHash field alone is not
  // enough.
  const auto access = AccessSetHash(p);
  if (!access || *access != c.AccessSetHash || *access != p.AccessSetHash) return Invalid();
  for (const DeviceCertificateV1& d : Items(p.Devices)) {
    // Each credential must cover the whole window. One that ends at 87,400 allows a window that
    // ends at 87,400, but not at 87,401.
    if (d.Certificate.NotBeforeUnix > p.IssuedAtUnix ||
        d.Certificate.NotAfterUnix < p.NotAfterUnix) {
      return ErrCredentialRenewalRequired;
    }
  }
  return {};
}

// Drafts the proposal from a copy of current, moving on only the epoch, the previous hash and the
// window. It ends with the validation that signers also run, so a draft they would refuse on those
// rules is not returned.
base::Result<RosterManifestUnsignedV1> PrepareFreshnessRenewal(const VerifiedRoster& current,
                                                               base::Time now) {
  const RosterManifestUnsignedV1& c = current.Manifest.Manifest;
  if (now.IsZero()) return std::unexpected(Invalid());
  const int64_t t = now.UnixSeconds();
  if (t <= c.IssuedAtUnix || c.Epoch == kLastEpoch || !HashRecomputes(current)) {
    return std::unexpected(Invalid());
  }
  RosterManifestUnsignedV1 p = c;  // the record holds its lists by value: a deep copy
  p.Epoch = c.Epoch + 1;
  p.PreviousHash = current.Hash;
  p.IssuedAtUnix = t;
  // A credential is already over at its NotAfterUnix second. With this loop passed, each end lies
  // after t, so the window computed next is not empty.
  for (const DeviceCertificateV1& d : Items(p.Devices)) {
    if (t < d.Certificate.NotBeforeUnix || t >= d.Certificate.NotAfterUnix) {
      return std::unexpected(ErrCredentialRenewalRequired);
    }
  }
  p.NotAfterUnix = NextNotAfter(p, t);
  // A credential's end may already limit the current roster. If both stop at 80,000, a new window
  // would stop there too, so the credential has to be reissued first.
  if (p.NotAfterUnix <= c.NotAfterUnix) return std::unexpected(ErrCredentialRenewalRequired);
  const auto access = AccessSetHash(p);
  if (!access || *access != c.AccessSetHash) return std::unexpected(Invalid());
  p.AccessSetHash = *access;
  TV_TRY(ValidateFreshnessProposal(current, p));
  return p;
}

// Depends on current's hash alone, so devices that hold the same roster get the same digest,
// whatever proposal they have seen.
base::Result<Bytes32> FreshnessEndorsementRoundDigest(const VerifiedRoster& current) {
  if (!Nonzero32(current.Hash) || !HashRecomputes(current)) return std::unexpected(Invalid());
  return Digest(kDomainFreshnessEndorsementRound, current.Hash);
}

// Validates the proposal before the key is used. The signer must be active at the proposal's issue
// time, not at the moment of signing, which is the same instant FinalizeFreshnessRenewal tests.
base::Result<RosterFreshnessEndorsementV1> SignFreshnessRenewal(
    std::span<const uint8_t> signing_private, const VerifiedRoster& current,
    const RosterManifestUnsignedV1& proposal, const DeviceKeyID& signing_key_id) {
  TV_TRY(ValidateFreshnessProposal(current, proposal));
  TV_ASSIGN_OR_RETURN(
      const RosterAuthorityV1 authority,
      SigningAuthority(signing_private, current, proposal.IssuedAtUnix, signing_key_id));
  (void)authority;
  TV_ASSIGN_OR_RETURN(const Bytes64 signature,
                      SignBody(signing_private, kDomainRosterManifest, proposal));
  return RosterFreshnessEndorsementV1{.SignerKeyID = signing_key_id, .Signature = signature};
}

// All or nothing: with a threshold of 2 and three endorsements, one bad signature refuses the
// whole set even though two are good.
base::Result<FinalizedRenewal> FinalizeFreshnessRenewal(
    base::Clock& clock, const std::vector<RosterFreshnessEndorsementV1>& endorsements,
    const VerifiedRoster& current, const RosterManifestUnsignedV1& proposal) {
  TV_TRY(ValidateFreshnessProposal(current, proposal));
  const VerifiedAuthorityState& authority = current.Authority;
  if (endorsements.size() < authority.Threshold ||
      endorsements.size() > authority.Authorities.size()) {
    return std::unexpected(securewire::ErrInvalidSignature);
  }
  std::vector<RosterFreshnessEndorsementV1> sorted = endorsements;
  // Sorting puts equal signer IDs side by side for the duplicate check below, and makes the result
  // independent of the order in which endorsements arrived.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.SignerKeyID < b.SignerKeyID; });
  const auto message = SigningPreimage(kDomainRosterManifest, proposal);
  if (!message) return std::unexpected(message.error());
  FinalizedRenewal out;
  out.Signed.Manifest = proposal;
  out.Signed.SignerKeyIDs.emplace();
  out.Signed.Signatures.emplace();
  const auto devices = Items(current.Manifest.Manifest.Devices);
  for (size_t i = 0; i < sorted.size(); ++i) {
    const RosterFreshnessEndorsementV1& e = sorted[i];
    // Without this check, one authority's endorsement given twice would count twice towards the
    // threshold.
    if (i > 0 && sorted[i - 1].SignerKeyID == e.SignerKeyID) {
      return std::unexpected(securewire::ErrInvalidSignature);
    }
    const auto signer =
        ActiveRosterAuthority(devices, proposal.IssuedAtUnix, authority, e.SignerKeyID);
    // VerifyMessageSig returns an error, so a true value here means that the signature failed.
    if (!signer || VerifyMessageSig(signer->SigningPublicKey, *message, e.Signature)) {
      return std::unexpected(securewire::ErrInvalidSignature);
    }
    // The two lists are filled together: the signature at an index belongs to the signer ID at the
    // same index.
    out.Signed.SignerKeyIDs->push_back(e.SignerKeyID);
    out.Signed.Signatures->push_back(e.Signature);
  }
  TV_ASSIGN_OR_RETURN(out.Verified,
                      VerifyTransition(clock, current, current.Authority, out.Signed));
  // Checks the manifest that verification handed back, not the one passed in.
  TV_TRY(ValidateFreshnessProposal(current, out.Verified.Manifest.Manifest));
  return out;
}

// Reissues the credentials that are due and signs the new roster in one call.
// ValidateFreshnessProposal is not used here, because it demands an unchanged device list.
base::Result<FinalizedRenewal> RenewCredentialsAsSoleAuthority(
    base::Clock& clock, std::span<const uint8_t> signing_private, const DeviceKeyID& signing_key_id,
    const VerifiedRoster& current, base::Time now, base::Duration window) {
  const RosterManifestUnsignedV1& c = current.Manifest.Manifest;
  const VerifiedAuthorityState& authority = current.Authority;
  if (now.IsZero() || c.Epoch == kLastEpoch || !HashRecomputes(current)) {
    return std::unexpected(Invalid());
  }
  const int64_t t = now.UnixSeconds();
  if (t <= c.IssuedAtUnix) return std::unexpected(Invalid());
  // One signature is enough only when the threshold is 1, and this path has no means of collecting
  // more.
  if (authority.Threshold != 1 || authority.Authorities.size() != 1) {
    return std::unexpected(ErrActiveRosterAuthorityUnavailable);
  }
  // The signer needs a credential active at t, so this must be called before the sole authority's
  // own credential lapses.
  TV_ASSIGN_OR_RETURN(const RosterAuthorityV1 signer,
                      SigningAuthority(signing_private, current, t, signing_key_id));
  (void)signer;

  const int64_t window_seconds = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  RosterManifestUnsignedV1 next = c;
  next.Epoch = c.Epoch + 1;
  next.PreviousHash = current.Hash;
  next.IssuedAtUnix = t;
  // The loop below dereferences the optional list, so it must be present.
  if (!next.Devices) return std::unexpected(Invalid());
  bool renewed = false;
  for (DeviceCertificateV1& d : *next.Devices) {
    DeviceCertificateUnsignedV1& cert = d.Certificate;
    // With an end of 100,000 and a window of 10,000, the credential is left alone until t reaches
    // 90,000. One that has already expired is reissued too.
    if (t < cert.NotAfterUnix - window_seconds) continue;
    // The same keys, key epoch and proofs (the access set stays as it is), valid from now for the
    // longest a credential may be, issued by the authority state now in force.
    cert.NotBeforeUnix = t;
    cert.NotAfterUnix = t + kMaxCredentialValiditySeconds;
    cert.IssuedUnderAuthorityEpoch = authority.AuthorityEpoch;
    cert.IssuingAuthorityStateHash = authority.StateHash;
    // The signature covers the new dates and issuer state, so it must come after those
    // assignments.
    TV_ASSIGN_OR_RETURN(const Bytes64 issuance,
                        SignBody(signing_private, kDomainDeviceCredential, cert));
    // Replaces the earlier issuers and signatures, which were made over the old contents.
    d.IssuerKeyIDs = std::vector<DeviceKeyID>{signing_key_id};
    d.IssuanceSignatures = std::vector<Bytes64>{issuance};
    renewed = true;
  }
  // With nothing due, the call is refused instead of producing a roster that is merely fresher.
  if (!renewed) return std::unexpected(Invalid());
  // Also covers the credentials skipped above, which may not have begun yet at t.
  for (const DeviceCertificateV1& d : Items(next.Devices)) {
    if (t < d.Certificate.NotBeforeUnix || t >= d.Certificate.NotAfterUnix) {
      return std::unexpected(ErrCredentialRenewalRequired);
    }
  }
  // Must follow the reissue: in the example above, the old end would leave a window of at most
  // 10,000 seconds.
  next.NotAfterUnix = NextNotAfter(next, t);
  TV_ASSIGN_OR_RETURN(const Bytes32 access, AccessSetHash(next));
  // A reissue may not alter who has access, so the recomputed hash has to equal current's.
  if (access != c.AccessSetHash) return std::unexpected(Invalid());
  FinalizedRenewal out;
  out.Signed.Manifest = std::move(next);
  // Signs the manifest in its final place, as next has been moved from and must not be read again.
  TV_ASSIGN_OR_RETURN(const Bytes64 signature,
                      SignBody(signing_private, kDomainRosterManifest, out.Signed.Manifest));
  out.Signed.SignerKeyIDs = std::vector<DeviceKeyID>{signing_key_id};
  out.Signed.Signatures = std::vector<Bytes64>{signature};
  TV_ASSIGN_OR_RETURN(out.Verified,
                      VerifyTransition(clock, current, current.Authority, out.Signed));
  return out;
}

}  // namespace torvelin::identity
