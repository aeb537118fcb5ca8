// Sha256State: OpenSSL's low-level SHA-256, whose context is a plain record that can be saved,
// unlike a digest context of its EVP interface (deprecated in OpenSSL 3, not removed).
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "internal/base/sha256_state.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstring>

#include "internal/base/encoding.h"

namespace torvelin::base {

namespace {

// Restore matches this tag exactly, so a change to the layout Saved writes needs a new tag, or old
// texts would be read by the wrong rules.
constexpr std::string_view kStatePrefix = "sha256-state-1:";

SHA256_CTX& Ctx(std::array<unsigned char, 112>& raw) {
  return *reinterpret_cast<SHA256_CTX*>(raw.data());
}
const SHA256_CTX& Ctx(const std::array<unsigned char, 112>& raw) {
  return *reinterpret_cast<const SHA256_CTX*>(raw.data());
}

}  // namespace

// Ctx views the raw array as a SHA256_CTX, so a larger or more strictly aligned context has to
// stop the build here.
static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);

Sha256State::Sha256State() { SHA256_Init(&Ctx(ctx_)); }

Sha256State& Sha256State::Update(std::string_view data) {
  if (!data.empty()) SHA256_Update(&Ctx(ctx_), data.data(), data.size());
  return *this;
}

Sha256Digest Sha256State::Digest() const {
  // SHA256_Final pads and changes the context it is given; working on a copy keeps this method
  // const and lets Update go on afterwards.
  SHA256_CTX c = Ctx(ctx_);
  Sha256Digest d;
  SHA256_Final(d.data(), &c);
  return d;
}

std::string Sha256State::Saved() const {
  const SHA256_CTX& c = Ctx(ctx_);
  std::string out(kStatePrefix);
  for (uint32_t w : c.h) out += fmt::format("{:08x}", static_cast<uint32_t>(w));
  // OpenSSL counts bits in two 32-bit halves, while the text carries bytes: after "abc" the count
  // is 24 and ":3:" is written, then 616263.
  const uint64_t bits = (static_cast<uint64_t>(c.Nh) << 32) | c.Nl;
  out += fmt::format(":{}:", bits / 8);
  out += HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data), c.num));
  return out;
}

std::optional<Sha256State> Sha256State::Restore(std::string_view text) {
  if (!text.starts_with(kStatePrefix)) return std::nullopt;
  text.remove_prefix(kStatePrefix.size());
  const size_t colon = text.find(':');
  // Eight words of eight hex digits put the colon at 64; a missing colon gives npos and fails here
  // too.
  if (colon != 64) return std::nullopt;
  auto words = HexDecode(text.substr(0, 64));
  const size_t colon2 = text.find(':', 65);
  if (!words || colon2 == std::string_view::npos) return std::nullopt;
  uint64_t bytes = 0;
  const char* first = text.data() + 65;
  const char* last = text.data() + colon2;
  auto [end, ec] = std::from_chars(first, last, bytes);
  // The bit count SHA-256 keeps is 64 bits wide.
  if (first == last || ec != std::errc() || end != last || bytes > (UINT64_MAX >> 3)) {
    return std::nullopt;
  }
  auto pending = HexDecode(text.substr(colon2 + 1));
  // The unfinished block holds the bytes beyond the last whole 64-byte block, no more.
  if (!pending || pending->size() != bytes % SHA256_CBLOCK) return std::nullopt;
  // The constructor's SHA256_Init also sets md_len, which the text does not carry and SHA256_Final
  // needs.
  Sha256State s;
  SHA256_CTX& c = Ctx(s.ctx_);
  for (size_t i = 0; i < 8; ++i) {
    const uint8_t* b = words->data() + 4 * i;
    c.h[i] = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  }
  // The limit checked above keeps this product from overflowing.
  const uint64_t bits = bytes * 8;
  c.Nl = static_cast<uint32_t>(bits & 0xffffffffu);
  c.Nh = static_cast<uint32_t>(bits >> 32);
  std::memset(c.data, 0, sizeof c.data);
  std::memcpy(c.data, pending->data(), pending->size());
  c.num = static_cast<unsigned int>(pending->size());
  return s;
}

}  // namespace torvelin::base
