/*
 * Checks the record codec against exact JSON text and exact error messages, using small record
 * types declared here. The encoding half pairs the descriptions of golden vectors with closures
 * that build the matching value, then compares both the indented and the compact output. The
 * decoding half works mostly on one wide record, Doc, whose field order the key-matching and
 * visitor tests depend on. The last tests cover omission flags, HTML escaping and a record that
 * reads itself. Conditions on results run in opposite directions: an Error is true when something
 * failed, while a Result is true when it holds a value, so ASSERT_FALSE around DecodeJson asserts
 * success.
 */
#include "internal/base/json_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/golden.h"

namespace torvelin::base {
namespace {

// ---- Records reproducing the shapes of json_indent.jsonl ------------------------------------

struct Empty {
  // An empty tuple is a valid field table: the record satisfies JsonRecord, no member is visited,
  // and the encoder writes just the braces, {}.
  static constexpr auto Fields() { return std::tuple<>{}; }
};

// The vectors' "omitAll" record: every field kOmitEmpty.
struct OmitAll {
  std::string S;
  int64_t I = 0;
  uint8_t U = 0;
  double F = 0;
  bool B = false;
  std::vector<int64_t> Sl;
  std::map<std::string, int64_t> M;
  // Omission looks at whether a value is present, not at the value: an optional holding 0 is
  // written as 0.
  std::optional<int64_t> P;
  JsonValue Iface;
  std::vector<uint8_t> Bs;
  // kOmitEmpty tests an array's length, not its contents, so this member is written even when it
  // is all zeros.
  std::array<uint8_t, 4> Arr{};
  // With length 0 this counts as empty in every state, so it never appears in the output.
  std::array<int64_t, 0> Arr0{};
  Time T;
  // Records are never empty to kOmitEmpty, so this is written as {} although it has no fields.
  Empty St;
  RawJSON Raw;

  static constexpr auto Fields() {
    return std::tuple{
        Field("s", &OmitAll::S, kOmitEmpty),      Field("i", &OmitAll::I, kOmitEmpty),
        Field("u", &OmitAll::U, kOmitEmpty),      Field("f", &OmitAll::F, kOmitEmpty),
        Field("b", &OmitAll::B, kOmitEmpty),      Field("sl", &OmitAll::Sl, kOmitEmpty),
        Field("m", &OmitAll::M, kOmitEmpty),      Field("p", &OmitAll::P, kOmitEmpty),
        Field("if", &OmitAll::Iface, kOmitEmpty), Field("bs", &OmitAll::Bs, kOmitEmpty),
        Field("arr", &OmitAll::Arr, kOmitEmpty),  Field("arr0", &OmitAll::Arr0, kOmitEmpty),
        Field("t", &OmitAll::T, kOmitEmpty),      Field("st", &OmitAll::St, kOmitEmpty),
        Field("raw", &OmitAll::Raw, kOmitEmpty)};
  }
};

// The vectors' "plainAll" record: no flags; absent lists, maps and pointers are written as null.
struct PlainAll {
  std::string S;
  int64_t I = 0;
  double F = 0;
  bool B = false;
  // The optional carries the difference between an absent list (null) and an empty one ([]). A
  // plain std::vector could express just the second.
  std::optional<std::vector<int64_t>> Sl;
  std::optional<std::map<std::string, int64_t>> M;
  // This makes the record move-only, so it has to be built and returned by value rather than
  // copied.
  std::unique_ptr<int64_t> P;
  JsonValue Iface;
  std::optional<std::vector<uint8_t>> Bs;
  // Written as [0,0,0,0], not base64: the byte-string form applies to std::vector<uint8_t> alone.
  std::array<uint8_t, 4> Arr{};
  Time T;
  RawJSON Raw;

  static constexpr auto Fields() {
    return std::tuple{
        Field("S", &PlainAll::S),     Field("I", &PlainAll::I),      Field("F", &PlainAll::F),
        Field("B", &PlainAll::B),     Field("Sl", &PlainAll::Sl),    Field("M", &PlainAll::M),
        Field("P", &PlainAll::P),     Field("If", &PlainAll::Iface), Field("Bs", &PlainAll::Bs),
        Field("Arr", &PlainAll::Arr), Field("T", &PlainAll::T),      Field("Raw", &PlainAll::Raw)};
  }
};

struct RawAndN {
  RawJSON Raw;
  int64_t N = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("Raw", &RawAndN::Raw), Field("N", &RawAndN::N)};
  }
};

struct InnerA {
  int64_t A = 0;
  static constexpr auto Fields() { return std::tuple{Field("A", &InnerA::A)}; }
};
struct OuterP {
  std::unique_ptr<InnerA> P;
  static constexpr auto Fields() { return std::tuple{Field("P", &OuterP::P)}; }
};

constexpr int64_t kJan2 = 1704164645;  // 2024-01-02T03:04:05Z

// The result is dereferenced unchecked, so d must be a number that Float accepts. A NaN is tested
// through a plain double member type instead.
JsonValue Flt(double d) { return *JsonValue::Float(d); }

using Encoder = std::function<Result<std::string>(const JsonWriteOptions&)>;
// Hides the value's type behind one Encoder signature so that all cases fit in one list. T has to
// be spelled out at each call, because a lambda cannot be deduced against std::function<T()>.
template <class T>
Encoder Enc(std::function<T()> make) {
  // The value is built anew on each call, so the same case can be encoded twice with different
  // options, and move-only records work because nothing is copied.
  return [make](const JsonWriteOptions& o) { return EncodeJson(make(), o); };
}

// Keyed by the start of the vector's desc.
std::vector<std::pair<std::string, Encoder>> IndentCases() {
  // Each key must be long enough to match one vector's description and no other. The test counts
  // matches and expects exactly one per entry.
  std::vector<std::pair<std::string, Encoder>> c;
  c.emplace_back("map[string]interface{}{} (empty", Enc<std::map<std::string, JsonValue>>([] {
                   return std::map<std::string, JsonValue>{};
                 }));
  c.emplace_back("[]int{} (empty", Enc<std::vector<int>>([] { return std::vector<int>{}; }));
  // An absent optional list gives null, where the empty vector in the entry above gives [].
  c.emplace_back("[]int(nil)", Enc<std::optional<std::vector<int>>>(
                                   [] { return std::optional<std::vector<int>>{}; }));
  c.emplace_back("map[string]int(nil)", Enc<std::optional<std::map<std::string, int>>>([] {
                   return std::optional<std::map<std::string, int>>{};
                 }));
  c.emplace_back("interface{}(nil)", Enc<JsonValue>([] { return JsonValue(); }));
  c.emplace_back("struct{}{}", Enc<Empty>([] { return Empty{}; }));
  c.emplace_back("[]interface{}{[]int{}", Enc<std::vector<JsonValue>>([] {
                   return std::vector<JsonValue>{JsonValue::Array(), JsonValue::Object(),
                                                 JsonValue::Array({JsonValue::Array()}),
                                                 JsonValue()};
                 }));
  c.emplace_back("map[string]int with keys needing", Enc<std::map<std::string, int>>([] {
                   const char* keys[] = {"b",   "a",      "B",      "A", "\u00e9", "z",  "<",
                                         "a<b", "\u00c4", "\u00e4", "_", "1",      "10", "2",
                                         "",    "~",      "a b",    "&", "e\u0301"};
                   std::map<std::string, int> m;
                   // The bound must equal the number of entries in keys; a larger one would read
                   // past the array. The value i + 1 records a key's place in the list, so the
                   // output shows how the keys were reordered.
                   for (int i = 0; i < 19; ++i) m[keys[i]] = i + 1;
                   return m;
                 }));
  // The map iterates numerically as -1, 1, 2, 10, 100, but the encoder re-sorts integer keys by
  // their decimal text, which gives "-1", "1", "10", "100", "2".
  c.emplace_back("map[int]string", Enc<std::map<int, std::string>>([] {
                   return std::map<int, std::string>{
                       {1, "a"}, {2, "b"}, {10, "c"}, {-1, "d"}, {100, "e"}};
                 }));
  // Puts the line and paragraph separators and control characters in keys as well as values, since
  // both need escaping. The entries are listed out of order; "c\b" is written first.
  c.emplace_back("map[string]string with U+2028", Enc<std::map<std::string, std::string>>([] {
                   return std::map<std::string, std::string>{{"k\u2028", "v\u2029"}, {"c\b", "\f"}};
                 }));
  // Three members survive on a zero record: arr, t and st, the types kOmitEmpty never leaves out.
  c.emplace_back("zero omitAll{}", Enc<OmitAll>([] { return OmitAll{}; }));
  c.emplace_back("omitAll with empty-but-non-nil", Enc<OmitAll>([] {
                   OmitAll v;
                   // An engaged optional and a non-null JsonValue are both written, even though
                   // each holds 0.
                   v.P = 0;
                   v.Iface = JsonValue::Int(0);
                   // Negative zero compares equal to 0, so kOmitEmpty drops it. kOmitZero would
                   // keep it, because that test looks at the bit pattern.
                   v.F = std::copysign(0.0, -1.0);
                   return v;
                 }));
  c.emplace_back("omitAll with every field set", Enc<OmitAll>([] {
                   OmitAll v;
                   v.S = "s";
                   v.I = -1;
                   v.U = 255;
                   v.F = 0.5;
                   v.B = true;
                   v.Sl = {1};
                   v.M = {{"k", 1}};
                   v.P = 7;
                   v.Iface = JsonValue::String("x");
                   v.Bs = {'h', 'i'};
                   v.Arr = {1, 2, 3, 255};
                   v.T = Time::Unix(kJan2, 600000000);
                   // The space after the comma is there to be removed: raw JSON is compacted on
                   // writing, giving [1,2].
                   v.Raw.Bytes = "[1, 2]";
                   return v;
                 }));
  // Every member appears. The absent optionals, the null pointer, the default JsonValue and the
  // empty raw JSON all come out as null.
  c.emplace_back("zero plainAll{}", Enc<PlainAll>([] { return PlainAll{}; }));
  // The zero byte and 0xff show that the content is treated as bytes and not as text; the expected
  // form is "aGVsbG8A/w==".
  c.emplace_back("[]byte(\"hello", Enc<std::vector<uint8_t>>([] {
                   return std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', 0, 0xff};
                 }));
  c.emplace_back("[]byte{} (empty",
                 Enc<std::vector<uint8_t>>([] { return std::vector<uint8_t>{}; }));
  c.emplace_back("[]byte(nil)", Enc<std::optional<std::vector<uint8_t>>>(
                                    [] { return std::optional<std::vector<uint8_t>>{}; }));
  // These three bytes split into the 6-bit groups 62, 63, 62, 63, which standard base64 writes as
  // "+/+/". The URL-safe alphabet would give "-_-_", so a wrong alphabet shows up here.
  c.emplace_back("[]byte{0xfb",
                 Enc<std::vector<uint8_t>>([] { return std::vector<uint8_t>{0xfb, 0xff, 0xbf}; }));
  c.emplace_back("[4]byte{1, 2, 3, 255}",
                 Enc<std::array<uint8_t, 4>>([] { return std::array<uint8_t, 4>{1, 2, 3, 255}; }));
  c.emplace_back("[][]byte", Enc<std::vector<std::optional<std::vector<uint8_t>>>>([] {
                   return std::vector<std::optional<std::vector<uint8_t>>>{
                       std::vector<uint8_t>{'a'}, std::nullopt};
                 }));
  // The nanosecond values exercise the length of the fraction, from none at all for 0 to the full
  // nine digits for 1 and 999999999.
  c.emplace_back("[]time.Time{...} nanos", Enc<std::vector<Time>>([] {
                   std::vector<Time> v;
                   for (int64_t ns : {0, 1, 10, 120000000, 123456789, 999999999}) {
                     v.push_back(Time::Unix(kJan2, ns));
                   }
                   return v;
                 }));
  c.emplace_back("[]time.Time{...} in time.FixedZone", Enc<std::vector<Time>>([] {
                   const int32_t ist = 19800;
                   // Local time is UTC plus the offset, so the offset is subtracted to make the
                   // clock read 03:04:05 in that zone. The last value below has no offset and so
                   // shows the same instant in UTC, 21:34:05 on the previous day.
                   const int64_t local = kJan2 - ist;  // 03:04:05 at +05:30
                   return std::vector<Time>{
                       Time::Unix(local, 0, ist), Time::Unix(local, 500000000, ist),
                       Time::Unix(local, 123456789, ist), Time::Unix(local, 123456789)};
                 }));
  c.emplace_back("time.Time{} (zero", Enc<Time>([] { return Time(); }));
  // 946713599 is 07:59:59 UTC on 2000-01-01, so at -08:00 both the day and the year change to
  // 1999-12-31T23:59:59. The keys are listed out of order and "begin" is written first.
  c.emplace_back("map[string]time.Time", Enc<std::map<std::string, Time>>([] {
                   return std::map<std::string, Time>{{"end", Time::Unix(946713599, 0, -8 * 3600)},
                                                      {"begin", Time::Unix(0, 0)}};
                 }));
  c.emplace_back("struct{ Raw json.RawMessage; N int }", Enc<RawAndN>([] {
                   RawAndN v;
                   v.Raw.Bytes = R"({ "b" : [1, 2,{ }] , "a":"<x>" ,"c":{"z":1,"y":2}})";
                   v.N = 1;
                   return v;
                 }));
  // The number keeps its spelling 1.50 and loses just the surrounding spaces; the empty entry
  // becomes null.
  c.emplace_back("[]json.RawMessage", Enc<std::vector<RawJSON>>([] {
                   return std::vector<RawJSON>{RawJSON{" 1.50 "}, RawJSON{}};
                 }));
  // The largest uint64 has no exact double, so it would lose digits if integers were routed
  // through floating point. The two ends of the integer range guard against that.
  c.emplace_back("[]interface{}{1, \"two\"", Enc<std::vector<JsonValue>>([] {
                   return std::vector<JsonValue>{
                       JsonValue::Int(1),
                       JsonValue::String("two"),
                       Flt(3.5),
                       JsonValue(),
                       JsonValue::Bool(true),
                       Flt(std::copysign(0.0, -1.0)),
                       Flt(1e21),
                       JsonValue::Uint(std::numeric_limits<uint64_t>::max()),
                       JsonValue::Int(std::numeric_limits<int64_t>::min())};
                 }));
  c.emplace_back("[]string{\"<a&b>\"", Enc<std::vector<std::string>>([] {
                   return std::vector<std::string>{"<a&b>", "tab\there", "\b\f", "\u2028", "\xff"};
                 }));
  c.emplace_back("&struct{ P *struct{ A int } }", Enc<OuterP>([] {
                   OuterP v;
                   v.P = std::make_unique<InnerA>();
                   v.P->A = 1;
                   return v;
                 }));
  // A failing element ends the array at once, and the error comes back in place of any partial
  // text.
  c.emplace_back("error: []float64{math.NaN()}",
                 Enc<std::vector<double>>([] { return std::vector<double>{std::nan("")}; }));
  // 253402300800 is 10000-01-01T00:00:00Z, the first second past the four-digit years that can be
  // written.
  c.emplace_back("error: time.Date(10000", Enc<Time>([] { return Time::Unix(253402300800, 0); }));
  return c;
}

// Shapes with no use here: numbers written as strings ("tagged"), and maps nested inside dynamic
// values, which the vectors write with sorted keys (our JsonValue keeps the order it was given,
// by design).
const char* const kSkippedShapes[] = {"tagged{", "map[string]interface{} nested"};

TEST(JsonRecord, IndentVectors) {
  auto records = testing::LoadGolden("json_indent.jsonl");
  // Guards against a missing or truncated golden file, which would otherwise leave the loop below
  // with little or nothing to check.
  ASSERT_GT(records.size(), 30u);
  auto cases = IndentCases();
  size_t checked = 0;
  for (const auto& r : records) {
    std::string desc = r.Str("desc");
    SCOPED_TRACE(desc);
    // Points into cases, which therefore has to stay alive and unchanged for the whole loop.
    const Encoder* enc = nullptr;
    for (const auto& [prefix, e] : cases) {
      // The search does not stop at the first hit, so if two keys matched one description, the
      // later entry would be used.
      if (desc.rfind(prefix, 0) == 0) enc = &e;
    }
    // A vector without an encoder must belong to a shape listed as skipped. A new vector in the
    // golden file therefore fails the test until someone adds a case or a skip for it.
    if (enc == nullptr) {
      bool skipped = false;
      for (const char* s : kSkippedShapes) skipped = skipped || desc.rfind(s, 0) == 0;
      EXPECT_TRUE(skipped) << "no case for this vector";
      continue;
    }
    ++checked;
    // The "out" text was made with HTML escaping and indentation on; "marshal" is the compact
    // form, which is what default options give.
    auto indented = (*enc)(JsonWriteOptions{.EscapeHtml = true, .Indent = true});
    auto compact = (*enc)(JsonWriteOptions{});
    // For failing vectors the message is compared on the indented call, and the compact call just
    // has to fail as well.
    if (r.Has("err")) {
      ASSERT_FALSE(indented);
      EXPECT_EQ(indented.error().Message(), r.Str("err"));
      ASSERT_FALSE(compact);
      continue;
    }
    ASSERT_TRUE(indented) << indented.error().Message();
    EXPECT_EQ(*indented, r.Str("out"));
    ASSERT_TRUE(compact) << compact.error().Message();
    EXPECT_EQ(*compact, r.Str("marshal"));
  }
  EXPECT_EQ(checked, cases.size());  // every case met its vector
}

// Time values as the JSON codec writes them, or the error for years outside 0..9999.
TEST(JsonRecord, TimeVectors) {
  for (const auto& r : testing::LoadGolden("time.jsonl")) {
    // The golden file holds other kinds of time vectors too; those marked "format" are the ones
    // with a JSON form to compare.
    if (r.Str("kind") != "format") continue;
    SCOPED_TRACE(r.Str("go"));
    Time t = Time::Unix(r.Int("unix"), r.Int("nsec"), static_cast<int32_t>(r.Int("offset")));
    auto out = EncodeJson(t);
    if (r.Has("json_err")) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Message(), r.Str("json_err"));
    } else {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(*out, r.Str("json"));
    }
  }
}

// ---- Decoding -------------------------------------------------------------------------------

struct Inner {
  int64_t A = 0;
  std::string S;
  static constexpr auto Fields() {
    // The differing flags show in the output: a zero Inner is {"a":0}, with the number present and
    // the empty string left out.
    return std::tuple{Field("a", &Inner::A), Field("s", &Inner::S, kOmitEmpty)};
  }
};

// Holds one member of nearly every kind the decoder handles. The order of the table matters to
// FieldVisitor, which expects "name" at index 0, "Name" at 1 and "count" at 5, so new fields
// belong at the end.
struct Doc {
  std::string Name;
  std::string UpperName;  // "Name": an exact match wins over the folded one
  std::string Kind;
  std::string State;
  uint8_t Small = 0;
  int32_t Count = 0;
  uint64_t Big = 0;
  double Ratio = 0;
  bool Flag = false;
  Time At;
  Duration Wait{};
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Counts;
  std::map<int64_t, std::string> ByNumber;
  std::optional<Inner> Opt;
  std::unique_ptr<Inner> Ptr;
  Inner Nested;
  std::vector<Inner> Items;
  std::vector<uint8_t> Bytes;
  std::array<uint8_t, 3> Digest{};
  RawJSON Payload;
  JsonValue Any;

  static constexpr auto Fields() {
    return std::tuple{Field("name", &Doc::Name),
                      Field("Name", &Doc::UpperName),
                      Field("kind", &Doc::Kind),
                      Field("state", &Doc::State),
                      Field("small", &Doc::Small),
                      Field("count", &Doc::Count),
                      Field("big", &Doc::Big),
                      Field("ratio", &Doc::Ratio),
                      Field("flag", &Doc::Flag),
                      Field("at", &Doc::At),
                      Field("wait", &Doc::Wait),
                      Field("tags", &Doc::Tags, kOmitEmpty),
                      Field("counts", &Doc::Counts, kOmitEmpty),
                      Field("byNumber", &Doc::ByNumber, kOmitEmpty),
                      Field("opt", &Doc::Opt, kOmitEmpty),
                      Field("ptr", &Doc::Ptr, kOmitEmpty),
                      Field("inner", &Doc::Nested),
                      Field("items", &Doc::Items, kOmitEmpty),
                      Field("bytes", &Doc::Bytes, kOmitEmpty),
                      Field("digest", &Doc::Digest),
                      Field("payload", &Doc::Payload),
                      Field("any", &Doc::Any, kOmitEmpty)};
  }
};

TEST(JsonRecord, KeysMatchExactlyFirstThenWithoutCase) {
  Doc d;
  ASSERT_FALSE(DecodeJson(
      R"({"Name":"exact","NAME":"folded","KIND":"k","\u212aind":"kelvin","\u017ftate":"long s",)"
      R"("st\u0041te":"x","unknown":{"deep":[1,2]}})",
      &d));
  EXPECT_EQ(d.UpperName, "exact");
  EXPECT_EQ(d.Name, "folded");  // first field whose name folds equal
  EXPECT_EQ(d.Kind, "kelvin");  // the Kelvin sign folds to k; the later key wins
  EXPECT_EQ(d.State, "x");      // the long s folds to s; then "stAte" folds too
  Doc strict;
  Error err = DecodeJson(R"({"name":"a","unknown":1})", &strict, JsonReadOptions::Strict());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(json: unknown field "unknown")");

  // With exact keys, only the field of exactly that name takes a value.
  JsonReadOptions exact;
  // With folding off, NAME, KIND and State match nothing and are skipped like any unknown key.
  // They cause no error because unknown fields are not rejected here.
  exact.ExactKeys = true;
  Doc e;
  ASSERT_FALSE(
      DecodeJson(R"({"Name":"N","NAME":"x","kind":"k","KIND":"y","State":"z"})", &e, exact));
  EXPECT_EQ(e.UpperName, "N");
  EXPECT_EQ(e.Name, "");
  EXPECT_EQ(e.Kind, "k");
  EXPECT_EQ(e.State, "");
}

TEST(JsonRecord, DecodesEveryMemberType) {
  Doc d;
  d.Nested.S = "kept";  // missing members are left as they are
  // Several numbers sit at the edge of their type: 255 for uint8, the minimum of int32 and the
  // maximum of uint64. The second tag ends in a lone high surrogate, and digest has one element
  // fewer than its array.
  ASSERT_FALSE(DecodeJson(R"({
    "small": 255, "count": -2147483648, "big": 18446744073709551615, "ratio": 1e-3,
    "flag": true, "at": "2024-01-02T03:04:05.5+05:30", "wait": 1500000000,
    "tags": ["a", "b\u00e9\ud83d"], "counts": {"z": 1, "a": 2}, "byNumber": {"10": "x", "-1": "y"},
    "opt": {"a": 1}, "ptr": {"a": 2}, "inner": {"a": 3}, "items": [{"a": 4}, {}],
    "bytes": "aGk=", "digest": [1, 2], "payload": { "b" : [1, "\u003c\/"] }, "any": [1.50, {"k": null}]
  })",
                          &d));
  EXPECT_EQ(d.Small, 255);
  EXPECT_EQ(d.Count, INT32_MIN);
  EXPECT_EQ(d.Big, UINT64_MAX);
  EXPECT_EQ(d.Ratio, 1e-3);
  EXPECT_TRUE(d.Flag);
  // The text gives a local clock time at +05:30, so the instant lies 19800 seconds before kJan2.
  // The offset itself is checked separately on the next line.
  EXPECT_TRUE(d.At.Equal(Time::Unix(kJan2 - 19800, 500000000)));
  EXPECT_EQ(d.At.Offset(), 19800);
  EXPECT_EQ(d.Wait, Duration(1500000000));
  EXPECT_EQ(d.Tags, (std::vector<std::string>{"a", "b\u00e9\ufffd"}));
  EXPECT_EQ(d.Counts, (std::map<std::string, int64_t>{{"a", 2}, {"z", 1}}));
  EXPECT_EQ(d.ByNumber, (std::map<int64_t, std::string>{{-1, "y"}, {10, "x"}}));
  ASSERT_TRUE(d.Opt && d.Ptr);
  EXPECT_EQ(d.Opt->A, 1);
  EXPECT_EQ(d.Ptr->A, 2);
  EXPECT_EQ(d.Nested.A, 3);
  EXPECT_EQ(d.Nested.S, "kept");
  ASSERT_EQ(d.Items.size(), 2u);
  EXPECT_EQ(d.Items[0].A, 4);
  EXPECT_EQ(d.Bytes, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(d.Digest, (std::array<uint8_t, 3>{1, 2, 0}));  // missing elements zeroed
  // Raw JSON keeps its bytes exactly as written, escapes and white space included.
  EXPECT_EQ(d.Payload.Bytes, R"({ "b" : [1, "\u003c\/"] })");
  // A dynamic value keeps the number's text, so 1.50 is not shortened to 1.5, here or when written
  // back.
  EXPECT_EQ(d.Any.Items()[0].NumberText(), "1.50");

  // Written back: the map sorted, the payload compacted with its escapes untouched.
  auto out = EncodeJson(d);
  ASSERT_TRUE(out) << out.error().Message();
  // Members without a flag appear even when empty, such as "name". In "items" the second element
  // was {} on input and returns as {"a":0}, because "a" has no flag while the empty "s" is
  // omitted.
  EXPECT_EQ(*out,
            R"({"name":"","Name":"","kind":"","state":"","small":255,"count":-2147483648,)"
            R"("big":18446744073709551615,"ratio":0.001,"flag":true,)"
            R"("at":"2024-01-02T03:04:05.5+05:30","wait":1500000000,"tags":["a",)"
            "\"b\u00e9\ufffd\"],"  // the replacement character is written as its UTF-8 bytes
            R"("counts":{"a":2,"z":1},"byNumber":{"-1":"y","10":"x"},"opt":{"a":1},)"
            R"("ptr":{"a":2},"inner":{"a":3,"s":"kept"},"items":[{"a":4},{"a":0}],)"
            R"("bytes":"aGk=","digest":[1,2,0],"payload":{"b":[1,"\u003c\/"]},)"
            R"("any":[1.50,{"k":null}]})");
  // Doc has no equality operator, so the round trip is compared as text: decoding the output and
  // encoding it again must reproduce it byte for byte.
  Doc again;
  ASSERT_FALSE(DecodeJson(*out, &again));
  auto out2 = EncodeJson(again);
  ASSERT_TRUE(out2);
  EXPECT_EQ(*out2, *out);
}

TEST(JsonRecord, NullResetsOnlyNilableMembers) {
  Doc d;
  // Members get values other than their defaults first, so that being left alone and being reset
  // can be told apart afterwards.
  d.Name = "n";
  d.Count = 5;
  d.At = Time::Unix(kJan2, 0);
  d.Tags = {"t"};
  d.Counts = {{"a", 1}};
  d.Opt = Inner{};
  d.Ptr = std::make_unique<Inner>();
  d.Nested.A = 9;
  d.Any = JsonValue::Int(1);
  ASSERT_FALSE(DecodeJson(
      R"({"name":null,"count":null,"at":null,"tags":null,"counts":null,"opt":null,"ptr":null,)"
      R"("inner":null,"payload":null,"any":null})",
      &d));
  EXPECT_EQ(d.Name, "n");
  EXPECT_EQ(d.Count, 5);
  EXPECT_TRUE(d.At.Equal(Time::Unix(kJan2, 0)));
  EXPECT_EQ(d.Nested.A, 9);
  EXPECT_TRUE(d.Tags.empty());
  EXPECT_TRUE(d.Counts.empty());
  EXPECT_FALSE(d.Opt);
  EXPECT_FALSE(d.Ptr);
  // Raw JSON takes the value's text before the decoder looks for null, so it ends up holding four
  // bytes and is not empty.
  EXPECT_EQ(d.Payload.Bytes, "null");
  EXPECT_TRUE(d.Any.IsNull());
}

TEST(JsonRecord, DecodeFailures) {
  struct Case {
    const char* Json;
    const char* Err;
  };
  // A value of the wrong kind is named by its kind alone, while a number that fails to parse or
  // fit is quoted, as in "number 256". The path lists field names without array indexes, hence
  // items.a. For a bad element the type is the element's, string and not []string. Integer map
  // keys go through the number parser, so the key x is reported as "number x". Errors from time
  // and base64 parsing carry no path.
  const Case cases[] = {
      {R"({"count":"1"})", "json: cannot unmarshal string into field count of type int32"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field count of type int32"},
      {R"({"count":2147483648})",
       "json: cannot unmarshal number 2147483648 into field count of type int32"},
      {R"({"small":256})", "json: cannot unmarshal number 256 into field small of type uint8"},
      {R"({"big":-1})", "json: cannot unmarshal number -1 into field big of type uint64"},
      {R"({"ratio":1e400})",
       "json: cannot unmarshal number 1e400 into field ratio of type float64"},
      {R"({"name":["a"]})", "json: cannot unmarshal array into field name of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"tags":{"a":1}})", "json: cannot unmarshal object into field tags of type []string"},
      {R"({"tags":["a",1]})", "json: cannot unmarshal number into field tags of type string"},
      {R"({"inner":{"a":true}})", "json: cannot unmarshal bool into field inner.a of type int64"},
      {R"({"items":[{"a":1},{"a":"x"}]})",
       "json: cannot unmarshal string into field items.a of type int64"},
      {R"({"byNumber":{"x":"y"}})",
       "json: cannot unmarshal number x into field byNumber of type int64"},
      {R"({"at":1})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"at":"2024-01-02T03:04:05,5Z"})",
       R"(parsing time "2024-01-02T03:04:05,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse "," as ".")"},
      {R"({"bytes":"aGk"})", "illegal base64 data at input byte 0"},
      // Syntax is checked before anything is decoded.
      {R"({"count":"1", ])", "invalid character ']' looking for beginning of object key string"},
      {R"({"count":1} {})", "invalid character '{' after top-level value"},
      {"[]", "json: cannot unmarshal array into value of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Json);
    // Each case needs its own Doc, since a type error leaves behind whatever was decoded before
    // it.
    Doc d;
    Error err = DecodeJson(c.Json, &d);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.Err);
  }
  // A time text the parser refuses fails the decode.
  Doc d;
  // Month 13 is refused by the time parser; the wording is left unchecked.
  EXPECT_TRUE(DecodeJson(R"({"at":"2024-13-01T00:00:00Z"})", &d));
}

TEST(JsonRecord, DuplicateKeysLastWinsUnlessStrict) {
  Doc d;
  // The second "count" overwrites the first. The second "counts" adds to the map, because decoding
  // an object does not clear existing entries, whereas decoding an array empties its vector first.
  ASSERT_FALSE(DecodeJson(R"({"count":1,"counts":{"a":1},"count":2,"counts":{"b":2}})", &d));
  EXPECT_EQ(d.Count, 2);
  EXPECT_EQ(d.Counts, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));  // maps merge
  Doc strict;
  // Duplicates are found while the text is scanned, before any member is stored, and nested
  // objects are covered too.
  Error err = DecodeJson(R"({"inner":{"a":1,"a":2}})", &strict, JsonReadOptions::Strict());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(json: duplicate key "a" in object)");
}

// The visitor that other codecs walk: table order, names, and the omission rule EncodeJson uses.
TEST(JsonRecord, FieldVisitor) {
  OmitAll v;
  v.I = 3;
  std::vector<std::string> seen;
  ForEachJsonField(v, [&](const auto& field, const auto& member) {
    if (!JsonFieldOmitted(field, member)) seen.emplace_back(field.Name);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"i", "arr", "t", "st"}));

  EXPECT_EQ(FindJsonField<Doc>("Name"), 1);
  // "nAmE" equals both "name" and "Name" when case is ignored; the earlier table entry wins.
  EXPECT_EQ(FindJsonField<Doc>("nAmE"), 0);
  EXPECT_EQ(FindJsonField<Doc>("nope"), -1);
  Doc d;
  VisitJsonField(d, 5, [](const auto& field, auto& member) {
    EXPECT_EQ(field.Name, "count");
    // The lambda is compiled for every member type of Doc, although it runs for one field. Without
    // if constexpr the assignment would have to compile for lists, maps and records too.
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, int32_t>) member = 7;
  });
  EXPECT_EQ(d.Count, 7);
}

// Puts the three ways to declare a time side by side: kOmitEmpty has no effect on a plain Time,
// kOmitZero drops the zero time, and an optional is dropped when absent.
struct Stamp {
  Time At;
  Time Seen;
  std::optional<Time> Maybe;
  static constexpr auto Fields() {
    return std::tuple{Field("at", &Stamp::At, kOmitEmpty), Field("seen", &Stamp::Seen, kOmitZero),
                      Field("maybe", &Stamp::Maybe, kOmitEmpty)};
  }
};

TEST(JsonRecord, TimesAreOmittedOnlyWhenAskedForZero) {
  auto out = EncodeJson(Stamp{});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"at":"0001-01-01T00:00:00Z"})");
  Stamp s;
  // The Unix epoch is not the zero time, which lies in year 1, so "seen" is now written. An
  // optional that holds the zero time is present and is written as well.
  s.Seen = Time::Unix(0, 0);
  s.Maybe = Time();
  out = EncodeJson(s);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"at":"0001-01-01T00:00:00Z","seen":"1970-01-01T00:00:00Z",)"
                  R"("maybe":"0001-01-01T00:00:00Z"})");
}

TEST(JsonRecord, EscapeHtmlSwitch) {
  Inner v;
  v.S = "<a&b>\u2028";
  // The switch affects <, > and &. U+2028 is escaped under both settings.
  EXPECT_EQ(EncodeJson(v).value(), R"({"a":0,"s":"\u003ca\u0026b\u003e\u2028"})");
  EXPECT_EQ(EncodeJson(v, {.EscapeHtml = false}).value(), "{\"a\":0,\"s\":\"<a&b>\\u2028\"}");
}

// A record that reads itself: every place it appears hands it the member's JSON as written (null
// included), its failure ends the decode unchanged, and writing still follows its field table.
struct SelfRead {
  int64_t N = 0;
  // Keeps the text handed to UnmarshalJSON for the tests to inspect. It is not in the field table,
  // so it is never written.
  std::string Seen;
  static constexpr auto Fields() { return std::tuple{Field("n", &SelfRead::N)}; }
  // The exact Error return type is what makes the type satisfy JsonUnmarshaler; otherwise the
  // decoder would read it through its field table.
  Error UnmarshalJSON(std::string_view json) {
    Seen = json;
    if (json == "\"bad\"") return NewError("self: refused");
    // Storing the length rather than a parsed number proves that the value came from this method
    // and not from the field table.
    N = static_cast<int64_t>(json.size());
    return Error();
  }
};
struct HoldsSelfRead {
  SelfRead One;
  std::vector<SelfRead> Many;
  static constexpr auto Fields() {
    return std::tuple{Field("one", &HoldsSelfRead::One), Field("many", &HoldsSelfRead::Many)};
  }
};

TEST(JsonRecord, UnmarshalerReadsItsOwnText) {
  HoldsSelfRead h;
  // The null inside "many" still creates an element and is passed on as text, instead of being
  // handled by the decoder.
  ASSERT_FALSE(DecodeJson(R"({"one": {"N" : 1}, "many":[null,[1, 2]]})", &h));
  EXPECT_EQ(h.One.Seen, R"({"N" : 1})");
  ASSERT_EQ(h.Many.size(), 2u);
  EXPECT_EQ(h.Many[0].Seen, "null");
  EXPECT_EQ(h.Many[1].Seen, "[1, 2]");
  // The text {"N" : 1} is nine characters long, hence 9; writing uses the table's name "n".
  EXPECT_EQ(EncodeJson(h.One).value(), R"({"n":9})");

  SelfRead top;
  // The method compares against the quoted word alone, so the refusal also shows that white space
  // around a top-level value is not passed on.
  Error err = DecodeJson(R"( "bad" )", &top);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "self: refused");
}

}  // namespace
}  // namespace torvelin::base
