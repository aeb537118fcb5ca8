#pragma once
// C++ values and records in CBOR. ToValue turns a value into the CBOR value model; Canonical
// encodes it in the canonical mode; Unmarshal decodes strictly into a value or record.
//
// A record is a type with a field table (internal/base/json_record.h). It is written as a map
// whose keys are the fields' JSON names (text strings), in canonical key order, leaving out the
// fields that the JSON form leaves out (kOmitEmpty, kOmitZero). Member types:
//   bool, integers, float, double        bool, integer (shortest head), float (shortest exact form)
//   std::string (also string_view and    text string (must be UTF-8)
//     character arrays, encoding only)
//   std::vector<uint8_t>,                byte string
//     std::array<uint8_t, N>
//   std::vector<T>, std::array<T, N>     array; an empty vector is an empty array
//   std::map<K, T>                       map keyed by K (text or integer)
//   std::optional<T>, unique_ptr,        null when absent; so std::optional<std::vector<T>> is a
//     shared_ptr                         list that may be absent (null) or empty ([])
//   std::tuple<...>                      array of the elements (encoding only): the
//                                        [domain, values...] arrays that are hashed or signed
//   records                              nested maps
//   Value                                itself (outside records)
//
// Decoding fills the target from one strictly decoded item. Map keys name record fields exactly or,
// failing that, without regard to case (base::EqualFold) unless the decoding mode asks for exact
// field names (DecOptions::exact_field_names); a key naming no field, two keys naming one field, a
// key that is not a text string, and a value whose kind does not fit its member (a byte string into
// a string, a float into an integer, a number out of range, a byte string of the wrong length into
// a fixed-size array) are refused. Null resets optionals, pointers, lists and maps and leaves other
// members unchanged. After a failure the target is partly filled and is to be discarded.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/base/type_traits.h"
#include "internal/securewire/cbor.h"
#include "internal/securewire/cbor_value.h"

namespace torvelin::securewire {

namespace cbor_internal {

using base::IsMap;
using base::IsOptional;
using base::IsPointer;
using base::IsStdArray;
using base::IsTuple;
using base::IsVector;
using base::kIsInteger;
using base::kUnsupported;

template <class T>
struct IsByteContainer : std::is_same<T, std::vector<uint8_t>> {};
template <size_t N>
struct IsByteContainer<std::array<uint8_t, N>> : std::true_type {};
template <class T>
inline constexpr bool kIsByteContainer = IsByteContainer<T>::value;

// Field names from the outermost record down, for error texts.
struct DecodeContext {
  std::vector<std::string_view> Path;
  bool ExactFieldNames = false;
};

// "cbor: type mismatch: cannot decode <kind> into field a.b of type <type>", wrapping
// ErrCBORTypeMismatch.
base::Error Mismatch(const DecodeContext& ctx, const Value& v, std::string_view type,
                     std::string_view detail = {});
base::Error UnknownField(const DecodeContext& ctx, std::string_view key);
base::Error DuplicateField(const DecodeContext& ctx, std::string_view key);
base::Error NonTextFieldName(const DecodeContext& ctx, const Value& key);

template <class T>
std::string TypeName() {
  if constexpr (base::JsonRecord<T>) {
    return "record";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsInteger<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float" + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    return "[]byte";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStdArray<T>::value) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" +
           (kIsByteContainer<T> ? std::string("byte") : TypeName<typename T::value_type>());
  } else if constexpr (IsMap<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    return TypeName<typename T::value_type>();
  } else {
    return "value";
  }
}

template <class T>
base::Error DecodeInteger(const DecodeContext& ctx, const Value& v, T& out) {
  if (v.GetKind() == Value::Kind::kUnsigned) {
    if (v.AsUint() > static_cast<std::make_unsigned_t<T>>(std::numeric_limits<T>::max())) {
      return Mismatch(ctx, v, TypeName<T>(), "out of range");
    }
    out = static_cast<T>(v.AsUint());
    return {};
  }
  if (v.GetKind() == Value::Kind::kNegative) {
    if constexpr (std::is_signed_v<T>) {
      // -1 - n >= min  <=>  n <= -(min + 1)
      const auto limit = static_cast<uint64_t>(-(std::numeric_limits<T>::min() + 1));
      if (v.NegativeArgument() <= limit) {
        out = static_cast<T>(-1 - static_cast<int64_t>(v.NegativeArgument()));
        return {};
      }
    }
    return Mismatch(ctx, v, TypeName<T>(), "out of range");
  }
  return Mismatch(ctx, v, TypeName<T>());
}

template <class T>
base::Error DecodeInto(DecodeContext& ctx, const Value& v, T& out);

template <class R>
base::Error DecodeRecord(DecodeContext& ctx, const Value& v, R& out) {
  if (v.GetKind() != Value::Kind::kMap) return Mismatch(ctx, v, TypeName<R>());
  std::array<bool, std::tuple_size_v<decltype(R::Fields())>> seen{};
  for (const auto& [key, value] : v.AsMap()) {
    if (key.GetKind() != Value::Kind::kText) return NonTextFieldName(ctx, key);
    const int index = base::FindJsonField<R>(key.AsText(), !ctx.ExactFieldNames);
    if (index < 0) return UnknownField(ctx, key.AsText());
    if (seen[static_cast<size_t>(index)]) return DuplicateField(ctx, key.AsText());
    seen[static_cast<size_t>(index)] = true;
    base::Error err;
    base::VisitJsonField(out, static_cast<size_t>(index), [&](const auto& field, auto& member) {
      ctx.Path.push_back(field.Name);
      err = DecodeInto(ctx, value, member);
      ctx.Path.pop_back();
    });
    if (err) return err;
  }
  return {};
}

template <class T>
base::Error DecodeInto(DecodeContext& ctx, const Value& v, T& out) {
  using K = Value::Kind;
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    if (!out) {
      if constexpr (IsOptional<T>::value) {
        out.emplace();
      } else {
        out.reset(new typename T::element_type());
      }
    }
    return DecodeInto(ctx, v, *out);
  } else {
    if (v.IsNull()) {
      if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
      return {};
    }
    if constexpr (base::JsonRecord<T>) {
      return DecodeRecord(ctx, v, out);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v.GetKind() != K::kBool) return Mismatch(ctx, v, TypeName<T>());
      out = v.AsBool();
    } else if constexpr (kIsInteger<T>) {
      return DecodeInteger(ctx, v, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      double d = 0;
      if (v.GetKind() == K::kFloat) {
        d = v.AsFloat();
      } else if (v.GetKind() == K::kUnsigned) {
        d = static_cast<double>(v.AsUint());
      } else if (v.GetKind() == K::kNegative) {
        d = -1.0 - static_cast<double>(v.NegativeArgument());
      } else {
        return Mismatch(ctx, v, TypeName<T>());
      }
      if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) {
        return Mismatch(ctx, v, TypeName<T>(), "out of range");
      }
      out = static_cast<T>(d);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (v.GetKind() != K::kText) return Mismatch(ctx, v, TypeName<T>());
      out = v.AsText();
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      if (v.GetKind() != K::kBytes) return Mismatch(ctx, v, TypeName<T>());
      out = v.AsBytes();
    } else if constexpr (kIsByteContainer<T>) {
      if (v.GetKind() != K::kBytes) return Mismatch(ctx, v, TypeName<T>());
      if (v.AsBytes().size() != out.size()) {
        return Mismatch(ctx, v, TypeName<T>(), "length " + std::to_string(v.AsBytes().size()));
      }
      std::copy(v.AsBytes().begin(), v.AsBytes().end(), out.begin());
    } else if constexpr (IsVector<T>::value) {
      if (v.GetKind() != K::kArray) return Mismatch(ctx, v, TypeName<T>());
      out.clear();
      out.resize(v.AsArray().size());
      for (size_t i = 0; i < out.size(); ++i) TV_TRY_ERR(DecodeInto(ctx, v.AsArray()[i], out[i]));
    } else if constexpr (IsStdArray<T>::value) {
      if (v.GetKind() != K::kArray) return Mismatch(ctx, v, TypeName<T>());
      if (v.AsArray().size() != out.size()) {
        return Mismatch(ctx, v, TypeName<T>(), "length " + std::to_string(v.AsArray().size()));
      }
      for (size_t i = 0; i < out.size(); ++i) TV_TRY_ERR(DecodeInto(ctx, v.AsArray()[i], out[i]));
    } else if constexpr (IsMap<T>::value) {
      if (v.GetKind() != K::kMap) return Mismatch(ctx, v, TypeName<T>());
      // Entries already in the map stay.
      for (const auto& [key, value] : v.AsMap()) {
        typename T::key_type k{};
        TV_TRY_ERR(DecodeInto(ctx, key, k));
        TV_TRY_ERR(DecodeInto(ctx, value, out[k]));
      }
    } else {
      static_assert(kUnsupported<T>, "type not supported by the CBOR codec");
    }
    return {};
  }
}

}  // namespace cbor_internal

// x in the CBOR value model (see the member types above).
template <class T>
Value ToValue(const T& x) {
  using namespace cbor_internal;
  if constexpr (std::is_same_v<T, Value>) {
    return x;
  } else if constexpr (base::JsonRecord<T>) {
    Value::Map pairs;
    base::ForEachJsonField(x, [&](const auto& field, const auto& member) {
      if (base::JsonFieldOmitted(field, member)) return;
      pairs.emplace_back(Value::Text(std::string(field.Name)), ToValue(member));
    });
    return Value::MapOf(std::move(pairs));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value::Bool(x);
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      return Value::Int(x);
    } else {
      return Value::Uint(x);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value::Float(static_cast<double>(x));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value::Text(std::string(std::string_view(x)));
  } else if constexpr (kIsByteContainer<T>) {
    return Value::ByteString(std::span<const uint8_t>(x.data(), x.size()));
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    Value::Array items;
    items.reserve(x.size());
    for (const auto& e : x) items.push_back(ToValue(e));
    return Value::ArrayOf(std::move(items));
  } else if constexpr (IsMap<T>::value) {
    Value::Map pairs;
    pairs.reserve(x.size());
    for (const auto& [k, e] : x) pairs.emplace_back(ToValue(k), ToValue(e));
    return Value::MapOf(std::move(pairs));
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    return x ? ToValue(*x) : Value::Null();
  } else if constexpr (IsTuple<T>::value) {
    return std::apply([](const auto&... e) { return Value::ArrayOf(Value::Array{ToValue(e)...}); },
                      x);
  } else {
    static_assert(kUnsupported<T>, "type not supported by the CBOR codec");
  }
}

// x in the canonical encoding mode.
template <class T>
requires(!std::is_same_v<T, Value>) base::Result<std::vector<uint8_t>> Canonical(const T& x) {
  return CanonicalEncMode().Marshal(ToValue(x));
}

// Fills *out from a decoded value (see the decoding rules above).
template <class T>
[[nodiscard]] base::Error FromValue(const Value& v, T* out) {
  cbor_internal::DecodeContext ctx;
  return cbor_internal::DecodeInto(ctx, v, *out);
}

// Decodes data with mode into *out: exactly one item, strictly, then as FromValue does, with
// the mode's rule for field names.
template <class T>
[[nodiscard]] base::Error Unmarshal(const DecMode& mode, std::span<const uint8_t> data, T* out) {
  TV_ASSIGN_OR_RETURN_ERR(Value v, mode.Decode(data));
  cbor_internal::DecodeContext ctx;
  ctx.ExactFieldNames = mode.Options().ExactFieldNames;
  return cbor_internal::DecodeInto(ctx, v, *out);
}

}  // namespace torvelin::securewire
