#pragma once
// RFC 9562 UUIDs: parsing, canonical text, and making versions 4 and 7.

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace torvelin::base {

enum class UUIDVariant { kReserved, kRFC4122, kMicrosoft, kFuture };

struct UUID {
  std::array<uint8_t, 16> Bytes{};

  // Canonical form: 36 characters, lower-case hex in groups 8-4-4-4-12 joined by '-'.
  std::string String() const;
  // The version number, the high four bits of byte 6.
  int Version() const { return Bytes[6] >> 4; }
  // The variant, from the high bits of byte 8.
  UUIDVariant Variant() const;

  friend auto operator<=>(const UUID&, const UUID&) = default;
};

// Parses the canonical form (either case), the same in braces ("{...}"), with the prefix
// "urn:uuid:" (prefix in either case) or as 32 hex digits without hyphens. Errors:
// "invalid UUID length: N", "invalid urn prefix: \"...\"", "invalid UUID format".
Result<UUID> ParseUUID(std::string_view text);
// Whether s is a UUID of version 7 and the RFC 4122 variant in canonical form: 36 characters,
// lower-case hex digits and hyphens at 8, 13, 18 and 23 (braced, URN, upper-case and 32-digit
// forms are not canonical).
bool IsCanonicalUUIDv7(std::string_view s);

// A random (version 4) UUID; fails only when the random source does.
Result<UUID> NewUUIDv4();

// Makes version 7 UUIDs: 48 bits of Unix milliseconds, then a 12-bit counter (rand_a) and 62
// random bits. Each UUID a generator makes sorts after the previous one, also within one
// millisecond and when the clock steps back: the counter counts up from a random start below
// 2048 in each new millisecond, and when it runs out the time field moves on by one.
class UUIDv7Generator {
 public:
  explicit UUIDv7Generator(Clock& clock) : clock_(clock) {}
  Result<UUID> New();

 private:
  Clock& clock_;
  std::mutex mu_;
  uint64_t last_ = 0;  // the last (milliseconds << 12 | counter) given out
};

// NewUUIDv7 from one process-wide generator on the real clock.
Result<UUID> NewUUIDv7();

}  // namespace torvelin::base
