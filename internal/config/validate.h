#pragma once
// Validation of one layer file's text against the schema.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/schema.h"

namespace torvelin::config {

// Decodes the text ("config: validate parse: <cause>" when it is not TOML) and checks every key
// against the schema plus the cross-field rule (emergency quota at or above the high
// watermark). Problems and unlisted keys come back sorted.
base::Result<SchemaReport> ValidateBody(std::string_view text);

// Fails on a parse error or on any problem ("config: validate failed:\n  - <p1>\n  - <p2>").
// Unlisted keys alone never fail.
[[nodiscard]] base::Error Validate(std::string_view text);

}  // namespace torvelin::config
