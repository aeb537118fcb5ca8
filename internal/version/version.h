#pragma once

#include <string_view>

namespace torvelin::version {

// The build's version, carried by both programs.
inline constexpr std::string_view kVersion = "v0.1.0";

}  // namespace torvelin::version
