#include "internal/securewire/cbor_record.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/encoding.h"

namespace torvelin::securewire {
namespace {

using V = Value;

struct Entry {
  std::string name;
  uint64_t size = 0;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("name", &Entry::name), Field("size", &Entry::size)};
  }
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Signed {
  std::string domain;
  std::array<uint8_t, 32> digest{};
  std::vector<uint8_t> salt;
  std::optional<std::vector<std::string>> recipients;
  std::vector<Entry> entries;
  int64_t delta = 0;
  double ratio = 0;
  bool enabled = false;
  std::map<std::string, uint32_t> counts;
  std::optional<Entry> parent;
  std::string note;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    return std::tuple{Field("domain", &Signed::domain),
                      Field("digest", &Signed::digest),
                      Field("salt", &Signed::salt, kOmitEmpty),
                      Field("recipients", &Signed::recipients),
                      Field("entries", &Signed::entries),
                      Field("delta", &Signed::delta),
                      Field("ratio", &Signed::ratio, kOmitEmpty),
                      Field("enabled", &Signed::enabled, kOmitEmpty),
                      Field("counts", &Signed::counts, kOmitEmpty),
                      Field("parent", &Signed::parent, kOmitEmpty),
                      Field("note", &Signed::note, kOmitEmpty)};
  }
  friend bool operator==(const Signed&, const Signed&) = default;
};

struct Narrow {
  uint8_t u8 = 0;
  int8_t i8 = 0;
  uint64_t u64 = 0;
  int32_t i32 = 0;
  float f32 = 0;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("u8", &Narrow::u8), Field("i8", &Narrow::i8),
                      Field("u64", &Narrow::u64), Field("i32", &Narrow::i32),
                      Field("f32", &Narrow::f32)};
  }
};

std::vector<uint8_t> MustEncode(const V& v) {
  auto b = Canonical(v);
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  return b.value_or(std::vector<uint8_t>{});
}

V T(const char* s) { return V::Text(s); }

Signed Sample() {
  Signed s;
  s.domain = "torvelin/test/v1";
  s.digest.fill(0x5a);
  s.salt = {1, 2, 3};
  s.recipients = std::vector<std::string>{"device", "recovery"};
  s.entries = {{"a", 1}, {"bb", 300}};
  s.delta = -5;
  s.ratio = 0.5;
  s.enabled = true;
  s.counts = {{"x", 1}, {"yy", 70000}};
  s.parent = Entry{"p", 0};
  s.note = "n\xc3\xa9";
  return s;
}

TEST(CBORRecord, EncodesAsMapOfJsonNames) {
  Signed s;
  s.domain = "d";
  s.digest.fill(0xee);
  // Empty kOmitEmpty fields are left out; the absent list is null; the empty list stays [].
  const V want = V::MapOf({
      {T("domain"), T("d")},
      {T("digest"), V::ByteString(std::vector<uint8_t>(32, 0xee))},
      {T("recipients"), V::Null()},
      {T("entries"), V::ArrayOf({})},
      {T("delta"), V::Uint(0)},
  });
  auto got = Canonical(s);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(base::HexEncode(*got), base::HexEncode(MustEncode(want)));
  // Length-first order puts the five-letter "delta" first.
  EXPECT_EQ(base::HexEncode(std::span(*got).first(7)), "a56564656c7461");

  s.recipients.emplace();
  auto present = Canonical(s);
  ASSERT_TRUE(present.has_value());
  EXPECT_NE(base::HexEncode(*present).find("6a726563697069656e747380"), std::string::npos)
      << "an empty but present list is an empty array";
}

TEST(CBORRecord, EveryFieldSetRoundTripsToTheSameBytes) {
  const Signed s = Sample();
  auto bytes = Canonical(s);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();

  const V want = V::MapOf({
      {T("domain"), T("torvelin/test/v1")},
      {T("digest"), V::ByteString(std::vector<uint8_t>(32, 0x5a))},
      {T("salt"), V::ByteString(std::vector<uint8_t>{1, 2, 3})},
      {T("recipients"), V::ArrayOf({T("device"), T("recovery")})},
      {T("entries"), V::ArrayOf({V::MapOf({{T("name"), T("a")}, {T("size"), V::Uint(1)}}),
                                 V::MapOf({{T("name"), T("bb")}, {T("size"), V::Uint(300)}})})},
      {T("delta"), V::Int(-5)},
      {T("ratio"), V::Float(0.5)},
      {T("enabled"), V::Bool(true)},
      {T("counts"), V::MapOf({{T("x"), V::Uint(1)}, {T("yy"), V::Uint(70000)}})},
      {T("parent"), V::MapOf({{T("name"), T("p")}, {T("size"), V::Uint(0)}})},
      {T("note"), T("n\xc3\xa9")},
  });
  EXPECT_EQ(base::HexEncode(*bytes), base::HexEncode(MustEncode(want)));

  Signed back;
  ASSERT_FALSE(Unmarshal(StrictDecMode(), *bytes, &back));
  EXPECT_EQ(back, s);
  auto again = Canonical(back);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *bytes);
}

TEST(CBORRecord, DomainArrays) {
  std::array<uint8_t, 32> key{};
  key.fill(0x07);
  auto b = Canonical(std::tuple{"torvelin/native-cloud/master-key-id/v2", key});
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->size(), 75u);
  EXPECT_EQ(base::HexEncode(std::span(*b).first(3)), "827826");
  EXPECT_EQ(base::HexEncode(std::span(*b).subspan(41, 2)), "5820");

  auto small = Canonical(std::tuple{std::string("x"), uint64_t{65535}, Sample().entries});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(base::HexEncode(*small).substr(0, 14), "83617819ffff82");
}

TEST(CBORRecord, FieldNameMatching) {
  // Exact names first, then without regard to case.
  const V v = V::MapOf({{T("NAME"), T("x")}, {T("Size"), V::Uint(9)}});
  Entry e;
  ASSERT_FALSE(FromValue(v, &e));
  EXPECT_EQ(e, (Entry{"x", 9}));

  // A mode with exact field names refuses the folded match.
  auto exact = DecMode::Make(DecOptions{.exact_field_names = true});
  ASSERT_TRUE(exact.has_value());
  for (const V& input : {v, V::MapOf({{T("name"), T("x")}, {T("Size"), V::Uint(9)}})}) {
    auto bytes = securewire::Canonical(input);
    ASSERT_TRUE(bytes.has_value());
    Entry strict;
    EXPECT_TRUE(base::Is(Unmarshal(*exact, *bytes, &strict), ErrCBORUnknownField));
  }
  auto exact_bytes =
      securewire::Canonical(V::MapOf({{T("name"), T("x")}, {T("size"), V::Uint(9)}}));
  ASSERT_TRUE(exact_bytes.has_value());
  Entry strict;
  ASSERT_FALSE(Unmarshal(*exact, *exact_bytes, &strict));
  EXPECT_EQ(strict, (Entry{"x", 9}));
}

TEST(CBORRecord, StrictRefusals) {
  auto digest = V::ByteString(std::vector<uint8_t>(32, 0));
  struct Case {
    std::string name;
    V value;
    base::Error want;
  } cases[] = {
      {"unknown field", V::MapOf({{T("domain"), T("d")}, {T("extra"), V::Uint(1)}}),
       ErrCBORUnknownField},
      {"unknown field in a nested record",
       V::MapOf({{T("parent"), V::MapOf({{T("name"), T("p")}, {T("mode"), V::Uint(1)}})}}),
       ErrCBORUnknownField},
      {"two keys naming one field", V::MapOf({{T("domain"), T("a")}, {T("Domain"), T("b")}}),
       ErrCBORDuplicateKey},
      {"byte string into a text field",
       V::MapOf({{T("domain"), V::ByteString(std::vector<uint8_t>{'d'})}}), ErrCBORTypeMismatch},
      {"byte-string key as a field name",
       V::MapOf({{V::ByteString(std::vector<uint8_t>{'d'}), T("d")}}), ErrCBORTypeMismatch},
      {"integer key as a field name", V::MapOf({{V::Uint(1), T("d")}}), ErrCBORTypeMismatch},
      {"short digest", V::MapOf({{T("digest"), V::ByteString(std::vector<uint8_t>(31, 0))}}),
       ErrCBORTypeMismatch},
      {"long digest", V::MapOf({{T("digest"), V::ByteString(std::vector<uint8_t>(33, 0))}}),
       ErrCBORTypeMismatch},
      {"digest as an array of numbers", V::MapOf({{T("digest"), V::ArrayOf({V::Uint(1)})}}),
       ErrCBORTypeMismatch},
      {"text into bytes", V::MapOf({{T("salt"), T("abc")}}), ErrCBORTypeMismatch},
      {"float into an integer", V::MapOf({{T("delta"), V::Float(1.0)}}), ErrCBORTypeMismatch},
      {"integer beyond int64", V::MapOf({{T("delta"), V::Uint(uint64_t{1} << 63)}}),
       ErrCBORTypeMismatch},
      {"negative beyond int64",
       V::MapOf({{T("delta"), V::NegativeFromArgument(uint64_t{1} << 63)}}), ErrCBORTypeMismatch},
      {"map where a list belongs", V::MapOf({{T("entries"), V::MapOf({})}}), ErrCBORTypeMismatch},
      {"not a map", V::ArrayOf({}), ErrCBORTypeMismatch},
      {"wrong element type", V::MapOf({{T("recipients"), V::ArrayOf({V::Uint(1)})}}),
       ErrCBORTypeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Signed s;
    base::Error err = FromValue(c.value, &s);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
  }
  // The nested path is named in the text.
  Signed s;
  base::Error err =
      FromValue(V::MapOf({{T("entries"), V::ArrayOf({V::MapOf({{T("size"), V::Int(-1)}})})}}), &s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "cbor: type mismatch: cannot decode negative integer into field entries.size of type "
            "uint64: out of range");
}

TEST(CBORRecord, IntegerRanges) {
  struct Case {
    const char* field;
    V value;
    bool ok;
  } cases[] = {
      {"u8", V::Uint(255), true},       {"u8", V::Uint(256), false},
      {"u8", V::Int(-1), false},        {"i8", V::Int(-128), true},
      {"i8", V::Int(-129), false},      {"i8", V::Uint(127), true},
      {"i8", V::Uint(128), false},      {"u64", V::Uint(UINT64_MAX), true},
      {"i32", V::Int(INT32_MIN), true}, {"i32", V::Int(int64_t{INT32_MAX} + 1), false},
      {"f32", V::Float(1e300), false},  {"f32", V::Float(1.5), true},
      {"f32", V::Uint(3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + base::HexEncode(MustEncode(c.value)));
    Narrow n;
    base::Error err = FromValue(V::MapOf({{T(c.field), c.value}}), &n);
    EXPECT_EQ(!err, c.ok) << err.Message();
    if (err) {
      EXPECT_TRUE(base::Is(err, ErrCBORTypeMismatch));
    }
  }
}

TEST(CBORRecord, NullResetsOptionalsAndLists) {
  Signed s = Sample();
  const V v = V::MapOf({{T("recipients"), V::Null()},
                        {T("entries"), V::Null()},
                        {T("parent"), V::Null()},
                        {T("domain"), V::Null()}});
  ASSERT_FALSE(FromValue(v, &s));
  EXPECT_FALSE(s.recipients.has_value());
  EXPECT_TRUE(s.entries.empty());
  EXPECT_FALSE(s.parent.has_value());
  EXPECT_EQ(s.domain, "torvelin/test/v1");
}

TEST(CBORRecord, UnmarshalDecodesStrictlyFirst) {
  // A tagged value inside an otherwise fitting record.
  auto data = base::HexDecode("a166646f6d61696ec07431393730");
  ASSERT_TRUE(data.has_value());
  Signed s;
  base::Error err = Unmarshal(StrictDecMode(), *data, &s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrCBORTag));
}

}  // namespace
}  // namespace torvelin::securewire
