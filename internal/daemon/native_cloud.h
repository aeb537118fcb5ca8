#pragma once
// Cloud backups through the remote plug-in: the configured plug-in, verified again for every
// call, run once per operation with fixed arguments (--status, --backup-list, --backup-upload,
// --backup-download, --backup-delete); its standard output and error together are the reply, at
// most kCloudReplyLimit bytes (more fails the call).
//
// A backup is a fresh snapshot staged in .cloud-staging, encrypted there into one archive and
// handed to the plug-in with a metadata file; the plain copy is removed before the upload. A
// restore lets the plug-in write the archive into a file this program created in
// .cloud-downloads, watched every 50 ms (the same file, never above the limit), checks its sizes
// and digest, decrypts it and restores it through the manager, whose journal and pre-restore
// snapshot live in the backups root. Both hold the manager's cloud lock for their whole run.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/daemon/native_backups.h"
#include "internal/daemon/remote_web.h"
#include "internal/nativemanager/cloud.h"

namespace torvelin::nativemanager {
class Manager;
}

namespace torvelin::daemon {

struct WebAPIDeps;

struct CloudBackupOptions {
  // The largest archive uploaded or downloaded, inclusive.
  std::int64_t MaxBytes = nativemanager::kCloudSingleUploadLimit;
  base::Duration WatchInterval = nativemanager::kCloudDownloadWatchInterval;
  size_t ReplyLimit = nativemanager::kCloudReplyLimit;
};

class PluginCloudBackups final : public NativeCloudBackups {
 public:
  // deps and manager must outlive this.
  PluginCloudBackups(const WebAPIDeps& deps, nativemanager::Manager& manager,
                     CloudBackupOptions opts = {});

  base::Result<web::api::BackupInfo> Create(const base::Context& ctx, const std::string& kind,
                                            const std::vector<std::string>& agents) override;
  base::Result<std::vector<web::api::BackupInfo>> List(const base::Context& ctx) override;
  base::Result<web::api::RestoreResult> Restore(const base::Context& ctx,
                                                const std::string& backup_id,
                                                const std::string& agent) override;
  base::Result<web::api::BackupInfo> Delete(const base::Context& ctx,
                                            const std::string& backup_id) override;
  web::api::CloudStatus Status(const base::Context& ctx) override;

  // The listing's encryptedBytes for the backup (0: unknown, also when the listing fails).
  base::Result<std::int64_t> PreflightCloudBackupDownloadSize(const base::Context& ctx,
                                                              const std::string& backup_id);

 private:
  // A run of the plug-in; a preparation failure in PrepareErr.
  struct Call {
    RemotePluginRun Run;
    base::Error PrepareErr;
  };
  Call RunCall(const base::Context& ctx, const std::string& exe,
               const std::vector<std::string>& args);

  const WebAPIDeps& d_;
  nativemanager::Manager& manager_;
  const CloudBackupOptions opts_;
};

}  // namespace torvelin::daemon
