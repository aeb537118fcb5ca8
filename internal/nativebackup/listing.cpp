#include "internal/nativebackup/listing.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "internal/base/paths.h"
#include "internal/nativebackup/listing_internal.h"
#include "internal/nativebackup/manifest.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/stamp.h"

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
std::optional<ManifestFacts> FactsOfManifest(const Manifest& m) {
  ManifestFacts facts;
  facts.CreatedAt = m.CreatedAt;
  for (const AgentManifest& agent : m.Agents) {
    facts.Agents.push_back(agent.Name);
    for (const FileEntry& e : agent.Roots) {
      if (__builtin_add_overflow(facts.TotalBytes, e.Bytes, &facts.TotalBytes) ||
          __builtin_add_overflow(facts.FileCount, 1, &facts.FileCount)) {
        return std::nullopt;
      }
    }
  }
  return facts;
}

std::optional<ManifestFacts> FactsOf(const std::string& snapshot_dir) {
  auto m = ReadManifest(snapshot_dir);
  if (!m) return std::nullopt;
  return FactsOfManifest(*m);
}

// What listings read of each snapshot's manifest, by the snapshot's path, with the stamp the
// manifest had before and after it was read. A snapshot is written once and listed often (the
// safety pass, its clean-ups and the status each list the backups at start): while its
// manifest is still that node, unchanged, a listing takes the facts read before instead of
// reading the manifest again (a rewritten or replaced manifest moves its stamp).
struct KnownFacts {
  platform::NodeStamp Stamp;
  std::optional<ManifestFacts> Facts;
};
std::mutex known_facts_mu;
std::map<std::string, KnownFacts> known_facts;  // guarded by known_facts_mu

std::optional<ManifestFacts> RememberedFactsOf(int backups_fd, const std::string& name,
                                               const std::string& snapshot_dir) {
  const std::string rel = name + "/manifest.json";
  auto before = platform::StampAt(backups_fd, rel);
  if (before) {
    std::lock_guard lock(known_facts_mu);
    auto it = known_facts.find(snapshot_dir);
    if (it != known_facts.end() && it->second.Stamp == *before) return it->second.Facts;
  }
  std::optional<ManifestFacts> facts = FactsOf(snapshot_dir);
  auto after = platform::StampAt(backups_fd, rel);
  std::lock_guard lock(known_facts_mu);
  if (before && after && *before == *after) {
    known_facts[snapshot_dir] = KnownFacts{*before, facts};
  } else {
    known_facts.erase(snapshot_dir);
  }
  return facts;
}

// Drops what is remembered of the snapshots of backups_dir that its listing no longer shows.
void ForgetFactsOfOthers(const std::string& backups_dir, const std::set<std::string>& listed) {
  const std::string prefix = base::filepath::Clean(backups_dir) + "/";
  std::lock_guard lock(known_facts_mu);
  for (auto it = known_facts.lower_bound(prefix);
       it != known_facts.end() && it->first.starts_with(prefix);) {
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    if (rest.find('/') == std::string_view::npos && !listed.contains(it->first)) {
      it = known_facts.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

std::optional<platform::NodeStamp> ManifestStamp(const std::string& snapshot_dir) {
  auto dir = platform::OpenDirPath(snapshot_dir);
  if (!dir) return std::nullopt;
  auto stamp = platform::StampAt(dir->get(), "manifest.json");
  if (!stamp) return std::nullopt;
  return *stamp;
}

void RememberListingFacts(const std::string& snapshot_dir, const Manifest& manifest,
                          const platform::NodeStamp& before) {
  std::optional<platform::NodeStamp> after = ManifestStamp(snapshot_dir);
  if (!after || *after != before) return;
  std::lock_guard lock(known_facts_mu);
  known_facts[snapshot_dir] = KnownFacts{before, FactsOfManifest(manifest)};
}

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
  std::set<std::string> listed;
  for (const platform::DirEntry& entry : listing.Entries) {
    if (entry.Kind != platform::NodeKind::kDirectory) continue;
    auto [kind, found] = SnapshotKindFromID(entry.Name);
    if (!found) continue;
    BackupInfo info;
    info.ID = entry.Name;
    info.Path = base::filepath::Join({backups_dir, entry.Name});
    info.Kind = std::move(kind);
    info.Location = "local";
    listed.insert(info.Path);
    if (auto facts = RememberedFactsOf(dir->get(), entry.Name, info.Path)) {
      info.CreatedAt = facts->CreatedAt;
      info.Agents = std::move(facts->Agents);
      info.TotalBytes = facts->TotalBytes;
      info.FileCount = facts->FileCount;
    } else if (auto st = platform::StatBeneath(dir->get(), entry.Name)) {
      info.CreatedAt = st->ModTime().UTC();
    }
    out.push_back(std::move(info));
  }
  ForgetFactsOfOthers(backups_dir, listed);
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (!a.CreatedAt.Equal(b.CreatedAt)) return a.CreatedAt.After(b.CreatedAt);
    return a.ID > b.ID;
  });
  return out;
}

}  // namespace torvelin::nativebackup
