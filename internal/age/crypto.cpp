/*
 * Wraps the primitives behind the age format: key derivation, authenticated encryption and X25519
 * key agreement. HKDF is built on the base HMAC, X25519 goes through OpenSSL, and the AEAD and
 * scrypt go through libsodium, whose initialisation is requested on entry to each of those calls.
 * The functions keep no state between calls apart from that one-time setup.
 */
#include "internal/age/crypto.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

#include "internal/base/hash.h"

namespace torvelin::age::detail {

namespace {

// The two deleters let unique_ptr free OpenSSL objects on every return path, including the early
// error returns.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

bool AllZero(std::span<const uint8_t> b) {
  // Gathers all bytes before comparing, so the running time does not depend on where a nonzero
  // byte sits.
  uint8_t acc = 0;
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

void InitSodium() {
  // A local static is initialised once, even when several threads arrive together.
  static const int rc = sodium_init();
  (void)rc;  // -1 only when the library cannot initialise; the primitives used need no state
}

}  // namespace

Bytes32 HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                   std::string_view info) {
  // Extract, then one block of expand: 32 bytes is exactly one HMAC-SHA-256 output. An empty
  // salt gives the same PRK as a salt of 32 zero bytes, as HMAC zero-pads its key.
  base::Sha256Digest prk = base::HmacSha256(salt, ikm);
  std::vector<uint8_t> block(info.begin(), info.end());
  // The block number that HKDF appends; the first block has no previous output in front of it.
  block.push_back(0x01);
  base::Sha256Digest okm = base::HmacSha256(prk, block);
  // sodium_memzero is not optimised away as a plain memset before the end of scope could be.
  sodium_memzero(prk.data(), prk.size());
  return okm;
}

std::vector<uint8_t> AeadSeal(const Bytes32& key, std::span<const uint8_t, kAeadNonceBytes> nonce,
                              std::span<const uint8_t> plaintext) {
  InitSodium();
  // The tag follows the ciphertext, so 12 bytes of plaintext give 28. No additional data is bound
  // in.
  std::vector<uint8_t> out(plaintext.size() + kAeadTagBytes);
  unsigned long long out_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(),
                                            plaintext.size(), nullptr, 0, nullptr, nonce.data(),
                                            key.data());
  out.resize(out_len);
  return out;
}

bool AeadOpen(const Bytes32& key, std::span<const uint8_t, kAeadNonceBytes> nonce,
              std::span<const uint8_t> ciphertext, uint8_t* out) {
  InitSodium();
  // Shorter input cannot even hold a tag. The caller must give out room for the ciphertext size
  // less the tag, and must not use it when the result is false.
  if (ciphertext.size() < kAeadTagBytes) return false;
  unsigned long long out_len = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &out_len, nullptr, ciphertext.data(),
                                                   ciphertext.size(), nullptr, 0, nonce.data(),
                                                   key.data()) == 0;
}

base::Result<Bytes32> X25519Base(const Bytes32& scalar) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  Bytes32 out{};
  size_t len = out.size();
  // OpenSSL works out the public key from the private one; len goes in as the capacity and comes
  // back as the size written.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::unexpected(base::NewError("age: X25519 key derivation failed"));
  }
  return out;
}

base::Result<Bytes32> X25519(const Bytes32& scalar, const Bytes32& point) {
  const base::Error failed = base::NewError("age: X25519 key agreement failed");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size()));
  if (!key || !peer) return std::unexpected(failed);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  Bytes32 out{};
  size_t len = out.size();
  // The steps must run in this order, and the short circuit stops at the first failure, so a null
  // context is never used.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::unexpected(failed);
  }
  // OpenSSL already refuses an all-zero result; the check stays in case a provider does not.
  if (AllZero(out)) return std::unexpected(failed);
  return out;
}

base::Result<Bytes32> Scrypt(std::string_view passphrase, std::span<const uint8_t> salt,
                             int log_n) {
  InitSodium();
  // scrypt needs a cost that is a power of two above 1, so the exponent starts at 1; the upper end
  // keeps the shift within 64 bits. An exponent of 10 means N = 1024, which with r = 8 takes about
  // 128 * 8 * 1024 bytes, or 1 MiB.
  if (log_n < 1 || log_n > 62) return std::unexpected(base::NewError("age: invalid scrypt work"));
  Bytes32 out{};
  static const uint8_t kNone = 0;  // the library wants a pointer even for an empty passphrase
  const uint8_t* pw =
      passphrase.empty() ? &kNone : reinterpret_cast<const uint8_t*>(passphrase.data());
  if (crypto_pwhash_scryptsalsa208sha256_ll(pw, passphrase.size(), salt.data(), salt.size(),
                                            uint64_t{1} << log_n, 8, 1, out.data(),
                                            out.size()) != 0) {
    return std::unexpected(base::NewError("age: scrypt failed"));
  }
  return out;
}

}  // namespace torvelin::age::detail
