#pragma once
// Secure restore of a native snapshot into the agents' live folders. The snapshot's manifest must
// be authenticated, every manifest path must map to exactly one folder the agent uses now, and
// every file is copied into a verified temporary file beside its target before anything live
// changes. Then a reversible pre-restore snapshot of the agents' current state is taken, the whole
// change is written to a crash journal, and only then are the files renamed into place. A failure
// part-way puts every file back; a crash part-way is put right by RecoverNativeRestoreJournals,
// which the daemon runs at start and every restore runs first.
//
// A restore holds a lease for its whole run: inside the daemon the sync engine's native-restore
// gate (and the lock file), elsewhere the lock file "native-restore.lock" alone.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/nativebackup/path_rules.h"
#include "internal/nativebackup/snapshot.h"

namespace torvelin::nativebackup {

inline constexpr std::string_view kRestoreLockFileName = "native-restore.lock";
inline constexpr std::string_view kPreRestorePrefix = "pre-restore-";
// In the restore's state parent (the backups folder).
inline constexpr std::string_view kRestoreStateDirName = ".torvelin-native-restore-state";
inline constexpr std::string_view kRestoreJournalKind = "native-restore";
// How long the lock file is waited for.
inline constexpr base::Duration kRestoreLockTimeout = std::chrono::seconds(10);
// Complete pre-restore snapshots a restore leaves besides its own new one.
inline constexpr int kRestorePreRestoreKeep = 2;

// ---- Leases -------------------------------------------------------------------------------------

class NativeRestoreLease {
 public:
  virtual ~NativeRestoreLease() = default;
  // No error while the lease still keeps the others out.
  [[nodiscard]] virtual base::Error CheckCurrent() = 0;
  // Releases the lease; later calls do nothing.
  [[nodiscard]] virtual base::Error Close() = 0;
};

class NativeRestoreCoordinator {
 public:
  virtual ~NativeRestoreCoordinator() = default;
  // Waits until no import and no other restore can run. targets names every file the restore
  // will write (none for maintenance); the coordinators here exclude globally.
  virtual base::Result<std::unique_ptr<NativeRestoreLease>> AcquireRestoreLease(
      const base::Context& ctx, const std::vector<NativeTarget>& targets) = 0;
};

// The lease of a lock file (created empty and owner-only on first use, never removed), waited for
// up to kRestoreLockTimeout; ctx is not consulted.
class LocalRestoreCoordinator final : public NativeRestoreCoordinator {
 public:
  explicit LocalRestoreCoordinator(std::string lock_path) : lock_path_(std::move(lock_path)) {}
  base::Result<std::unique_ptr<NativeRestoreLease>> AcquireRestoreLease(
      const base::Context& ctx, const std::vector<NativeTarget>& targets) override;
  const std::string& LockPath() const { return lock_path_; }

 private:
  std::string lock_path_;
};

// <parent of the backups root>/state/native-restore.lock.
std::string RestoreLockPathForBackupsRoot(const std::string& backups_root);

// ---- Pre-restore snapshots ----------------------------------------------------------------------

// A path under parent named pre-restore-YYYY-MM-DDTHH-MM-SSZ (of now, UTC) that does not exist
// yet, else the same with "-" and 8 random hex digits (100 tries). Nothing is created.
base::Result<std::string> UniquePreRestoreDir(const std::string& parent, const base::Time& now);

// The snapshot of roots into dir (created; must not exist), signed with the key at key_path
// (created when missing). Until the signed manifest is written the snapshot counts as
// incomplete.
[[nodiscard]] base::Error CreateAuthenticatedPreRestoreSnapshot(
    const base::Context& ctx, const std::vector<AgentRoots>& roots, const std::string& dir,
    const std::string& key_path);

struct PreRestorePruneResult {
  int Removed = 0;  // directories removed, also when Err is set
  base::Error Err;
};

// Bounds the pre-restore snapshots directly under backups_root to keep complete ones (preserve,
// a pre-restore snapshot there, is never removed and counts toward keep). An incomplete one
// (crashed before its manifest, or before the signed rewrite) is removed; one that cannot be read
// or verified for another reason is kept and reported to logger (may be null).
PreRestorePruneResult PrunePreRestoreHistory(const base::Context& ctx,
                                             const std::string& backups_root, int keep,
                                             const std::string& preserve, base::Logger* logger);

// ---- Restore ------------------------------------------------------------------------------------

struct NativeRestoreLimits {
  std::int64_t MaxFiles = 0;
  std::int64_t MaxTotalBytes = 0;
  std::int64_t MaxFileBytes = 0;
};
inline constexpr NativeRestoreLimits kDefaultRestoreLimits{100000, std::int64_t{1} << 40,
                                                           std::int64_t{1} << 36};

using PreRestoreSnapshotFn =
    std::function<base::Error(const base::Context&, const std::vector<AgentRoots>&,
                              const std::string& dir, const std::string& key_path)>;

struct NativeRestoreOptions {
  // The one agent to restore; empty restores every agent of the manifest.
  std::string Agent;
  // The agents' current roots with exclusions and redactions; files land only below these.
  std::vector<AgentRoots> CurrentAgentRoots;
  NativeRestoreCoordinator* Coordinator = nullptr;  // required
  NativeRestoreLimits Limits;                       // all zero: kDefaultRestoreLimits
  std::string ManifestKeyPath;                      // empty: ManifestKeyPathForBackupDir
  // True leaves the target alone.
  std::function<bool(const NativeTarget&)> ExcludeTarget;
  PreRestoreSnapshotFn PreRestoreSnapshot;  // empty: CreateAuthenticatedPreRestoreSnapshot
  base::Logger* Logger = nullptr;
  base::Clock* Clock = nullptr;  // names the pre-restore snapshot; null: the real clock
  // The folder that holds the restore's state (its crash journal) and its pre-restore snapshot;
  // empty: the folder holding backup_dir. A snapshot restored from a scratch folder (a decrypted
  // cloud backup) names the backups root here, so that its journal is recovered and its undo
  // point kept as those of a local restore.
  std::string StateParent;
  // Called with a step name after each durable step (tests stop the process there).
  std::function<void(std::string_view step)> AfterStep;
};

struct FileResult {
  std::string Path;
  std::int64_t Bytes = 0;
  bool OK = false;
  std::string Err;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("path", &FileResult::Path), Field("bytes", &FileResult::Bytes),
                      Field("ok", &FileResult::OK),
                      Field("err", &FileResult::Err, base::kOmitEmpty)};
  }
};

struct RestoreResult {
  std::string PreRestoreDir;
  std::vector<FileResult> Files;  // ascending target path

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("preRestoreDir", &RestoreResult::PreRestoreDir),
                      Field("files", &RestoreResult::Files)};
  }
};

base::Result<RestoreResult> RestoreWithOptions(const base::Context& ctx,
                                               const std::string& backup_dir,
                                               const NativeRestoreOptions& opts);

// What a restore would do to the live files, found before it runs (nothing is written).
struct RestorePreview {
  base::Time CreatedAt;  // when the snapshot was taken
  // The live files whose content the restore replaces (a redacted file: apart from its secrets),
  // ascending.
  std::vector<std::string> Replaced;
  // Those of them changed after the snapshot was taken: the restore takes back newer work.
  std::vector<std::string> ChangedSince;
  int Created = 0;    // files the restore makes where none is now
  int Unchanged = 0;  // files already as the snapshot holds them
};
// The preview of RestoreWithOptions(backup_dir, opts): the same manifest checks and plan.
base::Result<RestorePreview> PreviewRestore(const std::string& backup_dir,
                                            const NativeRestoreOptions& opts);

// The journal's name for a root: "root-" and the first 16 hex digits of the SHA-256 of its
// cleaned absolute path, so that a root keeps its name whatever other roots come and go.
std::string RestoreRootID(std::string_view root);

// Finishes or rolls back every interrupted restore whose journal lies in state_parent's restore
// state folder, opening only the roots those journals name (found among current by their ids).
// Takes a lease of coordinator for the time. A missing state folder is nothing to do.
[[nodiscard]] base::Error RecoverNativeRestoreJournals(const base::Context& ctx,
                                                       const std::string& state_parent,
                                                       const std::vector<AgentRoots>& current,
                                                       NativeRestoreCoordinator& coordinator);

}  // namespace torvelin::nativebackup
