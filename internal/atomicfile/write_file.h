#pragma once
// Whole-file replacement by path, outside any private root. A reader of the path sees either the
// old or the new content, never a mixture: the bytes go to a temporary file beside the target
// (target + ".tmp." + 16 lower-case hex digits), which is flushed and then renamed over the
// target. Content equal to what the file already holds is not rewritten.
//
// Owner-only modes (perm & 0077 == 0) also make the file private: owned by the effective uid, a
// single link, permission bits perm & 0777 and no extended POSIX ACL. Other modes (0644) only set
// the permission bits and leave any ACL the file has as it is.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::atomicfile {

// Replaces the file at path (absolute, or relative to the working directory; used as given) with
// data and sets its permission bits to perm & 0777. When the file already holds exactly data,
// neither the content nor the modification time changes; only the mode is corrected and, for an
// owner-only perm, the file is checked and made private (it must be a regular file with one link
// owned by the effective uid). A failure after the temporary file was created removes it and
// leaves the target as it was. After the rename the directory is flushed, so that a successful
// return survives a crash.
//
// Stateless and lock-free: of two concurrent writers of one path the last rename wins whole.
[[nodiscard]] base::Error WriteFile(const std::string& path, std::string_view data, mode_t perm);

// WriteFile without reading the file first to find it already holding data: for a writer that
// knows its data differs from what it last wrote there (a table rewritten after each change), so
// that a rewrite costs the write alone. The file is always replaced.
[[nodiscard]] base::Error ReplaceFile(const std::string& path, std::string_view data, mode_t perm);

// The refusals of the private-file checks, testable by identity through the wrapping
// ("atomicfile: protect tmp <name>: <refusal>").
extern const base::Error
    ErrUnsafePrivateFileIdentity;  // "atomicfile: unsafe private file identity"
extern const base::Error
    ErrFileIdentityChanged;  // "atomicfile: file identity changed during permission repair"
extern const base::Error ErrPrivateFileOwnerMismatch;  // "atomicfile: private file owner mismatch"
extern const base::Error
    ErrUntrustedPrincipal;  // "atomicfile: private file's mode or access list lets another user in"

}  // namespace torvelin::atomicfile

namespace torvelin::atomicfile {

// What a destination was when a caller read it: the node (device, inode), its size and its
// modification time, or its absence. Two identities compare equal when nothing visible replaced
// or rewrote the file in between. Edits that keep the node and the size and land within one tick
// of the file system's timestamp clock are not told apart (the residual case of in-place writes).
struct FileIdentity {
  bool Exists = false;
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  int64_t MtimeNsec = 0;  // st_mtim in nanoseconds since the epoch

  bool operator==(const FileIdentity&) const = default;
};

// The identity of path now (a final symbolic link is followed; a dangling one is the link
// itself). A missing path is an identity with exists = false, not an error.
[[nodiscard]] base::Result<FileIdentity> IdentityOf(const std::string& path);

// A file read together with the identity of the very node read: identity is taken from the open
// handle before the bytes, so any write that lands during or after the read changes it.
struct ReadSnapshot {
  FileIdentity Identity;
  std::string Content;  // empty when !identity.exists
};

// Reads path for a later WriteFileIfUnchanged. A missing file is a snapshot with
// identity.exists = false; any other failure (unreadable, not a regular file) is an error.
[[nodiscard]] base::Result<ReadSnapshot> ReadWithIdentity(const std::string& path);

// WriteFile that replaces path only while it still has the identity expected (taken by
// ReadWithIdentity or IdentityOf when the caller read it). The check is made after the temporary
// file is written and flushed, right before the rename; an absent expected identity creates the
// file without replacing one that appeared meanwhile (no-replace rename). When the destination
// changed, the temporary file is removed, path is left as the other writer left it, and the
// error wraps ErrFileChanged. A write that lands between the final check and the rename (a few
// system calls) is still lost: the window is narrowed from the caller's read-compose-write span
// to that instant, not closed.
[[nodiscard]] base::Error WriteFileIfUnchanged(const std::string& path, std::string_view data,
                                               mode_t perm, const FileIdentity& expected);

extern const base::Error ErrFileChanged;  // "atomicfile: file changed since it was read"

// Flushes the folder at dir (opened following links), making a completed rename or a created
// entry in it durable: until then a crash may bring back the old name binding. File systems that
// cannot flush a folder (EINVAL) have nothing to flush.
[[nodiscard]] base::Error SyncDir(const std::string& dir);

}  // namespace torvelin::atomicfile
