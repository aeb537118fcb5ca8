#include "internal/blobstore/blob_store.h"

#include <algorithm>
#include <utility>

#include "internal/base/paths.h"
#include "internal/privatefs/errors.h"
#include "internal/privatefs/root.h"
#include "internal/safepath/safepath.h"

namespace torvelin::blobstore {
namespace {

using base::Errorf;
using base::W;

// The blob folder belongs to the store's private tree: it is opened only when it exists (never
// created here), as a real directory that the user owns, made private when it is not.
constexpr privatefs::DirPolicy kBlobDirPolicy{privatefs::kDirPrivate, /*RepairOwned=*/true,
                                              /*AllowExisting=*/false};

bool IsLive(const LiveSet& live, const std::string& name) {
  auto it = live.find(name);
  return it != live.end() && it->second;
}

// The blob's path relative to Root.
std::string RelPath(std::string_view hash) {
  if (hash.size() < 4) return std::string(hash);
  std::string rel;
  rel.reserve(hash.size() + 6);
  rel.append(hash.substr(0, 2)).append("/").append(hash.substr(2, 2)).append("/").append(hash);
  return rel;
}

// Closes a root on every way out of a scope.
struct RootCloser {
  privatefs::Root& Root;
  ~RootCloser() { (void)Root.Close(); }
};

// Walks the folder rel of root in lexical order, planning regular files only: a link, pipe,
// socket or device is never a blob and is neither followed nor planned. A folder or file that
// vanished, or that was swapped for a link since its folder was listed, is skipped: nothing is
// reached through a link. A name the private layer cannot address is not a blob name and is
// left alone.
base::Error WalkDir(const privatefs::Root& root, const std::string& root_path,
                    const std::string& rel, const LiveSet& live, base::Time cutoff,
                    std::vector<PlanGCEntry>& out) {
  platform::DirListing listing = root.ReadDir(rel);
  if (listing.Err) {
    if (base::Is(listing.Err, base::ErrNotExist) ||
        base::Is(listing.Err, privatefs::ErrLinkOrNonDirectory)) {
      return {};
    }
    return listing.Err;
  }
  std::sort(
      listing.Entries.begin(), listing.Entries.end(),
      [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.Name < b.Name; });
  for (const platform::DirEntry& e : listing.Entries) {
    if (safepath::ValidateStoreComponent(e.Name)) continue;
    const std::string child = rel == "." ? e.Name : rel + "/" + e.Name;
    if (e.Kind == platform::NodeKind::kDirectory) {
      TV_TRY_ERR(WalkDir(root, root_path, child, live, cutoff, out));
      continue;
    }
    if (e.Kind != platform::NodeKind::kRegular || IsLive(live, e.Name)) continue;
    auto info = root.Lstat(child);
    if (!info) {
      if (base::Is(info.error(), base::ErrNotExist) ||
          base::Is(info.error(), privatefs::ErrLinkOrNonDirectory)) {
        continue;
      }
      return info.error();
    }
    if (!info->IsRegular()) continue;
    if (info->ModTime().Before(cutoff)) {
      out.push_back(PlanGCEntry{e.Name, base::filepath::Join({root_path, child}), info->Size});
    }
  }
  return {};
}

}  // namespace

bool IsBlobName(std::string_view hash) {
  if (hash.empty()) return false;
  return std::all_of(hash.begin(), hash.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string Store::Path(std::string_view hash) const {
  return base::filepath::Join({Root, RelPath(hash)});
}

base::Result<platform::File> Store::Open(std::string_view hash) const {
  auto fail = [&](const base::Error& cause) {
    return std::unexpected(Errorf("blobstore: open blob {}: {}", hash, W(cause)));
  };
  if (!IsBlobName(hash)) return fail(base::ErrNotExist);
  auto root = privatefs::OpenRoot(Root, kBlobDirPolicy);
  if (!root) return fail(root.error());
  RootCloser closer{*root};
  const std::string rel = RelPath(hash);
  auto file = root->OpenReadRegular(rel);
  // A blob of the user's that others may read is made private, as every store file is on read.
  if (!file && base::Is(file.error(), privatefs::ErrUntrustedPrincipal)) {
    file = root->OpenReadRegularRepair(rel);
  }
  if (!file) return fail(file.error());
  return std::move(*file);
}

base::Result<std::vector<PlanGCEntry>> Store::PlanGC(const LiveSet& live, base::Time cutoff) const {
  std::vector<PlanGCEntry> plan;
  auto fail = [](const base::Error& cause) {
    return std::unexpected(Errorf("blobstore: gc plan walk: {}", W(cause)));
  };
  // Root is the blob folder, never a blob: when it is not a directory (a link to the real folder
  // above all) nothing lies under it, and it is not removed, which would lose every blob at once.
  auto info = platform::Lstat(Root);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) return plan;
    return fail(info.error());
  }
  if (!info->IsDir()) return plan;
  auto root = privatefs::OpenRoot(Root, kBlobDirPolicy);
  if (!root) {
    if (base::Is(root.error(), base::ErrNotExist)) return plan;
    return fail(root.error());
  }
  RootCloser closer{*root};
  if (base::Error err = WalkDir(*root, Root, ".", live, cutoff, plan)) return fail(err);
  return plan;
}

GCResult Store::RemovePlanned(const std::vector<PlanGCEntry>& plan) const {
  GCResult result;
  if (plan.empty()) return result;
  auto fail = [&](const PlanGCEntry& entry, const base::Error& cause) {
    result.Err = Errorf("blobstore: gc remove {}: {}", entry.Hash, W(cause));
    return result;
  };
  auto root = privatefs::OpenRoot(Root, kBlobDirPolicy);
  if (!root) {
    if (base::Is(root.error(), base::ErrNotExist)) return result;  // every file is gone
    return fail(plan.front(), root.error());
  }
  RootCloser closer{*root};
  for (const PlanGCEntry& entry : plan) {
    auto rel = base::filepath::Rel(Root, entry.Path);
    if (!rel) return fail(entry, rel.error());
    if (base::Error err = root->RemoveRegular(*rel)) {
      if (base::Is(err, base::ErrNotExist)) continue;
      return fail(entry, err);
    }
    ++result.Removed;
  }
  return result;
}

GCResult Store::GC(const LiveSet& live, base::Time cutoff) const {
  auto plan = PlanGC(live, cutoff);
  if (!plan) return GCResult{0, plan.error()};
  return RemovePlanned(*plan);
}

}  // namespace torvelin::blobstore
