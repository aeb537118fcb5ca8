#include "internal/daemon/pid_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <vector>

#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace torvelin::daemon {

namespace {

// A holder that releases the lock between our open and our flock leaves us locking an unlinked
// file; each such loss costs one more round.
constexpr int kAcquireRounds = 16;

// The lock files this process holds. A record lock belongs to the process, not to one
// descriptor: a second descriptor on a held file, opened and closed in this process, would let
// go of it. So a second Acquire of a file held here is refused before it opens the file. The
// mutex is held over every Acquire and Release.
std::mutex g_held_mu;
std::vector<platform::FileInfo> g_held;  // guarded by g_held_mu

bool HeldHere(const platform::FileInfo& node) {
  return std::ranges::any_of(g_held, [&](const platform::FileInfo& h) { return h.SameNode(node); });
}

// Whether name in root is still the node that file has open. Looks at the name without opening
// it (see g_held).
bool StillLinked(const privatefs::Root& root, std::string_view rel, const platform::File& file) {
  base::Result<platform::FileInfo> held = platform::StatFd(file.Fd(), file.Name());
  if (!held) return false;
  base::Result<platform::FileInfo> now = root.IdentityAt(rel);
  return now && now->SameNode(*held);
}

// An exclusive record lock on the whole file, without waiting: 0, or the errno (EAGAIN or
// EACCES when another process holds it).
int TryRecordLock(int fd) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  int rc;
  do {
    rc = ::fcntl(fd, F_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Whether pid names a live process other than this one (a zombie counts as live).
bool OtherProcessAlive(int64_t pid) {
  if (pid <= 0 || pid == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

base::Error WritePID(platform::File& file) {
  if (::ftruncate(file.Fd(), 0) != 0) return base::SysError(errno);
  TV_TRY_ERR(file.Write(std::to_string(::getpid())));
  return file.Sync();
}

}  // namespace

base::Result<int64_t> ReadPID(const platform::File& file) {
  char buf[64];
  ssize_t n;
  do {
    n = ::pread(file.Fd(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(base::PathError("read", file.Name(), errno));
  std::string_view text = base::TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(base::Errorf(
        "invalid pid file contents: {}",
        base::W(base::NewError(fmt::format(
            "{} is {}", base::Quote(text),
            ec == std::errc::result_out_of_range ? "out of range" : "not a decimal number")))));
  }
  return pid;
}

base::Result<Lock> Acquire(const std::string& path) {
  const std::string dir = base::filepath::Dir(path);
  if (base::Error err = base::MkdirAll(dir, 0700)) {
    return std::unexpected(base::Errorf("daemon: mkdir lock dir: {}", base::W(err)));
  }
  base::Result<privatefs::Root> root = privatefs::OpenRoot(
      dir, privatefs::DirPolicy{
               .Access = privatefs::kDirPrivate, .RepairOwned = true, .AllowExisting = true});
  if (!root)
    return std::unexpected(base::Errorf("daemon: secure lock dir: {}", base::W(root.error())));
  const std::string rel = base::filepath::Base(path);

  auto held_by = [&](int64_t pid) {
    (void)root->Close();
    return std::unexpected(base::Errorf("daemon: lock {} held by pid {}", path, pid));
  };

  std::lock_guard held_lock(g_held_mu);
  for (int round = 0; round < kAcquireRounds; ++round) {
    if (base::Result<platform::FileInfo> named = root->IdentityAt(rel); named && HeldHere(*named)) {
      return held_by(::getpid());
    }
    base::Result<platform::File> opened = root->OpenAppendRegularRepair(rel);
    if (!opened) return held_by(0);
    platform::File file = std::move(*opened);
    if (base::Result<platform::FileInfo> node = file.Stat(); node && HeldHere(*node)) {
      // Put back under the name between the look and the open. The descriptor is left open:
      // closing it would end this process's record lock on the file.
      (void)file.Release().release();
      return held_by(::getpid());
    }
    if (int e = TryRecordLock(file.Fd()); e != 0) {
      base::Result<int64_t> pid = ReadPID(file);
      return held_by(pid ? *pid : 0);
    }
    // The flock is what holders before the record lock took, and they still look for it. Held
    // while the record lock is free, it is such a holder's, or a copy of a dead holder's
    // descriptor that lives on in a child the holder forked: only a live recorded process keeps
    // the lock then.
    int rc;
    do {
      rc = ::flock(file.Fd(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      base::Result<int64_t> pid = ReadPID(file);
      if (pid && OtherProcessAlive(*pid)) return held_by(*pid);
    }
    // The previous holder may have removed the file between our open and our lock.
    if (!StillLinked(*root, rel, file)) continue;

    // Whatever the file records is stale now: its writer no longer holds the lock.
    if (base::Error err = WritePID(file)) {
      (void)root->RemoveRegular(rel);
      (void)root->Close();
      return std::unexpected(base::Errorf("daemon: write pid: {}", base::W(err)));
    }
    base::Result<platform::FileInfo> node = file.Stat();
    if (!node) {
      (void)root->RemoveRegular(rel);
      (void)root->Close();
      return std::unexpected(base::Errorf("daemon: write pid: {}", base::W(node.error())));
    }
    g_held.push_back(*node);
    Lock lock;
    lock.path_ = path;
    lock.root_ = std::move(*root);
    lock.rel_ = rel;
    lock.file_ = std::move(file);
    return lock;
  }
  return held_by(0);
}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    (void)Release();
    path_ = std::move(other.path_);
    other.path_.clear();
    root_ = std::move(other.root_);
    rel_ = std::move(other.rel_);
    file_ = std::move(other.file_);
  }
  return *this;
}

Lock::~Lock() { (void)Release(); }

base::Error Lock::Release() {
  if (path_.empty()) return {};
  path_.clear();
  privatefs::Root root = std::move(root_);
  root_ = privatefs::Root();
  std::string rel = std::move(rel_);
  platform::File file = std::move(file_);

  // The file is removed while the locks are still held, so that a process waiting on the old file
  // finds it unlinked and starts over. A file that is no longer ours (deleted by hand and taken
  // by another process meanwhile) is left alone.
  std::lock_guard held_lock(g_held_mu);
  base::Error remove_err;
  if (StillLinked(root, rel, file)) {
    remove_err = root.RemoveRegular(rel);
    if (remove_err && base::Is(remove_err, base::ErrNotExist)) remove_err = base::Error();
  }
  if (base::Result<platform::FileInfo> node = file.Stat()) {
    std::erase_if(g_held, [&](const platform::FileInfo& h) { return h.SameNode(*node); });
  }
  (void)file.Close();
  base::Error close_err = root.Close();
  if (remove_err) return base::Errorf("daemon: release lock: {}", base::W(remove_err));
  return close_err;
}

}  // namespace torvelin::daemon
