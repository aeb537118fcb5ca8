#pragma once
// Key derivation: HKDF-SHA256 (RFC 5869) with 32 bytes of output, scrypt (r = 8, p = 1) and
// Argon2id (RFC 9106, version 0x13, one lane or several).

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/crypto/secret.h"

namespace torvelin::crypto {

// HKDF-SHA256 extract and expand to 32 bytes. An empty salt is the all-zero salt of 32 bytes.
SecretArray<32> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                           std::span<const uint8_t> info);
SecretArray<32> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                           std::string_view info);

// scrypt with N = 2^log_n, r = 8, p = 1 and 32 bytes of output. Fails for a log_n outside 1..62
// ("crypto: invalid scrypt work") and when the work cannot be done, for want of memory ("crypto:
// scrypt failed").
base::Result<SecretArray<32>> Scrypt(std::string_view passphrase, std::span<const uint8_t> salt,
                                     int log_n);

// Argon2id (RFC 9106, version 0x13) with one lane, no secret and no associated data, 32 bytes
// of output: passes is the number of passes (t), memory_kib the memory in KiB (m). The salt must
// be 16 bytes. Fails for work outside libsodium's bounds or a salt of another size ("crypto:
// invalid argon2id parameters") and when the work cannot be done, for want of memory ("crypto:
// argon2id failed"). The library wipes its working memory before it frees it.
base::Result<SecretArray<32>> Argon2id(std::span<const uint8_t> password,
                                       std::span<const uint8_t> salt, uint32_t passes,
                                       uint32_t memory_kib);

// Argon2id as above with lanes lanes (p) run on as many threads, through the reference library
// (libsodium fixes one lane). Lanes outside 1..255 or memory below 8 KiB per lane are "crypto:
// invalid argon2id parameters". The library wipes its working memory before it frees it.
base::Result<SecretArray<32>> Argon2idLanes(std::span<const uint8_t> password,
                                            std::span<const uint8_t> salt, uint32_t passes,
                                            uint32_t memory_kib, uint32_t lanes);

}  // namespace torvelin::crypto
