/*
 * Exercises the CBOR encoder and the strict decoder on bare Value trees. The encoder is checked
 * against Python's cbor2 and against hand-written hex, the decoder against hex inputs that must be
 * read or refused with a given error. One table, OracleCases, feeds the Python comparison, the
 * round trip and the truncation test, so a new entry there widens all but the last, which takes
 * just the final entry. The limit tests encode oversized values with Canonical first, which works
 * because the size and depth limits belong to the decoding mode.
 */
#include "internal/securewire/cbor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "testing/temp_dir.h"

namespace torvelin::securewire {

// Failure messages show a value as its canonical encoding.
void PrintTo(const Value& v, std::ostream* os) {
  // GoogleTest finds this function by argument-dependent lookup, so it has to stay outside the
  // unnamed namespace below. A value that cannot be encoded, such as a map with duplicate keys,
  // still prints as a placeholder.
  auto b = Canonical(v);
  *os << (b ? base::HexEncode(*b) : "<unencodable>");
}

namespace {

using V = Value;

// Reports a typing mistake in a test's hex as a failure of its own, with the string shown, instead
// of letting it pass as decoder input unnoticed.
std::vector<uint8_t> Hex(std::string_view hex) {
  auto b = base::HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or(std::vector<uint8_t>{});
}

std::string EncodeHex(const Value& v) {
  auto b = Canonical(v);
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  return b ? base::HexEncode(*b) : "";
}

// V::Map is a sequence of pairs, so order and duplicate keys survive until encoding. The sorting
// and duplicate tests depend on that.
V Map(std::initializer_list<std::pair<V, V>> pairs) { return V::MapOf(V::Map(pairs)); }
V Arr(std::initializer_list<V> items) { return V::ArrayOf(V::Array(items)); }
V Bytes(size_t n, uint8_t fill) { return V::ByteString(std::vector<uint8_t>(n, fill)); }
// Depth counts the arrays alone: Nested(2) is [[0]], encoded as 818100.
V Nested(int depth) {
  V v = V::Uint(0);
  for (int i = 0; i < depth; ++i) v = Arr({v});
  return v;
}

// A value and the same value written as a Python expression.
struct OracleCase {
  // The expression must fit on one line, because the script evaluates its input line by line and
  // answers are matched by position.
  V Value;
  std::string Python;
};

// Keep the map with mixed keys last: EveryTruncationIsMalformed picks it with back().
std::vector<OracleCase> OracleCases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The integers lie on both sides of each head size: 23 fits in the initial byte, 24 needs one
  // more, 256 two, 65536 four and 4294967296 eight. A negative n is stored as -1 - n, so -24 and
  // -25 straddle the first step. NegativeFromArgument(UINT64_MAX) is -2^64, which no int64 can
  // hold.
  return {
      {V::Uint(0), "0"},
      {V::Uint(23), "23"},
      {V::Uint(24), "24"},
      {V::Uint(255), "255"},
      {V::Uint(256), "256"},
      {V::Uint(65535), "65535"},
      {V::Uint(65536), "65536"},
      {V::Uint(4294967295u), "4294967295"},
      {V::Uint(4294967296u), "4294967296"},
      {V::Uint(UINT64_MAX), "2**64-1"},
      {V::Int(-1), "-1"},
      {V::Int(-24), "-24"},
      {V::Int(-25), "-25"},
      {V::Int(-257), "-257"},
      {V::Int(INT64_MIN), "-2**63"},
      {V::NegativeFromArgument(UINT64_MAX), "-2**64"},
      // Floats around the half, single and double boundaries.
      {V::Float(0.0), "0.0"},
      {V::Float(-0.0), "-0.0"},
      {V::Float(1.5), "1.5"},
      {V::Float(65504.0), "65504.0"},  // largest half
      {V::Float(65505.0), "65505.0"},  // single
      {V::Float(32768.0), "32768.0"},  // half, top exponent
      {V::Float(49152.0), "49152.0"},
      {V::Float(0x1p-14), "2.0**-14"},  // smallest normal half
      {V::Float(0x1p-24), "2.0**-24"},  // smallest subnormal half
      {V::Float(3 * 0x1p-24), "3*2.0**-24"},
      {V::Float(0x1p-25), "2.0**-25"},          // below half: single
      {V::Float(1.0 + 0x1p-10), "1+2.0**-10"},  // ten mantissa bits: half
      {V::Float(1.0 + 0x1p-11), "1+2.0**-11"},  // eleven: single
      {V::Float(1.0 + 0x1p-23), "1+2.0**-23"},  // single
      {V::Float(1.0 + 0x1p-24), "1+2.0**-24"},  // double
      {V::Float(std::numeric_limits<float>::max()), "3.4028234663852886e+38"},
      {V::Float(0x1p-149), "2.0**-149"},  // smallest subnormal single
      {V::Float(0x1p-150), "2.0**-150"},  // double
      {V::Float(1e300), "1e300"},
      {V::Float(0.1), "0.1"},
      {V::Float(-100000.0), "-100000.0"},
      {V::Float(nan), "float('nan')"},
      {V::Float(inf), "float('inf')"},
      {V::Float(-inf), "float('-inf')"},
      {V::Bool(true), "True"},
      {V::Bool(false), "False"},
      {V::Null(), "None"},
      {V::Text(""), "''"},
      {V::Text("h\xc3\xa9llo"), "'h\\u00e9llo'"},
      {V::Text(std::string(300, 'x')), "'x'*300"},
      {V::ByteString(std::vector<uint8_t>{}), "b''"},
      {Bytes(32, 0xab), "b'\\xab'*32"},
      {Bytes(70000, 1), "b'\\x01'*70000"},
      {Arr({}), "[]"},
      {Map({}), "{}"},
      {Arr({V::Uint(1), Arr({V::Text("a"), V::Null()}), Map({})}), "[1, ['a', None], {}]"},
      {Map({{V::Text("bb"), V::Uint(1)}, {V::Text("a"), V::Uint(2)}, {V::Text("ccc"), V::Uint(3)}}),
       "{'bb': 1, 'a': 2, 'ccc': 3}"},
      // Mixed key types: ordered by the length, then the bytes, of each key's encoding.
      {Map({{V::Text("a"), V::Uint(1)},
            {V::Uint(10), V::Uint(2)},
            {V::Int(-1), V::Uint(3)},
            {V::Uint(1000), V::Uint(4)},
            {V::ByteString(std::vector<uint8_t>{'x'}), V::Uint(5)},
            {V::Float(1.5), V::Uint(6)},
            {V::Bool(false), V::Uint(7)},
            {V::Text("z"), Map({{V::Text("y"), Arr({})}, {V::Uint(0), V::Null()}})}}),
       "{'a': 1, 10: 2, -1: 3, 1000: 4, b'x': 5, 1.5: 6, False: 7, 'z': {'y': [], 0: None}}"},
  };
}

// Writes all expressions to one file, has a script encode each, and compares its output with
// Canonical line by line. Python starts once for the whole table.
TEST(CanonicalCBOR, MatchesPythonCbor2) {
  // The oracle is cbor2's pure-Python encoder. Its C accelerator (what cbor2.dumps uses) writes
  // halves with the top exponent (32768.0 to 65504.0) as singles, which is not the shortest form.
  const std::vector<OracleCase> cases = OracleCases();
  testing::TempDir dir;
  {
    // The inner scope closes the file, which flushes it before Python opens it. The script file
    // below needs the same.
    std::ofstream exprs(dir.Join("exprs.txt"));
    for (const OracleCase& c : cases) exprs << c.Python << "\n";
  }
  // Takes the expression file as its argument and prints one line of hex for each expression, in
  // order. canonical=True asks cbor2 for sorted keys and shortest floats.
  const std::string script =
      "import io, sys\n"
      "from cbor2.encoder import CBOREncoder\n"
      "for line in open(sys.argv[1]):\n"
      "    buf = io.BytesIO()\n"
      "    CBOREncoder(buf, canonical=True).encode(eval(line))\n"
      "    print(buf.getvalue().hex())\n";
  {
    std::ofstream py(dir.Join("oracle.py"));
    py << script;
  }
  std::string out;
  // A missing interpreter or module gives a non-zero exit status, which stops the test here and
  // not at a confusing mismatch later.
  ASSERT_EQ(testing::RunCommand(
                "/usr/bin/python3 " + dir.Join("oracle.py") + " " + dir.Join("exprs.txt"), &out),
            0)
      << "python3-cbor2 is required";
  std::istringstream lines(out);
  for (const OracleCase& c : cases) {
    SCOPED_TRACE(c.Python);
    std::string want;
    // Stops at the first missing line, since later cases would have nothing to compare with.
    ASSERT_TRUE(std::getline(lines, want));
    EXPECT_EQ(EncodeHex(c.Value), want);
  }
}

TEST(CanonicalCBOR, FixedForms) {
  // Literal bytes that hold without Python. In the first case "a", "bb" and "ccc" come out by
  // length whatever order they were given in; in the second the one-byte key 0a precedes the
  // two-byte 6161. Every NaN, whatever its sign or payload, becomes f97e00. In the envelope case
  // 7818 announces 24 bytes of text and 5820 a 32-byte string.
  struct Case {
    V Value;
    std::string Hex;
  } cases[] = {
      {Map({{V::Text("bb"), V::Uint(1)}, {V::Text("a"), V::Uint(2)}, {V::Text("ccc"), V::Uint(3)}}),
       "a3616102626262016363636303"},
      {Map({{V::Text("a"), V::Uint(0)}, {V::Uint(10), V::Uint(1)}}), "a20a01616100"},
      {V::Float(1.5), "f93e00"},
      {V::Float(std::numeric_limits<double>::quiet_NaN()), "f97e00"},
      {V::Float(-std::numeric_limits<double>::quiet_NaN()), "f97e00"},
      {V::Float(std::bit_cast<double>(uint64_t{0x7ff0000000000001})), "f97e00"},  // signalling
      {Bytes(32, 0), "5820" + std::string(64, '0')},
      // A domain-separated array as the envelopes build it.
      {Arr({V::Text("torvelin/wrap-context/v2"), Bytes(32, 0x11)}),
       "8278187" + std::string("46f7276656c696e2f777261702d636f6e746578742f7632") + "5820" +
           std::string(64, '1')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Hex);
    EXPECT_EQ(EncodeHex(c.Value), c.Hex);
  }
}

TEST(CanonicalCBOR, RefusesDuplicateMapKeys) {
  // 1.5 and 1.5 in another spelling are one key once encoded.
  for (const V& m : {Map({{V::Text("a"), V::Uint(1)}, {V::Text("a"), V::Uint(2)}}),
                     Map({{V::Uint(7), V::Uint(1)}, {V::Int(7), V::Uint(2)}}),
                     Arr({Map({{V::Float(2.0), V::Null()}, {V::Float(2.0), V::Null()}})})}) {
    auto b = Canonical(m);
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(base::Is(b.error(), ErrCBORDuplicateKey));
  }
}

TEST(CanonicalCBOR, RefusesInvalidUTF8Text) {
  // In turn: a byte that never occurs in UTF-8, a two-byte sequence cut short, and an encoded
  // surrogate (U+D800). Text() accepts them all; the refusal comes when Canonical runs.
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80"}) {
    auto b = Canonical(Arr({V::Text(bad)}));
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(base::Is(b.error(), ErrCBORInvalidUTF8));
  }
}

TEST(CanonicalCBOR, DecodeRoundTripIsByteIdentical) {
  for (const OracleCase& c : OracleCases()) {
    SCOPED_TRACE(c.Python);
    auto bytes = Canonical(c.Value);
    ASSERT_TRUE(bytes.has_value());
    auto decoded = StrictDecMode().Decode(*bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    auto again = Canonical(*decoded);
    ASSERT_TRUE(again.has_value());
    // Comparing bytes and not values lets the NaN case take part, as NaN is not equal to itself.
    EXPECT_EQ(*again, *bytes);
  }
}

TEST(StrictDecoding, ReadsEveryForm) {
  // The decoder accepts heads and floats wider than needed, so reading is looser than writing. For
  // example, 1b000000010000000a is 2^32 + 10, and 3b7fffffffffffffff is -1 - (2^63 - 1), the
  // smallest int64. The last case has equal values under different keys, which is no duplicate.
  struct Case {
    std::string Hex;
    V Want;
  } cases[] = {
      {"1817", V::Uint(23)},  // not the shortest head, still the same value
      {"1b000000010000000a", V::Uint(4294967306u)},
      {"3b7fffffffffffffff", V::Int(INT64_MIN)},
      {"3bffffffffffffffff", V::NegativeFromArgument(UINT64_MAX)},
      {"f90001", V::Float(0x1p-24)},
      {"f97bff", V::Float(65504.0)},
      {"f9fc00", V::Float(-std::numeric_limits<double>::infinity())},
      {"fa47c35000", V::Float(100000.0)},
      {"fb3fb999999999999a", V::Float(0.1)},
      {"f7", V::Null()},  // undefined reads as null
      {"a2613102613202", Map({{V::Text("1"), V::Uint(2)}, {V::Text("2"), V::Uint(2)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Hex);
    auto v = StrictDecMode().Decode(Hex(c.Hex));
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(*v, c.Want);
  }
  // NaN is tested apart from the table because an equality check on it cannot succeed.
  auto nan = StrictDecMode().Decode(Hex("f97e00"));
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->AsFloat()));
}

TEST(StrictDecoding, IntegersIntoUntypedTargets) {
  auto big = StrictDecMode().Decode(Hex("1bffffffffffffffff"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->GetKind(), V::Kind::kUnsigned);
  EXPECT_EQ(big->AsUint(), UINT64_MAX);
  // ToInt64 returns nothing when the number does not fit, so it never wraps UINT64_MAX to -1.
  EXPECT_FALSE(big->ToInt64().has_value());

  auto neg = StrictDecMode().Decode(Hex("3b7fffffffffffffff"));
  ASSERT_TRUE(neg.has_value());
  EXPECT_EQ(neg->GetKind(), V::Kind::kNegative);
  // The fallback 0 differs from the expected value, so an empty result fails the check without
  // touching a missing value.
  EXPECT_EQ(neg->ToInt64().value_or(0), INT64_MIN);

  // The argument 2^63 means -1 - 2^63, one below the smallest int64. It still decodes as a Value;
  // just the conversion is refused.
  auto too_neg = StrictDecMode().Decode(Hex("3b8000000000000000"));
  ASSERT_TRUE(too_neg.has_value());
  EXPECT_FALSE(too_neg->ToInt64().has_value());
}

// Builds long or deep hex inputs; Repeat("81", 33) opens 33 nested one-element arrays.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(StrictDecoding, Refusals) {
  // Pins which error is reported, not merely that one is. Keys are compared by value: 17 and 1817
  // are both 23, and f93e00 and fa3fc00000 are both 1.5. The map head b90801 has no pairs after it
  // yet must give the limit error, so the count is checked before any content. By contrast 9907d0
  // announces 2000 elements, within the limit, and fails for lack of data. A length of 2^64 - 1
  // must not wrap around into something that seems to fit.
  struct Case {
    std::string Name;
    std::string Hex;
    base::Error Want;
  } cases[] = {
      {"duplicate text key", "a2616101616102", ErrCBORDuplicateKey},
      {"duplicate key in two spellings", "a2170018170f", ErrCBORDuplicateKey},
      {"duplicate float key in two widths", "a2f93e0000fa3fc0000001", ErrCBORDuplicateKey},
      {"duplicate key in a nested map", "81a2f4f4f4f5", ErrCBORDuplicateKey},
      {"indefinite array", "9f01ff", ErrCBORIndefiniteLength},
      {"indefinite map", "bf616101ff", ErrCBORIndefiniteLength},
      {"indefinite byte string", "5f4101ff", ErrCBORIndefiniteLength},
      {"indefinite text string", "7f6161ff", ErrCBORIndefiniteLength},
      {"tagged date text", "c074323031332d30332d32315432303a30343a30305a", ErrCBORTag},
      {"tagged epoch", "c11a514b67b0", ErrCBORTag},
      {"tagged bignum", "c249010000000000000000", ErrCBORTag},
      {"self-describe tag inside an array", "81d9d9f700", ErrCBORTag},
      {"nesting of 33", Repeat("81", 33) + "00", ErrCBORLimit},
      {"maps nested 33 deep", Repeat("a100", 32) + "a10000", ErrCBORLimit},
      {"array of 2049", "990801" + Repeat("00", 2049), ErrCBORLimit},
      {"map of 2049 announced", "b90801", ErrCBORLimit},
      {"invalid UTF-8", "62c328", ErrCBORInvalidUTF8},
      {"surrogate in text", "63eda080", ErrCBORInvalidUTF8},
      {"overlong in a map key", "a162c0af00", ErrCBORInvalidUTF8},
      {"truncated text", "6261", ErrCBORMalformed},
      {"truncated head", "19ff", ErrCBORMalformed},
      {"huge byte string length", "5bffffffffffffffff00", ErrCBORMalformed},
      {"huge array count within limit, too little data", "9907d0", ErrCBORMalformed},
      {"reserved additional information", "1c", ErrCBORMalformed},
      {"lone break", "ff", ErrCBORMalformed},
      {"two-byte simple value below 32", "f810", ErrCBORMalformed},
      {"simple value", "f0", ErrCBORTypeMismatch},
      {"empty input", "", ErrCBORMalformed},
      {"two items", "0101", ErrCBORExtraneousData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto v = StrictDecMode().Decode(Hex(c.Hex));
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(base::Is(v.error(), c.Want)) << v.error().Message();
  }
}

TEST(StrictDecoding, EveryTruncationIsMalformed) {
  // Copies the value, because the table returned here is gone once this statement ends.
  const V v = OracleCases().back().Value;  // nested map with every kind of key
  auto bytes = Canonical(v);
  ASSERT_TRUE(bytes.has_value());
  // Covers each proper prefix, from no bytes up to one short of the full length. Cuts fall inside
  // heads, keys and nested content alike, and none may yield a shorter value or another kind of
  // error.
  for (size_t n = 0; n < bytes->size(); ++n) {
    SCOPED_TRACE(n);
    auto d = StrictDecMode().Decode(std::span<const uint8_t>(bytes->data(), n));
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(base::Is(d.error(), ErrCBORMalformed)) << d.error().Message();
  }
}

TEST(StrictDecoding, LimitsAreInclusive) {
  // 32 levels, 2048 elements and 2048 pairs are the largest inputs the strict mode takes; the
  // refusal table above covers 33 levels and 2049 elements.
  auto deep = Canonical(Nested(32));
  ASSERT_TRUE(deep.has_value());
  EXPECT_TRUE(StrictDecMode().Decode(*deep).has_value());

  V::Array long_array(2048, V::Uint(1));
  auto arr = Canonical(V::ArrayOf(long_array));
  ASSERT_TRUE(arr.has_value());
  EXPECT_TRUE(StrictDecMode().Decode(*arr).has_value());

  V::Map big_map;
  // Distinct keys keep the duplicate check from firing, so the pair count alone decides the
  // outcome.
  for (uint64_t i = 0; i < 2048; ++i) big_map.emplace_back(V::Uint(i), V::Null());
  auto map = Canonical(V::MapOf(big_map));
  ASSERT_TRUE(map.has_value());
  EXPECT_TRUE(StrictDecMode().Decode(*map).has_value());
  // Adds pair number 2049 with another unused key. Canonical still encodes the map, and the
  // decoder is what refuses it.
  big_map.emplace_back(V::Uint(2048), V::Null());
  map = Canonical(V::MapOf(big_map));
  ASSERT_TRUE(map.has_value());
  auto refused = StrictDecMode().Decode(*map);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrCBORLimit));
}

TEST(StrictDecoding, ModesOfTheirOwn) {
  // Each limit is below that of the strict mode, so the same bytes can pass one and fail the
  // other: 1025 elements are within 2048 but beyond 1024.
  auto mode = DecMode::Make({.MaxNestedLevels = 4, .MaxArrayElements = 1024, .MaxMapPairs = 1024});
  ASSERT_TRUE(mode.has_value());
  auto arr = Canonical(V::ArrayOf(V::Array(1025, V::Null())));
  ASSERT_TRUE(arr.has_value());
  EXPECT_TRUE(StrictDecMode().Decode(*arr).has_value());
  EXPECT_FALSE(mode->Decode(*arr).has_value());
  EXPECT_TRUE(mode->Decode(*Canonical(Nested(4))).has_value());
  EXPECT_FALSE(mode->Decode(*Canonical(Nested(5))).has_value());

  // Each entry sets one option out of range and leaves the others at their defaults, so Make has
  // to check each limit by itself. Zero, negative and above the cap are all refused.
  for (DecOptions bad :
       {DecOptions{.MaxNestedLevels = 0}, DecOptions{.MaxArrayElements = 0},
        DecOptions{.MaxMapPairs = -1}, DecOptions{.MaxNestedLevels = kMaxNestedLevelsLimit + 1}}) {
    EXPECT_FALSE(DecMode::Make(bad).has_value());
  }
}

// The deepest mode allowed decodes its full depth and refuses, without running out of stack,
// input nested far deeper (16,000 one-element arrays overflowed a recursion of 65,535 levels).
TEST(StrictDecoding, DeepestModeHoldsOnTheStack) {
  auto mode = DecMode::Make({.MaxNestedLevels = kMaxNestedLevelsLimit});
  ASSERT_TRUE(mode.has_value()) << mode.error().Message();
  // Builds the bytes directly, without a Value tree of that depth. Two levels give 81 81 f6, which
  // is [[null]].
  auto nested = [](int levels) {
    std::vector<uint8_t> bytes(static_cast<size_t>(levels), 0x81);  // one-element arrays
    bytes.push_back(0xf6);
    return bytes;
  };
  auto full = mode->Decode(nested(kMaxNestedLevelsLimit));
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  // The encoder has to manage the full depth as well, and must return the same bytes.
  auto again = Canonical(*full);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, nested(kMaxNestedLevelsLimit));
  // Runs from one level past the cap to far beyond it. The error must be the limit one each time,
  // however much nesting is still to come.
  for (int levels : {kMaxNestedLevelsLimit + 1, 16000, 200000}) {
    SCOPED_TRACE(levels);
    auto refused = mode->Decode(nested(levels));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::Is(refused.error(), ErrCBORLimit)) << refused.error().Message();
  }
}

}  // namespace
}  // namespace torvelin::securewire
