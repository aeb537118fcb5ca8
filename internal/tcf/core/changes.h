#pragma once
// What this process changed in a store, for readers that keep what they read of a kind's records
// between their calls (the dashboard's conversation search) and would otherwise look at every
// record file to learn what moved.
//
// The store counts each record write, append (whatever its outcome), log rewrite and deletion of
// an artifact once its files changed, so a reader that asks and then looks at the files sees the
// change or is told of it again next time. Another process's changes are not counted: they show
// in the stamps of the kind's folders (KindFolderStamps) once that process writes the record.
//
// Who may call: the store's writes (Note); readers (ChangedSince and the stamp looks).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/privatefs/root.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

// The artifacts changed since a reader last asked (one per store, through Store::Attached).
class ChangeLog {
 public:
  struct Changes {
    std::uint64_t Serial = 0;  // to ask with next time
    bool All = false;          // more changed than is kept: look at every record
    std::vector<std::string> IDs;
  };
  // Distinct artifacts kept as changed; past it they are forgotten together and a reader that
  // asks with an older serial is told All.
  static constexpr std::size_t kKept = 1024;

  void Note(std::string_view kind, std::string_view id);
  // Changes of kind after since (a Serial an earlier answer gave; 0 before the first).
  Changes Since(std::string_view kind, std::uint64_t since) const;

 private:
  mutable base::Mutex mu_;
  // kind, NUL, id -> the serial of its last change
  std::unordered_map<std::string, std::uint64_t> changed_ TV_GUARDED_BY(mu_);
  std::uint64_t serial_ TV_GUARDED_BY(mu_) = 0;
  std::uint64_t floor_ TV_GUARDED_BY(mu_) = 0;  // changes up to it were forgotten
};

// Notes the artifact as changed when it goes out of scope: after the change, whatever its outcome.
struct ChangeNote {
  const Store& Owner;
  std::string_view Kind, ID;
  ~ChangeNote() { Owner.Attached<ChangeLog>().Note(Kind, ID); }
};

// The stamps of one record and its log below root (Store::ListRecordStamps' form); nullopt when
// the record file is gone.
base::Result<std::optional<Store::RecordStamps>> RecordStampsAt(const privatefs::Root& root,
                                                                std::string_view kind,
                                                                std::string id);
// The same through the store's root. Errors: "tcf: look at <kind> <id>: <cause>".
base::Result<std::optional<Store::RecordStamps>> RecordStampsOf(const Store& store,
                                                                std::string_view kind,
                                                                std::string_view id);

// The stamps (node, size, modification time) of a kind's record folder and log folder, zero for
// one that is not there. Every record write renames into the first and every new or rewritten
// log is made in the second, so another process's change of a record shows in them once that
// process writes the record (kRecordBatch appends on at the latest, or as it ends). A stamp
// younger than SourcePathIndex::kRacyStamp may still hide a change made within the same tick of
// the file system's clock.
struct FolderStamps {
  std::uint64_t RecordsIno = 0, LogsIno = 0;
  std::int64_t RecordsSize = 0, RecordsMtimeNs = 0, LogsSize = 0, LogsMtimeNs = 0;
  bool operator==(const FolderStamps&) const = default;
};
// Errors: "tcf: look at the <kind> folders: <cause>".
base::Result<FolderStamps> KindFolderStamps(const Store& store, std::string_view kind);

}  // namespace torvelin::tcf
