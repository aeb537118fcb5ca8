// The source-path index: its tables, the look at a kind's folder and the watch that spares it.

#include "internal/tcf/core/source_path_index.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "internal/platform/notice_queue.h"

namespace torvelin::tcf {

namespace {

// A record file is named "<id>.json"; the atomic writer's temporary files and folders are not
// records.
constexpr std::string_view kRecordSuffix = ".json";

// What the watch reports of a kind's folder: names added (created, linked, renamed into place,
// replaced by a rename) and removed (unlinked, renamed away), and the folder itself going away.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

void SourcePathIndex::Enter(std::string_view kind, std::string_view id,
                            std::string_view source_path) {
  base::MutexLock lock(mu_);
  KindIndex& index = IndexOf(kind);
  Set(index, std::string(id), std::string(source_path), ++generation_);
  // The write's own notices name a known record and are passed over here, so that a process
  // writing many records between two lookups does not fill the kernel's queue.
  DrainWatch();
}

void SourcePathIndex::Drop(std::string_view kind, std::string_view id) {
  base::MutexLock lock(mu_);
  Erase(IndexOf(kind), std::string(id));
}

base::Error SourcePathIndex::Refresh(std::string_view kind, const std::string& folder_path,
                                     const std::optional<platform::FileInfo>& folder,
                                     const Lister& list, const PathReader& read, base::Time now) {
  std::uint64_t began = 0;
  int watch_at_start = -1;
  std::vector<std::string> recheck;
  Stamp stamp;
  {
    base::MutexLock lock(mu_);
    DrainWatch();
    KindIndex& index = IndexOf(kind);
    if (!folder) {  // no record of the kind exists
      Unwatch(index);
      index = KindIndex{};
      return {};
    }
    stamp = StampOf(*folder);
    const bool current =
        index.Trusted &&
        (index.ByWatch ? index.Watch >= 0 && index.WatchedFolder.SameFolder(stamp) &&
                             index.FolderStamp.SameFolder(stamp)
                       : index.FolderStamp == stamp);
    if (current && index.Pending.empty()) return {};
    began = generation_;
    if (current) {
      for (const auto& [id, mark] : index.Pending) recheck.push_back(id);
    } else {
      ++listings_;
      WatchFolder(index, folder_path, stamp);  // before the listing: no change falls between
      watch_at_start = index.Watch;
    }
  }

  if (!recheck.empty()) {
    // Only the records the watch named are read again.
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    for (std::string& id : recheck) {
      TV_ASSIGN_OR_RETURN_ERR(std::optional<std::string> path, read(id));
      seen.emplace_back(std::move(id), std::move(path));
    }
    base::MutexLock lock(mu_);
    KindIndex& index = IndexOf(kind);
    for (auto& [id, path] : seen) {
      // A notice after the read began asks for another read.
      if (auto it = index.Pending.find(id); it != index.Pending.end() && it->second <= began) {
        index.Pending.erase(it);
      }
      if (path) {
        Set(index, id, std::move(*path), began);
      } else if (auto it = index.ByID.find(id);
                 it != index.ByID.end() && it->second.Generation <= began) {
        Erase(index, id);
      }
    }
    return {};
  }

  TV_ASSIGN_OR_RETURN_ERR(std::vector<std::string> ids, list());
  std::vector<std::string> unknown;
  {
    base::MutexLock lock(mu_);
    KindIndex& index = IndexOf(kind);
    for (const std::string& id : ids) {
      if (!index.ByID.contains(id)) unknown.push_back(id);
    }
  }
  std::vector<std::pair<std::string, std::string>> found;
  for (const std::string& id : unknown) {
    TV_ASSIGN_OR_RETURN_ERR(std::optional<std::string> path, read(id));
    if (path) found.emplace_back(id, std::move(*path));
  }
  base::MutexLock lock(mu_);
  KindIndex& index = IndexOf(kind);
  const std::unordered_set<std::string_view> listed(ids.begin(), ids.end());
  std::vector<std::string> gone;
  for (const auto& [id, entry] : index.ByID) {
    // An entry known true after the listing began may be missing from it.
    if (!listed.contains(id) && entry.Generation <= began) gone.push_back(id);
  }
  for (const std::string& id : gone) Erase(index, id);
  for (auto& [id, path] : found) {
    if (!index.ByID.contains(id)) Set(index, id, std::move(path), began);
  }
  // The listing shows what the notices before it named.
  std::erase_if(index.Pending, [&](const auto& pending) { return pending.second <= began; });
  // The stamp was taken before the listing: a change after it shows as another stamp. With the
  // watch in place since before the listing (and no notice lost meanwhile), every change after
  // it is a notice: the folder's time need not be trusted.
  index.FolderStamp = stamp;
  index.ByWatch = watch_at_start >= 0 && index.Watch == watch_at_start;
  index.Trusted = index.LostAt <= began &&
                  (index.ByWatch || now.Sub(base::Time::UnixNano(folder->MtimeNs)) >= kRacyStamp);
  return {};
}

std::vector<std::string> SourcePathIndex::Candidates(std::string_view kind,
                                                     std::string_view source_path) {
  base::MutexLock lock(mu_);
  KindIndex& index = IndexOf(kind);
  std::vector<std::string> ids;
  auto [first, last] = index.ByPath.equal_range(source_path);
  for (auto it = first; it != last; ++it) ids.push_back(it->second);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void SourcePathIndex::UseFolderWatch(bool use) {
  base::MutexLock lock(mu_);
  watch_declined_ = !use;
  if (!use) CloseWatch();
}

std::uint64_t SourcePathIndex::Listings() {
  base::MutexLock lock(mu_);
  return listings_;
}

void SourcePathIndex::RepackSettled() {
  base::MutexLock lock(mu_);
  for (auto& [kind, index] : kinds_) {
    if (!index.Repack.Due(index.ByID.size())) continue;
    base::RepackTable(index.ByID);
    base::RepackTable(index.ByPath);
  }
}

SourcePathIndex::KindIndex& SourcePathIndex::IndexOf(std::string_view kind) {
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), KindIndex{}).first;
  return it->second;
}

void SourcePathIndex::Set(KindIndex& index, const std::string& id, std::string path,
                          std::uint64_t generation) {
  auto it = index.ByID.find(id);
  if (it != index.ByID.end()) {
    it->second.Generation = std::max(it->second.Generation, generation);
    if (it->second.Path == path) return;
    generation = it->second.Generation;
    Erase(index, id);
  }
  index.ByPath.emplace(path, id);
  index.ByID.emplace(id, Entry{std::move(path), generation});
}

void SourcePathIndex::Erase(KindIndex& index, const std::string& id) {
  auto it = index.ByID.find(id);
  if (it == index.ByID.end()) return;
  auto [first, last] = index.ByPath.equal_range(it->second.Path);
  for (auto p = first; p != last; ++p) {
    if (p->second == id) {
      index.ByPath.erase(p);
      break;
    }
  }
  index.ByID.erase(it);
}

void SourcePathIndex::DrainWatch() {
  if (!watch_fd_.Valid()) return;
  std::optional<std::vector<platform::Notice>> notices = platform::DrainNotices(watch_fd_.get());
  if (!notices) {  // the instance is unusable: every folder is listed again, by stamp
    CloseWatch();
    return;
  }
  for (const platform::Notice& ev : *notices) {
    if ((ev.Mask & IN_Q_OVERFLOW) != 0) {
      for (auto& [kind, index] : kinds_) Lose(index);
      continue;
    }
    auto owner = std::find_if(kinds_.begin(), kinds_.end(),
                              [&](const auto& entry) { return entry.second.Watch == ev.Watch; });
    if (owner == kinds_.end()) continue;  // a watch given up before
    KindIndex& index = owner->second;
    if ((ev.Mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
      Lose(index);
      if ((ev.Mask & IN_IGNORED) != 0) index.Watch = -1;
      continue;
    }
    if ((ev.Mask & IN_ISDIR) != 0 || ev.Name.empty()) continue;
    const std::string_view name = ev.Name;
    if (!name.ends_with(kRecordSuffix) || name.size() == kRecordSuffix.size()) continue;
    const std::string_view id = name.substr(0, name.size() - kRecordSuffix.size());
    // A known record replaced keeps its source path; anything else is read again.
    const bool added = (ev.Mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    if (added && index.ByID.contains(std::string(id))) continue;
    index.Pending.insert_or_assign(std::string(id), ++generation_);
  }
}

void SourcePathIndex::WatchFolder(KindIndex& index, const std::string& folder_path,
                                  const Stamp& stamp) {
  if (index.Watch >= 0 && index.WatchedFolder.SameFolder(stamp)) return;
  Unwatch(index);
  if (watch_declined_) return;
  if (!watch_fd_.Valid()) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;  // the kernel's limits reached: by stamp, tried again at the next listing
    watch_fd_ = platform::UniqueFd(fd);
  }
  const int wd = ::inotify_add_watch(watch_fd_.get(), folder_path.c_str(), kWatchMask);
  if (wd < 0) return;
  index.Watch = wd;
  index.WatchedFolder = stamp;
}

void SourcePathIndex::Unwatch(KindIndex& index) {
  if (index.Watch >= 0 && watch_fd_.Valid()) (void)::inotify_rm_watch(watch_fd_.get(), index.Watch);
  index.Watch = -1;
}

void SourcePathIndex::Lose(KindIndex& index) {
  index.Trusted = false;
  index.LostAt = ++generation_;
}

void SourcePathIndex::CloseWatch() {
  for (auto& [kind, index] : kinds_) {
    index.Watch = -1;
    Lose(index);
  }
  watch_fd_.Reset();
}

}  // namespace torvelin::tcf
