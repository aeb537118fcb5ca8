#pragma once
// The cloud backups' working folders and the checks of what the remote plug-in hands back.
//
// A cloud backup is staged in .cloud-staging (the plain snapshot, its encrypted archive and the
// upload's metadata file) and a cloud restore works in .cloud-downloads (the downloaded archive
// and the folder it is decrypted into); both folders are emptied by sweeps before every use and
// when the daemon starts. The plug-in is another program: its replies are decoded strictly, the
// identifiers it names are checked before they reach an argument list or a file name, and the
// file it downloads into is watched so that it stays the very file this program created and
// never grows past the single-upload limit.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/nativebackup/listing.h"

namespace torvelin::nativemanager {

using nativebackup::BackupInfo;

inline constexpr std::string_view kCloudStagingDirName = ".cloud-staging";
inline constexpr std::string_view kCloudDownloadsDirName = ".cloud-downloads";
inline constexpr std::string_view kLegacyCloudDirName = ".cloud";
inline constexpr std::string_view kCloudArchiveExtension = ".trvbk";
inline constexpr std::string_view kCloudMetadataSuffix = ".metadata.json";
inline constexpr std::string_view kCloudArchiveTempPrefix = ".torvelin-cloud-archive-";
inline constexpr std::string_view kCloudLocation = "cloud";

// The largest encrypted archive one upload may carry, inclusive (5 GiB).
inline constexpr std::int64_t kCloudSingleUploadLimit = 5368709120;
// How often the download watcher looks at the output file.
inline constexpr base::Duration kCloudDownloadWatchInterval = std::chrono::milliseconds(50);
// Status, list and delete calls.
inline constexpr base::Duration kCloudPluginCallTimeout = std::chrono::seconds(35);
// The most a plug-in reply may hold: a list of 1,000 backups at 4 KiB a record. A longer reply
// fails the call.
inline constexpr size_t kCloudReplyLimit = size_t{4} << 20;
// The longest backup identifier the plug-in is handed.
inline constexpr size_t kMaxCloudBackupIDBytes = 255;

// 1800 s for a size of 0 or less; else 600 s and one second per started 512 KiB block, at least
// 1800 s; 14400 s from 13800 blocks on.
base::Duration CloudTransferTimeout(std::int64_t size);

// An identifier the plug-in may be handed as an argument and that may name a file: not empty,
// not beginning with '-', no '/', NUL or other control character (nor DEL), "." and ".."
// refused, at most 255 bytes (the longest file name). Error: "invalid cloud backup id <id>", the
// id in double quotes with its special characters escaped.
[[nodiscard]] base::Error ValidateCloudBackupID(std::string_view id);

// One JSON BackupInfo (unknown members ignored, names matched without regard to case, nothing
// after it) whose id passes ValidateCloudBackupID; location and encrypted are the caller's.
base::Result<BackupInfo> DecodeCloudBackupInfo(std::string_view reply);
// A JSON array of them, in the plug-in's order, each marked location "cloud" and encrypted.
base::Result<std::vector<BackupInfo>> DecodeCloudBackupList(std::string_view reply);

// Writes info as the upload's metadata file <dir>/<id>.metadata.json (0600, dir created 0700)
// and gives its path.
base::Result<std::string> WriteCloudBackupMetadata(const std::string& dir, const BackupInfo& info);

// The encryptedBytes the listing gives for id (0: unknown, also for no match). Errors:
// "cloud backup download: duplicate backup id <id>" (quoted), "cloud backup download: invalid
// encrypted size <n>", above max the single-upload limit error.
base::Result<std::int64_t> CloudBackupDownloadPreflightSize(
    const std::vector<BackupInfo>& list, const std::string& id,
    std::int64_t max = kCloudSingleUploadLimit);

// The identity and type of the download file, taken from the open file before the plug-in runs.
struct CloudDownloadGuard {
  bool Valid = false;
  dev_t Dev = 0;
  ino_t Ino = 0;
  mode_t Mode = 0;
};

// The file's current size when it is still the guarded regular file (not followed through a
// link) and at most max bytes. Errors: "cloud backup download: invalid retained file guard",
// "cloud backup download: inspect output: <cause>", "cloud backup download: output changed identity
// or type", the single-upload limit error.
base::Result<std::int64_t> InspectCloudBackupDownload(const std::string& path,
                                                      const CloudDownloadGuard& guard,
                                                      std::int64_t max);

// The download watcher: a task that inspects the file at once and then every interval (0 or
// less: 50 ms) until done ends. At the first violation it puts the error into Outcome (room for
// one), runs on_violation (may be empty) and stops. Outcome is closed when the task stops.
// Destruction waits for the task; the caller ends done first.
class CloudDownloadMonitor {
 public:
  CloudDownloadMonitor(std::string path, CloudDownloadGuard guard, std::int64_t max,
                       base::Duration interval, std::function<void()> on_violation,
                       base::Context done);
  ~CloudDownloadMonitor();
  CloudDownloadMonitor(const CloudDownloadMonitor&) = delete;
  CloudDownloadMonitor& operator=(const CloudDownloadMonitor&) = delete;

  base::Chan<base::Error>& Outcome() { return outcome_; }
  // The violation, or none once the task has stopped without one. Call after done has ended.
  base::Error Wait();

 private:
  base::Chan<base::Error> outcome_;
  std::thread task_;
};

// In this order: an empty output, an output above max, then the preflight and the reported
// sizes (negative, above max, or positive and not the actual size). 0 is unknown.
[[nodiscard]] base::Error ValidateCloudBackupDownloadSizes(std::int64_t actual,
                                                           std::int64_t expected,
                                                           std::int64_t reported, std::int64_t max);

// Creates the downloads folder (0700, with parents) and checks it is a real directory.
[[nodiscard]] base::Error EnsureCloudDownloadsRoot(const std::string& path);

struct CloudSweepResult {
  int Removed = 0;
  base::Error Err;
};

// Removes every entry of the downloads folder (a missing folder: nothing), in byte order of the
// full paths, each with everything below it and checked gone; the first failure stops it.
CloudSweepResult SweepCloudDownloadsDir(const std::string& path);

// Removes each path with everything below it (links removed, not followed), in order; a missing
// path counts as removed; a failure does not stop the walk ("sweep cloud staging: remove <path>:
// <cause>", the first failure).
CloudSweepResult RemoveCloudStaging(const std::vector<std::string>& paths);

}  // namespace torvelin::nativemanager
