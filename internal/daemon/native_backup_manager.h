#pragma once
// The native backup manager behind the web API's interface: the daemon's one manager over the
// backups root, its answers in the web API's records.

#include <map>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/daemon/native_backups.h"
#include "internal/nativemanager/manager.h"

namespace torvelin::daemon {

// A restore's result as the web API gives it.
web::api::RestoreResult WireRestoreResult(const nativebackup::RestoreResult& r);

class LocalNativeBackupManager final : public NativeBackupManager {
 public:
  // logger may be null; manager must outlive this.
  LocalNativeBackupManager(nativemanager::Manager& manager, base::Logger* logger)
      : manager_(manager), logger_(logger) {}

  std::map<std::string, std::vector<std::string>> AgentRoots() override;
  // A retention failure after the snapshot is no failure of the creation: the snapshot stands
  // (the manager logs the retention failure).
  base::Result<web::api::BackupInfo> CreateContext(const base::Context& ctx,
                                                   const std::string& kind,
                                                   const std::vector<std::string>& agents) override;
  base::Result<web::api::BackupInfo> Delete(const std::string& backup_id) override;
  base::Result<web::api::SafetyStatus> Override(const std::string& agent) override;
  base::Result<web::api::RestoreResult> Restore(const base::Context& ctx,
                                                const base::Context& lease_ctx,
                                                const std::string& backup_dir,
                                                const std::string& agent) override;
  base::Result<web::api::ScheduleConfig> SaveSchedule(
      const web::api::ScheduleConfig& schedule) override;
  base::Result<web::api::RetentionConfig> SaveRetention(
      const web::api::RetentionConfig& retention) override;
  base::Result<web::api::NativeBackupStatus> Status(
      const std::map<std::string, std::string>& blocked) override;
  [[nodiscard]] base::Error RunScheduledIfDue(const base::Context& ctx,
                                              const ScheduledBackupRun& run) override;

 private:
  nativemanager::Manager& manager_;
  base::Logger* const logger_;
};

}  // namespace torvelin::daemon
