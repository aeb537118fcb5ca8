/*
 * Tells whether a node grants access to its owner alone, and can make it so, working on open
 * descriptors so that the node examined is also the node changed. Mode bits and POSIX ACLs are
 * treated together, because an ACL can name further users and groups. MakeOwnerOnly checks the
 * owner, sets the mode and removes the ACLs; IsOwnerOnly tests the same three things without
 * changing them. Where a descriptor call answers EBADF, as it does for an O_PATH fd, the helpers
 * go on to a form that accepts one.
 */
#include "internal/platform/owner_access.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace torvelin::platform {

namespace {

constexpr const char* kACLAccess = "system.posix_acl_access";
constexpr const char* kACLDefault = "system.posix_acl_default";

// Errors that mean "this file system or node keeps no such attribute".
bool NoAttribute(int err) { return err == ENODATA || err == ENOTSUP || err == EOPNOTSUPP; }

#ifdef SYS_fchmodat2
constexpr long kSysFchmodat2 = SYS_fchmodat2;
#else
constexpr long kSysFchmodat2 = 452;  // x86-64 and the generic table agree on this number
#endif

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// fgetxattr, or getxattr through /proc for an O_PATH fd (the f* calls refuse those with EBADF).
ssize_t GetXattr(int fd, const char* attr) {
  // A null buffer of size 0 asks only for the length, so any result of 0 or more means that the
  // attribute exists.
  ssize_t n = ::fgetxattr(fd, attr, nullptr, 0);
  if (n < 0 && errno == EBADF) n = ::getxattr(ProcFdPath(fd).c_str(), attr, nullptr, 0);
  return n;
}

int RemoveXattr(int fd, const char* attr) {
  int rc = ::fremovexattr(fd, attr);
  if (rc != 0 && errno == EBADF) rc = ::removexattr(ProcFdPath(fd).c_str(), attr);
  return rc;
}

}  // namespace

const base::Error ErrForeignOwner = base::NewError("platform: node owned by another user");

uid_t EffectiveUID() { return ::geteuid(); }

namespace {

// The group counts as private when it has the user's name and lists no member but that user; an
// empty member list passes. Any failed lookup answers false, the stricter result.
bool LookUpUserPrivateGroup() {
  const long pw_size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> pw_buf(pw_size > 0 ? static_cast<size_t>(pw_size) : 16384);
  passwd pw{};
  passwd* user = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, pw_buf.data(), pw_buf.size(), &user) != 0 || user == nullptr ||
      user->pw_name == nullptr) {
    return false;
  }
  const long gr_size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> gr_buf(gr_size > 0 ? static_cast<size_t>(gr_size) : 16384);
  group gr{};
  group* found = nullptr;
  // A group with many members may not fit, so the buffer doubles on ERANGE, from 16384 to 32768
  // and so on, until one larger than 16 MiB has also been too small.
  for (;;) {
    const int rc = ::getgrgid_r(::getegid(), &gr, gr_buf.data(), gr_buf.size(), &found);
    if (rc != ERANGE) {
      if (rc != 0 || found == nullptr || found->gr_name == nullptr) return false;
      break;
    }
    if (gr_buf.size() > (1u << 24)) return false;
    gr_buf.resize(gr_buf.size() * 2);
  }
  // Both names point into pw_buf and gr_buf, which must therefore stay alive and unresized through
  // the comparisons below.
  const std::string_view name(user->pw_name);
  if (name != found->gr_name) return false;
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (name != *member) return false;
  }
  return true;
}

}  // namespace

bool GroupIsUserPrivate(gid_t gid) {
  // The user and group records are read once per process, at the first call, and later changes to
  // them do not show. The gid is compared on each call.
  static const bool kPrivate = LookUpUserPrivateGroup();
  return gid == ::getegid() && kPrivate;
}

NodeIdentity IdentityFromStat(const struct stat& st) {
  NodeIdentity id;
  id.Dev = static_cast<std::uint64_t>(st.st_dev);
  id.Ino = static_cast<std::uint64_t>(st.st_ino);
  id.Nlink = static_cast<std::uint64_t>(st.st_nlink);
  id.Mode = st.st_mode;
  id.UID = st.st_uid;
  id.Gid = st.st_gid;
  return id;
}

base::Result<NodeIdentity> FstatIdentity(int fd, std::string_view name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(base::PathError("fstat", name, errno));
  return IdentityFromStat(st);
}

base::Result<bool> HasExtendedACL(int fd) {
  for (const char* attr : {kACLAccess, kACLDefault}) {
    ssize_t n = GetXattr(fd, attr);
    if (n >= 0) return true;
    // An errno that does not mean absence is passed on, so a failed look is never reported as "no
    // ACL".
    if (!NoAttribute(errno)) return std::unexpected(base::PathError("fgetxattr", attr, errno));
  }
  return false;
}

base::Error RemoveExtendedACL(int fd) {
  for (const char* attr : {kACLAccess, kACLDefault}) {
    // A missing attribute counts as success, so the call can be repeated and works on file systems
    // without ACLs.
    if (RemoveXattr(fd, attr) != 0 && !NoAttribute(errno)) {
      return base::PathError("fremovexattr", attr, errno);
    }
  }
  return {};
}

base::Error ChmodFd(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) return {};
  // A descriptor that is not open gives EBADF too; it goes on to fchmodat2 and normally fails
  // there again.
  if (errno != EBADF) return base::SysError(errno);
  // An O_PATH fd: fchmodat2 with AT_EMPTY_PATH (Linux 6.6+), else the /proc entry of the fd.
  if (::syscall(kSysFchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return {};
  // These three are taken as "call or flag not supported" and lead to the /proc path; another
  // errno, such as EPERM, is the final answer.
  if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return base::SysError(errno);
  if (::chmod(ProcFdPath(fd).c_str(), mode) != 0) return base::SysError(errno);
  return {};
}

base::Error MakeOwnerOnly(int fd, mode_t perm) {
  TV_ASSIGN_OR_RETURN_ERR(NodeIdentity id, FstatIdentity(fd));
  // The owner is checked before anything is changed, so a refused node keeps its mode and ACLs.
  if (!id.OwnedByEffectiveUser()) return ErrForeignOwner;
  mode_t want = perm & 0777;
  // All twelve bits are compared although want holds nine: a mode of 02700 differs from 0700, so
  // the chmod runs and clears the set-group-ID bit.
  if ((id.Mode & 07777) != want) TV_TRY_ERR(ChmodFd(fd, want));
  // Removing the access ACL after fchmod: the kernel keeps the ACL mask in step with the group
  // bits, so the order does not matter for the result, but a removal must always happen.
  return RemoveExtendedACL(fd);
}

base::Result<bool> IsOwnerOnly(int fd) {
  TV_ASSIGN_OR_RETURN(NodeIdentity id, FstatIdentity(fd));
  // One group or other bit is enough to fail: 0750 & 077 is 050, while 0700 leaves 0. The ACLs are
  // read only when the owner and the bits pass.
  if (!id.OwnedByEffectiveUser() || (id.Mode & 077) != 0) return false;
  TV_ASSIGN_OR_RETURN(bool acl, HasExtendedACL(fd));
  return !acl;
}

}  // namespace torvelin::platform
