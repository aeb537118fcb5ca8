#pragma once
// Number and boolean parsing for configuration values: the whole text must be one value, with no
// surrounding white space. Failures read `parsing "x": invalid syntax` or `parsing "x": value out
// of range`.

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::config {

// A base-10 signed 64-bit integer with an optional leading sign ("+5", "-12", "007").
base::Result<int64_t> ParseInt(std::string_view text);

// A 64-bit float: decimal and exponent forms (".5", "5.", "1e+06"), hexadecimal forms with a
// binary exponent ("0x1.8p1"), and "inf", "infinity", "nan" in any case, each with an optional
// sign. A magnitude too large for a double is out of range; one too small rounds to zero.
base::Result<double> ParseFloat(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
base::Result<bool> ParseBool(std::string_view text);

}  // namespace torvelin::config
