/*
 * Adapts the native backup manager to the interface the web API and the schedule loop use. Each
 * call goes straight to the one shared manager, and results that have a type of their own there
 * are copied field by field into web API records. No state is kept here besides the references.
 * Errors pass through unchanged, except that a retention count too large for the manager is
 * refused before the call.
 */
#include "internal/daemon/native_backup_manager.h"

#include <limits>

#include "internal/base/text.h"

namespace torvelin::daemon {

// Files keep their order, and a file that failed stays in the list with its OK flag and error, so
// a partly failed restore can be told from a full one.
web::api::RestoreResult WireRestoreResult(const nativebackup::RestoreResult& r) {
  web::api::RestoreResult out;
  out.PreRestoreDir = r.PreRestoreDir;
  for (const nativebackup::FileResult& f : r.Files) {
    out.Files.push_back(web::api::FileResult{f.Path, f.Bytes, f.OK, f.Err});
  }
  return out;
}

namespace {

web::api::RetentionConfig WireRetention(const nativemanager::RetentionConfig& r) {
  web::api::RetentionConfig out;
  for (const auto& [agent, n] : r.PerAgent) out.PerAgent[agent] = n;
  return out;
}

}  // namespace

std::map<std::string, std::vector<std::string>> LocalNativeBackupManager::AgentRoots() {
  std::map<std::string, std::vector<std::string>> out;
  for (const nativemanager::AgentRoots& a : manager_.CurrentAgentRoots()) {
    // An agent without roots is left out, so callers that look it up find no entry rather than an
    // empty list.
    if (!a.Roots.empty()) out[a.Name] = a.Roots;
  }
  return out;
}

base::Result<web::api::BackupInfo> LocalNativeBackupManager::CreateContext(
    const base::Context& ctx, const std::string& kind, const std::vector<std::string>& agents) {
  TV_ASSIGN_OR_RETURN(nativemanager::CreateResult made, manager_.CreateContext(ctx, kind, agents));
  return std::move(made.Backup);
}

base::Result<web::api::BackupInfo> LocalNativeBackupManager::Delete(const std::string& backup_id) {
  return manager_.Delete(backup_id);
}

base::Result<web::api::SafetyStatus> LocalNativeBackupManager::Override(const std::string& agent) {
  return manager_.Override(agent);
}

base::Result<web::api::RestoreResult> LocalNativeBackupManager::Restore(
    const base::Context& ctx, const base::Context& lease_ctx, const std::string& backup_dir,
    const std::string& agent) {
  TV_ASSIGN_OR_RETURN(nativebackup::RestoreResult r,
                      manager_.Restore(ctx, lease_ctx, backup_dir, agent));
  return WireRestoreResult(r);
}

base::Result<web::api::ScheduleConfig> LocalNativeBackupManager::SaveSchedule(
    const web::api::ScheduleConfig& schedule) {
  return manager_.SaveSchedule(schedule);
}

base::Result<web::api::RetentionConfig> LocalNativeBackupManager::SaveRetention(
    const web::api::RetentionConfig& retention) {
  nativemanager::RetentionConfig cfg;
  for (const auto& [agent, n] : retention.PerAgent) {
    // The web API's count is wider than int. 2147483648 would not fit the cast below, so the
    // request is refused here, before anything is saved.
    if (n > std::numeric_limits<int>::max()) {
      return std::unexpected(
          base::Errorf("perAgent count for {} is too large: {}", base::Quote(agent), n));
    }
    cfg.PerAgent[agent] = static_cast<int>(n);
  }
  // The answer is built from what the manager returned, not from the request.
  TV_ASSIGN_OR_RETURN(nativemanager::RetentionConfig saved, manager_.SaveRetention(cfg));
  return WireRetention(saved);
}

base::Result<web::api::NativeBackupStatus> LocalNativeBackupManager::Status(
    const std::map<std::string, std::string>& blocked) {
  TV_ASSIGN_OR_RETURN(nativemanager::ManagerStatus st, manager_.Status(blocked));
  web::api::NativeBackupStatus out;
  out.Safety = std::move(st.Safety);
  out.Schedule = std::move(st.Schedule);
  out.Retention = WireRetention(st.Retention);
  return out;
}

base::Error LocalNativeBackupManager::RunScheduledIfDue(const base::Context& /*ctx*/,
                                                        const ScheduledBackupRun& run) {
  // An empty run gives an empty create. Otherwise create refers to the caller's run and must not
  // be used after this call. The kind is dropped because run takes only agents and destination.
  nativemanager::ScheduledCreate create;
  if (run) {
    create = [&run](std::string_view /*kind*/, const std::vector<std::string>& agents,
                    const std::string& destination) { return run(agents, destination); };
  }
  // Every outcome of the step is logged by it; the loop has nothing to add.
  manager_.RunScheduledIfDue(logger_, create);
  return {};
}

}  // namespace torvelin::daemon
