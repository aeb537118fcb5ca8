// The manager's side of cloud backups: the snapshot staged for an upload, the legacy key's
// migration, and the sweeps of the staging and downloads folders.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/base/paths.h"
#include "internal/nativebackup/cloud_keyring.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativemanager/cloud.h"
#include "internal/nativemanager/manager.h"
#include "internal/nativemanager/manager_internal.h"
#include "internal/nativeroots/roots.h"
#include "internal/platform/node.h"

namespace torvelin::nativemanager {

namespace {

// The size test comes first because size_t subtraction would wrap for a name shorter than the
// suffix.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string Manager::CloudStagingDir() const {
  return base::filepath::Join({backups_root_, std::string(kCloudStagingDirName)});
}

std::string Manager::CloudDownloadsDir() const {
  return base::filepath::Join({backups_root_, std::string(kCloudDownloadsDirName)});
}

std::string Manager::LegacyCloudKeyPath() const {
  return base::filepath::Join({backups_root_, std::string(kLegacyCloudDirName),
                               std::string(nativebackup::kLegacyCloudKeyFileName)});
}

// A keyring path that cannot be found ends the call before the legacy key is touched.
base::Error Manager::MigrateLegacyCloudKey() {
  TV_ASSIGN_OR_RETURN_ERR(std::string keyring, CloudKeyPath());
  return nativebackup::MigrateLegacyCloudBackupKey(LegacyCloudKeyPath(), keyring, *clock_);
}

// Runs under the background context, so a caller that must be able to cancel the snapshot uses
// CreateCloudStagingContext instead.
base::Result<BackupInfo> Manager::CreateCloudStaging(std::string_view kind,
                                                     const std::vector<std::string>& agents) {
  return CreateCloudStagingContext(base::Background(), kind, agents);
}

// Holds op_mu_ to the end, but mu_ only for choosing roots, sweeping and allocating, so the long
// snapshot does not keep other users of mu_ waiting. The folder it returns stays on disk; a later
// sweep with keep 0 reclaims it.
base::Result<BackupInfo> Manager::CreateCloudStagingContext(
    const base::Context& ctx, std::string_view kind, const std::vector<std::string>& agents) {
  base::MutexLock op(op_mu_);
  std::vector<AgentRoots> selected;
  std::string id;
  std::string dest;
  {
    base::MutexLock lock(mu_);
    TV_ASSIGN_OR_RETURN(selected, SelectAgentRoots(agent_roots_(), agents));
    TV_ASSIGN_OR_RETURN(std::string prefix, BackupPrefixForKind(kind));
    // The sweep has to run before the allocation: with keep 0 it takes every staged snapshot
    // folder, the new one included if it already existed. A failed sweep stops the call, so
    // leftovers do not pile up behind new uploads.
    CloudSweepResult reclaimed = SweepCloudStagingLocked(0);
    if (reclaimed.Err) {
      return std::unexpected(base::Errorf(
          "cloud staging cleanup must complete before allocation: {}", base::W(reclaimed.Err)));
    }
    TV_ASSIGN_OR_RETURN(auto allocated, AllocateBackupDestinationIn(CloudStagingDir(), prefix,
                                                                    selected, clock_->Now().UTC()));
    id = std::move(allocated.first);
    dest = std::move(allocated.second);
  }
  // The exclusions shape what the snapshot copies; the returned record is still built from the
  // selected roots.
  const std::vector<AgentRoots> effective =
      nativeroots::WithNativeBackupContentExclusions(selected);
  // Gathering the three fallible steps in one lambda gives them a single cleanup path below. The
  // order matters: the schema version is set before signing, and signing comes before writing, so
  // the manifest on disk carries both.
  auto signed_manifest = [&]() -> base::Result<Manifest> {
    TV_ASSIGN_OR_RETURN(Manifest m, nativebackup::SnapshotContext(ctx, effective, dest, false));
    m.SchemaVersion = nativebackup::kManifestSchemaVersion;
    TV_TRY(nativebackup::SignManifestWithKeyPath(m, ManifestKeyPath()));
    TV_TRY(nativebackup::WriteManifest(dest, m));
    return m;
  }();
  // A half-made folder is removed and the first error is what the caller sees; the removal's own
  // result is dropped.
  if (!signed_manifest) {
    (void)RemoveTree(dest);
    return std::unexpected(signed_manifest.error());
  }
  BackupInfo b = NewSnapshotInfo(id, dest, kind, *signed_manifest, selected, kCloudLocation);
  // Nothing is encrypted in this method. The flag describes the cloud backup, while dest holds the
  // plain snapshot.
  b.Encrypted = true;
  return b;
}

// Picks what a sweep removes without removing it. Folders whose names parse as snapshot ids are
// ranked by age and the newest keep of them are spared; archives, metadata files and archive
// temporaries go whatever keep says. Other entries are left alone, and a missing folder gives an
// empty list.
base::Result<std::vector<std::string>> Manager::CloudStagingVictimsLocked(int keep) {
  // Without the clamp, a keep of -1 would turn into a huge size_t below and spare every staged
  // folder.
  keep = std::max(keep, 0);
  const std::string staging = CloudStagingDir();
  struct Staged {
    std::string Name;
    base::Time ModTime;
  };
  std::vector<Staged> staged;
  std::vector<std::string> victims;
  std::error_code ec;
  std::filesystem::directory_iterator it(staging, ec);
  if (ec == std::errc::no_such_file_or_directory) return victims;
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Lstat does not follow links, so a link to a folder is no plain_dir and is judged by its name
    // like a file.
    auto info = platform::Lstat(it->path().string());
    const bool plain_dir = info && info->IsDir();
    if (plain_dir) {
      if (nativebackup::SnapshotKindFromID(name).second) {
        staged.push_back(Staged{name, info->ModTime()});
      }
      continue;
    }
    if (EndsWith(name, kCloudArchiveExtension) || EndsWith(name, kCloudMetadataSuffix) ||
        name.starts_with(kCloudArchiveTempPrefix)) {
      victims.push_back(base::filepath::Join({staging, name}));
    }
  }
  // An error in the middle of the listing lands here too, so a partial list is never returned as
  // if it were whole.
  if (ec) {
    return std::unexpected(base::Errorf("sweep cloud staging: read {}: {}", staging,
                                        base::W(base::NewError(ec.message()))));
  }
  // Newest first; equal times fall back to the name, descending, so the choice does not depend on
  // directory order.
  std::sort(staged.begin(), staged.end(), [](const Staged& a, const Staged& b) {
    if (!a.ModTime.Equal(b.ModTime)) return b.ModTime.Before(a.ModTime);
    return b.Name < a.Name;
  });
  // With keep 1 and three staged folders, indexes 1 and 2 are added, which are the two older ones.
  for (size_t i = static_cast<size_t>(keep); i < staged.size(); ++i) {
    victims.push_back(base::filepath::Join({staging, staged[i].Name}));
  }
  std::sort(victims.begin(), victims.end());
  return victims;
}

// A removal function set in ops_ takes the place of the real one. If the listing fails, nothing is
// removed.
CloudSweepResult Manager::SweepCloudStagingLocked(int keep) {
  auto victims = CloudStagingVictimsLocked(keep);
  if (!victims) return CloudSweepResult{0, victims.error()};
  return ops_.RemoveCloudStaging ? ops_.RemoveCloudStaging(*victims) : RemoveCloudStaging(*victims);
}

// Takes cloud_mu_, then op_mu_, then mu_. The last two cover the listing only and are released
// before the removal, which runs under cloud_mu_ alone.
void Manager::SweepCloudStaging(base::Logger* logger) {
  base::MutexLock cloud(cloud_mu_);
  base::Result<std::vector<std::string>> victims;
  {
    base::MutexLock op(op_mu_);
    base::MutexLock lock(mu_);
    victims = CloudStagingVictimsLocked(0);
  }
  if (!victims) {
    if (logger != nullptr) {
      logger->Warn("cloud-staging sweep: enumerate failed", {{"err", victims.error()}});
    }
    return;
  }
  if (victims->empty()) return;
  if (logger != nullptr) {
    logger->Info("cloud-staging sweep: reclaiming orphaned staged backups",
                 {{"count", static_cast<int64_t>(victims->size())}, {"keep", 0}});
  }
  CloudSweepResult r =
      ops_.RemoveCloudStaging ? ops_.RemoveCloudStaging(*victims) : RemoveCloudStaging(*victims);
  if (logger == nullptr) return;
  // Removal goes on past a failure, so an error and a count above zero can come together.
  if (r.Err) {
    logger->Warn("cloud-staging sweep: some removals failed",
                 {{"err", r.Err}, {"removed", r.Removed}});
  } else {
    logger->Info("cloud-staging sweep: reclaimed orphaned staged backups",
                 {{"removed", r.Removed}});
  }
}

CloudSweepResult Manager::SweepCloudDownloadsLocked() {
  return SweepCloudDownloadsDir(CloudDownloadsDir());
}

// Logs nothing when the folder was already empty, so a routine sweep stays quiet.
void Manager::SweepCloudDownloads(base::Logger* logger) {
  base::MutexLock cloud(cloud_mu_);
  CloudSweepResult r = SweepCloudDownloadsLocked();
  if (logger == nullptr) return;
  if (r.Err) {
    logger->Warn("cloud-download sweep: cleanup failed", {{"err", r.Err}, {"removed", r.Removed}});
  } else if (r.Removed > 0) {
    logger->Info("cloud-download sweep: reclaimed orphaned restore data", {{"removed", r.Removed}});
  }
}

}  // namespace torvelin::nativemanager
