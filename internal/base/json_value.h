#pragma once
// The JSON document model and reader: JsonValue and ParseJson, plus the read options that the
// record decoder (json_record.h) shares.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace torvelin::base {

// How a JSON text is read. The default: duplicate keys allowed (the last one wins when decoding a
// record), unknown record fields ignored, nothing but white space after the value, at most 10000
// containers open at once, no size bound.
struct JsonReadOptions {
  bool RejectDuplicateKeys = false;  // any object, at any depth; keys compared after unquoting
  bool RejectUnknownFields = false;  // record decoding: a key no field matches fails
  bool AllowTrailingData = false;    // read the first value and ignore what follows
  size_t MaxBytes = 0;               // 0 = no bound; checked before anything is read
  int MaxDepth = 10000;              // containers open at once
  // Record decoding: a key matches only the field of exactly that name (no matching without
  // regard to case), as the agents' own programs read their files.
  bool ExactKeys = false;

  // The reader for untrusted input: duplicate keys, unknown fields and trailing data refused.
  // Callers set max_bytes / max_depth to the bounds their format allows.
  static JsonReadOptions Strict() {
    JsonReadOptions o;
    o.RejectDuplicateKeys = true;
    o.RejectUnknownFields = true;
    return o;
  }
};

struct JsonMember;

// A parsed JSON value. Objects keep their members in document order (duplicates included);
// numbers keep their literal text, so no precision is lost and they re-encode unchanged; strings
// hold their unquoted UTF-8 (invalid UTF-8 bytes and lone surrogate escapes became U+FFFD).
class JsonValue {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonValue() = default;  // null

  static JsonValue Bool(bool b);
  // `literal` must be a valid JSON number; it is kept as written.
  static JsonValue Number(std::string literal);
  static JsonValue Int(int64_t v);
  static JsonValue Uint(uint64_t v);
  // The number AppendJsonFloat writes ("1e+21", "0.1"); NaN and infinities fail with "json:
  // unsupported value: NaN".
  static Result<JsonValue> Float(double v);
  static JsonValue String(std::string s);
  // Empty forms are overloads rather than default arguments: a default argument would need the
  // vector's destructor while JsonMember is still incomplete, which clang refuses.
  static JsonValue Array();
  static JsonValue Array(std::vector<JsonValue> items);
  static JsonValue Object();
  static JsonValue Object(std::vector<JsonMember> members);

  Kind GetKind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  // Scalar accessors; each gives the zero value when the kind does not match.
  bool AsBool() const { return kind_ == Kind::kBool && bool_; }
  const std::string& AsString() const;    // the string, or "" for other kinds
  const std::string& NumberText() const;  // the literal, or "" for other kinds

  // Numbers as 64-bit integers or doubles: the literal must be an integer in range for the
  // integer forms ("1.0" and "1e3" are not); a double fails only on overflow (an underflow reads
  // as zero or the nearest subnormal).
  Result<int64_t> AsInt64() const;
  Result<uint64_t> AsUint64() const;
  Result<double> AsDouble() const;

  // Elements of an array / members of an object (empty for other kinds).
  const std::vector<JsonValue>& Items() const { return items_; }
  std::vector<JsonValue>& Items() { return items_; }
  const std::vector<JsonMember>& Members() const;
  std::vector<JsonMember>& Members();

  // The value of the last member named exactly `key` (a later duplicate wins), or null
  // when there is none or this is not an object.
  const JsonValue* Find(std::string_view key) const;

  // Appends an element (this becomes an array if it was null) / a member (this becomes an object).
  void Append(JsonValue v);
  void Add(std::string key, JsonValue v);

  // Same kind and contents; numbers compare by literal, object members in order.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  friend class JsonDomBuilder;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;  // string contents or number literal
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
};

struct JsonMember {
  std::string Key;
  JsonValue Value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline const std::vector<JsonMember>& JsonValue::Members() const { return members_; }
inline std::vector<JsonMember>& JsonValue::Members() { return members_; }

// Parses one JSON text. Syntax errors carry the scanner's texts (json_scanner.h: "invalid
// character '}' after object key", "unexpected end of JSON input"); a bound gives "json: input
// exceeds N bytes" or "invalid character '[' exceeded max depth"; a refused duplicate "json:
// duplicate key \"k\" in object". reject_unknown_fields has no meaning here.
Result<JsonValue> ParseJson(std::string_view text, const JsonReadOptions& options = {});

// Whether text is exactly one valid JSON value (white space around it allowed).
bool ValidJson(std::string_view text);

}  // namespace torvelin::base
