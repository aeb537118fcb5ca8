// The package functions EnsureDir and ValidateDir: an absolute directory checked (and created)
// before a Root is opened on it.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/base/paths.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/node.h"
#include "internal/platform/owner_access.h"
#include "internal/privatefs/dir_locks.h"
#include "internal/privatefs/owner_rules.h"
#include "internal/privatefs/root.h"

namespace torvelin::privatefs {

namespace {

// The missing directories from path upwards (path first), ending at the first one that exists,
// which must be a real directory.
base::Result<std::vector<std::string>> MissingDirectoryChain(const std::string& clean) {
  std::vector<std::string> chain;
  std::string p = clean;
  for (;;) {
    auto info = platform::Lstat(p);
    if (info) {
      if (!info->IsDir()) return std::unexpected(ErrRootAncestorNotRealDir);
      return chain;
    }
    if (!base::Is(info.error(), base::ErrNotExist)) {
      return std::unexpected(
          base::Errorf("privatefs: inspect root ancestor: {}", base::W(info.error())));
    }
    chain.push_back(p);
    std::string parent = base::filepath::Dir(p);
    if (parent == p) return std::unexpected(ErrNoExistingRootAncestor);
    p = std::move(parent);
  }
}

// The shared lock of the directory above the chain (unless that is the path itself, as for "/")
// and the exclusive locks of the chain from the top down, or of path alone when nothing is
// missing.
DirLockSet LockEnsureDirChain(const std::string& clean, const std::vector<std::string>& chain) {
  DirLockSet locks;
  std::string above = base::filepath::Dir(chain.empty() ? clean : chain.back());
  if (above != clean) locks.Add(RLockPrivateDir(above));
  if (chain.empty()) {
    locks.Add(LockEnsureDirPath(clean));
  } else {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) locks.Add(LockEnsureDirPath(*it));
  }
  return locks;
}

// mkdir with mode 0700 whatever the umask; a directory that appeared meanwhile is left to the
// checks that follow.
base::Error MakeDir0700(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return base::PathError("mkdir", path, errno);
  }
  auto fd = platform::OpenDirPath(path);
  if (!fd) return fd.error();
  return platform::ChmodFd(fd->get(), 0700);
}

}  // namespace

base::Error EnsureDir(const std::string& path, DirPolicy policy) {
  if (path.empty() || path.front() != '/') return ErrRootMustBeAbsolute;
  if (policy.Access != kDirPrivate && policy.Access != kDirIntegrity) {
    return ErrInvalidDirectoryPolicy;
  }
  const std::string clean = base::filepath::Clean(path);
  TV_ASSIGN_OR_RETURN_ERR(std::vector<std::string> chain, MissingDirectoryChain(clean));
  DirLockSet locks = LockEnsureDirChain(clean, chain);

  // An existing path (or a failed look at it) is checked, never created over.
  auto check_existing = [&](const base::Result<platform::FileInfo>& st) -> base::Error {
    if (!st) return base::Errorf("privatefs: inspect root: {}", base::W(st.error()));
    if (base::Error err = ValidateOrRepairDir(clean, *st, policy.Access, policy.RepairOwned)) {
      return AtNode(err, "dir", path);
    }
    return {};
  };

  auto info = platform::Lstat(clean);
  if (!info && base::Is(info.error(), base::ErrNotExist) && policy.AllowExisting) {
    // Create only directories that are covered by the locks taken above.
    TV_ASSIGN_OR_RETURN_ERR(std::vector<std::string> now, MissingDirectoryChain(clean));
    if (now.empty()) {
      // Another process created the directory since the first look: it is an existing directory
      // now and must pass the same check as one (never accepted unchecked).
      return check_existing(platform::Lstat(clean));
    }
    for (const std::string& member : now) {
      if (std::find(chain.begin(), chain.end(), PrivateDirKey(member)) == chain.end()) {
        return base::Errorf("privatefs: root ancestor changed during creation: {}", member);
      }
    }
    for (auto it = now.rbegin(); it != now.rend(); ++it) {
      if (base::Error err = MakeDir0700(*it)) {
        return base::Errorf("privatefs: create root: {}", base::W(err));
      }
    }
    const bool repair = policy.RepairOwned || policy.Access == kDirPrivate;
    for (auto it = now.rbegin(); it != now.rend(); ++it) {
      auto created = platform::Lstat(*it);
      if (!created) {
        return base::Errorf("privatefs: inspect created root component: {}",
                            base::W(created.error()));
      }
      if (base::Error err = ValidateOrRepairDir(*it, *created, policy.Access, repair)) {
        return base::Errorf("privatefs: secure created root component: {}",
                            base::W(AtNode(err, "dir", *it)));
      }
    }
    return {};
  }
  return check_existing(info);
}

base::Error ValidateDir(const std::string& path) {
  DirLockGuard lock = RLockPrivateDir(base::filepath::Dir(base::filepath::Clean(path)));
  auto info = platform::Lstat(path);
  if (!info) return base::Errorf("privatefs: inspect root: {}", base::W(info.error()));
  if (base::Error err = ValidateOrRepairDir(path, *info, kDirPrivate, false)) {
    return AtNode(err, "dir", path);
  }
  return {};
}

}  // namespace torvelin::privatefs
