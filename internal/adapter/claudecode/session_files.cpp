#include "internal/adapter/claudecode/session_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/sys_calls.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::adapter::claudecode {

namespace fp = base::filepath;

ssize_t sessionFileWrites::Write(int fd, const char* data, size_t n) {
  return ::write(fd, data, n);
}

namespace {

std::mutex writesMu;
std::shared_ptr<sessionFileWrites>& writesSlot() {
  static auto* slot = new std::shared_ptr<sessionFileWrites>(std::make_shared<sessionFileWrites>());
  return *slot;
}
std::shared_ptr<sessionFileWrites> writes() {
  std::lock_guard lock(writesMu);
  return writesSlot();
}

// Writes all of data; a write that makes no progress is the short-write error.
base::Error writeAll(int fd, std::string_view data, const std::string& name) {
  auto w = writes();
  while (!data.empty()) {
    ssize_t n = w->Write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", name, errno);
    }
    if (n == 0) return base::Errorf("write {}: short write", name);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<std::string> readAll(int fd, const std::string& name) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::PathError("read", name, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Opens the session file itself: never through a link at its name, never blocking on a pipe
// swapped in for it.
int openSession(const std::string& path, int flags) {
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// The path's entry, or nullopt when it is gone.
base::Result<std::optional<platform::FileInfo>> lookPath(const std::string& path) {
  auto info = platform::Lstat(path);
  if (info) return std::optional<platform::FileInfo>(*info);
  if (base::Is(info.error(), base::ErrNotExist)) return std::optional<platform::FileInfo>();
  return std::unexpected(info.error());
}

// The temporary file beside a session: ".torvelin-claude-session-<random>.tmp", created
// exclusively and owner-only, then given mode.
struct tempFile {
  platform::UniqueFd fd;
  std::string name;
};
base::Result<tempFile> createTemp(int dirfd, mode_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = base::RandomHex(8);
    if (!suffix) return std::unexpected(suffix.error());
    std::string name = ".torvelin-claude-session-" + *suffix + ".tmp";
    auto fd = platform::OpenBeneath(dirfd, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) {
      if (base::Is(fd.error(), base::ErrExist)) continue;
      return std::unexpected(fd.error());
    }
    if (::fchmod(fd->get(), mode & 0777) != 0) {
      int e = errno;
      (void)platform::UnlinkBeneath(dirfd, name, false);
      return std::unexpected(base::PathError("chmod", name, e));
    }
    return tempFile{std::move(*fd), std::move(name)};
  }
  return std::unexpected(base::Errorf("claudecode: no free temporary name in session folder"));
}

// Writes bytes to the temporary file, flushes and closes it; removes it on failure. written,
// when given, receives its metadata before the close.
base::Error fillTemp(int dirfd, tempFile& tmp, std::string_view bytes,
                     platform::FileInfo* written = nullptr) {
  base::Error err = writeAll(tmp.fd.get(), bytes, tmp.name);
  if (!err) err = platform::SyncFd(tmp.fd.get());
  if (!err && written != nullptr) {
    auto info = platform::StatFd(tmp.fd.get(), tmp.name);
    if (info) {
      *written = *info;
    } else {
      err = info.error();
    }
  }
  if (!err) err = tmp.fd.Close();
  tmp.fd.Reset();
  if (err) (void)platform::UnlinkBeneath(dirfd, tmp.name, false);
  return err;
}

bool sameNodeAll(std::initializer_list<const platform::FileInfo*> infos) {
  const platform::FileInfo* first = *infos.begin();
  for (const auto* i : infos) {
    if (!first->SameNode(*i)) return false;
  }
  return true;
}

// The checks shared by append and rewrite: the open handle, the path and the snapshot name one
// file holding exactly the snapshot's bytes. Raced gives false; an error is returned.
base::Result<bool> handleStillSnapshot(int fd, const std::string& path,
                                       std::string_view snapshot_bytes,
                                       const platform::FileInfo& snapshot) {
  auto h1 = platform::StatFd(fd, path);
  if (!h1) return std::unexpected(h1.error());
  auto p1 = lookPath(path);
  if (!p1) return std::unexpected(p1.error());
  if (!*p1) return false;
  if (!sameNodeAll({&snapshot, &*h1, &**p1}) || h1->size != (*p1)->size ||
      h1->size != static_cast<int64_t>(snapshot_bytes.size())) {
    return false;
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(base::PathError("seek", path, errno));
  auto bytes = readAll(fd, path);
  if (!bytes) return std::unexpected(bytes.error());
  auto h2 = platform::StatFd(fd, path);
  if (!h2) return std::unexpected(h2.error());
  auto p2 = lookPath(path);
  if (!p2) return std::unexpected(p2.error());
  if (!*p2) return false;
  if (!sameNodeAll({&*h1, &*h2, &**p2}) || static_cast<int64_t>(bytes->size()) != h2->size ||
      *bytes != snapshot_bytes) {
    return false;
  }
  auto h3 = platform::StatFd(fd, path);
  if (!h3) return std::unexpected(h3.error());
  auto p3 = lookPath(path);
  if (!p3) return std::unexpected(p3.error());
  if (!*p3) return false;
  return sameNodeAll({&*h2, &*h3, &**p3}) && h3->size == (*p3)->size &&
         static_cast<int64_t>(bytes->size()) == h3->size;
}

base::Error refuseNonRegular(const std::string& path) {
  return base::Errorf("claudecode: refusing non-regular session path {}", base::Quote(path));
}

}  // namespace

namespace testing {
void SetSessionFileWrites(std::shared_ptr<sessionFileWrites> w) {
  std::lock_guard lock(writesMu);
  writesSlot() = w ? std::move(w) : std::make_shared<sessionFileWrites>();
}
}  // namespace testing

base::Result<claudeSessionSnapshot> readClaudeSessionSnapshot(const std::string& path) {
  claudeSessionSnapshot snap;
  auto entry = lookPath(path);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return snap;
  if (!(*entry)->IsRegular()) return std::unexpected(refuseNonRegular(path));
  platform::UniqueFd fd(openSession(path, O_RDONLY));
  if (!fd.valid()) {
    // Gone, or replaced by a link since it was looked at: it changed under us.
    if (errno == ENOENT || errno == ELOOP) {
      snap.raced = true;
      return snap;
    }
    return std::unexpected(base::PathError("open", path, errno));
  }
  auto first = platform::StatFd(fd.get(), path);
  if (!first) return std::unexpected(first.error());
  if (!first->IsRegular()) return std::unexpected(refuseNonRegular(path));
  auto bytes = readAll(fd.get(), path);
  if (!bytes) return std::unexpected(bytes.error());
  auto second = platform::StatFd(fd.get(), path);
  if (!second) return std::unexpected(second.error());
  auto third = lookPath(path);
  if (!third) return std::unexpected(third.error());
  if (!*third) {
    snap.raced = true;
    return snap;
  }
  if (!sameNodeAll({&**entry, &*first, &*second, &**third}) || first->size != second->size ||
      second->size != (*third)->size || static_cast<int64_t>(bytes->size()) != second->size) {
    snap.raced = true;
    return snap;
  }
  snap.bytes = std::move(*bytes);
  snap.info = *second;
  snap.present = true;
  return snap;
}

base::Result<bool> writeClaudeSessionExclusive(const std::string& path, std::string_view bytes,
                                               mode_t mode, platform::FileInfo* written) {
  const std::string name = fp::Base(path);
  auto dir = platform::OpenDirPath(fp::Dir(path));
  if (!dir) return std::unexpected(dir.error());
  auto tmp = createTemp(dir->get(), mode);
  if (!tmp) return std::unexpected(tmp.error());
  if (base::Error err = fillTemp(dir->get(), *tmp, bytes, written)) return std::unexpected(err);
  // The rename moves the completed file in only where nothing is: an existing session (or
  // anything else at the name) is never replaced.
  base::Error err = platform::RenameNoReplaceBeneath(dir->get(), tmp->name, name);
  if (err) {
    (void)platform::UnlinkBeneath(dir->get(), tmp->name, false);
    if (base::Is(err, base::ErrExist)) return false;
    return std::unexpected(err);
  }
  if (base::Error sync = platform::SyncFd(dir->get())) return std::unexpected(sync);
  return true;
}

base::Result<guardedWrite> appendClaudeSessionIfSnapshotCurrent(const std::string& path,
                                                                std::string_view snapshot_bytes,
                                                                const platform::FileInfo& snapshot,
                                                                std::string_view text) {
  guardedWrite out;
  platform::UniqueFd fd(openSession(path, O_RDWR | O_APPEND));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ELOOP) {
      out.raced = true;
      return out;
    }
    return std::unexpected(base::PathError("open", path, errno));
  }
  auto current = handleStillSnapshot(fd.get(), path, snapshot_bytes, snapshot);
  base::Error err;
  if (!current) {
    err = current.error();
  } else if (!*current) {
    out.raced = true;
  } else {
    // Append mode puts the rows at the end whatever Claude Code wrote after the last check.
    err = writeAll(fd.get(), text, path);
    if (!err) err = platform::SyncFd(fd.get());
    if (!err) {
      auto after = platform::StatFd(fd.get(), path);
      if (after) out.after = *after;
      out.written = true;
    }
  }
  base::Error close_err = fd.Close();
  if (err) return std::unexpected(err);
  if (close_err) return std::unexpected(close_err);
  return out;
}

base::Result<guardedWrite> rewriteClaudeSessionIfSnapshotCurrent(const std::string& path,
                                                                 std::string_view snapshot_bytes,
                                                                 const platform::FileInfo& snapshot,
                                                                 std::string_view bytes) {
  guardedWrite out;
  const std::string name = fp::Base(path);
  auto dir = platform::OpenDirPath(fp::Dir(path));
  if (!dir) return std::unexpected(dir.error());
  const int dirfd = dir->get();

  platform::UniqueFd fd(openSession(path, O_RDONLY));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ELOOP) {
      out.raced = true;
      return out;
    }
    return std::unexpected(base::PathError("open", path, errno));
  }
  // The new content is complete and flushed before the session is touched.
  auto tmp = createTemp(dirfd, snapshot.Perm() & 0777);
  if (!tmp) return std::unexpected(tmp.error());
  if (base::Error err = fillTemp(dirfd, *tmp, bytes)) return std::unexpected(err);
  auto drop_tmp = [&] { (void)platform::UnlinkBeneath(dirfd, tmp->name, false); };

  auto current = handleStillSnapshot(fd.get(), path, snapshot_bytes, snapshot);
  if (!current || !*current) {
    drop_tmp();
    if (!current) return std::unexpected(current.error());
    out.raced = true;
    return out;
  }
  auto sys = platform::Sys();
  if (sys->Renameat2(dirfd, tmp->name.c_str(), dirfd, name.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    if (e != EINVAL && e != ENOSYS) {
      drop_tmp();
      return std::unexpected(base::PathError("rename", path, e));
    }
    // A file system without the exchange: the checked file is replaced whole by the rename.
    if (base::Error err = platform::RenameBeneath(dirfd, tmp->name, name)) {
      drop_tmp();
      return std::unexpected(err);
    }
    if (base::Error err = platform::SyncFd(dirfd)) return std::unexpected(err);
    out.written = true;
    return out;
  }
  // The checked file should now sit at the temporary name. Another file swapped in at the name,
  // or a write that reached the checked file after the last check (a changed size), puts it
  // back, carrying over anything already appended to ours.
  auto old_after = platform::StatFd(fd.get(), path);
  auto displaced = platform::StatBeneath(dirfd, tmp->name);
  if (old_after && displaced && displaced->SameNode(*old_after) &&
      old_after->size == static_cast<int64_t>(snapshot_bytes.size())) {
    drop_tmp();
    if (base::Error err = platform::SyncFd(dirfd)) return std::unexpected(err);
    out.written = true;
    return out;
  }
  if (sys->Renameat2(dirfd, tmp->name.c_str(), dirfd, name.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    return std::unexpected(base::Errorf(
        "claudecode: session {} changed during rewrite; its previous content is kept at {}: {}",
        base::Quote(path), base::Quote(tmp->name), base::W(base::PathError("rename", path, e))));
  }
  base::Error err;
  if (auto ours = platform::OpenBeneath(dirfd, tmp->name, O_RDONLY)) {
    auto extra = readAll(ours->get(), tmp->name);
    if (extra && extra->size() > bytes.size()) {
      platform::UniqueFd target(openSession(path, O_WRONLY | O_APPEND));
      if (target.valid()) {
        err = writeAll(target.get(), std::string_view(*extra).substr(bytes.size()), path);
      }
    }
  }
  drop_tmp();
  if (err) return std::unexpected(err);
  if (!old_after) return std::unexpected(old_after.error());
  if (!displaced) return std::unexpected(displaced.error());
  out.raced = true;
  return out;
}

}  // namespace torvelin::adapter::claudecode
