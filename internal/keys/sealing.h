#pragma once
// Sealing event bodies under a per-event content key, wrapping that key for each recipient's
// X25519 wrap key, and signing. Two generations stay readable side by side:
//   version 1: AES-256-GCM body (12-byte nonce drawn here), content key wrapped with an ephemeral
//              X25519 agreement, HKDF-SHA256 and AES-256-GCM into 92 bytes;
//   version 2: XChaCha20-Poly1305 body under the caller's key and 24-byte nonce with mandatory
//              associated data; the content key wrapped with XChaCha20-Poly1305 under a key bound
//              to a canonical CBOR wrap context (recipient type and id, binding digest, wrap key
//              id); Ed25519 signatures.
// Other devices open what these functions write, so every constant, order and length is part of
// the wire format. The functions hold no state and no keys; every opening failure has one text,
// so that a forged or truncated input and a wrong key look the same to the caller.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/crypto/secret.h"

namespace torvelin::keys {

inline constexpr size_t kContentKeyBytes = 32;
inline constexpr size_t kBodyNonceBytes = 12;
inline constexpr size_t kBodyNonceV2Bytes = 24;
// Version 1 wrapped key: ephemeral public key (32), nonce (12), sealed content key (48).
inline constexpr size_t kWrappedKeyBytes = 92;
inline constexpr size_t kWrappedKeyV2CiphertextBytes = 48;
inline constexpr size_t kSignatureBytes = 64;

using ContentKey = crypto::SecretArray<kContentKeyBytes>;
using Bytes32 = std::span<const uint8_t, 32>;
using Signature = std::array<uint8_t, kSignatureBytes>;

inline const base::Error ErrBodyAuthentication = base::NewError("keys: body authentication failed");
inline const base::Error ErrV2AADRequired = base::NewError("keys: v2 AAD is required");
inline const base::Error ErrWrappedKeyAuthentication =
    base::NewError("keys: wrapped content key authentication failed");
inline const base::Error ErrInvalidRecipientPublicKey =
    base::NewError("keys: invalid recipient public key");
inline const base::Error ErrInvalidSigningInput = base::NewError("keys: invalid signing input");

// The recipient types in use.
inline constexpr std::string_view kRecipientDevice = "device";
inline constexpr std::string_view kRecipientRecovery = "recovery";

// A version 2 wrapped content key. No field names its recipient: the wrap context is rebuilt from
// what the opener expects.
struct WrappedKeyV2 {
  std::array<uint8_t, 32> EphemeralPublic{};
  std::array<uint8_t, kBodyNonceV2Bytes> Nonce{};
  std::vector<uint8_t> Ciphertext;  // the 32-byte content key and its 16-byte tag
  friend bool operator==(const WrappedKeyV2&, const WrappedKeyV2&) = default;
};

struct SealedBody {
  std::array<uint8_t, kBodyNonceBytes> Nonce{};
  std::vector<uint8_t> Ciphertext;  // plaintext length plus the 16-byte tag
};

// 32 bytes from the system's cryptographic random source ("keys: rand for content key: <cause>").
base::Result<ContentKey> NewContentKey();

// Version 1 body: AES-256-GCM without associated data under a fresh random nonce. Errors: "keys:
// body key must be 32 bytes, got <n>", "keys: body nonce rand: <cause>", "keys: gcm: <cause>".
base::Result<SealedBody> SealBody(std::span<const uint8_t> content_key,
                                  std::span<const uint8_t> plaintext);
// Every failure (a key that is not 32 bytes, a nonce that is not 12, authentication) is
// ErrBodyAuthentication.
base::Result<std::vector<uint8_t>> OpenBody(std::span<const uint8_t> content_key,
                                            std::span<const uint8_t> nonce,
                                            std::span<const uint8_t> ciphertext);

// Version 2 body: XChaCha20-Poly1305 under the caller's key and nonce; no nonce is drawn here.
// Sealing without associated data is ErrV2AADRequired; every opening failure, empty associated
// data included, is ErrBodyAuthentication.
base::Result<std::vector<uint8_t>> SealBodyV2(std::span<const uint8_t> plaintext,
                                              std::span<const uint8_t> aad, Bytes32 key,
                                              std::span<const uint8_t, kBodyNonceV2Bytes> nonce);
base::Result<std::vector<uint8_t>> OpenBodyV2(std::span<const uint8_t> ciphertext,
                                              std::span<const uint8_t> aad, Bytes32 key,
                                              std::span<const uint8_t, kBodyNonceV2Bytes> nonce);

// Version 1 wrap of a 32-byte content key for recipient_public: 92 bytes. Errors: "keys: content
// key must be 32 bytes, got <n>", "keys: ephemeral rand: <cause>", "keys: ephemeral pub: <cause>",
// "keys: ecdh: <cause>" (a recipient key of small order included), "keys: nonce rand: <cause>",
// "keys: gcm: <cause>".
base::Result<std::vector<uint8_t>> WrapContentKey(std::span<const uint8_t> content_key,
                                                  Bytes32 recipient_public);
// Every failure is ErrWrappedKeyAuthentication; an input shorter than 76 bytes is refused before
// any curve work.
base::Result<ContentKey> UnwrapContentKey(std::span<const uint8_t> wrapped,
                                          Bytes32 recipient_private);

// Version 2 wrap. A recipient key that gives no usable shared secret is
// ErrInvalidRecipientPublicKey; errors of the wrap context's encoding (a type or id that is not
// UTF-8) and of the random source are returned unchanged.
base::Result<WrappedKeyV2> WrapContentKeyV2(std::string_view recipient_type,
                                            std::string_view recipient_id, Bytes32 content_key,
                                            Bytes32 recipient_wrap_public, Bytes32 binding_digest,
                                            Bytes32 recipient_wrap_key_id);
// Every failure is ErrWrappedKeyAuthentication; a ciphertext that is not 48 bytes is refused
// before any curve work. A recipient type, id, binding digest or wrap key id other than the
// wrap's fails authentication.
base::Result<ContentKey> UnwrapContentKeyV2(std::string_view recipient_type,
                                            std::string_view recipient_id,
                                            const WrappedKeyV2& wrapped,
                                            Bytes32 recipient_wrap_private, Bytes32 binding_digest,
                                            Bytes32 recipient_wrap_key_id);

// Ed25519 of msg under a 64-byte private key (seed, then public key). A key of another size, one
// whose seed does not derive its public half, or an empty message is ErrInvalidSigningInput.
base::Result<Signature> SignV2(std::span<const uint8_t> private_key, std::span<const uint8_t> msg);
// False unless the public key is 32 bytes, the message is not empty and the signature verifies.
bool VerifyV2(std::span<const uint8_t> public_key, std::span<const uint8_t> msg,
              std::span<const uint8_t, kSignatureBytes> signature);

}  // namespace torvelin::keys
