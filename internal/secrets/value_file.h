#pragma once
// Reading a value file of the store: only an owner-only regular file with one name, reached
// without following a link anywhere below the root, is read.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/file.h"

namespace torvelin::secrets {

// The whole content of root/rel. A missing file fails wrapping base::ErrNotExist; a link, a
// non-regular node or a file that is not owner-only fails wrapping ErrUnsafeSecretFile.
base::Result<std::string> ReadValueFile(const std::string& root, std::string_view rel);

}  // namespace torvelin::secrets
