#include "internal/tcf/core/log_rewrite.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include "internal/filelock/lock.h"
#include "internal/privatefs/errors.h"
#include "internal/tcf/core/changes.h"

namespace torvelin::tcf {

namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

// Each retry follows a replacement of the log that happened while this caller waited for the
// lock; more in a row than this means something replaces the log without taking it.
constexpr int kLockAttempts = 64;

bool IdentityRace(const Error& err) {
  return base::Is(err, privatefs::ErrOpenedFileUnlinked) ||
         base::Is(err, privatefs::ErrUnsafeFileIdentity) ||
         base::Is(err, privatefs::ErrNodeIdentityChanged);
}

// The existing log, read-only; a log the user owns that fails the private check is repaired
// first, as the store's other readers do.
Result<platform::File> OpenExisting(const privatefs::Root& root, std::string_view rel) {
  auto file = root.OpenReadRegular(rel);
  if (!file && !IdentityRace(file.error()) && !base::Is(file.error(), base::ErrNotExist)) {
    file = root.OpenReadRegularRepair(rel);
  }
  return file;
}

// The exclusive flock on a second descriptor of the log, waited for up to timeout.
Result<platform::UniqueFd> FlockExclusive(const platform::File& log, base::Duration timeout) {
  int fd = ::fcntl(log.Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::PathError("dup", log.Name(), errno));
  platform::UniqueFd lock(fd);
  if (Error err = filelock::LockFd(lock.get(), LOCK_EX, timeout)) {
    if (base::Is(err, filelock::ErrTimeout)) return std::unexpected(err);
    return std::unexpected(base::Errorf("flock {}: {}", log.Name(), W(err)));
  }
  return lock;
}

}  // namespace

Result<LockedEventLogFile> LockEventLogFile(const privatefs::Root& root, std::string_view rel,
                                            bool create, base::Duration timeout,
                                            std::string_view what) {
  Error last;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    auto opened = create ? root.OpenAppendRegular(rel) : OpenExisting(root, rel);
    if (!opened) {
      if (IdentityRace(opened.error())) {
        last = opened.error();
        continue;
      }
      return std::unexpected(Errorf("tcf: open {}: {}", what, W(opened.error())));
    }
    LockedEventLogFile out{std::move(*opened), {}};
    auto lock = FlockExclusive(out.File, timeout);
    if (!lock) return std::unexpected(Errorf("tcf: lock {}: {}", what, W(lock.error())));
    out.Lock = std::move(*lock);

    // The lock counts only while the path still names the locked file.
    auto locked = out.File.Stat();
    if (!locked) return std::unexpected(Errorf("tcf: lock {}: {}", what, W(locked.error())));
    auto now = OpenExisting(root, rel);
    if (now) {
      auto info = now->Stat();
      (void)now->Close();
      if (!info) return std::unexpected(Errorf("tcf: lock {}: {}", what, W(info.error())));
      if (info->SameNode(*locked)) return out;
      last = base::NewError("events file replaced while waiting for its lock");
      continue;
    }
    if (IdentityRace(now.error()) || (create && base::Is(now.error(), base::ErrNotExist))) {
      last = now.error();
      continue;
    }
    return std::unexpected(Errorf("tcf: open {}: {}", what, W(now.error())));
  }
  return std::unexpected(Errorf("tcf: lock {}: {}", what, W(last)));
}

Error Store::EventLogRewrite::Replace(platform::Reader& content, bool flush_folder) {
  // No bound of its own: the content comes from the log being replaced.
  constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max() - 1;
  privatefs::WriteResult res = root_.WriteReader(
      rel_, content, kNoLimit, privatefs::FilePolicy{.FolderUnflushed = !flush_folder});
  return res.Err;
}

Error Store::EventLogRewrite::WriteRecordFolderUnflushed(const Artifact& record) {
  TV_TRY_ERR(ValidateKind(record.Kind));
  return store_.WriteRecordFile(root_, record, /*flush_folder=*/false);
}

Error Store::RewriteEventLog(std::string_view kind, std::string_view id,
                             const std::function<Error(EventLogRewrite&)>& rewrite) {
  TV_TRY_ERR(ValidateKind(kind));
  std::lock_guard append_lock(AppendLockFor(kind, id));
  const ChangeNote changed{*this, kind, id};
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, OpenPrivateRoot());
  const std::string rel = EventsRel(kind, id);
  auto locked = LockEventLogFile(root, rel, /*create=*/false, EventLogLockTimeout);
  if (!locked) {
    (void)root.Close();
    return locked.error();
  }
  // The record file is brought up to the log first: a rewrite that moves the events its head
  // names out of the log would leave its reader nothing to anchor the record's count to.
  Error err = ReconcileRecordWithLog(kind, id, locked->File);
  EventLogRewrite rw(*this, root, rel, locked->File);
  if (!err) err = rewrite(rw);
  locked->Lock.Reset();
  (void)locked->File.Close();
  Error close_err = root.Close();
  return err ? err : close_err;
}

}  // namespace torvelin::tcf
