// The locked read-modify-write of an artifact record. An append reads the record, adds its event
// and writes the record back while it holds the artifact's striped lock and an exclusive flock on
// the log; any other change of the record taken outside those locks could overwrite the append's
// new head and count with the values it read before. Taking the same locks, in the same order,
// makes such a change wait for an append in progress in this process or in another.

#include <sys/file.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/tcf/store.h"

namespace torvelin::tcf {

namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

constexpr privatefs::DirPolicy kEventsDirPolicy{privatefs::DirPrivate, false, true};

// Opens the artifact's log for the lock: the existing log when there is one, else a new empty log
// (only once the record is known to exist, so that a missing artifact leaves no file behind).
Result<platform::File> OpenLogForLock(Store& store, std::string_view kind, std::string_view id) {
  const std::string rel = eventsRel(kind, id);
  auto existing = store.openRead(rel);
  if (existing) return existing;
  if (!base::Is(existing.error(), base::ErrNotExist)) {
    return std::unexpected(Errorf("tcf: open events file: {}", W(existing.error())));
  }
  if (auto record = store.ReadArtifact(kind, id); !record) return std::unexpected(record.error());
  TV_ASSIGN_OR_RETURN(privatefs::Root root, store.openPrivateRoot());
  const std::string dir_rel = "events/" + KindDir(kind);
  Error err = root.EnsureDir(dir_rel, kEventsDirPolicy);
  auto created = err ? Result<platform::File>(std::unexpected(err)) : root.OpenAppendRegular(rel);
  (void)root.Close();
  if (err) return std::unexpected(Errorf("tcf: mkdir for events {}/{}: {}", kind, id, W(err)));
  if (!created) return std::unexpected(Errorf("tcf: open events file: {}", W(created.error())));
  return created;
}

// flock(LOCK_EX) on the log; the lock ends when the file is closed.
Error LockLog(const platform::File& log) {
  while (::flock(log.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return Errorf("tcf: lock events file: {}", W(base::PathError("flock", log.name(), errno)));
    }
  }
  return {};
}

}  // namespace

Result<Artifact> Store::UpdateArtifactRecord(std::string_view kind, std::string_view id,
                                             const std::function<Result<bool>(Artifact&)>& mutate) {
  // Checked before any lock or file, as ReadArtifact would check it.
  TV_TRY(ValidateKind(kind));
  std::lock_guard stripe(appendLockFor(kind, id));
  TV_ASSIGN_OR_RETURN(platform::File log, OpenLogForLock(*this, kind, id));
  TV_TRY(LockLog(log));

  TV_ASSIGN_OR_RETURN(Artifact record, ReadArtifact(kind, id));
  TV_ASSIGN_OR_RETURN(bool write, mutate(record));
  if (write) TV_TRY(WriteArtifact(record));
  (void)log.Close();
  return record;
}

}  // namespace torvelin::tcf
