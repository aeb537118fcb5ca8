#include "internal/privatefs/harden.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/paths.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/owner_access.h"
#include "internal/platform/unique_fd.h"
#include "internal/privatefs/errors.h"
#include "internal/privatefs/owner_rules.h"
#include "internal/privatefs/root.h"
#include "internal/privatefs/root_internal.h"

namespace torvelin::privatefs {

using platform::FileInfo;
using platform::UniqueFd;

namespace {

constexpr int kProbeFlags = O_NONBLOCK | O_NOCTTY;

std::string ChildOf(std::string_view rel, std::string_view name) {
  if (rel == ".") return std::string(name);
  std::string out(rel);
  out += '/';
  out += name;
  return out;
}

// The entries of one listed directory of the tree, in listing order. A link or a special node
// stops the walk; a subdirectory goes to on_dir; a regular file is opened, must still be the node
// that was listed and pass the repair-handle check, and goes to on_file with its fd. An entry that
// another process removed or renamed away since the listing (the temporary file of an atomic
// replacement, a record deleted meanwhile) is no longer in the tree and is passed over.
base::Error VisitTreeEntries(int root_fd, std::string_view rel, const platform::DirListing& listing,
                             const std::function<base::Error(const std::string&)>& on_dir,
                             const std::function<base::Error(const std::string&, int)>& on_file) {
  for (const platform::DirEntry& entry : listing.Entries) {
    std::string child = ChildOf(rel, entry.Name);
    auto stat = platform::StatBeneath(root_fd, child);
    if (!stat && base::Is(stat.error(), base::ErrNotExist)) continue;
    TV_ASSIGN_OR_RETURN_ERR(FileInfo info, std::move(stat));
    if (info.IsSymlink()) return ErrLinkRejectedDuringMigration;
    if (info.IsDir()) {
      TV_TRY_ERR(on_dir(child));
      continue;
    }
    if (info.HasTypeBit()) return ErrSpecialNodeRejectedDuringMigration;
    auto open = platform::OpenBeneath(root_fd, child, O_RDONLY | kProbeFlags);
    if (!open && base::Is(open.error(), base::ErrNotExist)) continue;
    TV_ASSIGN_OR_RETURN_ERR(UniqueFd file, std::move(open));
    TV_ASSIGN_OR_RETURN_ERR(FileInfo opened, platform::StatFd(file.get(), child));
    if (opened.ID.Nlink == 0) continue;  // unlinked after the listing
    if (!opened.SameNode(info)) {
      // Replaced under the same name since the stat (an atomic replacement by another writer):
      // the file the name holds now is checked when a second look shows it is the one opened.
      auto again = platform::StatBeneath(root_fd, child);
      if (!again && base::Is(again.error(), base::ErrNotExist)) continue;
      TV_ASSIGN_OR_RETURN_ERR(FileInfo now, std::move(again));
      if (!now.SameNode(opened) || now.IsSymlink() || now.IsDir() || now.HasTypeBit()) {
        return ErrNodeIdentityChangedDuringMigration;
      }
    }
    base::Error err = ValidateRepairHandle(file.get(), false);
    if (!err) err = on_file(child, file.get());
    // Unlinked or renamed away while it was being checked: it has left the tree.
    if (err && !base::Is(err, ErrOpenedFileUnlinked) && !base::Is(err, base::ErrNotExist)) {
      return err;
    }
    TV_TRY_ERR(file.Close());
  }
  return {};
}

}  // namespace

// ---- Tree hardening -----------------------------------------------------------------------------

base::Error Root::HardenPrivateTree() const {
  // Nothing is changed unless the whole tree passes the check pass first.
  TV_TRY_ERR(ValidateTreeDir("."));
  return HardenDir(".");
}

base::Error Root::ValidateTreeDir(std::string_view rel) const {
  TV_ASSIGN_OR_RETURN_ERR(auto h, WithRoot());
  if (rel != ".") TV_TRY_ERR(RejectLinks(*h, rel, true));
  DirLockGuard lock = RLockPrivateDir(AbsOf(rel));
  TV_ASSIGN_OR_RETURN_ERR(UniqueFd dir,
                          platform::OpenBeneath(h->RootFd.get(), rel, O_RDONLY | kProbeFlags));
  TV_TRY_ERR(ValidateRepairHandle(dir.get(), true));
  platform::DirListing listing = platform::ReadDirFd(dir.get());
  TV_TRY_ERR(listing.Err);
  TV_TRY_ERR(dir.Close());
  return VisitTreeEntries(
      h->RootFd.get(), rel, listing,
      [this](const std::string& child) { return ValidateTreeDir(child); },
      [](const std::string&, int) { return base::Error(); });
}

base::Error Root::HardenDir(std::string_view rel) const {
  TV_ASSIGN_OR_RETURN_ERR(auto h, WithRoot());
  if (rel != ".") TV_TRY_ERR(RejectLinks(*h, rel, true));
  TV_ASSIGN_OR_RETURN_ERR(UniqueFd dir,
                          platform::OpenBeneath(h->RootFd.get(), rel, O_RDONLY | kProbeFlags));
  TV_TRY_ERR(ValidateRepairHandle(dir.get(), true));
  TV_TRY_ERR(HardenRelative(*h, rel, dir.get(), true));
  DirLockGuard lock = RLockPrivateDir(AbsOf(rel));
  platform::DirListing listing = platform::ReadDirFd(dir.get());
  TV_TRY_ERR(listing.Err);
  TV_TRY_ERR(dir.Close());
  TV_TRY_ERR(VisitTreeEntries(
      h->RootFd.get(), rel, listing, [this](const std::string& child) { return HardenDir(child); },
      [this, &h](const std::string& child, int fd) {
        return HardenRelative(*h, child, fd, false);
      }));
  return SyncDir(rel);
}

// ---- Socket node --------------------------------------------------------------------------------

base::Error HardenOwnedPrivateSocket(const std::string& path) {
  TV_ASSIGN_OR_RETURN_ERR(FileInfo info, platform::Lstat(path));
  if (info.IsDir() || info.IsSymlink()) return ErrExpectedSocketNode;
  // A socket cannot be opened for reading; an O_PATH fd names the node without following a link
  // and lets the mode change reach exactly the node that was checked.
  int raw = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return base::PathError("open", path, errno);
  UniqueFd fd(raw);
  TV_ASSIGN_OR_RETURN_ERR(FileInfo node, platform::StatFd(fd.get(), path));
  if (node.IsDir() || node.IsSymlink()) return ErrExpectedSocketNode;
  if (!OwnerIsCurrent(node.ID)) return ErrSocketOwnerMismatch;
  TV_TRY_ERR(platform::ChmodFd(fd.get(), 0600));
  TV_TRY_ERR(platform::RemoveExtendedACL(fd.get()));
  TV_ASSIGN_OR_RETURN_ERR(FileInfo after, platform::StatFd(fd.get(), path));
  return ValidatePrivateDescriptor(fd.get(), after.ID, kDirPrivate);
}

// ---- Trusted input ------------------------------------------------------------------------------

namespace {

// Stats every prefix of rest below "/" without following links: each must be a real directory,
// and the last a regular file.
base::Result<std::vector<FileInfo>> ValidateTrustedChain(int volume, std::string_view rest) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    if (end > start) pieces.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  std::vector<FileInfo> chain;
  std::string prefix;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) prefix += '/';
    prefix += pieces[i];
    TV_ASSIGN_OR_RETURN(FileInfo info, platform::StatBeneath(volume, prefix));
    bool last = i + 1 == pieces.size();
    if (info.IsSymlink() || (!last && !info.IsDir()) || (last && info.HasTypeBit())) {
      return std::unexpected(ErrTrustedInputLinkOrType);
    }
    chain.push_back(std::move(info));
  }
  return chain;
}

}  // namespace

base::Result<TrustedInput> OpenTrustedInput(const std::string& path, std::int64_t limit,
                                            TrustedInputOptions options) {
  if (path.empty() || path.front() != '/' || base::filepath::Clean(path) != path || limit <= 0) {
    return std::unexpected(ErrInvalidTrustedInputRequest);
  }
  std::string_view rest = std::string_view(path).substr(1);
  if (rest.empty()) return std::unexpected(ErrTrustedInputMustBeFile);
  TV_ASSIGN_OR_RETURN(UniqueFd volume, platform::OpenDirPath("/"));
  TV_ASSIGN_OR_RETURN(std::vector<FileInfo> chain, ValidateTrustedChain(volume.get(), rest));

  TV_ASSIGN_OR_RETURN(UniqueFd fd,
                      platform::OpenBeneath(volume.get(), rest, O_RDONLY | kProbeFlags));
  TV_ASSIGN_OR_RETURN(FileInfo first, platform::StatFd(fd.get(), path));
  if (first.HasTypeBit()) return std::unexpected(ErrTrustedInputNotRegular);
  TV_TRY(ValidatePrivateDescriptor(fd.get(), first.ID,
                                   options.RequirePrivate ? kDirPrivate : kDirIntegrity));
  TV_TRY(platform::ClearNonblock(fd.get()));

  constexpr size_t kChunk = 65536;
  TrustedInput out;
  out.Data.reserve(static_cast<size_t>(std::min<std::int64_t>(limit, kChunk)));
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::PathError("read", path, errno));
    }
    if (n == 0) break;
    if (static_cast<std::int64_t>(out.Data.size()) + n > limit) {
      return std::unexpected(ErrTrustedInputExceedsLimit);
    }
    out.Data.append(buf.data(), static_cast<size_t>(n));
  }

  auto second = platform::StatFd(fd.get(), path);
  base::Error closed = fd.Close();
  if (!second || closed || !second->SameNode(first)) {
    return std::unexpected(ErrTrustedInputIdentityChanged);
  }
  auto again = ValidateTrustedChain(volume.get(), rest);
  if (!again || again->size() != chain.size()) return std::unexpected(ErrTrustedInputChainChanged);
  for (size_t i = 0; i < chain.size(); ++i) {
    if (!(*again)[i].SameNode(chain[i])) return std::unexpected(ErrTrustedInputChainChanged);
  }
  out.Info = std::move(first);
  return out;
}

}  // namespace torvelin::privatefs
