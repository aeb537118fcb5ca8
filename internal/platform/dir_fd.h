#pragma once
// Operations relative to an open directory fd that cannot leave it.
//
// Every `rel` here is a relative path of "/"-separated names below the directory, or "." for the
// directory itself. An absolute path or a ".." piece is refused with EXDEV before anything is
// touched, and no symbolic link is followed anywhere on the way, the last name included (ELOOP):
// the opens use openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or, on kernels without
// openat2, an openat(O_NOFOLLOW) walk from name to name. Operations on a name (stat, mkdir,
// unlink, rename) first open its parent directory the same way and then act on the last name
// relative to that fd, so a link swapped in above the last name is never traversed.
//
// Failures are base::PathError values (op, rel, errno): callers test them with
// base::Is(err, base::ErrNotExist) / base::ErrExist.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/node.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::platform {

// Opens a directory named by a path (absolute or relative to the working directory), read-only.
// A final symbolic link is refused (ELOOP); links above it are the caller's to check.
base::Result<UniqueFd> OpenDirPath(const std::string& path);

// Opens rel below dirfd. O_CLOEXEC and O_NOFOLLOW are always added; `mode` is used only with
// O_CREAT. With rel "." the directory itself is reopened.
base::Result<UniqueFd> OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// Stat of rel below dirfd without following a final link ("." stats dirfd itself).
base::Result<FileInfo> StatBeneath(int dirfd, std::string_view rel);

base::Error MkdirBeneath(int dirfd, std::string_view rel, mode_t mode);

// Removes a file (directory = false) or an empty directory (directory = true).
base::Error UnlinkBeneath(int dirfd, std::string_view rel, bool directory);

// Renames from to to, both below dirfd, replacing an existing to.
base::Error RenameBeneath(int dirfd, std::string_view from, std::string_view to);

// Renames from to to only when to does not exist: the failure then wraps base::ErrExist (EEXIST).
// Uses renameat2(RENAME_NOREPLACE); where the file system does not support it, link + unlink
// (which, unlike the rename, cannot move a directory).
base::Error RenameNoReplaceBeneath(int dirfd, std::string_view from, std::string_view to);

// The same for one name in from_dir moved to one name in to_dir (plain names, no "/"): a file
// moved between two directories the caller opened, never replacing the target.
base::Error RenameNoReplaceBetween(int from_dir, std::string_view from, int to_dir,
                                   std::string_view to);
// The bare call behind both: 0 or the errno.
int RenameNoReplaceNames(int from_dir, const char* from, int to_dir, const char* to);

struct DirEntry {
  std::string Name;
  NodeKind Kind = NodeKind::kIrregular;
};

// The entries of an open directory fd in directory order, without "." and "..". On failure the
// entries read so far come back with the error. The fd's own offset is not used or moved.
struct DirListing {
  std::vector<DirEntry> Entries;
  base::Error Err;
};
DirListing ReadDirFd(int dirfd);

// fsync of a file or directory fd (a directory's fsync makes its entries durable).
base::Error SyncFd(int fd);

// Clears O_NONBLOCK on an fd that was opened non-blocking so that a pipe or device swapped in for
// a regular file could not block the open.
base::Error ClearNonblock(int fd);

}  // namespace torvelin::platform
