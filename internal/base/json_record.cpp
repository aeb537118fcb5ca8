#include "internal/base/json_record.h"

#include <climits>
#include <cstdlib>

#include "internal/base/json_kind.h"
#include "internal/base/text.h"

namespace torvelin::base {

bool JsonNameFoldEqual(std::string_view key, std::string_view name) {
  // Names match when their case-folded forms are equal, which is exactly when EqualFold holds.
  // Between two ASCII texts only ASCII case folds (the non-ASCII partners of k and s need a
  // non-ASCII byte), so the common case skips rune decoding.
  auto ascii = [](std::string_view s) {
    for (char c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  };
  if (ascii(key) && ascii(name)) return EqualFoldASCII(key, name);
  return EqualFold(key, name);
}

std::string_view KindWord(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kBool:
      return "bool";
    case JsonValue::Kind::kNumber:
      return "number";
    case JsonValue::Kind::kString:
      return "string";
    case JsonValue::Kind::kArray:
      return "array";
    case JsonValue::Kind::kObject:
      return "object";
  }
  return "null";
}

namespace json_internal {

Error TimeMarshalError(const Error& cause) {
  return Errorf("json: error calling MarshalJSON for type time.Time: {}", W(cause));
}

Error TypeError(const DecodeContext& ctx, std::string_view what, std::string_view type) {
  if (ctx.Path.empty()) {
    return Errorf("json: cannot unmarshal {} into value of type {}", what, type);
  }
  std::string path;
  for (std::string_view p : ctx.Path) {
    if (!path.empty()) path += '.';
    path += p;
  }
  return Errorf("json: cannot unmarshal {} into field {} of type {}", what, path, type);
}

Error UnknownFieldError(std::string_view key) {
  std::string quoted;
  AppendJsonString(quoted, key, /*escape_html=*/false);
  return Errorf("json: unknown field {}", quoted);
}

std::string_view KindWord(char c) {
  switch (c) {
    case '{':
      return base::KindWord(JsonValue::Kind::kObject);
    case '[':
      return base::KindWord(JsonValue::Kind::kArray);
    case '"':
      return base::KindWord(JsonValue::Kind::kString);
    case 't':
    case 'f':
      return base::KindWord(JsonValue::Kind::kBool);
    case 'n':
      return base::KindWord(JsonValue::Kind::kNull);
    default:
      return base::KindWord(JsonValue::Kind::kNumber);
  }
}

Result<Time> DecodeTimeToken(std::string_view token) {
  // A time is read from the bytes between the quotes as they are; escapes are not undone.
  std::string_view s = token.substr(1, token.size() - 2);
  constexpr size_t kSecondsEnd = std::string_view("2006-01-02T15:04:05").size();
  if (s.size() > kSecondsEnd && s[kSecondsEnd] == ',') {
    // A stored time is strict RFC 3339: the comma before the fraction that ParseRFC3339
    // accepts is refused here.
    return std::unexpected(Errorf(
        "parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \",\" as \".\"", s));
  }
  return ParseRFC3339(s);
}

Error DecodeBytes(std::string_view token, std::vector<uint8_t>& out) {
  std::string text;
  AppendUnquoted(text, token.substr(1, token.size() - 2));
  TV_ASSIGN_OR_RETURN_ERR(out, Base64StdDecode(text));
  return Error();
}

Result<JsonValue> ParseValid(std::string_view text) {
  JsonReadOptions options;
  options.MaxDepth = INT_MAX;  // the caller's bound was applied to the whole text
  return ParseJson(text, options);
}

Error DecodeDouble(DecodeContext& ctx, std::string_view lit, double& out) {
  double v = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // An underflow reads as zero or the nearest subnormal; only overflow fails.
    v = std::strtod(std::string(lit).c_str(), nullptr);
    if (std::isinf(v)) return TypeError(ctx, "number " + std::string(lit), "float64");
  } else if (ec != std::errc() || p != lit.data() + lit.size()) {
    return TypeError(ctx, "number " + std::string(lit), "float64");
  }
  out = v;
  return Error();
}

Result<std::string_view> CheckForDecode(std::string_view text, const JsonReadOptions& options) {
  if (options.MaxBytes != 0 && text.size() > options.MaxBytes) {
    return std::unexpected(
        NewError("json: input exceeds " + std::to_string(options.MaxBytes) + " bytes"));
  }
  ScanOptions so;
  so.MaxDepth = options.MaxDepth;
  so.RejectDuplicateKeys = options.RejectDuplicateKeys;
  so.AllowTrailingData = options.AllowTrailingData;
  NullHandler h;
  TV_ASSIGN_OR_RETURN(size_t end, Scan(text, h, so));
  return text.substr(0, end);
}

}  // namespace json_internal
}  // namespace torvelin::base
