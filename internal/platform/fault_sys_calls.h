#pragma once
// Test implementation of SysCalls: renameat2 can fail with a chosen errno without being carried
// out, and one node can report another identity (inode) at a chosen stat of it, as if it had been
// swapped for another file between two looks. Every other call is the real one.

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "internal/platform/sys_calls.h"

namespace torvelin::platform::testutil {

class FaultSysCalls : public SysCalls {
 public:
  enum class Stat { kFstat, kFstatat };

  // renameat2 fails with this errno; 0: the real call.
  int Rename2Errno = 0;
  int Rename2Calls = 0;

  // The stats of node (dev, ino) by the call `watch` seen so far; the change_at-th of them
  // (1-based; 0: none) reports another inode.
  Stat Watch = Stat::kFstat;
  dev_t Dev = 0;
  ino_t Ino = 0;
  int ChangeAt = 0;
  int Seen = 0;

  int Fstat(int fd, struct stat* st) override {
    int rc = SysCalls::Fstat(fd, st);
    if (rc == 0) Look(Stat::kFstat, st);
    return rc;
  }
  int Fstatat(int dirfd, const char* name, struct stat* st, int flags) override {
    int rc = SysCalls::Fstatat(dirfd, name, st, flags);
    if (rc == 0) Look(Stat::kFstatat, st);
    return rc;
  }
  int Renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned flags) override {
    ++Rename2Calls;
    if (Rename2Errno == 0) return SysCalls::Renameat2(from_dir, from, to_dir, to, flags);
    errno = Rename2Errno;
    return -1;
  }

 private:
  void Look(Stat call, struct stat* st) {
    if (call != Watch || st->st_dev != Dev || st->st_ino != Ino) return;
    if (++Seen == ChangeAt) st->st_ino = ~st->st_ino;
  }
};

// Installs calls for the life of the guard; the real ones come back after it.
class ScopedSysCalls {
 public:
  explicit ScopedSysCalls(std::shared_ptr<SysCalls> calls) {
    platform::testing::SetSysCalls(std::move(calls));
  }
  ~ScopedSysCalls() { platform::testing::SetSysCalls(nullptr); }
  ScopedSysCalls(const ScopedSysCalls&) = delete;
  ScopedSysCalls& operator=(const ScopedSysCalls&) = delete;
};

}  // namespace torvelin::platform::testutil
