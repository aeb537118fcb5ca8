/*
 * Checks the JSON reader and its value type against stored vectors and hand-written tables. One
 * test compares acceptance and error texts with the vectors for the compact form, another follows
 * a document through parsing, lookup and writing back. The rest cover string unquoting, number
 * conversion at the edges of each type, and the read options. The table tests name the current
 * case with SCOPED_TRACE, so a failure shows which row caused it.
 */
#include "internal/base/json_value.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/json_writer.h"
#include "testing/golden.h"

namespace torvelin::base {
namespace {

// The reader accepts exactly what the Compact vectors accept and fails with the same texts.
TEST(JsonValue, ParseAgreesWithCompactVectors) {
  // An ASSERT failure leaves the whole test, so rows after the first one that fails it are not
  // tried.
  for (const auto& r : testing::LoadGolden("json_compact.jsonl")) {
    SCOPED_TRACE(r.Str("desc"));
    auto v = ParseJson(r.Str("in"));
    if (r.Has("compact_err")) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), r.Str("compact_err"));
    } else {
      // The streamed message is evaluated only if the assertion fails, which is the one case where
      // v holds an error.
      ASSERT_TRUE(v) << v.error().Message();
      EXPECT_TRUE(ValidJson(r.Str("in")));
    }
  }
}

TEST(JsonValue, DomKeepsOrderLiteralsAndDuplicates) {
  auto v =
      ParseJson(R"( {"b":1.50,"a":[true,null,"x"],"b":-0,"big":123456789012345678901234567890} )");
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_TRUE(v->IsObject());
  // Both members named b count, which makes four and not three.
  ASSERT_EQ(v->Members().size(), 4u);
  EXPECT_EQ(v->Members()[0].Key, "b");
  EXPECT_EQ(v->Members()[0].Value.NumberText(), "1.50");
  EXPECT_EQ(v->Find("b")->NumberText(), "-0");  // the later duplicate
  const JsonValue& a = *v->Find("a");
  ASSERT_EQ(a.Items().size(), 3u);
  EXPECT_TRUE(a.Items()[0].AsBool());
  EXPECT_TRUE(a.Items()[1].IsNull());
  EXPECT_EQ(a.Items()[2].AsString(), "x");
  // Thirty digits do not fit an int64, yet the literal was kept and is written back in full below.
  EXPECT_FALSE(v->Find("big")->AsInt64());
  EXPECT_EQ(v->Find("missing"), nullptr);

  JsonWriter w;
  w.Value(*v);
  EXPECT_EQ(w.Str(),
            R"({"b":1.50,"a":[true,null,"x"],"b":-0,"big":123456789012345678901234567890})");
}

TEST(JsonValue, StringsAreUnquotedAsGoDoes) {
  struct Case {
    const char* Json;
    std::string Want;
  };
  // In the byte by byte row, ff, c0, 80, ed, a0 and 80 are each replaced, giving six U+FFFD. Its
  // literal is split before the b because b is a hex digit and would otherwise extend the \x80
  // escape. The joined pair works out as 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4E16")", "\u00e9\u4e16"},
      {R"("\ud83d\ude00")", "\U0001F600"},  // surrogate pair joined
      {R"("\ud83d")", "\ufffd"},            // lone high surrogate
      {R"("\ude00x")", "\ufffdx"},          // lone low surrogate
      {R"("\ud83d\u0041")", "\ufffdA"},     // high surrogate, then a non-low one
      {"\"a\xff\xc0\x80\xed\xa0\x80"
       "b\"",
       "a\ufffd\ufffd\ufffd\ufffd\ufffd\ufffdb"},                // byte by byte
      {"\"\xe2\x82\"", "\ufffd\ufffd"},                          // truncated sequence
      {"\"\xef\xbf\xbd\xf0\x9f\x98\x80\"", "\ufffd\U0001F600"},  // valid bytes kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Json);
    auto v = ParseJson(c.Json);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->AsString(), c.Want);
  }
}

TEST(JsonValue, NumbersReadAsGoReadsThem) {
  auto num = [](const char* lit) { return JsonValue::Number(lit); };
  EXPECT_EQ(num("-9223372036854775808").AsInt64().value(), INT64_MIN);
  // One above INT64_MAX, the first positive value that must fail.
  EXPECT_FALSE(num("9223372036854775808").AsInt64());
  EXPECT_EQ(num("18446744073709551615").AsUint64().value(), UINT64_MAX);
  // from_chars accepts no minus sign for an unsigned type.
  EXPECT_FALSE(num("-1").AsUint64());
  EXPECT_FALSE(num("1.0").AsInt64());
  EXPECT_FALSE(num("1e3").AsInt64());
  EXPECT_EQ(num("1e3").AsDouble().value(), 1000.0);
  EXPECT_EQ(num("1e-400").AsDouble().value(), 0.0);  // underflow is not an error
  EXPECT_FALSE(num("1e400").AsDouble());
  // The text alone would convert to 1; the kind check is what refuses it.
  EXPECT_FALSE(JsonValue::String("1").AsInt64());
}

TEST(JsonValue, ReadOptions) {
  JsonReadOptions strict = JsonReadOptions::Strict();
  struct Case {
    const char* Desc;
    std::string Json;
    JsonReadOptions Options;
    const char* Err;  // nullptr: accepted
  };
  JsonReadOptions trailing;
  trailing.AllowTrailingData = true;
  JsonReadOptions small;
  small.MaxBytes = 8;
  JsonReadOptions shallow;
  // Two open containers are allowed: [{}] just fits, and the third bracket of [[[]]] is refused.
  shallow.MaxDepth = 2;
  // The size rows sit on either side of the limit, with nine bytes refused and eight accepted. The
  // depth rows do the same at 10000 and 10001, and the accepted one also builds and destroys a
  // tree that deep.
  const Case cases[] = {
      {"duplicates allowed by default", R"({"a":1,"a":2})", {}, nullptr},
      {"duplicate refused", R"({"a":1,"a":2})", strict, R"(json: duplicate key "a" in object)"},
      {"duplicate after unescaping", R"({"a":1,"\u0061":2})", strict,
       R"(json: duplicate key "a" in object)"},
      {"duplicate in a nested object", R"([{"x":{"k":1,"k":2}}])", strict,
       R"(json: duplicate key "k" in object)"},
      {"same key in sibling objects", R"([{"k":1},{"k":2}])", strict, nullptr},
      {"same key at two levels", R"({"k":{"k":1}})", strict, nullptr},
      {"trailing data refused", "{} {}", {}, "invalid character '{' after top-level value"},
      {"trailing white space", "{} \n\t", strict, nullptr},
      {"trailing data allowed", "{} x", trailing, nullptr},
      {"first value still checked", "{]", trailing,
       "invalid character ']' looking for beginning of object key string"},
      {"size bound", "[1,2,3,4]", small, "json: input exceeds 8 bytes"},
      {"size bound met", "[1,2,34]", small, nullptr},
      {"depth bound met", "[{}]", shallow, nullptr},
      {"depth bound", "[[[]]]", shallow, "invalid character '[' exceeded max depth"},
      {"Go's depth limit", std::string(10000, '[') + std::string(10000, ']'), {}, nullptr},
      {"beyond Go's depth limit",
       std::string(10001, '[') + std::string(10001, ']'),
       {},
       "invalid character '[' exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Desc);
    auto v = ParseJson(c.Json, c.Options);
    if (c.Err == nullptr) {
      EXPECT_TRUE(v) << v.error().Message();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.Err);
    }
  }
}

}  // namespace
}  // namespace torvelin::base
