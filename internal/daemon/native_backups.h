#pragma once
// The daemon's side of the native backup endpoints: the native backup manager as the daemon sees
// it (the snapshot engine's issue implements it), the cloud backups through the remote plug-in
// (likewise), the in-memory table of dashboard backup jobs, the web accessor that joins them to
// the write blocker and the sync engine, and the schedule loop.
//
// A backup that succeeds, or an override of an agent's safety gate, lifts that agent's write
// block and rescans its roots in the task that made the change. A restore runs under the serve
// context once it holds the native-restore lease: a client that leaves cancels only the wait for
// the lease, never a restore half done.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/web/api/native_backups.h"

namespace torvelin::daemon {

struct WebAPIDeps;

inline const base::Error ErrNativeBackupManagerNotWired =
    base::NewError("native backup manager not wired");

// How often the schedule loop asks whether a scheduled backup is due.
inline constexpr base::Duration kNativeBackupScheduleInterval = std::chrono::seconds(60);

// Runs one backup of the schedule's agents to its destination and gives its record.
using ScheduledBackupRun = std::function<base::Result<web::api::BackupInfo>(
    const std::vector<std::string>& agents, const std::string& destination)>;

// The native backup manager over the backups root.
class NativeBackupManager {
 public:
  virtual ~NativeBackupManager() = default;
  // The current backup roots per agent (agents without roots are left out).
  virtual std::map<std::string, std::vector<std::string>> AgentRoots() = 0;
  // An authenticated snapshot of the agents (none: every agent with roots) of the kind "manual",
  // "scheduled" or "pre-sync", recorded as their safety backup, retention applied.
  virtual base::Result<web::api::BackupInfo> CreateContext(
      const base::Context& ctx, const std::string& kind,
      const std::vector<std::string>& agents) = 0;
  virtual base::Result<web::api::BackupInfo> Delete(const std::string& backup_id) = 0;
  virtual base::Result<web::api::SafetyStatus> Override(const std::string& agent) = 0;
  // Restores the agent's files (empty: every agent of the backup) from backup_dir after a
  // reversible pre-restore snapshot. lease_ctx bounds only the wait for the native-restore lease;
  // once the lease is held the restore runs to its end under ctx.
  virtual base::Result<web::api::RestoreResult> Restore(const base::Context& ctx,
                                                        const base::Context& lease_ctx,
                                                        const std::string& backup_dir,
                                                        const std::string& agent) = 0;
  virtual base::Result<web::api::ScheduleConfig> SaveSchedule(
      const web::api::ScheduleConfig& schedule) = 0;
  virtual base::Result<web::api::RetentionConfig> SaveRetention(
      const web::api::RetentionConfig& retention) = 0;
  // Safety per agent (blocked: the agents whose writes are blocked), schedule and retention.
  virtual base::Result<web::api::NativeBackupStatus> Status(
      const std::map<std::string, std::string>& blocked) = 0;
  // Runs a scheduled backup through run when one is due.
  [[nodiscard]] virtual base::Error RunScheduledIfDue(const base::Context& ctx,
                                                      const ScheduledBackupRun& run) = 0;
};

// The encrypted cloud backups through the remote plug-in.
class NativeCloudBackups {
 public:
  virtual ~NativeCloudBackups() = default;
  virtual base::Result<web::api::BackupInfo> Create(const base::Context& ctx,
                                                    const std::string& kind,
                                                    const std::vector<std::string>& agents) = 0;
  virtual base::Result<std::vector<web::api::BackupInfo>> List(const base::Context& ctx) = 0;
  virtual base::Result<web::api::RestoreResult> Restore(const base::Context& ctx,
                                                        const std::string& backup_id,
                                                        const std::string& agent) = 0;
  virtual base::Result<web::api::BackupInfo> Delete(const base::Context& ctx,
                                                    const std::string& backup_id) = 0;
  // Never fails: an unconfigured or unverifiable plug-in shows in configured and message.
  virtual web::api::CloudStatus Status(const base::Context& ctx) = 0;
};

// The dashboard's backup jobs, in memory for the daemon's life: at most one runs at a time, the
// 20 newest are kept with every one still running or being cancelled.
class BackupJobManager {
 public:
  using Work = std::function<base::Result<web::api::BackupInfo>(const base::Context&)>;
  explicit BackupJobManager(base::Clock& clock = base::RealClock()) : clock_(clock) {}
  ~BackupJobManager() { Close(); }
  BackupJobManager(const BackupJobManager&) = delete;
  BackupJobManager& operator=(const BackupJobManager&) = delete;

  // The job running or being cancelled, or a new one running work under a cancellable child of
  // ctx. Errors: "backup job runner is required".
  base::Result<web::api::BackupJob> Start(const base::Context& ctx,
                                          const std::vector<std::string>& agents,
                                          const std::string& destination, Work work);
  // Errors: "jobId is required", "backup job %q not found".
  base::Result<web::api::BackupJob> Cancel(const std::string& job_id);
  std::vector<web::api::BackupJob> List();
  // Cancels the running jobs and waits for them; no job starts afterwards.
  void Close();

 private:
  struct Entry {
    web::api::BackupJob Job;
    std::function<void()> CancelFn;
  };
  void Finish(const std::string& id, const base::Context& ctx,
              const base::Result<web::api::BackupInfo>& result);
  void PruneLocked() TV_REQUIRES(mu_);

  base::Clock& clock_;
  base::Mutex mu_;
  std::map<std::string, Entry> jobs_ TV_GUARDED_BY(mu_);
  std::vector<std::string> order_ TV_GUARDED_BY(mu_);  // oldest first
  base::TaskGroup tasks_;
};

// Scans roots through the sync engine's import path.
using RootScanner =
    std::function<void(const base::Context& ctx, const std::vector<std::string>& roots)>;

class NativeBackupsWebAccessor final : public web::api::NativeBackupsAccessor {
 public:
  // scan: the engine's ScanRoots when absent.
  explicit NativeBackupsWebAccessor(const WebAPIDeps& deps, RootScanner scan = {});

  base::Result<web::api::BackupJob> CancelJob(const std::string& job_id) override;
  base::Result<web::api::BackupInfo> Delete(const base::Context& ctx, const std::string& backup_id,
                                            const std::string& location) override;
  base::Result<std::vector<web::api::BackupInfo>> List() override;
  base::Result<web::api::SafetyStatus> Override(const std::string& agent) override;
  base::Result<web::api::RestoreResult> Restore(const base::Context& ctx,
                                                const std::string& backup_id,
                                                const std::string& agent,
                                                const std::string& location) override;
  base::Result<web::api::RetentionConfig> SetRetention(const web::api::RetentionConfig& r) override;
  base::Result<web::api::ScheduleConfig> SetSchedule(const web::api::ScheduleConfig& s) override;
  base::Result<web::api::BackupJob> StartCreate(const std::vector<std::string>& agents,
                                                const std::string& destination) override;
  base::Result<web::api::NativeBackupStatus> Status() override;

  // One backup taken now, in the caller's task; a scheduled one under the background budget.
  // On success the backup's agents are unblocked and their roots rescanned.
  base::Result<web::api::BackupInfo> CreateKind(const base::Context& ctx, const std::string& kind,
                                                const std::vector<std::string>& agents,
                                                const std::string& destination);
  // Lifts the agents' write blocks and rescans their roots, in order, in the caller's task.
  void ClearBackupBlocksAndRescan(const std::vector<std::string>& agents);

  BackupJobManager& Jobs() { return jobs_; }

 private:
  const WebAPIDeps& d_;
  RootScanner scan_;
  BackupJobManager jobs_;
};

// Runs a restore whose request (ctx) may only cut the wait for the native-restore lease: restore
// gets the serve context to run under and a lease context that ends when ctx does, until restore
// returns. A client that leaves never stops a restore half done.
using RestoreRun = std::function<base::Result<web::api::RestoreResult>(const base::Context& serve,
                                                                       const base::Context& lease)>;
base::Result<web::api::RestoreResult> RestoreOutlivingRequest(const WebAPIDeps& deps,
                                                              const base::Context& ctx,
                                                              const RestoreRun& restore);

// Every interval until ctx ends: asks the manager to run a due scheduled backup, which runs
// CreateKind under ctx with the kind "scheduled". Nothing without a manager.
void RunNativeBackupSchedule(const base::Context& ctx, NativeBackupsWebAccessor& accessor,
                             NativeBackupManager* manager, base::Clock& clock, base::Logger* logger,
                             base::Duration interval = kNativeBackupScheduleInterval);

// "backup id is required", "invalid backup id %q" (not a bare name), "no such backup %q under
// %s", "backup %q is not a directory"; else the backup's folder under root. Links are not
// followed: a link named like a backup is not a directory.
base::Result<std::string> ResolveBackupDir(const std::string& root, const std::string& backup_id);

}  // namespace torvelin::daemon
