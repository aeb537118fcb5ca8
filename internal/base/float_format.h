#pragma once
// Go's float64 texts: strconv.FormatFloat(v, fmt, -1, 64) for the 'e', 'f' and 'g' formats
// (shortest digits that read back to the same value), fmt's %v, and encoding/json's number form.

#include <string>

#include "internal/base/error.h"

namespace torvelin::base {

// strconv.FormatFloat(v, format, -1, 64) with format 'e', 'f' or 'g' (any other is treated as
// 'g'). NaN is "NaN", infinities "+Inf" and "-Inf".
std::string FormatFloat(double v, char format);
void AppendFloat(std::string& out, double v, char format);

// fmt.Sprintf("%v", v) for a float64 (the shortest 'g' form).
inline std::string FormatFloatV(double v) { return FormatFloat(v, 'g'); }

// json.Marshal of a float64: 'f' form unless |v| < 1e-6 or |v| >= 1e21 (then 'e', with a
// two-digit negative exponent shortened: "1e-07" becomes "1e-7"). NaN and infinities cannot be
// written: "json: unsupported value: NaN" ("+Inf", "-Inf").
Error AppendJsonFloat(std::string& out, double v);

}  // namespace torvelin::base
