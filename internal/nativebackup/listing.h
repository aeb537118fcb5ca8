#pragma once
// The snapshots of a backups directory as a quick, unauthenticated overview: each snapshot
// directory's kind is told by its name, and its facts come from a lenient reading of its
// manifest. Nothing here verifies anything; whatever must trust a snapshot verifies it.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"

namespace torvelin::nativebackup {

inline constexpr std::string_view kSnapshotKindPreSync = "pre-sync";
inline constexpr std::string_view kSnapshotKindPreRestore = "pre-restore";
inline constexpr std::string_view kSnapshotKindManual = "manual";
inline constexpr std::string_view kSnapshotKindScheduled = "scheduled";

// One backup as the system reports it. The listing fills id through location; the cloud members
// belong to cloud backups.
struct BackupInfo {
  std::string ID;
  std::string Path;
  std::string Kind;
  base::Time CreatedAt;
  std::vector<std::string> Agents;
  std::int64_t TotalBytes = 0;
  int FileCount = 0;
  std::string Location;  // "local" or "cloud"
  bool Encrypted = false;
  std::string Algorithm;
  std::int64_t EncryptedBytes = 0;
  std::string CipherSHA256;
  std::string PlainSHA256;
  std::string OriginDeviceID;
  std::string OriginDeviceName;
  base::Time UploadedAt;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    return std::tuple{Field("id", &BackupInfo::ID),
                      Field("path", &BackupInfo::Path),
                      Field("kind", &BackupInfo::Kind),
                      Field("createdAt", &BackupInfo::CreatedAt),
                      Field("agents", &BackupInfo::Agents, kOmitEmpty),
                      Field("totalBytes", &BackupInfo::TotalBytes),
                      Field("fileCount", &BackupInfo::FileCount),
                      Field("location", &BackupInfo::Location, kOmitEmpty),
                      Field("encrypted", &BackupInfo::Encrypted, kOmitEmpty),
                      Field("algorithm", &BackupInfo::Algorithm, kOmitEmpty),
                      Field("encryptedBytes", &BackupInfo::EncryptedBytes, kOmitEmpty),
                      Field("cipherSha256", &BackupInfo::CipherSHA256, kOmitEmpty),
                      Field("plainSha256", &BackupInfo::PlainSHA256, kOmitEmpty),
                      Field("originDeviceId", &BackupInfo::OriginDeviceID, kOmitEmpty),
                      Field("originDeviceName", &BackupInfo::OriginDeviceName, kOmitEmpty),
                      Field("uploadedAt", &BackupInfo::UploadedAt, base::kOmitZero)};
  }
};

// The kind a snapshot name begins with ("pre-sync-", "pre-restore-", "manual-", "scheduled-",
// exact case), and whether it has one.
std::pair<std::string, bool> SnapshotKindFromID(std::string_view name);

// The snapshots of backups_dir, newest first (equal instants: greater name first). A missing
// directory is an empty list. Only real directories with a kind are listed; one whose manifest
// cannot be read (missing, damaged, over the size ceiling, counts that overflow) is listed with
// its directory's modification time, no agents and zero counts.
base::Result<std::vector<BackupInfo>> List(const std::string& backups_dir);

}  // namespace torvelin::nativebackup
