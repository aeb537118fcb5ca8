/*
 * Turns a typed recovery phrase and a salt into two key pairs. The phrase is normalised and
 * stretched once with Argon2id, and the master secret is then expanded twice with HKDF under
 * different info strings, so neither derived secret reveals the other. Each public half is
 * computed from its secret, and the wrap key's ID from its public half, so the steps must run in
 * that order.
 */
#include "internal/identity/recovery_keys.h"

#include <algorithm>
#include <string>

#include "internal/base/hash.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/kdf.h"
#include "internal/crypto/x25519.h"
#include "internal/identity/mnemonic.h"
#include "internal/identity/recovery_keys_internal.h"

namespace torvelin::identity {

void RecoveryKeys::Clear() {
  ClearBytes(RootSeed.Span());
  ClearBytes(WrapPrivate.Span());
}

void ClearBytes(std::span<uint8_t> bytes) { crypto::Wipe(bytes); }

base::Result<crypto::SecretArray<32>> RecoveryMasterSecret(
    std::span<const uint8_t> normalized, std::span<const uint8_t, kRecoverySaltBytes> salt) {
  return crypto::Argon2id(normalized, salt, kRecoveryArgon2Passes, kRecoveryArgon2MemoryKiB);
}

base::Result<RecoveryKeys> DeriveRecoveryKeys(std::span<uint8_t> phrase, std::string_view profile,
                                              std::span<const uint8_t, kRecoverySaltBytes> salt) {
  // Declared before the first return, so the destructor also runs when the profile is refused. It
  // holds a view of the caller's buffer, so the caller's own bytes are cleared.
  struct WipeOnReturn {
    std::span<uint8_t> Bytes;
    ~WipeOnReturn() { ClearBytes(Bytes); }
  } wipe_phrase{phrase};
  if (profile != kRecoveryKDFProfileID) {
    return std::unexpected(ErrUnsupportedRecoveryKDFProfile);
  }
  TV_ASSIGN_OR_RETURN(std::string normalized, NormalizeRecoveryMnemonic(phrase));
  // The normalised text is a second copy of the phrase, which wipe_phrase does not cover.
  crypto::ScopedWipe wipe_normalized(normalized);
  TV_ASSIGN_OR_RETURN(const crypto::SecretArray<32> master,
                      RecoveryMasterSecret(std::span<const uint8_t>(
                                               reinterpret_cast<const uint8_t*>(normalized.data()),
                                               normalized.size()),
                                           salt));
  const crypto::SecretArray<32> root_seed = crypto::HkdfSha256(master, {}, kRecoveryEd25519Info);
  const crypto::SecretArray<32> wrap_private = crypto::HkdfSha256(master, {}, kRecoveryX25519Info);

  RecoveryKeys keys;
  keys.RootSeed = root_seed;
  {
    TV_ASSIGN_OR_RETURN(const crypto::Ed25519PrivateKey expanded,
                        crypto::Ed25519KeyFromSeed(root_seed));
    keys.RootPublic = crypto::Ed25519PublicHalf(expanded.Span());
  }
  keys.WrapPrivate = wrap_private;
  auto wrap_public = crypto::X25519Base(wrap_private);
  if (!wrap_public || crypto::IsAllZero(*wrap_public)) {
    if (wrap_public) ClearBytes(*wrap_public);
    // Both secrets are already in keys by now, so they are cleared before the error is returned.
    keys.Clear();
    return std::unexpected(ErrRecoveryWrapKeyDerivation);
  }
  keys.WrapPublic = *wrap_public;
  ClearBytes(*wrap_public);
  keys.WrapKeyID = base::Sha256Sum(keys.WrapPublic);
  return keys;
}

}  // namespace torvelin::identity
