#pragma once
// The single-instance lock of the daemon (torvelind.lock in its state directory) and of the tray
// program (torvelintray.lock): one file holding the holder's process ID as decimal text, no line
// end.
//
// Who holds the lock is decided by an exclusive record lock (fcntl F_SETLK) on the whole file,
// held for the holder's whole life, not by the recorded process ID: a holder that dies loses it
// with its process, so a file left behind by a crash is free for the next Acquire, a recorded ID
// that the system has given to another process never blocks anyone, and two processes that find
// the same stale file at once cannot both end up holding it (the lock admits one). A record lock
// is the process's own: a child the holder forks (a plug-in or an agent's CLI between its fork and
// its exec) shares the file's descriptor but not the lock, so it cannot keep the next daemon out
// once the holder died. The holder also takes an flock on the file, which holders from before
// the record lock look for; an flock held while the record lock is free only refuses when the
// recorded process lives. The recorded ID names the holder in the refusal.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"

namespace torvelin::daemon {

inline constexpr std::string_view kDaemonLockFileName = "torvelind.lock";
inline constexpr std::string_view kTrayLockFileName = "torvelintray.lock";

// A held lock. Moving transfers it; destroying a held lock releases it (ignoring failures).
class Lock {
 public:
  Lock() = default;  // absent
  Lock(Lock&& other) noexcept = default;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  // The lock file's path as given to Acquire; empty once released.
  const std::string& Path() const { return path_; }

  // Removes the file (when it is still this lock's file) and lets go of the locks. Releasing an
  // absent or released lock does nothing. "daemon: release lock: <cause>" when the file cannot be
  // removed; a file already gone counts as released.
  [[nodiscard]] base::Error Release();

 private:
  friend base::Result<Lock> Acquire(const std::string& path);

  std::string path_;
  privatefs::Root root_;  // the lock file's directory, open while held
  std::string rel_;       // the file's name in root_
  platform::File file_;   // carries the record lock and the flock
};

// Takes the lock at path, creating its directory chain (mode 0700) when missing. Failures:
//   "daemon: mkdir lock dir: <cause>", "daemon: secure lock dir: <cause>",
//   "daemon: lock <path> held by pid <pid>" (pid 0 when the file names none readable),
//   "daemon: write pid: <cause>".
base::Result<Lock> Acquire(const std::string& path);

// The process ID recorded in an open lock file: its first 64 bytes, white space trimmed, as a
// decimal integer; "invalid pid file contents: <cause>" otherwise.
base::Result<int64_t> ReadPID(const platform::File& file);

}  // namespace torvelin::daemon
