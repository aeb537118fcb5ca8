#include "internal/platform/folder_listings.h"

#include <algorithm>

#include "internal/base/clock.h"

namespace torvelin::platform {

FolderStamp FolderStamp::Of(const struct stat& st) {
  return {st.st_dev, st.st_ino,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

bool FolderStamp::Settled() const {
  return base::RealClock().Now().UnixNanos() - MtimeNano > kSettledNanos;
}

FolderListings::Entries FolderListings::List(int dirfd, const std::string& dir) {
  struct stat st{};
  if (::fstat(dirfd, &st) != 0) return nullptr;
  const FolderStamp stamp = FolderStamp::Of(st);
  if (auto it = last_.find(dir);
      it != last_.end() && it->second.Stamp == stamp && stamp.Settled()) {
    Entries names = it->second.Names;
    kept_.insert(last_.extract(it));
    return names;
  }
  DirListing listing = ReadDirFd(dirfd);
  if (listing.Err) return nullptr;
  std::sort(listing.Entries.begin(), listing.Entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  auto names = std::make_shared<const std::vector<DirEntry>>(std::move(listing.Entries));
  // A folder changed within the last moments may change again within the same timestamp tick:
  // its listing is kept only once it has been still for a while.
  if (stamp.Settled()) kept_[dir] = Listing{stamp, names};
  return names;
}

void FolderListings::EndWalk() {
  last_ = std::move(kept_);
  kept_.clear();
}

}  // namespace torvelin::platform
