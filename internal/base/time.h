#pragma once
// Wall-clock instants and durations with Go's semantics (time.Time, time.Duration).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::base {

// Go's time.Duration: signed 64-bit nanoseconds.
using Duration = std::chrono::nanoseconds;

// An instant with a fixed UTC offset. The default value is Go's zero time,
// 0001-01-01T00:00:00Z.
class Time {
 public:
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  constexpr Time() = default;
  // The instant sec seconds + nsec nanoseconds after the Unix epoch (nsec may be outside
  // [0, 1e9) and is normalised), shown at offset_seconds east of UTC.
  static Time Unix(int64_t sec, int64_t nsec, int32_t offset_seconds = 0);
  static Time UnixNano(int64_t ns) { return Unix(0, ns); }

  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }  // [0, 1e9)
  int64_t UnixNanos() const { return sec_ * 1000000000 + nsec_; }
  int32_t Offset() const { return offset_; }  // seconds east of UTC
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  Time UTC() const { return In(0); }
  Time In(int32_t offset_seconds) const;
  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;  // saturates like Go

  // Instants compare without regard to their offsets (Go's Equal/Before/After).
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const {
    return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_);
  }
  bool After(const Time& o) const { return o.Before(*this); }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

}  // namespace torvelin::base
