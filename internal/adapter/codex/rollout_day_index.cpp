// The rollout header index of Codex's day folders: its tables, the folder's listing and the watch
// that spares it.

#include "internal/adapter/codex/rollout_day_index.h"

#include <sys/inotify.h>

#include "internal/base/paths.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/node.h"
#include "internal/platform/notice_queue.h"

namespace torvelin::adapter::codex {

namespace {

// What the watch reports of a day folder: names added, written, changed in their attributes,
// renamed away or removed, and the folder itself going away.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                     IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// Folders watched at most; past it every watch starts again (a write goes to the folder of the
// conversation's day, and few days are written at once).
constexpr size_t kMaxFolders = 16;

bool RolloutName(std::string_view name) { return base::filepath::Ext(name) == ".jsonl"; }

}  // namespace

std::string RolloutDayIndex::Key(std::string_view thread, std::string_view branch) {
  std::string key(thread);
  key += '\0';
  key += branch;
  return key;
}

std::optional<std::vector<std::string>> RolloutDayIndex::Named(const std::string& day, int dayfd,
                                                               std::string_view thread,
                                                               std::string_view branch,
                                                               const HeaderReader& read) {
  base::MutexLock lock(mu_);
  if (declined_) return std::nullopt;
  auto now = platform::StatFd(dayfd, day);
  if (!now || !now->IsDir()) return std::nullopt;
  auto it = folders_.find(day);
  if (it == folders_.end()) {
    if (folders_.size() >= kMaxFolders) {
      folders_.clear();
      watch_fd_.Reset();
    }
    it = folders_.emplace(day, Folder{}).first;
    it->second.Path = day;
  }
  Folder& folder = it->second;
  if (!WatchFolder(folder, day, now->ID.Dev, now->ID.Ino)) return std::nullopt;
  DrainWatch();
  if (folder.Watch < 0) return std::nullopt;  // the folder went away since
  if (!folder.Trusted) {
    platform::DirListing listing = platform::ReadDirFd(dayfd);
    if (listing.Err) return std::nullopt;
    ++listings_;
    folder.KeyOf.clear();
    folder.ByKey.clear();
    folder.Pending.clear();
    for (const platform::DirEntry& e : listing.Entries) {
      if (e.Kind != platform::NodeKind::kDirectory && RolloutName(e.Name)) {
        folder.Pending.insert(e.Name);
      }
    }
    folder.Trusted = true;
  }
  for (const std::string& name : folder.Pending) {
    const std::string full = base::filepath::Join({day, name});
    auto info = platform::Lstat(full);
    Forget(folder, name);
    if (!info || !info->IsRegular()) continue;
    ++header_reads_;
    auto [head_thread, head_branch] = read(full);
    if (head_thread.empty()) continue;
    std::string key = Key(head_thread, head_branch);
    folder.ByKey[key].insert(name);
    folder.KeyOf.emplace(name, std::move(key));
  }
  folder.Pending.clear();
  auto named = folder.ByKey.find(Key(thread, branch));
  if (named == folder.ByKey.end()) return std::vector<std::string>{};
  return std::vector<std::string>(named->second.begin(), named->second.end());
}

void RolloutDayIndex::Forget(Folder& folder, const std::string& name) {
  auto it = folder.KeyOf.find(name);
  if (it == folder.KeyOf.end()) return;
  auto named = folder.ByKey.find(it->second);
  if (named != folder.ByKey.end()) {
    named->second.erase(name);
    if (named->second.empty()) folder.ByKey.erase(named);
  }
  folder.KeyOf.erase(it);
}

bool RolloutDayIndex::WatchFolder(Folder& folder, const std::string& day, std::uint64_t dev,
                                  std::uint64_t ino) {
  if (folder.Watch >= 0 && folder.Dev == dev && folder.Ino == ino) return true;
  if (folder.Watch >= 0 && watch_fd_.Valid())
    (void)::inotify_rm_watch(watch_fd_.get(), folder.Watch);
  folder = Folder{};
  folder.Path = day;
  if (!watch_fd_.Valid()) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;  // the kernel's limits reached: tried again at the next lookup
    watch_fd_ = platform::UniqueFd(fd);
  }
  const int wd = ::inotify_add_watch(watch_fd_.get(), day.c_str(), kWatchMask);
  if (wd < 0) return false;
  // The watch names the folder at the path now: the one open as dayfd, or none.
  auto placed = platform::Lstat(day);
  if (!placed || placed->ID.Dev != dev || placed->ID.Ino != ino) {
    (void)::inotify_rm_watch(watch_fd_.get(), wd);
    return false;
  }
  folder.Watch = wd;
  folder.Dev = dev;
  folder.Ino = ino;
  return true;
}

void RolloutDayIndex::DrainWatch() {
  if (!watch_fd_.Valid()) return;
  std::optional<std::vector<platform::Notice>> notices = platform::DrainNotices(watch_fd_.get());
  if (!notices) {  // the instance is unusable: every folder is looked at by its caller
    CloseWatch();
    return;
  }
  for (const platform::Notice& ev : *notices) {
    if ((ev.Mask & IN_Q_OVERFLOW) != 0) {
      for (auto& [day, folder] : folders_) folder.Trusted = false;
      continue;
    }
    Folder* owner = nullptr;
    for (auto& [day, folder] : folders_) {
      if (folder.Watch == ev.Watch) owner = &folder;
    }
    if (owner == nullptr) continue;  // a watch given up before
    if ((ev.Mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
      owner->Trusted = false;
      if ((ev.Mask & IN_IGNORED) != 0) owner->Watch = -1;
      continue;
    }
    if ((ev.Mask & IN_ISDIR) == 0 && RolloutName(ev.Name)) owner->Pending.insert(ev.Name);
  }
}

void RolloutDayIndex::CloseWatch() {
  for (auto& [day, folder] : folders_) {
    folder.Watch = -1;
    folder.Trusted = false;
  }
  watch_fd_.Reset();
}

void RolloutDayIndex::UseFolderWatch(bool use) {
  base::MutexLock lock(mu_);
  declined_ = !use;
  if (!use) CloseWatch();
}

std::uint64_t RolloutDayIndex::Listings() {
  base::MutexLock lock(mu_);
  return listings_;
}

std::uint64_t RolloutDayIndex::HeaderReads() {
  base::MutexLock lock(mu_);
  return header_reads_;
}

}  // namespace torvelin::adapter::codex
