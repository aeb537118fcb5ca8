/*
 * Runs the three parsers over tables of accepted and refused text. Accepted values are compared
 * exactly, and refused numbers by their full message, so a change of wording in the parsers shows
 * up here.
 */
#include "internal/config/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torvelin::config {
namespace {

TEST(NumbersTest, ParseInt) {
  struct Case {
    std::string Text;
    std::optional<int64_t> Want;
    std::string Error;
  };
  // The limits are tried from both sides because the int64_t range is uneven: 9223372036854775808
  // is refused as it stands but accepted with a minus sign.
  const Case cases[] = {
      {"0", 0, ""},
      {"+5", 5, ""},
      {"-12", -12, ""},
      {"007", 7, ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", std::nullopt, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", std::nullopt,
       "parsing \"-9223372036854775809\": value out of range"},
      {"", std::nullopt, "parsing \"\": invalid syntax"},
      {"-", std::nullopt, "parsing \"-\": invalid syntax"},
      {" 5", std::nullopt, "parsing \" 5\": invalid syntax"},
      {"1_000", std::nullopt, "parsing \"1_000\": invalid syntax"},
      {"0x10", std::nullopt, "parsing \"0x10\": invalid syntax"},
      {"1.0", std::nullopt, "parsing \"1.0\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto got = ParseInt(c.Text);
    // The state is asserted before the value or the error is read, since each exists only in its
    // own state.
    if (c.Want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.Want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.Error);
    }
  }
}

TEST(NumbersTest, ParseFloat) {
  const double inf = std::numeric_limits<double>::infinity();
  // Exact equality is intended. 0x1.8p1 is 1.5 * 2 = 3, and 0X10P0 is 16 * 1 with the sign applied
  // afterwards.
  const std::pair<std::string, double> good[] = {
      {"0", 0},     {"0.80", 0.8},       {"+1.5", 1.5},  {"-2", -2},     {".5", 0.5},
      {"5.", 5},    {"1e+06", 1e6},      {"1E-3", 1e-3}, {"0x1.8p1", 3}, {"-0X10P0", -16},
      {"inf", inf}, {"-Infinity", -inf}, {"1e-400", 0},
  };
  for (const auto& [text, want] : good) {
    SCOPED_TRACE(text);
    auto got = ParseFloat(text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  // NaN is unequal even to itself, so it cannot go in the table above.
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));

  // "0x10" is refused for want of a binary exponent, "e5" for want of digits before the exponent,
  // and "nan(1)" because only the bare word is matched.
  for (const char* text : {"", "+", ".", "e5", "1e", "0x10", "1_0", " 1", "1 ", "nan(1)", "--1",
                           "+-1", "infinit", "1.5d", "0x"}) {
    SCOPED_TRACE(text);
    auto got = ParseFloat(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), fmt::format("parsing \"{}\": invalid syntax", text));
  }
  auto big = ParseFloat("1e400");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "parsing \"1e400\": value out of range");
}

TEST(NumbersTest, ParseBool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f), false) << f;
  }
  // A result used as a condition tells whether it holds a value, so this checks for refusal and
  // not for a parsed false.
  for (const char* bad : {"yes", "tRUE", "", " true"}) EXPECT_FALSE(ParseBool(bad)) << bad;
}

}  // namespace
}  // namespace torvelin::config
