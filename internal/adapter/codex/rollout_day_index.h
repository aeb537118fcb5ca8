#pragma once
// The rollouts of Codex's day folders by the thread their first session_meta row stamps, for the
// duplicate check after each session write. A first start writes every conversation into
// today's folder: listing the folder and looking at each of its rollouts at every write made N
// writes cost N x N.
//
// One inotify watch per day folder (one instance per index), placed before the folder is listed.
// Every rollout name created, written, renamed, changed in its attributes or removed there since
// the last lookup is looked at again at the next one (its header read again, or dropped); the
// folder is listed again only when its watch is placed, after the queue overflowed, once the
// folder was removed, moved or replaced by another, or when the instance failed. A lookup thus
// costs the names changed since the last one.
//
// Without a watch (the kernel's limits reached, UseFolderWatch(false), a folder replaced while
// its watch was placed) Named answers nothing and the caller looks at the folder itself.
//
// Who may call: any thread; one lock over the tables, held across the header reads of a lookup
// (a header is the rollout's first row).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::adapter::codex {

class RolloutDayIndex {
 public:
  // The thread and normalized branch the rollout at a path stamps; both empty when none.
  using HeaderReader = std::function<std::pair<std::string, std::string>(const std::string& path)>;

  // The names of the regular ".jsonl" files of the folder day (open as dayfd) whose header
  // stamps thread and branch, in name order; nullopt when the folder has no watch.
  std::optional<std::vector<std::string>> Named(const std::string& day, int dayfd,
                                                std::string_view thread, std::string_view branch,
                                                const HeaderReader& read);

  // With false no folder is watched from then on (the watches in place are closed).
  void UseFolderWatch(bool use);
  // How many times a folder was listed, and how many headers were read, since the index was made.
  std::uint64_t Listings();
  std::uint64_t HeaderReads();

 private:
  struct Folder {
    std::string Path;
    int Watch = -1;
    std::uint64_t Dev = 0, Ino = 0;                         // the folder the watch was placed on
    bool Trusted = false;                                   // complete as of the watch's notices
    std::map<std::string, std::string, std::less<>> KeyOf;  // name -> thread '\0' branch
    std::unordered_map<std::string, std::set<std::string>> ByKey;
    std::set<std::string> Pending;  // names the watch reported since the last lookup
  };
  static std::string Key(std::string_view thread, std::string_view branch);
  void Forget(Folder& folder, const std::string& name) TV_REQUIRES(mu_);
  // Places the folder's watch; false when none can be had.
  bool WatchFolder(Folder& folder, const std::string& day, std::uint64_t dev, std::uint64_t ino)
      TV_REQUIRES(mu_);
  // Moves the queued notices into the folders' Pending sets; an overflow, a folder gone or a
  // failed read untrusts what they concern.
  void DrainWatch() TV_REQUIRES(mu_);
  void CloseWatch() TV_REQUIRES(mu_);

  base::Mutex mu_;
  std::unordered_map<std::string, Folder> folders_ TV_GUARDED_BY(mu_);
  platform::UniqueFd watch_fd_ TV_GUARDED_BY(mu_);
  bool declined_ TV_GUARDED_BY(mu_) = false;
  std::uint64_t listings_ TV_GUARDED_BY(mu_) = 0;
  std::uint64_t header_reads_ TV_GUARDED_BY(mu_) = 0;
};

}  // namespace torvelin::adapter::codex
