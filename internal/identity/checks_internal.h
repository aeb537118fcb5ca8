#pragma once
// The digest and signature scheme of the trust chain and the small validity checks that every
// verifier of this package shares.
//
// A digest is the SHA-256 of the canonical encoding of the array [domain, values...]; a signature
// is Ed25519 (pure) over the canonical encoding of [domain, body].

#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/identity/records.h"
#include "internal/securewire/cbor_record.h"
#include "internal/securewire/errors.h"

namespace torvelin::identity {

// "security: untrusted roster: <reason>" and "security: metadata mismatch: <reason>", wrapping
// the shared value so that callers test for it by identity.
base::Error Untrusted(std::string_view reason);
base::Error Mismatched(std::string_view reason);

template <class... Values>
base::Result<Bytes32> Digest(std::string_view domain, const Values&... values) {
  TV_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes,
                      securewire::Canonical(std::forward_as_tuple(domain, values...)));
  return base::Sha256Sum(bytes);
}

// The bytes a signature of body under domain signs.
template <class Body>
base::Result<std::vector<uint8_t>> SigningPreimage(std::string_view domain, const Body& body) {
  return securewire::Canonical(std::forward_as_tuple(domain, body));
}

// Success when public_key has 32 bytes, signature 64 and the signature verifies message; else
// the shared "security: invalid signature".
base::Error VerifyMessageSig(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                             std::span<const uint8_t> signature);

// VerifyMessageSig over the preimage of body under domain; an encoding failure is returned as is.
template <class Body>
base::Error VerifySig(std::span<const uint8_t> public_key, std::string_view domain,
                      const Body& body, std::span<const uint8_t> signature) {
  TV_ASSIGN_OR_RETURN_ERR(const std::vector<uint8_t> message, SigningPreimage(domain, body));
  return VerifyMessageSig(public_key, message, signature);
}

// 1 to max bytes of UTF-8 without a character below U+0020 and without U+007F.
bool ValidText(std::string_view text, size_t max);
// Whether some byte is not zero.
bool Nonzero32(std::span<const uint8_t, 32> value);
// No ID all zero and each bytewise greater than the one before (an empty list holds).
bool SortedUniqueIDs(std::span<const DeviceKeyID> ids);
// 1 to kMaxAuthorities entries, threshold 1 to their number, each with a valid, unused device ID
// and a non-zero signing key whose ID is its SHA-256, key IDs strictly ascending.
bool AuthoritiesValid(const List<RosterAuthorityV1>& authorities, uint16_t threshold);
// Whether next is exactly previous + 1, previous not being the largest counter (which has no next).
inline bool NextCounter(uint64_t previous, uint64_t next) {
  return previous != std::numeric_limits<uint64_t>::max() && next == previous + 1;
}
// A time (Unix seconds) that is positive and at most kMaxIssueAheadSeconds after clock's now.
bool FutureSane(base::Clock& clock, int64_t unix_seconds);
// The authorities by signing key ID.
std::map<DeviceKeyID, RosterAuthorityV1> MapAuthorities(const List<RosterAuthorityV1>& authorities);

// The shape a threshold of signatures needs: equal list lengths, at least the threshold (which is
// at least 1), signer IDs non-zero and strictly ascending.
bool ThresholdListsValid(std::span<const DeviceKeyID> signer_key_ids,
                         std::span<const Bytes64> signatures, uint16_t threshold);

// Whether at least threshold of the authorities signed message: ThresholdListsValid, and every
// listed signer an authority whose signature verifies (extra valid signers are allowed). Every
// refusal is "security: invalid signature".
base::Error VerifyThresholdMessage(std::span<const DeviceKeyID> signer_key_ids,
                                   std::span<const Bytes64> signatures, uint16_t threshold,
                                   const std::map<DeviceKeyID, RosterAuthorityV1>& authorities,
                                   std::span<const uint8_t> message);

template <class Body>
base::Error VerifyThreshold(const List<DeviceKeyID>& signer_key_ids,
                            const List<Bytes64>& signatures, uint16_t threshold,
                            const std::map<DeviceKeyID, RosterAuthorityV1>& authorities,
                            std::string_view domain, const Body& body) {
  if (!ThresholdListsValid(Items(signer_key_ids), Items(signatures), threshold)) {
    return securewire::ErrInvalidSignature;
  }
  TV_ASSIGN_OR_RETURN_ERR(const std::vector<uint8_t> message, SigningPreimage(domain, body));
  return VerifyThresholdMessage(Items(signer_key_ids), Items(signatures), threshold, authorities,
                                message);
}

}  // namespace torvelin::identity
