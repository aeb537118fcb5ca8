#pragma once
// The checks that roster verification is made of, shared with the renewal, chain and transition
// code of this package. Times are Unix seconds. A credential is active at t when its NotBeforeUnix
// is at most t and t is less than its NotAfterUnix; an authority holds an active credential in a
// device list at t when some credential there has the authority's DeviceID, SigningKeyID and
// SigningPublicKey and is active at t.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/identity/checks_internal.h"
#include "internal/identity/records.h"

namespace torvelin::identity {

// The record a possession proof signs (kDomainDevicePossession), copied from a credential body.
struct DevicePossession {
  std::string IssuanceMode;
  std::string DeviceID;
  uint64_t KeyEpoch = 0;
  DeviceKeyID SigningKeyID{};
  Bytes32 SigningPublicKey{};
  Bytes32 WrapKeyID{};
  Bytes32 WrapPublicKey{};
  Bytes32 JoinNonce{};
  Bytes32 EnrollmentContextHash{};

  static constexpr auto Fields() {
    using base::Field;
    using R = DevicePossession;
    return std::tuple{Field("issuanceMode", &R::IssuanceMode),
                      Field("deviceId", &R::DeviceID),
                      Field("keyEpoch", &R::KeyEpoch),
                      Field("signingKeyId", &R::SigningKeyID),
                      Field("signingPublicKey", &R::SigningPublicKey),
                      Field("wrapKeyId", &R::WrapKeyID),
                      Field("wrapPublicKey", &R::WrapPublicKey),
                      Field("joinNonce", &R::JoinNonce),
                      Field("enrollmentContextHash", &R::EnrollmentContextHash)};
  }
};

// The record a pairing approval signs (kDomainPairingApproval): the candidate's possession record
// and the hash of the roster in which the approver is listed.
struct PairingApprovalPreimage {
  DevicePossession Possession;
  RosterHash PreviousRosterHash{};

  static constexpr auto Fields() {
    using base::Field;
    using R = PairingApprovalPreimage;
    return std::tuple{Field("possession", &R::Possession),
                      Field("previousRosterHash", &R::PreviousRosterHash)};
  }
};

DevicePossession DevicePossessionPreimage(const DeviceCertificateUnsignedV1& certificate);

// Equal DeviceID, KeyEpoch and the four key fields.
bool SameCredentialKeys(const DeviceCertificateUnsignedV1& a, const DeviceCertificateUnsignedV1& b);
// Both encode and their canonical encodings are identical.
bool SameSignedCredential(const DeviceCertificateV1& a, const DeviceCertificateV1& b);

// The access-set entries of a body's credentials, in roster order: at most kMaxRosterDevices,
// DeviceIDs strictly ascending ("invalid device order"), each of version 1 with a valid DeviceID,
// a non-zero key epoch, key IDs that are the SHA-256 of their keys, and no DeviceID, signing key
// ID or wrap key ID used by an earlier credential ("invalid device credential").
base::Result<std::vector<AccessDeviceV1>> AccessProjection(const RosterManifestUnsignedV1& body);

// The metadata, access-set hash, threshold signature and credential windows of roster under
// authority; with issuer_state_required, also that every credential was issued by authority.
base::Error ValidateRosterStructure(base::Clock& clock, const VerifiedAuthorityState& authority,
                                    const RosterManifestV1& roster, bool issuer_state_required);

// The authority with signing key key_id when it holds an active credential in devices at t.
base::Result<RosterAuthorityV1> ActiveRosterAuthority(std::span<const DeviceCertificateV1> devices,
                                                      int64_t t,
                                                      const VerifiedAuthorityState& authority,
                                                      const DeviceKeyID& key_id);

// Whether message is signed by a threshold of authority's authorities that hold active
// credentials in devices at t (at most one signature per authority, signer IDs ascending). Every
// failure is "security: invalid signature".
base::Error VerifyActiveRosterThresholdMessage(std::span<const DeviceCertificateV1> devices,
                                               std::span<const DeviceKeyID> signer_key_ids,
                                               std::span<const Bytes64> signatures,
                                               const VerifiedAuthorityState& authority,
                                               std::span<const uint8_t> message, int64_t t);

template <class Body>
base::Error VerifyActiveRosterThreshold(std::span<const DeviceCertificateV1> devices,
                                        const List<DeviceKeyID>& signer_key_ids,
                                        const List<Bytes64>& signatures,
                                        const VerifiedAuthorityState& authority,
                                        std::string_view domain, const Body& body, int64_t t) {
  const auto message = SigningPreimage(domain, body);
  if (!message) return securewire::ErrInvalidSignature;
  return VerifyActiveRosterThresholdMessage(devices, Items(signer_key_ids), Items(signatures),
                                            authority, *message, t);
}

// VerifyActiveRosterThreshold with the previous roster's devices and authority state.
template <class Body>
base::Error VerifyActivePreviousThreshold(const VerifiedRoster& previous,
                                          const List<DeviceKeyID>& signer_key_ids,
                                          const List<Bytes64>& signatures, std::string_view domain,
                                          const Body& body, int64_t t) {
  return VerifyActiveRosterThreshold(Items(previous.Manifest.Manifest.Devices), signer_key_ids,
                                     signatures, previous.Authority, domain, body, t);
}

// Every authority of authority holds an active credential in devices at t.
base::Error RequireAuthoritiesActiveInRoster(std::span<const DeviceCertificateV1> devices,
                                             int64_t t, const VerifiedAuthorityState& authority);

// The possession, approval and issuance proofs of a credential issued by pairing.
base::Error VerifyCertificateProofs(const DeviceCertificateV1& credential,
                                    const VerifiedRoster& previous,
                                    const VerifiedAuthorityState& authority);

// Every credential of next is carried over, renewed, or joined by pairing with its proofs.
base::Error VerifyNewJoinProofs(const VerifiedRoster& previous, const RosterManifestV1& next,
                                const VerifiedAuthorityState& authority);

// Every credential of an atomic step's next roster is carried over or re-issued as its mode
// allows, and every new authority has lineage in the previous roster or the step.
base::Error VerifyAtomicCredentialLineage(const List<RecoveryEnrollmentV1>& enrollments,
                                          const VerifiedRoster& previous,
                                          const VerifiedAuthorityState& new_state,
                                          const AuthorityTransitionV1& transition,
                                          const RosterManifestV1& next);

}  // namespace torvelin::identity
