#pragma once
// The one canonical CBOR form of the trust-chain records and the identity decoder that reads
// chain.cbor and the unsigned rosters devices exchange. The encoder is the shared canonical one
// (length-first key order, shortest integers, definite lengths, no tags, no floats); the decoder
// is stricter than the shared strict mode: at most 32 nesting levels, 1,024 array elements and
// 1,024 map pairs, and record keys that match their field exactly (a key that differs only in
// letter case names no field). Both are built once, while the program starts.

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/identity/records.h"
#include "internal/securewire/cbor.h"
#include "internal/securewire/cbor_record.h"

namespace torvelin::identity {

// The single text of every refusal of DecodeCanonicalRosterUnsigned (and of a renewal proposal
// that breaks the renewal rules).
inline const base::Error ErrInvalidFreshnessRenewal =
    base::NewError("identity: invalid roster freshness renewal");

const securewire::DecMode& IdentityDecMode();

// The canonical encoding of a record.
template <class T>
base::Result<std::vector<uint8_t>> Encode(const T& record) {
  return securewire::Canonical(record);
}

// Decodes exactly one record from data with the identity decoder into *out, which should be a
// fresh value. Unknown, duplicate and case-folded keys, byte strings of another width than their
// field's, and every kind mismatch are refused; null gives an absent list, an empty array an
// empty one. After a failure *out is partly filled and is to be discarded.
template <class T>
[[nodiscard]] base::Error Decode(std::span<const uint8_t> data, T* out) {
  return securewire::Unmarshal(IdentityDecMode(), data, out);
}

// The canonical encoding of a roster body with its devices in ascending DeviceID order (bytewise).
// The caller's body is left as it is.
base::Result<std::vector<uint8_t>> CanonicalRosterBytes(const RosterManifestUnsignedV1& body);

// The roster body of data, which must be exactly its canonical form (CanonicalRosterBytes), at
// most kMaxCanonicalRosterBytes and not empty. Every refusal is ErrInvalidFreshnessRenewal itself,
// without the decoder's detail.
base::Result<RosterManifestUnsignedV1> DecodeCanonicalRosterUnsigned(std::span<const uint8_t> data);

// The canonical encoding of a whole signed credential.
base::Result<std::vector<uint8_t>> CanonicalDeviceCredentialBytes(
    const DeviceCertificateV1& credential);

// The named digests of signed records.
base::Result<RosterHash> HashRoster(const RosterManifestV1& roster);
base::Result<Bytes32> AuthorityTransitionHash(const AuthorityTransitionV1& transition);
base::Result<Bytes32> RecoveryEnrollmentContextHash(const RecoveryEnrollmentV1& enrollment);

}  // namespace torvelin::identity
