#include "internal/base/json_writer.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "internal/base/json_record.h"
#include "testing/golden.h"

namespace torvelin::base {
namespace {

// Every string vector, with and without HTML escaping; the writer's String gives
// the same bytes as AppendJsonString.
TEST(JsonWriter, StringVectors) {
  auto records = testing::LoadGolden("json_string.jsonl");
  ASSERT_GT(records.size(), 150u);
  for (const auto& r : records) {
    SCOPED_TRACE(r.Str("desc"));
    std::string in = r.Str("in");
    std::string out;
    AppendJsonString(out, in);
    EXPECT_EQ(out, r.Str("out"));
    std::string noescape;
    AppendJsonString(noescape, in, /*escape_html=*/false);
    EXPECT_EQ(noescape, r.Str("out_noescape"));
    JsonWriter w;
    w.String(in);
    EXPECT_EQ(w.Str(), r.Str("out"));
  }
}

// Compact, and raw JSON written by the writer (escaping on and off), including the error texts
// for invalid input.
TEST(JsonWriter, CompactVectors) {
  auto records = testing::LoadGolden("json_compact.jsonl");
  ASSERT_GT(records.size(), 40u);
  for (const auto& r : records) {
    SCOPED_TRACE(r.Str("desc"));
    std::string in = r.Str("in");
    auto compact = Compact(in);
    if (r.Has("compact_err")) {
      ASSERT_FALSE(compact);
      EXPECT_EQ(compact.error().Message(), r.Str("compact_err"));
    } else {
      ASSERT_TRUE(compact) << compact.error().Message();
      EXPECT_EQ(*compact, r.Str("compact"));
    }
    for (bool escape : {true, false}) {
      std::string key = escape ? "out" : "out_noescape";
      JsonWriter w(escape);
      w.BeginArray();
      w.Int(0);
      Error err = w.Raw(in);
      if (in.empty()) {
        // Empty raw JSON means absent: written as null.
        ASSERT_FALSE(err);
        EXPECT_EQ(w.Str(), "[0,null");
      } else if (r.Has(key + "_err")) {
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), r.Str(key + "_err"));
        EXPECT_EQ(w.Str(), "[0");  // nothing of the failed value was written
      } else {
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(w.Str(), "[0," + r.Str(key));
      }
    }
  }
}

TEST(JsonWriter, SeparatorsAndScalars) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a<");
  w.BeginArray();
  w.Int(-9223372036854775807 - 1);
  w.Uint(18446744073709551615u);
  w.Bool(true);
  w.Null();
  ASSERT_FALSE(w.Float(-0.0));
  ASSERT_FALSE(w.Raw(""));
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("b");
  w.String("x");
  w.EndObject();
  EXPECT_EQ(w.Str(),
            R"({"a\u003c":[-9223372036854775808,18446744073709551615,true,null,-0,null,{},[]],)"
            R"("b":"x"})");
}

TEST(JsonWriter, IndentMatchesGo) {
  struct Case {
    const char* In;
    const char* Out;
  };
  const Case cases[] = {
      {"[]", "[]"},
      {"{}", "{}"},
      {R"({"a":[1,{},[]],"b":{"c":"x, y: {z}"}})",
       "{\n  \"a\": [\n    1,\n    {},\n    []\n  ],\n  \"b\": {\n    \"c\": \"x, y: {z}\"\n  "
       "}\n}"},
      {" [ 1 , \"<\" ] ", "[\n  1,\n  \"<\"\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    auto out = Indent(c.In, "", "  ");
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, c.Out);
  }
  auto bad = Indent("[1,", "", "  ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unexpected end of JSON input");
}

// Encoding then reading a string gives it back (invalid bytes as U+FFFD), and the encoded form
// never holds a raw control byte, or a raw < > & U+2028 U+2029 when HTML escaping is on. Random
// strings put the interesting bytes at every offset of the eight-byte fast path.
TEST(JsonWriter, StringRoundTrip) {
  struct Fragment {
    std::string Raw;
    std::string Read;  // what a reader gets back: invalid bytes become U+FFFD one by one
  };
  const Fragment fragments[] = {
      {"a", "a"},
      {"bcdefgh", "bcdefgh"},
      {"\"", "\""},
      {"\\", "\\"},
      {"\n", "\n"},
      {"\x01", "\x01"},
      {"\x7f", "\x7f"},
      {"<", "<"},
      {">", ">"},
      {"&", "&"},
      {"/", "/"},
      {"\u00e9", "\u00e9"},
      {"\u2028", "\u2028"},
      {"\u2029", "\u2029"},
      {"\U0001F600", "\U0001F600"},
      {"\xff", "\ufffd"},
      {"\xe2\x82", "\ufffd\ufffd"},
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
  };
  std::mt19937 rng(20240601);
  for (int n = 0; n < 2000; ++n) {
    std::string in, want;
    int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) {
      const Fragment& p = fragments[rng() % std::size(fragments)];
      in += p.Raw;
      want += p.Read;
    }
    for (bool escape : {true, false}) {
      std::string out;
      AppendJsonString(out, in, escape);
      auto back = ParseJson(out);
      ASSERT_TRUE(back) << out;
      EXPECT_EQ(back->AsString(), want) << out;
      std::vector<std::string> decoded;  // the record decoder's own string reader
      ASSERT_FALSE(DecodeJson("[" + out + "," + out + "]", &decoded)) << out;
      EXPECT_EQ(decoded, (std::vector<std::string>{want, want})) << out;
      for (unsigned char c : out) ASSERT_GE(c, 0x20) << out;
      if (escape) {
        EXPECT_EQ(out.find_first_of("<>&"), std::string::npos) << out;
        EXPECT_EQ(out.find("\u2028"), std::string::npos) << out;
        EXPECT_EQ(out.find("\u2029"), std::string::npos) << out;
      }
    }
  }
}

}  // namespace
}  // namespace torvelin::base
