#pragma once
// The shipped defaults document (defaults.toml), compiled into the program: every schema key
// with its default, in TOML, with comments that explain each key.

#include <string_view>

namespace torvelin::config {

std::string_view ShippedDefaultsTOML();

}  // namespace torvelin::config
