#include "internal/adapter/codex/backup_rules.h"

#include <algorithm>
#include <array>
#include <map>

#include "internal/adapter/codex/adapter.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/base/json_record.h"
#include "internal/base/mutex.h"
#include "internal/base/paths.h"
#include "internal/platform/dir_fd.h"
#include "internal/projectdiscovery/discovery.h"

namespace torvelin::adapter::codex {

namespace {

namespace fp = base::filepath;

// Codex's machine state, relative to a Codex home.
constexpr std::array<std::string_view, 16> kCodexMachineState = {
    "auth.json",
    ".tmp",
    "cache",
    "packages",
    "plugins/cache",
    "plugins/.plugin-appserver",
    "computer-use/Codex Computer Use.app",
    "logs_2.sqlite",
    "logs_2.sqlite-wal",
    "logs_2.sqlite-shm",
    "sqlite/logs_2.sqlite",
    "sqlite/logs_2.sqlite-wal",
    "sqlite/logs_2.sqlite-shm",
    "models_cache.json",
    "shell_snapshots",
    "process_manager",
};

// config.toml holds MCP servers' environments and HTTP headers, and provider settings.
constexpr std::array<RedactedFile, 1> kCodexRedacted = {{{"config.toml", kTomlSettingsRedaction}}};

}  // namespace

bool MachineStateRelativePathExcluded(const std::string& rel) {
  const std::string clean = fp::Clean(rel);
  if (!BelowBackupBase(clean)) return false;
  return std::any_of(
      kCodexMachineState.begin(), kCodexMachineState.end(), [&](std::string_view entry) {
        return clean == entry || (clean.starts_with(entry) && clean.size() > entry.size() &&
                                  clean[entry.size()] == '/');
      });
}

void AppendMachineStateBelow(const std::string& home, std::vector<std::string>& out) {
  AppendBelow(out, home, kCodexMachineState);
}

void AppendRedactedBelow(const std::string& home, std::vector<BackupRedaction>& out) {
  AppendRedactionsBelow(out, home, kCodexRedacted);
}

namespace {

// The classification of each rollout walked, by path, with the stamp of the file it was read
// from. Process-wide: every operation computes its exclusions afresh from it.
struct InternalSessionMemory {
  static constexpr int kVersion = 1;
  static constexpr base::Duration kSettle = std::chrono::seconds(2);
  struct Entry {
    projectdiscovery::FileStamp Stamp;
    bool Internal = false;
  };
  struct EntryDisk {
    std::string Path;
    std::uint64_t Dev = 0, Ino = 0;
    std::int64_t Size = 0, ModNano = 0;
    bool Internal = false;
    static constexpr auto Fields() {
      using base::Field;
      using R = EntryDisk;
      return std::tuple{Field("path", &R::Path),        Field("dev", &R::Dev),
                        Field("ino", &R::Ino),          Field("size", &R::Size),
                        Field("mod_nano", &R::ModNano), Field("internal", &R::Internal)};
    }
  };
  struct Disk {
    int Version = 0;
    std::vector<EntryDisk> Files;
    static constexpr auto Fields() {
      using base::Field;
      return std::tuple{Field("version", &Disk::Version), Field("files", &Disk::Files)};
    }
  };

  base::Mutex Mu;
  std::string File TV_GUARDED_BY(Mu);
  std::map<std::string, Entry> Entries TV_GUARDED_BY(Mu);
  std::string Saved TV_GUARDED_BY(Mu);  // what the file holds as last read or written
};

InternalSessionMemory& InternalSessions() {
  static InternalSessionMemory memory;
  return memory;
}

// Whether the rollout at path is internal; its entry in next (a walk's new table).
base::Result<bool> ClassifyRollout(const std::string& path, const platform::FileInfo& info,
                                   const std::map<std::string, InternalSessionMemory::Entry>& known,
                                   std::map<std::string, InternalSessionMemory::Entry>& next) {
  const projectdiscovery::FileStamp stamp = projectdiscovery::FileStamp::Of(info);
  if (auto it = known.find(path); it != known.end() && it->second.Stamp == stamp) {
    next[path] = it->second;
    return it->second.Internal;
  }
  // Taken before the read: a write after it leaves a newer time than the one recorded.
  const base::Time read_at = base::RealClock().Now();
  TV_ASSIGN_OR_RETURN(bool internal, SessionIsInternal(path));
  // Still being written: a later write in the same tick would leave this stamp.
  if (base::Time::UnixNano(stamp.ModNano).Before(read_at.Add(-InternalSessionMemory::kSettle))) {
    next[path] = InternalSessionMemory::Entry{stamp, internal};
  }
  return internal;
}

}  // namespace

void KeepInternalSessionsIn(const std::string& file) {
  InternalSessionMemory::Disk disk;
  std::string data = base::ReadFile(file).value_or(std::string());
  if (base::DecodeJson(data, &disk) || disk.Version != InternalSessionMemory::kVersion) {
    disk.Files.clear();
  }
  InternalSessionMemory& m = InternalSessions();
  base::MutexLock lock(m.Mu);
  m.File = file;
  m.Saved = std::move(data);
  m.Entries.clear();
  for (InternalSessionMemory::EntryDisk& d : disk.Files) {
    if (d.Path.empty()) continue;
    m.Entries.try_emplace(std::move(d.Path), InternalSessionMemory::Entry{
                                                 {d.Dev, d.Ino, d.Size, d.ModNano}, d.Internal});
  }
}

std::vector<std::string> InternalSessionPaths(const std::string& root) {
  InternalSessionMemory& memory = InternalSessions();
  std::map<std::string, InternalSessionMemory::Entry> known, next;
  {
    base::MutexLock lock(memory.Mu);
    known = memory.Entries;
  }
  const std::string sessions_prefix = fp::Join({root, "sessions"}) + "/";
  std::vector<std::string> out;
  std::vector<std::string> stack = {fp::Join({root, "sessions"})};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    // A folder that cannot be opened or read (a link in its place included) is passed over.
    auto fd = platform::OpenDirPath(dir);
    if (!fd) continue;
    platform::DirListing listing = platform::ReadDirFd(fd->get());
    if (listing.Err) continue;
    std::vector<std::string> subdirs;
    for (const platform::DirEntry& e : listing.Entries) {
      const std::string path = fp::Join({dir, e.Name});
      auto info = platform::Lstat(path);
      if (!info || info->IsSymlink()) continue;
      if (info->IsDir()) {
        subdirs.push_back(path);
        continue;
      }
      if (!e.Name.starts_with("rollout-") || fp::Ext(e.Name) != ".jsonl") continue;
      auto internal = ClassifyRollout(path, *info, known, next);
      if (internal && *internal) out.push_back(path);
    }
    std::sort(subdirs.rbegin(), subdirs.rend());
    stack.insert(stack.end(), subdirs.begin(), subdirs.end());
  }
  std::sort(out.begin(), out.end());
  // This root's rollouts are now what the walk saw; other roots' stay as they were.
  base::MutexLock lock(memory.Mu);
  for (auto it = memory.Entries.begin(); it != memory.Entries.end();) {
    it = it->first.starts_with(sessions_prefix) ? memory.Entries.erase(it) : std::next(it);
  }
  memory.Entries.merge(next);
  if (memory.File.empty()) return out;
  InternalSessionMemory::Disk disk{InternalSessionMemory::kVersion, {}};
  for (const auto& [path, e] : memory.Entries) {
    disk.Files.push_back(
        {path, e.Stamp.Dev, e.Stamp.Ino, e.Stamp.Size, e.Stamp.ModNano, e.Internal});
  }
  // Only a memory: a save that fails costs the next start one read of each rollout's head.
  if (auto data = base::EncodeJson(disk); data && *data != memory.Saved) {
    if (!atomicfile::ReplaceFile(memory.File, *data, 0600)) memory.Saved = std::move(*data);
  }
  return out;
}

namespace {

constexpr char kRoot[] = ".codex";

void ContentExcludedBelow(const std::string& root, std::vector<std::string>& out) {
  if (!BackupRootNamed(root, kRoot)) return;
  for (std::string& session : InternalSessionPaths(root)) out.push_back(std::move(session));
}

}  // namespace

const BackupRules kBackupRules{
    .ExcludedBelow = ExcludeBelowNamedRoot<kRoot, kCodexMachineState>,
    .RedactedBelow = RedactBelowNamedRoot<kRoot, kCodexRedacted>,
    .ContentExcludedBelow = ContentExcludedBelow,
    .KeepContentMemoryIn = KeepInternalSessionsIn,
    .ContentMemoryFile = ".codex-internal-sessions.json",
};

}  // namespace torvelin::adapter::codex
