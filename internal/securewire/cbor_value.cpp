/*
 * Converts between int64_t and the CBOR integer model, in which a negative value is held as the n
 * of -1 - n, and names kinds for error texts.
 */
#include "internal/securewire/cbor_value.h"

#include <limits>

namespace torvelin::securewire {

Value Value::Int(int64_t i) {
  if (i >= 0) return Value(static_cast<uint64_t>(i));
  // -1 - i without overflow: for i = INT64_MIN this is 2^63 - 1.
  return Value(Negative{static_cast<uint64_t>(-(i + 1))});
}

base::Result<int64_t> Value::ToInt64() const {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  switch (GetKind()) {
    case Kind::kUnsigned:
      // The break leads to the shared overflow error below the switch, while a value that is not
      // an integer returns its own error from default.
      if (AsUint() > kMax) break;
      return static_cast<int64_t>(AsUint());
    case Kind::kNegative:
      // The same bound serves both signs: the largest n that fits, 2^63 - 1, gives exactly
      // INT64_MIN.
      if (NegativeArgument() > kMax) break;
      return -1 - static_cast<int64_t>(NegativeArgument());
    default:
      return std::unexpected(
          base::Errorf("cbor: cannot use {} as an integer", KindName(GetKind())));
  }
  return std::unexpected(base::NewError("cbor: integer overflows int64"));
}

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kUnsigned:
      return "unsigned integer";
    case Value::Kind::kNegative:
      return "negative integer";
    case Value::Kind::kFloat:
      return "float";
    case Value::Kind::kBytes:
      return "byte string";
    case Value::Kind::kText:
      return "text string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kMap:
      return "map";
  }
  return "unknown";
}

}  // namespace torvelin::securewire
