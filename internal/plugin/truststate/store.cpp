/*
 * Decides whether a verified plug-in release may become, or still is, the pinned one, and stores
 * that decision on disk. Both public calls check paths, take the file lock, load the current
 * checkpoint, build a candidate from the verified release and run it through a pure authorization
 * function; Accept then writes the candidate, while VerifyCurrent only compares. The lock object
 * owns the opened folder, and the load and write helpers go through that same folder, so they must
 * run while it is alive. An early return releases it through the destructor.
 */
#include "internal/plugin/truststate/store.h"

#include <sys/file.h>

#include <cerrno>
#include <optional>

#include "internal/base/context.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"

namespace torvelin::plugin::truststate {
namespace {

using remotemanifest::IsZero;
using remotemanifest::kRunningGOARCH;
using remotemanifest::kRunningGOOS;
using remotemanifest::VerifiedRemotePlugin;

const base::Error ErrLockTimeout = base::NewError("timeout");

// The held lock: the locked file and the root it was opened through. Released (unlock, close the
// file, close the root) by Close or the destructor.
class CheckpointLock {
 public:
  CheckpointLock(privatefs::Root root, platform::File file)
      : root_(std::move(root)), file_(std::move(file)) {}
  // A moved-from lock must arrive at Close with its file no longer open. Close then returns at its
  // first check, and only the new owner unlocks.
  CheckpointLock(CheckpointLock&&) = default;
  ~CheckpointLock() { (void)Close(); }

  const privatefs::Root& LockRoot() const { return root_; }

  // The first failure of the three steps.
  base::Error Close() {
    // The open file marks the lock as still held, so a second Close, such as the destructor's
    // after an explicit one, does nothing.
    if (!file_.IsOpen()) return {};
    base::Error first;
    // A failed step does not stop the later ones: the file and the root are closed even if
    // unlocking fails, and the earliest error is the one returned.
    if (::flock(file_.Fd(), LOCK_UN) != 0) first = base::SysError(errno);
    base::Error closed = file_.Close();
    if (!first) first = closed;
    base::Error root_closed = root_.Close();
    if (!first) first = root_closed;
    return first;
  }

 private:
  privatefs::Root root_;
  platform::File file_;
};

// flock(LOCK_EX | LOCK_NB), tried every 10 ms until 10 s have passed since the first try.
base::Error LockFile(int fd, base::Clock& clock) {
  const base::Time first = clock.Now();
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    // EWOULDBLOCK means that someone else holds the lock and EINTR that a signal arrived; both are
    // worth another try. Any other errno would not go away by waiting, so it ends the loop at
    // once.
    if (errno != EWOULDBLOCK && errno != EINTR) return base::SysError(errno);
    // The limit is tested only after a failed try, so a free lock is taken even when the clock has
    // jumped ahead, and at least one try is made.
    if (clock.Since(first) >= kCheckpointLockTimeout) return ErrLockTimeout;
    (void)clock.Sleep(base::Background(), kCheckpointLockRetry);
  }
}

base::Result<CheckpointLock> AcquireCheckpointLock(const std::string& dir, base::Clock& clock) {
  auto root = privatefs::OpenRoot(dir, privatefs::DirPolicy{privatefs::kDirPrivate, false, false});
  if (!root) {
    return std::unexpected(
        base::Errorf("open remote plugin checkpoint lock root: {}", base::W(root.error())));
  }
  auto file = root->OpenAppendRegular(kCheckpointLockName);
  if (!file) {
    (void)root->Close();
    return std::unexpected(
        base::Errorf("open no-follow remote plugin checkpoint lock: {}", base::W(file.error())));
  }
  // The descriptor number is read first because the next line moves the file into the lock object.
  const int fd = file->Fd();
  CheckpointLock lock(std::move(*root), std::move(*file));
  if (base::Error err = LockFile(fd, clock)) {
    // Not locked: Close's unlock is harmless, and the file and root are closed.
    (void)lock.Close();
    return std::unexpected(base::Errorf("lock remote plugin checkpoint: {}", base::W(err)));
  }
  return lock;
}

base::Result<Checkpoint> LoadLocked(const privatefs::Root& root) {
  auto file = root.OpenReadRegular(kCheckpointFileName);
  if (!file) {
    // Only a file that does not exist gets this error. Accept treats it as "nothing pinned yet",
    // so widening it to other open failures would let an unreadable pin be replaced as if there
    // were none.
    if (base::Is(file.error(), base::ErrNotExist)) return std::unexpected(ErrCheckpointMissing);
    return std::unexpected(
        base::Errorf("open remote plugin checkpoint: {}", base::W(file.error())));
  }
  auto data = platform::ReadLimited(*file, static_cast<std::int64_t>(kMaxCheckpointBytes));
  (void)file->Close();
  // A failed read, an empty file and an oversized one share the size text that DecodeCheckpoint
  // also uses.
  if (!data || data->empty() || data->size() > kMaxCheckpointBytes) {
    return std::unexpected(base::NewError("remote plugin checkpoint has invalid size"));
  }
  return DecodeCheckpoint(std::span(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
}

base::Error WriteLocked(const privatefs::Root& root, const Checkpoint& c) {
  // Encoding comes first, so a record that breaks the validity rules returns here before the
  // existing file is touched.
  TV_ASSIGN_OR_RETURN_ERR(std::vector<uint8_t> bytes, EncodeCheckpoint(c));
  return root.WriteFile(kCheckpointFileName,
                        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                        privatefs::FilePolicy{});
}

// The path comes from the caller and the rest from the verified release. Values are copied
// unchecked; EncodeCheckpoint validates them before a write, for instance refusing a version 1
// release with a nonzero sequence.
Checkpoint FromVerification(const std::string& executable, const VerifiedRemotePlugin& p) {
  Checkpoint c;
  c.Schema = std::string(kCheckpointSchema);
  c.Executable = executable;
  c.ManifestVersion = p.Manifest.Version;
  c.PluginVersion = p.Manifest.PluginVersion;
  c.Sequence = p.Manifest.Sequence;
  c.RollbackFloor = p.Manifest.RollbackFloor;
  c.BinarySHA256 = p.Manifest.BinarySHA256;
  c.ManifestSHA256 = p.ManifestSHA256;
  c.InventorySHA256 = p.InventorySHA256;
  c.PublisherKeySHA256 = p.PublisherKeySHA256;
  return c;
}

// Two checkpoints of one release; the path is not compared.
bool SameArtifact(const Checkpoint& a, const Checkpoint& b) {
  // Leaving the path out lets Accept move a pinned release to another location. AuthorizeRuntime,
  // which must not allow that, compares the path itself.
  return a.Schema == b.Schema && a.ManifestVersion == b.ManifestVersion &&
         a.PluginVersion == b.PluginVersion && a.Sequence == b.Sequence &&
         a.RollbackFloor == b.RollbackFloor && a.BinarySHA256 == b.BinarySHA256 &&
         a.ManifestSHA256 == b.ManifestSHA256 && a.InventorySHA256 == b.InventorySHA256 &&
         a.PublisherKeySHA256 == b.PublisherKeySHA256;
}

// The switch and the list must both agree: an entry counts only for the running platform and only
// if version and all three digests match.
bool LegacyAllowed(const VerifiedRemotePlugin& p, const Policy& policy) {
  if (!policy.AllowLegacyV1 || p.Manifest.Version != 1) return false;
  for (const LegacyIdentity& l : policy.LegacyV1) {
    if (l.GOOS == kRunningGOOS && l.GOARCH == kRunningGOARCH &&
        l.PluginVersion == p.Manifest.PluginVersion && l.BinarySHA256 == p.Manifest.BinarySHA256 &&
        l.ManifestSHA256 == p.ManifestSHA256 && l.PublisherKeySHA256 == p.PublisherKeySHA256) {
      return true;
    }
  }
  return false;
}

bool V2PublisherAuthorized(const VerifiedRemotePlugin& p, const Policy& policy) {
  for (const Bytes32& d : policy.V2Publishers) {
    // A zero entry is skipped, so it cannot authorize a release whose publisher digest was left at
    // zero. An empty list authorizes no publisher.
    if (!IsZero(d) && d == p.PublisherKeySHA256) return true;
  }
  return false;
}

bool BootstrapZero(const Bootstrap& b) {
  return !b.LegacyMigration && b.Sequence == 0 && b.RollbackFloor == 0 && IsZero(b.InventorySHA256);
}

base::Error AuthorizeTransition(const Checkpoint& next, const VerifiedRemotePlugin& p,
                                const std::optional<Checkpoint>& current, const Policy& policy,
                                const Bootstrap& bootstrap) {
  if (p.Manifest.Version == 1) {
    if (!bootstrap.LegacyMigration) {
      return base::NewError("legacy plugin migration requires explicit overlap authorization");
    }
    if (bootstrap.Sequence != 0 || bootstrap.RollbackFloor != 0 ||
        !IsZero(bootstrap.InventorySHA256)) {
      return base::NewError("legacy migration cannot claim a v2 bootstrap identity");
    }
    if (!LegacyAllowed(p, policy)) {
      return base::NewError("legacy plugin is not an exact compiled overlap artifact");
    }
    // The comparison includes the manifest version, so a version 2 pin also fails here and a
    // device cannot go back to a legacy release.
    if (current && !SameArtifact(*current, next)) {
      return base::NewError("legacy checkpoint cannot be replaced or equivocated");
    }
    return {};
  }
  if (p.Manifest.Version != 2 || IsZero(p.InventorySHA256)) {
    return base::NewError("remote plugin lacks v2 signed inventory authorization");
  }
  if (!V2PublisherAuthorized(p, policy)) {
    return base::NewError("remote plugin v2 publisher is not an authorized provider-neutral root");
  }
  // A legacy pin says nothing about version 2 history, so it is handled like no pin: the caller
  // must supply the expected values. Release 5 with floor 3 needs a bootstrap of exactly 5, 3 and
  // its inventory digest.
  if (!current || current->ManifestVersion == 1) {
    if (bootstrap.LegacyMigration || bootstrap.Sequence == 0 || bootstrap.RollbackFloor == 0 ||
        IsZero(bootstrap.InventorySHA256) || bootstrap.Sequence != next.Sequence ||
        bootstrap.RollbackFloor != next.RollbackFloor ||
        bootstrap.InventorySHA256 != next.InventorySHA256) {
      return base::NewError(
          "first v2 install requires exact out-of-band sequence, rollback floor, and inventory "
          "digest");
    }
    return {};
  }
  if (!BootstrapZero(bootstrap)) {
    return base::NewError("bootstrap authorization is valid only for the first v2 install");
  }
  if (current->ManifestVersion != 2) {
    return base::NewError("unsupported checkpoint manifest version");
  }
  // Accepting the pinned release again is allowed, and this is how its path changes. A different
  // artifact under the same sequence is refused.
  if (next.Sequence == current->Sequence) {
    if (!SameArtifact(*current, next)) {
      return base::NewError("same-sequence remote plugin equivocation rejected");
    }
    return {};
  }
  const auto& prev = p.Manifest.Previous;
  // With sequence 5 and floor 3 pinned, the next release must have sequence 6, a floor of 3 or
  // more, and a predecessor entry naming 5 with the pinned version and inventory digest. If the
  // pinned sequence is the largest 64-bit value, the sum wraps to 0, which EncodeCheckpoint
  // refuses for version 2.
  if (next.Sequence != current->Sequence + 1 || next.RollbackFloor < current->RollbackFloor ||
      !prev || prev->Sequence != current->Sequence ||
      prev->InventorySHA256 != current->InventorySHA256 ||
      prev->PluginVersion != current->PluginVersion) {
    return base::NewError("remote plugin upgrade is not the exact monotonic successor");
  }
  return {};
}

base::Error AuthorizeRuntime(const Checkpoint& next, const VerifiedRemotePlugin& p,
                             const Checkpoint& stored, const Policy& policy) {
  // Policy is asked before the pin is compared, so a release whose authorization was withdrawn is
  // refused even though it is still pinned. Other manifest versions fail the comparison below,
  // because a loaded checkpoint has version 1 or 2.
  if (p.Manifest.Version == 1 && !LegacyAllowed(p, policy)) {
    return base::NewError("legacy remote plugin overlap has been retired");
  }
  if (p.Manifest.Version == 2 && !V2PublisherAuthorized(p, policy)) {
    return base::NewError("remote plugin v2 publisher is not an authorized provider-neutral root");
  }
  if (!SameArtifact(stored, next) || stored.Executable != next.Executable) {
    return base::NewError("configured remote plugin differs from the durable accepted checkpoint");
  }
  return {};
}

const base::Error ErrExecutableNotClean =
    base::NewError("remote plugin executable must be an absolute clean path");

}  // namespace

base::Result<Checkpoint> Store::Accept(const std::string& executable,
                                       const VerifiedRemotePlugin& plugin, const Policy& policy,
                                       const Bootstrap& bootstrap) const {
  // Both paths are checked before anything is created on disk.
  if (!IsAbsoluteClean(executable)) return std::unexpected(ErrExecutableNotClean);
  if (!IsAbsoluteClean(root_)) {
    return std::unexpected(
        base::NewError("remote plugin checkpoint root must be an absolute clean path"));
  }
  // The lock file lives inside the folder, so the folder must exist before the lock can be taken.
  TV_TRY(privatefs::EnsureDir(root_, privatefs::DirPolicy{privatefs::kDirPrivate, true, true}));
  auto lock = AcquireCheckpointLock(root_, *clock_);
  if (!lock) {
    return std::unexpected(
        base::Errorf("remote plugin checkpoint lock: {}", base::W(lock.error())));
  }
  std::optional<Checkpoint> current;
  if (auto loaded = LoadLocked(lock->LockRoot())) {
    current = std::move(*loaded);
  } else if (!base::Is(loaded.error(), ErrCheckpointMissing)) {
    // A checkpoint that exists but cannot be read or decoded ends the call, so it is never taken
    // for a first install.
    return std::unexpected(loaded.error());
  }
  const Checkpoint next = FromVerification(executable, plugin);
  // Nothing has been written yet, so a refusal leaves the old pin in place.
  TV_TRY(AuthorizeTransition(next, plugin, current, policy, bootstrap));
  if (base::Error err = WriteLocked(lock->LockRoot(), next)) {
    return std::unexpected(base::Errorf("persist remote plugin checkpoint: {}", base::W(err)));
  }
  return next;
}

base::Result<Checkpoint> Store::VerifyCurrent(const std::string& executable,
                                              const VerifiedRemotePlugin& plugin,
                                              const Policy& policy) const {
  if (!IsAbsoluteClean(executable)) return std::unexpected(ErrExecutableNotClean);
  // The folder is only validated here, not created; a folder that does not exist means that
  // nothing was pinned.
  if (base::Error err = privatefs::ValidateDir(root_)) {
    if (base::Is(err, base::ErrNotExist)) return std::unexpected(ErrCheckpointMissing);
    return std::unexpected(
        base::Errorf("validate remote plugin checkpoint root: {}", base::W(err)));
  }
  auto lock = AcquireCheckpointLock(root_, *clock_);
  if (!lock) {
    return std::unexpected(
        base::Errorf("remote plugin checkpoint lock: {}", base::W(lock.error())));
  }
  TV_ASSIGN_OR_RETURN(Checkpoint stored, LoadLocked(lock->LockRoot()));
  TV_TRY(AuthorizeRuntime(FromVerification(executable, plugin), plugin, stored, policy));
  return stored;
}

}  // namespace torvelin::plugin::truststate
