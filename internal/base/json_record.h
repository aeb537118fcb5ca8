#pragma once
// Records and their JSON form. A record declares its fields once, in a field table, and every
// codec walks that table: EncodeJson / DecodeJson here (the rules below, which give the JSON
// stored files already hold), the canonical CBOR codec through the visitor at the end of this
// file.
//
//   struct ProjectInfo {
//     std::string id;
//     std::string path;
//     std::string vcs;
//     bool ephemeral = false;
//
//     static constexpr auto Fields() {
//       using base::Field;
//       return std::tuple{Field("id", &ProjectInfo::id), Field("path", &ProjectInfo::path),
//                         Field("vcs", &ProjectInfo::vcs),
//                         Field("ephemeral", &ProjectInfo::ephemeral, base::kOmitEmpty)};
//     }
//   };
//
// Members are written in table order. Member types and their JSON forms:
//   std::string                  string, escaped as AppendJsonString (json_writer.h) says;
//                                invalid UTF-8 written as \ufffd
//   bool, integers, double       true/false, decimal, AppendJsonFloat's number (NaN/Inf cannot be
//                                written)
//   base::Time                   RFC 3339 with nanoseconds, quoted (MarshalTimeJSON in time.h)
//   base::Duration               integer nanoseconds
//   std::vector<uint8_t>         padded standard base64 in a string
//   std::array<T, N>             array (so std::array<uint8_t, 32> is 32 numbers, not base64)
//   std::vector<T>               array; empty is []
//   std::map<std::string, T>     object, keys in byte order; empty is {}; integer keys are written
//                                as decimal strings, sorted as strings ("10" before "9")
//   std::optional<T>, std::unique_ptr<T>, std::shared_ptr<T>
//                                null when absent; std::optional<std::vector<T>> and
//                                std::optional<std::map<...>> tell an absent list or map (null)
//                                from an empty one ([] or {})
//   base::RawJSON                the held JSON, compacted; empty is null
//   base::JsonValue              any JSON value, as parsed
//   records (types with Fields()) nested objects
//
// A record that also has a member `Error UnmarshalJSON(std::string_view json)` is read only
// through it: the decoder hands it the member's JSON value exactly as written, null included, and
// returns its error unchanged. Writing still follows the field table.
//
// Flags:
//   kOmitEmpty  left out when false, 0, a zero duration, "", an empty list, map, byte string or
//               raw JSON, an absent optional/pointer (an optional list or map also when empty), or
//               a null JsonValue. A time, a record and a std::array of N > 0 are never left out.
//   kOmitZero   left out when the value is its zero value (the zero time, a record whose fields
//               are all zero, an all-zero std::array, a double that is +0 (not -0), an absent
//               optional, and whatever kOmitEmpty leaves out otherwise).
//
// Reading: keys are matched to field names exactly first, then (unless
// JsonReadOptions::exact_keys) without regard to case (simple Unicode folding, as
// base::EqualFold: the Kelvin sign matches k); unknown keys are ignored unless
// JsonReadOptions::reject_unknown_fields; missing members are left as they are; JSON null leaves a
// member unchanged, except that it resets optionals, pointers, lists and maps, and a RawJSON
// member receives the four bytes null. A value whose JSON type does not fit its member fails the
// whole decode: "json: cannot unmarshal string into field a.b of type int64". In strings, invalid
// UTF-8 bytes and lone surrogate escapes become U+FFFD; a RawJSON member keeps its value's bytes
// exactly as they were written.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/json_cursor.h"
#include "internal/base/json_value.h"
#include "internal/base/json_writer.h"
#include "internal/base/time.h"
#include "internal/base/type_traits.h"

namespace torvelin::base {

// Raw JSON held by a record member, kept as written. Empty means absent and is written as
// null; anything else must be valid JSON and is written compacted.
struct RawJSON {
  std::string Bytes;

  bool empty() const { return Bytes.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

enum JsonFieldFlags : uint32_t {
  kOmitEmpty = 1u << 0,
  kOmitZero = 1u << 1,
};

// One entry of a field table: the JSON name, the member and its flags.
template <class R, class M>
struct JsonField {
  using Record = R;
  using Member = M;

  std::string_view Name;
  M R::*MemberPtr;
  uint32_t Flags = 0;

  bool OmitEmpty() const { return (Flags & kOmitEmpty) != 0; }
  bool OmitZero() const { return (Flags & kOmitZero) != 0; }
};

template <class R, class M>
constexpr JsonField<R, M> Field(std::string_view name, M R::*member, uint32_t flags = 0) {
  return JsonField<R, M>{name, member, flags};
}

// A record: a class with a static Fields() returning a tuple of JsonField.
template <class T>
concept JsonRecord = requires {
  T::Fields();
};

// A type that reads itself from its JSON text (see the top of this file).
template <class T>
concept JsonUnmarshaler = requires(T& v, std::string_view json) {
  { v.UnmarshalJSON(json) } -> std::same_as<Error>;
};

// ---- Type classification --------------------------------------------------------------------

namespace json_internal {

template <class T>
inline constexpr bool kIsBytes = std::is_same_v<T, std::vector<uint8_t>>;

template <class T>
constexpr size_t FieldCount() {
  return std::tuple_size_v<decltype(T::Fields())>;
}

}  // namespace json_internal

// ---- The field visitor (shared with other codecs) -------------------------------------------

// Calls fn(field, member) for every field of rec, in table order: `field` is the JsonField
// descriptor (field.Name, field.Flags, field.OmitEmpty()), `member` a reference to the member
// (const when rec is const). Fields that EncodeJson would leave out are visited too; test them
// with JsonFieldOmitted.
template <JsonRecord R, class Fn>
void ForEachJsonField(R& rec, Fn&& fn) {
  static constexpr auto kFields = std::remove_const_t<R>::Fields();
  std::apply([&](const auto&... f) { (fn(f, rec.*(f.MemberPtr)), ...); }, kFields);
}

// Same as ForEachJsonField, stopping at the first failure, which it returns. fn returns Error.
template <JsonRecord R, class Fn>
Error ForEachJsonFieldUntilError(R& rec, Fn&& fn) {
  static constexpr auto kFields = std::remove_const_t<R>::Fields();
  Error err;
  std::apply([&](const auto&... f) { (void)((err = fn(f, rec.*(f.MemberPtr)), !err) && ...); },
             kFields);
  return err;
}

// Calls fn(field, member) for the field at `index` of the table (no call when out of range).
template <JsonRecord R, class Fn>
void VisitJsonField(R& rec, size_t index, Fn&& fn) {
  // Unused for a record without fields.
  [[maybe_unused]] static constexpr auto kFields = std::remove_const_t<R>::Fields();
  [&]<size_t... Is>(std::index_sequence<Is...>) {
    (void)((index == Is ? (fn(std::get<Is>(kFields), rec.*(std::get<Is>(kFields).MemberPtr)), true)
                        : false) ||
           ...);
  }
  (std::make_index_sequence<json_internal::FieldCount<std::remove_const_t<R>>()>());
}

// Field matching for a key: the index of the field named exactly `key`, else (unless fold_case
// is false) of the first field whose name equals it without regard to case (JsonNameFoldEqual),
// else -1.
bool JsonNameFoldEqual(std::string_view key, std::string_view name);
template <JsonRecord R>
int FindJsonField(std::string_view key, bool fold_case = true) {
  static constexpr auto kNames = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.Name...}; },
      R::Fields());
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == key) return static_cast<int>(i);
  }
  if (!fold_case) return -1;
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (JsonNameFoldEqual(key, kNames[i])) return static_cast<int>(i);
  }
  return -1;
}

// The kOmitEmpty test (see kOmitEmpty above).
template <class T>
bool IsEmptyJsonValue(const T& v) {
  using namespace json_internal;
  if constexpr (JsonRecord<T> || std::is_same_v<T, Time>) {
    return false;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value ||
                       std::is_same_v<T, RawJSON>) {
    return v.empty();
  } else if constexpr (IsStdArray<T>::value) {
    return std::tuple_size_v<T> == 0;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (kIsInteger<T> || std::is_floating_point_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.count() == 0;
  } else if constexpr (IsOptional<T>::value) {
    using E = typename T::value_type;
    if constexpr (IsVector<E>::value || IsMap<E>::value) {
      return !v || v->empty();
    } else {
      return !v.has_value();
    }
  } else if constexpr (IsPointer<T>::value) {
    return v == nullptr;
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return v.IsNull();
  } else {
    static_assert(kUnsupported<T>, "type not supported by the JSON codec");
  }
}

// The kOmitZero test (see kOmitZero above).
template <class T>
bool IsZeroJsonValue(const T& v) {
  using namespace json_internal;
  if constexpr (JsonRecord<T>) {
    bool zero = true;
    ForEachJsonField(v, [&](const auto&, const auto& m) { zero = zero && IsZeroJsonValue(m); });
    return zero;
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();
  } else if constexpr (IsStdArray<T>::value) {
    return std::all_of(v.begin(), v.end(), [](const auto& e) { return IsZeroJsonValue(e); });
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::bit_cast<uint64_t>(static_cast<double>(v)) == 0;  // -0 is not zero
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return IsEmptyJsonValue(v);
  }
}

// Whether EncodeJson leaves this field out (its flags applied to its value).
template <class F, class M>
bool JsonFieldOmitted(const F& field, const M& value) {
  return (field.OmitEmpty() && IsEmptyJsonValue(value)) ||
         (field.OmitZero() && IsZeroJsonValue(value));
}

// ---- Encoding -------------------------------------------------------------------------------

namespace json_internal {

Error TimeMarshalError(const Error& cause);

template <class T>
Error EncodeValue(JsonWriter& w, const T& v) {
  if constexpr (JsonRecord<T>) {
    w.BeginObject();
    TV_TRY_ERR(ForEachJsonFieldUntilError(v, [&](const auto& f, const auto& m) -> Error {
      if (JsonFieldOmitted(f, m)) return Error();
      w.Key(f.Name);
      return EncodeValue(w, m);
    }));
    w.EndObject();
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    return w.Float(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    auto text = MarshalTimeJSON(v);
    if (!text) return TimeMarshalError(text.error());
    w.Literal(*text);
  } else if constexpr (std::is_same_v<T, Duration>) {
    w.Int(v.count());
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return w.Raw(v.Bytes);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    w.Value(v);
  } else if constexpr (kIsBytes<T>) {
    std::string token = "\"";
    token += Base64StdEncode(std::span<const uint8_t>(v.data(), v.size()));
    token += '"';
    w.Literal(token);
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    w.BeginArray();
    for (const auto& e : v) TV_TRY_ERR(EncodeValue(w, e));
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    w.BeginObject();
    if constexpr (std::is_same_v<K, std::string>) {
      for (const auto& [k, e] : v) {
        w.Key(k);
        TV_TRY_ERR(EncodeValue(w, e));
      }
    } else {
      static_assert(kIsInteger<K>, "map keys must be strings or integers");
      // Integer keys are sorted by their decimal text.
      std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
      items.reserve(v.size());
      for (const auto& [k, e] : v) items.emplace_back(std::to_string(k), &e);
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, e] : items) {
        w.Key(k);
        TV_TRY_ERR(EncodeValue(w, *e));
      }
    }
    w.EndObject();
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    if (!v) {
      w.Null();
    } else {
      return EncodeValue(w, *v);
    }
  } else {
    static_assert(kUnsupported<T>, "type not supported by the JSON codec");
  }
  return Error();
}

}  // namespace json_internal

// Appends v's JSON to w (compact).
template <class T>
[[nodiscard]] Error EncodeJsonTo(JsonWriter& w, const T& v) {
  return json_internal::EncodeValue(w, v);
}

// v's JSON: compact, or with options.indent passed through Indent(.., "", "  "); with
// options.escape_html false, `<` `>` `&` are written as they are. No final line feed. Fails for
// NaN/Inf ("json: unsupported value: NaN"), invalid raw JSON and times MarshalTimeJSON refuses.
template <class T>
Result<std::string> EncodeJson(const T& v, const JsonWriteOptions& options = {}) {
  JsonWriter w(options.EscapeHtml);
  TV_TRY(json_internal::EncodeValue(w, v));
  if (!options.Indent) return w.Take();
  return Indent(w.Str(), "", "  ");
}

// ---- Decoding -------------------------------------------------------------------------------

namespace json_internal {

struct DecodeContext {
  const JsonReadOptions& Options;
  std::vector<std::string_view> Path;  // field names from the top record down
  std::string Key;                     // scratch for object keys
};

// "json: cannot unmarshal <what> into field <path> of type <type>".
Error TypeError(const DecodeContext& ctx, std::string_view what, std::string_view type);
Error UnknownFieldError(std::string_view key);
// The JSON kind word type errors use for a value starting with c: "string", "number", "bool",
// "array", "object" (or "null").
std::string_view KindWord(char c);
Result<Time> DecodeTimeToken(std::string_view token);
Error DecodeBytes(std::string_view token, std::vector<uint8_t>& out);
Result<JsonValue> ParseValid(std::string_view text);

template <class T>
std::string TypeName() {
  if constexpr (JsonRecord<T>) {
    return "object";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kIsInteger<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "time";
  } else if constexpr (std::is_same_v<T, Duration>) {
    return "duration";
  } else if constexpr (kIsBytes<T>) {
    return "[]byte";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStdArray<T>::value) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" + TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    return TypeName<typename T::value_type>();
  } else {
    return "value";
  }
}

template <class T>
Error Mismatch(DecodeContext& ctx, JsonCursor& cur) {
  char c = cur.Peek();
  cur.SkipValue();
  return TypeError(ctx, KindWord(c), TypeName<T>());
}

template <class T>
Error DecodeInteger(DecodeContext& ctx, std::string_view lit, T& out) {
  T v{};
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec != std::errc() || p != lit.data() + lit.size()) {
    return TypeError(ctx, "number " + std::string(lit), TypeName<T>());
  }
  out = v;
  return Error();
}

Error DecodeDouble(DecodeContext& ctx, std::string_view lit, double& out);

template <class T>
Error DecodeValue(DecodeContext& ctx, JsonCursor& cur, T& v);

template <class R>
Error DecodeRecord(DecodeContext& ctx, JsonCursor& cur, R& rec) {
  cur.EnterObject();
  while (cur.NextKey(ctx.Key)) {
    int index = FindJsonField<R>(ctx.Key, !ctx.Options.ExactKeys);
    if (index < 0) {
      if (ctx.Options.RejectUnknownFields) return UnknownFieldError(ctx.Key);
      cur.SkipValue();
      continue;
    }
    Error err;
    VisitJsonField(rec, static_cast<size_t>(index), [&](const auto& f, auto& m) {
      ctx.Path.push_back(f.Name);
      err = DecodeValue(ctx, cur, m);
      ctx.Path.pop_back();
    });
    if (err) return err;
  }
  return Error();
}

template <class T>
Error DecodeValue(DecodeContext& ctx, JsonCursor& cur, T& v) {
  const char c = cur.Peek();
  if constexpr (JsonUnmarshaler<T>) {
    return v.UnmarshalJSON(cur.SkipValue());
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    v.Bytes.assign(cur.SkipValue());
    return Error();
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    TV_ASSIGN_OR_RETURN_ERR(v, ParseValid(cur.SkipValue()));
    return Error();
  } else if constexpr (std::is_same_v<T, Time>) {
    if (c == 'n') {
      cur.TakeLiteral();
      return Error();
    }
    if (c != '"') {
      cur.SkipValue();
      return NewError("Time.UnmarshalJSON: input is not a JSON string");
    }
    TV_ASSIGN_OR_RETURN_ERR(v, DecodeTimeToken(cur.TakeString()));
    return Error();
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    if (c == 'n') {
      cur.TakeLiteral();
      v.reset();
      return Error();
    }
    if (!v) {
      if constexpr (IsOptional<T>::value) {
        v.emplace();
      } else if constexpr (IsPointer<T>::value) {
        v.reset(new typename T::element_type());
      }
    }
    return DecodeValue(ctx, cur, *v);
  } else {
    if (c == 'n') {
      // null resets lists and maps and leaves everything else unchanged.
      cur.TakeLiteral();
      if constexpr (IsVector<T>::value || IsMap<T>::value) v.clear();
      return Error();
    }
    if constexpr (JsonRecord<T>) {
      if (c != '{') return Mismatch<T>(ctx, cur);
      return DecodeRecord(ctx, cur, v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (c != '"') return Mismatch<T>(ctx, cur);
      cur.TakeStringInto(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (c != 't' && c != 'f') return Mismatch<T>(ctx, cur);
      v = cur.TakeLiteral();
    } else if constexpr (kIsInteger<T>) {
      if (c != '-' && !IsDigit(c)) return Mismatch<T>(ctx, cur);
      return DecodeInteger(ctx, cur.TakeNumber(), v);
    } else if constexpr (std::is_same_v<T, double>) {
      if (c != '-' && !IsDigit(c)) return Mismatch<T>(ctx, cur);
      return DecodeDouble(ctx, cur.TakeNumber(), v);
    } else if constexpr (std::is_same_v<T, Duration>) {
      if (c != '-' && !IsDigit(c)) return Mismatch<T>(ctx, cur);
      int64_t n = 0;
      TV_TRY_ERR(DecodeInteger(ctx, cur.TakeNumber(), n));
      v = Duration(n);
    } else if constexpr (kIsBytes<T> || IsVector<T>::value) {
      if constexpr (kIsBytes<T>) {
        if (c == '"') return DecodeBytes(cur.TakeString(), v);
      }
      if (c != '[') return Mismatch<T>(ctx, cur);
      v.clear();
      cur.EnterArray();
      while (cur.NextItem()) TV_TRY_ERR(DecodeValue(ctx, cur, v.emplace_back()));
    } else if constexpr (IsStdArray<T>::value) {
      if (c != '[') return Mismatch<T>(ctx, cur);
      // Missing elements are zeroed, extra ones ignored.
      size_t i = 0;
      cur.EnterArray();
      while (cur.NextItem()) {
        if (i < v.size()) {
          TV_TRY_ERR(DecodeValue(ctx, cur, v[i]));
        } else {
          cur.SkipValue();
        }
        ++i;
      }
      for (; i < v.size(); ++i) v[i] = typename T::value_type{};
    } else if constexpr (IsMap<T>::value) {
      using K = typename T::key_type;
      if (c != '{') return Mismatch<T>(ctx, cur);
      // The entries already in the map are kept.
      cur.EnterObject();
      std::string key;
      while (cur.NextKey(key)) {
        if constexpr (std::is_same_v<K, std::string>) {
          TV_TRY_ERR(DecodeValue(ctx, cur, v[key]));
        } else {
          K k{};
          TV_TRY_ERR(DecodeInteger(ctx, key, k));
          TV_TRY_ERR(DecodeValue(ctx, cur, v[k]));
        }
      }
    } else {
      static_assert(kUnsupported<T>, "type not supported by the JSON codec");
    }
    return Error();
  }
}

// Checks syntax and bounds as options say; returns the checked text (the first value only when
// trailing data is allowed).
Result<std::string_view> CheckForDecode(std::string_view text, const JsonReadOptions& options);

}  // namespace json_internal

// Reads text into *out with the given options (see JsonReadOptions and the rules at the top
// of this file). Syntax and bound errors are found before anything is stored; after a type error
// *out holds what was decoded before it and is not to be relied on.
template <class T>
[[nodiscard]] Error DecodeJson(std::string_view text, T* out, const JsonReadOptions& options = {}) {
  TV_ASSIGN_OR_RETURN_ERR(std::string_view valid, json_internal::CheckForDecode(text, options));
  json_internal::DecodeContext ctx{options, {}, {}};
  json_internal::JsonCursor cur(valid);
  return json_internal::DecodeValue(ctx, cur, *out);
}

}  // namespace torvelin::base
