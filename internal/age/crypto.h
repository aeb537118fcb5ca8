#pragma once
// The primitives the age format is built from, with fixed sizes: HKDF-SHA-256 to 32 bytes,
// ChaCha20-Poly1305 (IETF, 12-byte nonce), X25519 and scrypt (r = 8, p = 1). X25519 and the HKDF
// come from OpenSSL (through base's HMAC), the AEAD and scrypt from libsodium.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace torvelin::age::detail {

using Bytes32 = std::array<uint8_t, 32>;

inline constexpr size_t kAeadTagBytes = 16;
inline constexpr size_t kAeadNonceBytes = 12;

// HKDF-SHA-256 (RFC 5869) with 32 bytes of output. An empty salt is the all-zero salt.
Bytes32 HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                   std::string_view info);

// ChaCha20-Poly1305 seal: ciphertext followed by the 16-byte tag, no associated data.
std::vector<uint8_t> AeadSeal(const Bytes32& key, std::span<const uint8_t, kAeadNonceBytes> nonce,
                              std::span<const uint8_t> plaintext);
// Writes plaintext to out (at least ciphertext.size() - 16 bytes); false when the tag does not
// verify or the input is shorter than a tag.
bool AeadOpen(const Bytes32& key, std::span<const uint8_t, kAeadNonceBytes> nonce,
              std::span<const uint8_t> ciphertext, uint8_t* out);

// The public point of a (clamped) scalar.
base::Result<Bytes32> X25519Base(const Bytes32& scalar);
// The shared point; fails for a point of small order (all-zero result).
base::Result<Bytes32> X25519(const Bytes32& scalar, const Bytes32& point);

// scrypt with N = 2^log_n, r = 8, p = 1 and 32 bytes of output. Fails when the work cannot be
// done (memory).
base::Result<Bytes32> Scrypt(std::string_view passphrase, std::span<const uint8_t> salt, int log_n);

}  // namespace torvelin::age::detail
