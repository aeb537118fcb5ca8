// Creation, deletion and retention of local snapshots, and the removal of incomplete pre-sync
// snapshots.

#include <filesystem>
#include <set>
#include <system_error>

#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/nativebackup/verify.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/nativemanager/manager.h"
#include "internal/nativemanager/manager_internal.h"
#include "internal/nativeroots/roots.h"
#include "internal/platform/node.h"

namespace torvelin::nativemanager {

namespace {

// A new snapshot is first given a destination, then copied by the engine, and only after that are
// the safety record and the retention limits brought up to date. Create, Delete and SaveRetention
// hold op_mu_ from start to end and take mu_ after it; Create lets mu_ go during the copy and
// Delete during the removal. Stored retention counts pass through LimitOf before they limit
// anything, and pruning walks the listing from its newest entry. The cleanup of incomplete
// snapshots works from the folders on disk instead, because such folders have no usable manifest
// to describe them.
struct RetentionFile {
  std::optional<std::map<std::string, int>> PerAgent;

  static constexpr auto Fields() {
    return std::tuple{base::Field("perAgent", &RetentionFile::PerAgent)};
  }
};

// A missing agent and a count of 0 or less both give the default, so a stored 0 does not mean
// "keep none". With {a: 5, b: 0}, a gets 5, while b and an unlisted c get kDefaultRetention.
int LimitOf(const std::map<std::string, int>& counts, const std::string& agent) {
  auto it = counts.find(agent);
  return it != counts.end() && it->second > 0 ? it->second : kDefaultRetention;
}

// Whether a pre-sync snapshot directory is one a crash left before its manifest was written: the
// manifest is missing, or is a regular file whose bytes do not parse as a manifest. Anything
// else that keeps its strict read from succeeding (a read error, no free descriptors, a second
// link on manifest.json) says nothing about completeness: such a snapshot is kept.
bool ManifestMissingOrUnparseable(const std::string& dir) {
  const std::string path = base::filepath::Join({dir, nativebackup::kManifestFileName});
  auto info = platform::Lstat(path);
  // Only a proven absence counts as missing. Any other Lstat error returns false, which keeps the
  // snapshot.
  if (!info) return base::Is(info.error(), base::ErrNotExist);
  // A link, a directory or an oversized file in the manifest's place is not something this check
  // can judge, so the snapshot is kept and the file is not read.
  if (!info->IsRegular() || info->Size > nativebackup::kMaxManifestBytes) return false;
  auto data = base::ReadFile(path);
  if (!data) return false;
  auto m = nativebackup::ParseManifestStrict(*data);
  if (!m) return true;
  // A manifest that parses but fails the structure check is treated like one that does not parse:
  // the snapshot counts as incomplete.
  return !nativebackup::ValidateManifestStructure(*m).has_value();
}

}  // namespace

// Builds the listing record from a manifest in memory, without reading the snapshot. Sizes and
// counts are summed over every agent's section, so a file recorded under two agents counts twice.
// An empty kind is recorded as manual.
BackupInfo NewSnapshotInfo(const std::string& id, const std::string& dest, std::string_view kind,
                           const Manifest& manifest, const std::vector<AgentRoots>& selected,
                           std::string_view location) {
  BackupInfo b;
  b.ID = id;
  b.Path = dest;
  b.Kind = kind.empty() ? std::string(nativebackup::kSnapshotKindManual) : std::string(kind);
  b.CreatedAt = manifest.CreatedAt;
  b.Agents = AgentNames(selected);
  for (const auto& a : manifest.Agents) {
    for (const auto& f : a.Roots) {
      b.TotalBytes += f.Bytes;
      ++b.FileCount;
    }
  }
  b.Location = std::string(location);
  return b;
}

// A path that is already gone is a success, so callers may repeat a removal. A link is removed
// itself and its target is left alone, as remove_all does.
base::Error RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Errorf("remove {}: {}", path, ec.message());
  }
  return {};
}

// A missing file and a file without perAgent both give an empty map, which LimitOf turns into
// defaults. A file that exists but cannot be read or decoded is an error, so damaged settings do
// not silently become default limits and prune by them.
base::Result<std::map<std::string, int>> LoadNativeBackupRetention(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return std::map<std::string, int>{};
    return std::unexpected(data.error());
  }
  RetentionFile file;
  TV_TRY(base::DecodeJson(*data, &file));
  return file.PerAgent ? std::move(*file.PerAgent) : std::map<std::string, int>{};
}

base::Error WriteNativeBackupRetention(const std::string& path,
                                       const std::map<std::string, int>& counts) {
  base::JsonWriteOptions options;
  options.Indent = true;
  TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(RetentionConfig{counts}, options));
  return WriteStateFile(path, text + "\n");
}

base::Result<CreateResult> Manager::Create(std::string_view kind,
                                           const std::vector<std::string>& agents) {
  return CreateContext(base::Background(), kind, agents);
}

base::Result<CreateResult> Manager::CreateContext(const base::Context& ctx, std::string_view kind,
                                                  const std::vector<std::string>& agents) {
  // Held until the method returns. The new folder has no manifest while it is being filled, and
  // the cleanup of incomplete snapshots, which runs under this same mutex, would otherwise take it
  // for the remains of a crash.
  base::MutexLock op(op_mu_);
  std::vector<AgentRoots> selected;
  std::string id;
  std::string dest;
  {
    // mu_ covers only the choice of roots and the allocation. It is released before the copy so
    // that methods needing mu_ alone, such as LoadRetention, do not wait for a whole backup.
    base::MutexLock lock(mu_);
    TV_ASSIGN_OR_RETURN(selected, SelectAgentRoots(agent_roots_(), agents));
    TV_ASSIGN_OR_RETURN(std::string prefix, BackupPrefixForKind(kind));
    TV_ASSIGN_OR_RETURN(auto allocated, AllocateBackupDestinationIn(backups_root_, prefix, selected,
                                                                    clock_->Now().UTC()));
    id = std::move(allocated.first);
    dest = std::move(allocated.second);
  }
  // The exclusions shape what is copied. The safety record and the returned information still use
  // the selected roots without them.
  const std::vector<AgentRoots> effective =
      nativeroots::WithNativeBackupContentExclusions(selected);
  auto manifest = nativebackup::SnapshotContextAuthenticated(ctx, effective, dest);
  // The partial folder is removed as far as possible and the engine's error is returned whatever
  // the removal gives, since that error is the cause the caller needs.
  if (!manifest) {
    (void)RemoveTree(dest);
    return std::unexpected(manifest.error());
  }
  base::MutexLock lock(mu_);
  if (kind == nativebackup::kSnapshotKindManual || kind == nativebackup::kSnapshotKindScheduled ||
      kind == nativebackup::kSnapshotKindPreSync) {
    (void)RecordSuccessfulSafetyBackup(selected, id, *manifest);
  }
  CreateResult out;
  if (kind.empty() || kind == nativebackup::kSnapshotKindManual ||
      kind == nativebackup::kSnapshotKindScheduled) {
    // The snapshot stands whatever retention says: a failure here is reported beside it, so a
    // schedule counts the run instead of taking another snapshot at every retry.
    auto counts = LoadNativeBackupRetention(RetentionPath());
    out.RetentionErr = counts ? PruneRetainedHistoryLocked(*counts) : counts.error();
    if (out.RetentionErr && logger_ != nullptr) {
      logger_->Warn("native backup retention failed; snapshot kept",
                    {{"backup", id}, {"err", out.RetentionErr}});
    }
  }
  TV_ASSIGN_OR_RETURN(std::vector<BackupInfo> all, nativebackup::List(backups_root_));
  for (BackupInfo& b : all) {
    if (b.ID == id) {
      out.Backup = std::move(b);
      return out;
    }
  }
  // Reached when the listing does not hold the new identifier. The manifest from the copy is still
  // at hand, so the caller gets a full record all the same.
  out.Backup = NewSnapshotInfo(id, dest, kind, *manifest, selected, "local");
  return out;
}

base::Result<BackupInfo> Manager::Delete(std::string_view id_view) {
  const std::string id(id_view);
  // The identifier must have the form of a known snapshot kind before it is used to find a folder
  // to delete.
  if (!nativebackup::SnapshotKindFromID(id).second) {
    return std::unexpected(base::Errorf("invalid backup id {}", base::Quote(id)));
  }
  base::MutexLock op(op_mu_);
  std::string dir;
  BackupInfo info;
  {
    base::MutexLock lock(mu_);
    TV_ASSIGN_OR_RETURN(dir, ResolveBackupDir(backups_root_, id));
    // Read before the removal, because afterwards there is no manifest left to describe the
    // deleted snapshot to the caller.
    TV_ASSIGN_OR_RETURN(info, InfoForBackupLocked(id));
  }
  if (base::Error err = RemoveTree(dir)) {
    return std::unexpected(base::Errorf("delete backup {}: {}", base::Quote(id), base::W(err)));
  }
  base::MutexLock lock(mu_);
  // The safety record is cleared only after the folder was removed, so a failed removal returns
  // earlier and leaves the record as it was.
  TV_TRY(ClearSafetyBackupReferenceLocked(id));
  return info;
}

// The result has exactly the configured agents. With agents a and b and counts {a: 5, c: 9} it is
// a: 5 and b: the default; c is dropped, so SaveRetention does not write it back.
std::map<std::string, int> Manager::EffectiveRetention(const std::map<std::string, int>& counts) {
  std::map<std::string, int> out;
  for (const AgentRoots& r : agent_roots_()) out[r.Name] = LimitOf(counts, r.Name);
  return out;
}

base::Result<RetentionConfig> Manager::LoadRetention() {
  base::MutexLock lock(mu_);
  TV_ASSIGN_OR_RETURN(auto counts, LoadNativeBackupRetention(RetentionPath()));
  return RetentionConfig{EffectiveRetention(counts)};
}

base::Result<RetentionConfig> Manager::SaveRetention(const RetentionConfig& cfg) {
  base::MutexLock op(op_mu_);
  base::MutexLock lock(mu_);
  const std::map<std::string, int> counts = EffectiveRetention(cfg.PerAgent);
  // The limits are stored before pruning starts. If pruning then fails, its error is returned but
  // the new limits stay on disk and apply to the next prune.
  TV_TRY(WriteNativeBackupRetention(RetentionPath(), counts));
  TV_TRY(PruneRetainedHistoryLocked(counts));
  return RetentionConfig{counts};
}

// A snapshot stays while at least one of its agents is below its limit, and a kept one counts for
// all its agents. With limits a: 1 and b: 2 and the listing [a], [a,b], [a], [b], [b], newest
// first, the second is kept for b and brings a to 2, the third is removed, the fourth brings b to
// 2 and the fifth is removed. An agent can therefore end with more snapshots than its limit.
base::Error Manager::PruneRetainedHistoryLocked(const std::map<std::string, int>& counts) {
  std::map<std::string, int> limits;
  for (const AgentRoots& r : agent_roots_()) limits[r.Name] = LimitOf(counts, r.Name);
  TV_ASSIGN_OR_RETURN_ERR(std::vector<BackupInfo> all, nativebackup::List(backups_root_));
  std::map<std::string, int> kept;
  for (const BackupInfo& b : all) {
    // Other kinds, and snapshots that name no agent, are neither removed nor counted here.
    if ((b.Kind != nativebackup::kSnapshotKindManual &&
         b.Kind != nativebackup::kSnapshotKindScheduled) ||
        b.Agents.empty()) {
      continue;
    }
    bool keep = false;
    for (const std::string& a : b.Agents) {
      auto limit = limits.find(a);
      // An agent that is no longer configured has no entry in limits; its snapshots are held to
      // the default instead of being dropped at once.
      if (kept[a] < (limit != limits.end() ? limit->second : kDefaultRetention)) keep = true;
    }
    if (keep) {
      for (const std::string& a : b.Agents) ++kept[a];
      continue;
    }
    // The first failed removal ends the walk, and the older snapshots wait for the next prune.
    if (base::Error err = RemoveTree(b.Path)) {
      return base::Errorf("prune native backup {}: {}", b.ID, base::W(err));
    }
  }
  return {};
}

// Failures are collected and the walk goes on, so one stubborn folder does not keep the others
// from being reclaimed. The joined error matters to the safety pass, which takes no new snapshot
// for an agent while this returns one.
base::Error Manager::PruneIncompleteSnapshotsLocked(const SafetyState& state,
                                                    base::Logger* logger) {
  std::set<std::string> referenced;
  for (const auto& [agent, r] : state) {
    // A snapshot named by a safety record is left alone even if its manifest is unusable.
    // Validation of that record has to find the damage and drop the reference first.
    if (!r.BackupID.empty()) referenced.insert(r.BackupID);
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(backups_root_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    base::Error err = base::Errorf("enumerate {}: {}", backups_root_, ec.message());
    if (logger != nullptr) logger->Warn("native backup cleanup: enumerate failed", {{"err", err}});
    return err;
  }
  std::vector<base::Error> errs;
  int removed = 0;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    auto [kind, ok] = nativebackup::SnapshotKindFromID(name);
    // Snapshots of the jobs this manager runs one at a time (op_mu_ is held): a folder without
    // its manifest is what a crash of one left.
    if (!ok || referenced.contains(name) ||
        (kind != nativebackup::kSnapshotKindPreSync && kind != nativebackup::kSnapshotKindManual &&
         kind != nativebackup::kSnapshotKindScheduled)) {
      continue;
    }
    const std::string dir = entry.path().string();
    auto info = platform::Lstat(dir);
    // Lstat does not follow links, so a link or a plain file with a snapshot's name is skipped.
    if (!info || !info->IsDir()) continue;
    // A manifest that passes the strict read marks a finished snapshot. Only when that read fails
    // is the reason looked into, because most reasons call for keeping the folder.
    if (nativebackup::ReadSnapshotManifestContext(base::Background(), dir)) continue;
    if (!ManifestMissingOrUnparseable(dir)) {
      if (logger != nullptr) {
        logger->Warn("native backup cleanup: snapshot unreadable; kept", {{"backup", name}});
      }
      continue;
    }
    base::Error err =
        ops_.RemoveIncompletePreSync ? ops_.RemoveIncompletePreSync(dir) : RemoveTree(dir);
    if (err) {
      base::Error e =
          base::Errorf("remove incomplete {} snapshot {}: {}", kind, name, base::W(err));
      errs.push_back(e);
      if (logger != nullptr) {
        logger->Warn("native backup cleanup: partial snapshot removal failed",
                     {{"backup", name}, {"err", e}});
      }
      continue;
    }
    // Success is counted only once the folder is seen to be gone. The removal may be a supplied
    // function that reports no error, and a folder left behind could collide with the next
    // allocated name.
    auto after = platform::Lstat(dir);
    if (!after && base::Is(after.error(), base::ErrNotExist)) {
      ++removed;
      continue;
    }
    base::Error cause = after ? base::NewError("path still exists") : after.error();
    base::Error e =
        base::Errorf("verify incomplete {} snapshot removal {}: {}", kind, name, base::W(cause));
    errs.push_back(e);
    if (logger != nullptr) {
      logger->Warn("native backup cleanup: partial snapshot removal could not be verified",
                   {{"backup", name}, {"err", e}});
    }
  }
  if (removed > 0 && logger != nullptr) {
    logger->Info("native backup cleanup: removed incomplete snapshots", {{"removed", removed}});
  }
  return errs.empty() ? base::Error() : base::Join(errs);
}

}  // namespace torvelin::nativemanager
