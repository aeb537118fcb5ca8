/*
 * Decides whether an open node is private enough to use, and makes one private where that is
 * allowed. A caller hands in an fd; the node is stat'ed, its kind and link count are tested, and
 * ValidatePrivateDescriptor then judges owner, mode and ACL. A repair confirms kind and owner
 * first, then ApplyPrivateMode changes the mode and ACL, and a new stat is judged again. An empty
 * error means the node passed, and no state is kept between calls.
 */
#include "internal/privatefs/owner_rules.h"

#include <fcntl.h>

#include "internal/platform/dir_fd.h"
#include "internal/platform/owner_access.h"
#include "internal/platform/unique_fd.h"
#include "internal/privatefs/errors.h"

namespace torvelin::privatefs {

using platform::FileInfo;
using platform::NodeIdentity;

bool OwnerIsCurrent(const NodeIdentity& id) { return id.UID == platform::EffectiveUID(); }

// The owner is tested before the mode, so a foreign node reports ErrOwnerMismatch whatever its
// bits. For integrity, 0755 passes without an ACL query and 0777 fails on the 002 bit; 0775 passes
// only when the group is the user's private one and no extended ACL exists.
base::Error ValidatePrivateDescriptor(int fd, const NodeIdentity& id, DirAccess access) {
  if (access != kDirPrivate && access != kDirIntegrity) return ErrInvalidDirectoryPolicy;
  if (!OwnerIsCurrent(id)) return ErrOwnerMismatch;
  if (access == kDirIntegrity) {
    // With an extended ACL the group bits are the ACL mask, which bounds every named entry, so
    // the mode alone tells whether anyone else may write.
    if ((id.Mode & 002) != 0) return ErrUntrustedWriter;
    if ((id.Mode & 020) == 0) return {};
    // Group write is no one else's write when the group is the user's own private group (umask
    // 002 leaves every new folder so) and no ACL names anyone through the mask.
    if (!platform::GroupIsUserPrivate(id.Gid)) return ErrUntrustedWriter;
    TV_ASSIGN_OR_RETURN_ERR(bool acl, platform::HasExtendedACL(fd));
    if (acl) return ErrUntrustedWriter;
    return {};
  }
  // 0750 & 077 is 050, so even group read fails here. The ACL is queried only once the mode has
  // passed.
  if ((id.Mode & 077) != 0) return ErrUntrustedPrincipal;
  TV_ASSIGN_OR_RETURN_ERR(bool acl, platform::HasExtendedACL(fd));
  if (acl) return ErrUntrustedPrincipal;
  return {};
}

base::Error ValidateDirInfo(const FileInfo& info) {
  if (!info.IsDir()) return ErrExpectedDirectory;
  return {};
}

base::Error ValidateRepairNode(const FileInfo& info, bool want_dir) {
  if (want_dir) return ValidateDirInfo(info);
  if (info.HasTypeBit()) return ErrExpectedRegularFile;
  return {};
}

// A second hard link would let the file be reached through a name outside the checked folder, so
// exactly one is required. Zero means the name was removed after the open.
base::Error ValidateSingleLinkFile(const FileInfo& info) {
  if (info.IsSymlink()) return ErrUnsafeFileIdentity;
  if (info.ID.Nlink == 0) return ErrOpenedFileUnlinked;
  if (info.ID.Nlink != 1) return ErrUnsafeFileIdentity;
  return {};
}

namespace {

base::Error ValidateFileWith(int fd, DirAccess access) {
  TV_ASSIGN_OR_RETURN_ERR(FileInfo info, platform::StatFd(fd, ""));
  if (info.HasTypeBit()) return ErrExpectedRegularFile;
  TV_TRY_ERR(ValidateSingleLinkFile(info));
  return ValidatePrivateDescriptor(fd, info.ID, access);
}

}  // namespace

base::Error ValidateRegularFile(int fd) { return ValidateFileWith(fd, kDirPrivate); }
base::Error ValidateIntegrityFile(int fd) { return ValidateFileWith(fd, kDirIntegrity); }

base::Error ValidateRepairHandle(int fd, bool want_dir) {
  TV_ASSIGN_OR_RETURN_ERR(FileInfo info, platform::StatFd(fd, ""));
  TV_TRY_ERR(ValidateRepairNode(info, want_dir));
  if (!OwnerIsCurrent(info.ID)) return ErrNodeOwnerMismatch;
  if (!want_dir) TV_TRY_ERR(ValidateSingleLinkFile(info));
  return {};
}

base::Error ValidateRegularDirectoryHandle(int fd, DirAccess access) {
  TV_ASSIGN_OR_RETURN_ERR(FileInfo info, platform::StatFd(fd, ""));
  TV_TRY_ERR(ValidateDirInfo(info));
  return ValidatePrivateDescriptor(fd, info.ID, access);
}

mode_t PrivateRepairMode(const NodeIdentity& id, bool is_dir) {
  if (is_dir) return 0700;
  // 0644 becomes 0600 and 0444 becomes 0400; 0200 becomes 0600, because owner read is added.
  return (id.Mode & 0700) | 0400;
}

base::Error ApplyPrivateMode(int fd, const NodeIdentity& id, bool is_dir) {
  mode_t want = PrivateRepairMode(id, is_dir);
  // Comparing under 07777 also catches setuid, setgid and sticky bits: 02700 differs from 0700 and
  // is reset.
  if ((id.Mode & 07777) != want) TV_TRY_ERR(platform::ChmodFd(fd, want));
  return platform::RemoveExtendedACL(fd);
}

base::Error ValidateOrRepairDir(const std::string& path, const FileInfo& info, DirAccess access,
                                bool repair) {
  if (!info.IsDir()) return ErrRootNotRealDir;
  TV_ASSIGN_OR_RETURN_ERR(platform::UniqueFd fd, platform::OpenDirPath(path));
  // The info passed in is from an earlier look by path, so the node is stat'ed again through the
  // fd and that answer is the one judged.
  TV_ASSIGN_OR_RETURN_ERR(FileInfo now, platform::StatFd(fd.get(), path));
  base::Error rule = ValidatePrivateDescriptor(fd.get(), now.ID, access);
  if (!rule) return {};
  // A failing integrity directory is never changed, even with repair set; the rule's own error
  // goes back to the caller.
  if (!OwnerIsCurrent(now.ID) || !repair || access != kDirPrivate) return rule;
  TV_TRY_ERR(ApplyPrivateMode(fd.get(), now.ID, true));
  TV_ASSIGN_OR_RETURN_ERR(FileInfo after, platform::StatFd(fd.get(), path));
  return ValidatePrivateDescriptor(fd.get(), after.ID, kDirPrivate);
}

base::Error SameNodeIdentity(int first, int second, bool is_dir) {
  TV_ASSIGN_OR_RETURN_ERR(FileInfo a, platform::StatFd(first, ""));
  TV_ASSIGN_OR_RETURN_ERR(FileInfo b, platform::StatFd(second, ""));
  if (!a.SameNode(b)) return ErrNodeIdentityChanged;
  // Both answers are tested, since the link count can change between the two stats.
  for (const FileInfo* info : {&a, &b}) {
    if (info->IsSymlink() || info->IsDir() != is_dir) return ErrUnsafeNodeIdentityDuringRepair;
    if (!is_dir && info->ID.Nlink != 1) return base::NewError("privatefs: unsafe file identity");
  }
  return {};
}

base::Error AtNode(const base::Error& err, std::string_view kind, std::string_view path) {
  return base::Errorf("{} ({} {})", base::W(err), kind, path);
}

}  // namespace torvelin::privatefs
