/*
 * Checks the hex, base64 and base32 code against golden records and hand-written tables of good
 * and bad input. Hex and base64 text is also decoded back to the input, while base32 is checked in
 * the encoding direction only. The error tables pin the message and, for base64, the byte offset,
 * so a change in the order of the decoder's checks can show up here.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/golden.h"

namespace torvelin::base {
namespace {

// Copies by length, so zero bytes survive and decoded bytes can be compared with a std::string.
std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Every encoding of every input against the reference vectors, and each text back through our
// decoders.
TEST(EncodingGoldenTest, MatchesGo) {
  const auto records = testing::LoadGolden("base64.jsonl");
  // Without this an empty record list would pass with nothing checked.
  ASSERT_FALSE(records.empty());
  for (const auto& rec : records) {
    const std::string in = rec.Str("in");
    // Traces the hex form because the raw input may hold bytes that do not print.
    SCOPED_TRACE(rec.Str("in_hex"));
    EXPECT_EQ(HexEncode(in), rec.Str("in_hex"));
    auto hex_back = HexDecode(rec.Str("in_hex"));
    ASSERT_TRUE(hex_back.has_value());
    EXPECT_EQ(Str(*hex_back), in);

    const struct {
      const char* Field;
      Base64Kind Kind;
    } b64[] = {{"std", Base64Kind::kStd},
               {"url", Base64Kind::kURL},
               {"raw_std", Base64Kind::kRawStd},
               {"raw_url", Base64Kind::kRawURL}};
    for (const auto& k : b64) {
      SCOPED_TRACE(k.Field);
      const std::string want = rec.Str(k.Field);
      EXPECT_EQ(Base64Encode(in, k.Kind), want);
      // Encoder output has zero spare bits, so strict and lenient decoding must both accept it.
      for (bool strict : {false, true}) {
        auto back = Base64Decode(want, k.Kind, strict);
        ASSERT_TRUE(back.has_value()) << back.error().Message();
        EXPECT_EQ(Str(*back), in);
      }
    }

    EXPECT_EQ(Base32Encode(in), rec.Str("b32"));
    EXPECT_EQ(Base32Encode(in, Base32Padding::kNone), rec.Str("b32_nopad"));
    EXPECT_EQ(Base32Encode(in, Base32Padding::kPadded, Base32Case::kLower), rec.Str("b32_lower"));
    EXPECT_EQ(Base32Encode(in, Base32Padding::kNone, Base32Case::kLower),
              rec.Str("b32_nopad_lower"));
  }
}

TEST(HexTest, EncodesLowerAndDecodesEitherCase) {
  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  const std::string bytes("\x00\x7f\x80\xab\xff", 5);
  EXPECT_EQ(HexEncode(bytes), "007f80abff");
  auto lower = HexDecode("007f80abff");
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(Str(*lower), bytes);
  auto upper = HexDecode("007F80ABFF");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(Str(*upper), bytes);
}

TEST(HexTest, ErrorsAsGo) {
  struct Case {
    std::string In;
    std::string Err;
  };
  // Literals such as "\xe9" "0" are split because a hex escape takes in every hex digit that
  // follows it. 0xe9 is quoted as two UTF-8 bytes, while 0xa0 and 0xad get no quoted character.
  const Case cases[] = {
      {"0", "encoding/hex: odd length hex string"},
      {"abc", "encoding/hex: odd length hex string"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0G", "encoding/hex: invalid byte: U+0047 'G'"},
      // An invalid last byte of an odd-length text is reported before the length.
      {"00z", "encoding/hex: invalid byte: U+007A 'z'"},
      {std::string("\x01", 1), "encoding/hex: invalid byte: U+0001"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {"\xe9"
       "0",
       "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
      {"\xa0"
       "0",
       "encoding/hex: invalid byte: U+00A0"},
      {"\xad"
       "0",
       "encoding/hex: invalid byte: U+00AD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    auto r = HexDecode(c.In);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.Err);
  }
  // Equal text is not enough here: Is needs the result to share the node of ErrHexLength.
  EXPECT_TRUE(Is(HexDecode("abc").error(), ErrHexLength));
}

// Offsets of the first corrupt byte that the standard decoder reports (-1: valid).
TEST(Base64Test, StdDecodeCorruptOffsets) {
  struct Case {
    std::string In;
    int Offset;
  };
  // The offset depends on which check fires. "AAAAAA" ends two symbols into its second quantum, so
  // 6 - 2 = 4; "AAAAAA=" lacks its second '=' and reports the text length, 7; "AA==\nA" skips the
  // line end and points at the 'A', 5.
  const Case cases[] = {
      {"", -1},         {"\n", -1},         {"AAA=\n", -1}, {"AAAA\n", -1}, {"!!!!", 0},
      {"====", 0},      {"x===", 1},        {"=AAA", 0},    {"A=AA", 1},    {"AA=A", 2},
      {"AA==A", 4},     {"AAA=AAAA", 4},    {"AAAAA", 4},   {"AAAAAA", 4},  {"A=", 1},
      {"A==", 1},       {"AA=", 3},         {"AA==", -1},   {"AAA=", -1},   {"AAAA", -1},
      {"AAAAAA=", 7},   {"YWJjZA=====", 8}, {"A!\n", 1},    {"A=\n", 1},    {"AA=\n=", -1},
      {"A\nA\r==", -1}, {"AA==\nA", 5},     {"Zm9v-_", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    auto r = Base64StdDecode(c.In);
    if (c.Offset < 0) {
      // The streamed message is evaluated only on failure, so error() is not called on a result
      // that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.Offset));
    const auto* d = As<Base64CorruptInput>(r.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Offset, c.Offset);
  }
}

TEST(Base64Test, KindsAndStrictness) {
  struct Case {
    Base64Kind Kind;
    bool Strict;
    std::string In;
    std::string Want;  // decoded bytes, or "" with err set
    std::string Err;
  };
  // 'h' is 33, whose low 4 bits are 0001, so strict refuses "Zh"; '8' is 60, whose low 2 bits are
  // 00, so "Zm8" passes. Two is taken from the read position, which is 4 after "Zh==" but 2 after
  // raw "Zh", giving offsets 2 and 0.
  const Case cases[] = {
      // Newlines are skipped by every kind.
      {Base64Kind::kStd, false, "Zm9v\r\nYmFy", "foobar", ""},
      {Base64Kind::kRawURL, false, "Zm\n9vYg", "foob", ""},
      // The alphabets are exclusive.
      {Base64Kind::kStd, false, "-_8=", "", "illegal base64 data at input byte 0"},
      {Base64Kind::kURL, false, "+/8=", "", "illegal base64 data at input byte 0"},
      {Base64Kind::kURL, false, "-_8=", "\xfb\xff", ""},
      // Padded kinds need the padding; raw kinds refuse it.
      {Base64Kind::kStd, false, "Zg", "", "illegal base64 data at input byte 0"},
      {Base64Kind::kStd, false, "Zm8", "", "illegal base64 data at input byte 0"},
      {Base64Kind::kRawStd, false, "Zg==", "", "illegal base64 data at input byte 2"},
      {Base64Kind::kRawStd, false, "Zg", "f", ""},
      {Base64Kind::kRawStd, false, "Z", "", "illegal base64 data at input byte 0"},
      {Base64Kind::kRawStd, false, "Zm9vY", "", "illegal base64 data at input byte 4"},
      // Non-zero unused bits: accepted by default, refused in strict mode.
      {Base64Kind::kStd, false, "Zh==", "f", ""},
      {Base64Kind::kStd, true, "Zh==", "", "illegal base64 data at input byte 2"},
      {Base64Kind::kStd, false, "Zm9=", "fo", ""},
      {Base64Kind::kStd, true, "Zm9=", "", "illegal base64 data at input byte 3"},
      {Base64Kind::kStd, true, "Zm8=", "fo", ""},
      {Base64Kind::kRawURL, true, "Zh", "", "illegal base64 data at input byte 0"},
      {Base64Kind::kRawURL, true, "Zm9", "", "illegal base64 data at input byte 2"},
      {Base64Kind::kRawURL, true, "Zm8", "fo", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In + (c.Strict ? " strict" : ""));
    auto r = Base64Decode(c.In, c.Kind, c.Strict);
    if (c.Err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(Str(*r), c.Want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.Err);
    }
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (Base64Kind kind :
       {Base64Kind::kStd, Base64Kind::kURL, Base64Kind::kRawStd, Base64Kind::kRawURL}) {
    // n runs to 256 inclusive, which covers empty input, each remainder modulo 3 and, at full
    // length, every byte value. Taking the last n bytes gives short inputs high bytes: n = 1 is
    // 0xff, whose first symbol is 63, where the alphabets differ.
    for (size_t n = 0; n <= all.size(); n += 1) {
      const std::string in = all.substr(all.size() - n);
      const std::string text = Base64Encode(in, kind);
      // Strict mode also checks that the encoder leaves the spare bits zero.
      auto back = Base64Decode(text, kind, /*strict=*/true);
      ASSERT_TRUE(back.has_value()) << text;
      ASSERT_EQ(Str(*back), in);
    }
  }
}

}  // namespace
}  // namespace torvelin::base
