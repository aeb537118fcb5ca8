#pragma once
// The value model of our CBOR codec: the data items that canonical encoding and strict decoding
// deal in. Integers keep CBOR's full range (unsigned 0..2^64-1, negative -1..-2^64); a map keeps
// its pairs in the order given (the encoder sorts them, the decoder keeps the wire order).

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace torvelin::securewire {

class Value {
 public:
  enum class Kind : uint8_t {
    kNull,
    kBool,
    kUnsigned,  // major type 0
    kNegative,  // major type 1
    kFloat,
    kBytes,
    kText,
    kArray,
    kMap,
  };
  using Bytes = std::vector<uint8_t>;
  using Array = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;

  Value() = default;  // null

  static Value Null() { return Value(); }
  static Value Bool(bool b) { return Value(b); }
  static Value Uint(uint64_t u) { return Value(u); }
  // A signed integer: unsigned when non-negative, negative otherwise.
  static Value Int(int64_t i);
  // The negative integer -1 - n, so that every value down to -2^64 has a form.
  static Value NegativeFromArgument(uint64_t n) { return Value(Negative{n}); }
  static Value Float(double f) { return Value(f); }
  static Value ByteString(Bytes b) { return Value(std::move(b)); }
  static Value ByteString(std::span<const uint8_t> b) { return Value(Bytes(b.begin(), b.end())); }
  static Value Text(std::string s) { return Value(std::move(s)); }
  static Value ArrayOf(Array a) { return Value(std::move(a)); }
  static Value MapOf(Map m) { return Value(std::move(m)); }

  Kind GetKind() const { return static_cast<Kind>(data_.index()); }
  bool IsNull() const { return GetKind() == Kind::kNull; }

  // Accessors; each requires the matching kind.
  bool AsBool() const { return std::get<bool>(data_); }
  uint64_t AsUint() const { return std::get<uint64_t>(data_); }
  // The n of a negative integer -1 - n.
  uint64_t NegativeArgument() const { return std::get<Negative>(data_).N; }
  double AsFloat() const { return std::get<double>(data_); }
  const Bytes& AsBytes() const { return std::get<Bytes>(data_); }
  const std::string& AsText() const { return std::get<std::string>(data_); }
  const Array& AsArray() const { return std::get<Array>(data_); }
  const Map& AsMap() const { return std::get<Map>(data_); }
  Array& MutableArray() { return std::get<Array>(data_); }
  Map& MutableMap() { return std::get<Map>(data_); }

  // An integer of either major type as int64; fails when it is not an integer or out of range.
  base::Result<int64_t> ToInt64() const;

  // Structural equality; floats compare by value (so NaN differs from itself).
  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  struct Negative {
    uint64_t N;
    friend bool operator==(const Negative&, const Negative&) = default;
  };
  // The index order matches Kind.
  using Data =
      std::variant<std::monostate, bool, uint64_t, Negative, double, Bytes, std::string, Array, Map>;

  // Only the alternatives themselves: an unconstrained template would make every type look
  // convertible to Value, and checking std::expected<Value, E>'s converting constructors then
  // recurses into itself.
  template <class T>
    requires(std::same_as<T, bool> || std::same_as<T, uint64_t> || std::same_as<T, Negative> ||
             std::same_as<T, double> || std::same_as<T, Bytes> || std::same_as<T, std::string> ||
             std::same_as<T, Array> || std::same_as<T, Map>)
  explicit Value(T v) : data_(std::move(v)) {}

  Data data_;
};

// A short name of a kind for error texts ("byte string", "map", ...).
std::string_view KindName(Value::Kind kind);

}  // namespace torvelin::securewire
