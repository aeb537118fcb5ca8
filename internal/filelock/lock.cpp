#include "internal/filelock/lock.h"

#include <sys/file.h>

#include <cerrno>
#include <chrono>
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

}  // namespace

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
