#pragma once
// Reading an agent's own files, always through agentfile (regular files only, bounded, links
// only where the file's place allows): the text of a whole file, and the lines of a
// line-oriented one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/adapter/provenance.h"
#include "internal/agentfile/agentfile.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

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

// The end of an agent's line-oriented file: its whole lines among the last max_bytes bytes (a
// line cut at the start and a last line without its line feed left out) and the file's
// modification time. A missing file fails wrapping base::ErrNotExist.
struct NativeTail {
  std::string Lines;
  int64_t MtimeNs = 0;
};
base::Result<NativeTail> ReadNativeTail(const std::string& path, const agentfile::Place& place,
                                        int64_t max_bytes);

// How long a session file must have been left alone before a turn it shows as begun and not
// ended counts as abandoned (the agent stopped inside it): an agent inside a turn writes rows at
// least that often, or waits for a model that long at most.
inline constexpr base::Duration kAbandonedTurnQuiet = std::chrono::minutes(10);

// Whether a file whose turn markers show a turn under way (running) is still inside that turn,
// given its modification time: it is, unless it has been quiet for kAbandonedTurnQuiet.
bool TurnStillRunning(bool running, int64_t mtime_ns);

}  // namespace torvelin::adapter
