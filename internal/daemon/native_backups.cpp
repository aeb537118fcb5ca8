/*
 * Runs native backups for the web API and for the schedule loop. A manual creation becomes a job
 * in BackupJobManager, which allows one active job at a time and keeps a short history under its
 * mutex; a scheduled one is run by the loop itself. Both end in CreateKind, which picks the local
 * manager or the cloud plug-in and, after a success, lifts the agents' sync blocks and rescans
 * their roots. The other accessor methods check their input, choose the backend and fill in
 * defaults. Close the job manager before the things its work uses go away.
 */
#include "internal/daemon/native_backups.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/daemon/web_api.h"
#include "internal/nativebackup/copy.h"
#include "internal/nativebackup/listing.h"
#include "internal/nativemanager/manager.h"
#include "internal/sync/guard.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::daemon {

using web::api::BackupInfo;
using web::api::BackupJob;

namespace {

// Limits the history only; PruneLocked never drops an active job to reach it.
constexpr size_t kKeptJobs = 20;
constexpr std::string_view kLocal = "local";
constexpr std::string_view kCloud = "cloud";

const base::Error ErrCloudBackupsUnavailable =
    base::NewError("cloud backups are not part of this build");

// "manual-backup-2025-03-01T12-30-45.123456789Z"
std::string JobID(const base::Time& t) {
  const base::Time u = t.UTC();
  return fmt::format("manual-backup-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:09d}Z", u.Year(),
                     u.Month(), u.Day(), u.Hour(), u.Minute(), u.Second(), u.Nanosecond());
}

// A job being cancelled still counts as active: its work may still be writing, so it blocks a new
// start and is not pruned.
bool Active(const BackupJob& j) {
  return j.State == web::api::kJobRunning || j.State == web::api::kJobCanceling;
}

// A bare name: one path element that is neither "." nor "..", without NUL.
bool BareName(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

// Equal times are ordered by ID, the larger first, so the order does not depend on which source
// was listed first.
void SortNewestFirst(std::vector<BackupInfo>& list) {
  std::stable_sort(list.begin(), list.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (!a.CreatedAt.Equal(b.CreatedAt)) return b.CreatedAt.Before(a.CreatedAt);
    return b.ID < a.ID;
  });
}

}  // namespace

// ---- backup jobs --------------------------------------------------------------------------

void BackupJobManager::Close() {
  {
    // The lock covers only the cancelling. Finish needs the same mutex, so waiting for the tasks
    // with it held would never end.
    base::MutexLock l(mu_);
    for (auto& [id, e] : jobs_) {
      if (Active(e.Job) && e.CancelFn) e.CancelFn();
    }
  }
  tasks_.Close();
  tasks_.Wait();
}

base::Result<BackupJob> BackupJobManager::Start(const base::Context& ctx,
                                                const std::vector<std::string>& agents,
                                                const std::string& destination, Work work) {
  if (!work) return std::unexpected(base::NewError("backup job runner is required"));
  // Held until the return, past the spawn. Finish takes the same lock, so even work that ends at
  // once cannot report before the entry is complete, and two requests cannot both find no active
  // job.
  base::MutexLock l(mu_);
  // An active job is returned as it is, whatever agents or destination were asked for now. A
  // caller can tell only by the ID that nothing new was started.
  for (const std::string& id : order_) {
    if (Active(jobs_[id].Job)) return jobs_[id].Job;
  }
  const base::Time now = clock_.Now().UTC();
  std::string id = JobID(now);
  // Two jobs in the same nanosecond, as on a clock that stands still, get "...Z", then "...Z-2",
  // "...Z-3" and so on.
  for (int n = 2; jobs_.contains(id); ++n) id = fmt::format("{}-{}", JobID(now), n);
  BackupJob job;
  job.ID = id;
  job.Kind = std::string(nativebackup::kSnapshotKindManual);
  job.State = std::string(web::api::kJobRunning);
  job.Destination = destination.empty() ? std::string(kLocal) : destination;
  job.Agents = agents;
  std::sort(job.Agents.begin(), job.Agents.end());
  job.CreatedAt = now;
  job.StartedAt = now;
  auto [job_ctx, cancel] = base::WithCancel(ctx);
  // Stored before the spawn because Finish looks the job up by ID and ignores one it cannot find.
  jobs_[id] = Entry{job, cancel};
  order_.push_back(id);
  PruneLocked();
  // The task owns its ID, context and work, since the caller's arguments are gone by the time it
  // runs. Spawn must not run the work on this thread, as mu_ is held.
  base::Error spawned = tasks_.Spawn([this, id, job_ctx = job_ctx, work = std::move(work)] {
    base::Result<BackupInfo> result = work(job_ctx);
    Finish(id, job_ctx, result);
  });
  // No task means no Finish, so the failure is recorded here. Left as running, the job would block
  // every later start.
  if (spawned) {
    jobs_[id].Job.State = std::string(web::api::kJobFailed);
    jobs_[id].Job.Error = spawned.Message();
    jobs_[id].Job.CompletedAt = now;
    return jobs_[id].Job;
  }
  return job;
}

void BackupJobManager::Finish(const std::string& id, const base::Context& ctx,
                              const base::Result<BackupInfo>& result) {
  base::MutexLock l(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  BackupJob& job = it->second.Job;
  job.CompletedAt = clock_.Now().UTC();
  // The result decides first: work that completed despite a late cancel counts as succeeded and
  // keeps its backup. With an error, an ended context makes it canceled whatever the error says;
  // anything else is a failure with its message.
  if (result) {
    job.State = std::string(web::api::kJobSucceeded);
    job.Backup = *result;
  } else if (ctx.Done() || base::Is(result.error(), base::ErrCanceled)) {
    job.State = std::string(web::api::kJobCanceled);
  } else {
    job.State = std::string(web::api::kJobFailed);
    job.Error = result.error().Message();
  }
  // The work is over, so nothing is left to cancel; Close and Cancel check for an empty function.
  it->second.CancelFn = nullptr;
  PruneLocked();
}

// Call with mu_ held. order_ lists the IDs oldest first and must name the same jobs as jobs_, so
// both are trimmed together.
void BackupJobManager::PruneLocked() {
  if (order_.size() <= kKeptJobs) return;
  // With 21 jobs drop is 1: only index 0 may go, and it stays if it is still active.
  const size_t drop = order_.size() - kKeptJobs;  // the oldest ones, unless still active
  std::vector<std::string> kept;
  for (size_t i = 0; i < order_.size(); ++i) {
    // Refers into order_, which is why order_ is replaced only after the loop.
    const std::string& id = order_[i];
    if (i < drop && !Active(jobs_[id].Job)) {
      jobs_.erase(id);
    } else {
      kept.push_back(id);
    }
  }
  order_ = std::move(kept);
}

base::Result<BackupJob> BackupJobManager::Cancel(const std::string& job_id) {
  if (job_id.empty()) return std::unexpected(base::NewError("jobId is required"));
  base::MutexLock l(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) {
    return std::unexpected(base::Errorf("backup job {} not found", base::Quote(job_id)));
  }
  // Only asks the work to stop; Finish sets the final state. A job that has already ended is
  // returned unchanged, not as an error.
  if (Active(it->second.Job)) {
    it->second.Job.State = std::string(web::api::kJobCanceling);
    if (it->second.CancelFn) it->second.CancelFn();
  }
  return it->second.Job;
}

std::vector<BackupJob> BackupJobManager::List() {
  base::MutexLock l(mu_);
  std::vector<BackupJob> out;
  // order_ is oldest first, so walking it backwards gives the newest job first. The result holds
  // copies, which stay valid after the lock is released.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) out.push_back(jobs_[*it].Job);
  return out;
}

// ---- the accessor -------------------------------------------------------------------------

base::Result<std::string> ResolveBackupDir(const std::string& root, const std::string& backup_id) {
  return nativemanager::ResolveBackupDir(root, backup_id);
}

// deps.Clock must not be null, as it is dereferenced here. Without a scanner the orchestrator is
// used, and without an orchestrator a rescan does nothing. That default captures this, so the
// accessor must stay in place.
NativeBackupsWebAccessor::NativeBackupsWebAccessor(const WebAPIDeps& deps, RootScanner scan)
    : d_(deps), scan_(std::move(scan)), jobs_(*deps.Clock) {
  if (!scan_) {
    scan_ = [this](const base::Context& ctx, const std::vector<std::string>& roots) {
      if (d_.Orch != nullptr) d_.Orch->RescanRoots(ctx, roots);
    };
  }
}

base::Result<BackupJob> NativeBackupsWebAccessor::StartCreate(
    const std::vector<std::string>& agents, const std::string& destination) {
  // The job outlives the request: it runs under the serve context and ends with the daemon.
  return jobs_.Start(ServeContextOf(d_), agents, destination,
                     [this, agents, destination](const base::Context& ctx) {
                       // The destination is checked in here, on the job's task: an unsupported one
                       // gives a job that fails, not an error from StartCreate.
                       return CreateKind(ctx, std::string(nativebackup::kSnapshotKindManual),
                                         agents, destination);
                     });
}

// The common path of manual and scheduled backups. An empty destination means local, and a manager
// is required even for a cloud backup.
base::Result<BackupInfo> NativeBackupsWebAccessor::CreateKind(
    const base::Context& ctx, const std::string& kind, const std::vector<std::string>& agents,
    const std::string& destination) {
  if (d_.BackupMgr == nullptr) return std::unexpected(ErrNativeBackupManagerNotWired);
  const std::string dest = destination.empty() ? std::string(kLocal) : destination;
  base::Context run = ctx;
  // Only scheduled backups are slowed down, by bytes and by files per second, measured on the
  // daemon's clock. A manual one runs under the context as given.
  if (kind == nativebackup::kSnapshotKindScheduled) {
    run = nativebackup::WithScheduledBackgroundBudget(ctx, *d_.Clock,
                                                      nativebackup::kScheduledBytesPerSecond,
                                                      nativebackup::kScheduledFilesPerSecond);
  }
  // A placeholder, since Result needs a value or an error. Each branch below either replaces it or
  // returns.
  base::Result<BackupInfo> made = std::unexpected(base::Error());
  if (dest == kCloud) {
    if (d_.CloudBackups == nullptr) return std::unexpected(ErrCloudBackupsUnavailable);
    made = d_.CloudBackups->Create(run, kind, agents);
  } else if (dest == kLocal) {
    made = d_.BackupMgr->CreateContext(run, kind, agents);
  } else {
    return std::unexpected(base::Errorf("unsupported backup destination {}", base::Quote(dest)));
  }
  // A failed or cancelled backup leaves the blocks in place. After a success only the agents named
  // in the backup are released, not those in the request, which may be an empty list.
  if (!made) return made;
  ClearBackupBlocksAndRescan(made->Agents);
  return made;
}

void NativeBackupsWebAccessor::ClearBackupBlocksAndRescan(const std::vector<std::string>& agents) {
  if (agents.empty()) return;
  std::map<std::string, std::vector<std::string>> roots;
  if (d_.BackupMgr != nullptr) roots = d_.BackupMgr->AgentRoots();
  for (const std::string& agent : agents) {
    // The block goes first, so the rescan finds the agent free. It is lifted even when the agent
    // has no known roots and nothing is scanned.
    if (d_.BackupBlocker != nullptr) d_.BackupBlocker->Clear(agent);
    auto it = roots.find(agent);
    // Uses the background context, so the end of the request or job that led here does not cut the
    // scan short.
    if (it != roots.end() && !it->second.empty()) scan_(base::Background(), it->second);
  }
}

base::Result<BackupJob> NativeBackupsWebAccessor::CancelJob(const std::string& job_id) {
  return jobs_.Cancel(job_id);
}

base::Result<std::vector<BackupInfo>> NativeBackupsWebAccessor::List() {
  std::vector<BackupInfo> list;
  if (!d_.BackupsRoot.empty()) {
    TV_ASSIGN_OR_RETURN(list, nativebackup::List(d_.BackupsRoot));
  }
  // Filled in before the cloud entries are added, so only local backups get this default.
  for (BackupInfo& b : list) {
    if (b.Location.empty()) b.Location = std::string(kLocal);
  }
  if (d_.CloudBackups != nullptr) {
    // The cloud listing only adds: a plug-in that is missing or fails leaves the local list.
    if (auto cloud = d_.CloudBackups->List(base::Background())) {
      list.insert(list.end(), cloud->begin(), cloud->end());
      // Needed only after a merge: without cloud entries the order of the local listing is kept.
      SortNewestFirst(list);
    }
  }
  return list;
}

base::Result<web::api::NativeBackupStatus> NativeBackupsWebAccessor::Status() {
  if (d_.BackupMgr == nullptr) return std::unexpected(ErrNativeBackupManagerNotWired);
  std::map<std::string, std::string> blocked;
  // Without a blocker the map stays empty, and the manager is told of no blocks.
  if (d_.BackupBlocker != nullptr) blocked = d_.BackupBlocker->Snapshot();
  TV_ASSIGN_OR_RETURN(web::api::NativeBackupStatus status, d_.BackupMgr->Status(blocked));
  if (d_.CloudBackups != nullptr) {
    status.Cloud = d_.CloudBackups->Status(base::Background());
  } else {
    status.Cloud = web::api::CloudStatus{};
    // A configured executable without cloud support still counts as configured; the message then
    // tells the user which of the two is lacking.
    status.Cloud.Configured = !d_.RemoteCfg.Executable.empty();
    status.Cloud.Message = status.Cloud.Configured
                               ? ErrCloudBackupsUnavailable.Message()
                               : web::api::ErrRemotePluginNotConfigured.Message();
  }
  if (status.Schedule.Destination.empty()) status.Schedule.Destination = std::string(kLocal);
  status.Jobs = jobs_.List();
  return status;
}

base::Result<web::api::SafetyStatus> NativeBackupsWebAccessor::Override(const std::string& agent) {
  if (d_.BackupMgr == nullptr) return std::unexpected(ErrNativeBackupManagerNotWired);
  TV_ASSIGN_OR_RETURN(web::api::SafetyStatus status, d_.BackupMgr->Override(agent));
  // Comes after the manager has accepted the override, so a refused one leaves the agent blocked.
  ClearBackupBlocksAndRescan({agent});
  return status;
}

base::Result<web::api::ScheduleConfig> NativeBackupsWebAccessor::SetSchedule(
    const web::api::ScheduleConfig& s) {
  if (d_.BackupMgr == nullptr) return std::unexpected(ErrNativeBackupManagerNotWired);
  web::api::ScheduleConfig req = s;
  // Set before the check and the save, so the stored schedule always names its destination. Only
  // "local" and "cloud" pass.
  if (req.Destination.empty()) req.Destination = std::string(kLocal);
  if (req.Destination != kLocal && req.Destination != kCloud) {
    return std::unexpected(
        base::Errorf("unsupported backup destination {}", base::Quote(req.Destination)));
  }
  return d_.BackupMgr->SaveSchedule(req);
}

base::Result<web::api::RetentionConfig> NativeBackupsWebAccessor::SetRetention(
    const web::api::RetentionConfig& r) {
  if (d_.BackupMgr == nullptr) return std::unexpected(ErrNativeBackupManagerNotWired);
  return d_.BackupMgr->SaveRetention(r);
}

base::Result<web::api::RestoreResult> NativeBackupsWebAccessor::Restore(
    const base::Context& ctx, const std::string& backup_id, const std::string& agent,
    const std::string& location) {
  if (location == kCloud) {
    if (d_.CloudBackups == nullptr) return std::unexpected(ErrCloudBackupsUnavailable);
    return d_.CloudBackups->Restore(ctx, backup_id, agent);
  }
  // Turns the ID into a folder under the backups root, so the manager gets a path and a bad ID
  // ends here with an error.
  TV_ASSIGN_OR_RETURN(std::string dir, ResolveBackupDir(d_.BackupsRoot, backup_id));
  if (d_.BackupMgr == nullptr) return std::unexpected(ErrNativeBackupManagerNotWired);
  return RestoreOutlivingRequest(d_, ctx,
                                 [&](const base::Context& serve, const base::Context& lease_ctx) {
                                   return d_.BackupMgr->Restore(serve, lease_ctx, dir, agent);
                                 });
}

base::Result<web::api::RestoreResult> RestoreOutlivingRequest(const WebAPIDeps& deps,
                                                              const base::Context& ctx,
                                                              const RestoreRun& restore) {
  // The request's end (a closed tab, a reload) may only cut the wait for the lease: once the
  // restore holds it, it runs to its end under the serve context, so no agent folder is left
  // half restored.
  const base::Context serve = ServeContextOf(deps);
  // A child of serve: it ends with the daemon or with the request, whichever comes first, while
  // serve itself does not notice the request's end.
  auto [lease_ctx, cancel_lease] = base::WithCancel(serve);
  base::DoneCallback on_leave = ctx.OnDone(cancel_lease);
  auto restored = restore(serve, lease_ctx);
  // Unhooks the request before this function's locals go away. The cancel after it comes when
  // restore has already returned, so it only ends the lease context.
  on_leave.Reset();
  cancel_lease();
  return restored;
}

base::Result<BackupInfo> NativeBackupsWebAccessor::Delete(const base::Context& ctx,
                                                          const std::string& backup_id,
                                                          const std::string& location) {
  if (location == kCloud) {
    if (d_.CloudBackups == nullptr) return std::unexpected(ErrCloudBackupsUnavailable);
    return d_.CloudBackups->Delete(ctx, backup_id);
  }
  // An empty location means local here, the same default that List fills in.
  if (!location.empty() && location != kLocal) {
    return std::unexpected(base::Errorf("unsupported backup location {}", base::Quote(location)));
  }
  if (d_.BackupMgr == nullptr) return std::unexpected(ErrNativeBackupManagerNotWired);
  // Only a bare name of a backup kind is handed on, whatever the manager checks itself.
  if (!BareName(backup_id) || !nativebackup::SnapshotKindFromID(backup_id).second) {
    return std::unexpected(base::Errorf("invalid backup id {}", base::Quote(backup_id)));
  }
  return d_.BackupMgr->Delete(backup_id);
}

// ---- the schedule loop ----------------------------------------------------------------------

void RunNativeBackupSchedule(const base::Context& ctx, NativeBackupsWebAccessor& accessor,
                             NativeBackupManager* manager, base::Clock& clock, base::Logger* logger,
                             base::Duration interval) {
  if (manager == nullptr) return;
  base::Ticker ticker(clock, interval);
  // Wait gives false once ctx has ended, which is the loop's way out. The backup runs on this
  // thread, so two scheduled runs never overlap within one loop.
  while (ticker.Wait(ctx)) {
    // The manager decides whether a run is due; the creation goes back through the accessor, so
    // that a scheduled backup also lifts blocks and rescans.
    base::Error err = manager->RunScheduledIfDue(
        ctx, [&](const std::vector<std::string>& agents, const std::string& destination) {
          return accessor.CreateKind(ctx, std::string(nativebackup::kSnapshotKindScheduled), agents,
                                     destination.empty() ? std::string(kLocal) : destination);
        });
    // An error after ctx has ended is most likely the shutdown itself, so it is not logged. Other
    // errors are only logged, and the next tick tries again.
    if (err && logger != nullptr && !ctx.Done()) {
      logger->Warn("native backup: scheduled backup failed", {{"err", err}});
    }
  }
}

}  // namespace torvelin::daemon
