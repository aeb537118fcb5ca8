#pragma once
// Owner-only access on Linux. A node is "owner-only" when its owner is the effective uid, its mode
// grants nothing to group or others, and it carries no extended POSIX ACL (an ACL could grant
// access that the mode bits do not show). These primitives work on open fds so that a check and
// the repair that follows it act on the same node, never on a path that may have been swapped.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::platform {

// The effective uid of this process: the only owner a private node may have.
uid_t EffectiveUID();

// Whether gid is the user's own private group: the effective gid, named as the effective user is,
// and with no member besides that user (the layout in which umask 002 is the default, so that the
// user's folders are group-writable without anyone else gaining a right). Read once from the
// account databases and kept for the process; false when a lookup fails.
bool GroupIsUserPrivate(gid_t gid);

// What fstat tells about an open node, reduced to what the owner-only rules look at.
struct NodeIdentity {
  std::uint64_t Dev = 0;    // st_dev
  std::uint64_t Ino = 0;    // st_ino
  std::uint64_t Nlink = 0;  // st_nlink
  mode_t Mode = 0;          // st_mode: file type and permission bits
  uid_t UID = 0;            // st_uid
  gid_t Gid = 0;            // st_gid

  // Same node: same device and inode.
  bool SameNode(const NodeIdentity& other) const { return Dev == other.Dev && Ino == other.Ino; }
  bool IsRegular() const { return S_ISREG(Mode); }
  bool IsDir() const { return S_ISDIR(Mode); }
  bool IsSymlink() const { return S_ISLNK(Mode); }
  mode_t Perm() const { return Mode & 07777; }
  bool OwnedByEffectiveUser() const { return UID == EffectiveUID(); }
};

NodeIdentity IdentityFromStat(const struct stat& st);

// fstat of an open fd. Errors are PathError("fstat", name, errno); `name` only labels the error.
base::Result<NodeIdentity> FstatIdentity(int fd, std::string_view name = "");

// These work on any fd, O_PATH fds included (needed for sockets, which cannot be opened): an
// O_PATH fd is reached through its /proc/self/fd entry, which names exactly that node.
// Whether the node has an extended POSIX ACL ("system.posix_acl_access", or for directories
// "system.posix_acl_default"). A file system without ACL support has none. Other failures are
// returned as errors so that a check never passes on an unread ACL.
base::Result<bool> HasExtendedACL(int fd);

// Removes both ACL attributes. Absent attributes and file systems without ACL support are success.
base::Error RemoveExtendedACL(int fd);

// fchmod that also works on an O_PATH fd.
base::Error ChmodFd(int fd, mode_t mode);

// Makes an open node owner-only: refuses a node owned by another uid (ErrForeignOwner), then
// sets the permission bits to perm & 0777 with fchmod (only when they differ) and removes any
// extended ACL. The owner check comes first so a foreign node is never touched.
base::Error MakeOwnerOnly(int fd, mode_t perm);

// Whether the node is owner-only with no group/other bits at all (mode & 077 == 0) and no ACL.
base::Result<bool> IsOwnerOnly(int fd);

// Returned by MakeOwnerOnly when the node belongs to another uid.
extern const base::Error ErrForeignOwner;  // "platform: node owned by another user"

}  // namespace torvelin::platform
