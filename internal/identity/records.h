#pragma once
// The records of an account's trust chain. A trust anchor, signed by the account's recovery root
// key, names the first authorities (devices whose signing keys sign for the account); authority
// transitions replace that set; rosters, threshold-signed by the authorities, list the device
// credentials of one scope. The relay stores and serves these records but is never trusted:
// every device verifies them itself (authority.h, roster.h).
//
// Each record has one canonical CBOR form (codec.h): a map keyed by the text keys of its field
// table, every field written, fixed-width byte arrays as byte strings of exactly that width. A
// list that was never set (std::nullopt) is written as null and an empty list as an empty array;
// decoding keeps the difference, so a decoded record re-encodes to the bytes it came from. Those
// bytes are what is hashed, signed, stored in chain.cbor and sent to the relay: the key texts,
// the field types and the constants below are a wire format shared with other devices.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/json_record.h"

namespace torvelin::identity {

using Bytes16 = std::array<uint8_t, 16>;
using Bytes32 = std::array<uint8_t, 32>;
using Bytes64 = std::array<uint8_t, 64>;

// A signing key ID: the SHA-256 of the 32-byte Ed25519 public key it names (a wrap key ID is the
// SHA-256 of the X25519 public key). An all-zero value stands for an absent value where that is
// allowed and is refused where a value is required.
using DeviceKeyID = Bytes32;
using TrustAnchorHash = Bytes32;
using RosterHash = Bytes32;

// A list field that may be absent (null) or present and empty ([]).
template <class T>
using List = std::optional<std::vector<T>>;

// The entries of a list field; none when it is absent.
template <class T>
std::span<const T> Items(const List<T>& list) {
  return list ? std::span<const T>(*list) : std::span<const T>();
}

// Domains of the signatures: each signs the canonical array [domain, body].
inline constexpr std::string_view kDomainTrustAnchor = "torvelin/account-trust-anchor/v1";
inline constexpr std::string_view kDomainAuthorityTransition = "torvelin/authority-transition/v1";
inline constexpr std::string_view kDomainAuthorityRecovery = "torvelin/authority-recovery/v1";
inline constexpr std::string_view kDomainRosterManifest = "torvelin/roster-manifest/v1";
inline constexpr std::string_view kDomainDeviceCredential = "torvelin/device-credential/v1";
inline constexpr std::string_view kDomainDevicePossession = "torvelin/device-possession/v1";
inline constexpr std::string_view kDomainPairingApproval = "torvelin/pairing-approval/v1";
inline constexpr std::string_view kDomainRecoveryEnrollment =
    "torvelin/recovery-device-enrollment/v1";

// Domains of the digests: each hashes the canonical array [domain, values...].
inline constexpr std::string_view kDomainTrustAnchorHash = "torvelin/account-trust-anchor-hash/v1";
inline constexpr std::string_view kDomainAuthorityStateGenesis =
    "torvelin/authority-state-genesis/v1";
inline constexpr std::string_view kDomainAuthorityTransitionHash =
    "torvelin/authority-transition-hash/v1";
inline constexpr std::string_view kDomainAuthorityStateNext = "torvelin/authority-state-next/v1";
inline constexpr std::string_view kDomainRosterManifestHash = "torvelin/roster-manifest-hash/v1";
inline constexpr std::string_view kDomainAccessSet = "torvelin/access-set/v1";
inline constexpr std::string_view kDomainRecoveryEnrollmentContext =
    "torvelin/recovery-device-enrollment-context/v1";

inline constexpr std::string_view kRecoveryKDFProfileID = "argon2id-256m-t3-p1-v1";
inline constexpr std::string_view kAuthorizationOperational = "operational";
inline constexpr std::string_view kAuthorizationRecovery = "recovery";
inline constexpr std::string_view kIssuancePairing = "pairing";
inline constexpr std::string_view kIssuanceRecovery = "recovery";
inline constexpr std::string_view kScopeAccount = "account";
inline constexpr std::string_view kScopeNamespace = "namespace";

// Bounds, in entries, bytes and whole seconds.
inline constexpr size_t kMaxAuthorities = 255;
inline constexpr size_t kMaxRosterDevices = 255;
inline constexpr size_t kMaxDeviceIDBytes = 256;
inline constexpr size_t kMaxAccountIDBytes = 256;
inline constexpr size_t kMaxScopeIDBytes = 256;
inline constexpr size_t kMaxPersonalScopeIDBytes = 128;
inline constexpr size_t kMaxServiceOriginBytes = 512;
inline constexpr int64_t kMaxIssueAheadSeconds = 300;
inline constexpr int64_t kMaxRosterValiditySeconds = 86'400;
inline constexpr int64_t kMaxCredentialValiditySeconds = 31'536'000;
inline constexpr size_t kMaxCanonicalRosterBytes = 8 * 1024 * 1024;

// One authority: a device whose signing key may sign for the account.
struct RosterAuthorityV1 {
  std::string DeviceID;
  DeviceKeyID SigningKeyID{};
  Bytes32 SigningPublicKey{};

  static constexpr auto Fields() {
    using base::Field;
    using R = RosterAuthorityV1;
    return std::tuple{Field("deviceId", &R::DeviceID), Field("signingKeyId", &R::SigningKeyID),
                      Field("signingPublicKey", &R::SigningPublicKey)};
  }
  friend bool operator==(const RosterAuthorityV1&, const RosterAuthorityV1&) = default;
};

// The body of the account's trust anchor.
struct AccountTrustAnchorUnsignedV1 {
  uint16_t Version = 0;
  std::string ServiceOrigin;  // the relay service that holds the account
  std::string AccountID;
  std::string PersonalScopeID;  // an account roster's scope ID equals it
  std::string RecoveryKDFProfileID;
  Bytes16 RecoverySalt{};
  Bytes32 RecoveryRootPublicKey{};  // Ed25519
  Bytes32 RecoveryWrapKeyID{};
  Bytes32 RecoveryWrapPublicKey{};  // X25519
  uint64_t AuthorityEpoch = 0;
  List<RosterAuthorityV1> Authorities;
  uint16_t AuthorityThreshold = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = AccountTrustAnchorUnsignedV1;
    return std::tuple{Field("version", &R::Version),
                      Field("serviceOrigin", &R::ServiceOrigin),
                      Field("accountId", &R::AccountID),
                      Field("personalScopeId", &R::PersonalScopeID),
                      Field("recoveryKdfProfileId", &R::RecoveryKDFProfileID),
                      Field("recoverySalt", &R::RecoverySalt),
                      Field("recoveryRootPublicKey", &R::RecoveryRootPublicKey),
                      Field("recoveryWrapKeyId", &R::RecoveryWrapKeyID),
                      Field("recoveryWrapPublicKey", &R::RecoveryWrapPublicKey),
                      Field("authorityEpoch", &R::AuthorityEpoch),
                      Field("authorities", &R::Authorities),
                      Field("authorityThreshold", &R::AuthorityThreshold)};
  }
  friend bool operator==(const AccountTrustAnchorUnsignedV1&,
                         const AccountTrustAnchorUnsignedV1&) = default;
};

// The trust anchor: its body signed by the recovery root key.
struct AccountTrustAnchorV1 {
  AccountTrustAnchorUnsignedV1 Anchor;
  Bytes64 RecoverySignature{};

  static constexpr auto Fields() {
    using base::Field;
    using R = AccountTrustAnchorV1;
    return std::tuple{Field("anchor", &R::Anchor),
                      Field("recoverySignature", &R::RecoverySignature)};
  }
  friend bool operator==(const AccountTrustAnchorV1&, const AccountTrustAnchorV1&) = default;
};

// The body of a change of the authority set.
struct AuthorityTransitionUnsignedV1 {
  uint16_t Version = 0;
  std::string AccountID;
  Bytes32 TrustAnchorHash{};  // the anchor hash
  Bytes32 PreviousStateHash{};
  uint64_t PreviousAuthorityEpoch = 0;
  uint64_t NewAuthorityEpoch = 0;
  List<RosterAuthorityV1> NewAuthorities;
  uint16_t NewThreshold = 0;
  std::string AuthorizationMode;  // kAuthorizationOperational or kAuthorizationRecovery
  int64_t IssuedAtUnix = 0;
  Bytes32 Nonce{};

  static constexpr auto Fields() {
    using base::Field;
    using R = AuthorityTransitionUnsignedV1;
    return std::tuple{Field("version", &R::Version),
                      Field("accountId", &R::AccountID),
                      Field("trustAnchorHash", &R::TrustAnchorHash),
                      Field("previousStateHash", &R::PreviousStateHash),
                      Field("previousAuthorityEpoch", &R::PreviousAuthorityEpoch),
                      Field("newAuthorityEpoch", &R::NewAuthorityEpoch),
                      Field("newAuthorities", &R::NewAuthorities),
                      Field("newThreshold", &R::NewThreshold),
                      Field("authorizationMode", &R::AuthorizationMode),
                      Field("issuedAtUnix", &R::IssuedAtUnix),
                      Field("nonce", &R::Nonce)};
  }
  friend bool operator==(const AuthorityTransitionUnsignedV1&,
                         const AuthorityTransitionUnsignedV1&) = default;
};

// An authority transition: signer key IDs strictly ascending, one signature per signer.
struct AuthorityTransitionV1 {
  AuthorityTransitionUnsignedV1 Transition;
  List<DeviceKeyID> SignerKeyIDs;
  List<Bytes64> Signatures;

  static constexpr auto Fields() {
    using base::Field;
    using R = AuthorityTransitionV1;
    return std::tuple{Field("transition", &R::Transition), Field("signerKeyIds", &R::SignerKeyIDs),
                      Field("signatures", &R::Signatures)};
  }
  friend bool operator==(const AuthorityTransitionV1&, const AuthorityTransitionV1&) = default;
};

// The body of one device's credential.
struct DeviceCertificateUnsignedV1 {
  uint16_t Version = 0;
  std::string AccountID;
  std::string UserID;
  std::string DeviceID;
  uint64_t KeyEpoch = 0;  // 1 for a new device, +1 for each key replacement
  DeviceKeyID SigningKeyID{};
  Bytes32 SigningPublicKey{};
  Bytes32 WrapKeyID{};
  Bytes32 WrapPublicKey{};
  List<uint16_t> EnvelopeVersions;
  int64_t NotBeforeUnix = 0;
  int64_t NotAfterUnix = 0;  // exclusive
  std::string IssuanceMode;  // kIssuancePairing or kIssuanceRecovery
  uint64_t IssuedUnderAuthorityEpoch = 0;
  Bytes32 JoinNonce{};
  Bytes32 EnrollmentContextHash{};
  std::string ApproverDeviceID;  // empty for recovery
  DeviceKeyID ApproverSigningKeyID{};
  Bytes64 CandidateProof{};  // possession proof by the credential's own signing key
  Bytes64 ApproverProof{};   // pairing approval by the approver's signing key
  Bytes32 IssuingAuthorityStateHash{};

  static constexpr auto Fields() {
    using base::Field;
    using R = DeviceCertificateUnsignedV1;
    return std::tuple{Field("version", &R::Version),
                      Field("accountId", &R::AccountID),
                      Field("userId", &R::UserID),
                      Field("deviceId", &R::DeviceID),
                      Field("keyEpoch", &R::KeyEpoch),
                      Field("signingKeyId", &R::SigningKeyID),
                      Field("signingPublicKey", &R::SigningPublicKey),
                      Field("wrapKeyId", &R::WrapKeyID),
                      Field("wrapPublicKey", &R::WrapPublicKey),
                      Field("envelopeVersions", &R::EnvelopeVersions),
                      Field("notBeforeUnix", &R::NotBeforeUnix),
                      Field("notAfterUnix", &R::NotAfterUnix),
                      Field("issuanceMode", &R::IssuanceMode),
                      Field("issuedUnderAuthorityEpoch", &R::IssuedUnderAuthorityEpoch),
                      Field("joinNonce", &R::JoinNonce),
                      Field("enrollmentContextHash", &R::EnrollmentContextHash),
                      Field("approverDeviceId", &R::ApproverDeviceID),
                      Field("approverSigningKeyId", &R::ApproverSigningKeyID),
                      Field("candidateProof", &R::CandidateProof),
                      Field("approverProof", &R::ApproverProof),
                      Field("issuingAuthorityStateHash", &R::IssuingAuthorityStateHash)};
  }
  friend bool operator==(const DeviceCertificateUnsignedV1&,
                         const DeviceCertificateUnsignedV1&) = default;
};

// A device credential, signed by a threshold of authorities (the issuers).
struct DeviceCertificateV1 {
  DeviceCertificateUnsignedV1 Certificate;
  List<DeviceKeyID> IssuerKeyIDs;
  List<Bytes64> IssuanceSignatures;

  static constexpr auto Fields() {
    using base::Field;
    using R = DeviceCertificateV1;
    return std::tuple{Field("certificate", &R::Certificate),
                      Field("issuerKeyIds", &R::IssuerKeyIDs),
                      Field("issuanceSignatures", &R::IssuanceSignatures)};
  }
  friend bool operator==(const DeviceCertificateV1&, const DeviceCertificateV1&) = default;
};

// The body of a roster: the credentials of one scope for a validity window of at most a day.
struct RosterManifestUnsignedV1 {
  uint16_t Version = 0;
  std::string ScopeType;  // kScopeAccount or kScopeNamespace
  std::string ScopeID;
  uint64_t Epoch = 0;         // 1 at genesis, +1 per step
  RosterHash PreviousHash{};  // all zero at genesis
  Bytes32 TrustAnchorHash{};  // the anchor hash
  Bytes32 AuthorityStateHash{};
  uint64_t AuthorityEpoch = 0;
  uint64_t AccessGeneration = 0;  // +1 whenever the access-set hash changes
  Bytes32 AccessSetHash{};
  int64_t IssuedAtUnix = 0;
  int64_t NotAfterUnix = 0;  // exclusive
  uint16_t MinEnvelopeVersion = 0;
  List<DeviceCertificateV1> Devices;  // strictly ascending by DeviceID

  static constexpr auto Fields() {
    using base::Field;
    using R = RosterManifestUnsignedV1;
    return std::tuple{Field("version", &R::Version),
                      Field("scopeType", &R::ScopeType),
                      Field("scopeId", &R::ScopeID),
                      Field("epoch", &R::Epoch),
                      Field("previousHash", &R::PreviousHash),
                      Field("trustAnchorHash", &R::TrustAnchorHash),
                      Field("authorityStateHash", &R::AuthorityStateHash),
                      Field("authorityEpoch", &R::AuthorityEpoch),
                      Field("accessGeneration", &R::AccessGeneration),
                      Field("accessSetHash", &R::AccessSetHash),
                      Field("issuedAtUnix", &R::IssuedAtUnix),
                      Field("notAfterUnix", &R::NotAfterUnix),
                      Field("minEnvelopeVersion", &R::MinEnvelopeVersion),
                      Field("devices", &R::Devices)};
  }
  friend bool operator==(const RosterManifestUnsignedV1&,
                         const RosterManifestUnsignedV1&) = default;
};

// A signed roster.
struct RosterManifestV1 {
  RosterManifestUnsignedV1 Manifest;
  List<DeviceKeyID> SignerKeyIDs;
  List<Bytes64> Signatures;

  static constexpr auto Fields() {
    using base::Field;
    using R = RosterManifestV1;
    return std::tuple{Field("manifest", &R::Manifest), Field("signerKeyIds", &R::SignerKeyIDs),
                      Field("signatures", &R::Signatures)};
  }
  friend bool operator==(const RosterManifestV1&, const RosterManifestV1&) = default;
};

// One device's entry in the access-set hash, derived from its credential; never stored.
struct AccessDeviceV1 {
  std::string DeviceID;
  uint64_t KeyEpoch = 0;
  DeviceKeyID SigningKeyID{};
  Bytes32 SigningPublicKey{};
  Bytes32 WrapKeyID{};
  Bytes32 WrapPublicKey{};

  static constexpr auto Fields() {
    using base::Field;
    using R = AccessDeviceV1;
    return std::tuple{
        Field("deviceId", &R::DeviceID),         Field("keyEpoch", &R::KeyEpoch),
        Field("signingKeyId", &R::SigningKeyID), Field("signingPublicKey", &R::SigningPublicKey),
        Field("wrapKeyId", &R::WrapKeyID),       Field("wrapPublicKey", &R::WrapPublicKey)};
  }
  friend bool operator==(const AccessDeviceV1&, const AccessDeviceV1&) = default;
};

// The recovery root's enrollment of one device in an atomic authority-roster transition.
struct RecoveryEnrollmentUnsignedV1 {
  uint16_t Version = 0;
  std::string AccountID;
  Bytes32 TrustAnchorHash{};  // the anchor hash
  Bytes32 AuthorityTransitionHash{};
  std::string CandidateDeviceID;
  DeviceKeyID CandidateSigningKeyID{};
  Bytes32 CandidateSigningPublic{};
  Bytes32 CandidateWrapKeyID{};
  Bytes32 CandidateWrapPublic{};
  List<uint16_t> EnvelopeVersions;
  Bytes32 JoinNonce{};
  Bytes32 RecoveryNonce{};
  int64_t NotBeforeUnix = 0;
  int64_t NotAfterUnix = 0;

  static constexpr auto Fields() {
    using base::Field;
    using R = RecoveryEnrollmentUnsignedV1;
    return std::tuple{Field("version", &R::Version),
                      Field("accountId", &R::AccountID),
                      Field("trustAnchorHash", &R::TrustAnchorHash),
                      Field("authorityTransitionHash", &R::AuthorityTransitionHash),
                      Field("candidateDeviceId", &R::CandidateDeviceID),
                      Field("candidateSigningKeyId", &R::CandidateSigningKeyID),
                      Field("candidateSigningPublic", &R::CandidateSigningPublic),
                      Field("candidateWrapKeyId", &R::CandidateWrapKeyID),
                      Field("candidateWrapPublic", &R::CandidateWrapPublic),
                      Field("envelopeVersions", &R::EnvelopeVersions),
                      Field("joinNonce", &R::JoinNonce),
                      Field("recoveryNonce", &R::RecoveryNonce),
                      Field("notBeforeUnix", &R::NotBeforeUnix),
                      Field("notAfterUnix", &R::NotAfterUnix)};
  }
  friend bool operator==(const RecoveryEnrollmentUnsignedV1&,
                         const RecoveryEnrollmentUnsignedV1&) = default;
};

struct RecoveryEnrollmentV1 {
  RecoveryEnrollmentUnsignedV1 Enrollment;
  Bytes64 RecoverySignature{};

  static constexpr auto Fields() {
    using base::Field;
    using R = RecoveryEnrollmentV1;
    return std::tuple{Field("enrollment", &R::Enrollment),
                      Field("recoverySignature", &R::RecoverySignature)};
  }
  friend bool operator==(const RecoveryEnrollmentV1&, const RecoveryEnrollmentV1&) = default;
};

// An authority transition, its recovery enrollments (strictly ascending by CandidateDeviceID;
// absent when there are none) and the next roster, accepted together or not at all.
struct AtomicAuthorityRosterTransitionV1 {
  AuthorityTransitionV1 AuthorityTransition;
  List<RecoveryEnrollmentV1> RecoveryEnrollments;
  RosterManifestV1 NextRoster;

  static constexpr auto Fields() {
    using base::Field;
    using R = AtomicAuthorityRosterTransitionV1;
    return std::tuple{Field("authorityTransition", &R::AuthorityTransition),
                      Field("recoveryEnrollments", &R::RecoveryEnrollments),
                      Field("nextRoster", &R::NextRoster)};
  }
  friend bool operator==(const AtomicAuthorityRosterTransitionV1&,
                         const AtomicAuthorityRosterTransitionV1&) = default;
};

// One authority's endorsement of a renewed roster: a roster signature under
// kDomainRosterManifest, so that endorsements become the signed roster's signatures unchanged.
struct RosterFreshnessEndorsementV1 {
  DeviceKeyID SignerKeyID{};
  Bytes64 Signature{};
  friend bool operator==(const RosterFreshnessEndorsementV1&,
                         const RosterFreshnessEndorsementV1&) = default;
};

// An authority set as verified from the anchor and the transitions since (in memory only).
struct VerifiedAuthorityState {
  AccountTrustAnchorV1 Anchor;
  TrustAnchorHash AnchorHash{};
  Bytes32 StateHash{};
  uint64_t AuthorityEpoch = 0;
  std::map<DeviceKeyID, RosterAuthorityV1> Authorities;  // by signing key ID
  uint16_t Threshold = 0;
  friend bool operator==(const VerifiedAuthorityState&, const VerifiedAuthorityState&) = default;
};

// A verified roster with its hash and the authority state in force for it (in memory only).
struct VerifiedRoster {
  RosterManifestV1 Manifest;
  RosterHash Hash{};
  VerifiedAuthorityState Authority;
  friend bool operator==(const VerifiedRoster&, const VerifiedRoster&) = default;
};

}  // namespace torvelin::identity
