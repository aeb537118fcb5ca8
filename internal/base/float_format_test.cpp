#include "internal/base/float_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <string>

#include "testing/golden.h"

namespace torvelin::base {
namespace {

double FromBits(const std::string& hex) {
  uint64_t bits = 0;
  std::from_chars(hex.data(), hex.data() + hex.size(), bits, 16);
  return std::bit_cast<double>(bits);
}

// Every double vector: 'g', 'e', 'f', the plain form and the JSON number form (or its error).
TEST(FloatFormat, ReferenceVectors) {
  auto records = testing::LoadGolden("json_float.jsonl");
  ASSERT_GT(records.size(), 200u);
  for (const auto& r : records) {
    SCOPED_TRACE(r.Str("desc") + " bits=" + r.Str("bits"));
    double v = FromBits(r.Str("bits"));
    EXPECT_EQ(FormatFloat(v, 'g'), r.Str("g"));
    EXPECT_EQ(FormatFloat(v, 'e'), r.Str("e"));
    EXPECT_EQ(FormatFloat(v, 'f'), r.Str("f"));
    EXPECT_EQ(FormatFloatV(v), r.Str("v"));
    std::string out = "[";
    Error err = AppendJsonFloat(out, v);
    if (r.Has("err")) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), r.Str("err"));
      EXPECT_EQ(out, "[");  // nothing written on failure
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(out, "[" + r.Str("out"));
    }
  }
}

}  // namespace
}  // namespace torvelin::base
