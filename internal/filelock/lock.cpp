#include "internal/filelock/lock.h"

#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/base/paths.h"
#include "internal/privatefs/root.h"

namespace torvelin::filelock {

const base::Error ErrNotAbsolute = base::NewError("filelock: path must be absolute");
const base::Error ErrTimeout = base::NewError("filelock: timeout");

namespace {

// The in-process gates: per lock path, whether a thread of this process holds (or is taking) the
// file lock exclusively, how many hold it shared, and how many wait. An entry lives while it is
// held or waited for.
struct Gates {
  struct Entry {
    bool Held = false;  // exclusively
    int Shared = 0;
    int Waiters = 0;
    std::condition_variable Cv;
  };
  std::mutex Mu;
  std::unordered_map<std::string, std::unique_ptr<Entry>> Entries;
};

Gates& TheGates() {
  static Gates* gates = new Gates();  // never destroyed: locks may be released during exit
  return *gates;
}

// Waits until deadline for the gate of path; false on timeout.
bool EnterGate(const std::string& path, bool shared,
               std::chrono::steady_clock::time_point deadline) {
  Gates& g = TheGates();
  std::unique_lock hold(g.Mu);
  std::unique_ptr<Gates::Entry>& slot = g.Entries[path];
  if (!slot) slot = std::make_unique<Gates::Entry>();
  Gates::Entry& e = *slot;
  ++e.Waiters;
  bool got = e.Cv.wait_until(hold, deadline, [&] { return !e.Held && (shared || e.Shared == 0); });
  --e.Waiters;
  if (got) {
    if (shared) {
      ++e.Shared;
    } else {
      e.Held = true;
    }
  } else if (e.Waiters == 0 && !e.Held && e.Shared == 0) {
    g.Entries.erase(path);
  }
  return got;
}

void LeaveGate(const std::string& path, bool shared) {
  Gates& g = TheGates();
  std::lock_guard hold(g.Mu);
  auto it = g.Entries.find(path);
  if (it == g.Entries.end()) return;
  Gates::Entry& e = *it->second;
  if (shared) {
    --e.Shared;
  } else {
    e.Held = false;
  }
  if (e.Waiters == 0 && e.Shared == 0 && !e.Held) {
    g.Entries.erase(it);
  } else {
    e.Cv.notify_all();
  }
}

// Opens the lock file (the directory and the file are opened afresh and checked).
base::Result<platform::File> OpenLockFile(const std::string& path) {
  TV_ASSIGN_OR_RETURN(privatefs::Root root,
                      privatefs::OpenRoot(base::filepath::Dir(path),
                                          privatefs::DirPolicy{.Access = privatefs::kDirPrivate,
                                                               .RepairOwned = true,
                                                               .AllowExisting = true}));
  base::Result<platform::File> opened = root.OpenAppendRegularRepair(base::filepath::Base(path));
  base::Error close_err = root.Close();
  if (!opened) return std::unexpected(opened.error());
  platform::File f = std::move(*opened);
  if (close_err) return std::unexpected(close_err);  // f is closed on the way out
  return f;
}

// The signal that ends a timed flock wait. Its handler does nothing and is installed without
// SA_RESTART, so the blocked flock returns EINTR.
int WakeSignal() { return SIGRTMAX - 1; }

void IgnoreWake(int) {}

base::Error InstallWakeHandler() {
  static std::once_flag once;
  static int err = 0;
  std::call_once(once, [] {
    struct sigaction sa{};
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
    gate_ = std::move(other.gate_);
    shared_ = other.shared_;
    other.gate_.clear();
  }
  return *this;
}

Lock::~Lock() { (void)Close(); }

base::Error Lock::Close() {
  if (!f_.IsOpen()) return {};
  base::Error unlock_err;
  if (::flock(f_.Fd(), LOCK_UN) != 0) unlock_err = base::SysError(errno);
  base::Error close_err = f_.Close();
  f_ = platform::File();
  if (!gate_.empty()) {
    LeaveGate(gate_, shared_);
    gate_.clear();
  }
  return unlock_err ? unlock_err : close_err;
}

namespace {

base::Result<Lock> AcquireAs(const std::string& path, bool shared, base::Duration timeout) {
  if (!base::filepath::IsAbs(path)) return std::unexpected(ErrNotAbsolute);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::max(timeout, base::Duration::zero());
  if (!EnterGate(path, shared, deadline)) return std::unexpected(ErrTimeout);
  auto opened = OpenLockFile(path);
  if (!opened) {
    LeaveGate(path, shared);
    return std::unexpected(opened.error());
  }
  // The rest of the wait goes to other processes; at least one try is always made.
  const auto left =
      std::chrono::duration_cast<base::Duration>(deadline - std::chrono::steady_clock::now());
  if (base::Error err = LockFd(opened->Fd(), shared ? LOCK_SH : LOCK_EX, left)) {
    LeaveGate(path, shared);
    return std::unexpected(err);
  }
  return Lock(std::move(*opened), path, shared);
}

}  // namespace

base::Result<Lock> Acquire(const std::string& path, base::Duration timeout) {
  return AcquireAs(path, /*shared=*/false, timeout);
}

base::Result<Lock> AcquireShared(const std::string& path, base::Duration timeout) {
  return AcquireAs(path, /*shared=*/true, timeout);
}

}  // namespace torvelin::filelock
