#pragma once
// The source-path index of one store: per kind, the source path of each artifact record, so that
// FindBySourcePath reads the records of the path it asks for instead of every record of the kind.
//
// It lives in this process's memory (one per Store, through Store::Attached) and is a hint, never
// the truth: each record it names is read and its source path compared before it is answered.
// - This process's record writes (a creation, the record write of an append, a record update, a
//   log rewrite) enter their record as it is written; a deletion drops it.
// - Other processes' records are found from the kind's folder. While the folder's stamp (device,
//   inode, size, modification time) is the one of the last look, no record was added or removed
//   there; otherwise its names are listed and the records not known yet are read. A stamp younger
//   than kRacyStamp is not trusted (a folder changed twice within one tick of the file system's
//   clock keeps its time), so the next lookup lists the names again.
// - Built on first use: the kind's folder listed and each record file read once.
// A record keeps the source path it was created with (no record change moves it).
//
// Who may call: the store's record writes, its deletion and FindBySourcePath. The lock is held
// only for table updates, never across the listing or a record read.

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
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/platform/node.h"

namespace torvelin::tcf {

class SourcePathIndex {
 public:
  static constexpr base::Duration kRacyStamp = std::chrono::seconds(2);

  // A record as this process writes it.
  void Enter(std::string_view kind, std::string_view id, std::string_view source_path);
  // An artifact deleted, or its record found missing.
  void Drop(std::string_view kind, std::string_view id);

  // Brings the kind's index up to its folder (folder: its stat now; nullopt when it does not
  // exist). list gives the record IDs the folder holds; read the source path of one record
  // (nullopt: the record has gone meanwhile). A failure of either is returned and leaves the index
  // to be brought up again at the next call. now is the wall clock's time.
  using Lister = std::function<base::Result<std::vector<std::string>>()>;
  using PathReader = std::function<base::Result<std::optional<std::string>>(const std::string& id)>;
  [[nodiscard]] base::Error Refresh(std::string_view kind,
                                    const std::optional<platform::FileInfo>& folder,
                                    const Lister& list, const PathReader& read, base::Time now);

  // The IDs of the records whose source path is source_path, in ID order.
  std::vector<std::string> Candidates(std::string_view kind, std::string_view source_path);

 private:
  struct Stamp {
    std::uint64_t Dev = 0, Ino = 0;
    std::int64_t Size = 0, MtimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    std::string Path;
    std::uint64_t Generation = 0;  // of the index when this process entered it
  };
  struct KindIndex {
    std::unordered_map<std::string, Entry> ByID;
    std::multimap<std::string, std::string, std::less<>> ByPath;  // path -> id
    bool Trusted = false;  // stamp is the folder's as a complete look saw it
    Stamp FolderStamp;
  };
  static Stamp StampOf(const platform::FileInfo& info) {
    return Stamp{info.ID.Dev, info.ID.Ino, info.Size, info.MtimeNs};
  }
  KindIndex& IndexOf(std::string_view kind) TV_REQUIRES(mu_);
  void Set(KindIndex& index, const std::string& id, std::string path, std::uint64_t generation)
      TV_REQUIRES(mu_);
  void Erase(KindIndex& index, const std::string& id) TV_REQUIRES(mu_);

  base::Mutex mu_;
  std::map<std::string, KindIndex, std::less<>> kinds_ TV_GUARDED_BY(mu_);
  // Counts this process's entries: a look drops only what was known before it listed.
  std::uint64_t generation_ TV_GUARDED_BY(mu_) = 0;
};

}  // namespace torvelin::tcf
