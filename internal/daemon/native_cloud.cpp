/*
 * Runs the cloud backup operations by starting the plug-in with fixed arguments and turning its
 * output into BackupInfo values or worded errors. List, Delete, Create and Restore go through
 * RunCall, while Status and the pairing check in Create use the status query of RemoteWebAccessor.
 * Create and Restore take the manager's cloud mutex first and pass one archive through files that
 * CreateUnique makes; RemoveOnExit guards clear those files on each early return. Restore also
 * keeps a watcher beside the download, and it decrypts only after the identity and size checks
 * have passed.
 */
#include "internal/daemon/native_cloud.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/daemon/native_backup_manager.h"
#include "internal/daemon/web_api.h"
#include "internal/nativebackup/cloud_archive.h"
#include "internal/nativemanager/manager.h"
#include "internal/nativemanager/manager_internal.h"

namespace torvelin::daemon {

using nativemanager::ErrCloudNotPaired;
using nativemanager::ErrCloudSingleUploadLimit;
using web::api::BackupInfo;
using web::api::ErrRemotePluginNotConfigured;

namespace {

// Bounds the retry loop of CreateUnique, so that running into taken names over and over ends in an
// error.
constexpr int kNameTries = 100;

// A new file <dir>/<id>-<random><suffix>, created exclusively (0600) and closed; with mkdir set a
// new folder (0700) instead.
base::Result<std::string> CreateUnique(const std::string& dir, const std::string& id,
                                       std::string_view infix, std::string_view suffix,
                                       bool mkdir) {
  for (int i = 0; i < kNameTries; ++i) {
    TV_ASSIGN_OR_RETURN(std::string random, base::RandomHex(8));
    // With id "b1", infix "-restore-" and an empty suffix the name is "b1-restore-<random>"; each
    // round draws a new random part.
    const std::string path =
        base::filepath::Join({dir, id + std::string(infix) + random + std::string(suffix)});
    if (mkdir) {
      if (::mkdir(path.c_str(), 0700) == 0) return path;
    } else {
      // O_EXCL makes the call fail with EEXIST if anything, even a symbolic link, has the name
      // already, so a returned path was made by this call.
      const int fd =
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        if (::close(fd) != 0) {
          // errno is saved first because unlink may overwrite it before the error is built.
          const int e = errno;
          ::unlink(path.c_str());
          return std::unexpected(base::PathError("close", path, e));
        }
        return path;
      }
    }
    // Both branches arrive here with the errno of their own failed call. Only a taken name is
    // worth another round; a missing folder or a full disk would fail the same way each time.
    if (errno != EEXIST)
      return std::unexpected(base::PathError(mkdir ? "mkdir" : "open", path, errno));
  }
  return std::unexpected(base::Errorf("no free name for {} in {}", base::Quote(id), dir));
}

// The download file's guard from the file itself, before anyone else may touch it.
base::Result<nativemanager::CloudDownloadGuard> RetainGuard(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link at the path, so the guard cannot describe a file elsewhere.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  base::Error err;
  nativemanager::CloudDownloadGuard guard;
  if (fd < 0) {
    err = base::PathError("open", path, errno);
  } else {
    struct stat st{};
    if (::fstat(fd, &st) != 0) err = base::PathError("stat", path, errno);
    // The first error is kept: a failing close is recorded only when fstat succeeded, and the type
    // is judged only when both did.
    if (::close(fd) != 0 && !err) err = base::PathError("close", path, errno);
    if (!err && !S_ISREG(st.st_mode)) err = base::NewError("download output is not a regular file");
    // Device and inode name the file itself and not its path, so another file renamed onto the
    // path can be told apart from this one.
    guard = {true, st.st_dev, st.st_ino, st.st_mode};
  }
  // The caller arms its own removal only after this function succeeds, so the file has to be
  // unlinked here on failure.
  if (err) {
    ::unlink(path.c_str());
    return std::unexpected(
        base::Errorf("cloud backup download: retain output identity: {}", base::W(err)));
  }
  return guard;
}

// Removes a path on every way out of a scope, unless released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path = {}) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    // An empty path means there is nothing to remove, which covers a guard that was not set yet as
    // well as a released one. A destructor cannot report a failure, so the result is dropped;
    // callers that must know remove the path themselves first.
    if (!path_.empty()) (void)nativemanager::RemoveTree(path_);
  }
  // A copy would remove the same path a second time.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void Set(std::string path) { path_ = std::move(path); }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

// deps is kept by reference, so a later change to its RemoteCfg is seen by the next operation,
// while opts is copied.
PluginCloudBackups::PluginCloudBackups(const WebAPIDeps& deps, nativemanager::Manager& manager,
                                       CloudBackupOptions opts)
    : d_(deps), manager_(manager), opts_(opts) {}

// Keeps a failed preparation apart from a failed run. Run is left empty when PrepareErr is set, so
// callers must look at PrepareErr before they use Run.
PluginCloudBackups::Call PluginCloudBackups::RunCall(const base::Context& ctx,
                                                     const std::string& exe,
                                                     const std::vector<std::string>& args) {
  RemoteWebAccessor remote(d_);
  auto prepared = remote.PrepareConfiguredRemotePluginCommand(ctx, exe, args);
  if (!prepared) return Call{{}, prepared.error()};
  Call call{RunRemotePlugin(ctx, **prepared, "", {}, opts_.ReplyLimit), {}};
  (*prepared)->Close();
  return call;
}

// Reports problems in Message and has no error result; the flags that were not reached stay at
// their defaults.
web::api::CloudStatus PluginCloudBackups::Status(const base::Context& ctx) {
  web::api::CloudStatus s;
  // Comes from the settings alone and is set before the path is resolved, so it stays true when
  // the executable turns out to be unusable.
  s.Configured = !d_.RemoteCfg.Executable.empty();
  RemoteWebAccessor remote(d_);
  auto exe = remote.RemoteExecPath();
  if (!exe) {
    s.Message = exe.error().Message();
    return s;
  }
  PluginStatus st = remote.QueryPluginStatus(ctx, *exe);
  if (!st.Paired) {
    s.Message = ErrCloudNotPaired.Message();
    return s;
  }
  s.Paired = true;
  s.Available = true;
  s.DeviceID = std::move(st.DeviceID);
  s.AccountID = std::move(st.AccountID);
  s.Message = "encrypted cloud backups available";
  return s;
}

base::Result<std::vector<BackupInfo>> PluginCloudBackups::List(const base::Context& ctx) {
  TV_ASSIGN_OR_RETURN(std::string exe, RemoteWebAccessor(d_).RemoteExecPath());
  // The limit is derived from the caller's context, so whichever deadline comes first ends the
  // run.
  auto [call_ctx, cancel] =
      base::WithTimeout(ctx, *d_.Clock, nativemanager::kCloudPluginCallTimeout);
  Call call = RunCall(call_ctx, exe, {"--backup-list"});
  cancel();
  if (call.PrepareErr) {
    return std::unexpected(base::Errorf(
        "cloud backup list: plugin identity changed before launch: {}", base::W(call.PrepareErr)));
  }
  // Wrapping the sentinel lets callers match a failed list call with base::Is, while the plug-in's
  // own words follow in the text.
  if (call.Run.Err) {
    return std::unexpected(base::Errorf("{}: {}", base::W(ErrRemotePluginNotConfigured),
                                        RemotePluginFailureText(call.Run)));
  }
  auto list = nativemanager::DecodeCloudBackupList(call.Run.Output);
  if (!list) {
    return std::unexpected(
        base::Errorf("cloud backup list: parse plugin JSON: {}", base::W(list.error())));
  }
  return list;
}

base::Result<BackupInfo> PluginCloudBackups::Delete(const base::Context& ctx,
                                                    const std::string& backup_id) {
  if (backup_id.empty()) return std::unexpected(base::NewError("backupId is required"));
  // The id becomes a plug-in argument, so a value such as "--status" has to be refused before
  // anything is launched.
  TV_TRY(nativemanager::ValidateCloudBackupID(backup_id));
  TV_ASSIGN_OR_RETURN(std::string exe, RemoteWebAccessor(d_).RemoteExecPath());
  auto [call_ctx, cancel] =
      base::WithTimeout(ctx, *d_.Clock, nativemanager::kCloudPluginCallTimeout);
  Call call = RunCall(call_ctx, exe, {"--backup-delete", backup_id});
  cancel();
  if (call.PrepareErr) {
    return std::unexpected(
        base::Errorf("cloud backup delete: plugin identity changed before launch: {}",
                     base::W(call.PrepareErr)));
  }
  if (call.Run.Err) {
    return std::unexpected(
        base::Errorf("cloud backup delete failed: {}", RemotePluginFailureText(call.Run)));
  }
  auto info = nativemanager::DecodeCloudBackupInfo(call.Run.Output);
  if (!info) {
    return std::unexpected(
        base::Errorf("cloud backup delete: parse plugin JSON: {}", base::W(info.error())));
  }
  // Location and encryption are set here whatever the reply says, unlike in Create, which keeps a
  // location the reply names.
  info->Location = std::string(nativemanager::kCloudLocation);
  info->Encrypted = true;
  return info;
}

base::Result<BackupInfo> PluginCloudBackups::Create(const base::Context& ctx,
                                                    const std::string& kind,
                                                    const std::vector<std::string>& agents) {
  RemoteWebAccessor remote(d_);
  TV_ASSIGN_OR_RETURN(std::string exe, remote.RemoteExecPath());
  // Asked before the lock and before any staging, so an unpaired device gets its error at once and
  // leaves no files behind.
  if (!remote.QueryPluginStatus(ctx, exe).Paired) {
    return std::unexpected(base::Errorf(
        "cloud backup: {}; pair this device via Connect to Cloud or switch the backup destination "
        "to local",
        base::W(ErrCloudNotPaired)));
  }
  // Declared before the removal guards and therefore released after them: the files are gone
  // before the next holder of the lock starts.
  base::MutexLock cloud(manager_.CloudMu());
  // Declared in the reverse order of their removal on the way out: metadata, archive, snapshot.
  RemoveOnExit staged_dir;
  RemoveOnExit archive_file;
  RemoveOnExit metadata_file;
  TV_ASSIGN_OR_RETURN(BackupInfo staged, manager_.CreateCloudStagingContext(ctx, kind, agents));
  staged_dir.Set(staged.Path);
  const std::string staging = manager_.CloudStagingDir();
  TV_TRY(base::MkdirAll(staging, 0700));
  TV_ASSIGN_OR_RETURN(std::string archive,
                      CreateUnique(staging, staged.ID, "-", nativemanager::kCloudArchiveExtension,
                                   /*mkdir=*/false));
  archive_file.Set(archive);
  // The migration comes before the keyring is used, and its failure ends the backup while nothing
  // has been encrypted or uploaded.
  if (base::Error err = manager_.MigrateLegacyCloudKey()) {
    return std::unexpected(base::Errorf("cloud backup key migration: {}", base::W(err)));
  }
  TV_ASSIGN_OR_RETURN(std::string keyring, nativemanager::CloudKeyPath());
  TV_ASSIGN_OR_RETURN(nativebackup::CloudArchiveResult sealed,
                      nativebackup::EncryptSnapshotDirContext(ctx, staged.Path, archive, keyring));
  // Removed by hand and not left to the guard, because the guard drops errors and a plain copy
  // that cannot be removed must stop the upload. On failure the guard is still armed and tries
  // once more.
  if (base::Error err = nativemanager::RemoveTree(staged.Path)) {
    return std::unexpected(
        base::Errorf("cloud backup: remove raw staging after encryption: {}", base::W(err)));
  }
  staged_dir.Release();
  // The encrypted size is known only after sealing. The limit is inclusive: with MaxBytes 100, an
  // archive of 100 bytes passes and one of 101 is refused.
  if (sealed.EncryptedBytes > opts_.MaxBytes) {
    return std::unexpected(base::Errorf(
        "{}: encrypted backup is {} bytes; maximum is {} bytes; reduce the selected agents, use "
        "local backups, or enable multipart cloud uploads",
        base::W(ErrCloudSingleUploadLimit), sealed.EncryptedBytes, opts_.MaxBytes));
  }
  BackupInfo upload = staged;
  // The folder this path named has just been removed, and the metadata is meant to carry no local
  // path.
  upload.Path.clear();
  upload.Location = std::string(nativemanager::kCloudLocation);
  upload.Encrypted = true;
  upload.Algorithm = sealed.Algorithm;
  upload.EncryptedBytes = sealed.EncryptedBytes;
  upload.CipherSHA256 = sealed.CipherSHA256;
  upload.PlainSHA256 = sealed.PlainSHA256;
  TV_ASSIGN_OR_RETURN(std::string metadata,
                      nativemanager::WriteCloudBackupMetadata(staging, upload));
  metadata_file.Set(metadata);
  // The time allowed is worked out from the archive's size, unlike the fixed limit of List and
  // Delete.
  auto [call_ctx, cancel] =
      base::WithTimeout(ctx, *d_.Clock, nativemanager::CloudTransferTimeout(sealed.EncryptedBytes));
  Call call = RunCall(call_ctx, exe, {"--backup-upload", archive, "--backup-metadata", metadata});
  cancel();
  if (call.PrepareErr) {
    return std::unexpected(
        base::Errorf("cloud backup upload: plugin identity changed before launch: {}",
                     base::W(call.PrepareErr)));
  }
  if (call.Run.Err) {
    return std::unexpected(
        base::Errorf("cloud backup upload failed: {}", RemotePluginFailureText(call.Run)));
  }
  auto stored = nativemanager::DecodeCloudBackupInfo(call.Run.Output);
  if (!stored) {
    return std::unexpected(
        base::Errorf("cloud backup upload: parse plugin JSON: {}", base::W(stored.error())));
  }
  // A location given in the reply, such as "archive-tier", is kept; only an empty one is filled
  // in.
  if (stored->Location.empty()) stored->Location = std::string(nativemanager::kCloudLocation);
  stored->Encrypted = true;
  return stored;
}

base::Result<std::int64_t> PluginCloudBackups::PreflightCloudBackupDownloadSize(
    const base::Context& ctx, const std::string& backup_id) {
  auto list = List(ctx);
  if (!list) return std::int64_t{0};
  // Errors from this step do reach the caller, unlike a failed listing: an id that is listed twice
  // ends the restore before any download.
  return nativemanager::CloudBackupDownloadPreflightSize(*list, backup_id, opts_.MaxBytes);
}

base::Result<web::api::RestoreResult> PluginCloudBackups::Restore(const base::Context& ctx,
                                                                  const std::string& backup_id,
                                                                  const std::string& agent) {
  if (backup_id.empty()) return std::unexpected(base::NewError("backupId is required"));
  TV_TRY(nativemanager::ValidateCloudBackupID(backup_id));
  base::MutexLock cloud(manager_.CloudMu());
  // Needs the cloud mutex, which is held from the line above. Leftovers of earlier runs go first,
  // and a failed sweep stops the restore before it adds another file.
  nativemanager::CloudSweepResult swept = manager_.SweepCloudDownloadsLocked();
  if (swept.Err) {
    return std::unexpected(base::Errorf(
        "cloud backup restore: cleanup must complete before allocation: {}", base::W(swept.Err)));
  }
  const std::string downloads = manager_.CloudDownloadsDir();
  TV_TRY(nativemanager::EnsureCloudDownloadsRoot(downloads));
  TV_ASSIGN_OR_RETURN(std::string exe, RemoteWebAccessor(d_).RemoteExecPath());
  TV_ASSIGN_OR_RETURN(std::int64_t expected, PreflightCloudBackupDownloadSize(ctx, backup_id));
  // Declared in the reverse order of their removal: the decryption folder, then the download.
  RemoveOnExit download_file;
  RemoveOnExit decrypt_dir;
  TV_ASSIGN_OR_RETURN(std::string download,
                      CreateUnique(downloads, backup_id, "-", nativemanager::kCloudArchiveExtension,
                                   /*mkdir=*/false));
  TV_ASSIGN_OR_RETURN(nativemanager::CloudDownloadGuard guard, RetainGuard(download));
  // Armed only now because RetainGuard unlinks the file itself when it fails.
  download_file.Set(download);
  // An unknown size (0) is given the time of the largest single upload, so a failed listing does
  // not shorten the download.
  auto [call_ctx, cancel] =
      base::WithTimeout(ctx, *d_.Clock,
                        nativemanager::CloudTransferTimeout(
                            expected > 0 ? expected : nativemanager::kCloudSingleUploadLimit));
  Call call;
  base::Error violation;
  {
    // Built on the background context, so the watcher is ended by end_watch and not by a cancelled
    // request. It holds cancel in order to stop the plug-in as soon as it sees a violation.
    auto [done, end_watch] = base::WithCancel(base::Background());
    nativemanager::CloudDownloadMonitor watcher(download, guard, opts_.MaxBytes,
                                                opts_.WatchInterval, cancel, done);
    call = RunCall(call_ctx, exe, {"--backup-download", backup_id, "--backup-out", download});
    end_watch();
    violation = watcher.Wait();
  }
  cancel();
  // Looks at the file once more after the run, since it may have changed after the watcher's last
  // look.
  auto actual = nativemanager::InspectCloudBackupDownload(download, guard, opts_.MaxBytes);
  // Reported first, because a violation cancels the run and the failure that follows would hide
  // the real cause.
  if (violation) return std::unexpected(violation);
  if (!actual) return std::unexpected(actual.error());
  if (call.PrepareErr) {
    return std::unexpected(
        base::Errorf("cloud backup download: plugin identity changed before launch: {}",
                     base::W(call.PrepareErr)));
  }
  if (call.Run.Err) {
    return std::unexpected(
        base::Errorf("cloud backup download failed: {}", RemotePluginFailureText(call.Run)));
  }
  auto reply = nativemanager::DecodeCloudBackupInfo(call.Run.Output);
  if (!reply) {
    return std::unexpected(
        base::Errorf("cloud backup download: parse plugin JSON: {}", base::W(reply.error())));
  }
  // Compares the size on disk with the listing's and the reply's before any decryption.
  TV_TRY(nativemanager::ValidateCloudBackupDownloadSizes(*actual, expected, reply->EncryptedBytes,
                                                         opts_.MaxBytes));
  TV_ASSIGN_OR_RETURN(std::string dest,
                      CreateUnique(downloads, backup_id, "-restore-", "", /*mkdir=*/true));
  decrypt_dir.Set(dest);
  if (base::Error err = manager_.MigrateLegacyCloudKey()) {
    return std::unexpected(base::Errorf("cloud backup key migration: {}", base::W(err)));
  }
  TV_ASSIGN_OR_RETURN(std::string keyring, nativemanager::CloudKeyPath());
  TV_ASSIGN_OR_RETURN(nativebackup::CloudArchiveResult opened,
                      nativebackup::DecryptSnapshotArchive(download, dest, keyring));
  // The archive is not needed once it is decrypted. A failed removal ends the restore before the
  // agents' files are touched, with the guard still armed.
  if (::unlink(download.c_str()) != 0) {
    return std::unexpected(base::Errorf("cloud backup restore: remove authenticated download: {}",
                                        base::W(base::PathError("remove", download, errno))));
  }
  download_file.Release();
  // A reply without a digest skips this check. Letter case is ignored, so "AB" matches "ab".
  if (!reply->CipherSHA256.empty() && !base::EqualFold(reply->CipherSHA256, opened.CipherSHA256)) {
    return std::unexpected(
        base::Errorf("cloud backup hash mismatch after decrypt: metadata={} file={}",
                     reply->CipherSHA256, opened.CipherSHA256));
  }
  // The lambda borrows dest and agent from this frame, so it must have finished when this call
  // returns; decrypt_dir removes the decrypted folder right after.
  return RestoreOutlivingRequest(
      d_, ctx,
      [&](const base::Context& serve,
          const base::Context& lease_ctx) -> base::Result<web::api::RestoreResult> {
        TV_ASSIGN_OR_RETURN(nativebackup::RestoreResult r,
                            manager_.Restore(serve, lease_ctx, dest, agent));
        return WireRestoreResult(r);
      });
}

}  // namespace torvelin::daemon
