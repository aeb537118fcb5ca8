#pragma once
// Helpers shared by the manager's files.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::nativemanager {

// Replaces path whole with data (0600), creating its folder (0700) first.
[[nodiscard]] base::Error WriteStateFile(const std::string& path, std::string_view data);
// Removes path and everything under it (links removed, never followed); a missing path is no
// error.
[[nodiscard]] base::Error RemoveTree(const std::string& path);

}  // namespace torvelin::nativemanager
