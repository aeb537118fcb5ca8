/*
 * Turns the directories under a backups root into a sorted list of BackupInfo. An entry must be a
 * directory with a known name prefix; its manifest is then reduced to totals, and where that
 * yields nothing the directory's modification time stands in. Only trouble with the root itself
 * fails the call, so one damaged snapshot does not hide the others.
 */
#include "internal/nativebackup/listing.h"

#include <algorithm>
#include <array>
#include <optional>

#include "internal/base/paths.h"
#include "internal/nativebackup/manifest.h"
#include "internal/platform/dir_fd.h"

namespace torvelin::nativebackup {

namespace {

// Tested in this order; the first prefix that matches decides.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kKindPrefixes = {{
    {"pre-sync-", kSnapshotKindPreSync},
    {"pre-restore-", kSnapshotKindPreRestore},
    {"manual-", kSnapshotKindManual},
    {"scheduled-", kSnapshotKindScheduled},
}};

struct ManifestFacts {
  base::Time CreatedAt;
  std::vector<std::string> Agents;
  std::int64_t TotalBytes = 0;
  int FileCount = 0;
};

// What the listing shows of a manifest; nothing when it cannot be read or its counts overflow
// (a damaged manifest).
std::optional<ManifestFacts> FactsOf(const std::string& snapshot_dir) {
  auto m = ReadManifest(snapshot_dir);
  if (!m) return std::nullopt;
  ManifestFacts facts;
  facts.CreatedAt = m->CreatedAt;
  for (const AgentManifest& agent : m->Agents) {
    facts.Agents.push_back(agent.Name);
    for (const FileEntry& e : agent.Roots) {
      // The builtin returns true when the sum does not fit. Sizes come from decoded JSON, so
      // INT64_MAX followed by 1 must end here and not in signed overflow, which is undefined.
      if (__builtin_add_overflow(facts.TotalBytes, e.Bytes, &facts.TotalBytes) ||
          __builtin_add_overflow(facts.FileCount, 1, &facts.FileCount)) {
        return std::nullopt;
      }
    }
  }
  return facts;
}

}  // namespace

std::pair<std::string, bool> SnapshotKindFromID(std::string_view name) {
  for (const auto& [prefix, kind] : kKindPrefixes) {
    // Nothing has to follow the prefix: "manual-" alone matches, while "pre-sync" without its last
    // hyphen does not.
    if (name.starts_with(prefix)) return {std::string(kind), true};
  }
  return {"", false};
}

base::Result<std::vector<BackupInfo>> List(const std::string& backups_dir) {
  std::vector<BackupInfo> out;
  auto fail = [&](const base::Error& err) -> base::Result<std::vector<BackupInfo>> {
    return std::unexpected(
        base::Errorf("nativebackup: read backups root {}: {}", backups_dir, base::W(err)));
  };
  auto dir = platform::OpenDirPath(backups_dir);
  if (!dir) {
    if (base::Is(dir.error(), base::ErrNotExist)) return out;
    return fail(dir.error());
  }
  platform::DirListing listing = platform::ReadDirFd(dir->get());
  if (listing.Err) return fail(listing.Err);
  for (const platform::DirEntry& entry : listing.Entries) {
    // The entry's own type counts, so a link to a snapshot directory is left out.
    if (entry.Kind != platform::NodeKind::kDirectory) continue;
    auto [kind, found] = SnapshotKindFromID(entry.Name);
    if (!found) continue;
    BackupInfo info;
    info.ID = entry.Name;
    info.Path = base::filepath::Join({backups_dir, entry.Name});
    info.Kind = std::move(kind);
    info.Location = "local";
    if (auto facts = FactsOf(info.Path)) {
      info.CreatedAt = facts->CreatedAt;
      info.Agents = std::move(facts->Agents);
      info.TotalBytes = facts->TotalBytes;
      info.FileCount = facts->FileCount;
    } else if (auto st = platform::StatBeneath(dir->get(), entry.Name)) {
      // If this stat fails too, CreatedAt keeps its default and the snapshot is still listed.
      info.CreatedAt = st->ModTime().UTC();
    }
    out.push_back(std::move(info));
  }
  // Names within one directory are unique, so the ID tie-break leaves no equal elements and the
  // unstable std::sort gives one fixed order.
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (!a.CreatedAt.Equal(b.CreatedAt)) return a.CreatedAt.After(b.CreatedAt);
    return a.ID > b.ID;
  });
  return out;
}

}  // namespace torvelin::nativebackup
