#pragma once
// The source-path index of one store: per kind, the source path of each artifact record, so that
// FindBySourcePath reads the records of the path it asks for instead of every record of the kind.
//
// It lives in this process's memory (one per Store, through Store::Attached) and is a hint, never
// the truth: each record it names is read and its source path compared before it is answered.
// - This process's record writes (a creation, the record write of an append, a record update, a
//   log rewrite) enter their record as it is written; a deletion drops it.
// - Other writers' records (another process, another Store on the same root) are found through a
//   watch on the kind's folder (inotify, one instance per index): each name added, replaced or
//   removed there is read again at the next lookup, and the folder is listed only when the watch
//   is placed, after its queue overflowed, or once the folder is another one than the one watched.
//   A first start that writes thousands of records thus lists each folder a constant number of
//   times instead of once per lookup.
// - Where no watch can be had (the kernel's limits reached, UseFolderWatch(false)), the folder's
//   stamp (device, inode, size, modification time) tells of a change instead: while it is the one
//   of the last look, no record was added or removed there; otherwise its names are listed and the
//   records not known yet are read. A stamp younger than kRacyStamp is not trusted (a folder
//   changed twice within one tick of the file system's clock keeps its time), so the next lookup
//   lists the names again. Every record write changes the stamp: in this mode a lookup after a
//   write lists the folder.
// - Built on first use: the kind's folder listed and each record file read once.
// A record keeps the source path it was created with (no record change moves it).
//
// Who may call: the store's record writes, its deletion and FindBySourcePath. The lock is held
// only for table updates and the watch's queue, never across the listing or a record read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/repack.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/platform/node.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::tcf {

class SourcePathIndex {
 public:
  static constexpr base::Duration kRacyStamp = std::chrono::seconds(2);

  // A record as this process writes it.
  void Enter(std::string_view kind, std::string_view id, std::string_view source_path);
  // An artifact deleted, or its record found missing.
  void Drop(std::string_view kind, std::string_view id);

  // Brings the kind's index up to its folder (folder_path: its absolute path, for the watch;
  // folder: its stat now, nullopt when it does not exist). list gives the record IDs the folder
  // holds; read the source path of one record (nullopt: the record has gone meanwhile). A failure
  // of either is returned and leaves the index to be brought up again at the next call. now is
  // the wall clock's time.
  using Lister = std::function<base::Result<std::vector<std::string>>()>;
  using PathReader = std::function<base::Result<std::optional<std::string>>(const std::string& id)>;
  [[nodiscard]] base::Error Refresh(std::string_view kind, const std::string& folder_path,
                                    const std::optional<platform::FileInfo>& folder,
                                    const Lister& list, const PathReader& read, base::Time now);

  // The IDs of the records whose source path is source_path, in ID order.
  std::vector<std::string> Candidates(std::string_view kind, std::string_view source_path);

  // With false, no folder is watched from then on (the watch in place is closed): the folders'
  // stamps alone tell of other writers' changes, as where the kernel gives no watch.
  void UseFolderWatch(bool use);
  // How many times a kind's folder was listed since the index was made.
  std::uint64_t Listings();
  // Copies each kind's tables into fresh storage once they have settled (base/repack.h).
  void RepackSettled();

 private:
  struct Stamp {
    std::uint64_t Dev = 0, Ino = 0;
    std::int64_t Size = 0, MtimeNs = 0;
    bool operator==(const Stamp&) const = default;
    bool SameFolder(const Stamp& other) const { return Dev == other.Dev && Ino == other.Ino; }
  };
  struct Entry {
    std::string Path;
    // The index's generation when this entry was last known true: entered by this process, or
    // read from its record file (the generation the read began at). A look that began before it
    // cannot tell that the record is gone.
    std::uint64_t Generation = 0;
  };
  struct KindIndex {
    std::unordered_map<std::string, Entry> ByID;
    std::multimap<std::string, std::string, std::less<>> ByPath;  // path -> id
    bool Trusted = false;      // complete as of FolderStamp, or as of the watch's notices (ByWatch)
    bool ByWatch = false;      // the last complete look was made with the watch already in place
    Stamp FolderStamp;         // the folder as the last complete look saw it
    int Watch = -1;            // the folder's watch descriptor; -1 when unwatched
    Stamp WatchedFolder;       // the folder as it was when the watch was placed
    std::uint64_t LostAt = 0;  // the generation when notices were last lost (overflow, folder gone)
    // Records the watch named since the last look, to be read again: id -> the generation of the
    // latest notice.
    std::map<std::string, std::uint64_t, std::less<>> Pending;
    base::SettledRepack Repack;
  };
  static Stamp StampOf(const platform::FileInfo& info) {
    return Stamp{info.ID.Dev, info.ID.Ino, info.Size, info.MtimeNs};
  }
  KindIndex& IndexOf(std::string_view kind) TV_REQUIRES(mu_);
  void Set(KindIndex& index, const std::string& id, std::string path, std::uint64_t generation)
      TV_REQUIRES(mu_);
  void Erase(KindIndex& index, const std::string& id) TV_REQUIRES(mu_);
  // Moves the watch's queued notices into the kinds' Pending sets; an overflow, a folder that went
  // away or a failed read untrusts what they concern.
  void DrainWatch() TV_REQUIRES(mu_);
  // Places the watch of a kind's folder before it is listed (stamp mode when it cannot be had).
  void WatchFolder(KindIndex& index, const std::string& folder_path, const Stamp& stamp)
      TV_REQUIRES(mu_);
  // The kind's notices cannot be relied on since now: its folder is listed at the next lookup.
  void Lose(KindIndex& index) TV_REQUIRES(mu_);
  void Unwatch(KindIndex& index) TV_REQUIRES(mu_);
  void CloseWatch() TV_REQUIRES(mu_);

  base::Mutex mu_;
  std::map<std::string, KindIndex, std::less<>> kinds_ TV_GUARDED_BY(mu_);
  // Counts this process's entries, the records read and the watch's notices, so that a look drops
  // only what was known before it began.
  std::uint64_t generation_ TV_GUARDED_BY(mu_) = 0;
  std::uint64_t listings_ TV_GUARDED_BY(mu_) = 0;
  platform::UniqueFd watch_fd_ TV_GUARDED_BY(mu_);  // the inotify instance, made on first need
  bool watch_declined_ TV_GUARDED_BY(mu_) = false;  // UseFolderWatch(false)
};

}  // namespace torvelin::tcf
