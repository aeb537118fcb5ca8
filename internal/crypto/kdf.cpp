#include "internal/crypto/kdf.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "internal/crypto/sodium_init_internal.h"

namespace torvelin::crypto {

namespace {

// HKDF over SHA-256 fails only when OpenSSL cannot allocate or lacks the algorithm; there is no
// sane way on from there.
[[noreturn]] void Abort(const char* what) {
  std::fprintf(stderr, "hkdf: %s failed\n", what);
  std::abort();
}

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};

}  // namespace

SecretArray<32> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                           std::span<const uint8_t> info) {
  // The KDF object is looked up once; each derivation has its own context, which OpenSSL wipes
  // when it frees it. The output lands in the secret buffer directly.
  static EVP_KDF* const kKdf = [] {
    EVP_KDF* fetched = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (fetched == nullptr) Abort("EVP_KDF_fetch HKDF");
    return fetched;
  }();
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kKdf));
  if (!ctx) Abort("EVP_KDF_CTX_new");
  char digest[] = "SHA256";
  // An empty octet string is passed with a valid pointer: OpenSSL treats a null one as absent.
  static uint8_t empty = 0;
  auto octets = [](const char* key, std::span<const uint8_t> bytes) {
    return OSSL_PARAM_construct_octet_string(
        key, bytes.empty() ? &empty : const_cast<uint8_t*>(bytes.data()), bytes.size());
  };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  SecretArray<32> okm;
  if (EVP_KDF_derive(ctx.get(), okm.data(), okm.size(), params) != 1) Abort("EVP_KDF_derive");
  return okm;
}

SecretArray<32> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                           std::string_view info) {
  return HkdfSha256(
      ikm, salt,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(info.data()), info.size()));
}

base::Result<SecretArray<32>> Scrypt(std::string_view passphrase, std::span<const uint8_t> salt,
                                     int log_n) {
  internal::InitSodium();
  if (log_n < 1 || log_n > 62)
    return std::unexpected(base::NewError("crypto: invalid scrypt work"));
  SecretArray<32> out;
  static const uint8_t kNone = 0;  // the library wants a pointer even for an empty passphrase
  const uint8_t* pw =
      passphrase.empty() ? &kNone : reinterpret_cast<const uint8_t*>(passphrase.data());
  if (crypto_pwhash_scryptsalsa208sha256_ll(pw, passphrase.size(), salt.data(), salt.size(),
                                            uint64_t{1} << log_n, 8, 1, out.data(),
                                            out.size()) != 0) {
    return std::unexpected(base::NewError("crypto: scrypt failed"));
  }
  return out;
}

base::Result<SecretArray<32>> Argon2id(std::span<const uint8_t> password,
                                       std::span<const uint8_t> salt, uint32_t passes,
                                       uint32_t memory_kib) {
  internal::InitSodium();
  const uint64_t memory_bytes = uint64_t{memory_kib} * 1024;
  if (salt.size() != crypto_pwhash_argon2id_SALTBYTES ||
      passes < crypto_pwhash_argon2id_OPSLIMIT_MIN ||
      memory_bytes < crypto_pwhash_argon2id_MEMLIMIT_MIN ||
      memory_bytes > crypto_pwhash_argon2id_MEMLIMIT_MAX ||
      password.size() > crypto_pwhash_argon2id_PASSWD_MAX) {
    return std::unexpected(base::NewError("crypto: invalid argon2id parameters"));
  }
  SecretArray<32> out;
  static const uint8_t kNone = 0;  // the library wants a pointer even for an empty password
  const char* pw = reinterpret_cast<const char*>(password.empty() ? &kNone : password.data());
  // libsodium's Argon2id always runs one lane: its parallelism is fixed at 1.
  if (crypto_pwhash(out.data(), out.size(), pw, password.size(), salt.data(), passes,
                    static_cast<size_t>(memory_bytes), crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::unexpected(base::NewError("crypto: argon2id failed"));
  }
  return out;
}

base::Result<SecretArray<32>> Argon2idLanes(std::span<const uint8_t> password,
                                            std::span<const uint8_t> salt, uint32_t passes,
                                            uint32_t memory_kib, uint32_t lanes) {
  if (salt.size() != 16 || passes < 1 || lanes < 1 || lanes > 255 || memory_kib < 8 * lanes ||
      password.size() > UINT32_MAX) {
    return std::unexpected(base::NewError("crypto: invalid argon2id parameters"));
  }
  SecretArray<32> out;
  static const uint8_t kNone = 0;
  const uint8_t* pw = password.empty() ? &kNone : password.data();
  argon2_context c{};
  c.out = out.data();
  c.outlen = static_cast<uint32_t>(out.size());
  c.pwd = const_cast<uint8_t*>(pw);
  c.pwdlen = static_cast<uint32_t>(password.size());
  c.salt = const_cast<uint8_t*>(salt.data());
  c.saltlen = static_cast<uint32_t>(salt.size());
  c.t_cost = passes;
  c.m_cost = memory_kib;
  c.lanes = lanes;
  c.threads = lanes;
  c.version = ARGON2_VERSION_13;
  c.flags = ARGON2_DEFAULT_FLAGS;  // the library clears its working memory by default
  if (argon2id_ctx(&c) != ARGON2_OK)
    return std::unexpected(base::NewError("crypto: argon2id failed"));
  return out;
}

}  // namespace torvelin::crypto
