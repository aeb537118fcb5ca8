#pragma once
// The native backups family: the verbatim snapshots of the agents' own folders, listed, taken as
// background jobs, cancelled, restored and deleted, with each agent's safety state, the schedule,
// the retention and the cloud state.
//
//   GET    /api/native-backups              200 list of BackupInfo; 500 internal
//   POST   /api/native-backups              202 the BackupJob (a job already running is returned)
//   GET    /api/native-backups/status       200 the status; 500 internal
//   POST   /api/native-backups/jobs/cancel  {"jobId"}: 200 the BackupJob
//   POST   /api/native-backups/override     {"agent"}: 200 the agent's SafetyStatus
//   PUT    /api/native-backups/schedule     a ScheduleConfig: 200 the stored one
//   PUT    /api/native-backups/retention    a RetentionConfig: 200 the stored one
//   POST   /api/native-backups/restore      {"backupId","agent","location"}: 200 RestoreResult
//   DELETE /api/native-backups              {"backupId","location"}: 200 the deleted BackupInfo
//
// Every refusal but those of the listing and the status is 400 "validation" with the failure's
// text; a backup job's own failure shows in the job, not in an HTTP status.
//
// The records below are the wire form of the native backup manager's answers; the manager's
// issue keeps these JSON keys.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/httpserver/router.h"
#include "internal/nativebackup/listing.h"
#include "internal/nativemanager/manager.h"
#include "internal/web/server.h"

namespace torvelin::web::api {

using nativebackup::BackupInfo;

inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobCanceling = "canceling";
inline constexpr std::string_view kJobSucceeded = "succeeded";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobCanceled = "canceled";

struct BackupJob {
  std::string ID;
  std::string Kind;
  std::string State;
  std::string Destination;
  std::vector<std::string> Agents;
  base::Time CreatedAt;
  base::Time StartedAt;
  base::Time CompletedAt;
  std::optional<BackupInfo> Backup;  // a succeeded job's backup
  std::string Error;                 // a failed job's failure

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using base::kOmitZero;
    return std::tuple{Field("id", &BackupJob::ID),
                      Field("kind", &BackupJob::Kind),
                      Field("state", &BackupJob::State),
                      Field("destination", &BackupJob::Destination),
                      Field("agents", &BackupJob::Agents, kOmitEmpty),
                      Field("createdAt", &BackupJob::CreatedAt),
                      Field("startedAt", &BackupJob::StartedAt, kOmitZero),
                      Field("completedAt", &BackupJob::CompletedAt, kOmitZero),
                      Field("backup", &BackupJob::Backup, kOmitZero),
                      Field("error", &BackupJob::Error, kOmitEmpty)};
  }
};

// One agent's safety gate ("blocked", "overridden", "protected", "partial" or "backup_required")
// and the schedule, as the native backup manager keeps them.
using nativemanager::SafetyStatus;
using nativemanager::ScheduleConfig;

struct RetentionConfig {
  std::map<std::string, int64_t> PerAgent;  // agent name -> retained backups

  static constexpr auto Fields() {
    return std::tuple{base::Field("perAgent", &RetentionConfig::PerAgent, base::kOmitEmpty)};
  }
};

struct CloudStatus {
  bool Configured = false;
  bool Paired = false;
  bool Available = false;
  std::string DeviceID;
  std::string AccountID;
  std::string Message;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    return std::tuple{Field("configured", &CloudStatus::Configured),
                      Field("paired", &CloudStatus::Paired),
                      Field("available", &CloudStatus::Available),
                      Field("deviceId", &CloudStatus::DeviceID, kOmitEmpty),
                      Field("accountId", &CloudStatus::AccountID, kOmitEmpty),
                      Field("message", &CloudStatus::Message, kOmitEmpty)};
  }
};

struct NativeBackupStatus {
  std::vector<SafetyStatus> Safety;  // one per agent with backup roots, by agent; never null
  ScheduleConfig Schedule;
  RetentionConfig Retention;
  CloudStatus Cloud;
  std::vector<BackupJob> Jobs;  // newest first

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("safety", &NativeBackupStatus::Safety),
                      Field("schedule", &NativeBackupStatus::Schedule),
                      Field("retention", &NativeBackupStatus::Retention),
                      Field("cloud", &NativeBackupStatus::Cloud),
                      Field("jobs", &NativeBackupStatus::Jobs, base::kOmitEmpty)};
  }
};

struct FileResult {
  std::string Path;
  int64_t Bytes = 0;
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
  std::string PreRestoreDir;  // the reversible snapshot taken before restoring
  std::vector<FileResult> Files;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("preRestoreDir", &RestoreResult::PreRestoreDir),
                      Field("files", &RestoreResult::Files)};
  }
};

class NativeBackupsAccessor {
 public:
  virtual ~NativeBackupsAccessor() = default;
  virtual base::Result<BackupJob> CancelJob(const std::string& job_id) = 0;
  virtual base::Result<BackupInfo> Delete(const base::Context& ctx, const std::string& backup_id,
                                          const std::string& location) = 0;
  virtual base::Result<std::vector<BackupInfo>> List() = 0;
  virtual base::Result<SafetyStatus> Override(const std::string& agent) = 0;
  // ctx is the request's: the accessor decides how far a client that leaves may cut a restore.
  virtual base::Result<RestoreResult> Restore(const base::Context& ctx,
                                              const std::string& backup_id,
                                              const std::string& agent,
                                              const std::string& location) = 0;
  virtual base::Result<RetentionConfig> SetRetention(const RetentionConfig& r) = 0;
  virtual base::Result<ScheduleConfig> SetSchedule(const ScheduleConfig& s) = 0;
  virtual base::Result<BackupJob> StartCreate(const std::vector<std::string>& agents,
                                              const std::string& destination) = 0;
  virtual base::Result<NativeBackupStatus> Status() = 0;
};

class NativeBackupsHandler final : public HandlerRegistrar {
 public:
  explicit NativeBackupsHandler(std::shared_ptr<NativeBackupsAccessor> accessor)
      : accessor_(std::move(accessor)) {}
  void Register(httpserver::Router& router) override;
  void List(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Create(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Status(httpserver::ResponseWriter& w, httpserver::Request& r);
  void CancelJob(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Override(httpserver::ResponseWriter& w, httpserver::Request& r);
  void SetSchedule(httpserver::ResponseWriter& w, httpserver::Request& r);
  void SetRetention(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Restore(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Delete(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  std::shared_ptr<NativeBackupsAccessor> accessor_;
};

}  // namespace torvelin::web::api
