#pragma once
// The JSON writer. Its bytes are part of stored and hashed formats: compact form with the escapes
// below, and an indented form that is the compact form passed through Indent.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_value.h"

namespace torvelin::base {

// A JSON string, quotes included: `"` and `\` escaped; \b \f \n \r \t; other bytes below
// 0x20 as \u00xx (lower-case hex); with EscapeHtml, `<` `>` `&` as \u003c \u003e \u0026;
// U+2028 and U+2029 as \u2028 \u2029; each byte that does not start a valid UTF-8 sequence as
// \ufffd; every other byte (DEL and non-ASCII included) unchanged.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html = true);

// src without the white space between tokens. With EscapeHtml `<` `>` `&` U+2028 U+2029 are
// escaped wherever they appear (the form an embedded raw value is written in); other bytes,
// existing escapes and number literals are copied unchanged. Invalid JSON fails with the syntax
// error text of the parser and leaves out unchanged.
Error AppendCompact(std::string& out, std::string_view src, bool escape_html = false);
Result<std::string> Compact(std::string_view src);

// src indented: one element or member per line, each line starting with prefix and one
// indent per nesting level, ": " after keys, empty containers kept as {} and [], strings and
// numbers unchanged. Invalid JSON fails with the parser's syntax error text.
Result<std::string> Indent(std::string_view src, std::string_view prefix, std::string_view indent);

namespace json_internal {

// The commas of compact JSON: one before every key or value that follows a complete value in the
// same container. Out is std::string (the writer owns its output) or std::string& (a handler
// appends to its caller's).
template <class Out>
class CompactCommas {
 protected:
  CompactCommas() = default;
  explicit CompactCommas(std::string& out) : out_(out) {}

  void Sep() {
    if (need_comma_) out_ += ',';
  }
  void Open(char c) {
    Sep();
    out_ += c;
    need_comma_ = false;
  }
  void Close(char c) {
    out_ += c;
    need_comma_ = true;
  }
  void Scalar(std::string_view text) {
    Sep();
    out_ += text;
    need_comma_ = true;
  }

  Out out_;
  bool need_comma_ = false;
};

}  // namespace json_internal

// Writes one JSON value in compact form; separators are added by the writer. Calls must form a
// well-nested value (Key only directly inside an object, before each member's value).
//
//   JsonWriter w;
//   w.BeginObject(); w.Key("a"); w.Int(1); w.EndObject();   // {"a":1}
class JsonWriter : private json_internal::CompactCommas<std::string> {
 public:
  explicit JsonWriter(bool escape_html = true) : escape_html_(escape_html) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);

  void Null() { Scalar("null"); }
  void Bool(bool b) { Scalar(b ? "true" : "false"); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void String(std::string_view s);
  // Fails for NaN and infinities ("json: unsupported value: NaN"); nothing is written then.
  [[nodiscard]] Error Float(double v);
  // A json.RawMessage: empty is written as null, anything else compacted with HTML escaping as
  // set; invalid JSON fails with "json: error calling MarshalJSON for type json.RawMessage: "
  // followed by the syntax error, and nothing is written.
  [[nodiscard]] Error Raw(std::string_view json);
  // A pre-encoded JSON token (a number literal, a quoted string) written as it stands; the caller
  // vouches for its syntax and escaping.
  void Literal(std::string_view token) { Scalar(token); }
  // A parsed value: numbers by their literal, object members in their order.
  void Value(const JsonValue& v);

  bool EscapeHtml() const { return escape_html_; }
  // Room for n bytes of output in all, taken at once: a writer whose output size is known grows
  // its buffer once instead of doubling it (and briefly holding both) on the way.
  void Reserve(size_t n) { out_.reserve(n); }
  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  bool escape_html_;
};

// Options for encoding a whole value (records, containers, JsonValue; see json_record.h).
struct JsonWriteOptions {
  bool EscapeHtml = true;  // `<` `>` `&` written as \u003c \u003e \u0026
  bool Indent = false;     // one member a line, two spaces a level, no prefix
};

}  // namespace torvelin::base
