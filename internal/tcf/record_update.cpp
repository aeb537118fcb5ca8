// The locked read-modify-write of an artifact record. An append reads the record, adds its event
// and writes the record back while it holds the artifact's striped lock and an exclusive flock on
// the log; any other change of the record taken outside those locks could overwrite the append's
// new head and count with the values it read before. Taking the same locks, in the same order,
// makes such a change wait for an append in progress in this process or in another.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/tcf/log_rewrite.h"
#include "internal/tcf/store.h"

namespace torvelin::tcf {

namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

// Takes the artifact's log lock the way every holder of it does (lockEventLogFile, which also
// follows a log that a rewrite replaced). An artifact with a record but no log yet gets an empty
// log to carry the lock; a missing artifact leaves no file behind.
Result<LockedEventLogFile> LockLogForUpdate(const Store& store, const privatefs::Root& root,
                                            std::string_view kind, std::string_view id) {
  const std::string rel = eventsRel(kind, id);
  auto existing = lockEventLogFile(root, rel, /*create=*/false);
  if (existing || !base::Is(existing.error(), base::ErrNotExist)) return existing;
  if (auto record = store.ReadArtifact(kind, id); !record) return std::unexpected(record.error());
  if (Error err = root.EnsureDir("events/" + KindDir(kind), StoreSubdirPolicy)) {
    return std::unexpected(Errorf("tcf: mkdir for events {}/{}: {}", kind, id, W(err)));
  }
  return lockEventLogFile(root, rel, /*create=*/true);
}

}  // namespace

Result<Artifact> Store::UpdateArtifactRecord(std::string_view kind, std::string_view id,
                                             const std::function<Result<bool>(Artifact&)>& mutate) {
  // Checked before any lock or file, as ReadArtifact would check it.
  TV_TRY(ValidateKind(kind));
  std::lock_guard stripe(appendLockFor(kind, id));
  TV_ASSIGN_OR_RETURN(privatefs::Root root, openPrivateRoot());
  auto locked = LockLogForUpdate(*this, root, kind, id);
  (void)root.Close();  // the lock lives on the log's own descriptors
  if (!locked) return std::unexpected(locked.error());

  TV_ASSIGN_OR_RETURN(Artifact record, ReadArtifact(kind, id));
  TV_ASSIGN_OR_RETURN(bool write, mutate(record));
  if (write) TV_TRY(WriteArtifact(record));
  return record;
}

}  // namespace torvelin::tcf
