#pragma once
// The age v1 file layout below the recipient types:
//
//   age-encryption.org/v1\n
//   -> <type> <arg>...\n            one stanza per wrapped file key; args are 1+ bytes of 33..126
//   <base64 body, 64 columns>\n     the last body line is shorter than 64 (possibly empty)
//   --- <base64 MAC>\n              HMAC-SHA-256 under HKDF(file key, "", "header") of the
//                                   header from its first byte through "---"
//   <16-byte nonce><payload>        STREAM: ChaCha20-Poly1305 under HKDF(file key, nonce,
//                                   "payload"), 64 KiB chunks, nonce = 11-byte big-endian
//                                   counter || 1 for the final chunk, 0 otherwise
//
// Base64 is the standard alphabet without padding, and only its canonical form is accepted.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/age/recipient.h"
#include "internal/base/error.h"
#include "internal/crypto/aead.h"
#include "internal/crypto/secret.h"
#include "internal/platform/file.h"

namespace torvelin::age {

inline constexpr std::string_view kVersionLine = "age-encryption.org/v1";
inline constexpr size_t kChunkSize = 64 * 1024;
inline constexpr size_t kEncryptedChunkSize = kChunkSize + crypto::kAeadTagBytes;
inline constexpr size_t kPayloadNonceBytes = 16;

// The header for stanzas, MAC line included.
std::string MarshalHeader(std::span<const Stanza> stanzas, const FileKey& file_key);

struct ParsedHeader {
  std::vector<Stanza> Stanzas;
  std::string MacInput;  // the header's bytes through "---", which the MAC covers
  std::array<uint8_t, 32> Mac{};
  std::string Rest;  // bytes read past the header: the start of the payload
};

// Reads and parses a header from src. A header of more than max_bytes bytes fails wrapping
// securewire::ErrResourceLimitExceeded; malformed text fails wrapping ErrMalformedHeader; an
// input that ends inside the header fails wrapping ErrTruncated.
base::Result<ParsedHeader> ReadHeader(platform::Reader& src, size_t max_bytes);

// Whether mac authenticates mac_input under file_key (constant time).
bool VerifyHeaderMAC(const ParsedHeader& header, const FileKey& file_key);

crypto::SecretArray<32> PayloadKey(const FileKey& file_key,
                                   std::span<const uint8_t, kPayloadNonceBytes> nonce);
std::array<uint8_t, crypto::kChaChaNonceBytes> ChunkNonce(uint64_t counter, bool last);

}  // namespace torvelin::age
