#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/platform/unique_fd.h"

namespace torvelin::platform {

const base::Error ErrChildTimeout = base::NewError("platform: child process timed out");

std::string FindExecutable(const std::string& name, const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return "";
}

namespace {

std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

base::Result<int> Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(base::SysError(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::unexpected(
      base::Errorf("platform: child process ended by signal {}", WTERMSIG(status)));
}

}  // namespace

base::Result<int> RunDiscarded(const std::string& path, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, base::Duration timeout) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto args = CStrings(argv);
  auto envp = CStrings(env);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(base::PathError("spawn", path, rc));

  // A pidfd becomes readable when the child exits, so the deadline is one poll.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.valid()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      struct pollfd p {
        pidfd.get(), POLLIN, 0
      };
      int n = ::poll(&p, 1, static_cast<int>(ms));
      if (n > 0) break;
      if (n < 0 && errno == EINTR) {
        ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - std::chrono::steady_clock::now())
                                           .count());
        continue;
      }
      ::kill(-pid, SIGKILL);
      (void)Reap(pid);
      return std::unexpected(ErrChildTimeout);
    }
  }
  return Reap(pid);
}

}  // namespace torvelin::platform
