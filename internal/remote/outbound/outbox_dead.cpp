// Dead letters: an event that must never go out leaves the pending set by a rename into "dead"
// and is then rewritten in place as a small tombstone (sequence, event ID, when it died), which
// keeps a live append of the same ID from bringing it back. Tombstones are held within 10,000
// files and 32 MiB, the earliest dead-lettered first out.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/platform/file.h"
#include "internal/remote/outbound/outbox.h"

namespace torvelin::remote::outbound {

namespace outbox_internal {
// Marks a point just after a durable change. The crash test kills a child process at these names,
// so renaming or moving a step means changing its cases too.
void Step(std::string_view name);
}  // namespace outbox_internal

using outbox_internal::Step;

namespace {

// The path is relative to the outbox root, as the calls on privatefs::Root below take it. A dead
// file keeps the name it had while pending.
std::string DeadRel(std::string_view name) {
  return std::string(kOutboxDeadDirName) + "/" + std::string(name);
}

// Size is filled in even when Tombstone is empty, so only Tombstone tells whether the file is
// valid.
struct DeadRead {
  std::optional<DeadOutboxEntry> Tombstone;
  int64_t Size = 0;
};

// A valid tombstone: a regular file of at most 4,096 bytes that decodes as the name's tombstone.
DeadRead ReadDeadTombstone(const privatefs::Root& dir, std::string_view name,
                           const platform::FileInfo& info) {
  DeadRead out;
  out.Size = info.Size;
  if (!info.IsRegular() || info.Size < 0 || info.Size > kDeadTombstoneMaxBytes) return out;
  auto file = dir.OpenReadRegular(DeadRel(name));
  if (!file) return out;
  auto opened = file->Stat();
  // The limit is given again for the read because the size checked above was taken before the file
  // was opened.
  auto data = platform::ReadLimited(*file, kDeadTombstoneMaxBytes);
  (void)file->Close();
  // SameNode ties the opened file to the one that was inspected; if the name was replaced in
  // between, the file counts as no tombstone.
  if (!opened || !opened->SameNode(info) || !data) return out;
  out.Tombstone = DecodeDeadTombstone(name, *data);
  return out;
}

}  // namespace

// Works on a file already in the dead folder. The name supplies sequence and event ID, so the old
// content is not needed and a rewrite cut short can be repeated by a later sweep.
base::Error Outbox::RewriteDeadTombstoneInPlace(const std::string& name, uint64_t seq,
                                                const std::string& event_id) {
  // The time of death is the time of this rewrite. A file that a later sweep has to repair
  // therefore gets the time of the sweep, and pruning orders it by that.
  DeadOutboxEntry t{1, seq, event_id, Now()};
  // Encoding comes before the file is opened, so a failure here leaves the old content untouched.
  auto data = base::EncodeJson(t);
  if (!data) {
    return base::Errorf("outbox: marshal dead-letter tombstone {}: {}", event_id,
                        base::W(data.error()));
  }
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root dir, OpenDir(true));
  const std::string rel = DeadRel(name);
  auto info = dir.Lstat(rel);
  if (!info)
    return base::Errorf("outbox: inspect dead letter {}: {}", event_id, base::W(info.error()));
  if (!info->IsRegular())
    return base::Errorf("outbox: dead letter {} is not a regular file", event_id);
  auto unsafe_links = [&](uint64_t links) {
    return base::Errorf("outbox: dead letter {} is unsafe for in-place rewrite: {}", event_id,
                        base::W(base::Errorf("link count is {}, want 1", links)));
  };
  // A second name of the file is never written through; the private root refuses to open one.
  if (info->ID.Nlink != 1) return unsafe_links(info->ID.Nlink);
  auto file = dir.OpenWriteRegularRepair(rel);
  if (!file)
    return base::Errorf("outbox: open dead letter {}: {}", event_id, base::W(file.error()));
  auto finish = [&](base::Error err) {
    (void)file->Close();
    return err;
  };
  // Type, identity and link count are checked again on the open descriptor, since the name could
  // have changed after the Lstat. From here on the work goes through the descriptor and not the
  // name.
  auto opened = file->Stat();
  if (!opened) {
    return finish(base::Errorf("outbox: inspect opened dead letter {}: {}", event_id,
                               base::W(opened.error())));
  }
  if (!opened->IsRegular() || !opened->SameNode(*info)) {
    return finish(base::Errorf("outbox: dead letter {} changed before rewrite", event_id));
  }
  if (opened->ID.Nlink != 1) return finish(unsafe_links(opened->ID.Nlink));
  if (::ftruncate(file->Fd(), 0) != 0) {
    return finish(base::Errorf("outbox: truncate legacy dead letter {}: {}", event_id,
                               base::W(base::PathError("truncate", rel, errno))));
  }
  // A process killed here leaves an empty file. It does not decode as a tombstone, so the next
  // sweep writes it again from its name.
  Step("deadletter-truncated");
  const ssize_t n = ::pwrite(file->Fd(), data->data(), data->size(), 0);
  if (n < 0) {
    return finish(base::Errorf("outbox: write dead-letter tombstone {}: {}", event_id,
                               base::W(base::PathError("write", rel, errno))));
  }
  // A short write is an error and is not continued. The partial file stays under its name for the
  // sweep to repair.
  if (static_cast<size_t>(n) != data->size()) {
    return finish(base::Errorf("outbox: short dead-letter tombstone write {}: {} of {} bytes",
                               event_id, n, data->size()));
  }
  // The file keeps its old mode through the truncate, and a legacy one may be wider, such as 0644.
  if (::fchmod(file->Fd(), 0600) != 0) {
    return finish(base::Errorf("outbox: chmod dead-letter tombstone {}: {}", event_id,
                               base::W(base::PathError("chmod", rel, errno))));
  }
  if (base::Error err = file->Sync()) {
    return finish(base::Errorf("outbox: sync compacted dead-letter tombstone {}: {}", event_id,
                               base::W(err)));
  }
  return finish({});
}

// The caller holds mu_ and must drop the name from the pending accounting afterwards. The rename
// decides the result: an error up to there is returned, while a later failure is only logged,
// because the event has already left the pending set.
base::Error Outbox::MovePendingToDeadLocked(const std::string& name) {
  std::optional<OutboxName> parsed = ParseOutboxName(name);
  if (!parsed) return base::Errorf("outbox: invalid pending filename {}", base::Quote(name));
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root dir, OpenDir(true));
  // Read before the rename, because the rewrite destroys the payload and with it the reference to
  // a staged file. An entry that cannot be read is still moved, only without staged cleanup.
  OutboxEntryRead read = ReadOutboxEntryFile(dir, name, EffMaxEntryBytes());
  TV_TRY_ERR(dir.Rename(name, DeadRel(name)));
  // Indexed before the tombstone is written, so the ID counts as dead even if the rewrite fails.
  dead_by_event_[parsed->EventID].insert(name);
  Step("deadletter-renamed");
  if (base::Error err = RewriteDeadTombstoneInPlace(name, parsed->Seq, parsed->EventID)) {
    if (Logger != nullptr) {
      Logger->Warn("outbox: dead-letter tombstone write deferred until restart",
                   {{"event_id", parsed->EventID}, {"err", err}});
    }
  }
  if (read.Entry && read.Entry->Event.DaemonStagedPayloadV1) {
    if (base::Error err = RemoveStagedPayloadLocked(read.Entry->Event)) {
      if (Logger != nullptr) {
        Logger->Warn("outbox: staged payload cleanup deferred until restart",
                     {{"event_id", parsed->EventID}, {"err", err}});
      }
    }
  }
  return {};
}

// Moves every pending file of the event. An unknown ID is a success, so repeating the call does no
// harm.
base::Error Outbox::Deadletter(std::string_view event_id) {
  base::MutexLock lock(mu_);
  TV_TRY_ERR(EnsureIndexLocked());
  std::vector<std::string> names = FindFilesLocked(event_id);
  if (names.empty()) return {};
  for (const std::string& name : names) {
    // A file that is already gone is not an error, and its name is still dropped from the
    // accounting below. Another error ends the loop, and files moved before it stay dead.
    if (base::Error err = MovePendingToDeadLocked(name); err && !base::Is(err, base::ErrNotExist)) {
      return base::Errorf("outbox: deadletter {}: {}", event_id, base::W(err));
    }
    ForgetPendingFileLocked(name);
  }
  EnforceDeadTombstoneBoundsLocked();
  return {};
}

// Rewrites dead files that are not valid tombstones and returns how many it rewrote. A bad file
// does not stop the pass: the first error is kept in *first and the loop goes on.
int Outbox::CompactDeadFilesLocked(base::Error* first) {
  auto keep = [&](base::Error err) {
    if (!*first) *first = std::move(err);
  };
  auto dir = OpenDir(true);
  if (!dir) {
    keep(base::Errorf("outbox: read dead letters: {}", base::W(dir.error())));
    return 0;
  }
  platform::DirListing list = dir->ReadDir(kOutboxDeadDirName);
  if (list.Err) {
    if (!base::Is(list.Err, base::ErrNotExist)) {
      keep(base::Errorf("outbox: read dead letters: {}", base::W(list.Err)));
    }
    return 0;
  }
  // Sorted by name so that the error kept as the first does not depend on directory order.
  std::sort(list.Entries.begin(), list.Entries.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  int rewritten = 0;
  for (const platform::DirEntry& e : list.Entries) {
    if (e.Kind == platform::NodeKind::kDirectory) continue;
    std::optional<OutboxName> parsed = ParseOutboxName(e.Name);
    if (!parsed) continue;
    auto info = dir->Lstat(DeadRel(e.Name));
    if (!info) {
      keep(base::Errorf("outbox: inspect dead letter {}: {}", parsed->EventID,
                        base::W(info.error())));
      continue;
    }
    // The listing's kind is not relied on alone; a directory that only Lstat reveals is skipped
    // without an error too.
    if (info->IsDir()) continue;
    // A symbolic link ends up here, since Lstat does not follow it. It is reported and left as it
    // is.
    if (!info->IsRegular()) {
      keep(base::Errorf("outbox: dead letter {} is not a regular file", parsed->EventID));
      continue;
    }
    // A valid tombstone is left alone, which keeps its original time of death and makes a repeated
    // sweep cheap.
    if (ReadDeadTombstone(*dir, e.Name, *info).Tombstone) continue;
    if (base::Error err = RewriteDeadTombstoneInPlace(e.Name, parsed->Seq, parsed->EventID)) {
      keep(std::move(err));
      continue;
    }
    ++rewritten;
  }
  return rewritten;
}

void Outbox::SweepDeadLetters() {
  base::MutexLock lock(mu_);
  if (base::Error err = EnsureIndexLocked(); err && Logger != nullptr) {
    Logger->Warn("outbox: dead-letter payload cleanup incomplete",
                 {{"compacted", 0}, {"err", err}});
    return;
  }
  base::Error first;
  const int compacted = CompactDeadFilesLocked(&first);
  if (Logger != nullptr) {
    if (first) {
      Logger->Warn("outbox: dead-letter payload cleanup incomplete",
                   {{"compacted", compacted}, {"err", first}});
    } else if (compacted > 0) {
      Logger->Info("outbox: replaced legacy dead-letter payloads with tombstones",
                   {{"compacted", compacted}});
    }
  }
  // Runs after the rewriting because pruning counts only files that decode, and legacy files have
  // just become such files.
  EnforceDeadTombstoneBoundsLocked();
}

// Removes the earliest tombstones until both limits hold and returns the number removed. Files
// that are not valid tombstones are neither counted nor removed.
int Outbox::PruneDeadTombstonesLocked(int max_count, int64_t max_bytes, base::Error* first) {
  auto dir = OpenDir(true);
  if (!dir) {
    *first = base::Errorf("outbox: read dead letters for pruning: {}", base::W(dir.error()));
    return 0;
  }
  platform::DirListing list = dir->ReadDir(kOutboxDeadDirName);
  if (list.Err) {
    if (!base::Is(list.Err, base::ErrNotExist)) {
      *first = base::Errorf("outbox: read dead letters for pruning: {}", base::W(list.Err));
    }
    return 0;
  }
  struct Candidate {
    std::string Name;
    std::string EventID;
    base::Time At;
    int64_t Size = 0;
  };
  std::vector<Candidate> valid;
  int64_t total = 0;
  for (const platform::DirEntry& e : list.Entries) {
    if (e.Kind == platform::NodeKind::kDirectory || !ParseOutboxName(e.Name)) continue;
    auto info = dir->Lstat(DeadRel(e.Name));
    if (!info) continue;
    DeadRead read = ReadDeadTombstone(*dir, e.Name, *info);
    if (!read.Tombstone) continue;
    valid.push_back({e.Name, read.Tombstone->EventID, read.Tombstone->DeadletteredAt, read.Size});
    total += read.Size;
  }
  // Sequences start again at 0 after a restart with nothing pending, so only the time of death
  // tells the oldest tombstones.
  std::sort(valid.begin(), valid.end(), [](const Candidate& a, const Candidate& b) {
    if (!a.At.Equal(b.At)) return a.At.Before(b.At);
    // Equal times fall back to the file name, so the choice is the same on every run.
    return a.Name < b.Name;
  });
  int remaining = static_cast<int>(valid.size());
  int removed = 0;
  for (const Candidate& c : valid) {
    // Both limits must hold before the loop stops. With 10,002 small tombstones and a limit of
    // 10,000, two are removed and the third pass breaks.
    if (remaining <= max_count && total <= max_bytes) break;
    if (base::Error err = dir->RemoveRegular(DeadRel(c.Name))) {
      if (!*first) {
        *first = base::Errorf("outbox: prune dead-letter tombstone {}: {}", c.Name, base::W(err));
      }
      // A file that could not be removed still counts towards both totals, so the next one in
      // order goes instead.
      continue;
    }
    --remaining;
    total -= c.Size;
    ++removed;
    // The index must follow the disk: once the last dead file of an ID is gone, the ID may be
    // appended again.
    if (auto it = dead_by_event_.find(c.EventID); it != dead_by_event_.end()) {
      it->second.erase(c.Name);
      if (it->second.empty()) dead_by_event_.erase(it);
    }
  }
  return removed;
}

void Outbox::EnforceDeadTombstoneBoundsLocked() {
  // Neither bound can be passed while the folder holds no more names than fit both at the
  // largest tombstone size; then nothing needs to be read.
  size_t names = 0;
  // Counts files and not IDs, since one event ID may have several dead files.
  for (const auto& [id, set] : dead_by_event_) names += set.size();
  // 32 MiB divided by 4,096 bytes is 8,192, which is below 10,000 and so is the limit that decides
  // here. Up to 8,192 names the folder is not read; from 8,193 on the real sizes are added up.
  // Without a built index the count means nothing, so the folder is read then too.
  if (indexed_ &&
      names <= static_cast<size_t>(kDeadTombstoneMaxTotalBytes / kDeadTombstoneMaxBytes) &&
      names <= static_cast<size_t>(kDeadTombstoneMaxCount)) {
    return;
  }
  base::Error err;
  const int removed =
      PruneDeadTombstonesLocked(kDeadTombstoneMaxCount, kDeadTombstoneMaxTotalBytes, &err);
  if (Logger == nullptr) return;
  if (err)
    Logger->Warn("outbox: dead-letter tombstone pruning incomplete",
                 {{"removed", removed}, {"err", err}});
  if (removed > 0)
    Logger->Info("outbox: pruned oldest dead-letter tombstones", {{"removed", removed}});
}

base::Result<int> Outbox::PurgeProject(std::string_view project_id) {
  // An empty ID would match every entry that carries no project.
  if (project_id.empty()) return std::unexpected(base::NewError("outbox: empty project id"));
  base::MutexLock lock(mu_);
  auto dir = OpenDir(true);
  if (!dir) {
    return std::unexpected(
        base::Errorf("outbox: list for project purge: {}", base::W(dir.error())));
  }
  if (base::Error err = EnsureIndexLocked()) return std::unexpected(err);
  // The project is stored only inside the entry, so each pending file has to be read.
  platform::DirListing list = dir->ReadDir(".");
  if (list.Err) {
    return std::unexpected(base::Errorf("outbox: list for project purge: {}", base::W(list.Err)));
  }
  std::sort(list.Entries.begin(), list.Entries.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  int moved = 0;
  for (const platform::DirEntry& e : list.Entries) {
    if (e.Kind == platform::NodeKind::kDirectory || !ParseOutboxName(e.Name)) continue;
    OutboxEntryRead read = ReadOutboxEntryFile(*dir, e.Name, EffMaxEntryBytes());
    // An entry that does not decode cannot be assigned to a project and stays pending.
    if (!read.Entry || read.Entry->Event.ProjectID != project_id) continue;
    // An error ends the purge and hides the count, but entries moved so far stay dead and
    // forgotten. A repeated call goes on with the rest.
    if (base::Error err = MovePendingToDeadLocked(e.Name)) {
      return std::unexpected(
          base::Errorf("outbox: quarantine revoked project intent: {}", base::W(err)));
    }
    // Done after each move and not at the end, so the accounting is right even if the next move
    // fails.
    ForgetPendingFileLocked(e.Name);
    ++moved;
  }
  EnforceDeadTombstoneBoundsLocked();
  return moved;
}

}  // namespace torvelin::remote::outbound
