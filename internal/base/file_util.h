#pragma once
// Whole-file reading and directory creation with PathError texts ("open <path>: no such file or
// directory"), for callers that work on plain paths.

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"

namespace torvelin::base {

// The whole content of path. Failures are PathErrors with op "open" or "read" (a directory opens
// and then fails "read <path>: is a directory"); a missing file wraps ErrNotExist.
Result<std::string> ReadFile(const std::string& path);

// Creates path and every missing parent with mode perm (before the umask). An existing directory
// is success; an existing non-directory is "mkdir <path>: not a directory". Trailing separators
// are ignored, and losing a race to another creator of the same directory is success.
[[nodiscard]] Error MkdirAll(const std::string& path, mode_t perm);

}  // namespace torvelin::base
