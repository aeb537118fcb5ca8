#include "internal/base/json_scanner.h"

#include "internal/base/json_writer.h"

namespace torvelin::base::json_internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The byte read as the rune of the same value, between single quotes, escaped as
// InvalidCharText (json_scanner.h) describes.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xf];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0xa0 || c == 0xa0 || c == 0xad) {
        // C1 controls, no-break space and soft hyphen count as not printable here.
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xf];
      } else {
        // From 0xa1 up the byte value is used as a code point, so 0xe9 is shown as the two bytes
        // c3 a9.
        AppendRune(s, c);
      }
  }
  s += '\'';
  return s;
}

// The caller must have checked c with IsHex; whatever is not 0-9 or a-f is computed as if it were
// A-F.
int HexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The four hex digits after "\u" at s[i] (i points at the backslash), or -1.
int32_t GetU4(std::string_view s, size_t i) {
  // The length test comes first, so i may equal s.size(), as it does when AppendUnquoted looks for
  // a second escape after the last one.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t r = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    unsigned char c = s[k];
    if (!IsHex(c)) return -1;
    r = r * 16 + HexVal(c);
  }
  return r;
}

}  // namespace

std::string InvalidCharText(unsigned char c, std::string_view context) {
  std::string s = "invalid character ";
  s += QuoteChar(c);
  s += ' ';
  s += context;
  return s;
}

std::string DuplicateKeyText(std::string_view key) {
  std::string s = "json: duplicate key ";
  AppendJsonString(s, key, /*escape_html=*/false);
  s += " in object";
  return s;
}

int32_t DecodeRune(const unsigned char* p, size_t n, size_t* size) {
  unsigned char c0 = p[0];
  *size = 1;
  if (c0 < 0x80) return c0;
  // The bound is tested before the byte is read, so a sequence cut off at n fails without reading
  // past it.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xc0) == 0x80; };
  // Lead bytes 0xc0 and 0xc1 are left out because they could only encode values below 0x80, which
  // are overlong.
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    if (!cont(1)) return -1;
    *size = 2;
    return ((c0 & 0x1f) << 6) | (p[1] & 0x3f);
  }
  if (c0 >= 0xe0 && c0 <= 0xef) {
    if (!cont(1) || !cont(2)) return -1;
    int32_t r = ((c0 & 0x0f) << 12) | ((p[1] & 0x3f) << 6) | (p[2] & 0x3f);
    // e0 80 80 decodes to 0 and is refused as overlong; ed a0 80 gives 0xd800, a surrogate.
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return -1;
    *size = 3;
    return r;
  }
  if (c0 >= 0xf0 && c0 <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return -1;
    int32_t r = ((c0 & 0x07) << 18) | ((p[1] & 0x3f) << 12) | ((p[2] & 0x3f) << 6) | (p[3] & 0x3f);
    // The lead byte f4 still allows values that are too large: f4 90 80 80 gives 0x110000.
    if (r < 0x10000 || r > 0x10ffff) return -1;
    *size = 4;
    return r;
  }
  return -1;
}

void AppendRune(std::string& out, int32_t r) {
  // Substituting here keeps the output valid UTF-8 whatever value is passed, including -1.
  if (r < 0 || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

void AppendUnquoted(std::string& out, std::string_view s) {
  // Unquoting never lengthens a text, so one reservation spares the appends their regrowth.
  out.reserve(out.size() + s.size());
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run of plain ASCII at once.
    size_t start = i;
    // A word holding a backslash or a non-ASCII byte ends this loop; the byte loop below then
    // finds its exact place, and also covers a tail shorter than eight bytes.
    while (s.size() - i >= 8) {
      uint64_t w = LoadWord(u + i);
      if (HasHigh(w) || HasByte(w, '\\')) break;
      i += 8;
    }
    while (i < s.size() && u[i] < 0x80 && u[i] != '\\') ++i;
    out.append(s.data() + start, i - start);
    if (i == s.size()) break;
    if (u[i] == '\\') {
      // There is no bounds check: in a checked body a backslash always has a character after it.
      char e = s[i + 1];
      switch (e) {
        case 'b':
          out += '\b';
          i += 2;
          continue;
        case 'f':
          out += '\f';
          i += 2;
          continue;
        case 'n':
          out += '\n';
          i += 2;
          continue;
        case 'r':
          out += '\r';
          i += 2;
          continue;
        case 't':
          out += '\t';
          i += 2;
          continue;
        case 'u':
          break;
        default:
          out += e;
          i += 2;
          continue;  // " \ /
      }
      int32_t r = GetU4(s, i);
      i += 6;
      if (r >= 0xd800 && r < 0xe000) {
        int32_t r2 = GetU4(s, i);
        if (r < 0xdc00 && r2 >= 0xdc00 && r2 < 0xe000) {
          r = 0x10000 + ((r - 0xd800) << 10) + (r2 - 0xdc00);
          i += 6;
        } else {
          r = 0xfffd;
        }
      }
      AppendRune(out, r);
      continue;
    }
    size_t size;
    int32_t r = DecodeRune(u + i, s.size() - i, &size);
    if (r < 0) {
      // DecodeRune reports size 1 on failure, so a cut-off e2 82 yields two replacements, one per
      // byte.
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.data() + i, size);
    }
    i += size;
  }
}

}  // namespace torvelin::base::json_internal
