#pragma once
// A Root is one private directory, checked and opened once and from then on addressed only by
// relative paths resolved below its open fd. It refuses symbolic links anywhere on the way to a
// target, accepts only real directories and regular single-link files, holds every node it opens
// to the owner-only rules (owner_rules.h), repairs nodes the user owns where the operation allows
// it, and replaces files only through a complete, flushed temporary file and a rename.
//
// Relative paths are "/"-separated, in cleaned form (no empty, "." or ".." element, no leading or
// trailing "/"), and every element must pass the root's component validator (safepath's store
// or native rules). "." names the root itself where a method allows it.
//
// Root is a handle: copies share one open directory, so one Root may be used by many threads at
// once; Close through any copy closes it for all. A default-constructed Root is the absent root
// (every method fails with ErrNilRoot). Files handed out are independent open fds that the caller
// closes; they stay usable after Close.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/file.h"
#include "internal/platform/node.h"
#include "internal/privatefs/dir_locks.h"
#include "internal/privatefs/errors.h"
#include "internal/privatefs/policy.h"

namespace torvelin::privatefs {

class Root;

// Checks (and with AllowExisting creates) path under policy, then opens it. Component names are
// validated with safepath::ValidateStoreComponent.
base::Result<Root> OpenRoot(const std::string& path, DirPolicy policy);
// The same with safepath::ValidateNativeComponent, for the agents' own directories.
base::Result<Root> OpenNativeRoot(const std::string& path, DirPolicy policy);

// Creates (when policy.AllowExisting) and checks an absolute directory. See ensure_dir.cpp.
base::Error EnsureDir(const std::string& path, DirPolicy policy);
// Checks an existing absolute directory against the DirPrivate rules without repairing it.
base::Error ValidateDir(const std::string& path);

// A file created by CreateTemp and its path relative to the root.
struct TempFile {
  platform::File File;
  std::string Rel;
};

// The outcome of WriteReader: bytes copied (so far, on failure) and the SHA-256 of the bytes now
// in the target (all zero on failure).
struct WriteResult {
  std::int64_t Written = 0;
  base::Sha256Digest Digest{};
  base::Error Err;
};

class Root {
 public:
  Root() = default;

  // Closes both fds once; later calls return success.
  base::Error Close();
  // Another handle on the same open directory whose Close lets go of that handle only: the fds
  // stay open while this Root (or another borrowed handle) holds them. Lets an owner keep a root
  // open and lend it to calls that close what they are given. A closed Root lends a closed one.
  Root Borrow() const;

  // The path the root was opened with ("" for the absent root).
  const std::string& Path() const;
  DirAccess Access() const;
  bool NativeNames() const;

  base::Result<platform::FileInfo> StatRoot() const;
  // Stat of rel without following it ("." allowed), with no owner check; a link on the way to it
  // is refused.
  base::Result<platform::FileInfo> Lstat(std::string_view rel) const;
  // One fstatat of rel against the root fd, not following a final link, with no walk and no
  // owner check: links above the last name are followed. It only tells whether rel still names
  // a node that was opened and checked before (same device and inode, and with it that node's
  // mode, owner and link count); never use it to decide what to open.
  base::Result<platform::FileInfo> IdentityAt(std::string_view rel) const;
  // The entries of a directory ("." allowed) in directory order, unsorted, with no owner check.
  // On a failure while listing, the entries read so far come back with the error.
  platform::DirListing ReadDir(std::string_view rel) const;

  // Read-only, private file check, no repair.
  base::Result<platform::File> OpenReadRegular(std::string_view rel) const;
  // Read-only, integrity file check, no repair.
  base::Result<platform::File> OpenReadRegularIntegrity(std::string_view rel) const;
  // Read-only; a file the user owns is made private first.
  base::Result<platform::File> OpenReadRegularRepair(std::string_view rel) const;
  // Read-write; repairs first.
  base::Result<platform::File> OpenReadWriteRegularRepair(std::string_view rel) const;
  // Write-only, neither creating nor truncating; repairs first. For a rewrite in place of a file
  // the caller examined before and compares with the opened one.
  base::Result<platform::File> OpenWriteRegularRepair(std::string_view rel) const;
  // Read-write, append; a missing file is created empty and private.
  base::Result<platform::File> OpenAppendRegular(std::string_view rel) const;
  // As OpenAppendRegular, repairing an existing file first.
  base::Result<platform::File> OpenAppendRegularRepair(std::string_view rel) const;
  // A new private file (mode 0600) that must not exist; the failure when it does wraps
  // base::ErrExist. A new file that fails its check is removed.
  base::Result<platform::File> CreateExclusive(std::string_view rel) const;
  // A fresh file named pattern + 24 lower-case hex digits in dir ("." allowed).
  base::Result<TempFile> CreateTemp(std::string_view dir, std::string_view pattern) const;

  // Replaces rel with data. before_replace, when set, is asked once the new content is written
  // (and flushed), right before it replaces rel; its error leaves rel as it is and is the write's
  // (a caller replacing a file only while it is still the file it read checks that there).
  base::Error WriteFile(std::string_view rel, std::string_view data, FilePolicy policy,
                        const std::function<base::Error()>& before_replace = {}) const;
  // Replaces rel with at most limit bytes read from reader (more is ErrInputExceedsLimit).
  WriteResult WriteReader(std::string_view rel, platform::Reader& reader, std::int64_t limit,
                          FilePolicy policy,
                          const std::function<base::Error()>& before_replace = {}) const;

  // Creates one private directory (mode 0700); an existing name fails wrapping base::ErrExist.
  base::Error Mkdir(std::string_view rel, DirPolicy policy) const;
  // Creates or checks every component of rel ("." does nothing); the folder holding a component
  // it creates is flushed, one that exists is left as it is.
  base::Error EnsureDir(std::string_view rel, DirPolicy policy) const;

  base::Error RemoveRegular(std::string_view rel) const;
  base::Error RemoveEmptyDir(std::string_view rel) const;
  // Rename replacing an existing target, then a sync of the target's directory.
  base::Error Rename(std::string_view from, std::string_view to) const;
  // Rename of tmp onto final; with a backup name ("" for none) an existing final is first moved
  // there (never replacing) and moved back when the rename fails.
  base::Error Replace(std::string_view tmp, std::string_view final_rel,
                      std::string_view backup) const;
  // Rename that fails (wrapping base::ErrExist) when final exists, then a sync of the target's
  // directory unless sync_dir is false (a caller installing many files syncs each folder once).
  base::Error InstallNoReplace(std::string_view tmp, std::string_view final_rel,
                               bool sync_dir = true) const;
  // fsync of a directory ("." allowed), making its entries durable.
  base::Error SyncDir(std::string_view rel) const;
  // syncfs of the file system holding the root: every file written there so far is durable, as
  // after one fsync of each (one flush for a batch of many new files).
  base::Error SyncFileSystem() const;

  // Checks the whole tree below the root and, only when all of it passes, makes every directory
  // and file private. See harden.cpp.
  base::Error HardenPrivateTree() const;

 private:
  friend base::Result<Root> OpenRootImpl(const std::string& path, DirPolicy policy,
                                         bool native_names);
  struct Handles;
  struct State;

  base::Result<std::shared_ptr<const Handles>> WithRoot() const;
  base::Result<std::string> CleanRel(std::string_view rel, bool allow_dot) const;
  base::Error RejectLinks(const Handles& h, std::string_view rel, bool include_last) const;
  // The error of an operation on rel that failed with failure: a link or non-directory on the
  // way, found by the walk, as RejectLinks reports it; otherwise failure itself.
  base::Error WalkRefusalOr(const Handles& h, std::string_view rel, bool include_last,
                            base::Error failure) const;
  // Rename of from (never a link) to to, both cleaned, refusing links on the way to either; no
  // folder flush.
  base::Error RenameChecked(const Handles& h, const std::string& from, const std::string& to) const;
  std::string AbsOf(std::string_view rel) const;
  base::Error AtRelNode(const base::Error& err, std::string_view kind, std::string_view rel) const;

  enum class Prep { kNone, kRepair, kBestEffortRepair };
  base::Result<platform::File> OpenChecked(std::string_view rel, int flags, mode_t mode,
                                           bool walk_last, Prep prep, bool integrity,
                                           bool remove_on_failure) const;
  base::Result<platform::File> OpenAppend(std::string_view rel, bool repair) const;
  base::Error HardenRelative(const Handles& h, std::string_view rel, int fd, bool is_dir) const;
  base::Error EnsureExistingComponent(std::string_view rel, DirPolicy policy) const;
  base::Error RemoveTyped(std::string_view rel, bool want_dir) const;
  base::Error ValidateTreeDir(std::string_view rel) const;
  base::Error HardenDir(std::string_view rel) const;

  std::shared_ptr<State> state_;
};

}  // namespace torvelin::privatefs
