/*
 * Creates, checks and uses Ed25519 keys stored as a seed followed by its public key. Key creation,
 * the consistency check and signing share one helper that loads the seed into an OpenSSL key
 * object and reads back the public key it derives. Creation stores that public key beside the
 * seed; the other two compare it with the stored half. Verification builds its own key object from
 * the public key alone.
 */
#include "internal/crypto/ed25519.h"

#include <openssl/evp.h>

#include <algorithm>

#include "internal/base/hash.h"
#include "internal/crypto/evp_internal.h"

namespace torvelin::crypto {

namespace {

using internal::MdCtxPtr;
using internal::PkeyPtr;

// The key object of a seed, with the public key it derives. The object wipes the seed when freed.
PkeyPtr KeyOfSeed(std::span<const uint8_t, kEd25519SeedBytes> seed, Ed25519PublicKey& public_key) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // second comparison.
  size_t len = public_key.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), public_key.data(), &len) != 1 ||
      len != public_key.size()) {
    return nullptr;
  }
  return pkey;
}

}  // namespace

base::Result<Ed25519PrivateKey> Ed25519KeyFromSeed(
    std::span<const uint8_t, kEd25519SeedBytes> seed) {
  Ed25519PublicKey pub{};
  if (!KeyOfSeed(seed, pub)) return std::unexpected(ErrEd25519Derivation);
  Ed25519PrivateKey key;
  std::copy(seed.begin(), seed.end(), key.begin());
  std::copy(pub.begin(), pub.end(), key.begin() + kEd25519SeedBytes);
  return key;
}

base::Result<Ed25519PrivateKey> NewEd25519Key() {
  SecretArray<kEd25519SeedBytes> seed;
  TV_TRY(base::RandomFill(seed.Span()));
  return Ed25519KeyFromSeed(seed);
}

bool Ed25519KeyConsistent(std::span<const uint8_t> key) {
  // Has to come first, because first and subspan below are only defined when the key is long
  // enough.
  if (key.size() != kEd25519PrivateKeyBytes) return false;
  Ed25519PublicKey derived{};
  if (!KeyOfSeed(key.first<kEd25519SeedBytes>(), derived)) return false;
  return base::ConstantTimeEqual(derived, key.subspan(kEd25519SeedBytes));
}

// Copies the stored half as it is, without checking that the seed derives it.
Ed25519PublicKey Ed25519PublicHalf(std::span<const uint8_t, kEd25519PrivateKeyBytes> key) {
  Ed25519PublicKey pub;
  std::copy(key.begin() + kEd25519SeedBytes, key.end(), pub.begin());
  return pub;
}

base::Result<Ed25519Signature> Ed25519Sign(std::span<const uint8_t> private_key,
                                           std::span<const uint8_t> msg) {
  if (private_key.size() != kEd25519PrivateKeyBytes) return std::unexpected(ErrEd25519InvalidKey);
  Ed25519PublicKey derived{};
  // Does the work of Ed25519KeyConsistent itself instead of calling it, because the key object
  // built for the comparison is also the one that signs.
  PkeyPtr pkey = KeyOfSeed(private_key.first<kEd25519SeedBytes>(), derived);
  if (!pkey || !base::ConstantTimeEqual(derived, private_key.subspan(kEd25519SeedBytes))) {
    return std::unexpected(ErrEd25519InvalidKey);
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Ed25519Signature sig{};
  size_t sig_len = sig.size();
  // The digest argument is null because Ed25519 does its own hashing, and the message goes in
  // whole through the one-shot call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sig_len, msg.data(), msg.size()) != 1 ||
      sig_len != sig.size()) {
    return std::unexpected(ErrEd25519Sign);
  }
  return sig;
}

bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> msg,
                   std::span<const uint8_t> signature) {
  if (public_key.size() != kEd25519PublicKeyBytes || signature.size() != kEd25519SignatureBytes) {
    return false;
  }
  PkeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Compared with 1 because an error may be reported as a negative value, which would convert to
  // true.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), msg.data(), msg.size()) ==
         1;
}

}  // namespace torvelin::crypto
