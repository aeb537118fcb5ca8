#include "internal/platform/dir_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "internal/platform/dir_fd_internal.h"
#include "internal/platform/sys_calls.h"

namespace torvelin::platform {

namespace {

// -1 unknown, 0 missing (ENOSYS seen), 1 works.
std::atomic<int> g_openat2_state{-1};
std::atomic<bool> g_force_walk{false};

// Splits rel into names; "." and empty pieces are dropped. Returns EXDEV for an absolute path or
// a ".." piece, ENOENT for an empty path, 0 otherwise.
int SplitRel(std::string_view rel, std::vector<std::string_view>* out) {
  if (rel.empty()) return ENOENT;
  if (rel.front() == '/') return EXDEV;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view piece = rel.substr(start, end - start);
    if (piece == "..") return EXDEV;
    if (!piece.empty() && piece != ".") out->push_back(piece);
    start = end + 1;
  }
  return 0;
}

int RawOpenat2(int dirfd, const char* path, int flags, mode_t mode) {
  struct open_how how = {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    // EAGAIN: a concurrent rename raced the resolution; the kernel asks for a retry.
    if (fd < 0 && (errno == EAGAIN || errno == EINTR) && attempt < 16) continue;
    return static_cast<int>(fd);
  }
}

// After ENOTDIR from an O_NOFOLLOW|O_DIRECTORY open of name: a symbolic link reports ENOTDIR
// there, while openat2 reports ELOOP. Returns the errno the walk should report.
int LinkAwareErrno(int at, const std::string& name, int err) {
  struct stat st;
  if (err == ENOTDIR && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return err;
}

// The openat walk: every name before the last is opened O_PATH|O_DIRECTORY|O_NOFOLLOW (so it
// must be a real directory); the last is opened with the caller's flags, O_NOFOLLOW included.
int WalkOpen(int dirfd, const std::vector<std::string_view>& names, int flags, mode_t mode) {
  if (names.empty()) return ::openat(dirfd, ".", flags, mode);
  UniqueFd cur;
  int at = dirfd;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string name(names[i]);
    bool last = i + 1 == names.size();
    int fd = last ? ::openat(at, name.c_str(), flags, mode)
                  : ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      errno = LinkAwareErrno(at, name, errno);
      return -1;
    }
    if (last) {
      // O_PATH|O_NOFOLLOW opens a final link itself; refuse it as openat2 would.
      struct stat st;
      if ((flags & O_PATH) && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        ::close(fd);
        errno = ELOOP;
        return -1;
      }
      return fd;
    }
    cur = UniqueFd(fd);
    at = cur.get();
  }
  return -1;  // not reached
}

int OpenBeneathRaw(int dirfd, std::string_view rel, int flags, mode_t mode) {
  std::vector<std::string_view> names;
  if (int e = SplitRel(rel, &names); e != 0) {
    errno = e;
    return -1;
  }
  flags |= O_CLOEXEC;
  if (!g_force_walk.load() && g_openat2_state.load() != 0) {
    // RESOLVE_NO_SYMLINKS refuses a final link too (ELOOP); O_NOFOLLOW is left out here because
    // with O_PATH it would open the link itself instead.
    std::string path(rel);
    int fd = RawOpenat2(dirfd, path.c_str(), flags & ~O_NOFOLLOW, mode);
    if (fd >= 0 || errno != ENOSYS) {
      g_openat2_state.store(1);
      return fd;
    }
    g_openat2_state.store(0);
  }
  return WalkOpen(dirfd, names, flags | O_NOFOLLOW, mode);
}

// The parent directory of the last name of rel, and that name. For a single name the parent is
// dirfd itself (borrowed); otherwise an O_PATH fd opened beneath dirfd.
struct Parent {
  UniqueFd Owned;
  int Fd = -1;
  std::string Base;
};

int OpenParent(int dirfd, std::string_view rel, Parent* out) {
  std::vector<std::string_view> names;
  if (int e = SplitRel(rel, &names); e != 0) return e;
  if (names.empty()) return EINVAL;  // "." has no parent below dirfd
  out->Base = std::string(names.back());
  if (names.size() == 1) {
    out->Fd = dirfd;
    return 0;
  }
  std::string dir;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0) dir += '/';
    dir += names[i];
  }
  int fd = OpenBeneathRaw(dirfd, dir, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return errno;
  out->Owned = UniqueFd(fd);
  out->Fd = fd;
  return 0;
}

}  // namespace

base::Result<UniqueFd> OpenDirPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
  return UniqueFd(fd);
}

base::Result<UniqueFd> OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  int fd = OpenBeneathRaw(dirfd, rel, flags, mode);
  if (fd < 0) return std::unexpected(base::PathError("open", rel, errno));
  return UniqueFd(fd);
}

base::Result<FileInfo> StatBeneath(int dirfd, std::string_view rel) {
  if (rel == ".") return StatFd(dirfd, ".");
  Parent parent;
  if (int e = OpenParent(dirfd, rel, &parent); e != 0) {
    return std::unexpected(base::PathError("lstat", rel, e));
  }
  struct stat st;
  if (Sys()->Fstatat(parent.Fd, parent.Base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(base::PathError("lstat", rel, errno));
  }
  return FileInfoFromStat(st, parent.Base);
}

base::Error MkdirBeneath(int dirfd, std::string_view rel, mode_t mode) {
  Parent parent;
  if (int e = OpenParent(dirfd, rel, &parent); e != 0) return base::PathError("mkdir", rel, e);
  if (::mkdirat(parent.Fd, parent.Base.c_str(), mode) != 0) {
    return base::PathError("mkdir", rel, errno);
  }
  return {};
}

base::Error UnlinkBeneath(int dirfd, std::string_view rel, bool directory) {
  Parent parent;
  if (int e = OpenParent(dirfd, rel, &parent); e != 0) return base::PathError("remove", rel, e);
  if (::unlinkat(parent.Fd, parent.Base.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
    return base::PathError("remove", rel, errno);
  }
  return {};
}

namespace {

base::Error RenameImpl(int dirfd, std::string_view from, std::string_view to, bool noreplace) {
  auto fail = [&](int e) { return base::PathError("rename", fmt::format("{} {}", from, to), e); };
  Parent pf, pt;
  if (int e = OpenParent(dirfd, from, &pf); e != 0) return fail(e);
  if (int e = OpenParent(dirfd, to, &pt); e != 0) return fail(e);
  if (!noreplace) {
    if (::renameat(pf.Fd, pf.Base.c_str(), pt.Fd, pt.Base.c_str()) != 0) return fail(errno);
    return {};
  }
  if (int e = RenameNoReplaceNames(pf.Fd, pf.Base.c_str(), pt.Fd, pt.Base.c_str()); e != 0) {
    return fail(e);
  }
  return {};
}

}  // namespace

int RenameNoReplaceNames(int from_dir, const char* from, int to_dir, const char* to) {
  if (Sys()->Renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // No RENAME_NOREPLACE here: link fails with EEXIST when to exists, which is the check we need;
  // the old name is removed only once the new one is in place.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  if (::unlinkat(from_dir, from, 0) != 0) return errno;
  return 0;
}

base::Error RenameNoReplaceBetween(int from_dir, std::string_view from, int to_dir,
                                   std::string_view to) {
  auto fail = [&](int e) { return base::PathError("rename", fmt::format("{} {}", from, to), e); };
  if (from.empty() || to.empty() || from.find('/') != std::string_view::npos ||
      to.find('/') != std::string_view::npos || from == "." || from == ".." || to == "." ||
      to == "..") {
    return fail(EXDEV);
  }
  if (int e = RenameNoReplaceNames(from_dir, std::string(from).c_str(), to_dir,
                                   std::string(to).c_str());
      e != 0) {
    return fail(e);
  }
  return {};
}

base::Error RenameBeneath(int dirfd, std::string_view from, std::string_view to) {
  return RenameImpl(dirfd, from, to, false);
}

base::Error RenameNoReplaceBeneath(int dirfd, std::string_view from, std::string_view to) {
  return RenameImpl(dirfd, from, to, true);
}

DirListing ReadDirFd(int dirfd) {
  DirListing out;
  // A fresh open of "." gives a stream with its own offset, so the caller's fd is not moved and
  // the listing always starts at the beginning.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    out.Err = base::PathError("open", ".", errno);
    return out;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    out.Err = base::PathError("readdir", ".", errno);
    ::close(fd);
    return out;
  }
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) out.Err = base::PathError("readdir", ".", errno);
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), NodeKind::kIrregular};
    switch (ent->d_type) {
      case DT_REG:
        entry.Kind = NodeKind::kRegular;
        break;
      case DT_DIR:
        entry.Kind = NodeKind::kDirectory;
        break;
      case DT_LNK:
        entry.Kind = NodeKind::kSymlink;
        break;
      case DT_FIFO:
        entry.Kind = NodeKind::kNamedPipe;
        break;
      case DT_SOCK:
        entry.Kind = NodeKind::kSocket;
        break;
      case DT_CHR:
      case DT_BLK:
        entry.Kind = NodeKind::kDevice;
        break;
      default: {
        struct stat st;
        if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.Kind = KindOfMode(st.st_mode);
        }
      }
    }
    out.Entries.push_back(std::move(entry));
  }
  if (::closedir(dir) != 0 && !out.Err) out.Err = base::PathError("close", ".", errno);
  return out;
}

base::Error SyncFd(int fd) {
  if (::fsync(fd) != 0) return base::SysError(errno);
  return {};
}

base::Error ClearNonblock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return base::SysError(errno);
  if ((flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::SysError(errno);
  }
  return {};
}

namespace testing {
void ForceOpenatWalk(bool force) { g_force_walk.store(force); }
}  // namespace testing

}  // namespace torvelin::platform
