#pragma once
// Key derivation: HKDF-SHA256 (RFC 5869) with 32 bytes of output, and scrypt (r = 8, p = 1).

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

}  // namespace torvelin::crypto
