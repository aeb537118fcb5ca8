#pragma once
// The first line of a session file, for checks that need only its header (who wrote the file,
// for which conversation and branch).

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/json_value.h"

namespace torvelin::adapter {

// The first non-empty line of the regular file at path, parsed as a JSON object. No link is
// followed and nothing but a regular file is read (a FIFO is never waited on). nullopt when the
// file cannot be read, that line is longer than max_bytes or it holds no JSON object.
std::optional<base::JsonValue> FirstLineObject(const std::string& path,
                                               size_t max_bytes = size_t{1} << 20);

// The string member key of obj, empty when absent or not a string.
std::string StringMember(const base::JsonValue& obj, std::string_view key);

}  // namespace torvelin::adapter
