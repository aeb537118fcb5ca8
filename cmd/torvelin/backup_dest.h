#pragma once
// The destination folder of a backup, opened and locked for the whole recovery and install.

#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"

namespace torvelin::cli {

struct BackupDestination {
  privatefs::Root Root;
  platform::File Lock;  // holds the flock on the destination lock file while open
};

// Checks folder (absolute; the user's, not writable by others, neither created nor repaired:
// "backup destination parent: <cause>"), opens it and takes the lock of bundle_name beside the
// pair journal ("backup destination is busy: <cause>"). The folder's mode is left as it is.
base::Result<BackupDestination> OpenBackupDestination(const std::string& folder,
                                                      const std::string& bundle_name,
                                                      base::Duration lock_timeout);

}  // namespace torvelin::cli
