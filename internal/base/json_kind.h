#pragma once
// The word a message uses for the kind of a JSON value.

#include <string_view>

#include "internal/base/json_value.h"

namespace torvelin::base {

// The word the record decoder's type errors use for a JSON kind ("json: cannot unmarshal <word>
// into ..."): "null", "bool", "number", "string", "array" or "object".
std::string_view KindWord(JsonValue::Kind kind);
inline std::string_view KindWord(const JsonValue& v) { return KindWord(v.GetKind()); }

}  // namespace torvelin::base
