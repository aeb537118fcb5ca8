// The migration steps as the user runs them: only while no daemon holds the state directory's
// instance lock, and the apply step recorded in the security audit log.

#include <sys/stat.h>

#include <cerrno>

#include "internal/audit/event.h"
#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/paths.h"
#include "internal/base/uuid.h"
#include "internal/filelock/lock.h"
#include "internal/project/migration.h"

namespace torvelin::project {
namespace {

// Owns the lock for as long as the object lives. Close's result is dropped because a destructor
// has no way to report it.
class FileInstanceLock final : public InstanceLock {
 public:
  explicit FileInstanceLock(filelock::Lock lock) : lock_(std::move(lock)) {}
  ~FileInstanceLock() override { (void)lock_.Close(); }

 private:
  filelock::Lock lock_;
};

}  // namespace

base::Result<std::unique_ptr<InstanceLock>> AcquireFileInstanceLock(const std::string& lock_path) {
  TV_ASSIGN_OR_RETURN(filelock::Lock lock, filelock::Acquire(lock_path, base::Duration::zero()));
  return std::make_unique<FileInstanceLock>(std::move(lock));
}

base::Result<std::unique_ptr<InstanceLock>> AcquireProjectMigrationDaemonLock(
    const std::string& state_dir, const InstanceLockAcquirer& acquire) {
  const std::string lock_path = base::filepath::Join({state_dir, "torvelind.lock"});
  struct stat st;
  // lstat looks at the link itself, so a link at this name is refused even when it leads to a
  // regular file or to nothing. A missing file is no error, since no daemon may ever have run
  // here.
  if (::lstat(lock_path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(base::NewError("project: unsafe daemon instance lock object"));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(base::Errorf("project: inspect daemon instance lock: {}",
                                        base::W(base::PathError("lstat", lock_path, errno))));
  }
  auto lock = acquire(lock_path);
  if (!lock) {
    return std::unexpected(base::Errorf(
        "project: Registry migration requires the daemon to be stopped and exclusively locked: {}",
        base::W(lock.error())));
  }
  return lock;
}

base::Result<RegistryV3MigrationPlanResult> RunRegistryV3MigrationPlan(
    const std::string& state_dir, const std::string& expected_input_sha256,
    const std::vector<std::string>& retain_ids, const std::vector<std::string>& remove_ids,
    const InstanceLockAcquirer& acquire) {
  // Nothing reads held again, but it has to live until the return: dropping it earlier would let a
  // daemon start while the plan is being made.
  TV_ASSIGN_OR_RETURN(std::unique_ptr<InstanceLock> held,
                      AcquireProjectMigrationDaemonLock(state_dir, acquire));
  // The zero time makes the plan carry the current time, so planning the same input twice gives
  // different plan digests.
  return CreateRegistryV3MigrationPlan(state_dir, expected_input_sha256, retain_ids, remove_ids,
                                       base::Time());
}

base::Result<RegistryV3MigrationApplyResult> RunRegistryV3MigrationApply(
    const std::string& state_dir, const std::string& approved_plan_sha256,
    const InstanceLockAcquirer& acquire, audit::Recorder& recorder) {
  // The lock comes first, so a running daemon is reported before a malformed digest is, and
  // neither leaves an audit record.
  TV_ASSIGN_OR_RETURN(std::unique_ptr<InstanceLock> held,
                      AcquireProjectMigrationDaemonLock(state_dir, acquire));
  auto digest = base::HexDecode(approved_plan_sha256);
  // This check has to stay ahead of the copy below, which dereferences digest without testing it.
  // 64 hexadecimal digits decode to exactly the 32 bytes that plan_digest holds.
  if (!internal::ValidSHA256(approved_plan_sha256)) {
    return std::unexpected(base::NewError(
        "project: approved plan SHA-256 must be 64 lowercase hexadecimal characters"));
  }
  base::Sha256Digest plan_digest{};
  std::copy(digest->begin(), digest->end(), plan_digest.begin());
  auto id = base::NewUUIDv7();
  if (!id) {
    return std::unexpected(
        base::Errorf("project: begin Registry v3 migration audit: {}", base::W(id.error())));
  }
  const std::string transaction_id = id->String();
  audit::Event event;
  event.Code = audit::kCodeProjectRegistryV3Migrated;
  event.FieldList.push_back(audit::HashPrefix("plan_sha256", plan_digest));
  // The announcement must succeed before anything is migrated; if it fails, the apply never
  // starts.
  if (base::Error err = recorder.BeginTransaction(base::Background(), transaction_id, event)) {
    return std::unexpected(
        base::Errorf("project: begin Registry v3 migration audit: {}", base::W(err)));
  }
  auto result = ApplyRegistryV3Migration(state_dir, approved_plan_sha256);
  // The same transaction ID ties the outcome to the announcement. If completing fails, that error
  // replaces the apply's result, so a caller cannot tell from it whether projects.json was
  // replaced.
  if (base::Error err =
          recorder.CompleteTransaction(base::Background(), transaction_id,
                                       result ? audit::kOutcomeSuccess : audit::kOutcomeFailed)) {
    return std::unexpected(
        base::Errorf("project: complete Registry v3 migration audit: {}", base::W(err)));
  }
  return result;
}

}  // namespace torvelin::project
