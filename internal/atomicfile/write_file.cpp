#include "internal/atomicfile/write_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "internal/base/hash.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/file.h"
#include "internal/platform/owner_access.h"
#include "internal/platform/sys_calls.h"

namespace torvelin::atomicfile {

const base::Error ErrUnsafePrivateFileIdentity =
    base::NewError("atomicfile: unsafe private file identity");
const base::Error ErrFileIdentityChanged =
    base::NewError("atomicfile: file identity changed during permission repair");
const base::Error ErrPrivateFileOwnerMismatch =
    base::NewError("atomicfile: private file owner mismatch");
const base::Error ErrUntrustedPrincipal =
    base::NewError("atomicfile: private file's mode or access list lets another user in");
const base::Error ErrFileChanged = base::NewError("atomicfile: file changed since it was read");

namespace {

// Owner-only modes grant nothing to group or others; only they get the private-file treatment.
bool OwnerOnly(mode_t perm) { return (perm & 0077) == 0; }

// Opens an existing node without following a final symbolic link, for reading its metadata and
// changing its mode and ACL. O_NONBLOCK keeps a FIFO from blocking the open; the identity checks
// refuse anything that is not a regular file afterwards.
base::Result<int> OpenNoFollow(const std::string& name) {
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  int err = errno;
  // O_NOFOLLOW reports a final symbolic link as ELOOP: a link is never a private file.
  struct stat st;
  if (err == ELOOP && ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(ErrUnsafePrivateFileIdentity);
  }
  return std::unexpected(base::PathError("open", name, err));
}

// A private file is a regular file with exactly one name.
base::Error CheckSingleLinkRegular(const platform::NodeIdentity& id) {
  if (!id.IsRegular() || id.Nlink != 1) return ErrUnsafePrivateFileIdentity;
  return {};
}

// Makes the open file private: owner = effective uid, bits perm & 0777, no extended ACL; then
// re-reads the node to confirm. The write happens every time, also when the file is already
// private.
base::Error ProtectPrivateFile(int fd, const std::string& name, mode_t perm) {
  if (!OwnerOnly(perm)) return {};
  TV_ASSIGN_OR_RETURN_ERR(platform::NodeIdentity id, platform::FstatIdentity(fd, name));
  TV_TRY_ERR(CheckSingleLinkRegular(id));
  if (!id.OwnedByEffectiveUser()) return ErrPrivateFileOwnerMismatch;
  TV_TRY_ERR(platform::RemoveExtendedACL(fd));
  if (::fchmod(fd, perm & 0777) != 0) return base::PathError("chmod", name, errno);

  TV_ASSIGN_OR_RETURN_ERR(platform::NodeIdentity after, platform::FstatIdentity(fd, name));
  if (!after.OwnedByEffectiveUser()) return ErrPrivateFileOwnerMismatch;
  TV_ASSIGN_OR_RETURN_ERR(bool acl, platform::HasExtendedACL(fd));
  if ((after.Mode & 0077) != 0 || acl) return ErrUntrustedPrincipal;
  return {};
}

// Protection of the temporary file being written: a second open by name must reach the very node
// of the first handle, and both must be a single-link regular file, before the second handle is
// made private.
base::Error ProtectPrivateFileAtPath(int fd, const std::string& name, mode_t perm) {
  if (!OwnerOnly(perm)) return {};
  TV_ASSIGN_OR_RETURN_ERR(int second_fd, OpenNoFollow(name));
  platform::UniqueFd second(second_fd);
  TV_ASSIGN_OR_RETURN_ERR(platform::NodeIdentity first_id, platform::FstatIdentity(fd, name));
  TV_ASSIGN_OR_RETURN_ERR(platform::NodeIdentity second_id,
                          platform::FstatIdentity(second.get(), name));
  if (!first_id.SameNode(second_id)) return ErrFileIdentityChanged;
  TV_TRY_ERR(CheckSingleLinkRegular(first_id));
  TV_TRY_ERR(CheckSingleLinkRegular(second_id));
  return ProtectPrivateFile(second.get(), name, perm);
}

// Protection of an existing file by its path (the unchanged-content case).
base::Error ProtectPrivatePath(const std::string& path, mode_t perm) {
  if (!OwnerOnly(perm)) return {};
  TV_ASSIGN_OR_RETURN_ERR(int fd, OpenNoFollow(path));
  platform::UniqueFd guard(fd);
  return ProtectPrivateFile(guard.get(), path, perm);
}

// Whether path is a readable regular file holding exactly data. Anything else (missing, a
// directory, a FIFO, a read error) counts as "not the same content" and leads to a rewrite. A
// file of another size is not read, and the read stops at the first block that differs: a
// rewrite of a large file costs its write, not a read of it as well.
bool HoldsExactly(const std::string& path, std::string_view data) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  platform::UniqueFd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) != data.size()) return false;
  char buf[64 * 1024];
  size_t at = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == data.size();
    const auto got = static_cast<size_t>(n);
    // A file that grew since fstat holds more than data.
    if (got > data.size() - at || data.compare(at, got, std::string_view(buf, got)) != 0) {
      return false;
    }
    at += got;
  }
}

// The directory that holds path, as the path names it ("." for a bare name).
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

}  // namespace

base::Error SyncDir(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::PathError("open", dir, errno);
  platform::UniqueFd guard(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return base::PathError("sync", dir, errno);
  return {};
}

namespace {

FileIdentity IdentityFromStat(const struct stat& st) {
  FileIdentity id;
  id.Exists = true;
  id.Dev = st.st_dev;
  id.Ino = st.st_ino;
  id.Size = st.st_size;
  id.MtimeNsec = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return id;
}

// The shared body of WriteFile and WriteFileIfUnchanged; expected == nullptr replaces
// unconditionally.
base::Error WriteFileImpl(const std::string& path, std::string_view data, mode_t perm,
                          const FileIdentity* expected, bool compare = true);

}  // namespace

base::Result<FileIdentity> IdentityOf(const std::string& path) {
  struct stat st;
  // Stat through the seam: the check right before a rename is where a concurrent writer shows.
  if (platform::Sys()->Fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0) return IdentityFromStat(st);
  int err = errno;
  if (err == ENOENT &&
      platform::Sys()->Fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return IdentityFromStat(st);  // a dangling symbolic link: the link is what a rename replaces
  }
  if (err == ENOENT) return FileIdentity{};
  return std::unexpected(base::PathError("stat", path, err));
}

base::Result<ReadSnapshot> ReadWithIdentity(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    if (err != ENOENT) return std::unexpected(base::PathError("open", path, err));
    TV_ASSIGN_OR_RETURN(FileIdentity id, IdentityOf(path));
    return ReadSnapshot{id, {}};
  }
  platform::UniqueFd guard(fd);
  struct stat st;
  if (platform::Sys()->Fstat(fd, &st) != 0) {
    return std::unexpected(base::PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::PathError("read", path, EISDIR));
  ReadSnapshot snap{IdentityFromStat(st), {}};
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::PathError("read", path, errno));
    if (n == 0) return snap;
    snap.Content.append(buf, static_cast<size_t>(n));
  }
}

base::Error WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  return WriteFileImpl(path, data, perm, nullptr);
}

base::Error WriteFileIfUnchanged(const std::string& path, std::string_view data, mode_t perm,
                                 const FileIdentity& expected) {
  return WriteFileImpl(path, data, perm, &expected);
}

base::Error ReplaceFile(const std::string& path, std::string_view data, mode_t perm) {
  return WriteFileImpl(path, data, perm, nullptr, /*compare=*/false);
}

namespace {

base::Error WriteFileImpl(const std::string& path, std::string_view data, mode_t perm,
                          const FileIdentity* expected, bool compare) {
  const mode_t bits = perm & 0777;

  if (compare && HoldsExactly(path, data)) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) != bits) {
      if (::chmod(path.c_str(), bits) != 0) {
        return base::Errorf("atomicfile: chmod unchanged {}: {}", path,
                            base::W(base::PathError("chmod", path, errno)));
      }
    }
    if (base::Error err = ProtectPrivatePath(path, perm)) {
      return base::Errorf("atomicfile: protect unchanged {}: {}", path, base::W(err));
    }
    return {};
  }

  base::Result<std::string> suffix = base::RandomHex(8);
  if (!suffix) return base::Errorf("atomicfile: random suffix: {}", base::W(suffix.error()));
  const std::string tmp = path + ".tmp." + *suffix;

  // O_EXCL|O_NOFOLLOW: the name is ours alone, never a node someone placed there. The mode is set
  // with fchmod so that the umask does not decide it.
  int fd;
  do {
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return base::Errorf("atomicfile: open tmp {}: {}", tmp,
                        base::W(base::PathError("open", tmp, errno)));
  }
  platform::File file(platform::UniqueFd(fd), tmp);
  // Every failure closes the file (Reset) before the temporary name is removed.
  auto fail = [&file, &tmp](base::Error err) {
    file.Release().Reset();
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(file.Fd(), bits) != 0) {
    return fail(base::Errorf("atomicfile: open tmp {}: {}", tmp,
                             base::W(base::PathError("chmod", tmp, errno))));
  }
  if (base::Error err = ProtectPrivateFileAtPath(file.Fd(), tmp, perm)) {
    return fail(base::Errorf("atomicfile: protect tmp {}: {}", tmp, base::W(err)));
  }
  if (base::Error err = file.Write(data)) {
    return fail(base::Errorf("atomicfile: write tmp {}: {}", tmp, base::W(err)));
  }
  if (base::Error err = file.Sync()) {
    return fail(base::Errorf("atomicfile: fsync tmp {}: {}", tmp, base::W(err)));
  }
  if (base::Error err = file.Release().Close()) {
    const base::Errno* code = base::As<base::Errno>(err);
    return fail(base::Errorf("atomicfile: close tmp {}: {}", tmp,
                             base::W(base::PathError("close", tmp, code ? code->Value : EIO))));
  }
  if (expected != nullptr && !expected->Exists) {
    // Nothing was there when the caller read: create, never replace what appeared since.
    if (int e = platform::RenameNoReplaceNames(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str());
        e != 0) {
      if (e == EEXIST)
        return fail(base::Errorf("atomicfile: {}: {}", path, base::W(ErrFileChanged)));
      base::Error link = base::Errorf("rename {} {}: {}", tmp, path, base::W(base::SysError(e)));
      return fail(base::Errorf("atomicfile: rename {} -> {}: {}", tmp, path, base::W(link)));
    }
    if (base::Error err = SyncDir(DirOf(path))) {
      return base::Errorf("atomicfile: sync dir {}: {}", DirOf(path), base::W(err));
    }
    return {};
  }
  if (expected != nullptr) {
    // The last look before the rename. A write landing between this stat and the rename is
    // still replaced; that window is a few system calls wide, where the caller's read, compose
    // and temporary-file write were not.
    base::Result<FileIdentity> now = IdentityOf(path);
    if (!now) return fail(base::Errorf("atomicfile: recheck {}: {}", path, base::W(now.error())));
    if (*now != *expected) {
      return fail(base::Errorf("atomicfile: {}: {}", path, base::W(ErrFileChanged)));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    base::Error sys = base::SysError(errno);
    base::Error link = base::Errorf("rename {} {}: {}", tmp, path, base::W(sys));
    return fail(base::Errorf("atomicfile: rename {} -> {}: {}", tmp, path, base::W(link)));
  }
  if (base::Error err = SyncDir(DirOf(path))) {
    return base::Errorf("atomicfile: sync dir {}: {}", DirOf(path), base::W(err));
  }
  return {};
}

}  // namespace

}  // namespace torvelin::atomicfile
