#pragma once
// Texts of doubles, always with the fewest decimal digits that read back to the same value: the
// 'e', 'f' and 'g' forms, the plain form of values (FormatFloatV) and the JSON number form.

#include <string>

#include "internal/base/error.h"

namespace torvelin::base {

// v with the fewest digits that read back to it. 'e': "-d.ddde-XX", a sign and at least two
// digits in the exponent ("1e+06", "1.5e-300"); 'f': no exponent ("1000000", "0.000001"); 'g'
// (and any other format): the 'e' form when the decimal exponent is below -4 or at least 6
// ("1e-05", "1e+06"), else the 'f' form ("0.0001", "123456"). -0 keeps its sign. NaN is "NaN",
// infinities "+Inf" and "-Inf".
std::string FormatFloat(double v, char format);
void AppendFloat(std::string& out, double v, char format);

// The plain form of a double in messages: the 'g' form.
inline std::string FormatFloatV(double v) { return FormatFloat(v, 'g'); }

// A double as a JSON number: 'f' form unless |v| < 1e-6 or |v| >= 1e21 (then 'e', with a
// two-digit negative exponent shortened: "1e-07" becomes "1e-7"). NaN and infinities cannot be
// written: "json: unsupported value: NaN" ("+Inf", "-Inf").
Error AppendJsonFloat(std::string& out, double v);

}  // namespace torvelin::base
