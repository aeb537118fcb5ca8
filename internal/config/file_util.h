#pragma once
// Small file helpers of the package, with Go's error forms ("open <path>: <errno text>").

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"

namespace torvelin::config {

// The whole content of path. A missing file gives an error that wraps base::ErrNotExist.
base::Result<std::string> ReadWholeFile(const std::string& path);

// Creates dir and every missing parent with mode perm (before the umask). An existing directory
// is success; an existing non-directory is "mkdir <path>: not a directory".
[[nodiscard]] base::Error MkdirAll(const std::string& dir, mode_t perm);

}  // namespace torvelin::config
