/*
 * Turns instants into calendar fields and text and back, and does the same for durations. An
 * instant is held as UTC seconds, a nanosecond part in [0, 1e9) and a display offset; the calendar
 * accessors and the RFC 3339 writers add the offset through Reading, then pass the day count to
 * CivilFromDays. Parsing goes the other way: ParseRFC3339 walks kElems over the text, checks the
 * ranges and hands the fields to Time::Date, which counts days with DaysFromCivil and subtracts
 * the offset. Durations are handled as an unsigned magnitude plus a sign, so that the smallest
 * 64-bit value survives both formatting and parsing. Day counts such as "7d" are rewritten in
 * hours before they reach ParseDuration.
 */
#include "internal/base/time.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>

#include "internal/base/text.h"

namespace torvelin::base {
namespace {

// 128-bit integers keep intermediate sums and products of 64-bit values exact.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Moves whole multiples of base from lo into hi so that 0 <= lo < base.
void Norm(int64_t& hi, int64_t& lo, int64_t base) {
  if (lo < 0) {
    // Rounds the borrow up without taking one too many on an exact multiple: with base 60, lo = -1
    // gives n = 1 and lo = 59, while lo = -60 also gives n = 1 and lo = 0.
    const int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    const int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must already be in 1..12, since it indexes the table unchecked; ParseRFC3339 rejects
// other months before it calls this.
int DaysIn(int month, int64_t year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Days from 1970-01-01 to the first of the given month (1..12), proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of the counted year, where it shifts no later month.
  const int64_t y = year - (month <= 2 ? 1 : 0);
  // Floor division into 400-year cycles of 146097 days each; plain division would round negative
  // years toward zero and make yoe negative.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                        // [0, 399]
  // Days from March 1 to the first of the month, matching the 31/30 pattern without a table: April
  // gives (153 * 1 + 2) / 5 = 31 and January (153 * 10 + 2) / 5 = 306.
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                // [0, 146096]
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For January 1970, y = 1969 gives
  // era 4 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int64_t Year;
  int Month;  // 1..12
  int Day;    // 1..31
  int Yday;   // 1..366
};

// The inverse of DaysFromCivil, for any day of the month: it shifts the origin to 0000-03-01,
// splits off the 400-year cycle, then finds the March-based year, month and day in turn.
CivilDate CivilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  // The divisions take out the leap days passed so far, so that dividing by 365 gives the year.
  // The last term keeps day 146096, the leap day that ends the cycle, in year 399 instead of
  // starting a year 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365], from March 1
  const int64_t mp = (5 * doy + 2) / 153;                       // [0, 11]
  CivilDate out;
  out.Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  out.Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  out.Year = yoe + era * 400 + (out.Month <= 2 ? 1 : 0);
  // Day of the calendar year: doy counts from March 1.
  const int64_t jan_feb = 31 + (IsLeap(out.Year) ? 29 : 28);
  // January 1 has doy 306 and becomes day 1. March 1 has doy 0 and becomes day 60 in a common year
  // (59 + 1) or 61 in a leap year.
  out.Yday = static_cast<int>(out.Month <= 2 ? doy - 306 + 1 : doy + jan_feb + 1);
  return out;
}

// The wall-clock reading of an instant at an offset: whole days since 1970-01-01 and the second
// of that day.
struct LocalReading {
  int64_t Days;
  int64_t SecondOfDay;
};

// The sum is taken in 128 bits because seconds near either end of the 64-bit range would overflow
// once the offset is added.
LocalReading Reading(int64_t unix_sec, int32_t offset) {
  Int128 local = static_cast<Int128>(unix_sec) + offset;
  Int128 days = local / kSecondsPerDay;
  Int128 rem = local % kSecondsPerDay;
  // Division truncates toward zero, so readings before 1970 need a step down to keep the second of
  // day in [0, 86400). Second 0 at offset -3600 gives rem -3600, which becomes 82800 on day -1:
  // 23:00 on 1969-12-31.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  return {static_cast<int64_t>(days), static_cast<int64_t>(rem)};
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
  // which end was passed.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kInt64Max : kInt64Min;
  return sum;
}

// The decimal text of x, zero-padded to width digits after any sign.
void AppendInt(std::string& out, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out.push_back('-');
    // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64_t,
    // whose positive counterpart does not fit in the signed type. The sign is not counted in
    // width: -1 at width 4 is "-0001".
    u = 0 - u;
  }
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

void AppendRFC3339(std::string& out, const Time& t, bool nanos) {
  const LocalReading local = Reading(t.UnixSeconds(), t.Offset());
  const CivilDate date = CivilFromDays(local.Days);
  AppendInt(out, date.Year, 4);
  out.push_back('-');
  AppendInt(out, date.Month, 2);
  out.push_back('-');
  AppendInt(out, date.Day, 2);
  out.push_back('T');
  AppendInt(out, local.SecondOfDay / 3600, 2);
  out.push_back(':');
  AppendInt(out, local.SecondOfDay / 60 % 60, 2);
  out.push_back(':');
  AppendInt(out, local.SecondOfDay % 60, 2);
  // The test for zero matters to the stripping below as well: with at least one non-zero digit,
  // the loop stops inside the fraction and cannot reach the point. 500000000 is written as
  // ".500000000" and ends as ".5".
  if (nanos && t.Nanosecond() != 0) {
    out.push_back('.');
    AppendInt(out, t.Nanosecond(), 9);
    while (out.back() == '0') out.pop_back();
  }
  const int32_t offset = t.Offset();
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // Whole minutes, truncated toward zero: an offset of -30 s prints as +00:00.
  int64_t zone = offset / 60;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  AppendInt(out, zone / 60, 2);
  out.push_back(':');
  AppendInt(out, zone % 60, 2);
}

// s in double quotes with " and \ escaped as \" and \\, and every byte of a non-ASCII or control
// character (below 0x20) written as \xHH (lower-case hex); other ASCII bytes as they are. Used by
// the texts of parse errors.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      const size_t width = c < 0x80 ? 1 : DecodeRune(s.substr(i)).Size;
      for (size_t j = 0; j < width; ++j) {
        const unsigned char b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out.push_back('"');
  return out;
}

// ---- RFC 3339 parsing: walking the layout's elements in turn --------------------------------

constexpr std::string_view kLayout = "2006-01-02T15:04:05.999999999Z07:00";

// value is the whole input and value_elem what was left of it where the failing element or its
// prefix began, so the message shows the place as well as the text.
Error ElemError(std::string_view value, std::string_view value_elem, std::string_view layout_elem) {
  return NewError("parsing time " + TimeQuote(value) + " as " + TimeQuote(kLayout) +
                  ": cannot parse " + TimeQuote(value_elem) + " as " + TimeQuote(layout_elem));
}

Error MessageError(std::string_view value, std::string_view message) {
  return NewError("parsing time " + TimeQuote(value) + std::string(message));
}

// The bounds check is part of the test, so callers may probe one past the end, as GetNum and the
// fraction scan do.
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two leading digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  // A single digit is accepted for a non-fixed field: "7:30" yields 7 and leaves ":30". On failure
  // neither s nor out is changed, so the caller's variable keeps its earlier value.
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool SkipPrefix(std::string_view& value, char prefix) {
  if (value.empty() || value[0] != prefix) return false;
  value.remove_prefix(1);
  return true;
}

enum class Elem { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kZone };

struct LayoutElem {
  std::string_view Prefix;  // literal text before the element ("" or one byte)
  Elem Element;
  std::string_view Text;  // the element as the layout writes it
};

// The order is the order of parsing, and the first element that fails decides the error. The
// parser compares just the first byte of a prefix, so a longer one would not be matched in full.
// The fraction and the zone have no prefix because their cases examine the leading character
// themselves.
constexpr std::array<LayoutElem, 8> kElems = {{
    {"", Elem::kYear, "2006"},
    {"-", Elem::kMonth, "01"},
    {"-", Elem::kDay, "02"},
    {"T", Elem::kHour, "15"},
    {":", Elem::kMinute, "04"},
    {":", Elem::kSecond, "05"},
    {"", Elem::kFraction, ".999999999"},
    {"", Elem::kZone, "Z07:00"},
}};

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec, int32_t offset_seconds) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    // Seconds wrap (two's complement) on overflow; unsigned arithmetic gives those bits without
    // UB.
    const int64_t n = nsec / kNanosPerSecond;
    sec = static_cast<int64_t>(static_cast<uint64_t>(sec) + static_cast<uint64_t>(n));
    nsec -= n * kNanosPerSecond;
    // The division above truncates toward zero, so a negative remainder borrows one second: sec =
    // 0, nsec = -1 becomes sec = -1, nsec = 999999999.
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      sec = static_cast<int64_t>(static_cast<uint64_t>(sec) - 1);
    }
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Date(int64_t year, int month, int64_t day, int64_t hour, int64_t min, int64_t sec,
                int64_t nsec, int32_t offset_seconds) {
  // Months are made zero-based for Norm: month 13 becomes 12 and carries to January of the next
  // year, month 0 becomes -1 and borrows to December of the year before.
  int64_t m = static_cast<int64_t>(month) - 1;
  Norm(year, m, 12);
  // The carries run from the smallest unit up, because each step can push the next larger one out
  // of its range; in another order a carry could arrive in a field that was already normalised.
  Norm(sec, nsec, kNanosPerSecond);
  Norm(min, sec, 60);
  Norm(hour, min, 60);
  Norm(day, hour, 24);
  // The day needs no normalising, since it is simply added as a count from the first of the month:
  // February 30, 2023 is February 1 plus 29 days, which is March 2.
  const int64_t days = DaysFromCivil(year, static_cast<int>(m) + 1) + (day - 1);
  const int64_t local = days * kSecondsPerDay + hour * 3600 + min * 60 + sec;
  // The fields were a local reading, so the offset is subtracted to get UTC seconds; the same
  // offset is kept for display.
  return Unix(local - offset_seconds, nsec, offset_seconds);
}

// Changes just the offset used for display; sec_ and nsec_ stay, so the result still compares
// Equal to the original.
Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const {
  const time_t sec = static_cast<time_t>(sec_);
  struct tm tm;
  // localtime_r returns null when the result cannot be represented, for instance when the year
  // does not fit in an int; the time is then shown in UTC.
  if (localtime_r(&sec, &tm) == nullptr) return In(0);
  return In(static_cast<int32_t>(tm.tm_gmtoff));
}

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  int64_t dsec = ns / kNanosPerSecond;
  // nsec_ is in [0, 1e9) and the remainder strictly between -1e9 and 1e9, so the sum needs at most
  // one carry or borrow. Adding -1 ns to nanosecond 0 gives -1, which becomes 999999999 with one
  // second less.
  int64_t nsec = nsec_ + ns % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++dsec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSecond;
  }
  Time t = *this;
  t.sec_ = SaturatingAdd(sec_, dsec);
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Duration Time::Sub(const Time& other) const {
  // The full difference is computed exactly in 128 bits and clamped afterwards; in 64 bits both
  // the subtraction and the multiplication could overflow.
  const Int128 d = (static_cast<Int128>(sec_) - other.sec_) * kNanosPerSecond +
                   (static_cast<Int128>(nsec_) - other.nsec_);
  if (d > kInt64Max) return Duration(kInt64Max);
  if (d < kInt64Min) return Duration(kInt64Min);
  return Duration(static_cast<int64_t>(d));
}

int64_t Time::Year() const { return CivilFromDays(Reading(sec_, offset_).Days).Year; }
int Time::Month() const { return CivilFromDays(Reading(sec_, offset_).Days).Month; }
int Time::Day() const { return CivilFromDays(Reading(sec_, offset_).Days).Day; }
int Time::YearDay() const { return CivilFromDays(Reading(sec_, offset_).Days).Yday; }
int Time::Hour() const { return static_cast<int>(Reading(sec_, offset_).SecondOfDay / 3600); }
int Time::Minute() const { return static_cast<int>(Reading(sec_, offset_).SecondOfDay / 60 % 60); }
int Time::Second() const { return static_cast<int>(Reading(sec_, offset_).SecondOfDay % 60); }
int Time::Weekday() const {
  // 1970-01-01 was a Thursday (4).
  const int64_t w = (Reading(sec_, offset_).Days + 4) % 7;
  // Days before the epoch can leave a negative remainder: day -5 gives -1, which becomes 6, and
  // 1969-12-27 was indeed a Saturday.
  return static_cast<int>(w < 0 ? w + 7 : w);
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  // Room for the longest text with a four-digit year: 19 characters of date and time, 10 of
  // fraction and 6 of offset.
  out.reserve(35);
  AppendRFC3339(out, t, true);
  return out;
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  out.reserve(25);
  AppendRFC3339(out, t, false);
  return out;
}

// Writes the text first and then inspects it at fixed positions, so these checks depend on the
// exact layout that AppendRFC3339 produces.
Result<std::string> MarshalTimeJSON(const Time& t) {
  std::string out = "\"";
  AppendRFC3339(out, t, true);
  out.push_back('"');
  // The text is valid RFC 3339 only with a four-digit year and a zone hour below 24.
  if (out[1 + 4] != '-') {
    // After the opening quote a four-digit year fills positions 1 to 4, with the dash at 5. Year
    // 10000 has its last "0" there and year -1, written "-0001", has the "1", so both are refused.
    return std::unexpected(NewError("Time.MarshalJSON: year outside of range [0,9999]"));
  }
  // The character before the closing quote is "Z" exactly when the offset is zero; otherwise the
  // last six characters before the quote are taken as the numeric offset.
  if (out[out.size() - 2] != 'Z') {
    const std::string_view zone = std::string_view(out).substr(out.size() - 1 - 6, 6);
    const bool wide_hour = zone[0] >= '0' && zone[0] <= '9';  // "+100:00": one digit too many
    const int hour = (zone[1] - '0') * 10 + (zone[2] - '0');
    if (wide_hour || hour >= 24) {
      return std::unexpected(NewError("Time.MarshalJSON: timezone hour outside of range [0,23]"));
    }
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view value) {
  std::string_view rest = value;
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;
  int32_t zone_offset = 0;
  for (const LayoutElem& e : kElems) {
    if (!e.Prefix.empty() && !SkipPrefix(rest, e.Prefix[0])) {
      return std::unexpected(ElemError(value, rest, e.Prefix));
    }
    // Kept because the cases consume from rest even when they go on to fail; the error must show
    // the text from the start of the element.
    const std::string_view hold = rest;
    bool ok = true;
    std::string_view range_error;
    switch (e.Element) {
      case Elem::kYear: {
        if (rest.size() < 4 || !IsDigitAt(rest, 0)) {
          ok = false;
          break;
        }
        year = 0;
        for (size_t i = 0; i < 4 && ok; ++i) {
          ok = IsDigitAt(rest, i);
          year = year * 10 + (rest[i] - '0');
        }
        rest.remove_prefix(4);
        break;
      }
      case Elem::kMonth:
        ok = GetNum(rest, true, month);
        if (ok && (month <= 0 || month > 12)) range_error = "month";
        break;
      case Elem::kDay:
        ok = GetNum(rest, true, day);  // checked against the month once the date is complete
        break;
      case Elem::kHour:
        ok = GetNum(rest, false, hour);
        if (hour >= 24) range_error = "hour";
        break;
      case Elem::kMinute:
        ok = GetNum(rest, true, min);
        if (min >= 60) range_error = "minute";
        break;
      case Elem::kSecond:
        ok = GetNum(rest, true, sec);
        if (ok && sec >= 60) range_error = "second";
        break;
      case Elem::kFraction: {
        // A point or comma without a digit after it is not consumed. It is left for the zone
        // element, which fails on it, so the error names "Z07:00" and not the fraction.
        if (rest.size() < 2 || (rest[0] != '.' && rest[0] != ',') || !IsDigitAt(rest, 1)) {
          break;  // no fraction
        }
        size_t n = 1;
        while (IsDigitAt(rest, n)) ++n;
        // Digits past the ninth are dropped; fewer are scaled up to nanoseconds.
        const size_t used = n > 10 ? 10 : n;
        nsec = 0;
        for (size_t i = 1; i < used; ++i) nsec = nsec * 10 + (rest[i] - '0');
        // Index 0 is the separator, so nine digit positions are filled in all: ".25" reads 25 and
        // is multiplied by ten seven times, giving 250000000.
        for (size_t i = used; i < 10; ++i) nsec *= 10;
        rest.remove_prefix(n);
        break;
      }
      case Elem::kZone: {
        if (!rest.empty() && rest[0] == 'Z') {
          rest.remove_prefix(1);
          zone_offset = 0;
          break;
        }
        // A numeric offset needs a sign, two digits, a colon and two digits, so the fixed
        // positions read below exist once this test has passed.
        if (rest.size() < 6 || rest[3] != ':') {
          ok = false;
          break;
        }
        const char sign = rest[0];
        std::string_view hh = rest.substr(1, 2);
        std::string_view mm = rest.substr(4, 2);
        rest.remove_prefix(6);
        int zh = 0, zm = 0;
        ok = GetNum(hh, true, zh) && GetNum(mm, true, zm);
        // Offsets of 24 hours or 60 minutes are accepted: some writers use them.
        if (zh > 24) range_error = "time zone offset hour";
        if (zm > 60) range_error = "time zone offset minute";
        // Seconds east of UTC: "+05:30" gives (5 * 60 + 30) * 60 = 19800.
        zone_offset = (zh * 60 + zm) * 60;
        if (sign == '-') {
          zone_offset = -zone_offset;
        } else if (sign != '+') {
          ok = false;
        }
        break;
      }
    }
    // A range error takes precedence over a failed read, so an offset such as "+25:xx" is reported
    // as out of range.
    if (!range_error.empty()) {
      return std::unexpected(
          MessageError(value, ": " + std::string(range_error) + " out of range"));
    }
    if (!ok) return std::unexpected(ElemError(value, hold, e.Text));
  }
  if (!rest.empty()) {
    return std::unexpected(MessageError(value, ": extra text: " + TimeQuote(rest)));
  }
  // Waits until the loop is done because the limit depends on year and month: February 29 passes
  // for 2024 and fails for 2023. Without it, Time::Date would quietly carry the extra day into
  // March.
  if (day < 1 || day > DaysIn(month, year)) {
    return std::unexpected(MessageError(value, ": day out of range"));
  }
  return Time::Date(year, month, day, hour, min, sec, nsec, zone_offset);
}

// ---- Durations ---------------------------------------------------------------------------------

std::string FormatDuration(Duration d) {
  // Written from the end: the longest text is "-2562047h47m16.854775808s".
  char buf[32];
  // The index of the first character written so far. It moves down as the text grows, so units and
  // digits are written in the reverse of their reading order.
  size_t w = sizeof(buf);
  const int64_t ns = d.count();
  uint64_t u = static_cast<uint64_t>(ns);
  const bool neg = ns < 0;
  if (neg) u = 0 - u;

  // The fraction u / 10^prec without trailing zeros (nor the point when it is zero); leaves
  // the whole part in u.
  auto frac = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const uint64_t digit = u % 10;
      // Digits come out lowest first, so nothing is written until the first non-zero one; that
      // drops the trailing zeros. With u = 1500 and prec = 3 the digits 0, 0, 5 leave ".5" in the
      // buffer and 1 in u.
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) buf[--w] = '.';
  };
  auto integer = [&](uint64_t v) {
    // The do loop writes a digit even for zero, which is what puts the "0" in "1m0s".
    do {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
  };

  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    if (u == 0) return "0s";
    buf[--w] = 's';
    int prec;
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first because the buffer fills backwards; they read as
      // C2 B5.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    frac(prec);
    integer(u);
  } else {
    // For 90.5 seconds this writes "s", then ".5", leaving u = 90; then 30, "m" and 1, which reads
    // "1m30.5s".
    buf[--w] = 's';
    frac(9);
    integer(u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] {
    return std::unexpected(NewError("time: invalid duration " + TimeQuote(orig)));
  };
  // 2^63, the magnitude of the smallest Duration. It is let through while the magnitude is being
  // built, because it is valid with a minus sign; the positive case is refused at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;

  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number accepted without a unit. The sign is already gone, so "-0" and "+0" are zero
  // too, while a sign by itself falls to the empty check.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  // Each turn reads one number with its unit and adds it to the total. Units may come in any order
  // and may repeat, so "30m1h" and "1h30m" are equal.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();

    // The whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before the multiplication, so that v * 10 plus a digit stays within 64 bits and the
      // check after it sees the true value.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction: digits beyond 63 bits of precision are read but ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Further digits are still stepped over so that the unit is found after them. Neither f
        // nor scale changes any more, so f / scale remains the fraction read so far.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();  // no digits, as in ".s"

    // The unit runs up to the next digit or point, whatever the characters are: "1h30m" gives "h",
    // while "1 h" gives " h", which is reported as an unknown unit.
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || (s[k] >= '0' && s[k] <= '9'))) ++k;
    if (k == 0) {
      return std::unexpected(NewError("time: missing unit in duration " + TimeQuote(orig)));
    }
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\u00B5s" || unit_text == "\u03BCs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60ull * 1000000000;
    } else if (unit_text == "h") {
      unit = 3600ull * 1000000000;
    } else {
      return std::unexpected(NewError("time: unknown unit " + TimeQuote(unit_text) +
                                      " in duration " + TimeQuote(orig)));
    }
    // Dividing the limit avoids the overflow that testing v * unit could suffer.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    // For ".5h", f is 5 and scale 10, so 5 * (3.6e12 / 10) = 1.8e12 nanoseconds, or 30 minutes.
    // The cast drops any part of a nanosecond.
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // The unsigned subtraction also covers a total of 2^63, which becomes the smallest Duration;
  // negating it as a signed value would overflow.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string DurationCanonical(std::string_view s) {
  if (s.empty() || s.back() != 'd') return std::string(s);
  std::string_view digits = s.substr(0, s.size() - 1);
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::string(s);
  // The day count must be a 64-bit integer; its hours are computed without overflow, so that a
  // count too large for a duration reaches the parser as such and is refused there.
  Int128 days = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string(s);
    days = days * 10 + (c - '0');
    // Checked after every digit, so days stays far below the 128-bit limit however long the text
    // is. One more than the largest int64_t is let through here for the negative case and refused
    // for a positive count below.
    if (days > static_cast<Int128>(kInt64Max) + 1) return std::string(s);
  }
  if (!neg && days > kInt64Max) return std::string(s);
  UInt128 hours = static_cast<UInt128>(days) * 24;
  std::string out;
  // Digits are collected lowest first, the sign follows them, and the reversal puts everything in
  // order: "-7d" gives "861-", then "-168", then "-168h". A plus sign is dropped, and "-0d"
  // becomes "0h".
  do {
    out.push_back(static_cast<char>('0' + static_cast<int>(hours % 10)));
    hours /= 10;
  } while (hours > 0);
  if (neg && days != 0) out.push_back('-');
  std::reverse(out.begin(), out.end());
  out.push_back('h');
  return out;
}

// Errors quote the rewritten text when a day count was converted: "200000d" is refused as
// "4800000h", which is beyond the range of a Duration.
Result<Duration> ParseDurationDays(std::string_view s) {
  return ParseDuration(DurationCanonical(s));
}

}  // namespace torvelin::base
