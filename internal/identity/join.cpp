/*
 * Builds the signed records of a pairing join in memory and leaves all storage to its caller.
 * BuildJoinRequest gives the candidate's credential body with its possession proof; ApproveJoin
 * completes that body with the approver's key. The signatures depend on each other in a fixed
 * order: approval proof, then credential, then the roster that lists the credential, so a field
 * has to be final before the signature over it is made. The finished roster goes back only after
 * VerifyTransition has accepted it on top of the current one.
 */
#include "internal/identity/join.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/hash.h"
#include "internal/identity/checks_internal.h"
#include "internal/identity/genesis_internal.h"
#include "internal/identity/roster.h"
#include "internal/identity/roster_internal.h"

namespace torvelin::identity {

namespace {

// Lifetime of an approved roster in seconds: one issued at 1766000000 ends at 1766086400.
constexpr int64_t kRosterWindowSeconds = 86'400;

base::Error Invalid(std::string_view reason) {
  return base::Errorf("{}: {}", base::W(ErrInvalidJoin), reason);
}

}  // namespace

base::Result<DeviceCertificateUnsignedV1> BuildJoinRequest(const JoinRequestInput& input) {
  TV_TRY(CheckCredentialInput(input.AccountID, input.UserID, input.DeviceID, input.Identity,
                              ErrInvalidJoin));
  const keys::DeviceIdentity& id = *input.Identity;
  DeviceCertificateUnsignedV1 c;
  FillFirstDeviceCertificate(c, input.AccountID, input.UserID, input.DeviceID, id);
  c.IssuanceMode = std::string(kIssuancePairing);
  // Drawn before the proof is signed, because the possession record covers the nonce. Two requests
  // of the same device therefore differ even though their keys are the same.
  TV_TRY(base::RandomFill(c.JoinNonce));
  TV_TRY(SignInto(id.SigningPrivate, kDomainDevicePossession, DevicePossessionPreimage(c),
                  &c.CandidateProof));
  return c;
}

base::Result<JoinApproval> ApproveJoin(const JoinApprovalInput& input) {
  // The null tests stand first so that neither pointer is dereferenced when unset; a missing
  // roster is reported with the same reason as a bad identity.
  if (input.Current == nullptr || input.Approver == nullptr ||
      !ValidDeviceIdentity(*input.Approver)) {
    return std::unexpected(Invalid("inconsistent device identity"));
  }
  const VerifiedRoster& current = *input.Current;
  const VerifiedAuthorityState& authority = current.Authority;
  const RosterManifestUnsignedV1& head = current.Manifest.Manifest;
  const keys::DeviceIdentity& approver = *input.Approver;
  // A working copy: the approver fields are filled in here while the caller's request stays as it
  // came.
  DeviceCertificateUnsignedV1 c = input.Request;

  // The request: of this account, a first pairing of a device and keys the roster does not know.
  if (c.AccountID != authority.Anchor.Anchor.AccountID) {
    return std::unexpected(Invalid("request of another account"));
  }
  if (c.IssuanceMode != kIssuancePairing || c.KeyEpoch != 1 || c.Version != 1) {
    return std::unexpected(Invalid("request is not a first pairing"));
  }
  // An absent device list counts as an empty one. The empty vector is a named local because
  // devices is a reference and must not outlive what it refers to.
  const std::vector<DeviceCertificateV1> none;
  const std::vector<DeviceCertificateV1>& devices = head.Devices ? *head.Devices : none;
  for (const DeviceCertificateV1& d : devices) {
    const DeviceCertificateUnsignedV1& known = d.Certificate;
    if (known.DeviceID == c.DeviceID) {
      return std::unexpected(Invalid("device is already in the roster"));
    }
    // One shared key is enough to refuse, so a listed device cannot come in a second time under a
    // new ID.
    if (known.SigningKeyID == c.SigningKeyID || known.WrapKeyID == c.WrapKeyID) {
      return std::unexpected(Invalid("device keys are already in the roster"));
    }
  }

  // The approver: an authority holding a credential of its keys; alone enough to sign.
  if (authority.Authorities.find(approver.SigningKeyID) == authority.Authorities.end()) {
    return std::unexpected(Invalid("this device is not an authority of the account"));
  }
  const bool listed = std::any_of(devices.begin(), devices.end(), [&](const auto& d) {
    return d.Certificate.DeviceID == input.ApproverDeviceID &&
           d.Certificate.SigningKeyID == approver.SigningKeyID;
  });
  if (!listed) return std::unexpected(Invalid("this device is not in the current roster"));
  if (authority.Threshold != 1) {
    return std::unexpected(Invalid("the account needs more than one authority to approve"));
  }

  const base::Time raw_now = input.Now ? input.Now() : base::RealClock().Now();
  const int64_t t = raw_now.UnixSeconds();
  // The upper bound keeps t plus the credential validity within int64_t; the shorter roster window
  // then fits as well.
  if (t <= 0 || t > std::numeric_limits<int64_t>::max() - kMaxCredentialValiditySeconds) {
    return std::unexpected(Invalid("clock out of range"));
  }

  // The credential, issued under the current authority state.
  c.NotBeforeUnix = t;
  c.NotAfterUnix = t + kMaxCredentialValiditySeconds;
  c.IssuedUnderAuthorityEpoch = authority.AuthorityEpoch;
  c.IssuingAuthorityStateHash = authority.StateHash;
  c.ApproverDeviceID = input.ApproverDeviceID;
  c.ApproverSigningKeyID = approver.SigningKeyID;
  // Binds the candidate's possession record to the hash of the current roster, so the proof holds
  // for this one step of the chain only.
  TV_TRY(SignInto(approver.SigningPrivate, kDomainPairingApproval,
                  PairingApprovalPreimage{.Possession = DevicePossessionPreimage(c),
                                          .PreviousRosterHash = current.Hash},
                  &c.ApproverProof));
  DeviceCertificateV1 credential;
  credential.Certificate = std::move(c);
  Bytes64 issuance{};
  // Signs the body once its validity, issuer state and approver proof are in place. The local c
  // has been moved from by now and must not be read again.
  TV_TRY(SignInto(approver.SigningPrivate, kDomainDeviceCredential, credential.Certificate,
                  &issuance));
  credential.IssuerKeyIDs = std::vector<DeviceKeyID>{approver.SigningKeyID};
  credential.IssuanceSignatures = std::vector<Bytes64>{issuance};

  // The next roster: the same scope and authority, the candidate in DeviceID order.
  JoinApproval out;
  RosterManifestUnsignedV1& m = out.Roster.Manifest;
  // Starts from a full copy of the head, so what is not set below carries over. With a head at
  // epoch 4 and access generation 2, the next roster has 5 and 3.
  m = head;
  m.Epoch = head.Epoch + 1;
  m.PreviousHash = current.Hash;
  m.AccessGeneration = head.AccessGeneration + 1;
  m.IssuedAtUnix = t;
  m.NotAfterUnix = t + kRosterWindowSeconds;
  std::vector<DeviceCertificateV1> next = devices;
  next.push_back(std::move(credential));
  // The signature covers the list in this order. Device IDs are unique after the check above, so
  // the order is fully determined: adding dev-b to dev-a and dev-c gives dev-a, dev-b, dev-c.
  std::sort(next.begin(), next.end(), [](const auto& a, const auto& b) {
    return a.Certificate.DeviceID < b.Certificate.DeviceID;
  });
  m.Devices = std::move(next);
  // Computed after the device list is final and before the roster is signed, since the hash is
  // itself a signed field.
  TV_ASSIGN_OR_RETURN(m.AccessSetHash, AccessSetHash(m));
  Bytes64 roster_sig{};
  TV_TRY(SignInto(approver.SigningPrivate, kDomainRosterManifest, m, &roster_sig));
  out.Roster.SignerKeyIDs = std::vector<DeviceKeyID>{approver.SigningKeyID};
  out.Roster.Signatures = std::vector<Bytes64>{roster_sig};

  // The verifier sees the very second the records were issued at, even when input.Now differs from
  // the system clock.
  FixedClock clock(base::Time::Unix(t, 0));
  TV_ASSIGN_OR_RETURN(out.Verified, VerifyTransition(clock, current, authority, out.Roster));
  return out;
}

}  // namespace torvelin::identity
