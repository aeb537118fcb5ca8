#pragma once
// The TOML reader behind the layer files, wrapped so that its exceptions stay inside the package.

#include <toml++/toml.h>

#include <string_view>

#include "internal/base/error.h"
#include "internal/config/effective.h"

namespace torvelin::config {

// Decodes a whole TOML document. The error names the reader's complaint and its position.
base::Result<toml::table> ParseTOML(std::string_view text);

// Stores every value of table under its dotted key at layer, as canonical text: strings without
// quotes, true/false, decimal integers, the shortest float text (0.8, 1e+06), arrays as
// "[a, b]", dates and times in the reader's own form. A nested table is not a value: its keys
// become longer dotted keys.
void FlattenTOML(Effective& cfg, const toml::table& table, Layer layer);

}  // namespace torvelin::config
