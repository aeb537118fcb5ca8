#pragma once
// Exclusive locks between processes of the same user, on a named lock file. The lock file is an
// empty private regular file in a private directory, created on first use and never removed; its
// content is never read or written. The lock is an flock(2) on an open file description, so it is
// held exactly as long as the Lock keeps its file open: it never outlives its holder, and two
// Acquire calls in one process exclude each other just as two processes do.

#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/platform/file.h"

namespace torvelin::filelock {

class Lock {
 public:
  Lock() = default;  // absent: holds nothing
  explicit Lock(platform::File f) : f_(std::move(f)) {}
  // A lock taken through Acquire also holds the in-process gate of its path (gate), shared or
  // not.
  Lock(platform::File f, std::string gate, bool shared)
      : f_(std::move(f)), gate_(std::move(gate)), shared_(shared) {}
  Lock(Lock&& other) noexcept
      : f_(std::move(other.f_)), gate_(std::move(other.gate_)), shared_(other.shared_) {
    other.gate_.clear();
  }
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  // Releases a lock still held (ignoring failures; call Close to see them).
  ~Lock();

  bool Held() const { return f_.IsOpen(); }

  // Releases the lock and closes the file. An absent or already closed Lock returns success. The
  // result is the unlock failure when there was one, else the close failure.
  [[nodiscard]] base::Error Close();

 private:
  platform::File f_;
  std::string gate_;  // the path whose in-process gate this lock holds; "" for none
  bool shared_ = false;
};

// Takes the exclusive lock on the file at path (absolute), creating the file and its directory
// chain (private, owner-only) when missing and repairing an owned one. Threads of this process
// first wait on an in-process gate for the path (a condition variable: woken when the holder lets
// go, no polling); the holder then waits for other processes in a blocking flock (LockFd). Both
// waits together last at most timeout on a monotonic clock; a timeout of 0 makes exactly one try.
// Fails with "filelock: timeout" when the lock stays held; a failure of the directory or file
// checks is returned at once, without waiting.
base::Result<Lock> Acquire(const std::string& path, base::Duration timeout);
// The same lock taken shared: shared holders, in this process and others, hold it together and
// exclude every exclusive holder (Acquire), which excludes them. Waits as Acquire does.
base::Result<Lock> AcquireShared(const std::string& path, base::Duration timeout);

// Waits up to timeout for flock(op) on fd, a file the caller keeps open; op is LOCK_EX or LOCK_SH.
// The wait blocks in the kernel, so the waiter is woken when the holder lets go (and shows as a
// waiter in /proc/locks); at the deadline a timer signal aimed at the waiting thread interrupts
// it and the call fails with ErrTimeout. A timeout of 0 or less makes exactly one try. Other
// failures are the system's errors.
[[nodiscard]] base::Error LockFd(int fd, int op, base::Duration timeout);

extern const base::Error ErrNotAbsolute;  // "filelock: path must be absolute"
extern const base::Error ErrTimeout;      // "filelock: timeout"

}  // namespace torvelin::filelock
