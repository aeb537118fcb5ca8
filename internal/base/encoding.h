#pragma once
// Byte encodings: hex, base64 in its four forms (standard or URL alphabet, padded or raw, RFC
// 4648) and base32 (RFC 4648, with or without padding, optionally lower-cased).
//
// Decoders fail with fixed texts; a base64 failure names the offset of the first byte that cannot
// be read, counted in the text as given (skipped line ends included).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace torvelin::base {

// ---- Hex ---------------------------------------------------------------------------------------

// Lower-case hex, two digits per byte.
std::string HexEncode(std::span<const uint8_t> data);
std::string HexEncode(std::string_view data);

// An odd number of hex digits: "encoding/hex: odd length hex string".
extern const Error ErrHexLength;

// Decodes hex digits of either case. Errors: ErrHexLength (wrapped identity) or
// "encoding/hex: invalid byte: U+0067 'g'" (the byte as U+XXXX, then, if it prints as a Latin-1
// rune, that rune in single quotes). An invalid byte is reported before an odd length.
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

// ---- Base64 ------------------------------------------------------------------------------------

enum class Base64Kind {
  kStd,     // A-Z a-z 0-9 + /, padded with '='
  kURL,     // A-Z a-z 0-9 - _, padded with '='
  kRawStd,  // standard alphabet, no padding
  kRawURL,  // URL alphabet, no padding
};

// Detail of a failed base64 decode: the offset of the first bad byte.
// The error text is "illegal base64 data at input byte N".
struct Base64CorruptInput : ErrorDetail {
  explicit Base64CorruptInput(int64_t off) : Offset(off) {}
  int64_t Offset;
};

std::string Base64Encode(std::span<const uint8_t> data, Base64Kind kind);
std::string Base64Encode(std::string_view data, Base64Kind kind);

// Decodes text: '\r' and '\n' anywhere are skipped; padded kinds require the padding; raw kinds
// refuse it. With strict set, the unused bits of the last quantum must be zero, so that every
// byte string has exactly one text.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text, Base64Kind kind,
                                          bool strict = false);

inline std::string Base64StdEncode(std::span<const uint8_t> d) {
  return Base64Encode(d, Base64Kind::kStd);
}
inline std::string Base64StdEncode(std::string_view d) { return Base64Encode(d, Base64Kind::kStd); }
inline std::string Base64URLEncode(std::span<const uint8_t> d) {
  return Base64Encode(d, Base64Kind::kURL);
}
inline std::string Base64URLEncode(std::string_view d) { return Base64Encode(d, Base64Kind::kURL); }
inline std::string Base64RawStdEncode(std::span<const uint8_t> d) {
  return Base64Encode(d, Base64Kind::kRawStd);
}
inline std::string Base64RawStdEncode(std::string_view d) {
  return Base64Encode(d, Base64Kind::kRawStd);
}
inline std::string Base64RawURLEncode(std::span<const uint8_t> d) {
  return Base64Encode(d, Base64Kind::kRawURL);
}
inline std::string Base64RawURLEncode(std::string_view d) {
  return Base64Encode(d, Base64Kind::kRawURL);
}

inline Result<std::vector<uint8_t>> Base64StdDecode(std::string_view t) {
  return Base64Decode(t, Base64Kind::kStd);
}
inline Result<std::vector<uint8_t>> Base64StdDecodeStrict(std::string_view t) {
  return Base64Decode(t, Base64Kind::kStd, /*strict=*/true);
}
inline Result<std::vector<uint8_t>> Base64URLDecode(std::string_view t) {
  return Base64Decode(t, Base64Kind::kURL);
}
inline Result<std::vector<uint8_t>> Base64RawStdDecode(std::string_view t) {
  return Base64Decode(t, Base64Kind::kRawStd);
}
inline Result<std::vector<uint8_t>> Base64RawURLDecode(std::string_view t) {
  return Base64Decode(t, Base64Kind::kRawURL);
}
inline Result<std::vector<uint8_t>> Base64RawURLDecodeStrict(std::string_view t) {
  return Base64Decode(t, Base64Kind::kRawURL, /*strict=*/true);
}

// ---- Base32 ------------------------------------------------------------------------------------

enum class Base32Padding { kPadded, kNone };
enum class Base32Case { kUpper, kLower };

// RFC 4648 base32 (alphabet A-Z 2-7). kLower uses a-z 2-7, which equals lower-casing the text.
std::string Base32Encode(std::span<const uint8_t> data,
                         Base32Padding padding = Base32Padding::kPadded,
                         Base32Case letter_case = Base32Case::kUpper);
std::string Base32Encode(std::string_view data, Base32Padding padding = Base32Padding::kPadded,
                         Base32Case letter_case = Base32Case::kUpper);

}  // namespace torvelin::base
