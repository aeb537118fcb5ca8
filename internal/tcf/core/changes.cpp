/*
 * Answers what moved in a store from two sources: an in-memory table of changed artifacts, and the
 * inode, size and modification time of files on disk. Note and Since share the table, its counter
 * and its floor under one mutex. The stamp functions keep no state and look at the disk on each
 * call.
 */
#include "internal/tcf/core/changes.h"

#include <utility>

#include "internal/tcf/core/records.h"

namespace torvelin::tcf {

void ChangeLog::Note(std::string_view kind, std::string_view id) {
  std::string key;
  key.reserve(kind.size() + 1 + id.size());
  key.append(kind).push_back('\0');
  key.append(id);
  base::MutexLock hold(mu_);
  const std::uint64_t serial = ++serial_;
  // A key already in the table only gets a newer serial, so a full table is cleared only for a new
  // artifact.
  if (changed_.size() >= kKept && !changed_.contains(key)) {
    changed_.clear();
    // If serial 2000 triggers the clearing, the floor becomes 1999: a reader at 1999 still gets
    // exact IDs, one at 1998 gets All.
    floor_ = serial - 1;
  }
  changed_.insert_or_assign(std::move(key), serial);
}

ChangeLog::Changes ChangeLog::Since(std::string_view kind, std::uint64_t since) const {
  Changes out;
  base::MutexLock hold(mu_);
  out.Serial = serial_;
  // The floor is shared by all kinds, so changes of other kinds alone can bring a reader to All.
  if (since < floor_) {
    out.All = true;
    return out;
  }
  for (const auto& [key, serial] : changed_) {
    if (serial <= since) continue;
    std::string_view k = key;
    // The NUL check keeps a kind from matching a longer kind that begins with it; the size check
    // keeps the index in range.
    if (k.size() > kind.size() && k.starts_with(kind) && k[kind.size()] == '\0') {
      out.IDs.emplace_back(k.substr(kind.size() + 1));
    }
  }
  return out;
}

base::Result<std::optional<Store::RecordStamps>> RecordStampsAt(const privatefs::Root& root,
                                                                std::string_view kind,
                                                                std::string id) {
  auto record = root.IdentityAt(ArtifactRel(kind, id));
  if (!record) {
    if (base::Is(record.error(), base::ErrNotExist)) return std::nullopt;
    return std::unexpected(record.error());
  }
  auto log = root.IdentityAt(EventsRel(kind, id));
  // A missing log is no failure: the log stamps keep their defaults.
  if (!log && !base::Is(log.error(), base::ErrNotExist)) return std::unexpected(log.error());
  Store::RecordStamps s;
  s.RecordIno = record->ID.Ino;
  s.RecordSize = record->Size;
  s.RecordMtimeNs = record->MtimeNs;
  if (log) {
    s.LogIno = log->ID.Ino;
    s.LogSize = log->Size;
    s.LogMtimeNs = log->MtimeNs;
  }
  s.ID = std::move(id);
  return s;
}

base::Result<std::optional<Store::RecordStamps>> RecordStampsOf(const Store& store,
                                                                std::string_view kind,
                                                                std::string_view id) {
  TV_TRY(ValidateKind(kind));
  TV_ASSIGN_OR_RETURN(privatefs::Root root, store.OpenPrivateRoot());
  auto stamps = RecordStampsAt(root, kind, std::string(id));
  (void)root.Close();
  // Only a failed look is an error here; nullopt for a missing record passes through.
  if (!stamps) {
    return std::unexpected(
        base::Errorf("tcf: look at {} {}: {}", kind, id, base::W(stamps.error())));
  }
  return stamps;
}

base::Result<FolderStamps> KindFolderStamps(const Store& store, std::string_view kind) {
  TV_TRY(ValidateKind(kind));
  TV_ASSIGN_OR_RETURN(privatefs::Root root, store.OpenPrivateRoot());
  FolderStamps out;
  base::Error failed;
  if (auto records = root.IdentityAt("tcf/" + KindDir(kind))) {
    out.RecordsIno = records->ID.Ino;
    out.RecordsSize = records->Size;
    out.RecordsMtimeNs = records->MtimeNs;
  } else if (!base::Is(records.error(), base::ErrNotExist)) {
    failed = records.error();
  }
  if (auto logs = root.IdentityAt("events/" + KindDir(kind))) {
    out.LogsIno = logs->ID.Ino;
    out.LogsSize = logs->Size;
    out.LogsMtimeNs = logs->MtimeNs;
  } else if (!failed && !base::Is(logs.error(), base::ErrNotExist)) {
    failed = logs.error();
  }
  (void)root.Close();
  if (failed) {
    return std::unexpected(base::Errorf("tcf: look at the {} folders: {}", kind, base::W(failed)));
  }
  return out;
}

}  // namespace torvelin::tcf
