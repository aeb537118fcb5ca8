/*
 * Forwards each call to the system through a replaceable, process-wide object. Sys() hands out the
 * current one, and SetSysCalls swaps it atomically.
 */
#include "internal/platform/sys_calls.h"

#include <fcntl.h>
#include <stdio.h>

#include <atomic>

namespace torvelin::platform {

int SysCalls::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

int SysCalls::Fstatat(int dirfd, const char* name, struct stat* st, int flags) {
  return ::fstatat(dirfd, name, st, flags);
}

int SysCalls::Renameat2(int from_dir, const char* from, int to_dir, const char* to,
                        unsigned flags) {
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

namespace {

std::shared_ptr<SysCalls> RealCalls() {
  static const std::shared_ptr<SysCalls> kReal = std::make_shared<SysCalls>();
  return kReal;
}

std::atomic<std::shared_ptr<SysCalls>>& Current() {
  // Built on first use, so Sys() also works while other files' static objects are being
  // initialised.
  static std::atomic<std::shared_ptr<SysCalls>> current{RealCalls()};
  return current;
}

}  // namespace

std::shared_ptr<SysCalls> Sys() { return Current().load(); }

namespace testing {
void SetSysCalls(std::shared_ptr<SysCalls> calls) {
  // A null pointer is never stored, so callers can use Sys() without a check.
  Current().store(calls ? std::move(calls) : RealCalls());
}
}  // namespace testing

}  // namespace torvelin::platform
