/*
 * Converts UUIDs between bytes and text and makes random and time-ordered ones. Parsing reduces
 * the accepted spellings to two digit layouts, with or without hyphens, and decodes both through
 * the same hex helpers; the canonical check parses first and then compares with the rendered text.
 * The version 7 path draws random bytes, then takes a stamp of milliseconds and counter under a
 * mutex, so callers sharing a generator get increasing values.
 */
#include "internal/base/uuid.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "internal/base/hash.h"
#include "internal/base/text.h"

namespace torvelin::base {

namespace {

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leaves *out alone unless both digits are valid; 'a' and '6' give 10 << 4 | 6 = 0xa6.
bool HexByte(char hi, char lo, uint8_t* out) {
  const int a = HexNibble(hi);
  const int b = HexNibble(lo);
  if (a < 0 || b < 0) return false;
  *out = static_cast<uint8_t>(a << 4 | b);
  return true;
}

const Error& ErrInvalidFormat() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error* const kE = new Error(NewError("invalid UUID format"));
  return *kE;
}

}  // namespace

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < Bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[Bytes[i] >> 4];
    out += kHex[Bytes[i] & 0x0f];
  }
  return out;
}

UUIDVariant UUID::Variant() const {
  if ((Bytes[8] & 0xc0) == 0x80) return UUIDVariant::kRFC4122;
  if ((Bytes[8] & 0xe0) == 0xc0) return UUIDVariant::kMicrosoft;
  if ((Bytes[8] & 0xe0) == 0xe0) return UUIDVariant::kFuture;
  return UUIDVariant::kReserved;
}

Result<UUID> ParseUUID(std::string_view s) {
  UUID u;
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      if (!EqualFoldASCII(s.substr(0, 9), "urn:uuid:")) {
        return std::unexpected(NewError("invalid urn prefix: " + Quote(s.substr(0, 9))));
      }
      s.remove_prefix(9);
      break;
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return std::unexpected(ErrInvalidFormat());
      s = s.substr(1, 36);
      break;
    case 32:
      for (size_t i = 0; i < 16; ++i) {
        if (!HexByte(s[2 * i], s[2 * i + 1], &u.Bytes[i])) {
          return std::unexpected(ErrInvalidFormat());
        }
      }
      return u;
    default:
      return std::unexpected(NewError(fmt::format("invalid UUID length: {}", s.size())));
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return std::unexpected(ErrInvalidFormat());
  }
  // Text position of the first digit of each byte, stepping over the hyphens: byte 4 starts at 9
  // because 8 is a hyphen.
  static constexpr int kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; ++i) {
    if (!HexByte(s[kOffsets[i]], s[kOffsets[i] + 1], &u.Bytes[i])) {
      return std::unexpected(ErrInvalidFormat());
    }
  }
  return u;
}

Result<UUID> NewUUIDv4() {
  UUID u;
  TV_TRY(RandomFill(u.Bytes));
  u.Bytes[6] = static_cast<uint8_t>((u.Bytes[6] & 0x0f) | 0x40);
  u.Bytes[8] = static_cast<uint8_t>((u.Bytes[8] & 0x3f) | 0x80);
  return u;
}

Result<UUID> UUIDv7Generator::New() {
  UUID u;
  // Bytes 6..15 random; bytes 6 and 7 seed the counter and are then overwritten by it.
  TV_TRY(RandomFill(std::span<uint8_t>(u.Bytes).subspan(6)));
  const int64_t unix_ms = clock_.Now().UnixNanos() / 1000000;
  // A clock before 1970 counts as 0, and the mask to 48 bits keeps ms << 12 within 64.
  const uint64_t ms = static_cast<uint64_t>(std::max<int64_t>(unix_ms, 0)) & 0xffffffffffffULL;
  uint64_t stamp;
  {
    std::lock_guard lock(mu_);
    // A random counter start below 2048 leaves room for at least 2048 more in the millisecond.
    stamp = ms << 12 | ((uint64_t{u.Bytes[6]} << 8 | u.Bytes[7]) & 0x7ff);
    // A repeated millisecond whose new start is not higher, or a clock that went back, continues
    // from last_. With the counter at 4095 the addition carries into the time field and the
    // counter restarts at 0.
    if (stamp <= last_) stamp = last_ + 1;
    last_ = stamp;
  }
  const uint64_t time_ms = stamp >> 12;
  const uint64_t counter = stamp & 0xfff;
  for (int i = 0; i < 6; ++i) u.Bytes[i] = static_cast<uint8_t>(time_ms >> (40 - 8 * i));
  // Counter 0xabc becomes bytes 0x7a and 0xbc, with the version in the high nibble.
  u.Bytes[6] = static_cast<uint8_t>(0x70 | counter >> 8);
  u.Bytes[7] = static_cast<uint8_t>(counter);
  u.Bytes[8] = static_cast<uint8_t>((u.Bytes[8] & 0x3f) | 0x80);
  return u;
}

Result<UUID> NewUUIDv7() {
  static UUIDv7Generator* const kGenerator = new UUIDv7Generator(RealClock());
  return kGenerator->New();
}

bool IsCanonicalUUIDv7(std::string_view s) {
  auto parsed = ParseUUID(s);
  return parsed && parsed->Version() == 7 && (parsed->Bytes[8] & 0xc0) == 0x80 &&
         parsed->String() == s;
}

}  // namespace torvelin::base
