#pragma once
// Test support for files changed through sharedfile::Update: the same changes made from two
// processes at once, and another process that takes a file's lock and never lets go. Header-only,
// for the tests of the packages that keep shared files.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/sharedfile/update.h"

namespace torvelin::sharedfile::testing {

// Runs change(side, i) for i in [0, n) in this process (side 0) and, at the same time, in a forked
// child (side 1). Returns "" when every change of both sides succeeded, else the first failure of
// each side that had one.
inline std::string ChangeFromTwoProcesses(
    int n, const std::function<base::Error(int side, int i)>& change) {
  int go[2], report[2];
  if (::pipe(go) != 0 || ::pipe(report) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    char c;
    (void)!::read(go[0], &c, 1);
    std::string failure;
    for (int i = 0; i < n && failure.empty(); ++i) {
      if (base::Error err = change(1, i)) failure = "child: " + err.Message();
    }
    (void)!::write(report[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(go[0]);
  ::close(report[1]);
  (void)!::write(go[1], "g", 1);
  std::string failure;
  for (int i = 0; i < n && failure.empty(); ++i) {
    if (base::Error err = change(0, i)) failure = "parent: " + err.Message();
  }
  std::string child;
  char buf[512];
  for (ssize_t r; (r = ::read(report[0], buf, sizeof buf)) > 0;) child.append(buf, size_t(r));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(go[1]);
  ::close(report[0]);
  if (child.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) child = "child died";
  if (!failure.empty() && !child.empty()) failure += "; ";
  return failure + child;
}

// A child process that is inside sharedfile::Update of path, holding its lock, until this object
// is destroyed (the child is then killed, which releases the lock).
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      base::Error err = Update(path, [&] {
        (void)!::write(ready[1], "y", 1);
        for (;;) ::pause();  // never lets go
        return base::Error();
      });
      (void)!::write(ready[1], "n", 1);
      ::_exit(err ? 1 : 0);
    }
    char c = 0;
    holding_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool Holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

}  // namespace torvelin::sharedfile::testing
