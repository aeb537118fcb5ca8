#pragma once
// The recovery keys of an account, derived from its recovery phrase (mnemonic.h) and the
// 16-byte recovery salt that its trust anchor publishes: the recovery root key (Ed25519), which
// signs the trust anchor and recovery enrollments, and the recovery wrap key (X25519), the
// recipient of type "recovery". Any device given the phrase derives the same keys again.
//
// Derivation (profile "argon2id-256m-t3-p1-v1"): master secret = Argon2id(normalised phrase,
// salt; 3 passes, 256 MiB, one lane, 32 bytes); root seed = HKDF-SHA256(master, empty salt,
// "torvelin/recovery-ed25519/v1"); wrap private key = HKDF-SHA256(master, empty salt,
// "torvelin/recovery-x25519/v1"), kept unclamped (X25519 clamps on use). One derivation needs
// 256 MiB of memory and takes about a second; nothing is cached.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/crypto/secret.h"
#include "internal/identity/records.h"

namespace torvelin::identity {

inline const base::Error ErrUnsupportedRecoveryKDFProfile =
    base::NewError("identity: unsupported recovery KDF profile");
inline const base::Error ErrRecoveryWrapKeyDerivation =
    base::NewError("identity: recovery wrap key derivation failed");

inline constexpr size_t kRecoverySaltBytes = 16;
inline constexpr std::string_view kRecoveryEd25519Info = "torvelin/recovery-ed25519/v1";
inline constexpr std::string_view kRecoveryX25519Info = "torvelin/recovery-x25519/v1";

struct RecoveryKeys {
  crypto::SecretArray<32> RootSeed;     // the Ed25519 seed of the recovery root key
  Bytes32 RootPublic{};                 // the anchor's recoveryRootPublicKey
  crypto::SecretArray<32> WrapPrivate;  // the X25519 private key exactly as derived
  Bytes32 WrapPublic{};  // X25519(WrapPrivate, 9): the anchor's recoveryWrapPublicKey
  Bytes32 WrapKeyID{};   // SHA-256 of WrapPublic: the anchor's recoveryWrapKeyId

  // Overwrites RootSeed and WrapPrivate with zeros; the public values stay.
  void Clear();
};

// Overwrites bytes with zeros (a store the compiler keeps).
void ClearBytes(std::span<uint8_t> bytes);

// The recovery keys of phrase (as typed) under profile and salt. phrase is overwritten with zeros
// before the call returns, on every way out. Errors: ErrUnsupportedRecoveryKDFProfile for any
// profile but kRecoveryKDFProfileID (checked before the phrase is read), the refusals of
// NormalizeRecoveryMnemonic unchanged, the KDF's failure, ErrRecoveryWrapKeyDerivation when the
// wrap key gives no X25519 public key or an all-zero one. Every working secret is wiped.
base::Result<RecoveryKeys> DeriveRecoveryKeys(std::span<uint8_t> phrase, std::string_view profile,
                                              std::span<const uint8_t, kRecoverySaltBytes> salt);

}  // namespace torvelin::identity
