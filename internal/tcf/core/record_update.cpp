// The locked read-modify-write of an artifact record. An append reads the record, adds its event
// and writes the record back while it holds the artifact's append lock and an exclusive flock on
// the log; any other change of the record taken outside those locks could overwrite the append's
// new head and count with the values it read before. Taking the same locks, in the same order,
// makes such a change wait for an append in progress in this process or in another.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/tcf/core/log_rewrite.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

// Takes the artifact's log lock the way every holder of it does (LockEventLogFile, which also
// follows a log that a rewrite replaced). An artifact with a record but no log yet gets an empty
// log to carry the lock; a missing artifact leaves no file behind.
Result<LockedEventLogFile> LockLogForUpdate(const Store& store, const privatefs::Root& root,
                                            std::string_view kind, std::string_view id) {
  const std::string rel = EventsRel(kind, id);
  auto existing = LockEventLogFile(root, rel, /*create=*/false, store.EventLogLockTimeout);
  if (existing || !base::Is(existing.error(), base::ErrNotExist)) return existing;
  if (auto record = store.ReadArtifact(kind, id); !record) return std::unexpected(record.error());
  if (Error err = root.EnsureDir("events/" + KindDir(kind), kStoreSubdirPolicy)) {
    return std::unexpected(Errorf("tcf: mkdir for events {}/{}: {}", kind, id, W(err)));
  }
  return LockEventLogFile(root, rel, /*create=*/true, store.EventLogLockTimeout);
}

}  // namespace

Error Store::WithArtifactLocked(std::string_view kind, std::string_view id, bool require_artifact,
                                const std::function<Error()>& fn) const {
  // Checked before any lock or file, as ReadArtifact would check it.
  TV_TRY_ERR(ValidateKind(kind));
  std::lock_guard append_lock(AppendLockFor(kind, id));
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, OpenPrivateRoot());
  auto locked = LockLogForUpdate(*this, root, kind, id);
  (void)root.Close();  // the lock lives on the log's own descriptors
  if (locked) return fn();
  if (require_artifact || !base::Is(locked.error(), base::ErrNotExist)) return locked.error();
  // Side files may name an artifact that has neither record nor log. There is no file to lock
  // and no file is made for it; changes of this process (through any Store) are serialised.
  static std::mutex no_artifact;
  std::lock_guard lock(no_artifact);
  return fn();
}

Result<Artifact> Store::UpdateArtifactRecord(std::string_view kind, std::string_view id,
                                             const std::function<Result<bool>(Artifact&)>& mutate) {
  Artifact record;
  TV_TRY(WithArtifactLocked(kind, id, /*require_artifact=*/true, [&]() -> Error {
    TV_ASSIGN_OR_RETURN_ERR(record, ReadArtifact(kind, id));
    TV_ASSIGN_OR_RETURN_ERR(bool write, mutate(record));
    if (!write) return {};
    TV_TRY_ERR(WriteArtifact(record));
    // The record was read under the locks, brought up to the log's tail: the appends that were
    // left to a later flush are written with it (a new skill's record is otherwise written a
    // third time by the next flush, after its creation and its fan-out's credit).
    base::MutexLock hold(pending_mu_);
    pending_records_.erase(std::string(kind) + '\0' + std::string(id));
    return {};
  }));
  return record;
}

}  // namespace torvelin::tcf
