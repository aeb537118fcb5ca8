#pragma once
// The native backup manager: the policy layer over the snapshot engine. One manager owns the
// backups folder and its state files (.safety.json, .retention.json): it allocates snapshot names,
// creates, deletes and prunes snapshots, keeps each agent's safety record, takes the user's
// override, and runs the safety pass that decides, agent by agent, whether a verified snapshot of
// the agent's current folders exists before anything is written into them.
//
// Locks, always taken in this order: cloud_mu_ (the cloud working folders and the plug-in's
// transfers), then op_mu_ (every operation on snapshot contents), then mu_
// (the state files, reading the current agent roots, name allocation), then the caller's own
// (the sync engine's block table, reached through a pass's callback). Methods named ...Locked
// take none themselves.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/adapter/types.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/nativebackup/listing.h"
#include "internal/nativebackup/manifest.h"
#include "internal/nativebackup/restore.h"
#include "internal/nativebackup/sanitize.h"
#include "internal/nativebackup/sanitize_recovery.h"
#include "internal/nativebackup/snapshot.h"
#include "internal/nativemanager/cloud.h"

namespace torvelin::nativemanager {

using nativebackup::AgentRoots;
using nativebackup::BackupInfo;
using nativebackup::Manifest;

inline constexpr std::string_view kSafetyFileName = ".safety.json";
inline constexpr std::string_view kRetentionFileName = ".retention.json";
inline constexpr int kDefaultRetention = 5;
inline constexpr int kMaxAllocationCandidates = 100;

inline constexpr std::string_view kReasonVerificationPending =
    "native safety backup verification pending";
inline constexpr std::string_view kReferencedBackupUnreadable =
    "referenced safety backup is missing or unreadable";

// ---- Layout and identifiers -------------------------------------------------------------------

// The identifier segment of an agent name: lower case, every character but a-z, 0-9, '-' and '_'
// replaced by one '-' (a multi-byte character counts once), '-' and '_' stripped at both ends;
// "agent" when nothing is left.
std::string SafeBackupIDSegment(std::string_view agent);
// YYYY-MM-DDTHH-MM-SSZ of t in UTC.
std::string FormatBackupIDTime(const base::Time& t);
// "" and "manual" give "manual-", "scheduled" and "pre-sync" their prefixes; anything else
// ("pre-restore" included) is refused.
base::Result<std::string> BackupPrefixForKind(std::string_view kind);
// The first free name of prefix[segment-]time[-NN] in dir (nothing is created), with its path.
base::Result<std::pair<std::string, std::string>> AllocateBackupDestinationIn(
    const std::string& dir, std::string_view prefix, const std::vector<AgentRoots>& agents,
    const base::Time& t);
// The snapshot directory an identifier names in root (one plain path element, existing,
// a directory). The kind is not checked.
base::Result<std::string> ResolveBackupDir(const std::string& root, std::string_view id);
// The requested agents among roots, in roots' order; none requested selects all.
base::Result<std::vector<AgentRoots>> SelectAgentRoots(const std::vector<AgentRoots>& roots,
                                                       const std::vector<std::string>& requested);
std::vector<std::string> AgentNames(const std::vector<AgentRoots>& roots);

// $HOME/.torvelin/keys/native-cloud-keyring-v2.cbor; without a home directory an error.
base::Result<std::string> CloudKeyPath();

// ---- Safety state -----------------------------------------------------------------------------

// One agent's safety record in .safety.json.
struct SafetyRecord {
  std::string RootSignature;
  std::string BackupID;
  base::Time LastBackupAt;
  std::string LastError;
  base::Time LastFailureAt;
  bool Override = false;
  base::Time OverrideAt;
  // The files of the agent's roots that the snapshot BackupID names could not take (sorted).
  std::vector<std::string> Missing;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    return std::tuple{Field("rootSignature", &SafetyRecord::RootSignature, kOmitEmpty),
                      Field("backupId", &SafetyRecord::BackupID, kOmitEmpty),
                      Field("lastBackupAt", &SafetyRecord::LastBackupAt),
                      Field("lastError", &SafetyRecord::LastError, kOmitEmpty),
                      Field("lastFailureAt", &SafetyRecord::LastFailureAt),
                      Field("override", &SafetyRecord::Override, kOmitEmpty),
                      Field("overrideAt", &SafetyRecord::OverrideAt),
                      Field("missing", &SafetyRecord::Missing, kOmitEmpty)};
  }
};

// The source paths of the files the manifest's section of agent names as left out, sorted.
std::vector<std::string> LeftOutFiles(const Manifest& manifest, const std::string& agent);

using SafetyState = std::map<std::string, SafetyRecord>;

// A missing file is an empty state; unknown keys are ignored.
base::Result<SafetyState> LoadNativeBackupSafetyState(const std::string& path);
// The same over the file's bytes.
base::Result<SafetyState> ParseNativeBackupSafetyState(std::string_view data);
// Replaces the file whole (0600; its folder created 0700).
[[nodiscard]] base::Error WriteNativeBackupSafetyState(const std::string& path,
                                                       const SafetyState& state);
// The file form: {"agents": {...}} indented by two spaces, a line feed after.
base::Result<std::string> EncodeNativeBackupSafetyState(const SafetyState& state);

inline constexpr std::string_view kSafetyProtected = "protected";
// A snapshot protects the agent's current roots but lacks files of them (Missing names them).
inline constexpr std::string_view kSafetyPartial = "partial";
inline constexpr std::string_view kSafetyBackupRequired = "backup_required";
inline constexpr std::string_view kSafetyOverridden = "overridden";
inline constexpr std::string_view kSafetyBlocked = "blocked";

// One agent's safety as the status and the override report it.
struct SafetyStatus {
  std::string Agent;
  std::string State;
  std::vector<std::string> Roots;
  std::string RootSignature;  // of the current roots
  std::string BackupID;
  base::Time LastBackupAt;
  std::string LastError;
  base::Time LastFailureAt;
  bool Override = false;
  base::Time OverrideAt;
  bool Blocked = false;
  std::vector<std::string> Missing;  // from the record while its signature is current

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using base::kOmitZero;
    return std::tuple{Field("agent", &SafetyStatus::Agent),
                      Field("state", &SafetyStatus::State),
                      Field("roots", &SafetyStatus::Roots, kOmitEmpty),
                      Field("rootSignature", &SafetyStatus::RootSignature, kOmitEmpty),
                      Field("backupId", &SafetyStatus::BackupID, kOmitEmpty),
                      Field("lastBackupAt", &SafetyStatus::LastBackupAt, kOmitZero),
                      Field("lastError", &SafetyStatus::LastError, kOmitEmpty),
                      Field("lastFailureAt", &SafetyStatus::LastFailureAt, kOmitZero),
                      Field("override", &SafetyStatus::Override),
                      Field("overrideAt", &SafetyStatus::OverrideAt, kOmitZero),
                      Field("blocked", &SafetyStatus::Blocked),
                      Field("missing", &SafetyStatus::Missing, kOmitEmpty)};
  }
};

SafetyStatus SafetyStatusFromRecord(bool blocked, const AgentRoots& roots,
                                    const SafetyRecord& record);

// ---- Retention --------------------------------------------------------------------------------

struct RetentionConfig {
  std::map<std::string, int> PerAgent;

  static constexpr auto Fields() {
    return std::tuple{base::Field("perAgent", &RetentionConfig::PerAgent, base::kOmitEmpty)};
  }
};

base::Result<std::map<std::string, int>> LoadNativeBackupRetention(const std::string& path);
[[nodiscard]] base::Error WriteNativeBackupRetention(const std::string& path,
                                                     const std::map<std::string, int>& counts);

// ---- Schedule ---------------------------------------------------------------------------------

inline constexpr std::string_view kScheduleFileName = ".schedule.json";
inline constexpr std::int64_t kDefaultScheduleIntervalMinutes = 1440;
// The longest interval whose nanoseconds still fit a signed 64-bit integer.
inline constexpr std::int64_t kMaxScheduleIntervalMinutes =
    std::numeric_limits<std::int64_t>::max() / 60'000'000'000LL;
// A failed scheduled run is tried again this long after its start.
inline constexpr base::Duration kScheduleRetryDelay = std::chrono::minutes(5);

// The two cloud failures the scheduler treats apart; the cloud backups return them (wrapped or
// not).
inline const base::Error ErrCloudNotPaired = base::NewError("cloud plugin is not paired");
inline const base::Error ErrCloudSingleUploadLimit =
    base::NewError("cloud backup exceeds single-upload limit");

// .schedule.json.
struct ScheduleConfig {
  bool Enabled = false;
  std::int64_t IntervalMinutes = 0;
  std::vector<std::string> Agents;  // none: every agent with roots; sorted
  std::string Destination;          // "local" or "cloud"
  base::Time LastRunAt;             // start of the last successful scheduled run
  base::Time NextRunAt;             // when the next scheduled run is due

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using base::kOmitZero;
    return std::tuple{Field("enabled", &ScheduleConfig::Enabled),
                      Field("intervalMinutes", &ScheduleConfig::IntervalMinutes),
                      Field("agents", &ScheduleConfig::Agents, kOmitEmpty),
                      Field("destination", &ScheduleConfig::Destination, kOmitEmpty),
                      Field("lastRunAt", &ScheduleConfig::LastRunAt, kOmitZero),
                      Field("nextRunAt", &ScheduleConfig::NextRunAt, kOmitZero)};
  }
};

// The interval of a schedule as a duration: 0 or below is the default, above the maximum the
// maximum.
base::Duration ScheduleInterval(const ScheduleConfig& schedule);
// A missing file is the defaults with no destination; otherwise an interval of 0 or below reads
// as 1440 minutes, one above the maximum as the maximum, an empty destination as "local", and
// the agents sorted.
base::Result<ScheduleConfig> LoadNativeBackupSchedule(const std::string& path);
[[nodiscard]] base::Error WriteNativeBackupSchedule(const std::string& path,
                                                    const ScheduleConfig& schedule);

// The manager's part of the backups page.
struct ManagerStatus {
  std::vector<SafetyStatus> Safety;  // every agent with roots, by name
  ScheduleConfig Schedule;           // as read (no file: no destination)
  RetentionConfig Retention;         // every agent with roots, its count or the default
};

// Takes one backup of the kind for the agents to the destination.
using ScheduledCreate = std::function<base::Result<BackupInfo>(
    std::string_view kind, const std::vector<std::string>& agents, const std::string& destination)>;

// ---- The manager ------------------------------------------------------------------------------

// Replaceable operations (fault-injection seams); unset ones use the defaults.
struct ManagerOps {
  // The safety snapshot; default: the authenticated snapshot under ctx.
  std::function<base::Result<Manifest>(const base::Context&, const std::vector<AgentRoots>&,
                                       const std::string&)>
      SnapshotSafety;
  // Default: nativebackup::RecoverSanitizeTransactionsContext.
  std::function<nativebackup::SanitizeRecoveryReport(const base::Context&, const std::string&,
                                                     const std::string&, bool)>
      RecoverSanitizeTransactions;
  // Removal of one incomplete pre-sync snapshot directory; default: the whole tree (a missing
  // path is no error).
  std::function<base::Error(const std::string&)> RemoveIncompletePreSync;
  // Sanitizing one snapshot in the history sweep; default: nativebackup::SanitizeSnapshotContext.
  std::function<base::Result<nativebackup::SanitizeResult>(const base::Context&, const std::string&,
                                                           const nativebackup::SanitizeOptions&)>
      SanitizeSnapshot;
  // Called after each durable step of a restore (tests stop the process there); default: none.
  std::function<void(std::string_view step)> RestoreAfterStep;
  // Removal of the staging sweep's victims; default: RemoveCloudStaging (cloud.h).
  std::function<CloudSweepResult(const std::vector<std::string>&)> RemoveCloudStaging;
};

// What a creation produced: the new snapshot, and a retention failure that came after it.
struct CreateResult {
  BackupInfo Backup;
  base::Error RetentionErr;
};

// Agent name to the reason it stays blocked.
using BlockedMap = std::map<std::string, std::string>;
// (agent, reason): a non-empty reason blocks the agent, an empty one unblocks it.
using BlockCallback = std::function<void(const std::string&, const std::string&)>;

class Manager {
 public:
  // agent_roots: the agents that currently have roots, sorted by name (asked at every use).
  // logger may be null.
  Manager(std::string backups_root, std::function<std::vector<AgentRoots>()> agent_roots,
          base::Logger* logger, base::Clock* clock, ManagerOps ops = {});

  const std::string& BackupsRoot() const { return backups_root_; }
  // <parent of the backups root>/keys/native-manifest-hmac-v2.
  std::string ManifestKeyPath() const;
  std::string SafetyPath() const;
  std::string RetentionPath() const;

  nativebackup::SanitizeRecoveryReport RecoverSanitize(const base::Context& ctx, bool finalize);

  // Lets the agent sync without a safety backup until its roots change or a backup is recorded.
  base::Result<SafetyStatus> Override(const std::string& agent) TV_EXCLUDES(mu_);

  // A local snapshot of the chosen agents (all when none are named) of kind "", "manual",
  // "scheduled" or "pre-sync"; ctx governs the copy only.
  base::Result<CreateResult> CreateContext(const base::Context& ctx, std::string_view kind,
                                           const std::vector<std::string>& agents)
      TV_EXCLUDES(op_mu_, mu_);
  base::Result<CreateResult> Create(std::string_view kind, const std::vector<std::string>& agents)
      TV_EXCLUDES(op_mu_, mu_);
  // Removes one snapshot; its listing entry as it was before.
  base::Result<BackupInfo> Delete(std::string_view id) TV_EXCLUDES(op_mu_, mu_);
  base::Result<RetentionConfig> LoadRetention() TV_EXCLUDES(mu_);
  base::Result<RetentionConfig> SaveRetention(const RetentionConfig& cfg) TV_EXCLUDES(op_mu_, mu_);

  std::string SchedulePath() const;
  base::Result<ScheduleConfig> LoadSchedule() TV_EXCLUDES(mu_);
  // Stores the schedule (the times given are ignored: the next run one interval from now when
  // enabled, the last run kept from the file) and gives what was stored. An interval above
  // kMaxScheduleIntervalMinutes is refused.
  base::Result<ScheduleConfig> SaveSchedule(const ScheduleConfig& schedule) TV_EXCLUDES(mu_);
  // blocked: agent name to block reason; only membership counts.
  base::Result<ManagerStatus> Status(const std::map<std::string, std::string>& blocked)
      TV_EXCLUDES(mu_);
  // One scheduler step: arms an unarmed schedule, or runs a due one through create (absent: a
  // local snapshot under a context that never ends) and moves its times. A schedule saved while
  // the run went on is left as saved. logger may be null.
  void RunScheduledIfDue(base::Logger* logger, const ScheduledCreate& create) TV_EXCLUDES(mu_);
  // The agents that currently have roots, sorted by name.
  std::vector<AgentRoots> CurrentAgentRoots() const { return agent_roots_(); }

  // The safety pass over the current agent roots (no callback).
  BlockedMap EnsureStartupSafety(const base::Context& ctx, base::Logger* logger)
      TV_EXCLUDES(op_mu_, mu_);
  // The safety pass over agents, reporting each decision through callback (may be empty). A pass
  // cut by ctx records nothing for the agent it was deciding and leaves it (and every later one)
  // blocked.
  BlockedMap EnsureStartupSafetyForAgents(const base::Context& ctx, base::Logger* logger,
                                          const std::vector<AgentRoots>& agents,
                                          const BlockCallback& callback) TV_EXCLUDES(op_mu_, mu_);

  // Restores agent's files (empty: every agent of the snapshot) from backup_dir under the
  // operation lock and a lease of the restore coordinator (the lock file until the daemon sets
  // the engine's); the agents' current roots come from the roots source at this moment.
  base::Result<nativebackup::RestoreResult> Restore(const base::Context& ctx,
                                                    const std::string& backup_dir,
                                                    const std::string& agent)
      TV_EXCLUDES(op_mu_, mu_);
  // The same, where lease_ctx alone bounds the wait for the lease: once the lease is held the
  // restore runs to its end under ctx.
  base::Result<nativebackup::RestoreResult> Restore(const base::Context& ctx,
                                                    const base::Context& lease_ctx,
                                                    const std::string& backup_dir,
                                                    const std::string& agent)
      TV_EXCLUDES(op_mu_, mu_);
  // Finishes or rolls back every interrupted restore of the backups root's restore state, under
  // the operation lock and a lease.
  [[nodiscard]] base::Error RecoverInterruptedRestores(const base::Context& ctx)
      TV_EXCLUDES(op_mu_, mu_);
  // The coordinator restores lease from from now on; null returns to the lock file. It must
  // outlive its use.
  void SetRestoreCoordinator(nativebackup::NativeRestoreCoordinator* coordinator) TV_EXCLUDES(mu_);
  // The roots a restore, and the recovery of an interrupted one, may write; unset: the current
  // agent roots. The daemon adds the candidate roots of agents whose folders are gone, so that a
  // snapshot of a deleted folder can be put back.
  void SetRestoreRoots(std::function<std::vector<AgentRoots>()> roots) TV_EXCLUDES(mu_);
  std::string RestoreLockPath() const;

  // The history sweep, once after the start-up safety pass: finishes interrupted sanitize
  // transactions, removes incomplete and superseded pre-sync snapshots, keeps the three newest
  // pre-restore snapshots and rebuilds every snapshot under the current rules. Each outcome is
  // logged (logger may be null). A ctx that ends stops the sweep before its next snapshot; a
  // rebuild it cuts is rolled back, never left half done.
  void SweepNativeBackupHistory(const base::Context& ctx, base::Logger* logger)
      TV_EXCLUDES(op_mu_, mu_);

  // ---- Cloud backups (cloud_manager.cpp) ----
  // The lock of the cloud working folders: a cloud backup and a cloud restore hold it for their
  // whole run, the sweeps of .cloud-staging and .cloud-downloads take it too.
  base::Mutex& CloudMu() TV_RETURN_CAPABILITY(cloud_mu_) { return cloud_mu_; }
  std::string CloudStagingDir() const;
  std::string CloudDownloadsDir() const;
  // <backups root>/.cloud/backup.key.
  std::string LegacyCloudKeyPath() const;
  // A fresh snapshot of the agents staged in .cloud-staging (every earlier staged snapshot and
  // archive there removed first), signed with the manager's manifest key; location "cloud",
  // encrypted. No safety record, no retention. The caller holds CloudMu().
  base::Result<BackupInfo> CreateCloudStagingContext(const base::Context& ctx,
                                                     std::string_view kind,
                                                     const std::vector<std::string>& agents)
      TV_REQUIRES(cloud_mu_) TV_EXCLUDES(op_mu_, mu_);
  base::Result<BackupInfo> CreateCloudStaging(std::string_view kind,
                                              const std::vector<std::string>& agents)
      TV_REQUIRES(cloud_mu_) TV_EXCLUDES(op_mu_, mu_);
  // Moves a legacy cloud key into the keyring (nothing when there is none).
  [[nodiscard]] base::Error MigrateLegacyCloudKey();
  // The staging sweep, once at daemon start: removes what a cloud backup left in .cloud-staging.
  void SweepCloudStaging(base::Logger* logger) TV_EXCLUDES(cloud_mu_, op_mu_, mu_);
  // Finds the staging victims (sparing the keep newest staged snapshots) and removes them.
  CloudSweepResult SweepCloudStagingLocked(int keep) TV_REQUIRES(cloud_mu_, op_mu_, mu_);
  base::Result<std::vector<std::string>> CloudStagingVictimsLocked(int keep)
      TV_REQUIRES(op_mu_, mu_);
  // The downloads sweep, once at daemon start (after the restore journals were recovered):
  // removes everything in .cloud-downloads.
  void SweepCloudDownloads(base::Logger* logger) TV_EXCLUDES(cloud_mu_);
  CloudSweepResult SweepCloudDownloadsLocked() TV_REQUIRES(cloud_mu_);

  // Removal of unnamed pre-sync snapshots whose manifest is missing or does not parse.
  [[nodiscard]] base::Error PruneIncompleteSnapshotsLocked(const SafetyState& state,
                                                           base::Logger* logger);
  // Keeps, per agent, the newest and the oldest pre-sync snapshot and those the state names.
  void PruneUnreferencedPreSyncLocked(const SafetyState& state, base::Logger* logger);
  [[nodiscard]] base::Error PruneRetainedHistoryLocked(const std::map<std::string, int>& counts);
  // Whether the snapshot id validates as agent's safety backup (no error: valid).
  [[nodiscard]] base::Error ValidateSafetyBackupLocked(const base::Context& ctx,
                                                       const std::string& id,
                                                       const std::string& agent);

 private:
  struct Candidate {
    BackupInfo Info;
    Manifest Verified;
  };

  void PrunePreRestoreHistoryLocked(base::Logger* logger) TV_REQUIRES(op_mu_);
  void SanitizeNativeBackupHistoryLocked(const base::Context& ctx, base::Logger* logger)
      TV_REQUIRES(op_mu_);
  BlockedMap EnsureStartupSafetyLocked(const base::Context& ctx, base::Logger* logger,
                                       const std::vector<AgentRoots>* agents,
                                       const BlockCallback& callback) TV_REQUIRES(op_mu_);
  std::pair<std::vector<Candidate>, std::map<std::string, BackupInfo>>
  PreSyncSafetyCandidatesLocked();
  std::pair<BackupInfo, bool> NewestValidAuthenticatedPreSyncLocked(
      const base::Context& ctx, const std::vector<Candidate>& candidates, const AgentRoots& agent);
  [[nodiscard]] base::Error RecordSuccessfulSafetyBackup(const std::vector<AgentRoots>& roots,
                                                         const std::string& id,
                                                         const Manifest& manifest);
  [[nodiscard]] base::Error ClearSafetyBackupReferenceLocked(const std::string& id);
  base::Result<BackupInfo> InfoForBackupLocked(const std::string& id);
  std::map<std::string, int> EffectiveRetention(const std::map<std::string, int>& counts);

  const std::string backups_root_;
  const std::function<std::vector<AgentRoots>()> agent_roots_;
  base::Logger* const logger_;
  base::Clock* const clock_;
  nativebackup::NativeRestoreCoordinator* RestoreCoordinator() TV_EXCLUDES(mu_);

  const ManagerOps ops_;
  base::Mutex cloud_mu_;
  base::Mutex op_mu_;
  base::Mutex mu_;
  nativebackup::LocalRestoreCoordinator local_restore_;
  nativebackup::NativeRestoreCoordinator* restore_coordinator_ TV_GUARDED_BY(mu_) = nullptr;
  std::function<std::vector<AgentRoots>()> restore_roots_ TV_GUARDED_BY(mu_);
  // restore_roots_ when set, else agent_roots_, asked now.
  std::vector<AgentRoots> RestoreRoots() TV_EXCLUDES(mu_);
};

// The roots signature each agent was last decided with, seeded with the start-up discovery's. A
// discovery change of an agent whose roots still carry that signature needs no new pass; after a
// pass the agent's new signature is recorded, so an agent installed while the daemon runs is not
// decided again at every later discovery change.
class DecidedSignatures {
 public:
  explicit DecidedSignatures(const std::vector<AgentRoots>& startup);
  // Whether the agent's roots under this discovery (none counts as the empty signature) are
  // those it was last decided with; false for an agent never decided.
  bool Covers(const std::string& agent, const adapter::Discovery& discovery) const TV_EXCLUDES(mu_);
  void Record(const std::string& agent, const adapter::Discovery& discovery) TV_EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::map<std::string, std::string> signatures_ TV_GUARDED_BY(mu_);
};

// Whether one of manifest's sections for agent names exactly agent's current roots (each made
// absolute and clean, compared sorted).
bool ManifestMatchesAgentRoots(const Manifest& manifest, const AgentRoots& agent);
// The newest pre-sync snapshot of backups_root.
base::Result<std::string> LatestPreSyncID(const std::string& backups_root);
// Each agent's newest complete pre-sync snapshot (one whose manifest reads), as agent name and
// snapshot ID by agent name; only agent's when agent is not empty. None: the error of
// LatestPreSyncID.
base::Result<std::vector<std::pair<std::string, std::string>>> LatestPreSyncIDsByAgent(
    const std::string& backups_root, const std::string& agent);

}  // namespace torvelin::nativemanager
