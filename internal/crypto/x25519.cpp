/*
 * Makes X25519 scalars, public points and shared points through OpenSSL key objects. Both
 * derivations first turn the raw scalar into a key object and read the public point back from it.
 * A new scalar is clamped before it is returned, while a caller's scalar goes to OpenSSL as given.
 */
#include "internal/crypto/x25519.h"

#include <openssl/evp.h>

#include "internal/base/hash.h"
#include "internal/crypto/evp_internal.h"

namespace torvelin::crypto {

namespace {

using internal::PkeyCtxPtr;
using internal::PkeyPtr;

// OpenSSL computes the public point when the key is made; the key object wipes its scalar when
// freed.
PkeyPtr PrivateKey(std::span<const uint8_t, kX25519Bytes> scalar) {
  return PkeyPtr(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
}

bool PublicOf(EVP_PKEY* key, X25519Public& out) {
  // len goes in as the buffer's capacity and comes back as the number of bytes written, so a key
  // of another length is refused.
  size_t len = out.size();
  return EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == out.size() &&
         !IsAllZero(out);
}

}  // namespace

void ClampX25519(std::span<uint8_t, kX25519Bytes> scalar) {
  // Clearing the low three bits makes the scalar a multiple of 8, the curve's cofactor, which
  // sends a peer point of small order to zero.
  scalar[0] &= 0xF8;
  scalar[31] &= 0x7F;
  scalar[31] |= 0x40;
}

bool IsClampedX25519(std::span<const uint8_t, kX25519Bytes> scalar) {
  return (scalar[0] & 0x07) == 0 && (scalar[31] & 0x80) == 0 && (scalar[31] & 0x40) != 0;
}

base::Result<X25519Private> NewX25519Scalar() {
  X25519Private scalar;
  TV_TRY(base::RandomFill(scalar.Span()));
  ClampX25519(scalar.Span());
  return scalar;
}

base::Result<X25519Public> X25519Base(std::span<const uint8_t, kX25519Bytes> scalar) {
  PkeyPtr key = PrivateKey(scalar);
  X25519Public out{};
  if (!key || !PublicOf(key.get(), out)) return std::unexpected(ErrX25519Derivation);
  return out;
}

base::Result<X25519Agreement> X25519Agree(std::span<const uint8_t, kX25519Bytes> scalar,
                                          std::span<const uint8_t, kX25519Bytes> peer) {
  PkeyPtr key = PrivateKey(scalar);
  PkeyPtr peer_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  X25519Agreement out;
  // The scalar's own key is checked before the peer's, so when both are unusable the caller sees
  // ErrX25519Derivation.
  if (!key || !PublicOf(key.get(), out.OwnPublic)) return std::unexpected(ErrX25519Derivation);
  if (!peer_key) return std::unexpected(ErrX25519Agreement);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t len = out.Shared.size();
  // OpenSSL refuses an all-zero shared point itself; the explicit test keeps the rule when a
  // provider does not.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.Shared.data(), &len) != 1 || len != out.Shared.size() ||
      IsAllZero(out.Shared)) {
    return std::unexpected(ErrX25519Agreement);
  }
  return out;
}

}  // namespace torvelin::crypto
