/*
 * Seals and opens messages with three AEADs, laying out each sealed message as ciphertext followed
 * by tag. AES-256-GCM is driven step by step through an OpenSSL cipher context: key and nonce,
 * then associated data, then the body, then the tag. The two ChaCha20 variants share a pair of
 * templates that hand the whole job to a single libsodium call. Both ways of opening check the
 * shape of input and output before writing anything, and report every failure as a plain false.
 */
#include "internal/crypto/aead.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>

#include "internal/crypto/evp_internal.h"
#include "internal/crypto/secret.h"
#include "internal/crypto/sodium_init_internal.h"

namespace torvelin::crypto {

namespace {

using internal::CipherCtxPtr;

// Looked up once: an implicit look-up on every init takes the provider store's locks.
const EVP_CIPHER* Aes256Gcm() {
  // The static is initialised once even when several threads arrive together, and the object is
  // kept for the life of the process. A failed fetch is kept as well, as null, so sealing and
  // opening both test for null before use.
  static const EVP_CIPHER* const kCipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return kCipher;
}

// OpenSSL's update calls take int lengths; longer inputs go through in pieces.
constexpr size_t kMaxUpdate = INT_MAX / 2;

// A null out marks the input as associated data, which is how OpenSSL tells it from text. Empty
// input makes no call and counts as success.
bool GcmUpdate(EVP_CIPHER_CTX* ctx, uint8_t* out, std::span<const uint8_t> in, bool encrypt) {
  while (!in.empty()) {
    const size_t n = std::min(in.size(), kMaxUpdate);
    int written = 0;
    const int rc = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in.data(), static_cast<int>(n))
                           : EVP_DecryptUpdate(ctx, out, &written, in.data(), static_cast<int>(n));
    // GCM works as a stream and holds no bytes back, so each call must report exactly as many as
    // it was given, for associated data too.
    if (rc != 1 || static_cast<size_t>(written) != n) return false;
    // For associated data the pointer has to stay null across pieces; once moved, it would make
    // OpenSSL treat the next piece as text.
    if (out != nullptr) out += n;
    in = in.subspan(n);
  }
  return true;
}

// Shorter than a tag, or an output buffer that does not fit the plaintext.
bool BadShape(std::span<const uint8_t> ciphertext, std::span<uint8_t> out) {
  // The order matters: for a 10-byte input the subtraction would wrap round to a huge size. An
  // input of exactly 16 bytes passes and needs an empty out.
  return ciphertext.size() < kAeadTagBytes || out.size() != ciphertext.size() - kAeadTagBytes;
}

// libsodium's two ChaCha20-Poly1305 constructions share one calling shape; only the nonce length
// differs. Sealing cannot fail; a failed open leaves the output zeroed.
using SodiumEncrypt = int (*)(unsigned char*, unsigned long long*, const unsigned char*,
                              unsigned long long, const unsigned char*, unsigned long long,
                              const unsigned char*, const unsigned char*, const unsigned char*);
using SodiumDecrypt = int (*)(unsigned char*, unsigned long long*, unsigned char*,
                              const unsigned char*, unsigned long long, const unsigned char*,
                              unsigned long long, const unsigned char*, const unsigned char*);

// The nonce arrives here with a run-time length that is not checked; the public functions below
// fix it through their span types.
template <SodiumEncrypt kEncrypt>
std::vector<uint8_t> SodiumSeal(AeadKey key, std::span<const uint8_t> nonce,
                                std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) {
  internal::InitSodium();
  std::vector<uint8_t> out(plaintext.size() + kAeadTagBytes);
  unsigned long long out_len = 0;
  // The null is the secret nonce argument, which neither construction uses. The tag is written
  // straight after the ciphertext, so out needs room for both.
  kEncrypt(out.data(), &out_len, plaintext.data(), plaintext.size(), aad.data(), aad.size(),
           nullptr, nonce.data(), key.data());
  out.resize(out_len);
  return out;
}

template <SodiumDecrypt kDecrypt>
bool SodiumOpen(AeadKey key, std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext,
                std::span<const uint8_t> aad, std::span<uint8_t> out) {
  internal::InitSodium();
  // libsodium receives only a pointer for the output and writes as many bytes as the ciphertext
  // implies, so a span that is too short has to be stopped here.
  if (BadShape(ciphertext, out)) return false;
  unsigned long long out_len = 0;
  return kDecrypt(out.data(), &out_len, nullptr, ciphertext.data(), ciphertext.size(), aad.data(),
                  aad.size(), nonce.data(), key.data()) == 0;
}

}  // namespace

// The caller must never repeat a nonce under the same key: with GCM a repeat reveals the XOR of
// the two plaintexts and makes forged tags possible.
base::Result<std::vector<uint8_t>> AesGcmSeal(AeadKey key,
                                              std::span<const uint8_t, kGcmNonceBytes> nonce,
                                              std::span<const uint8_t> plaintext,
                                              std::span<const uint8_t> aad) {
  const base::Error failed = base::NewError("crypto: aes-gcm seal failed");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> out(plaintext.size() + kAeadTagBytes);
  int final_len = 0;
  // The chain stops at the first failing step, and its order is fixed: associated data must
  // precede the text, and the tag exists only after the final call. That call writes no bytes for
  // GCM. With 20 bytes of plaintext, out holds 36: ciphertext in 0 to 19 and the tag in 20 to 35.
  if (!ctx || Aes256Gcm() == nullptr ||
      EVP_EncryptInit_ex2(ctx.get(), Aes256Gcm(), key.data(), nonce.data(), nullptr) != 1 ||
      !GcmUpdate(ctx.get(), nullptr, aad, true) ||
      !GcmUpdate(ctx.get(), out.data(), plaintext, true) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAeadTagBytes,
                          out.data() + plaintext.size()) != 1) {
    return std::unexpected(failed);
  }
  return out;
}

bool AesGcmOpen(AeadKey key, std::span<const uint8_t, kGcmNonceBytes> nonce,
                std::span<const uint8_t> ciphertext, std::span<const uint8_t> aad,
                std::span<uint8_t> out) {
  if (BadShape(ciphertext, out)) return false;
  const size_t body = ciphertext.size() - kAeadTagBytes;
  // The tag is handed over through a non-const pointer; OpenSSL only reads it.
  uint8_t tag[kAeadTagBytes];
  std::copy(ciphertext.begin() + body, ciphertext.end(), tag);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int final_len = 0;
  // The body is decrypted into out before anything is verified; only the final call compares tags,
  // so the expected tag must be set before it. Its output pointer may be null because GCM has no
  // bytes left to write.
  const bool ok =
      ctx && Aes256Gcm() != nullptr &&
      EVP_DecryptInit_ex2(ctx.get(), Aes256Gcm(), key.data(), nonce.data(), nullptr) == 1 &&
      GcmUpdate(ctx.get(), nullptr, aad, false) &&
      GcmUpdate(ctx.get(), out.data(), ciphertext.first(body), false) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAeadTagBytes, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), nullptr, &final_len) == 1;
  // Needed for a failure at any step, since out may already hold decrypted bytes that were never
  // authenticated. The early return above has written nothing and skips this.
  if (!ok) Wipe(out);
  return ok;
}

std::vector<uint8_t> ChaCha20Poly1305Seal(AeadKey key,
                                          std::span<const uint8_t, kChaChaNonceBytes> nonce,
                                          std::span<const uint8_t> plaintext,
                                          std::span<const uint8_t> aad) {
  return SodiumSeal<crypto_aead_chacha20poly1305_ietf_encrypt>(key, nonce, plaintext, aad);
}

bool ChaCha20Poly1305Open(AeadKey key, std::span<const uint8_t, kChaChaNonceBytes> nonce,
                          std::span<const uint8_t> ciphertext, std::span<const uint8_t> aad,
                          std::span<uint8_t> out) {
  return SodiumOpen<crypto_aead_chacha20poly1305_ietf_decrypt>(key, nonce, ciphertext, aad, out);
}

// A 24-byte nonce is long enough to be drawn at random for each message, which 12 bytes allow only
// for a limited number of messages per key.
std::vector<uint8_t> XChaCha20Poly1305Seal(AeadKey key,
                                           std::span<const uint8_t, kXChaChaNonceBytes> nonce,
                                           std::span<const uint8_t> plaintext,
                                           std::span<const uint8_t> aad) {
  return SodiumSeal<crypto_aead_xchacha20poly1305_ietf_encrypt>(key, nonce, plaintext, aad);
}

bool XChaCha20Poly1305Open(AeadKey key, std::span<const uint8_t, kXChaChaNonceBytes> nonce,
                           std::span<const uint8_t> ciphertext, std::span<const uint8_t> aad,
                           std::span<uint8_t> out) {
  return SodiumOpen<crypto_aead_xchacha20poly1305_ietf_decrypt>(key, nonce, ciphertext, aad, out);
}

}  // namespace torvelin::crypto
