/*
 * Turns configuration text into an integer, a double or a boolean, and refuses text that is not
 * wholly one such value. The two number parsers take off one sign, check the characters that
 * remain, convert them, and apply the sign last. Errors quote the caller's full text, sign
 * included, which is why text stays untouched while a shortened view is consumed.
 */
#include "internal/config/numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "internal/base/text.h"

namespace torvelin::config {
namespace {

base::Error Syntax(std::string_view text) {
  return base::Errorf("parsing {}: invalid syntax", base::Quote(text));
}
base::Error Range(std::string_view text) {
  return base::Errorf("parsing {}: value out of range", base::Quote(text));
}

}  // namespace

base::Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(Syntax(text));
  uint64_t magnitude = 0;
  // The whole text is checked before any arithmetic, so "99999999999999999999x" is invalid syntax
  // and not out of range.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(Syntax(text));
  }
  // Accumulate as unsigned so that the most negative value is representable.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests magnitude * 10 + d <= kLimit without forming a product that could wrap. At
    // 922337203685477580 a digit 8 still passes, since (kLimit - 8) / 10 is that same number,
    // while a 9 gives 922337203685477579 and is refused.
    if (magnitude > (kLimit - d) / 10) return std::unexpected(Range(text));
    magnitude = magnitude * 10 + d;
  }
  if (negative) {
    // This magnitude is 2^63, which has no positive int64_t, so it must not reach the cast and
    // negation below.
    if (magnitude == kLimit) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (magnitude == kLimit) return std::unexpected(Range(text));
  return static_cast<int64_t>(magnitude);
}

base::Result<double> ParseFloat(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::unexpected(Syntax(text));
  double value = 0;
  if (base::EqualFoldASCII(rest, "inf") || base::EqualFoldASCII(rest, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (base::EqualFoldASCII(rest, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // A bare "0x" is too short to count as hexadecimal and is then refused for its x.
    bool hex = rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
    std::string_view body = hex ? rest.substr(2) : rest;
    // from_chars would accept its own spellings of infinity and NaN; only digits, a point, an
    // exponent and its sign may appear here.
    bool has_exponent = false;
    for (char c : body) {
      bool digit =
          (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
      bool exponent = hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E');
      has_exponent = has_exponent || exponent;
      if (!digit && !exponent && c != '.' && c != '+' && c != '-') {
        return std::unexpected(Syntax(text));
      }
    }
    // from_chars reads a minus sign itself, so without this test "--1" would lose one sign above
    // and still be accepted.
    if (body.empty() || body[0] == '+' || body[0] == '-') return std::unexpected(Syntax(text));
    if (hex && !has_exponent) return std::unexpected(Syntax(text));
    auto format = hex ? std::chars_format::hex : std::chars_format::general;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, format);
    // from_chars stops where the number ends: "1e" is read as 1 with the e left over, and "."
    // matches nothing at all.
    if (ptr != body.data() + body.size()) return std::unexpected(Syntax(text));
    if (ec == std::errc::result_out_of_range) {
      // from_chars reports underflow too; only an overflow is an error.
      std::string copy(hex ? std::string("0x") + std::string(body) : std::string(body));
      errno = 0;
      double approx = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(approx)) return std::unexpected(Range(text));
      value = approx;
    } else if (ec != std::errc()) {
      return std::unexpected(Syntax(text));
    }
  }
  return negative ? -value : value;
}

base::Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::unexpected(Syntax(text));
}

}  // namespace torvelin::config
