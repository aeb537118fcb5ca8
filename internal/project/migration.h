#pragma once
// The one-time move of a version 2 projects.json to Registry v3, in two steps that the user
// vouches for with digests obtained independently:
//
//   plan   checks projects.json against the user's SHA-256, resolves every project directory,
//          applies the user's decision for every group of projects sharing one directory and
//          writes the whole outcome as an immutable plan file named by its own SHA-256;
//   apply  installs the plan's registry only when re-deriving the plan from the disk as it is now
//          reproduces the approved plan byte for byte, after keeping an exact backup of the
//          version 2 file and a collision report.
//
// Both steps work inside the state directory through its private root and hold the registry's
// lock file projects.json.lock. Plan, backup and report files are never replaced: writing the
// same name again succeeds only with identical bytes. projects.json is replaced by one rename of
// a flushed stage file, so a crash leaves either the version 2 file or the new one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/audit/recorder.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/project/registry_file.h"

namespace torvelin::project {

inline constexpr char kRegistryV3MigrationPlanSchema[] = "torvelin.registry-v3-migration-plan/v1";
inline constexpr char kRegistryV3CollisionReportSchema[] =
    "torvelin.registry-v3-collision-report/v1";

struct RegistryV3PathObservation {
  std::string ProjectID;
  std::string Status;  // "active" or "inactive_missing"
  std::string CanonicalPath;
  std::optional<FileIdentity> Identity;  // active entries only

  static constexpr auto Fields() {
    using base::Field;
    using O = RegistryV3PathObservation;
    return std::tuple{Field("project_id", &O::ProjectID), Field("status", &O::Status),
                      Field("canonical_path", &O::CanonicalPath),
                      Field("file_identity", &O::Identity, base::kOmitEmpty)};
  }
};

struct RegistryV3Collision {
  std::string CanonicalPath;  // the retained entry's
  std::vector<std::string> ProjectIDs;
  std::string RetainedID;
  std::vector<std::string> RemovedIDs;

  static constexpr auto Fields() {
    using base::Field;
    using C = RegistryV3Collision;
    return std::tuple{Field("canonical_path", &C::CanonicalPath),
                      Field("project_ids", &C::ProjectIDs), Field("retained_id", &C::RetainedID),
                      Field("removed_ids", &C::RemovedIDs)};
  }
};

struct RegistryV3MigrationPlan {
  std::string Schema;
  std::string InputSHA256;
  base::Time PlannedAt;  // UTC
  std::vector<std::string> RetainedIDs;
  std::vector<std::string> RemovedIDs;
  std::vector<RegistryV3PathObservation> PathObservations;
  std::vector<RegistryV3Collision> Collisions;
  RegistryState Output;

  static constexpr auto Fields() {
    using base::Field;
    using P = RegistryV3MigrationPlan;
    return std::tuple{
        Field("schema", &P::Schema),          Field("input_sha256", &P::InputSHA256),
        Field("planned_at", &P::PlannedAt),   Field("retained_ids", &P::RetainedIDs),
        Field("removed_ids", &P::RemovedIDs), Field("path_observations", &P::PathObservations),
        Field("collisions", &P::Collisions),  Field("output_registry", &P::Output)};
  }
};

struct RegistryV3CollisionReport {
  std::string Schema;
  std::string InputSHA256;
  std::string PlanSHA256;
  std::vector<RegistryV3Collision> Collisions;

  static constexpr auto Fields() {
    using base::Field;
    using R = RegistryV3CollisionReport;
    return std::tuple{Field("schema", &R::Schema), Field("input_sha256", &R::InputSHA256),
                      Field("plan_sha256", &R::PlanSHA256), Field("collisions", &R::Collisions)};
  }
};

struct RegistryV3MigrationPlanResult {
  std::string PlanPath;
  std::string PlanSHA256;
  std::string InputSHA256;
  int Projects = 0;
  int Active = 0;
  int Inactive = 0;
  int Collisions = 0;
  int Removed = 0;
};

struct RegistryV3MigrationApplyResult {
  std::string PlanPath;
  std::string BackupPath;
  std::string CollisionReportPath;
  std::string RegistryPath;
  std::string RegistrySHA256;
  int Projects = 0;
  int Active = 0;
  int Inactive = 0;
  int Collisions = 0;
  int Tombstones = 0;
};

// Plans the migration of state_dir/projects.json, whose SHA-256 must be expected_input_sha256.
// Every group of entries sharing one directory needs exactly one ID in retain_ids and the others
// in remove_ids. A zero planned_at means now.
base::Result<RegistryV3MigrationPlanResult> CreateRegistryV3MigrationPlan(
    const std::string& state_dir, const std::string& expected_input_sha256,
    const std::vector<std::string>& retain_ids, const std::vector<std::string>& remove_ids,
    base::Time planned_at);

// Applies the plan file whose SHA-256 is approved_plan_sha256.
base::Result<RegistryV3MigrationApplyResult> ApplyRegistryV3Migration(
    const std::string& state_dir, const std::string& approved_plan_sha256);

std::string RegistryV3PlanFilename(std::string_view plan_sha256);
std::string RegistryV2BackupFilename(std::string_view input_sha256);
std::string RegistryV3CollisionFilename(std::string_view plan_sha256);

// ---- The guarded ceremony ---------------------------------------------------------------------
// Both steps run only while no daemon runs on the state directory: they hold the daemon's
// single-instance lock file torvelind.lock for their whole run, and the apply step is one
// security audit transaction ("project.registry_v3_migrated").

// A held daemon instance lock; released when destroyed.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};
// Takes the instance lock at the given path at once or fails.
using InstanceLockAcquirer =
    std::function<base::Result<std::unique_ptr<InstanceLock>>(const std::string& lock_path)>;
// The instance lock as an exclusive flock on the lock file (filelock), one try.
base::Result<std::unique_ptr<InstanceLock>> AcquireFileInstanceLock(const std::string& lock_path);

// Refuses an unsafe lock object at state_dir/torvelind.lock, then takes the lock.
base::Result<std::unique_ptr<InstanceLock>> AcquireProjectMigrationDaemonLock(
    const std::string& state_dir, const InstanceLockAcquirer& acquire);

// CreateRegistryV3MigrationPlan (planning time now) under the daemon lock.
base::Result<RegistryV3MigrationPlanResult> RunRegistryV3MigrationPlan(
    const std::string& state_dir, const std::string& expected_input_sha256,
    const std::vector<std::string>& retain_ids, const std::vector<std::string>& remove_ids,
    const InstanceLockAcquirer& acquire);

// ApplyRegistryV3Migration under the daemon lock, announced to recorder before it starts and
// completed "success" or "failed" after it ends.
base::Result<RegistryV3MigrationApplyResult> RunRegistryV3MigrationApply(
    const std::string& state_dir, const std::string& approved_plan_sha256,
    const InstanceLockAcquirer& acquire, audit::Recorder& recorder);

namespace internal {
// Test seam: called with the name of each apply step as it begins ("backup", "report",
// "stage", "install", "verify"), so that a test can stop the process there. Unset in production.
using MigrationStepHook = void (*)(std::string_view step);
void SetMigrationStepHook(MigrationStepHook hook);

base::Result<RegistryV3MigrationPlan> BuildRegistryV3Plan(std::string_view v2_bytes,
                                                          const std::string& input_sha256,
                                                          const std::vector<std::string>& retain,
                                                          const std::vector<std::string>& remove,
                                                          base::Time planned_at);
base::Result<std::string> MarshalCanonicalMigrationPlan(const RegistryV3MigrationPlan& plan);
bool ValidSHA256(std::string_view text);
}  // namespace internal

}  // namespace torvelin::project
