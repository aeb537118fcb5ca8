#pragma once
// Reading an agent's own files, always through agentfile (regular files only, bounded, links
// only where the file's place allows): the text of a whole file, and the lines of a
// line-oriented one.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/adapter/provenance.h"
#include "internal/agentfile/agentfile.h"
#include "internal/base/error.h"

namespace torvelin::adapter {

// The text of an agent's file at abs_path, read at its place by prov: a file that is not a
// regular file, too large, reached through a link its place does not allow or not valid UTF-8 is
// refused (agentfile::ErrRefused); a missing one fails wrapping base::ErrNotExist.
// private_use: what is read goes only into owner-only files (agentfile::Limits::PrivateUse).
base::Result<std::string> ReadNativeText(const ProvenanceArgs& prov, const std::string& abs_path,
                                         bool private_use = false);

// The first non-empty line of the file at path (a carriage return before the line feed dropped),
// nullopt when it has none. Lines longer than max_line fail. Errors: "<open_what>: <cause>" when
// the file cannot be opened (refusals included), "<read_what>: <cause>" when reading fails.
base::Result<std::optional<std::string>> FirstNonEmptyLine(const std::string& path,
                                                           const agentfile::Place& place,
                                                           size_t max_line,
                                                           std::string_view open_what,
                                                           std::string_view read_what);

// Calls fn with each line of the file at path (without its line feed) until fn answers false,
// max_lines lines were given, or a line longer than max_line is met. A file that cannot be opened
// or is refused gives no lines.
void ForEachNativeLine(const std::string& path, const agentfile::Place& place, size_t max_lines,
                       size_t max_line, const std::function<bool(std::string_view)>& fn);

}  // namespace torvelin::adapter
