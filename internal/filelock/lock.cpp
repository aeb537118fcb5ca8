#include "internal/filelock/lock.h"

#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/base/paths.h"
#include "internal/privatefs/root.h"

namespace torvelin::filelock {

const base::Error ErrNotAbsolute = base::NewError("filelock: path must be absolute");
const base::Error ErrTimeout = base::NewError("filelock: timeout");

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

// One try: the directory and the file are opened afresh. Returns the locked file, an empty File
// when another holder has the lock, or the failure.
base::Result<platform::File> OpenAndLock(const std::string& path) {
  TV_ASSIGN_OR_RETURN(privatefs::Root root,
                      privatefs::OpenRoot(base::filepath::Dir(path),
                                          privatefs::DirPolicy{.Access = privatefs::DirPrivate,
                                                               .RepairOwned = true,
                                                               .AllowExisting = true}));
  base::Result<platform::File> opened = root.OpenAppendRegularRepair(base::filepath::Base(path));
  base::Error close_err = root.Close();
  if (!opened) return std::unexpected(opened.error());
  platform::File f = std::move(*opened);
  if (close_err) return std::unexpected(close_err);  // f is closed on the way out

  int rc;
  do {
    rc = ::flock(f.fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return f;
  if (errno == EWOULDBLOCK) return platform::File();
  return std::unexpected(base::SysError(errno));
}

// The signal that ends a timed flock wait. Its handler does nothing and is installed without
// SA_RESTART, so the blocked flock returns EINTR.
int WakeSignal() { return SIGRTMAX - 1; }

void IgnoreWake(int) {}

base::Error InstallWakeHandler() {
  static std::once_flag once;
  static int err = 0;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = IgnoreWake;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    if (::sigaction(WakeSignal(), &sa, nullptr) != 0) err = errno;
  });
  return err == 0 ? base::Error() : base::SysError(err);
}

timespec ToTimespec(std::chrono::nanoseconds d) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(d.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(d.count() % 1000000000);
  return ts;
}

// Unblocks the wake signal in this thread for the life of the guard.
class WakeUnblocked {
 public:
  WakeUnblocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, WakeSignal());
    ok_ = ::pthread_sigmask(SIG_UNBLOCK, &set, &old_) == 0;
  }
  ~WakeUnblocked() {
    if (ok_) ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool ok_ = false;
};

}  // namespace

base::Error LockFd(int fd, int op, base::Duration timeout) {
  int rc;
  do {
    rc = ::flock(fd, op | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  if (errno != EWOULDBLOCK) return base::SysError(errno);
  if (timeout <= base::Duration::zero()) return ErrTimeout;

  TV_TRY_ERR(InstallWakeHandler());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  WakeUnblocked unblocked;
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD_ID;
  sev.sigev_signo = WakeSignal();
  sev._sigev_un._tid = static_cast<pid_t>(::gettid());  // sigev_notify_thread_id
  timer_t timer;
  if (::timer_create(CLOCK_MONOTONIC, &sev, &timer) != 0) return base::SysError(errno);
  // After the deadline the signal repeats every millisecond, so a signal that lands just before
  // flock starts to block cannot leave the wait unbounded.
  itimerspec spec{};
  spec.it_value = ToTimespec(timeout);
  spec.it_interval = ToTimespec(std::chrono::milliseconds(1));
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  base::Error result;
  if (::timer_settime(timer, 0, &spec, nullptr) != 0) {
    result = base::SysError(errno);
  } else {
    while (::flock(fd, op) != 0) {
      if (errno != EINTR) {
        result = base::SysError(errno);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        result = ErrTimeout;
        break;
      }
    }
  }
  ::timer_delete(timer);
  return result;
}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    (void)Close();
    f_ = std::move(other.f_);
  }
  return *this;
}

Lock::~Lock() { (void)Close(); }

base::Error Lock::Close() {
  if (!f_.is_open()) return {};
  base::Error unlock_err;
  if (::flock(f_.fd(), LOCK_UN) != 0) unlock_err = base::SysError(errno);
  base::Error close_err = f_.Close();
  f_ = platform::File();
  return unlock_err ? unlock_err : close_err;
}

base::Result<Lock> Acquire(const std::string& path, base::Duration timeout) {
  if (!base::filepath::IsAbs(path)) return std::unexpected(ErrNotAbsolute);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    TV_ASSIGN_OR_RETURN(platform::File f, OpenAndLock(path));
    if (f.is_open()) return Lock(std::move(f));
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(ErrTimeout);
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace torvelin::filelock
