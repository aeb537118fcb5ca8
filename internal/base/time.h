#pragma once
// Wall-clock instants (seconds and nanoseconds since the Unix epoch, shown at a fixed UTC
// offset) and durations (signed 64-bit nanoseconds): RFC 3339 texts, duration texts such as
// "1h30m0.5s", and the calendar in a fixed UTC offset (proleptic Gregorian).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::base {

// A duration: signed 64-bit nanoseconds (about 292 years either way).
using Duration = std::chrono::nanoseconds;

// An instant with a fixed UTC offset. The default value is the zero time, 0001-01-01T00:00:00Z,
// which stored records use for "no time".
class Time {
 public:
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  constexpr Time() = default;
  // The instant sec seconds + nsec nanoseconds after the Unix epoch (nsec may be outside
  // [0, 1e9) and is normalised), shown at offset_seconds east of UTC.
  static Time Unix(int64_t sec, int64_t nsec, int32_t offset_seconds = 0);
  static Time UnixNano(int64_t ns) { return Unix(0, ns); }
  // The given wall-clock reading at offset_seconds east of UTC. Out-of-range fields carry into
  // the larger ones (month 13 is January of the next year, month 0 December of the year before,
  // February 30 is March 1 or 2, second 60 is the next minute, ...).
  static Time Date(int64_t year, int month, int64_t day, int64_t hour, int64_t min, int64_t sec,
                   int64_t nsec, int32_t offset_seconds = 0);

  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }  // [0, 1e9)
  // Nanoseconds since the epoch. The value wraps (two's complement) when it does not fit in 64
  // bits (before 1678 or after 2262, the zero time included).
  int64_t UnixNanos() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000000000u +
                                static_cast<uint64_t>(nsec_));
  }
  int32_t Offset() const { return offset_; }  // seconds east of UTC
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  Time UTC() const { return In(0); }
  Time In(int32_t offset_seconds) const;
  // The same instant at the offset the local time zone (TZ, /etc/localtime) has at that instant,
  // daylight saving included; UTC where the zone cannot be read.
  Time Local() const;
  // Seconds saturate at the ends of the 64-bit range instead of wrapping.
  Time Add(Duration d) const;
  // this - other; saturates at the largest or smallest Duration when it does not fit.
  Duration Sub(const Time& other) const;

  // Instants compare without regard to their offsets.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }

  // The calendar and clock reading in the time's own offset.
  int64_t Year() const;
  int Month() const;    // 1 (January) .. 12
  int Day() const;      // 1 .. 31
  int Hour() const;     // 0 .. 23
  int Minute() const;   // 0 .. 59
  int Second() const;   // 0 .. 59
  int Weekday() const;  // 0 (Sunday) .. 6
  int YearDay() const;  // 1 .. 366

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// "YYYY-MM-DDThh:mm:ss.fffffffff+hh:mm" at the time's offset: the fraction loses its trailing
// zeros (and the point when it is zero); a zero offset is "Z", others are whole minutes truncated
// toward zero; years outside 0..9999 are written as they are ("-0001", "10000").
std::string FormatRFC3339Nano(const Time& t);
// The same to the whole second (no fraction).
std::string FormatRFC3339(const Time& t);
// Reads "YYYY-MM-DDThh:mm:ss" with an optional fraction of any length after "." or "," (digits
// past the ninth are dropped), then "Z" or a "+hh:mm"/"-hh:mm" offset (a zero offset reads as
// UTC). Errors name the text and the part that failed, for example
//   parsing time "2024-02-30T00:00:00Z": day out of range
//   parsing time "x" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse "x" as "2006"
Result<Time> ParseRFC3339(std::string_view s);
// The FormatRFC3339Nano text between double quotes. Fails for years outside 0..9999
// ("Time.MarshalJSON: year outside of range [0,9999]") and offsets of 24 hours or more
// ("Time.MarshalJSON: timezone hour outside of range [0,23]"); the JSON encoder puts "json: error
// calling MarshalJSON for type time.Time: " before that text.
Result<std::string> MarshalTimeJSON(const Time& t);

// Below one second: one unit among ns, µs (U+00B5), ms with a fraction as needed ("500ms",
// "1.5µs", "0s" for zero); from one second up: hours, minutes and seconds with the fraction of
// the second, the leading zero units left out ("24h0m0s", "1h30m0.5s", "2m3s"). Fractions lose
// their trailing zeros; a negative duration starts with "-".
std::string FormatDuration(Duration d);
// An optional sign, then one or more decimal numbers each with an optional fraction and a unit
// among ns, us, µs (U+00B5 or U+03BC), ms, s, m, h ("1h30m", "-1.5s"); "0" alone is zero. Errors
// name the text ("time: invalid duration \"x\"", "time: missing unit in duration ...", "time:
// unknown unit \"d\" in duration \"1d\"").
Result<Duration> ParseDuration(std::string_view s);
// A whole number of days written as an optionally signed decimal integer followed by "d" becomes
// the hour form ("7d" -> "168h", "-1d" -> "-24h"); any other text is returned unchanged (as is a
// day count whose hours do not fit in a duration), so that the standard parser then refuses
// "1.5d", "d" and "1d12h".
std::string DurationCanonical(std::string_view s);
// ParseDuration(DurationCanonical(s)): the form of duration settings.
Result<Duration> ParseDurationDays(std::string_view s);

}  // namespace torvelin::base
