#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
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
#include <utility>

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
  if (Exited) return "exit status " + std::to_string(Code);
  // The C library's description with a lower-case first letter ("killed").
  std::string name = ::strsignal(Signal);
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
  std::mutex Mu;
  pid_t PID = 0;
  bool Reaped = false;
  ChildExit Exit;
  base::DoneCallback KillWhenDone;  // set and replaced outside mu (its reset may wait)
};

// Makes the ChildProcess of a started leader.
struct ChildStarter {
  static ChildProcess Adopt(pid_t pid) {
    ChildProcess child;
    child.state_ = std::make_shared<ChildProcess::State>();
    child.state_->PID = pid;
    return child;
  }
};

ChildProcess::~ChildProcess() {
  if (state_ == nullptr) return;
  KillGroup();
  (void)Wait();
}

pid_t ChildProcess::PID() const { return state_ ? state_->PID : 0; }

void ChildProcess::KillGroup() const {
  if (state_ == nullptr) return;
  std::lock_guard lock(state_->Mu);
  if (!state_->Reaped) ::kill(-state_->PID, SIGKILL);
}

base::Result<ChildExit> ChildProcess::Wait(bool end_group) {
  if (state_ == nullptr) return std::unexpected(base::NewError("platform: no child process"));
  {
    std::lock_guard lock(state_->Mu);
    if (state_->Reaped) return state_->Exit;
  }
  // Wait without reaping, so that the group id stays reserved for the kill below.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state_->PID), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return std::unexpected(base::SysError(errno));
  }
  std::lock_guard lock(state_->Mu);
  if (state_->Reaped) return state_->Exit;
  if (end_group) ::kill(-state_->PID, SIGKILL);  // descendants left in the group
  int status = 0;
  while (::waitpid(state_->PID, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(base::SysError(errno));
  }
  state_->Reaped = true;
  if (WIFEXITED(status)) {
    state_->Exit = ChildExit{true, WEXITSTATUS(status), 0};
  } else {
    state_->Exit = ChildExit{false, 0, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
  }
  return state_->Exit;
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
    int wait_ms = pidfd.Valid() ? -1 : 10;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      *deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      wait_ms = wait_ms < 0 ? static_cast<int>(std::min<int64_t>(left, 1 << 30))
                            : static_cast<int>(std::min<int64_t>(left, wait_ms));
    }
    pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {done ? done->Fd() : -1, POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) return exited();
  }
}

}  // namespace

void ChildProcess::KillGroupWhenDone(const base::Context& ctx) {
  if (state_ == nullptr) return;
  // The callback holds the state weakly: a ChildProcess that is gone kills nothing.
  std::weak_ptr<State> weak = state_;
  base::DoneCallback bound = ctx.OnDone([weak] {
    if (std::shared_ptr<State> s = weak.lock()) {
      std::lock_guard lock(s->Mu);
      if (!s->Reaped) ::kill(-s->PID, SIGKILL);
    }
  });
  base::DoneCallback old;
  {
    std::lock_guard lock(state_->Mu);
    old = std::exchange(state_->KillWhenDone, std::move(bound));
  }
}

base::Result<ChildExit> ChildProcess::Terminate(base::Duration grace) {
  if (state_ == nullptr) return std::unexpected(base::NewError("platform: no child process"));
  {
    std::lock_guard lock(state_->Mu);
    if (state_->Reaped) return state_->Exit;
    ::kill(-state_->PID, SIGTERM);
  }
  if (!AwaitLeaderExit(state_->PID, nullptr, std::chrono::steady_clock::now() + grace)) {
    KillGroup();
  }
  return Wait(/*end_group=*/true);
}

base::Result<ChildExit> ChildProcess::Wait(const base::Context& ctx, base::Duration grace) {
  if (state_ == nullptr) return std::unexpected(base::NewError("platform: no child process"));
  {
    std::lock_guard lock(state_->Mu);
    if (state_->Reaped) return state_->Exit;
  }
  if (!AwaitLeaderExit(state_->PID, &ctx, std::nullopt)) return Terminate(grace);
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
  // A new session makes the child the leader of a new process group as well (its pgid is its
  // pid), without a controlling terminal.
  posix_spawnattr_setflags(&attr,
                           (options.NewSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto args = CStrings(argv);
  auto envp = CStrings(env);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(base::PathError("spawn", path, rc));
  return ChildStarter::Adopt(pid);
}

namespace {

// The forked child of the descriptor form, up to its exec. Only async-signal-safe calls: the
// parent may have other threads, whose locks the copy may hold. A failure reports its errno on
// report (close-on-exec, so a successful exec reports nothing) and exits.
[[noreturn]] void ReportAndExit(int report, int e) {
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

[[noreturn]] void ExecFromDescriptor(int exe_fd, char* const* argv, char* const* envp, int stdin_fd,
                                     int stdout_fd, int stderr_fd, int report, pid_t death_parent) {
  auto fail = [&report](int e) { ReportAndExit(report, e); };
  // Signals stay blocked (the parent blocked them before the fork) until every handler is back
  // at its default, so none of the parent's handlers runs here.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  if (::setsid() < 0) fail(errno);
  // The starting thread may have ended between the fork and the prctl: then the parent is no
  // longer the one the fork came from, and the child ends at once.
  if (death_parent != 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) fail(errno);
    if (::getppid() != death_parent) ::_exit(127);
  }
  // Descriptors in 0..2 move out of the way of the standard streams first (their copies are
  // close-on-exec; dup2 onto 0..2 below clears the flag on the streams themselves).
  auto lift = [&fail](int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) fail(errno);
    return moved;
  };
  report = lift(report);
  exe_fd = lift(exe_fd);
  const int given[3] = {lift(stdin_fd), lift(stdout_fd), lift(stderr_fd)};
  for (int target = 0; target < 3; ++target) {
    int fd = given[target];
    if (fd < 0) fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (fd < 0 || ::dup2(fd, target) < 0) fail(errno);
    if (given[target] < 0) ::close(fd);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::syscall(SYS_execveat, exe_fd, "", argv, envp, AT_EMPTY_PATH);
  ReportAndExit(report, errno);
}

}  // namespace

base::Result<ChildProcess> StartChild(const OpenExecutable& exe,
                                      const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, int stdin_fd,
                                      int stdout_fd, int stderr_fd, const ChildOptions& options) {
  if (exe.Fd < 0) return std::unexpected(base::PathError("execveat", exe.Name, EBADF));
  auto args = CStrings(argv);
  auto envp = CStrings(env);
  TV_ASSIGN_OR_RETURN(Pipe report, MakePipe());
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t death_parent = options.KillWithStartingThread ? ::getpid() : 0;
  pid_t pid = ::fork();
  if (pid == 0) {
    ExecFromDescriptor(exe.Fd, args.data(), envp.data(), stdin_fd, stdout_fd, stderr_fd,
                       report.Write.get(), death_parent);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(base::PathError("fork", exe.Name, fork_errno));
  report.Write.Reset();
  ChildProcess child = ChildStarter::Adopt(pid);
  // End of file: the exec closed the child's copy. Anything else: it failed (and exits).
  int child_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(report.Read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return child;
  if (n != static_cast<ssize_t>(sizeof child_errno)) child_errno = n < 0 ? errno : EIO;
  child.KillGroup();
  (void)child.Wait();
  return std::unexpected(base::PathError("execveat", exe.Name, child_errno));
}

base::Result<int> RunDiscarded(const std::string& path, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, base::Duration timeout) {
  auto child = StartChild(path, argv, env, -1, -1, -1);
  if (!child) return std::unexpected(child.error());

  // A pidfd becomes readable when the child exits, so the deadline is one poll.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child->PID(), 0)));
  if (pidfd.Valid()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      struct pollfd p{pidfd.get(), POLLIN, 0};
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
  if (exit->Exited) return exit->Code;
  return std::unexpected(base::Errorf("platform: child process ended by signal {}", exit->Signal));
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
        struct timespec zero{};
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
  ssize_t n =
      got == static_cast<ssize_t>(sizeof started) ? read(fds[0], &exec_err, sizeof exec_err) : 0;
  close(fds[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      got != static_cast<ssize_t>(sizeof started)) {
    return std::unexpected(base::NewError("fork: failed"));
  }
  if (n == static_cast<ssize_t>(sizeof exec_err)) {
    return std::unexpected(base::Errorf("exec {}: {}", path, std::strerror(exec_err)));
  }
  return started;
}

}  // namespace torvelin::platform
