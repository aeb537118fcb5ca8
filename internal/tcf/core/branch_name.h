#pragma once
// Branch names of an artifact's log: "main", or 1 to 64 characters of [a-z0-9-] that start with a
// letter or digit. In events an empty branch means main.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::tcf {

inline constexpr char kMainBranch[] = "main";

// The pattern every normalised name other than "main" matches.
inline constexpr char kBranchNamePattern[] = "^[a-z0-9][a-z0-9-]{0,63}$";

// Turns any text into a valid branch name: lower-cased, runs of separators (space, '-', '.',
// '/', '_') collapsed into one hyphen, other characters dropped, no leading or trailing hyphen,
// at most 64 bytes. Fails when the text is empty or nothing usable is left. Pure; thread-safe.
base::Result<std::string> NormalizeBranchName(std::string_view name);

}  // namespace torvelin::tcf
