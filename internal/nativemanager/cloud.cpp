/*
 * Holds the local side of cloud backups: transfer timeouts, decoding of service replies, a
 * metadata file per backup, limits on downloads and cleanup of staging directories. For a
 * download, the preflight takes the expected size from the list, CloudDownloadMonitor re-inspects
 * the growing file on its own thread, and the final check compares the file with the sizes that
 * were announced. Backup IDs from replies are validated before they are returned or become part of
 * a file name. A size of 0 stands for unknown throughout.
 */
#include "internal/nativemanager/cloud.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/nativemanager/manager.h"
#include "internal/nativemanager/manager_internal.h"
#include "internal/platform/node.h"

namespace torvelin::nativemanager {

namespace {

constexpr std::int64_t kTransferBlockBytes = 524288;
// Chosen to meet the ceiling in CloudTransferTimeout: 600 + 13800 = 14400 seconds, so the timeout
// has no jump where the cap takes over.
constexpr std::int64_t kTransferMaxBlocks = 13800;

const base::Error ErrInvalidGuard =
    base::NewError("cloud backup download: invalid retained file guard");
const base::Error ErrOutputChanged =
    base::NewError("cloud backup download: output changed identity or type");

// Wraps ErrCloudSingleUploadLimit, so the various size checks report one common error with their
// own label and numbers.
base::Error SizeLimit(std::string_view what, std::int64_t size, std::int64_t max) {
  return base::Errorf("{}: {} is {} bytes; maximum is {} bytes", base::W(ErrCloudSingleUploadLimit),
                      what, size, max);
}

}  // namespace

// Allows 600 seconds plus one per started block, held between 1800 and 14400. A 1 GiB transfer has
// 2048 blocks and gets 2648 seconds. Up to 1200 blocks, or 600 MiB, the lower bound applies, as it
// does for an unknown or negative size.
base::Duration CloudTransferTimeout(std::int64_t size) {
  using std::chrono::seconds;
  if (size <= 0) return seconds(1800);
  // Rounds up by testing the remainder, because adding a block size before dividing could overflow
  // for very large sizes.
  const std::int64_t blocks = size / kTransferBlockBytes + (size % kTransferBlockBytes != 0);
  if (blocks >= kTransferMaxBlocks) return seconds(14400);
  return seconds(std::max<std::int64_t>(600 + blocks, 1800));
}

// The ID becomes a file name in WriteCloudBackupMetadata, so slashes, "." and ".." must not get
// through. A leading dash is refused too, since command-line tools take it for an option.
base::Error ValidateCloudBackupID(std::string_view id) {
  bool ok = !id.empty() && id.size() <= kMaxCloudBackupIDBytes && id.front() != '-' && id != "." &&
            id != "..";
  for (char c : id) {
    // Where char is signed, bytes from 0x80 up are negative and would compare below 0x20. The cast
    // keeps UTF-8 IDs from being refused as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) ok = false;
  }
  if (ok) return {};
  return base::Errorf("invalid cloud backup id {}", base::Quote(id));
}

base::Result<BackupInfo> DecodeCloudBackupInfo(std::string_view reply) {
  BackupInfo info;
  TV_TRY(base::DecodeJson(reply, &info));
  TV_TRY(ValidateCloudBackupID(info.ID));
  return info;
}

base::Result<std::vector<BackupInfo>> DecodeCloudBackupList(std::string_view reply) {
  std::vector<BackupInfo> list;
  TV_TRY(base::DecodeJson(reply, &list));
  for (BackupInfo& b : list) {
    // One bad ID fails the whole list, so callers do not receive a partly checked result.
    TV_TRY(ValidateCloudBackupID(b.ID));
    // Location and encryption are set here, overriding whatever the reply claimed.
    b.Location = std::string(kCloudLocation);
    b.Encrypted = true;
  }
  return list;
}

base::Result<std::string> WriteCloudBackupMetadata(const std::string& dir, const BackupInfo& info) {
  TV_TRY(base::MkdirAll(dir, 0700));
  // Has to run before the ID is joined into the path below.
  TV_TRY(ValidateCloudBackupID(info.ID));
  const std::string path = base::filepath::Join({dir, info.ID + std::string(kCloudMetadataSuffix)});
  base::JsonWriteOptions options;
  options.Indent = true;
  TV_ASSIGN_OR_RETURN(std::string text, base::EncodeJson(info, options));
  text += "\n";
  // O_NOFOLLOW makes the open fail if the last path component is a link, so O_TRUNC cannot empty a
  // file elsewhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
  // write may accept fewer bytes than asked, so the loop advances by what was taken and simply
  // retries after an interrupting signal.
  for (size_t off = 0; off < text.size();) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(base::PathError("write", path, e));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write no earlier than close, so its result counts as well.
  if (::close(fd) != 0) return std::unexpected(base::PathError("close", path, errno));
  return path;
}

base::Result<std::int64_t> CloudBackupDownloadPreflightSize(const std::vector<BackupInfo>& list,
                                                            const std::string& id,
                                                            std::int64_t max) {
  const BackupInfo* found = nullptr;
  for (const BackupInfo& b : list) {
    if (b.ID != id) continue;
    // Two entries with one ID could carry different sizes, so the download is refused instead of
    // picking one.
    if (found != nullptr) {
      return std::unexpected(
          base::Errorf("cloud backup download: duplicate backup id {}", base::Quote(id)));
    }
    found = &b;
  }
  // An ID that is not listed gives 0, which ValidateCloudBackupDownloadSizes later treats as no
  // size to compare.
  const std::int64_t size = found != nullptr ? found->EncryptedBytes : 0;
  if (size < 0) {
    return std::unexpected(base::Errorf("cloud backup download: invalid encrypted size {}", size));
  }
  if (size > max) return std::unexpected(SizeLimit("encrypted backup", size, max));
  return size;
}

base::Result<std::int64_t> InspectCloudBackupDownload(const std::string& path,
                                                      const CloudDownloadGuard& guard,
                                                      std::int64_t max) {
  // The guard holds the device, inode and mode noted for the output file earlier. Without a valid
  // guard for a regular file there is nothing to compare with.
  if (!guard.Valid || !S_ISREG(guard.Mode) || max <= 0) return std::unexpected(ErrInvalidGuard);
  struct stat st{};
  // Looks at the path itself, so a link put in place of the file fails the regular-file test
  // below. A vanished file also counts as changed output.
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int e = errno;
    if (e == ENOENT) return std::unexpected(ErrOutputChanged);
    return std::unexpected(
        base::Errorf("cloud backup download: inspect output: {}", base::W(base::SysError(e))));
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != guard.Dev || st.st_ino != guard.Ino) {
    return std::unexpected(ErrOutputChanged);
  }
  if (st.st_size > max) {
    return std::unexpected(SizeLimit("downloaded encrypted backup", st.st_size, max));
  }
  return static_cast<std::int64_t>(st.st_size);
}

CloudDownloadMonitor::CloudDownloadMonitor(std::string path, CloudDownloadGuard guard,
                                           std::int64_t max, base::Duration interval,
                                           std::function<void()> on_violation, base::Context done)
    : outcome_(1) {
  if (interval <= base::Duration::zero()) interval = kCloudDownloadWatchInterval;
  task_ = std::thread([this, path = std::move(path), guard, max, interval,
                       on_violation = std::move(on_violation), done = std::move(done)] {
    base::Chan<base::Error> out = outcome_;
    // The error is sent before on_violation runs, so Wait can report the cause even if the
    // callback stops the download. One slot in the channel is enough, since the thread stops after
    // its first violation.
    auto violated = [&]() {
      auto size = InspectCloudBackupDownload(path, guard, max);
      if (size) return false;
      (void)out.TrySend(size.error());
      if (on_violation) on_violation();
      return true;
    };
    // The first inspection comes before the first tick, so a bad output file is noticed without
    // waiting an interval.
    if (!violated()) {
      base::Ticker ticker(base::RealClock(), interval);
      while (ticker.Wait(done)) {
        if (violated()) break;
      }
      ticker.Stop();
    }
    // Reached on both paths. Closing without a value is what lets Wait return an empty error.
    out.Close();
  });
}

CloudDownloadMonitor::~CloudDownloadMonitor() {
  // Joins without telling the thread to stop, so the done context must have ended or a violation
  // been found, or destruction blocks. The same holds for Wait.
  if (task_.joinable()) task_.join();
}

// Takes the one error out of the channel, so its result should be kept: a second call has no error
// left to receive.
base::Error CloudDownloadMonitor::Wait() {
  auto got = outcome_.Recv(base::Background());
  if (task_.joinable()) task_.join();
  return got ? *got : base::Error();
}

// Sizes of 0 are skipped as unknown, but a known size must match exactly. With a file of 1000
// bytes, expected 0 and reported 1000 pass, while reported 999 is a mismatch.
base::Error ValidateCloudBackupDownloadSizes(std::int64_t actual, std::int64_t expected,
                                             std::int64_t reported, std::int64_t max) {
  if (actual <= 0) return base::NewError("cloud backup download: encrypted output is empty");
  if (actual > max) return SizeLimit("downloaded encrypted backup", actual, max);
  const std::pair<std::string_view, std::int64_t> sizes[] = {{"preflight", expected},
                                                             {"reported", reported}};
  for (const auto& [name, value] : sizes) {
    if (value < 0) {
      return base::Errorf("cloud backup download: invalid {} encrypted size {}", name, value);
    }
    if (value > max) return SizeLimit(fmt::format("{} encrypted backup", name), value, max);
    if (value > 0 && value != actual) {
      return base::Errorf("cloud backup download: {} encrypted size mismatch: metadata={} file={}",
                          name, value, actual);
    }
  }
  return {};
}

base::Error EnsureCloudDownloadsRoot(const std::string& path) {
  if (base::Error err = base::MkdirAll(path, 0700)) {
    return base::Errorf("cloud download: create staging root: {}", base::W(err));
  }
  // Lstat comes before chmod because chmod follows links: a link at this path must be refused
  // before the mode of its target is touched.
  auto info = platform::Lstat(path);
  if (!info) return base::Errorf("cloud download: inspect staging root: {}", base::W(info.error()));
  if (!info->IsDir()) return base::NewError("cloud download: staging root is not a real directory");
  // Needed for a directory that was already there, whose mode may be wider.
  if (::chmod(path.c_str(), 0700) != 0) {
    return base::Errorf("cloud download: secure staging root: {}", base::W(base::SysError(errno)));
  }
  return {};
}

CloudSweepResult SweepCloudDownloadsDir(const std::string& path) {
  CloudSweepResult r;
  auto info = platform::Lstat(path);
  if (!info) {
    // A root that does not exist means nothing to clean, so the result has no error and a count of
    // 0.
    if (!base::Is(info.error(), base::ErrNotExist)) {
      r.Err = base::Errorf("cloud download cleanup: inspect root: {}", base::W(info.error()));
    }
    return r;
  }
  if (!info->IsDir()) {
    r.Err = base::NewError("cloud download cleanup: root is not a real directory");
    return r;
  }
  // Names are collected before removal starts, because deleting entries during iteration leaves it
  // unspecified what the iterator still sees.
  std::vector<std::string> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path().string());
  }
  if (ec) {
    r.Err = base::Errorf("cloud download cleanup: enumerate: {}", ec.message());
    return r;
  }
  // Sorting fixes the order, so when a failure stops the sweep, Removed and the reported name do
  // not depend on directory order.
  std::sort(entries.begin(), entries.end());
  for (const std::string& entry : entries) {
    const std::string name = base::filepath::Base(entry);
    if (base::Error err = RemoveTree(entry)) {
      r.Err = base::Errorf("cloud download cleanup: remove {}: {}", name, base::W(err));
      return r;
    }
    auto after = platform::Lstat(entry);
    // An entry counts as removed just when a second look says it no longer exists. Another lookup
    // error leaves that open and stops the sweep.
    if (after || !base::Is(after.error(), base::ErrNotExist)) {
      base::Error cause = after ? base::NewError("path still exists") : after.error();
      r.Err =
          base::Errorf("cloud download cleanup: verify removal of {}: {}", name, base::W(cause));
      return r;
    }
    ++r.Removed;
  }
  return r;
}

// Unlike the directory sweep, this goes on past a failure: it keeps the first error and still
// tries the remaining paths, so Removed can be above 0 with Err set.
CloudSweepResult RemoveCloudStaging(const std::vector<std::string>& paths) {
  CloudSweepResult r;
  for (const std::string& p : paths) {
    if (base::Error err = RemoveTree(p)) {
      if (!r.Err) {
        r.Err = base::Errorf("sweep cloud staging: remove {}: {}", base::filepath::Base(p),
                             base::W(err));
      }
      continue;
    }
    ++r.Removed;
  }
  return r;
}

}  // namespace torvelin::nativemanager
