#pragma once
// Ed25519 signatures (RFC 8032: pure, no pre-hash, no context) over OpenSSL. A private key is 64
// bytes, the 32-byte seed followed by the 32-byte public key; only the seed is secret material,
// the public half is what the seed derives.

#include <array>
#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "internal/crypto/secret.h"

namespace torvelin::crypto {

inline constexpr size_t kEd25519SeedBytes = 32;
inline constexpr size_t kEd25519PrivateKeyBytes = 64;
inline constexpr size_t kEd25519PublicKeyBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;

using Ed25519PrivateKey = SecretArray<kEd25519PrivateKeyBytes>;
using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeyBytes>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureBytes>;

inline const base::Error ErrEd25519Derivation =
    base::NewError("crypto: ed25519 key derivation failed");
// A private key that is not 64 bytes, or whose seed does not derive its public half.
inline const base::Error ErrEd25519InvalidKey =
    base::NewError("crypto: invalid ed25519 private key");
inline const base::Error ErrEd25519Sign = base::NewError("crypto: ed25519 sign failed");

// The private key of a seed.
base::Result<Ed25519PrivateKey> Ed25519KeyFromSeed(
    std::span<const uint8_t, kEd25519SeedBytes> seed);
// A new private key from a seed drawn from the system's cryptographic random source.
base::Result<Ed25519PrivateKey> NewEd25519Key();
// Whether key is 64 bytes whose seed derives all 64 of them (compared in constant time).
bool Ed25519KeyConsistent(std::span<const uint8_t> key);
// Bytes 32 to 63 of a private key.
Ed25519PublicKey Ed25519PublicHalf(std::span<const uint8_t, kEd25519PrivateKeyBytes> key);

// Signs msg. A key that is not consistent is refused (ErrEd25519InvalidKey) rather than signing
// under a public half its seed does not own: such a signature would verify under no key the
// caller knows of.
base::Result<Ed25519Signature> Ed25519Sign(std::span<const uint8_t> private_key,
                                           std::span<const uint8_t> msg);
// False for a public key that is not 32 bytes, a signature that is not 64 bytes or one that does
// not verify.
bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> msg,
                   std::span<const uint8_t> signature);

}  // namespace torvelin::crypto
