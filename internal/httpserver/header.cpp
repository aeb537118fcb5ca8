/*
 * Turns the raw text of an HTTP message into values and back. ParseQuery cuts a query into pairs
 * and decodes both sides with Unescape, the decoder that PathUnescape uses for paths. Header keeps
 * its fields in one flat list that lookups scan from the front, and CookieValues reads the Cookie
 * lines through Header::Values. MediaType and CookieValues rely on IsToken to reject malformed
 * names. The free functions keep no state between calls.
 */
#include "internal/httpserver/header.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace torvelin::httpserver {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error BadEscape(std::string_view s) {
  return base::Errorf("invalid URL escape {}", base::Quote(s));
}

// %XX decoding; with plus_is_space a "+" becomes a space (query and form values).
base::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: for "%41" i + 2 is 2 and the size 3, so it decodes; for
      // "ab%4" i + 2 is 4, equal to the size, so it fails and the error quotes "%4".
      if (i + 2 >= s.size()) {
        return std::unexpected(BadEscape(s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::unexpected(BadEscape(s.substr(i, 3)));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Setting bit 0x20 folds upper case onto lower case without letting neighbours in: '@' becomes '`'
// and '[' becomes '{', both outside a to z. The unsigned parameter keeps bytes from 0x80 up
// positive, so they fail the range tests.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

// The new field goes to the end of the list with the new spelling, wherever the old one stood.
// name and value must not point into this Header's own strings, because Del destroys those before
// Add copies.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
}

base::Error ParseQuery(std::string_view query, Values& out) {
  base::Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Tested on the raw pair, before decoding, so an escaped %3B is accepted as part of a name or
    // value.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = base::NewError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives a the value "b=c", and a bare "a" gets an empty
    // value.
    size_t eq = pair.find('=');
    std::string_view raw_name = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    auto name = Unescape(raw_name, true);
    if (!name) {
      if (!first) first = name.error();
      continue;
    }
    auto value = Unescape(raw_value, true);
    if (!value) {
      if (!first) first = value.error();
      continue;
    }
    out[*name].push_back(std::move(*value));
  }
  return first;
}

base::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

// Keeps the wanted elements on a stack of views into path: "/a//b/../c/" pushes a, skips the empty
// element, pushes b, drops it at "..", pushes c and comes out as "/a/c/". A ".." on an empty stack
// is ignored, so "/../a" becomes "/a". Escapes are not decoded, so %2F does not separate elements.
std::string CleanPath(std::string_view path) {
  const bool trailing = path.size() > 1 && path.back() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view el = path.substr(i, slash - i);
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    i = slash + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // "/a/../" leaves no elements; the second test keeps the result "/" instead of "//".
  if (trailing && out != "/") out += '/';
  return out;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string MediaType(std::string_view content_type) {
  std::string_view t = TrimOWS(content_type.substr(0, content_type.find(';')));
  size_t slash = t.find('/');
  // "/" is not a token character, so a second slash fails just as an empty half does: "a/b/c" and
  // "text/" both give "".
  if (slash == std::string_view::npos || !IsToken(t.substr(0, slash)) ||
      !IsToken(t.substr(slash + 1))) {
    return "";
  }
  std::string out(t);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Cookie::String() const {
  std::string out = Name + "=" + Value;
  if (!Path.empty()) out += "; Path=" + Path;
  if (!Domain.empty()) out += "; Domain=" + Domain;
  if (MaxAge > 0) {
    out += fmt::format("; Max-Age={}", MaxAge);
  } else if (MaxAge < 0) {
    out += "; Max-Age=0";
  }
  if (HttpOnly) out += "; HttpOnly";
  if (Secure) out += "; Secure";
  switch (SameSite) {
    case SameSite::kDefault:
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

std::vector<std::string> CookieValues(const Header& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimOWS(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view n = part.substr(0, eq);
      std::string_view v = part.substr(eq + 1);
      // Cookie names are compared exactly, unlike header field names.
      if (!IsToken(n) || n != name) continue;
      // The length test matters for a value that is one double quote: it is both front and back,
      // and size() - 2 would wrap. Left as it is, it then fails IsCookieValueByte and is skipped.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool ok = true;
      for (char c : v) ok = ok && IsCookieValueByte(static_cast<unsigned char>(c));
      if (ok) out.emplace_back(v);
    }
  }
  return out;
}

// References already in s are not recognised: their ampersand is escaped again, so text should
// pass through here just once.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace torvelin::httpserver
