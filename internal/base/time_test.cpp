/*
 * Checks time and duration formatting, parsing and arithmetic against recorded reference vectors
 * and hand-worked cases. The vector tests load a JSONL file, keep the records of one kind, run the
 * function on the recorded input and compare values as well as exact error text, so a reworded
 * message fails here. The other tests spell out edge cases inline: the zero time, out-of-range
 * calendar fields, saturation at the 64-bit limits, zone rules and whole days. The zone test
 * changes the process-wide TZ variable and puts it back before it checks its results.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "internal/base/text.h"
#include "testing/golden.h"

namespace torvelin::base {
namespace {

using testing::GoldenRecord;
using testing::LoadGolden;
using namespace std::chrono_literals;

constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();

TEST(TimeFormatTest, MatchesReferenceVectors) {
  int n = 0;
  for (const GoldenRecord& r : LoadGolden("time.jsonl")) {
    if (r.Str("kind") != "format") continue;
    ++n;
    SCOPED_TRACE(r.Str("go"));
    const Time t = Time::Unix(r.Int("unix"), r.Int("nsec"), static_cast<int32_t>(r.Int("offset")));
    EXPECT_EQ(FormatRFC3339Nano(t), r.Str("rfc3339nano"));
    EXPECT_EQ(FormatRFC3339(t), r.Str("rfc3339"));
    const Result<std::string> json = MarshalTimeJSON(t);
    // A record without a json field holds a time that the marshaller must refuse; its json_err is
    // the complete message, including the encoder's prefix.
    if (r.Has("json")) {
      ASSERT_TRUE(json.has_value()) << json.error().Message();
      EXPECT_EQ(*json, r.Str("json"));
    } else {
      ASSERT_FALSE(json.has_value());
      // The JSON encoder puts "json: error calling MarshalJSON for type time.Time: " before it.
      EXPECT_EQ("json: error calling MarshalJSON for type time.Time: " + json.error().Message(),
                r.Str("json_err"));
    }
  }
  // Without this check a missing or renamed kind would skip every record, and the test would pass
  // without comparing anything.
  EXPECT_GT(n, 0);
}

TEST(TimeParseTest, MatchesReferenceVectors) {
  int n = 0;
  for (const GoldenRecord& r : LoadGolden("time.jsonl")) {
    if (r.Str("kind") != "parse") continue;
    ++n;
    const std::string in = r.Str("in");
    SCOPED_TRACE(Quote(in));
    const Result<Time> t = ParseRFC3339(in);
    if (r.Bool("ok")) {
      ASSERT_TRUE(t.has_value()) << t.error().Message();
      EXPECT_EQ(t->UnixSeconds(), r.Int("unix"));
      EXPECT_EQ(t->Nanosecond(), r.Int("nsec"));
      EXPECT_EQ(t->Offset(), r.Int("offset"));
      EXPECT_EQ(FormatRFC3339Nano(*t), r.Str("out"));
    } else {
      // ASSERT leaves the test at once, because the next line may call error() only on a result
      // that holds no value.
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().Message(), r.Str("err"));
    }
  }
  EXPECT_GT(n, 0);
}

TEST(TimeTest, ZeroTimeIsYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Year(), 1);
  const Result<Time> parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_FALSE(zero.In(3600).Add(1ns).IsZero());
}

TEST(TimeTest, DateNormalisesAndAccessorsReadTheOffset) {
  struct Case {
    const char* Desc;
    Time T;
    int64_t Unix;
    int64_t Year;
    // Weekday counts from Sunday as 0 (1 January 2017 gives 0) and Yday from 1, so 1 March 2024 is
    // 31 + 29 + 1 = 61.
    int Month, Day, Hour, Minute, Second, Weekday, Yday;
  };
  // Unix is the instant in UTC seconds, while the calendar fields are read at the Time's own
  // offset. Month 13 of 2023 rolls over to 1 January 2024, hour -1 takes it back to 23:00 on 31
  // December, and nanosecond -1 borrows a second, which leaves 22:59:59. Midnight at +05:30 comes
  // 19800 seconds before midnight UTC.
  const Case cases[] = {
      {"Feb 30 is Mar 1", Time::Date(2024, 2, 30, 0, 0, 0, 0), 1709251200, 2024, 3, 1, 0, 0, 0, 5,
       61},
      {"second 60 is the next minute", Time::Date(2016, 12, 31, 23, 59, 60, 0), 1483228800, 2017, 1,
       1, 0, 0, 0, 0, 1},
      {"month 13 and negative fields", Time::Date(2023, 13, 1, -1, 0, 0, -1), 1704063599, 2023, 12,
       31, 22, 59, 59, 0, 365},
      {"year 1 at +05:30", Time::Date(1, 1, 1, 0, 0, 0, 0, 19800), -62135616600, 1, 1, 1, 0, 0, 0,
       1, 1},
      {"year -1", Time::Date(-1, 12, 31, 23, 59, 59, 0), -62167219201, -1, 12, 31, 23, 59, 59, 5,
       365},
      {"year 10000", Time::Date(10000, 1, 1, 0, 0, 0, 0), 253402300800, 10000, 1, 1, 0, 0, 0, 6, 1},
      {"offset moves the reading to the previous day",
       Time::Date(2024, 3, 9, 14, 5, 7, 0).In(-15 * 3600), 1709993107, 2024, 3, 8, 23, 5, 7, 5, 68},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Desc);
    EXPECT_EQ(c.T.UnixSeconds(), c.Unix);
    EXPECT_EQ(c.T.Year(), c.Year);
    EXPECT_EQ(c.T.Month(), c.Month);
    EXPECT_EQ(c.T.Day(), c.Day);
    EXPECT_EQ(c.T.Hour(), c.Hour);
    EXPECT_EQ(c.T.Minute(), c.Minute);
    EXPECT_EQ(c.T.Second(), c.Second);
    EXPECT_EQ(c.T.Weekday(), c.Weekday);
    EXPECT_EQ(c.T.YearDay(), c.Yday);
  }
  EXPECT_EQ(Time::Date(2023, 13, 1, -1, 0, 0, -1).Nanosecond(), 999999999);
}

TEST(TimeTest, ArithmeticSaturatesAndNormalises) {
  // Nanoseconds outside 0 to 999999999 carry into the seconds: -1 borrows one from 5, and
  // 2500000000 adds two.
  EXPECT_EQ(Time::Unix(5, -1).UnixSeconds(), 4);
  EXPECT_EQ(Time::Unix(5, -1).Nanosecond(), 999999999);
  EXPECT_EQ(Time::Unix(0, 2500000000).UnixSeconds(), 2);
  EXPECT_EQ(Time::UnixNano(-1).UnixNanos(), -1);

  const Time t = Time::Unix(100, 900000000);
  EXPECT_TRUE(t.Add(200ms).Equal(Time::Unix(101, 100000000)));
  EXPECT_TRUE(t.Add(-1s - 950ms).Equal(Time::Unix(98, 950000000)));
  EXPECT_EQ(t.Add(1500ms).Sub(t), 1500ms);
  EXPECT_TRUE(t.In(7200).Equal(t));
  EXPECT_EQ(t.In(7200).Offset(), 7200);

  // Sub saturates where the difference leaves the duration range (the zero time is ~2000 years
  // before the epoch, far beyond 292 years of nanoseconds).
  const Time zero;
  EXPECT_EQ(Time::Unix(0, 0).Sub(zero).count(), kMaxI64);
  EXPECT_EQ(zero.Sub(Time::Unix(0, 0)).count(), kMinI64);
  // Add saturates instead of wrapping around.
  const Time far = Time::Unix(kMaxI64 - 1, 0);
  // The added duration is about 9.2 billion seconds, but far is one second below the limit, so the
  // sum stops at kMaxI64.
  EXPECT_EQ(far.Add(Duration(kMaxI64)).UnixSeconds(), kMaxI64);
  EXPECT_TRUE(far.Add(Duration(kMaxI64)).After(far));
}

TEST(TimeTest, LocalFollowsTheZoneRules) {
  const char* old_tz = getenv("TZ");
  // Copied before setenv, which may invalidate the memory that getenv returned. Afterwards old_tz
  // is tested only for null, to tell an unset variable from an empty one.
  const std::string saved = old_tz ? old_tz : "";
  // Central European rules: UTC+1, daylight saving (UTC+2) from March's to October's last Sunday.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  const Time winter = Time::Date(2024, 1, 15, 12, 0, 0, 0).Local();
  const Time summer = Time::Date(2024, 7, 15, 12, 0, 0, 0).Local();
  const Time before_switch = Time::Date(2024, 3, 31, 0, 59, 59, 0).Local();
  const Time after_switch = Time::Date(2024, 3, 31, 1, 0, 0, 0).Local();
  // The restore comes before the checks, so each Time must carry the offset that Local() found,
  // not look it up again when formatted.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(FormatRFC3339(winter), "2024-01-15T13:00:00+01:00");
  EXPECT_EQ(FormatRFC3339(summer), "2024-07-15T14:00:00+02:00");
  // The switch falls at 01:00 UTC: one second earlier the local clock reads 01:59:59 at +01:00,
  // then it jumps to 03:00:00 at +02:00.
  EXPECT_EQ(FormatRFC3339(before_switch), "2024-03-31T01:59:59+01:00");
  EXPECT_EQ(FormatRFC3339(after_switch), "2024-03-31T03:00:00+02:00");
  EXPECT_TRUE(summer.Equal(Time::Date(2024, 7, 15, 12, 0, 0, 0)));
}

TEST(DurationTest, FormatMatchesReferenceVectors) {
  int n = 0;
  for (const GoldenRecord& r : LoadGolden("duration.jsonl")) {
    if (r.Str("kind") != "string") continue;
    ++n;
    SCOPED_TRACE(r.Str("desc"));
    EXPECT_EQ(FormatDuration(Duration(r.Int("ns"))), r.Str("out"));
  }
  EXPECT_GT(n, 0);
}

TEST(DurationTest, ParseMatchesReferenceVectors) {
  int n = 0;
  for (const GoldenRecord& r : LoadGolden("duration.jsonl")) {
    if (r.Str("kind") != "parse") continue;
    ++n;
    const std::string in = r.Str("in");
    SCOPED_TRACE(Quote(in));
    const Result<Duration> d = ParseDuration(in);
    if (r.Bool("ok")) {
      ASSERT_TRUE(d.has_value()) << d.error().Message();
      EXPECT_EQ(d->count(), r.Int("ns"));
      EXPECT_EQ(FormatDuration(*d), r.Str("string"));
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().Message(), r.Str("err"));
    }
  }
  EXPECT_GT(n, 0);
}

TEST(DurationTest, WholeDays) {
  struct Case {
    std::string In;
    std::string Canonical;
    Duration Want;  // when err is empty
    std::string Err;
  };
  // An optional sign and plain digits before a final d are rewritten as hours; other text passes
  // through unchanged for the parser to judge. The longest duration is about 2562047.8 hours, so
  // 106751 days (2562024h) fit and 106752 days (2562048h) do not. A day count up to
  // 9223372036854775807 is still multiplied by 24 and written in full, although the product
  // exceeds 64 bits; one day more is left as it was.
  const Case cases[] = {
      {"7d", "168h", 168h, ""},
      {"-1d", "-24h", -24h, ""},
      {"+2d", "48h", 48h, ""},
      {"0d", "0h", 0h, ""},
      {"90m", "90m", 90min, ""},
      {"106751d", "2562024h", 2562024h, ""},
      // Too many hours for a duration: refused by the parser, not wrapped around.
      {"106752d", "2562048h", {}, "time: invalid duration \"2562048h\""},
      {"9223372036854775807d",
       "221360928884514619368h",
       {},
       "time: invalid duration \"221360928884514619368h\""},
      {"9223372036854775808d",
       "9223372036854775808d",
       {},
       "time: unknown unit \"d\" in duration \"9223372036854775808d\""},
      {"1.5d", "1.5d", {}, "time: unknown unit \"d\" in duration \"1.5d\""},
      {"d", "d", {}, "time: invalid duration \"d\""},
      {"-d", "-d", {}, "time: invalid duration \"-d\""},
      {"1d12h", "1d12h", {}, "time: unknown unit \"d\" in duration \"1d12h\""},
      {"7 d", "7 d", {}, "time: unknown unit \" d\" in duration \"7 d\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(DurationCanonical(c.In), c.Canonical);
    const Result<Duration> d = ParseDurationDays(c.In);
    if (c.Err.empty()) {
      ASSERT_TRUE(d.has_value()) << d.error().Message();
      EXPECT_EQ(*d, c.Want);
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().Message(), c.Err);
    }
  }
}

}  // namespace
}  // namespace torvelin::base
