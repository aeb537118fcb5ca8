/*
 * Checks how C++ structs that list their members in Fields() turn into CBOR maps and back.
 * Canonical writes a record or tuple to bytes, FromValue fills a record from a Value tree, and
 * Unmarshal does so from bytes under a decoding mode. Expected bytes mostly come from a hand-built
 * Value passed through the same Canonical, so the few literal hex strings are what pin the wire
 * format itself. Both reading calls return an error that tests as true when set, which is why
 * success appears as ASSERT_FALSE.
 */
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

// Serves both as a list element and as an optional nested record in Signed, so one type covers
// both kinds of nesting.
struct Entry {
  std::string Name;
  uint64_t Size = 0;

  // Binds each map key to a member pointer. Neither field uses kOmitEmpty, so a Size of 0 is still
  // written.
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("name", &Entry::Name), Field("size", &Entry::Size)};
  }
  // The round-trip tests compare whole records with this, so a member added later is compared
  // without further work.
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Holds one field of each shape the mapping must handle: text, fixed and variable bytes, optional
// and plain lists, signed integer, float, bool, map and nested record.
struct Signed {
  std::string Domain;
  std::array<uint8_t, 32> Digest{};
  std::vector<uint8_t> Salt;
  // Has two distinct empty states on the wire: no value is written as null, a present but empty
  // list as [].
  std::optional<std::vector<std::string>> Recipients;
  std::vector<Entry> Entries;
  int64_t Delta = 0;
  double Ratio = 0;
  bool Enabled = false;
  std::map<std::string, uint32_t> Counts;
  std::optional<Entry> Parent;
  std::string Note;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    // The five fields without kOmitEmpty (domain, digest, recipients, entries, delta) appear even
    // in a default record. The order here is not the wire order, since the encoder sorts the keys.
    return std::tuple{Field("domain", &Signed::Domain),
                      Field("digest", &Signed::Digest),
                      Field("salt", &Signed::Salt, kOmitEmpty),
                      Field("recipients", &Signed::Recipients),
                      Field("entries", &Signed::Entries),
                      Field("delta", &Signed::Delta),
                      Field("ratio", &Signed::Ratio, kOmitEmpty),
                      Field("enabled", &Signed::Enabled, kOmitEmpty),
                      Field("counts", &Signed::Counts, kOmitEmpty),
                      Field("parent", &Signed::Parent, kOmitEmpty),
                      Field("note", &Signed::Note, kOmitEmpty)};
  }
  friend bool operator==(const Signed&, const Signed&) = default;
};

// Only a decoding target for the range checks: one field for each numeric width under test, and no
// equality because the tests look just at the returned error.
struct Narrow {
  uint8_t U8 = 0;
  int8_t I8 = 0;
  uint64_t U64 = 0;
  int32_t I32 = 0;
  float F32 = 0;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("u8", &Narrow::U8), Field("i8", &Narrow::I8),
                      Field("u64", &Narrow::U64), Field("i32", &Narrow::I32),
                      Field("f32", &Narrow::F32)};
  }
};

// Uses EXPECT and returns an empty vector on failure, because the ASSERT macros work only in
// functions returning void.
std::vector<uint8_t> MustEncode(const V& v) {
  auto b = Canonical(v);
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  return b.value_or(std::vector<uint8_t>{});
}

V T(const char* s) { return V::Text(s); }

// Gives each kOmitEmpty field a non-empty value so that none is dropped. The numbers 1, 300 and
// 70000 need heads of different widths, and the note contains a two-byte UTF-8 character.
Signed Sample() {
  Signed s;
  s.Domain = "torvelin/test/v1";
  s.Digest.fill(0x5a);
  s.Salt = {1, 2, 3};
  s.Recipients = std::vector<std::string>{"device", "recovery"};
  s.Entries = {{"a", 1}, {"bb", 300}};
  s.Delta = -5;
  s.Ratio = 0.5;
  s.Enabled = true;
  s.Counts = {{"x", 1}, {"yy", 70000}};
  s.Parent = Entry{"p", 0};
  s.Note = "n\xc3\xa9";
  return s;
}

TEST(CBORRecord, EncodesAsMapOfJsonNames) {
  Signed s;
  s.Domain = "d";
  s.Digest.fill(0xee);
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
  // In the seven-byte prefix checked next, a5 opens a map of five pairs, 65 announces five bytes
  // of text, and 64656c7461 spells "delta".
  EXPECT_EQ(base::HexEncode(*got), base::HexEncode(MustEncode(want)));
  // Length-first order puts the five-letter "delta" first.
  EXPECT_EQ(base::HexEncode(std::span(*got).first(7)), "a56564656c7461");

  // Makes the list present with no elements, the state that must not be confused with null.
  s.Recipients.emplace();
  auto present = Canonical(s);
  ASSERT_TRUE(present.has_value());
  // 6a announces the ten letters of "recipients" and the closing 80 is an empty array; a null
  // there would be f6.
  EXPECT_NE(base::HexEncode(*present).find("6a726563697069656e747380"), std::string::npos)
      << "an empty but present list is an empty array";
}

TEST(CBORRecord, EveryFieldSetRoundTripsToTheSameBytes) {
  const Signed s = Sample();
  auto bytes = Canonical(s);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();

  // The pairs follow the declaration order of Signed; matching bytes therefore also show that both
  // paths sort keys alike.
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
  // Encoding the decoded record again shows that no detail of the bytes was lost, beyond what
  // member equality can tell.
  auto again = Canonical(back);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *bytes);
}

// A tuple is written as a plain array of its elements, with no keys.
TEST(CBORRecord, DomainArrays) {
  std::array<uint8_t, 32> key{};
  key.fill(0x07);
  auto b = Canonical(std::tuple{"torvelin/native-cloud/master-key-id/v2", key});
  ASSERT_TRUE(b.has_value());
  // 75 is 1 byte of array head, 2 of text head, 38 of text (0x26), 2 of byte-string head and 32 of
  // key. The second element therefore starts at offset 41.
  ASSERT_EQ(b->size(), 75u);
  EXPECT_EQ(base::HexEncode(std::span(*b).first(3)), "827826");
  EXPECT_EQ(base::HexEncode(std::span(*b).subspan(41, 2)), "5820");

  auto small = Canonical(std::tuple{std::string("x"), uint64_t{65535}, Sample().Entries});
  ASSERT_TRUE(small.has_value());
  // Reads as 83 for three elements, 61 78 for "x", 19 ffff for 65535, and 82 for the list of two
  // entries. Fourteen hex digits are seven bytes.
  EXPECT_EQ(base::HexEncode(*small).substr(0, 14), "83617819ffff82");
}

TEST(CBORRecord, FieldNameMatching) {
  // Exact names first, then without regard to case.
  const V v = V::MapOf({{T("NAME"), T("x")}, {T("Size"), V::Uint(9)}});
  Entry e;
  ASSERT_FALSE(FromValue(v, &e));
  EXPECT_EQ(e, (Entry{"x", 9}));

  // A mode with exact field names refuses the folded match.
  auto exact = DecMode::Make(DecOptions{.ExactFieldNames = true});
  ASSERT_TRUE(exact.has_value());
  // The second input has one exact and one folded name, so a single inexact key must be enough to
  // refuse the record.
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
  // Each case names the exact error kind expected, so a refusal for another reason also fails. In
  // "two keys naming one field" the keys differ as text, and the clash arises only once both
  // resolve to domain. The int64 cases sit one step outside the range: 2^63 above, and -1 - 2^63
  // below.
  struct Case {
    std::string Name;
    V Value;
    base::Error Want;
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
    SCOPED_TRACE(c.Name);
    // A new target for each case keeps a partly filled record from one refusal out of the next.
    Signed s;
    base::Error err = FromValue(c.Value, &s);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, c.Want)) << err.Message();
  }
  // The nested path is named in the text.
  Signed s;
  // Compares the entire message, so rewording any part of it breaks this test. The path joins
  // field names with a dot and gives no list index.
  base::Error err =
      FromValue(V::MapOf({{T("entries"), V::ArrayOf({V::MapOf({{T("size"), V::Int(-1)}})})}}), &s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "cbor: type mismatch: cannot decode negative integer into field entries.size of type "
            "uint64: out of range");
}

TEST(CBORRecord, IntegerRanges) {
  // Pairs values at the edge of each type with the first one outside, such as 255 and 256 for u8.
  // An integer may go into a float field, as 3 does here, though a float is refused by an integer
  // field even when whole.
  struct Case {
    const char* Field;
    V Value;
    bool Ok;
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
    // The encoded value joins the trace because several cases share a field name.
    SCOPED_TRACE(std::string(c.Field) + " " + base::HexEncode(MustEncode(c.Value)));
    Narrow n;
    // Sets a single key; fields missing from the map are not an error.
    base::Error err = FromValue(V::MapOf({{T(c.Field), c.Value}}), &n);
    EXPECT_EQ(!err, c.Ok) << err.Message();
    if (err) {
      EXPECT_TRUE(base::Is(err, ErrCBORTypeMismatch));
    }
  }
}

TEST(CBORRecord, NullResetsOptionalsAndLists) {
  // Starts from a filled record, since on a default one a reset could not be told from no change.
  Signed s = Sample();
  const V v = V::MapOf({{T("recipients"), V::Null()},
                        {T("entries"), V::Null()},
                        {T("parent"), V::Null()},
                        {T("domain"), V::Null()}});
  ASSERT_FALSE(FromValue(v, &s));
  EXPECT_FALSE(s.Recipients.has_value());
  EXPECT_TRUE(s.Entries.empty());
  EXPECT_FALSE(s.Parent.has_value());
  // Null leaves a plain text field as it was, unlike the optionals and lists above.
  EXPECT_EQ(s.Domain, "torvelin/test/v1");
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
