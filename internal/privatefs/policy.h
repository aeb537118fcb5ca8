#pragma once
// How a private directory or file is checked, created and written.

#include <cstdint>

namespace torvelin::privatefs {

// The access level a directory is held to.
enum class DirAccess : std::uint8_t {
  // Owned by the effective uid, no permission bit for group or others (mode & 077 == 0) and no
  // extended POSIX ACL.
  kDirPrivate = 1,
  // Owned by the effective uid, nobody else may write (mode & 002 == 0, and group write only for
  // the user's own private group, platform::GroupIsUserPrivate); others may read. Used
  // for directories that belong to the user but not to this system alone (the agents' folders).
  kDirIntegrity = 2,
};
inline constexpr DirAccess kDirPrivate = DirAccess::kDirPrivate;
inline constexpr DirAccess kDirIntegrity = DirAccess::kDirIntegrity;

struct DirPolicy {
  // Consulted by every directory check.
  DirAccess Access = kDirPrivate;
  // Package EnsureDir only: an existing DirPrivate directory that the user owns and that fails
  // the check is made private.
  bool RepairOwned = false;
  // Package EnsureDir only (and so OpenRoot): a missing directory and its missing ancestors are
  // created; when clear a missing directory is an error.
  bool AllowExisting = false;
};

struct FilePolicy {
  // WriteReader/WriteFile: keep the replaced file's owner bits (mode & 0600; 0400 when both are
  // clear), so a read-only file stays read-only.
  bool PreserveStricter = false;
  // WriteReader/WriteFile: neither the file nor its folder is flushed; for scratch files that a
  // crash may lose because nothing refers to them afterwards (a bundle's staged members).
  bool Unflushed = false;
  // WriteReader/WriteFile: the file is flushed, its folder is not: a caller replacing many files
  // in one folder flushes it once (SyncDir) before anything may rely on the new names.
  bool FolderUnflushed = false;
};

}  // namespace torvelin::privatefs
