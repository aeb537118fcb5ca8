#pragma once
// Authenticated encryption with 32-byte keys and 16-byte tags: AES-256-GCM (OpenSSL, 12-byte
// nonce), ChaCha20-Poly1305 (IETF, 12-byte nonce) and XChaCha20-Poly1305 (24-byte nonce), both
// from libsodium. A sealed message is the ciphertext followed by its tag.
//
// Opening writes into a caller's buffer of exactly ciphertext length minus the tag, so that a key
// can be opened straight into a SecretArray; it returns false when the input is shorter than a
// tag, the buffer has another size or the tag does not verify, and never leaves unauthenticated
// plaintext in the buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace torvelin::crypto {

inline constexpr size_t kAeadKeyBytes = 32;
inline constexpr size_t kAeadTagBytes = 16;
inline constexpr size_t kGcmNonceBytes = 12;
inline constexpr size_t kChaChaNonceBytes = 12;
inline constexpr size_t kXChaChaNonceBytes = 24;

using AeadKey = std::span<const uint8_t, kAeadKeyBytes>;

// Fails only when OpenSSL cannot set the cipher up ("crypto: aes-gcm seal failed").
base::Result<std::vector<uint8_t>> AesGcmSeal(AeadKey key,
                                              std::span<const uint8_t, kGcmNonceBytes> nonce,
                                              std::span<const uint8_t> plaintext,
                                              std::span<const uint8_t> aad);
bool AesGcmOpen(AeadKey key, std::span<const uint8_t, kGcmNonceBytes> nonce,
                std::span<const uint8_t> ciphertext, std::span<const uint8_t> aad,
                std::span<uint8_t> out);

std::vector<uint8_t> ChaCha20Poly1305Seal(AeadKey key,
                                          std::span<const uint8_t, kChaChaNonceBytes> nonce,
                                          std::span<const uint8_t> plaintext,
                                          std::span<const uint8_t> aad = {});
bool ChaCha20Poly1305Open(AeadKey key, std::span<const uint8_t, kChaChaNonceBytes> nonce,
                          std::span<const uint8_t> ciphertext, std::span<const uint8_t> aad,
                          std::span<uint8_t> out);

std::vector<uint8_t> XChaCha20Poly1305Seal(AeadKey key,
                                           std::span<const uint8_t, kXChaChaNonceBytes> nonce,
                                           std::span<const uint8_t> plaintext,
                                           std::span<const uint8_t> aad);
bool XChaCha20Poly1305Open(AeadKey key, std::span<const uint8_t, kXChaChaNonceBytes> nonce,
                           std::span<const uint8_t> ciphertext, std::span<const uint8_t> aad,
                           std::span<uint8_t> out);

}  // namespace torvelin::crypto
