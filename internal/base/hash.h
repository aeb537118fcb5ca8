#pragma once
// Digests, MACs, non-cryptographic hashes and the system's cryptographic random source.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

// OpenSSL's digest context, kept opaque here.
struct evp_md_ctx_st;

namespace torvelin::base {

using Sha256Digest = std::array<uint8_t, 32>;

// ---- SHA-256 -----------------------------------------------------------------------------------

Sha256Digest Sha256Sum(std::span<const uint8_t> data);
Sha256Digest Sha256Sum(std::string_view data);
// The digest as 64 lower-case hex digits.
std::string Sha256Hex(std::span<const uint8_t> data);
std::string Sha256Hex(std::string_view data);
// Whether s is a digest as Sha256Hex writes it: exactly 64 lower-case hex digits.
bool IsLowerHexDigest(std::string_view s);

// Incremental SHA-256: Update any number of times, then Finish. Finish resets the state, so the
// object can hash a new message afterwards.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);  // copies the state: hash a common prefix once
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  Sha256& Update(std::span<const uint8_t> data);
  Sha256& Update(std::string_view data);
  Sha256Digest Finish();
  void Reset();

 private:
  evp_md_ctx_st* ctx_;
};

// ---- HMAC-SHA256 -------------------------------------------------------------------------------

Sha256Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// ---- FNV-1a ------------------------------------------------------------------------------------

inline constexpr uint32_t kFnv1a32Offset = 2166136261u;
inline constexpr uint64_t kFnv1a64Offset = 14695981039346656037ull;

// FNV-1a, 32 and 64 bits: per byte, xor then multiply by the FNV prime. Pass a previous result as
// `state` to hash data in pieces.
constexpr uint32_t Fnv1a32(std::string_view data, uint32_t state = kFnv1a32Offset) {
  for (char c : data) {
    state ^= static_cast<uint8_t>(c);
    state *= 16777619u;
  }
  return state;
}
constexpr uint64_t Fnv1a64(std::string_view data, uint64_t state = kFnv1a64Offset) {
  for (char c : data) {
    state ^= static_cast<uint8_t>(c);
    state *= 1099511628211ull;
  }
  return state;
}
uint32_t Fnv1a32(std::span<const uint8_t> data, uint32_t state = kFnv1a32Offset);
uint64_t Fnv1a64(std::span<const uint8_t> data, uint64_t state = kFnv1a64Offset);

// ---- Comparison and randomness -----------------------------------------------------------------

// Whether a and b have equal lengths and contents. The time taken depends on the lengths only,
// never on the contents.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Fills out from the kernel's cryptographic random source (getrandom). Fails only when the
// source does.
[[nodiscard]] Error RandomFill(std::span<uint8_t> out);
Result<std::vector<uint8_t>> RandomBytes(size_t n);
// nbytes random bytes as 2*nbytes lower-case hex digits.
Result<std::string> RandomHex(size_t nbytes);

}  // namespace torvelin::base
