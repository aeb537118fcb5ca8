#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "internal/platform/done_pipe.h"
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

}  // namespace

std::string ChildExit::Text() const {
  if (exited) return "exit status " + std::to_string(code);
  // Go writes the C library's description with a lower-case first letter ("killed").
  std::string name = ::strsignal(signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

base::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::SysError(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The leader's pid and whether it was reaped, shared with kill requests from other threads.
struct ChildProcess::State {
  std::mutex mu;
  pid_t pid = 0;
  bool reaped = false;
  ChildExit exit;
};

ChildProcess::~ChildProcess() {
  if (state_ == nullptr) return;
  KillGroup();
  (void)Wait();
}

pid_t ChildProcess::pid() const { return state_ ? state_->pid : 0; }

void ChildProcess::KillGroup() const {
  if (state_ == nullptr) return;
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) ::kill(-state_->pid, SIGKILL);
}

base::Result<ChildExit> ChildProcess::Wait(bool end_group) {
  if (state_ == nullptr) return std::unexpected(base::NewError("platform: no child process"));
  {
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return state_->exit;
  }
  // Wait without reaping, so that the group id stays reserved for the kill below.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return std::unexpected(base::SysError(errno));
  }
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return state_->exit;
  if (end_group) ::kill(-state_->pid, SIGKILL);  // descendants left in the group
  int status = 0;
  while (::waitpid(state_->pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(base::SysError(errno));
  }
  state_->reaped = true;
  if (WIFEXITED(status)) {
    state_->exit = ChildExit{true, WEXITSTATUS(status), 0};
  } else {
    state_->exit = ChildExit{false, 0, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
  }
  return state_->exit;
}

namespace {

// Waits until the leader has exited (without reaping it), ctx has ended or the deadline has
// passed; true when the leader has exited. Without a process descriptor (kernels before 5.3) the
// exit is looked for every 10 ms.
bool AwaitLeaderExit(pid_t pid, const base::Context* ctx,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto exited = [pid] {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno == ECHILD;  // reaped already: nothing left to wait for
    }
    return info.si_pid == pid;
  };
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::optional<DonePipe> done;
  if (ctx != nullptr) done.emplace(*ctx);
  for (;;) {
    if (exited()) return true;
    if (ctx != nullptr && ctx->Done()) return false;
    int wait_ms = pidfd.valid() ? -1 : 10;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      *deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      wait_ms = wait_ms < 0 ? static_cast<int>(std::min<int64_t>(left, 1 << 30))
                            : static_cast<int>(std::min<int64_t>(left, wait_ms));
    }
    pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {done ? done->fd() : -1, POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) return exited();
  }
}

}  // namespace

base::Result<ChildExit> ChildProcess::Terminate(base::Duration grace) {
  if (state_ == nullptr) return std::unexpected(base::NewError("platform: no child process"));
  {
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return state_->exit;
    ::kill(-state_->pid, SIGTERM);
  }
  if (!AwaitLeaderExit(state_->pid, nullptr, std::chrono::steady_clock::now() + grace)) {
    KillGroup();
  }
  return Wait(/*end_group=*/true);
}

base::Result<ChildExit> ChildProcess::Wait(const base::Context& ctx, base::Duration grace) {
  if (state_ == nullptr) return std::unexpected(base::NewError("platform: no child process"));
  {
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return state_->exit;
  }
  if (!AwaitLeaderExit(state_->pid, &ctx, std::nullopt)) return Terminate(grace);
  return Wait(/*end_group=*/true);
}

base::Result<ChildProcess> StartChild(const std::string& path, const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, int stdin_fd,
                                      int stdout_fd, int stderr_fd, const ChildOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Entered in the child before the program is run, so a relative path names a file there.
  if (!options.Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.Dir.c_str());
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
  ChildProcess child;
  child.state_ = std::make_shared<ChildProcess::State>();
  child.state_->pid = pid;
  return child;
}

base::Result<int> RunDiscarded(const std::string& path, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, base::Duration timeout) {
  auto child = StartChild(path, argv, env, -1, -1, -1);
  if (!child) return std::unexpected(child.error());

  // A pidfd becomes readable when the child exits, so the deadline is one poll.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0)));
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
      child->KillGroup();
      (void)child->Wait();
      return std::unexpected(ErrChildTimeout);
    }
  }
  auto exit = child->Wait();
  if (!exit) return std::unexpected(exit.error());
  if (exit->exited) return exit->code;
  return std::unexpected(base::Errorf("platform: child process ended by signal {}", exit->signal));
}

base::Error WritePipe(int fd, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  base::Error err;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (e == EPIPE && !was_pending) {
        // The SIGPIPE this write raised is pending on this thread: take it before unblocking.
        struct timespec zero {};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      err = base::SysError(e);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

base::Result<pid_t> StartDetached(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The middle child reports the grandchild's pid on the pipe; an exec failure adds its errno.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(base::Errorf("pipe: {}", std::strerror(errno)));
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    return std::unexpected(base::Errorf("fork: {}", std::strerror(e)));
  }
  if (pid == 0) {
    close(fds[0]);
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) {
      if (grandchild > 0) (void)!write(fds[1], &grandchild, sizeof grandchild);
      _exit(grandchild < 0 ? 1 : 0);
    }
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execv(path.c_str(), argv.data());
    int e = errno;
    (void)!write(fds[1], &e, sizeof e);
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t started = 0;
  ssize_t got = read(fds[0], &started, sizeof started);
  int exec_err = 0;
  ssize_t n = got == static_cast<ssize_t>(sizeof started) ? read(fds[0], &exec_err, sizeof exec_err) : 0;
  close(fds[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != static_cast<ssize_t>(sizeof started)) {
    return std::unexpected(base::NewError("fork: failed"));
  }
  if (n == static_cast<ssize_t>(sizeof exec_err)) {
    return std::unexpected(base::Errorf("exec {}: {}", path, std::strerror(exec_err)));
  }
  return started;
}

}  // namespace torvelin::platform
