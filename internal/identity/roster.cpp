/*
 * Decides whether a signed roster is acceptable and turns it into a VerifiedRoster, the starting
 * point for checking the one after it. A genesis roster is checked against an authority state, a
 * later one against its verified predecessor, either under the same authorities or together with a
 * change of them. The entry points share ValidateRosterStructure for metadata, access set,
 * signatures and credential windows. The later rosters then need lineage checks, which ask how
 * each changed credential came about. Those rely on the device order that the structure check has
 * established, so it must run first. The first failed check ends the verification, and nothing is
 * kept between calls.
 */
#include "internal/identity/roster.h"

#include <map>
#include <set>
#include <string_view>

#include "internal/base/hash.h"
#include "internal/crypto/secret.h"
#include "internal/identity/authority.h"
#include "internal/identity/checks_internal.h"
#include "internal/identity/codec.h"
#include "internal/identity/roster_internal.h"

namespace torvelin::identity {

namespace {

// The end is exclusive: a credential from 100 to 200 is active at 100 and at 199, but not at 200.
bool ActiveAt(const DeviceCertificateUnsignedV1& c, int64_t t) {
  return c.NotBeforeUnix <= t && t < c.NotAfterUnix;
}

// Whether to - from is at most max, computed without overflow (a negative span is within it).
bool SpanWithin(int64_t from, int64_t to, int64_t max) {
  // A backwards span passes here, so callers need their own order check. RosterMetadataValid
  // compares the two times itself. For a credential the order follows from its covering a roster
  // window already known to run forwards.
  if (to < from) return true;
  // Signed subtraction could overflow when the times lie far apart, for example a large negative
  // start and a large positive end. As unsigned values the difference is exact, since to is not
  // below from here. max must not be negative, or the cast would turn it into a huge limit.
  return static_cast<uint64_t>(to) - static_cast<uint64_t>(from) <= static_cast<uint64_t>(max);
}

// Non-empty, no 0, strictly ascending.
bool SortedUniqueVersions(const List<uint16_t>& versions) {
  const auto list = Items(versions);
  if (list.empty()) return false;
  for (size_t i = 0; i < list.size(); ++i) {
    // The list 2, 3 passes, while 2, 2 and 3, 2 and 0, 2 do not. A fixed order without repeats
    // gives a set of versions one form.
    if (list[i] == 0 || (i > 0 && list[i - 1] >= list[i])) return false;
  }
  return true;
}

// Device ID, key ID and public key must match within one credential. An authority whose device has
// moved to a new signing key therefore no longer counts, although the device is still listed.
bool HoldsActiveCredential(std::span<const DeviceCertificateV1> devices,
                           const RosterAuthorityV1& authority, int64_t t) {
  for (const DeviceCertificateV1& d : devices) {
    const DeviceCertificateUnsignedV1& c = d.Certificate;
    if (c.DeviceID == authority.DeviceID && c.SigningKeyID == authority.SigningKeyID &&
        c.SigningPublicKey == authority.SigningPublicKey && ActiveAt(c, t)) {
      return true;
    }
  }
  return false;
}

// The credentials of a roster by DeviceID (unique in any roster that passed AccessProjection).
std::map<std::string_view, const DeviceCertificateV1*> ByDeviceID(
    std::span<const DeviceCertificateV1> devices) {
  // The keys are views into the credentials and the values point at them, so the map must not
  // outlive the devices. With a repeated ID, emplace would keep the first.
  std::map<std::string_view, const DeviceCertificateV1*> out;
  for (const DeviceCertificateV1& d : devices) out.emplace(d.Certificate.DeviceID, &d);
  return out;
}

// A null result means the roster has no such device, which callers treat as a new device and not
// as an error.
const DeviceCertificateV1* Find(const std::map<std::string_view, const DeviceCertificateV1*>& index,
                                std::string_view device_id) {
  const auto it = index.find(device_id);
  return it == index.end() ? nullptr : it->second;
}

bool RosterMetadataValid(base::Clock& clock, const VerifiedAuthorityState& authority,
                         const RosterManifestUnsignedV1& m) {
  if (m.Version != 1) return false;
  if (m.ScopeType != kScopeAccount && m.ScopeType != kScopeNamespace) return false;
  if (!ValidText(m.ScopeID, kMaxScopeIDBytes)) return false;
  // An account roster belongs to the one personal scope named in the trust anchor. A namespace
  // scope has no such counterpart to compare with here.
  if (m.ScopeType == kScopeAccount && m.ScopeID != authority.Anchor.Anchor.PersonalScopeID) {
    return false;
  }
  // Ties the roster to exactly this authority state by anchor, state hash and epoch, so a roster
  // made under another state fails before any signature is checked. The strict comparison of issue
  // and end time refuses an empty window and makes the span check after it meaningful.
  return m.TrustAnchorHash == authority.AnchorHash && m.AuthorityStateHash == authority.StateHash &&
         m.AuthorityEpoch == authority.AuthorityEpoch && m.MinEnvelopeVersion >= 2 &&
         FutureSane(clock, m.IssuedAtUnix) && m.IssuedAtUnix < m.NotAfterUnix &&
         SpanWithin(m.IssuedAtUnix, m.NotAfterUnix, kMaxRosterValiditySeconds);
}

// The credential must cover the roster's whole window, so that none lapses while the roster still
// stands. For a roster from 1,000 to 2,000, a credential from 900 to 2,000 fits and one ending at
// 1,999 does not. Being issued under an older authority epoch is fine, which lets credentials be
// carried over, but a later epoch than the roster's is refused.
bool CredentialWindowValid(const VerifiedAuthorityState& authority,
                           const RosterManifestUnsignedV1& roster,
                           const DeviceCertificateUnsignedV1& c) {
  return c.AccountID == authority.Anchor.Anchor.AccountID &&
         c.NotBeforeUnix <= roster.IssuedAtUnix && c.NotAfterUnix >= roster.NotAfterUnix &&
         SpanWithin(c.NotBeforeUnix, c.NotAfterUnix, kMaxCredentialValiditySeconds) &&
         c.IssuedUnderAuthorityEpoch <= roster.AuthorityEpoch &&
         SortedUniqueVersions(c.EnvelopeVersions);
}

// The fields a recovery-issued credential takes from its enrollment and the new authority state.
bool RecoveryCredentialMatches(const DeviceCertificateUnsignedV1& c,
                               const RecoveryEnrollmentUnsignedV1& e,
                               const VerifiedAuthorityState& new_state) {
  // No device approves a recovery, so the approver fields must be blank instead of holding
  // something unchecked. Keys, nonce and window must equal what the enrollment states. Device ID
  // and key epoch are left to the caller, which looks the enrollment up by device ID and checks
  // the epoch against the previous roster.
  return c.IssuanceMode == kIssuanceRecovery && c.ApproverDeviceID.empty() &&
         !Nonzero32(c.ApproverSigningKeyID) && crypto::IsAllZero(c.ApproverProof) &&
         c.IssuedUnderAuthorityEpoch == new_state.AuthorityEpoch &&
         c.IssuingAuthorityStateHash == new_state.StateHash &&
         c.SigningKeyID == e.CandidateSigningKeyID &&
         c.SigningPublicKey == e.CandidateSigningPublic && c.WrapKeyID == e.CandidateWrapKeyID &&
         c.WrapPublicKey == e.CandidateWrapPublic && c.JoinNonce == e.JoinNonce &&
         c.NotBeforeUnix == e.NotBeforeUnix && c.NotAfterUnix == e.NotAfterUnix;
}

}  // namespace

// The part of a credential that the candidate's own key signs. The validity window, approver and
// issuers are left out, so the same proof still holds when a credential is issued again with
// unchanged keys for a new period.
DevicePossession DevicePossessionPreimage(const DeviceCertificateUnsignedV1& c) {
  return DevicePossession{.IssuanceMode = c.IssuanceMode,
                          .DeviceID = c.DeviceID,
                          .KeyEpoch = c.KeyEpoch,
                          .SigningKeyID = c.SigningKeyID,
                          .SigningPublicKey = c.SigningPublicKey,
                          .WrapKeyID = c.WrapKeyID,
                          .WrapPublicKey = c.WrapPublicKey,
                          .JoinNonce = c.JoinNonce,
                          .EnrollmentContextHash = c.EnrollmentContextHash};
}

// Separates a renewal from a key replacement. Validity, issuers and envelope versions may differ
// between the two credentials and the answer is still true.
bool SameCredentialKeys(const DeviceCertificateUnsignedV1& a,
                        const DeviceCertificateUnsignedV1& b) {
  return a.DeviceID == b.DeviceID && a.KeyEpoch == b.KeyEpoch && a.SigningKeyID == b.SigningKeyID &&
         a.SigningPublicKey == b.SigningPublicKey && a.WrapKeyID == b.WrapKeyID &&
         a.WrapPublicKey == b.WrapPublicKey;
}

// A true result lets the lineage checks skip a credential altogether, proofs and issuer signatures
// included. Anything looser than full equality would let an altered credential through unchecked.
bool SameSignedCredential(const DeviceCertificateV1& a, const DeviceCertificateV1& b) {
  // The canonical encoding is a function of the value and decoding gives the value back, so two
  // credentials encode to identical bytes exactly when they are equal and encode at all.
  return a == b && Encode(a).has_value();
}

// Reduces a roster to the devices and keys that have access, checking the list on the way. Callers
// that index devices by ID depend on the strict order proved here. An empty list passes and gives
// an empty projection.
base::Result<std::vector<AccessDeviceV1>> AccessProjection(const RosterManifestUnsignedV1& body) {
  const auto devices = Items(body.Devices);
  if (devices.size() > kMaxRosterDevices) return std::unexpected(Untrusted("invalid device order"));
  for (size_t i = 1; i < devices.size(); ++i) {
    // Equal neighbours fail as well, so this one comparison proves both order and uniqueness.
    if (!(devices[i - 1].Certificate.DeviceID < devices[i].Certificate.DeviceID)) {
      return std::unexpected(Untrusted("invalid device order"));
    }
  }
  // Shared across the loop, so two devices cannot present the same signing key or the same wrap
  // key. The two kinds are tracked separately and not compared with each other.
  std::set<DeviceKeyID> signing_ids;
  std::set<Bytes32> wrap_ids;
  std::vector<AccessDeviceV1> out;
  out.reserve(devices.size());
  for (const DeviceCertificateV1& d : devices) {
    const DeviceCertificateUnsignedV1& c = d.Certificate;
    // Strictly ascending IDs are unique, so only the key IDs need a set.
    if (c.Version != 1 || !ValidText(c.DeviceID, kMaxDeviceIDBytes) || c.KeyEpoch == 0 ||
        c.SigningKeyID != base::Sha256Sum(c.SigningPublicKey) ||
        c.WrapKeyID != base::Sha256Sum(c.WrapPublicKey) ||
        !signing_ids.insert(c.SigningKeyID).second || !wrap_ids.insert(c.WrapKeyID).second) {
      return std::unexpected(Untrusted("invalid device credential"));
    }
    // Validity, proofs and issuers are dropped on purpose of the hash: two rosters that differ
    // just in those have the same access set, which is how a renewal keeps its access generation.
    out.push_back(AccessDeviceV1{.DeviceID = c.DeviceID,
                                 .KeyEpoch = c.KeyEpoch,
                                 .SigningKeyID = c.SigningKeyID,
                                 .SigningPublicKey = c.SigningPublicKey,
                                 .WrapKeyID = c.WrapKeyID,
                                 .WrapPublicKey = c.WrapPublicKey});
  }
  return out;
}

// Scope and minimum envelope version are hashed with the devices. Raising that version therefore
// changes the hash and needs a new access generation, even when the devices stay the same.
base::Result<Bytes32> AccessSetHash(const RosterManifestUnsignedV1& body) {
  TV_ASSIGN_OR_RETURN(const std::vector<AccessDeviceV1> devices, AccessProjection(body));
  return Digest(kDomainAccessSet, body.ScopeType, body.ScopeID, body.MinEnvelopeVersion, devices);
}

// The checks that genesis and later rosters share. With issuer_state_required each credential must
// also be issued by this very authority state, as in a genesis roster. Transitions pass false,
// because carried credentials may stem from an earlier state, and they check the changed ones
// through lineage instead.
base::Error ValidateRosterStructure(base::Clock& clock, const VerifiedAuthorityState& authority,
                                    const RosterManifestV1& roster, bool issuer_state_required) {
  const RosterManifestUnsignedV1& m = roster.Manifest;
  if (!RosterMetadataValid(clock, authority, m)) return Untrusted("invalid roster metadata");
  // The hash is computed from the devices rather than taken from the roster, so a roster cannot
  // claim an access set it does not have. A malformed device list also fails here, before the loop
  // below reads it.
  TV_ASSIGN_OR_RETURN_ERR(const Bytes32 access_set_hash, AccessSetHash(m));
  if (access_set_hash != m.AccessSetHash) return Mismatched("access set hash mismatch");
  // This counts signatures against the authority list alone. Whether the signers hold active
  // credentials is a separate question, which the transition functions ask afterwards.
  TV_TRY_ERR(VerifyThreshold(roster.SignerKeyIDs, roster.Signatures, authority.Threshold,
                             authority.Authorities, kDomainRosterManifest, m));
  for (const DeviceCertificateV1& d : Items(m.Devices)) {
    if (!CredentialWindowValid(authority, m, d.Certificate)) {
      return Untrusted("credential validity mismatch");
    }
    if (!issuer_state_required) continue;
    // Comparing the state hash first makes sure the threshold below is judged by the authorities
    // the credential names as its issuers.
    if (d.Certificate.IssuingAuthorityStateHash != authority.StateHash) {
      return Untrusted("credential issuer state mismatch");
    }
    TV_TRY_ERR(VerifyThreshold(d.IssuerKeyIDs, d.IssuanceSignatures, authority.Threshold,
                               authority.Authorities, kDomainDeviceCredential, d.Certificate));
  }
  return {};
}

// Being listed as an authority is not enough: the authority must also hold a credential among the
// given devices that is active at t. Which roster those devices come from is the caller's choice
// and decides whose view counts.
base::Result<RosterAuthorityV1> ActiveRosterAuthority(std::span<const DeviceCertificateV1> devices,
                                                      int64_t t,
                                                      const VerifiedAuthorityState& authority,
                                                      const DeviceKeyID& key_id) {
  const auto it = authority.Authorities.find(key_id);
  if (it == authority.Authorities.end()) {
    return std::unexpected(Untrusted("signer is not an authority"));
  }
  if (!HoldsActiveCredential(devices, it->second, t)) {
    return std::unexpected(Untrusted("authority has no active roster credential"));
  }
  return it->second;
}

// Checks a threshold in which every signer must be an active authority. One bad entry refuses the
// whole list, even if the others would reach the threshold. With three authorities and a threshold
// of two, two or three good signatures pass, and four are refused before any is verified. Failures
// share one error, so the caller does not learn which signer was at fault.
base::Error VerifyActiveRosterThresholdMessage(std::span<const DeviceCertificateV1> devices,
                                               std::span<const DeviceKeyID> signer_key_ids,
                                               std::span<const Bytes64> signatures,
                                               const VerifiedAuthorityState& authority,
                                               std::span<const uint8_t> message, int64_t t) {
  // As for VerifyThresholdMessage, a threshold of 0 is refused rather than met by no signer.
  if (authority.Threshold < 1 || signer_key_ids.size() != signatures.size() ||
      signer_key_ids.size() < authority.Threshold ||
      signer_key_ids.size() > authority.Authorities.size()) {
    return securewire::ErrInvalidSignature;
  }
  for (size_t i = 0; i < signer_key_ids.size(); ++i) {
    // Strict order means a key can count once at most, so one authority cannot fill the threshold
    // by repeating its signature.
    if (i > 0 && !(signer_key_ids[i - 1] < signer_key_ids[i])) {
      return securewire::ErrInvalidSignature;
    }
    const auto signer = ActiveRosterAuthority(devices, t, authority, signer_key_ids[i]);
    // The signer is tested first because its public key can be read only when it was found. A
    // non-empty error from the signature check counts as true.
    if (!signer || VerifyMessageSig(signer->SigningPublicKey, message, signatures[i])) {
      return securewire::ErrInvalidSignature;
    }
  }
  return {};
}

// Looks at all authorities, not just those that signed. A roster that drops an authority's device,
// or changes its signing key without a change of authority, fails here.
base::Error RequireAuthoritiesActiveInRoster(std::span<const DeviceCertificateV1> devices,
                                             int64_t t, const VerifiedAuthorityState& authority) {
  for (const auto& [key_id, a] : authority.Authorities) {
    if (!HoldsActiveCredential(devices, a, t)) {
      return Untrusted("authority has no active roster credential");
    }
  }
  return {};
}

// Checks how a paired credential came about, in three steps: the candidate holds its signing key,
// a device of the previous roster approved it, and the previous roster's authorities issued it.
// Callers use it for keys that are new to the scope, while renewed credentials with the same keys
// take a shorter path.
base::Error VerifyCertificateProofs(const DeviceCertificateV1& credential,
                                    const VerifiedRoster& previous,
                                    const VerifiedAuthorityState& authority) {
  const DeviceCertificateUnsignedV1& c = credential.Certificate;
  const DevicePossession possession = DevicePossessionPreimage(c);
  TV_TRY_ERR(VerifySig(c.SigningPublicKey, kDomainDevicePossession, possession, c.CandidateProof));
  const DeviceCertificateV1* approver = nullptr;
  for (const DeviceCertificateV1& d : Items(previous.Manifest.Manifest.Devices)) {
    // The approver must match by device ID and signing key ID together, so a key the device has
    // since replaced cannot approve.
    if (d.Certificate.DeviceID == c.ApproverDeviceID &&
        d.Certificate.SigningKeyID == c.ApproverSigningKeyID) {
      approver = &d;
      break;
    }
  }
  if (approver == nullptr) return Untrusted("approver is not active");
  // The approval covers the hash of the previous roster as well as the candidate's keys. An
  // approval given against one roster is therefore no use for joining after another.
  TV_TRY_ERR(VerifySig(
      approver->Certificate.SigningPublicKey, kDomainPairingApproval,
      PairingApprovalPreimage{.Possession = possession, .PreviousRosterHash = previous.Hash},
      c.ApproverProof));
  // The issuers are judged by the previous roster's authority below, so the state passed in has to
  // be that same one.
  if (authority.StateHash != previous.Authority.StateHash ||
      authority.AuthorityEpoch != previous.Authority.AuthorityEpoch) {
    return Untrusted("credential issuer state is not current");
  }
  return VerifyActivePreviousThreshold(previous, credential.IssuerKeyIDs,
                                       credential.IssuanceSignatures, kDomainDeviceCredential, c,
                                       c.NotBeforeUnix);
}

// Sorts the next roster's credentials into three cases. An identical one is skipped, one with the
// same keys needs a threshold of the previous authorities, and one with new keys needs the full
// pairing proofs. Devices that were removed are not visited, as their removal is covered by the
// roster's own signatures.
base::Error VerifyNewJoinProofs(const VerifiedRoster& previous, const RosterManifestV1& next,
                                const VerifiedAuthorityState& authority) {
  const auto previous_by_id = ByDeviceID(Items(previous.Manifest.Manifest.Devices));
  for (const DeviceCertificateV1& d : Items(next.Manifest.Devices)) {
    const DeviceCertificateUnsignedV1& c = d.Certificate;
    const DeviceCertificateV1* before = Find(previous_by_id, c.DeviceID);
    if (before != nullptr && SameSignedCredential(*before, d)) continue;
    if (before != nullptr && SameCredentialKeys(before->Certificate, c)) {
      // The issuers must have been active in the previous roster when the credential begins, not
      // when the new roster is issued.
      TV_TRY_ERR(VerifyActivePreviousThreshold(previous, d.IssuerKeyIDs, d.IssuanceSignatures,
                                               kDomainDeviceCredential, c, c.NotBeforeUnix));
      continue;
    }
    // A device at key epoch 3 that changes its keys must come back at 4, which rules out both
    // reusing an epoch and skipping one.
    if (before != nullptr && !NextCounter(before->Certificate.KeyEpoch, c.KeyEpoch)) {
      return Untrusted("device key replacement requires the next key epoch");
    }
    // Only the previous roster is consulted, so a device that was dropped earlier and returns
    // counts as new and starts at one again.
    if (before == nullptr && c.KeyEpoch != 1) return Untrusted("new device key epoch must be one");
    if (c.IssuanceMode != kIssuancePairing) {
      return Untrusted("non-pairing join requires atomic recovery");
    }
    TV_TRY_ERR(VerifyCertificateProofs(d, previous, authority));
  }
  return {};
}

// The counterpart of VerifyNewJoinProofs for a roster that arrives with an authority change. The
// first loop checks each changed credential by the rules of the transition's mode and collects it.
// The second then demands that each new authority was active in the previous roster or gained its
// place through one of the collected credentials.
base::Error VerifyAtomicCredentialLineage(const List<RecoveryEnrollmentV1>& enrollments,
                                          const VerifiedRoster& previous,
                                          const VerifiedAuthorityState& new_state,
                                          const AuthorityTransitionV1& transition,
                                          const RosterManifestV1& next) {
  const std::string_view mode = transition.Transition.AuthorizationMode;
  const auto next_devices = Items(next.Manifest.Devices);
  const auto previous_by_id = ByDeviceID(Items(previous.Manifest.Manifest.Devices));
  // Holds views and pointers into enrollments. The caller has already refused repeated IDs, so no
  // enrollment is lost by emplace.
  std::map<std::string_view, const RecoveryEnrollmentV1*> enrollment_by_id;
  for (const RecoveryEnrollmentV1& e : Items(enrollments)) {
    enrollment_by_id.emplace(e.Enrollment.CandidateDeviceID, &e);
  }
  std::vector<const DeviceCertificateV1*> changed;
  for (const DeviceCertificateV1& d : next_devices) {
    const DeviceCertificateUnsignedV1& c = d.Certificate;
    const DeviceCertificateV1* before = Find(previous_by_id, c.DeviceID);
    if (before != nullptr && SameSignedCredential(*before, d)) continue;
    changed.push_back(&d);
    const bool same_keys = before != nullptr && SameCredentialKeys(before->Certificate, c);
    // With the same keys the key epoch is equal too, so there is nothing to compare.
    if (!same_keys) {
      if (before != nullptr && !NextCounter(before->Certificate.KeyEpoch, c.KeyEpoch)) {
        return Untrusted("recovery/rotation key epoch mismatch");
      }
      if (before == nullptr && c.KeyEpoch != 1) {
        return Untrusted("new recovery key epoch must be one");
      }
    }
    // In a recovery each changed credential needs an enrollment, including one whose keys stayed
    // the same. Issuers are the new authorities, and their credentials are looked up in the next
    // roster, since the previous one need not contain them.
    if (mode == kAuthorizationRecovery) {
      const auto it = enrollment_by_id.find(c.DeviceID);
      if (it == enrollment_by_id.end() ||
          !RecoveryCredentialMatches(c, it->second->Enrollment, new_state)) {
        return Untrusted("recovery credential/enrollment mismatch");
      }
      TV_ASSIGN_OR_RETURN_ERR(const Bytes32 context_hash,
                              RecoveryEnrollmentContextHash(*it->second));
      // The possession proof signs the context hash, so matching that hash to this enrollment
      // keeps a proof made for one recovery from serving in another.
      if (c.EnrollmentContextHash != context_hash ||
          VerifySig(c.SigningPublicKey, kDomainDevicePossession, DevicePossessionPreimage(c),
                    c.CandidateProof)) {
        return Untrusted("invalid recovery possession proof");
      }
      TV_TRY_ERR(VerifyActiveRosterThreshold(next_devices, d.IssuerKeyIDs, d.IssuanceSignatures,
                                             new_state, kDomainDeviceCredential, c,
                                             c.NotBeforeUnix));
    } else if (mode == kAuthorizationOperational) {
      // In operational mode the outgoing authorities are the issuers, so the credential has to
      // name their state and epoch, not the new one.
      if (c.IssuedUnderAuthorityEpoch != previous.Authority.AuthorityEpoch ||
          c.IssuingAuthorityStateHash != previous.Authority.StateHash) {
        return Untrusted("paired credential was not issued by previous authority");
      }
      if (same_keys) {
        TV_TRY_ERR(VerifyActivePreviousThreshold(previous, d.IssuerKeyIDs, d.IssuanceSignatures,
                                                 kDomainDeviceCredential, c, c.NotBeforeUnix));
      } else {
        if (c.IssuanceMode != kIssuancePairing) {
          return Untrusted("operational authority addition requires pairing");
        }
        // Passing the previous authority fits the comparison above, which has already tied the
        // credential to that state.
        TV_TRY_ERR(VerifyCertificateProofs(d, previous, previous.Authority));
      }
    } else {
      return Untrusted("invalid authority transition mode");
    }
  }
  const auto previous_devices = Items(previous.Manifest.Manifest.Devices);
  // Suppose the authorities change from a and b to a and c. Authority a passes through its active
  // credential in the previous roster. c needs a changed credential with its exact keys, issued by
  // pairing in operational mode or backed by an enrollment in recovery.
  for (const auto& [key_id, a] : new_state.Authorities) {
    if (HoldsActiveCredential(previous_devices, a, next.Manifest.IssuedAtUnix)) continue;
    const DeviceCertificateV1* lineage = nullptr;
    for (const DeviceCertificateV1* d : changed) {
      const DeviceCertificateUnsignedV1& c = d->Certificate;
      if (c.DeviceID == a.DeviceID && c.SigningKeyID == a.SigningKeyID &&
          c.SigningPublicKey == a.SigningPublicKey) {
        lineage = d;
        break;
      }
    }
    // Without this step a transition could name an authority whose credential had come in by a
    // route the mode does not allow.
    const bool passes = lineage != nullptr &&
                        ((mode == kAuthorizationOperational &&
                          lineage->Certificate.IssuanceMode == kIssuancePairing) ||
                         (mode == kAuthorizationRecovery && enrollment_by_id.contains(a.DeviceID)));
    if (!passes) return Untrusted("new authority lacks previous-roster or recovery lineage");
  }
  return {};
}

// The start of a chain, with no predecessor to check against: trust rests on the authority state
// passed in. Epoch and access generation must be 1 and the previous hash zero, so a later roster
// cannot be presented as a genesis.
base::Result<VerifiedRoster> VerifyGenesis(base::Clock& clock,
                                           const VerifiedAuthorityState& authority,
                                           const RosterManifestV1& roster) {
  const RosterManifestUnsignedV1& m = roster.Manifest;
  if (m.Epoch != 1 || Nonzero32(m.PreviousHash) || m.AccessGeneration != 1) {
    return std::unexpected(Untrusted("invalid genesis roster"));
  }
  TV_TRY(ValidateRosterStructure(clock, authority, roster, /*issuer_state_required=*/true));
  TV_ASSIGN_OR_RETURN(const RosterHash hash, HashRoster(roster));
  return VerifiedRoster{.Manifest = roster, .Hash = hash, .Authority = authority};
}

// Checks an ordinary next roster under unchanged authorities, freshness renewals included. The end
// of the previous roster is not compared here. What counts is whether the authorities' credentials
// were active at the new issue time.
base::Result<VerifiedRoster> VerifyTransition(base::Clock& clock, const VerifiedRoster& previous,
                                              const VerifiedAuthorityState& authority,
                                              const RosterManifestV1& next) {
  const RosterManifestUnsignedV1& p = previous.Manifest.Manifest;
  const RosterManifestUnsignedV1& n = next.Manifest;
  // The epoch and the hash together fix one place in the chain. The minimum envelope version may
  // stay or rise, and a lower one is refused so that a roster cannot bring an old format back.
  if (!NextCounter(p.Epoch, n.Epoch) || n.PreviousHash != previous.Hash ||
      n.ScopeType != p.ScopeType || n.ScopeID != p.ScopeID ||
      n.TrustAnchorHash != p.TrustAnchorHash || n.MinEnvelopeVersion < p.MinEnvelopeVersion) {
    return std::unexpected(Untrusted("invalid roster transition"));
  }
  if (authority.StateHash != previous.Authority.StateHash) {
    return std::unexpected(Untrusted("authority change requires atomic transition"));
  }
  TV_TRY(ValidateRosterStructure(clock, authority, next, /*issuer_state_required=*/false));
  // The structure check has counted these signatures against the authority list. Here the signers
  // must also hold active credentials in the previous roster, so a device cannot gain its say
  // through the roster it is signing.
  TV_TRY(VerifyActivePreviousThreshold(previous, next.SignerKeyIDs, next.Signatures,
                                       kDomainRosterManifest, n, n.IssuedAtUnix));
  TV_TRY(RequireAuthoritiesActiveInRoster(Items(n.Devices), n.IssuedAtUnix, authority));
  // The generation moves exactly when the access set does. Adding a device takes generation 4 to
  // 5, while a renewal with the same devices and keys stays at 4. A mismatch in either direction
  // is refused.
  if (n.AccessSetHash != p.AccessSetHash) {
    if (!NextCounter(p.AccessGeneration, n.AccessGeneration)) {
      return std::unexpected(Mismatched("access generation mismatch"));
    }
  } else if (n.AccessGeneration != p.AccessGeneration) {
    return std::unexpected(Mismatched("freshness renewal changed access generation"));
  }
  TV_TRY(VerifyNewJoinProofs(previous, next, authority));
  TV_ASSIGN_OR_RETURN(const RosterHash hash, HashRoster(next));
  return VerifiedRoster{.Manifest = next, .Hash = hash, .Authority = authority};
}

// Checks an authority change and the roster that comes with it as one step: the transition, then
// the enrollments, then the roster under the new state. A failure in any of them yields no roster,
// so the previous state stays in force for the caller.
base::Result<VerifiedRoster> VerifyAtomicAuthorityRosterTransition(
    base::Clock& clock, const VerifiedRoster& previous, const AuthorityTransitionV1& transition,
    const List<RecoveryEnrollmentV1>& enrollments, const RosterManifestV1& next) {
  const AuthorityTransitionUnsignedV1& t = transition.Transition;
  // An operational change must be signed by authorities that are active in the previous roster at
  // the transition's issue time. Recovery does not ask for this.
  if (t.AuthorizationMode == kAuthorizationOperational) {
    TV_TRY(VerifyActivePreviousThreshold(previous, transition.SignerKeyIDs, transition.Signatures,
                                         kDomainAuthorityTransition, t, t.IssuedAtUnix));
  }
  TV_ASSIGN_OR_RETURN(const VerifiedAuthorityState new_state,
                      VerifyAuthorityTransition(clock, previous.Authority, transition));
  const auto enrollment_list = Items(enrollments);
  for (size_t i = 1; i < enrollment_list.size(); ++i) {
    // Strict order gives one enrollment per device, which the lookup by ID in the lineage check
    // relies on.
    if (!(enrollment_list[i - 1].Enrollment.CandidateDeviceID <
          enrollment_list[i].Enrollment.CandidateDeviceID)) {
      return std::unexpected(Untrusted("recovery enrollments unsorted"));
    }
  }
  TV_ASSIGN_OR_RETURN(const Bytes32 transition_hash, AuthorityTransitionHash(transition));
  const AccountTrustAnchorUnsignedV1& anchor = previous.Authority.Anchor.Anchor;
  for (const RecoveryEnrollmentV1& e : enrollment_list) {
    // Each enrollment names the hash of this transition, its anchor and account, so one signed for
    // a different recovery cannot be carried over.
    if (e.Enrollment.AuthorityTransitionHash != transition_hash ||
        e.Enrollment.TrustAnchorHash != previous.Authority.AnchorHash ||
        e.Enrollment.AccountID != anchor.AccountID) {
      return std::unexpected(securewire::ErrMetadataMismatch);
    }
    // The recovery root key comes from the previous, already verified anchor, not from anything in
    // the new records.
    TV_TRY(VerifySig(anchor.RecoveryRootPublicKey, kDomainRecoveryEnrollment, e.Enrollment,
                     e.RecoverySignature));
  }
  const RosterManifestUnsignedV1& p = previous.Manifest.Manifest;
  const RosterManifestUnsignedV1& n = next.Manifest;
  if (!NextCounter(p.Epoch, n.Epoch) || n.PreviousHash != previous.Hash ||
      n.AuthorityStateHash != new_state.StateHash || n.AuthorityEpoch != new_state.AuthorityEpoch) {
    return std::unexpected(Mismatched("atomic roster binding mismatch"));
  }
  TV_TRY(ValidateRosterStructure(clock, new_state, next, /*issuer_state_required=*/false));
  TV_TRY(VerifyAtomicCredentialLineage(enrollments, previous, new_state, transition, next));
  // Signers are looked up in the next roster itself, because a new authority may have no
  // credential in the previous one. The lineage check before it has established where those
  // credentials come from.
  TV_TRY(VerifyActiveRosterThreshold(Items(n.Devices), next.SignerKeyIDs, next.Signatures,
                                     new_state, kDomainRosterManifest, n, n.IssuedAtUnix));
  TV_TRY(RequireAuthoritiesActiveInRoster(Items(n.Devices), n.IssuedAtUnix, new_state));
  TV_ASSIGN_OR_RETURN(const RosterHash hash, HashRoster(next));
  // The new authority state goes into the result, so the next ordinary transition is measured
  // against it.
  return VerifiedRoster{.Manifest = next, .Hash = hash, .Authority = new_state};
}

}  // namespace torvelin::identity
