#pragma once
// The per-tool secret-sync flags: whether the user opted a tool artifact's secrets in to syncing.
// One JSON object in tool-sync-secrets.json (state directory) maps tool artifact identifiers to
// booleans; an absent identifier means false. Set reads, changes and atomically rewrites the file
// while holding its cross-process lock (sharedfile), so concurrent Set calls of any processes all
// count; readers take no lock and always see a whole file.

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/sharedfile/update.h"

namespace torvelin::syncstate {

// The state directory joined with "tool-sync-secrets.json".
std::string DefaultPath(std::string_view state_dir);

struct Store {
  std::string Path;  // the full path of the flags file
  // How long Set waits for another process's change of the file; past it Set fails with an error
  // that tests as filelock::ErrTimeout and the file is left alone.
  base::Duration LockTimeout = sharedfile::kDefaultLockTimeout;

  // The stored flag; false when absent or when the file cannot be read or parsed.
  bool Get(std::string_view tool_id) const;
  // Stores the flag (false is kept as an explicit false) and rewrites the whole file. Read and
  // parse failures are returned and the file is left alone. The folder is created (mode 0755)
  // before the file's lock is taken.
  [[nodiscard]] base::Error Set(const std::string& tool_id, bool enabled) const;

  // The whole map; a missing or empty file is an empty map.
  base::Result<std::map<std::string, bool>> Load() const;
};

}  // namespace torvelin::syncstate
