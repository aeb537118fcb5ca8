#pragma once
// Tree walking and path helpers shared by the change sources of this package.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::watcher {

// dir joined with name by one slash.
std::string JoinPath(const std::string& dir, std::string_view name);

// Whether path is prefix itself or lies below it (both clean and absolute).
bool UnderOrEqual(const std::string& path, const std::string& prefix);

// Walks dir (not following links). on_dir gets each directory to descend into (dir itself
// first) and may refuse it by returning an error, which ends the walk; on_file gets every entry
// that is not a directory and returns false to end the walk. Directories with a skipped name
// (SkipWalkDir) are not entered. In a non-recursive walk only dir's own entries are visited.
base::Error Walk(const std::string& dir, bool recursive,
                 const std::function<base::Error(const std::string&)>& on_dir,
                 const std::function<bool(const std::string&, const struct stat&)>& on_file);

}  // namespace torvelin::watcher
