#pragma once
// The parts of an HTTP message that handlers read and write: header fields, query and form
// values, cookies, and the percent-encoding of paths. Nothing here knows about sockets.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace torvelin::httpserver {

// Header fields in the order they were added; names match without regard to ASCII case and keep
// the spelling they were added with.
class Header {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name by value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Query or form values by name; a repeated name keeps every value in arrival order.
using Values = std::map<std::string, std::vector<std::string>>;

// "&"-separated name=value pairs with "+" for a space and %XX escapes, added to out. A pair with
// a bad escape or a ";" is skipped and the first such problem is returned after the rest was
// read ("invalid semicolon separator in query", "invalid URL escape "<text>"").
[[nodiscard]] base::Error ParseQuery(std::string_view query, Values& out);

// %XX decoding of a path or one of its segments ("+" stays a "+"); a bad escape fails with
// "invalid URL escape "<text>"".
base::Result<std::string> PathUnescape(std::string_view s);

// The canonical form of an absolute path: "." and ".." elements resolved, repeated slashes
// folded, a trailing slash kept (a path that does not start with "/" gets one).
std::string CleanPath(std::string_view path);

// s with the characters & ' < > and the double quote as HTML character references, for text and
// attribute values.
std::string EscapeHTML(std::string_view s);

// Whether s is an RFC 7230 token (a method or a header field name).
bool IsToken(std::string_view s);

// The media type of a Content-Type value (parameters dropped, trimmed, lower-cased); "" when the
// value is not a well-formed type/subtype.
std::string MediaType(std::string_view content_type);

enum class SameSite : uint8_t { kDefault, kLax, kStrict, kNone };

// One Set-Cookie field.
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  int64_t MaxAge = 0;  // 0: no Max-Age; negative: "Max-Age=0" (expire now)
  bool Secure = false;
  bool HttpOnly = false;
  enum SameSite SameSite = SameSite::kDefault;

  // The field value: "name=value; Path=...; Domain=...; Max-Age=...; HttpOnly; Secure;
  // SameSite=...", each attribute only when set.
  std::string String() const;
};

// The values of the cookies called name that the request's Cookie fields carry, in order. Pairs
// with an invalid name or value are skipped, a value in double quotes loses them.
std::vector<std::string> CookieValues(const Header& headers, std::string_view name);

}  // namespace torvelin::httpserver
