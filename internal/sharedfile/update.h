#pragma once
// Read-modify-write of a file that several processes change (the daemon, the command line, the
// tray, the dashboard). Each such change holds one cross-process lock for the file from its read
// to its atomic replacement, so that no process writes back a state that misses another's change.
// Plain reads take no lock: the file is only ever replaced whole (atomicfile::WriteFile, or a
// privatefs::Root's WriteFile), so a reader sees the old or the new content, never a mixture.
//
// The lock is a filelock lock file in a private folder ".locks" beside the file:
//   <dir>/<name>  ->  <dir>/.locks/<name>.lock
// The folder is owner-only and created on first use; the file's own folder keeps its mode (some
// shared files live in folders others may read). The lock file stays on disk.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace torvelin::sharedfile {

// How long a change waits for another process's change of the same file before it gives up.
inline constexpr base::Duration kDefaultLockTimeout = std::chrono::seconds(10);

// The lock file of the shared file at path: Dir(path)/.locks/Base(path).lock.
std::string LockPath(std::string_view path);

// Runs change while this process holds the lock of the shared file at path (absolute, or relative
// to the working directory). change reads the current file, changes its state and replaces the
// file atomically; it is called at most once, and its error is returned unchanged. The file's
// folder is not created here: a caller whose folder needs a mode other than 0700 creates it first
// (the lock's folder chain is otherwise created owner-only).
//
// When another holder keeps the lock longer than timeout, change is not called and the result is
// "sharedfile: <path> is being changed by another process: gave up after <timeout>: filelock:
// timeout", which tests as filelock::ErrTimeout. Other failures to take the lock read
// "sharedfile: lock <path>: <cause>".
//
// The lock excludes other processes and other threads of this process alike. Updates of one file
// must not nest: a second Update of the same path inside change waits for itself and times out.
[[nodiscard]] base::Error Update(const std::string& path,
                                 const std::function<base::Error()>& change,
                                 base::Duration timeout = kDefaultLockTimeout);

}  // namespace torvelin::sharedfile
