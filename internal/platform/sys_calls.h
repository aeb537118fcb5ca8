#pragma once
// The few system calls whose failures and races the file layer must handle but a test cannot
// provoke on a real file system (a node swapped between two stats, a file system without
// renameat2(RENAME_NOREPLACE)): one seam, the real calls by default. A test installs its own
// implementation with testing::SetSysCalls (see fault_sys_calls.h).

#include <sys/stat.h>

#include <memory>

namespace torvelin::platform {

class SysCalls {
 public:
  virtual ~SysCalls() = default;
  // Each returns what the system call returns and leaves errno as it does.
  virtual int Fstat(int fd, struct stat* st);
  virtual int Fstatat(int dirfd, const char* name, struct stat* st, int flags);
  virtual int Renameat2(int from_dir, const char* from, int to_dir, const char* to,
                        unsigned flags);
};

// The calls in use; the returned pointer keeps them alive across a concurrent SetSysCalls.
std::shared_ptr<SysCalls> Sys();

namespace testing {
// Replaces the calls for the whole process; nullptr restores the real ones. Tests only.
void SetSysCalls(std::shared_ptr<SysCalls> calls);
}  // namespace testing

}  // namespace torvelin::platform
