/*
 * Encrypts bodies under a 32-byte content key, wraps that key for the holder of an X25519 key
 * pair, and signs and verifies messages with Ed25519. Wrapping draws a one-time key pair, agrees
 * on a secret with the recipient's public key and derives from it the key that seals the content
 * key; unwrapping repeats the agreement with the recipient's private key and the sender's one-time
 * public key. Version 1 uses AES-GCM and packs a wrapped key into one byte string, while version 2
 * uses XChaCha20-Poly1305 and ties the result to a context. The functions that open or unwrap
 * report a single authentication error whatever went wrong.
 */
#include "internal/keys/sealing.h"

#include <algorithm>
#include <string>

#include "internal/base/hash.h"
#include "internal/crypto/aead.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/kdf.h"
#include "internal/crypto/x25519.h"
#include "internal/keys/sealing_internal.h"
#include "internal/securewire/cbor.h"

namespace torvelin::keys {

namespace {

using base::Errorf;
using base::W;

// Version 1 wrapped key layout.
constexpr size_t kEphemeralOffset = 0;
constexpr size_t kNonceOffset = 32;
// With a 12-byte nonce the ephemeral public key takes bytes 0 to 31, the nonce 32 to 43 and the
// sealed key 44 to 91: 32 key bytes plus a 16-byte tag, 92 in all.
constexpr size_t kSealedOffset = kNonceOffset + kBodyNonceBytes;

}  // namespace

namespace internal {

// The salt is the ephemeral public key followed by the recipient's. Both sides must pass them in
// this order; swapping them on one side gives another key, and swapping them on both makes
// existing wrapped keys unreadable.
crypto::SecretArray<32> DeriveWrapKey(std::span<const uint8_t, 32> shared,
                                      std::span<const uint8_t, 32> ephemeral_public,
                                      std::span<const uint8_t, 32> recipient_public) {
  std::array<uint8_t, 64> salt;
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), salt.begin());
  std::copy(recipient_public.begin(), recipient_public.end(), salt.begin() + 32);
  return crypto::HkdfSha256(shared, salt, kWrapInfoV1);
}

// Builds the bytes that tie a version 2 wrap to its recipient and binding. Each CBOR item carries
// its own length, so type "ab" with id "c" and type "a" with id "bc" give different contexts. The
// order and kind of the five items are part of the format: a change makes earlier wraps fail to
// open.
base::Result<std::vector<uint8_t>> WrapContext(std::string_view recipient_type,
                                               std::string_view recipient_id,
                                               std::span<const uint8_t, 32> binding_digest,
                                               std::span<const uint8_t, 32> wrap_key_id) {
  using securewire::Value;
  return securewire::Canonical(Value::ArrayOf({
      Value::Text(std::string(kWrapContextDomain)),
      Value::ByteString(std::span<const uint8_t>(binding_digest)),
      Value::Text(std::string(recipient_type)),
      Value::Text(std::string(recipient_id)),
      Value::ByteString(std::span<const uint8_t>(wrap_key_id)),
  }));
}

crypto::SecretArray<32> DeriveWrapKeyV2(std::span<const uint8_t, 32> shared,
                                        std::span<const uint8_t, 32> ephemeral_public,
                                        std::span<const uint8_t, 32> recipient_public,
                                        std::span<const uint8_t> wrap_context) {
  // The two public keys are fixed at 32 bytes each, so they can be hashed one after the other
  // without length markers.
  const base::Sha256Digest salt = base::Sha256()
                                      .Update(kWrapSaltDomain)
                                      .Update(ephemeral_public)
                                      .Update(recipient_public)
                                      .Finish();
  // Holds the domain text followed by a 32-byte digest. Hashing the context first lets a context
  // of any length fit this fixed array.
  std::array<uint8_t, kWrapKeyDomain.size() + 32> info;
  std::copy(kWrapKeyDomain.begin(), kWrapKeyDomain.end(), info.begin());
  const base::Sha256Digest context_digest = base::Sha256Sum(wrap_context);
  std::copy(context_digest.begin(), context_digest.end(), info.begin() + kWrapKeyDomain.size());
  return crypto::HkdfSha256(shared, salt, info);
}

}  // namespace internal

// ---- Content keys and bodies --------------------------------------------------------------------

base::Result<ContentKey> NewContentKey() {
  ContentKey key;
  // The key is filled in place, and on failure the error is returned instead, so a partly filled
  // key does not reach the caller.
  if (base::Error err = base::RandomFill(key.Span())) {
    return std::unexpected(Errorf("keys: rand for content key: {}", W(err)));
  }
  return key;
}

base::Result<SealedBody> SealBody(std::span<const uint8_t> content_key,
                                  std::span<const uint8_t> plaintext) {
  // The span has a run-time length, and first<kContentKeyBytes>() below is undefined on a shorter
  // one, so the length must be checked first.
  if (content_key.size() != kContentKeyBytes) {
    return std::unexpected(
        Errorf("keys: body key must be {} bytes, got {}", kContentKeyBytes, content_key.size()));
  }
  SealedBody out;
  // A fresh nonce for each body: under AES-GCM, repeating one with the same key exposes relations
  // between plaintexts and allows forgeries.
  if (base::Error err = base::RandomFill(out.Nonce)) {
    return std::unexpected(Errorf("keys: body nonce rand: {}", W(err)));
  }
  // No additional data is bound, and OpenBody passes the same empty value; both must change
  // together or stored bodies stop opening.
  auto sealed = crypto::AesGcmSeal(content_key.first<kContentKeyBytes>(), out.Nonce, plaintext, {});
  if (!sealed) return std::unexpected(Errorf("keys: gcm: {}", W(sealed.error())));
  out.Ciphertext = std::move(*sealed);
  return out;
}

base::Result<std::vector<uint8_t>> OpenBody(std::span<const uint8_t> content_key,
                                            std::span<const uint8_t> nonce,
                                            std::span<const uint8_t> ciphertext) {
  // These checks must come before the fixed-size views and the subtraction below. A ciphertext of
  // 10 bytes less a 16-byte tag would wrap around to a huge unsigned size; one of exactly 16 bytes
  // is allowed and stands for an empty body.
  if (content_key.size() != kContentKeyBytes || nonce.size() != kBodyNonceBytes ||
      ciphertext.size() < crypto::kAeadTagBytes) {
    return std::unexpected(ErrBodyAuthentication);
  }
  std::vector<uint8_t> plain(ciphertext.size() - crypto::kAeadTagBytes);
  if (!crypto::AesGcmOpen(content_key.first<kContentKeyBytes>(), nonce.first<kBodyNonceBytes>(),
                          ciphertext, {}, plain)) {
    return std::unexpected(ErrBodyAuthentication);
  }
  return plain;
}

// Unlike SealBody, this takes the nonce from the caller, who must not use it twice with the same
// key and must keep it for opening. Empty additional data is refused, so a version 2 body is
// always tied to something.
base::Result<std::vector<uint8_t>> SealBodyV2(std::span<const uint8_t> plaintext,
                                              std::span<const uint8_t> aad, Bytes32 key,
                                              std::span<const uint8_t, kBodyNonceV2Bytes> nonce) {
  if (aad.empty()) return std::unexpected(ErrV2AADRequired);
  return crypto::XChaCha20Poly1305Seal(key, nonce, plaintext, aad);
}

base::Result<std::vector<uint8_t>> OpenBodyV2(std::span<const uint8_t> ciphertext,
                                              std::span<const uint8_t> aad, Bytes32 key,
                                              std::span<const uint8_t, kBodyNonceV2Bytes> nonce) {
  // Empty additional data gives the authentication error here, not the ErrV2AADRequired that
  // sealing returns.
  if (aad.empty() || ciphertext.size() < crypto::kAeadTagBytes) {
    return std::unexpected(ErrBodyAuthentication);
  }
  std::vector<uint8_t> plain(ciphertext.size() - crypto::kAeadTagBytes);
  if (!crypto::XChaCha20Poly1305Open(key, nonce, ciphertext, aad, plain)) {
    return std::unexpected(ErrBodyAuthentication);
  }
  return plain;
}

// ---- Version 1 wrap -----------------------------------------------------------------------------

base::Result<std::vector<uint8_t>> WrapContentKey(std::span<const uint8_t> content_key,
                                                  Bytes32 recipient_public) {
  if (content_key.size() != kContentKeyBytes) {
    return std::unexpected(
        Errorf("keys: content key must be {} bytes, got {}", kContentKeyBytes, content_key.size()));
  }
  // A new scalar for each call, so wrapping the same content key twice for one recipient gives
  // unrelated outputs.
  auto ephemeral = crypto::NewX25519Scalar();
  if (!ephemeral) return std::unexpected(Errorf("keys: ephemeral rand: {}", W(ephemeral.error())));
  auto agreed = crypto::X25519Agree(*ephemeral, recipient_public);
  if (!agreed) {
    // Separates a failure to derive the ephemeral public key from a failed agreement with the
    // recipient's key; only the error text tells the two apart for the caller.
    if (base::Is(agreed.error(), crypto::ErrX25519Derivation)) {
      return std::unexpected(Errorf("keys: ephemeral pub: {}", W(agreed.error())));
    }
    return std::unexpected(Errorf("keys: ecdh: {}", W(agreed.error())));
  }
  const crypto::SecretArray<32> wrap_key =
      internal::DeriveWrapKey(agreed->Shared, agreed->OwnPublic, recipient_public);
  std::array<uint8_t, kBodyNonceBytes> nonce;
  if (base::Error err = base::RandomFill(nonce)) {
    return std::unexpected(Errorf("keys: nonce rand: {}", W(err)));
  }
  // The ephemeral public key is additional data as well as part of the salt, so altering it in the
  // output makes unwrapping fail. UnwrapContentKey must pass the same bytes.
  auto sealed = crypto::AesGcmSeal(wrap_key, nonce, content_key, agreed->OwnPublic);
  if (!sealed) return std::unexpected(Errorf("keys: gcm: {}", W(sealed.error())));
  // The order of the three appends has to match the offsets at the top of the file, by which
  // UnwrapContentKey cuts the string apart.
  std::vector<uint8_t> out;
  out.reserve(kWrappedKeyBytes);
  out.insert(out.end(), agreed->OwnPublic.begin(), agreed->OwnPublic.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

base::Result<ContentKey> UnwrapContentKey(std::span<const uint8_t> wrapped,
                                          Bytes32 recipient_private) {
  // A sealed part other than 48 bytes cannot open to a 32-byte key (below 76 bytes it cannot even
  // hold one); refusing every other length here spares the curve work and tells the caller
  // nothing the length did not.
  if (wrapped.size() != kWrappedKeyBytes) {
    return std::unexpected(ErrWrappedKeyAuthentication);
  }
  // This fixed-size view and those below depend on the length check above; on a shorter input they
  // would be out of bounds.
  const auto ephemeral_public = wrapped.subspan<kEphemeralOffset, 32>();
  auto agreed = crypto::X25519Agree(recipient_private, ephemeral_public);
  if (!agreed) return std::unexpected(ErrWrappedKeyAuthentication);
  // The roles are reversed from WrapContentKey: OwnPublic is now the recipient's public key,
  // derived from the private one, so it goes second to keep the salt the same.
  const crypto::SecretArray<32> wrap_key =
      internal::DeriveWrapKey(agreed->Shared, ephemeral_public, agreed->OwnPublic);
  ContentKey key;
  // The 48 sealed bytes less the 16-byte tag fill the 32-byte key exactly, so the key is opened
  // straight into its final place with no intermediate copy. On failure it is dropped, not
  // returned.
  if (!crypto::AesGcmOpen(wrap_key, wrapped.subspan<kNonceOffset, kBodyNonceBytes>(),
                          wrapped.subspan(kSealedOffset), ephemeral_public, key.Span())) {
    return std::unexpected(ErrWrappedKeyAuthentication);
  }
  return key;
}

// ---- Version 2 wrap -----------------------------------------------------------------------------

base::Result<WrappedKeyV2> WrapContentKeyV2(std::string_view recipient_type,
                                            std::string_view recipient_id, Bytes32 content_key,
                                            Bytes32 recipient_wrap_public, Bytes32 binding_digest,
                                            Bytes32 recipient_wrap_key_id) {
  // The context is built first, so a failure there returns before any randomness is drawn or curve
  // work is done.
  TV_ASSIGN_OR_RETURN(
      std::vector<uint8_t> context,
      internal::WrapContext(recipient_type, recipient_id, binding_digest, recipient_wrap_key_id));
  TV_ASSIGN_OR_RETURN(crypto::X25519Private ephemeral, crypto::NewX25519Scalar());
  auto agreed = crypto::X25519Agree(ephemeral, recipient_wrap_public);
  if (!agreed) {
    // A failure to derive the ephemeral public key is passed on unchanged; any other agreement
    // error is reported as an invalid recipient key, since that is the input the caller supplied.
    if (base::Is(agreed.error(), crypto::ErrX25519Derivation)) {
      return std::unexpected(agreed.error());
    }
    return std::unexpected(ErrInvalidRecipientPublicKey);
  }
  // The context enters twice, through the derived key here and as additional data in the seal
  // below. The same recipient type, id, binding digest and key id are therefore needed to unwrap.
  const crypto::SecretArray<32> wrap_key =
      internal::DeriveWrapKeyV2(agreed->Shared, agreed->OwnPublic, recipient_wrap_public, context);
  WrappedKeyV2 out;
  TV_TRY(base::RandomFill(out.Nonce));
  out.EphemeralPublic = agreed->OwnPublic;
  out.Ciphertext = crypto::XChaCha20Poly1305Seal(wrap_key, out.Nonce, content_key, context);
  return out;
}

base::Result<ContentKey> UnwrapContentKeyV2(std::string_view recipient_type,
                                            std::string_view recipient_id,
                                            const WrappedKeyV2& wrapped,
                                            Bytes32 recipient_wrap_private, Bytes32 binding_digest,
                                            Bytes32 recipient_wrap_key_id) {
  // A fixed length keeps the opened text at exactly the 32 bytes that key.Span() can hold.
  if (wrapped.Ciphertext.size() != kWrappedKeyV2CiphertextBytes) {
    return std::unexpected(ErrWrappedKeyAuthentication);
  }
  // Rebuilt from what the caller expects, not read from the wrapped key, so a key wrapped for
  // another recipient or binding fails to open. A failure to build it is reported as an
  // authentication failure too.
  auto context =
      internal::WrapContext(recipient_type, recipient_id, binding_digest, recipient_wrap_key_id);
  if (!context) return std::unexpected(ErrWrappedKeyAuthentication);
  auto agreed = crypto::X25519Agree(recipient_wrap_private, wrapped.EphemeralPublic);
  if (!agreed) return std::unexpected(ErrWrappedKeyAuthentication);
  // As in version 1, the ephemeral key goes first and the recipient's own derived public key
  // second, matching the order used when wrapping.
  const crypto::SecretArray<32> wrap_key = internal::DeriveWrapKeyV2(
      agreed->Shared, wrapped.EphemeralPublic, agreed->OwnPublic, *context);
  ContentKey key;
  if (!crypto::XChaCha20Poly1305Open(wrap_key, wrapped.Nonce, wrapped.Ciphertext, *context,
                                     key.Span())) {
    return std::unexpected(ErrWrappedKeyAuthentication);
  }
  return key;
}

// ---- Signatures ---------------------------------------------------------------------------------

base::Result<Signature> SignV2(std::span<const uint8_t> private_key, std::span<const uint8_t> msg) {
  // An empty message is refused here and VerifyV2 rejects one too, so the two sides agree that no
  // signature covers empty input.
  if (private_key.size() != crypto::kEd25519PrivateKeyBytes || msg.empty()) {
    return std::unexpected(ErrInvalidSigningInput);
  }
  auto sig = crypto::Ed25519Sign(private_key, msg);
  if (!sig) {
    // A key of the right length can still be rejected by the signing call; that is reported like a
    // wrong length, while other errors pass through unchanged.
    if (base::Is(sig.error(), crypto::ErrEd25519InvalidKey)) {
      return std::unexpected(ErrInvalidSigningInput);
    }
    return std::unexpected(sig.error());
  }
  return *sig;
}

bool VerifyV2(std::span<const uint8_t> public_key, std::span<const uint8_t> msg,
              std::span<const uint8_t, kSignatureBytes> signature) {
  // Malformed input gives false, the same as a bad signature, so callers have a single outcome to
  // handle. The signature's length is fixed by its type and needs no check.
  if (public_key.size() != crypto::kEd25519PublicKeyBytes || msg.empty()) return false;
  return crypto::Ed25519Verify(public_key, msg, signature);
}

}  // namespace torvelin::keys
