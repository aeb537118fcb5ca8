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
    {"pre-sync-", SnapshotKindPreSync},
    {"pre-restore-", SnapshotKindPreRestore},
    {"manual-", SnapshotKindManual},
    {"scheduled-", SnapshotKindScheduled},
}};

struct ManifestFacts {
  base::Time created_at;
  std::vector<std::string> agents;
  std::int64_t total_bytes = 0;
  int file_count = 0;
};

// What the listing shows of a manifest; nothing when it cannot be read or its counts overflow
// (a damaged manifest).
std::optional<ManifestFacts> FactsOf(const std::string& snapshot_dir) {
  auto m = ReadManifest(snapshot_dir);
  if (!m) return std::nullopt;
  ManifestFacts facts;
  facts.created_at = m->CreatedAt;
  for (const AgentManifest& agent : m->Agents) {
    facts.agents.push_back(agent.Name);
    for (const FileEntry& e : agent.Roots) {
      if (__builtin_add_overflow(facts.total_bytes, e.Bytes, &facts.total_bytes) ||
          __builtin_add_overflow(facts.file_count, 1, &facts.file_count)) {
        return std::nullopt;
      }
    }
  }
  return facts;
}

}  // namespace

std::pair<std::string, bool> SnapshotKindFromID(std::string_view name) {
  for (const auto& [prefix, kind] : kKindPrefixes) {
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
  if (listing.err) return fail(listing.err);
  for (const platform::DirEntry& entry : listing.entries) {
    if (entry.kind != platform::NodeKind::kDirectory) continue;
    auto [kind, found] = SnapshotKindFromID(entry.name);
    if (!found) continue;
    BackupInfo info;
    info.ID = entry.name;
    info.Path = base::filepath::Join({backups_dir, entry.name});
    info.Kind = std::move(kind);
    info.Location = "local";
    if (auto facts = FactsOf(info.Path)) {
      info.CreatedAt = facts->created_at;
      info.Agents = std::move(facts->agents);
      info.TotalBytes = facts->total_bytes;
      info.FileCount = facts->file_count;
    } else if (auto st = platform::StatBeneath(dir->get(), entry.name)) {
      info.CreatedAt = st->ModTime().UTC();
    }
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (!a.CreatedAt.Equal(b.CreatedAt)) return a.CreatedAt.After(b.CreatedAt);
    return a.ID > b.ID;
  });
  return out;
}

}  // namespace torvelin::nativebackup
