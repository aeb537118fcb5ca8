/*
 * Builds, reads, compares and parses JSON values held as a tree. A value carries a kind tag that
 * decides which storage field counts; strings and number literals share one text field. ParseJson
 * checks the size bound, then lets the scanner drive JsonDomBuilder, whose callbacks fill the tree
 * in place from the root down. Numbers stay text until an accessor converts them, so a literal too
 * big for int64 still parses and fails only in AsInt64.
 */
#include "internal/base/json_value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "internal/base/float_format.h"
#include "internal/base/json_scanner.h"

namespace torvelin::base {

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

JsonValue JsonValue::Number(std::string literal) {
  JsonValue v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(literal);
  return v;
}

JsonValue JsonValue::Int(int64_t i) { return Number(std::to_string(i)); }
JsonValue JsonValue::Uint(uint64_t u) { return Number(std::to_string(u)); }

Result<JsonValue> JsonValue::Float(double d) {
  std::string text;
  TV_TRY(AppendJsonFloat(text, d));
  return Number(std::move(text));
}

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::Array() { return Array(std::vector<JsonValue>{}); }

JsonValue JsonValue::Array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::Object() { return Object(std::vector<JsonMember>{}); }

JsonValue JsonValue::Object(std::vector<JsonMember> members) {
  JsonValue v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

namespace {
// The text accessors return references, so what they give for another kind must outlive the call.
const std::string kEmpty;
}

const std::string& JsonValue::AsString() const { return kind_ == Kind::kString ? text_ : kEmpty; }
const std::string& JsonValue::NumberText() const { return kind_ == Kind::kNumber ? text_ : kEmpty; }

Result<int64_t> JsonValue::AsInt64() const {
  int64_t v = 0;
  // from_chars stops at the first character that cannot belong to an integer and still reports
  // success, so the end pointer has to be checked as well: for 1.0 it reads 1 and stops at the
  // dot, which the test below refuses.
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (kind_ != Kind::kNumber || ec != std::errc() || p != text_.data() + text_.size()) {
    return std::unexpected(NewError("json: number " + text_ + " is not an int64"));
  }
  return v;
}

Result<uint64_t> JsonValue::AsUint64() const {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (kind_ != Kind::kNumber || ec != std::errc() || p != text_.data() + text_.size()) {
    return std::unexpected(NewError("json: number " + text_ + " is not a uint64"));
  }
  return v;
}

Result<double> JsonValue::AsDouble() const {
  double v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  // from_chars reports overflow and underflow with the same code; strtod tells them apart. 1e400
  // becomes infinity and goes on to the error below, while 1e-400 becomes zero and is returned.
  if (ec == std::errc::result_out_of_range && kind_ == Kind::kNumber) {
    // An underflow reads as zero (or the nearest subnormal) without error; only overflow fails.
    v = std::strtod(text_.c_str(), nullptr);
    if (!std::isinf(v)) return v;
  }
  if (kind_ != Kind::kNumber || ec != std::errc() || p != text_.data() + text_.size()) {
    return std::unexpected(NewError("json: number " + text_ + " is not a float64"));
  }
  return v;
}

const JsonValue* JsonValue::Find(std::string_view key) const {
  // Searching from the back makes the later duplicate win. The result points into members_, so
  // adding a member can leave it dangling.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->Key == key) return &it->Value;
  }
  return nullptr;
}

void JsonValue::Append(JsonValue v) {
  if (kind_ == Kind::kNull) kind_ = Kind::kArray;
  items_.push_back(std::move(v));
}

void JsonValue::Add(std::string key, JsonValue v) {
  if (kind_ == Kind::kNull) kind_ = Kind::kObject;
  members_.push_back(JsonMember{std::move(key), std::move(v)});
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonValue::Kind::kNull:
      return true;
    case JsonValue::Kind::kBool:
      return a.bool_ == b.bool_;
    case JsonValue::Kind::kNumber:
    // Text comparison means 1.0 and 1 are different numbers here.
    case JsonValue::Kind::kString:
      return a.text_ == b.text_;
    case JsonValue::Kind::kArray:
      return a.items_ == b.items_;
    case JsonValue::Kind::kObject:
      return a.members_ == b.members_;
  }
  return false;
}

// Builds the tree from the scanner's tokens. Pointers into parents stay valid: a parent's vector
// does not grow while one of its children is open.
class JsonDomBuilder {
 public:
  JsonValue Root;

  void BeginObject() { Open(JsonValue::Kind::kObject); }
  void EndObject() { stack_.pop_back(); }
  void BeginArray() { Open(JsonValue::Kind::kArray); }
  void EndArray() { stack_.pop_back(); }
  void Key(std::string_view quoted) {
    key_.clear();
    json_internal::AppendUnquoted(key_, quoted.substr(1, quoted.size() - 2));
  }
  void String(std::string_view quoted) {
    JsonValue& v = Slot();
    v.kind_ = JsonValue::Kind::kString;
    json_internal::AppendUnquoted(v.text_, quoted.substr(1, quoted.size() - 2));
  }
  void Number(std::string_view literal) {
    JsonValue& v = Slot();
    v.kind_ = JsonValue::Kind::kNumber;
    v.text_.assign(literal);
  }
  void Literal(std::string_view word) {
    // The slot is taken before the test for null because taking it is what adds the element or
    // member; a fresh slot is already null.
    JsonValue& v = Slot();
    if (word[0] == 'n') return;
    v.kind_ = JsonValue::Kind::kBool;
    v.bool_ = word[0] == 't';
  }

 private:
  // Finds the place for the next value: the root when no container is open, a new element of an
  // open array, or a new member that takes the pending key. The reference holds only until the
  // same container receives its next value.
  JsonValue& Slot() {
    if (stack_.empty()) return Root;
    JsonValue* top = stack_.back();
    if (top->kind_ == JsonValue::Kind::kArray) return top->items_.emplace_back();
    top->members_.push_back(JsonMember{std::move(key_), JsonValue()});
    // A moved-from string has an unspecified value, so it is emptied before the next key.
    key_.clear();
    return top->members_.back().Value;
  }
  void Open(JsonValue::Kind kind) {
    JsonValue& v = Slot();
    v.kind_ = kind;
    stack_.push_back(&v);
  }

  std::vector<JsonValue*> stack_;
  std::string key_;
};

Result<JsonValue> ParseJson(std::string_view text, const JsonReadOptions& options) {
  // A text of exactly MaxBytes bytes passes.
  if (options.MaxBytes != 0 && text.size() > options.MaxBytes) {
    return std::unexpected(
        NewError("json: input exceeds " + std::to_string(options.MaxBytes) + " bytes"));
  }
  json_internal::ScanOptions so;
  so.MaxDepth = options.MaxDepth;
  so.RejectDuplicateKeys = options.RejectDuplicateKeys;
  so.AllowTrailingData = options.AllowTrailingData;
  JsonDomBuilder b;
  auto r = json_internal::Scan(text, b, so);
  if (!r) return std::unexpected(r.error());
  // Root is a member of b, so without the explicit move the whole tree would be copied.
  return std::move(b.Root);
}

bool ValidJson(std::string_view text) {
  json_internal::NullHandler h;
  return json_internal::Scan(text, h, json_internal::ScanOptions{}).has_value();
}

}  // namespace torvelin::base
