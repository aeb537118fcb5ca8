/*
 * Turns bytes into hex, base64 and base32 text, and hex and base64 text back into bytes. The
 * string_view encoders pass through AsBytes to the span versions, so each format has one encoding
 * loop. Base64Decode picks a reverse table and calls DecodeQuantum repeatedly; the two share a
 * read position, the output vector and a done flag, and the first error ends the loop and drops
 * the bytes gathered so far.
 */
#include "internal/base/encoding.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

namespace torvelin::base {

namespace {

// The span only borrows the characters, so it must not outlive the string behind s.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IsPrint (text.h) restricted to U+0000..U+00FF, the only runes a single byte can name; here
// U+00A0 and U+00AD count as not printable.
bool IsPrintLatin1(uint8_t c) {
  if (c >= 0x20 && c <= 0x7e) return true;
  return c >= 0xa1 && c != 0xad;
}

// "encoding/hex: invalid byte: U+XXXX", then " 'c'" when the byte prints (IsPrintLatin1).
Error HexInvalidByte(uint8_t c) {
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
  if (IsPrintLatin1(c)) {
    text += " '";
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {  // the rune U+0080..U+00FF in UTF-8
      // The top two bits go in the lead byte and the low six in the next, so 0xe9 becomes 0xc3
      // 0xa9.
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
    text += '\'';
  }
  return NewError(std::move(text));
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Base64Spec {
  const char* Alphabet;
  bool Padded;
};

Base64Spec SpecOf(Base64Kind kind) {
  switch (kind) {
    case Base64Kind::kStd:
      return {kStdAlphabet, true};
    case Base64Kind::kURL:
      return {kURLAlphabet, true};
    case Base64Kind::kRawStd:
      return {kStdAlphabet, false};
    case Base64Kind::kRawURL:
      return {kURLAlphabet, false};
  }
  return {kStdAlphabet, true};
}

using DecodeMap = std::array<uint8_t, 256>;

// Inverts an alphabet into symbol values 0..63, with 0xff for every other byte. '=' and line ends
// stay 0xff too, which is what sends them to the special cases in DecodeQuantum.
constexpr DecodeMap MakeDecodeMap(const char* alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = 0xff;
  for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

constexpr DecodeMap kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLDecode = MakeDecodeMap(kURLAlphabet);

Error CorruptInput(size_t offset) {
  return WithDetail(fmt::format("illegal base64 data at input byte {}", offset),
                    std::make_shared<Base64CorruptInput>(static_cast<int64_t>(offset)));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// One step of the decoder: decodes up to four symbols starting at *si into out. Returns
// the number of bytes produced (0..3) with *done set when the input has ended (end of text or
// padding). A non-empty error aborts the decode.
Error DecodeQuantum(std::string_view src, size_t* si, const DecodeMap& map, bool padded,
                    bool strict, std::vector<uint8_t>* out, bool* done) {
  // Unfilled slots stay zero, so after a short quantum the strict checks below see just the spare
  // bits of its last symbol.
  uint8_t dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  Error trailing;
  for (int j = 0; j < 4; ++j) {
    if (*si == src.size()) {
      if (j == 0) {
        *done = true;
        return Error();
      }
      // One symbol holds 6 bits, too few for a byte, and padded kinds may not stop mid-quantum.
      // The offset goes back by j: raw "Zm9vY" fails at 5 - 1 = 4.
      if (j == 1 || padded) return CorruptInput(*si - j);
      dlen = j;
      *done = true;
      break;
    }
    const char in = src[*si];
    ++*si;
    const uint8_t v = map[static_cast<uint8_t>(in)];
    if (v != 0xff) {
      dbuf[j] = v;
      continue;
    }
    if (IsNewline(in)) {
      // Cancels the loop's ++j so that a line end fills no slot. From j = 0 this passes through
      // -1, so j must stay signed.
      --j;
      continue;
    }
    if (!padded || in != '=') return CorruptInput(*si - 1);
    // Padding: the text must end here, after "==" or "=" as the quantum needs.
    if (j == 0 || j == 1) return CorruptInput(*si - 1);
    // Two symbols need a second '=', possibly after line ends. "AA=" reports the text length, 3;
    // "AA=A" reports offset 2.
    if (j == 2) {
      while (*si < src.size() && IsNewline(src[*si])) ++*si;
      if (*si == src.size()) return CorruptInput(src.size());
      if (src[*si] != '=') return CorruptInput(*si - 1);
      ++*si;
    }
    while (*si < src.size() && IsNewline(src[*si])) ++*si;
    // Held back rather than returned at once, so a strict failure in the final bits is reported
    // first.
    if (*si < src.size()) trailing = CorruptInput(*si);
    dlen = j;
    *done = true;
    break;
  }

  // Four 6-bit values make 24 bits, or three bytes: "Zm9v" gives 25, 38, 61, 47, which is
  // 0x666f6f, "foo".
  const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 |
                       uint32_t{dbuf[3]};
  const uint8_t b0 = static_cast<uint8_t>(val >> 16);
  const uint8_t b1 = static_cast<uint8_t>(val >> 8);
  const uint8_t b2 = static_cast<uint8_t>(val);
  switch (dlen) {
    case 4:
      out->insert(out->end(), {b0, b1, b2});
      break;
    case 3:
      // Three symbols carry 18 bits for two bytes, and the 2 spare bits land at the top of b2. In
      // "Zm9=" the 61 ends in binary 01, so b2 is 0x40 and strict refuses it.
      if (strict && b2 != 0) return CorruptInput(*si - 1);
      out->insert(out->end(), {b0, b1});
      break;
    case 2:
      if (strict && (b1 != 0 || b2 != 0)) return CorruptInput(*si - 2);
      out->push_back(b0);
      break;
    default:
      break;
  }
  return trailing;
}

}  // namespace

// ---- Hex ---------------------------------------------------------------------------------------

const Error ErrHexLength = NewError("encoding/hex: odd length hex string");

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0f];
  }
  return out;
}

std::string HexEncode(std::string_view data) { return HexEncode(AsBytes(data)); }

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  const std::span<const uint8_t> src = AsBytes(text);
  std::vector<uint8_t> out;
  out.reserve(src.size() / 2);
  // j is the second digit of a pair. With an odd length the loop leaves j equal to the size, so
  // src[j - 1] is then the unpaired digit: j = 3 and 'c' for "abc".
  size_t j = 1;
  for (; j < src.size(); j += 2) {
    const int a = HexValue(src[j - 1]);
    const int b = HexValue(src[j]);
    if (a < 0) return std::unexpected(HexInvalidByte(src[j - 1]));
    if (b < 0) return std::unexpected(HexInvalidByte(src[j]));
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  if (src.size() % 2 == 1) {
    if (HexValue(src[j - 1]) < 0) return std::unexpected(HexInvalidByte(src[j - 1]));
    // Returns the shared sentinel, so that Is(err, ErrHexLength) holds.
    return std::unexpected(ErrHexLength);
  }
  return out;
}

// ---- Base64 ------------------------------------------------------------------------------------

std::string Base64Encode(std::span<const uint8_t> data, Base64Kind kind) {
  const Base64Spec spec = SpecOf(kind);
  const char* a = spec.Alphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += a[v >> 18 & 0x3f];
    out += a[v >> 12 & 0x3f];
    out += a[v >> 6 & 0x3f];
    out += a[v & 0x3f];
  }
  // The one or two bytes left sit at the top of the 24 bits with zeros below: "f" gives 0x660000,
  // symbols 25 and 32, so "Zg".
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t{data[i]} << 16;
  if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
  out += a[v >> 18 & 0x3f];
  out += a[v >> 12 & 0x3f];
  if (rest == 2) {
    out += a[v >> 6 & 0x3f];
    if (spec.Padded) out += '=';
  } else if (spec.Padded) {
    out += "==";
  }
  return out;
}

std::string Base64Encode(std::string_view data, Base64Kind kind) {
  return Base64Encode(AsBytes(data), kind);
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text, Base64Kind kind, bool strict) {
  const Base64Spec spec = SpecOf(kind);
  const DecodeMap& map = spec.Alphabet == kStdAlphabet ? kStdDecode : kURLDecode;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  size_t si = 0;
  bool done = false;
  // A call that neither fails nor sets done has read four symbols, so si grows and the loop ends.
  while (!done) {
    if (Error err = DecodeQuantum(text, &si, map, spec.Padded, strict, &out, &done)) {
      return std::unexpected(err);
    }
  }
  return out;
}

// ---- Base32 ------------------------------------------------------------------------------------

std::string Base32Encode(std::span<const uint8_t> data, Base32Padding padding,
                         Base32Case letter_case) {
  const char* a = letter_case == Base32Case::kLower ? "abcdefghijklmnopqrstuvwxyz234567"
                                                    : "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  for (size_t i = 0; i < data.size(); i += 5) {
    const size_t n = std::min<size_t>(5, data.size() - i);
    uint64_t v = 0;
    // Shifts five times even for a short group, so the first byte is at bits 32 to 39 whatever n
    // is.
    for (size_t k = 0; k < 5; ++k) v = v << 8 | (k < n ? data[i + k] : 0);
    // Symbols that carry at least one input bit: ceil(8n / 5).
    const size_t symbols = (n * 8 + 4) / 5;
    // Takes 5-bit groups from the top. A lone 0x66 gives 2 symbols, 12 and 24, so "MY" and then
    // six '='.
    for (size_t k = 0; k < symbols; ++k) out += a[v >> (35 - 5 * k) & 0x1f];
    if (padding == Base32Padding::kPadded) out.append(8 - symbols, '=');
  }
  return out;
}

std::string Base32Encode(std::string_view data, Base32Padding padding, Base32Case letter_case) {
  return Base32Encode(AsBytes(data), padding, letter_case);
}

}  // namespace torvelin::base
