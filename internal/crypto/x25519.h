#pragma once
// X25519 (RFC 7748) over OpenSSL. Scalars and points are 32 bytes, little-endian u-coordinates.

#include <array>
#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "internal/crypto/secret.h"

namespace torvelin::crypto {

inline constexpr size_t kX25519Bytes = 32;

using X25519Public = std::array<uint8_t, kX25519Bytes>;
using X25519Private = SecretArray<kX25519Bytes>;

inline const base::Error ErrX25519Derivation =
    base::NewError("crypto: X25519 key derivation failed");
// Also the failure for a peer point of small order, whose shared point is all zero.
inline const base::Error ErrX25519Agreement = base::NewError("crypto: X25519 key agreement failed");

// Clamps a scalar in place: the low three bits of byte 0 cleared, bit 7 of byte 31 cleared and
// bit 6 of byte 31 set.
void ClampX25519(std::span<uint8_t, kX25519Bytes> scalar);
// Whether the scalar is clamped as ClampX25519 leaves it.
bool IsClampedX25519(std::span<const uint8_t, kX25519Bytes> scalar);

// A fresh clamped scalar from the system's cryptographic random source (the random source's
// error unchanged).
base::Result<X25519Private> NewX25519Scalar();

// The scalar's public point (the product with the base point 9); ErrX25519Derivation when it
// cannot be computed or is all zero.
base::Result<X25519Public> X25519Base(std::span<const uint8_t, kX25519Bytes> scalar);

// One key agreement: the scalar's own public point and the shared point with peer. Both come from
// one key object, so the pair costs no more than the shared point alone. ErrX25519Derivation when
// the scalar's own key cannot be made; ErrX25519Agreement when the agreement fails, a shared
// point of all zeros (a peer of small order) included.
struct X25519Agreement {
  X25519Public OwnPublic{};
  SecretArray<kX25519Bytes> Shared;
};
base::Result<X25519Agreement> X25519Agree(std::span<const uint8_t, kX25519Bytes> scalar,
                                          std::span<const uint8_t, kX25519Bytes> peer);

}  // namespace torvelin::crypto
