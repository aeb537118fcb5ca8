/*
 * Computes SHA-256 and HMAC through OpenSSL, forwards FNV-1a over bytes, compares in constant time
 * and draws random bytes from the kernel. The text overloads of the digest, MAC and comparison
 * functions view their input as bytes and call the span versions. A digest failure aborts the
 * process, so those functions return plain values; random source failures come back as an Error. A
 * Sha256 object owns one context, which stays initialised between calls so that Update can follow
 * construction, Finish or Reset directly.
 */
#include "internal/base/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "internal/base/encoding.h"

namespace torvelin::base {

namespace {

// Views the same memory without copying, so the result is valid only as long as the text behind s.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// OpenSSL's SHA-256 fails only when it cannot allocate; there is no sane way on from there.
[[noreturn]] void DigestFailure(const char* what) {
  std::fprintf(stderr, "sha256: %s failed\n", what);
  std::abort();
}

// The algorithm is looked up once: an implicit look-up on every init takes the provider
// store's locks and costs more than hashing a short event.
const EVP_MD* Sha256Algorithm() {
  // Initialisation of a local static is thread-safe and runs once. The fetched algorithm is never
  // freed, so it stays valid until the process ends.
  static const EVP_MD* const kMd = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) DigestFailure("EVP_MD_fetch");
    return fetched;
  }();
  return kMd;
}

// Returns a context already initialised for a new message; the caller owns it and must free it.
evp_md_ctx_st* NewDigestContext() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) DigestFailure("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(ctx, Sha256Algorithm(), nullptr) != 1) DigestFailure("EVP_DigestInit_ex");
  return ctx;
}

}  // namespace

Sha256Digest Sha256Sum(std::span<const uint8_t> data) {
  Sha256Digest d;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &len, Sha256Algorithm(), nullptr) != 1 ||
      len != d.size()) {
    DigestFailure("EVP_Digest");
  }
  return d;
}

Sha256Digest Sha256Sum(std::string_view data) { return Sha256Sum(AsBytes(data)); }

std::string Sha256Hex(std::span<const uint8_t> data) { return HexEncode(Sha256Sum(data)); }

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256Sum(data)); }

bool IsLowerHexDigest(std::string_view s) {
  // 32 bytes make 64 digits. Upper case is refused, so each digest has a single accepted spelling.
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Sha256::Sha256() : ctx_(NewDigestContext()) {}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// The new context needs no init of its own, since the copy brings over the algorithm and the
// running state.
Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) {
    DigestFailure("EVP_MD_CTX_copy_ex");
  }
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other && EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) {
    DigestFailure("EVP_MD_CTX_copy_ex");
  }
  return *this;
}

// A moved-from object gets a fresh context so that it stays usable.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, NewDigestContext())) {}

// Swapping leaves each context with exactly one owner. The reset then drops this object's former
// message, which now sits in other.
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  other.Reset();
  return *this;
}

Sha256& Sha256::Update(std::span<const uint8_t> data) {
  // An empty span may hold a null pointer, and adding nothing leaves the digest unchanged, so the
  // call is skipped.
  if (!data.empty() && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
    DigestFailure("EVP_DigestUpdate");
  }
  return *this;
}

Sha256& Sha256::Update(std::string_view data) { return Update(AsBytes(data)); }

Sha256Digest Sha256::Finish() {
  Sha256Digest d;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, d.data(), &n) != 1 || n != d.size()) {
    DigestFailure("EVP_DigestFinal_ex");
  }
  // A finalised context takes no more data until it is initialised again.
  Reset();
  return d;
}

void Sha256::Reset() {
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) DigestFailure("EVP_DigestInit_ex");
}

Sha256Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Sha256Digest d;
  unsigned int n = 0;
  // HMAC() rejects a null key pointer even with length 0; an empty key is a valid HMAC key.
  static const uint8_t kEmpty = 0;
  const uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), data.data(), data.size(), d.data(),
           &n) == nullptr ||
      n != d.size()) {
    DigestFailure("HMAC");
  }
  return d;
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  return HmacSha256(AsBytes(key), AsBytes(data));
}

uint32_t Fnv1a32(std::span<const uint8_t> data, uint32_t state) {
  // The explicit string_view selects the header's loop instead of this overload. That loop casts
  // each char back to uint8_t, so bytes from 0x80 up hash the same either way.
  return Fnv1a32(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), state);
}

uint64_t Fnv1a64(std::span<const uint8_t> data, uint64_t state) {
  return Fnv1a64(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), state);
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Unequal lengths return at once; only the contents are kept out of the timing.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return ConstantTimeEqual(AsBytes(a), AsBytes(b));
}

Error RandomFill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked for, so each round requests the remainder at
    // the offset reached so far.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal arrived before any byte was delivered; done is unchanged and the same request is
      // repeated.
      if (errno == EINTR) continue;
      return Errorf("getrandom: {}", W(SysError(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

Result<std::vector<uint8_t>> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  // On failure only the error is returned, so a partly filled buffer never reaches the caller.
  // With n = 0 the fill loop does not run and the empty vector is a success.
  TV_TRY(RandomFill(out));
  return out;
}

Result<std::string> RandomHex(size_t nbytes) {
  TV_ASSIGN_OR_RETURN(std::vector<uint8_t> b, RandomBytes(nbytes));
  return HexEncode(b);
}

}  // namespace torvelin::base
