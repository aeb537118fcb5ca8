#pragma once
// Replacing an artifact's active event log while appends go on (pruning does this).
//
// A rewrite replaces the log by rename, so the log's path names a new file afterwards. Appends
// exclude each other with an exclusive flock on the log file; a lock granted on the file that a
// rewrite has since replaced guards nothing, and a line written to that file is lost with it. So
// every holder of the log's lock takes it through LockEventLogFile, which re-opens and locks
// again until the path still names the locked file once the lock is granted. A rewrite holds the
// append lock and that flock from its first read of the log to its rename.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/file.h"
#include "internal/platform/unique_fd.h"
#include "internal/privatefs/root.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

// An artifact's active log under its cross-process lock.
struct LockedEventLogFile {
  // The log: opened for appending when it was created on demand, else read-only.
  platform::File File;
  // A second descriptor of the same open file holding flock(LOCK_EX); the lock ends when it is
  // closed (or destroyed), whatever becomes of file.
  platform::UniqueFd Lock;
};

// Opens the log at rel below root and waits up to timeout for an exclusive flock on it. When the
// path names another file once the lock is granted (a rewrite replaced the log meanwhile), or no
// file at all, the lock is dropped and the open repeated. create: a missing log is created empty
// and private (the append path); otherwise a missing log fails with an error that tests as
// base::ErrNotExist. Errors: "tcf: open <what>: <cause>", "tcf: lock <what>: <cause>" (a lock not
// granted in time has the cause "filelock: timeout").
base::Result<LockedEventLogFile> LockEventLogFile(const privatefs::Root& root, std::string_view rel,
                                                  bool create, base::Duration timeout,
                                                  std::string_view what = "events file");

// What a rewrite callback of Store::RewriteEventLog works with. Valid only during the callback.
class Store::EventLogRewrite {
 public:
  EventLogRewrite(Store& store, const privatefs::Root& root, std::string rel,
                  platform::File& log)
      : store_(store), root_(root), rel_(std::move(rel)), log_(log) {}

  // The locked log, read-only; seek it to 0 before each full read.
  platform::File& Log() { return log_; }
  const privatefs::Root& Root() const { return root_; }
  // events/<kinds>/<id>.jsonl
  const std::string& Rel() const { return rel_; }

  // Replaces the log with every byte content yields: a new private file (0600), flushed,
  // renamed over the log, its folder flushed unless flush_folder is false (a caller replacing
  // many logs of one folder flushes it once with Root().SyncDir before relying on them). On
  // failure the log is unchanged. Log() keeps reading the replaced file.
  [[nodiscard]] base::Error Replace(platform::Reader& content, bool flush_folder = true);

  // Writes the artifact's record as Store::WriteArtifact does (under .restore.lock, shared), its
  // folder left unflushed: for a caller writing many records of one folder, who flushes
  // tcf/<kinds> once before relying on them.
  [[nodiscard]] base::Error WriteRecordFolderUnflushed(const Artifact& record);

 private:
  Store& store_;
  const privatefs::Root& root_;
  std::string rel_;
  platform::File& log_;
};

}  // namespace torvelin::tcf
