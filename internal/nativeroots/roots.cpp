#include "internal/nativeroots/roots.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/hermes/hermes.h"
#include "internal/adapter/host_defaults.h"
#include "internal/adapter/kilo/kilo.h"
#include "internal/adapter/openclaw/openclaw.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/base/mutex.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/dir_fd.h"
#include "internal/projectdiscovery/discovery.h"

namespace torvelin::nativeroots {

namespace {

namespace fp = base::filepath;
using nativebackup::AgentRoots;
using nativebackup::FileRedaction;

// The agents whose folders carry rules here, by their adapters' own names; any other agent (an
// adapter plug-in) gets roots but no exclusions or redactions.
constexpr std::string_view kClaudeCode = adapter::claudecode::kAgentName;
constexpr std::string_view kCodex = adapter::codex::kAdapterName;
constexpr std::string_view kHermes = adapter::hermes::kAgentName;
constexpr std::string_view kKilo = adapter::kilo::kAgentName;
constexpr std::string_view kOpenClaw = adapter::openclaw::kAgentName;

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

constexpr std::array<std::string_view, 3> kKiloExcluded = {"auth.json", "log", "telemetry-id"};

constexpr std::array<std::string_view, 27> kHermesExcluded = {
    "auth.json",
    ".env",
    "state-snapshots",
    "backups",
    "node",
    "bin",
    "logs",
    "cache",
    "bootstrap-cache",
    "hermes-setup",
    "webui",
    "desktop",
    "webui.pid",
    "webui.ctl.env",
    "webui.log",
    "processes.json",
    "gateway_state.json",
    "gateway.pid",
    "gateway.lock",
    "provider_models_cache.json",
    "ollama_cloud_models_cache.json",
    "models_dev_cache.json",
    "models.json",
    "hermes-agent/.git",
    "hermes-agent/apps/desktop/release",
    "hermes-agent/apps/desktop/dist",
    "hermes-agent/apps/desktop/build",
};

constexpr std::array<std::string_view, 10> kOpenClawExcluded = {"npm",
                                                                "tmp",
                                                                "locks",
                                                                "logs",
                                                                "service-env",
                                                                "update-check.json",
                                                                "identity",
                                                                "devices",
                                                                "openclaw.json.bak",
                                                                "openclaw.json.last-good"};

constexpr std::array<std::string_view, 19> kClaudeExcluded = {
    ".credentials.json",
    "cache",
    "plugins/cache",
    "plugins/marketplaces",
    "plugins/plugin-catalog-cache.json",
    "security/agent-sdk-venv",
    "security/log.txt",
    "security/log.txt.1",
    "daemon/control.key",
    "daemon.log",
    "daemon.lock",
    "daemon.status.json",
    "daemon-auth-cooldown",
    "daemon-auth-status.json",
    "mcp-needs-auth-cache.json",
    "telemetry",
    "shell-snapshots",
    "session-env",
    "ide",
};

bool Named(const std::string& root, std::string_view name) { return fp::Base(root) == name; }

template <size_t N>
void AddBelow(std::vector<std::string>& out, const std::string& base,
              const std::array<std::string_view, N>& rels) {
  for (std::string_view rel : rels) out.push_back(fp::Clean(fp::Join({base, rel})));
}

// Whether rel (already cleaned) stays below its base: not ".", "..", absolute or climbing out.
bool BelowBase(const std::string& rel) {
  return rel != "." && rel != ".." && !fp::IsAbs(rel) && !rel.starts_with("../");
}

// Sorted, distinct.
void SortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

base::Result<std::string> NativeBackupsRoot() {
  const std::string home = adapter::DefaultHomeDir();
  if (home.empty() || !fp::IsAbs(home)) {
    return std::unexpected(
        base::NewError("nativebackup: resolve home dir: no absolute home directory"));
  }
  return fp::Join({home, ".torvelin", "backups"});
}

std::vector<std::string> CompactBackupRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> clean;
  for (const std::string& r : roots) {
    if (!r.empty()) clean.push_back(fp::Clean(r));
  }
  SortUnique(clean);
  std::stable_sort(clean.begin(), clean.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::vector<std::string> kept;
  for (const std::string& p : clean) {
    const bool covered = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
      std::string prefix = k;
      while (prefix.ends_with('/')) prefix.pop_back();
      prefix.push_back('/');
      return p == k || p.starts_with(prefix);
    });
    if (!covered) kept.push_back(p);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

bool NativeBackupRealDirectory(const std::string& path) {
  auto info = platform::Lstat(path);
  return info && info->IsDir();
}

std::vector<std::string> OpenClawEmbeddedCodexHomes(const std::string& root) {
  std::vector<std::string> out = {
      fp::Clean(fp::Join({root, "agents", "main", "agent", "codex-home"}))};
  const std::string agents = fp::Join({root, "agents"});
  if (!NativeBackupRealDirectory(agents)) return out;
  auto fd = platform::OpenDirPath(agents);
  if (!fd) return out;
  platform::DirListing listing = platform::ReadDirFd(fd->get());
  if (listing.Err) return out;
  for (const platform::DirEntry& e : listing.Entries) {
    const std::string agent_dir = fp::Join({agents, e.Name});
    const std::string candidate = fp::Join({agent_dir, "agent", "codex-home"});
    if (NativeBackupRealDirectory(agent_dir) &&
        NativeBackupRealDirectory(fp::Join({agent_dir, "agent"})) &&
        NativeBackupRealDirectory(candidate)) {
      out.push_back(fp::Clean(candidate));
    }
  }
  SortUnique(out);
  return out;
}

std::vector<std::string> NativeBackupExcludePaths(const std::string& agent,
                                                  const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const std::string& root : roots) {
    if (agent == kKilo) {
      AddBelow(out, root, kKiloExcluded);
    } else if (agent == kCodex && Named(root, ".codex")) {
      AddBelow(out, root, kCodexMachineState);
    } else if (agent == kHermes && Named(root, ".hermes")) {
      AddBelow(out, root, kHermesExcluded);
    } else if (agent == kOpenClaw && Named(root, ".openclaw")) {
      AddBelow(out, root, kOpenClawExcluded);
      for (const std::string& home : OpenClawEmbeddedCodexHomes(root)) {
        AddBelow(out, home, kCodexMachineState);
      }
    } else if (agent == kClaudeCode && Named(root, ".claude")) {
      AddBelow(out, root, kClaudeExcluded);
    }
  }
  SortUnique(out);
  return out;
}

std::vector<FileRedaction> NativeBackupRedactFiles(const std::string& agent,
                                                   const std::vector<std::string>& roots) {
  std::vector<FileRedaction> out;
  if (agent != kOpenClaw) return out;
  for (const std::string& root : roots) {
    if (Named(root, ".openclaw")) {
      out.push_back(FileRedaction{fp::Join({root, "openclaw.json"}),
                                  std::string(nativebackup::kFileRedactionOpenClawConfig)});
    }
  }
  return out;
}

std::vector<AgentRoots> AgentRootsFromDiscoveries(
    const std::map<std::string, adapter::Discovery>& discoveries) {
  std::vector<AgentRoots> out;
  for (const auto& [name, d] : discoveries) {
    if (!d.Installed) continue;
    std::vector<std::string> all = d.GlobalRoots;
    all.insert(all.end(), d.RecursiveRoots.begin(), d.RecursiveRoots.end());
    std::vector<std::string> roots = CompactBackupRoots(all);
    if (roots.empty()) continue;
    AgentRoots agent;
    agent.Name = name;
    agent.ExcludePaths = NativeBackupExcludePaths(name, roots);
    agent.RedactFiles = NativeBackupRedactFiles(name, roots);
    agent.Roots = std::move(roots);
    out.push_back(std::move(agent));
  }
  // The map is ordered by name already.
  return out;
}

std::vector<AgentRoots> AgentRootsFromAdapters(
    const std::vector<std::shared_ptr<adapter::Adapter>>& adapters) {
  std::map<std::string, adapter::Discovery> discoveries;
  for (const auto& a : adapters) {
    if (a == nullptr) continue;
    auto d = a->Discover();
    if (!d) continue;
    discoveries[a->Name()] = std::move(*d);
  }
  return AgentRootsFromDiscoveries(discoveries);
}

bool CodexMachineStateRelativePathExcluded(const std::string& rel) {
  const std::string clean = fp::Clean(rel);
  if (!BelowBase(clean)) return false;
  return std::any_of(
      kCodexMachineState.begin(), kCodexMachineState.end(), [&](std::string_view entry) {
        return clean == entry || (clean.starts_with(entry) && clean.size() > entry.size() &&
                                  clean[entry.size()] == '/');
      });
}

bool NativeBackupDynamicTargetExcluded(const nativebackup::NativeTarget& target) {
  if (target.Agent != kOpenClaw) return false;
  const std::string clean = fp::Clean(target.RelativePath);
  if (!BelowBase(clean)) return false;
  const std::vector<std::string_view> parts = base::Split(clean, '/');
  if (parts.size() < 5 || parts[0] != "agents" || parts[1].empty() || parts[2] != "agent" ||
      parts[3] != "codex-home") {
    return false;
  }
  std::string rest(parts[4]);
  for (size_t i = 5; i < parts.size(); ++i) rest += "/" + std::string(parts[i]);
  return CodexMachineStateRelativePathExcluded(rest);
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
  TV_ASSIGN_OR_RETURN(bool internal, adapter::codex::SessionIsInternal(path));
  // Still being written: a later write in the same tick would leave this stamp.
  if (base::Time::UnixNano(stamp.ModNano).Before(read_at.Add(-InternalSessionMemory::kSettle))) {
    next[path] = InternalSessionMemory::Entry{stamp, internal};
  }
  return internal;
}

}  // namespace

void KeepCodexInternalSessionsIn(const std::string& file) {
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

std::vector<std::string> CodexInternalSessionPaths(const std::string& root) {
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

std::vector<AgentRoots> WithNativeBackupContentExclusions(const std::vector<AgentRoots>& agents) {
  std::vector<AgentRoots> out = agents;
  for (AgentRoots& agent : out) {
    if (agent.Name != kCodex) continue;
    std::set<std::string> have;
    for (const std::string& p : agent.ExcludePaths) have.insert(fp::Clean(p));
    for (const std::string& root : agent.Roots) {
      if (!Named(root, ".codex")) continue;
      for (const std::string& session : CodexInternalSessionPaths(root)) {
        std::string clean = fp::Clean(session);
        if (have.insert(clean).second) agent.ExcludePaths.push_back(std::move(clean));
      }
    }
    std::sort(agent.ExcludePaths.begin(), agent.ExcludePaths.end());
  }
  return out;
}

std::string AgentRootSignature(const AgentRoots& agent) {
  std::vector<std::string> roots = agent.Roots;
  std::sort(roots.begin(), roots.end());
  base::Sha256 hash;
  hash.Update(agent.Name);
  for (const std::string& root : roots) {
    hash.Update(std::string_view("\0", 1));
    hash.Update(root);
  }
  const base::Sha256Digest digest = hash.Finish();
  return base::HexEncode(std::span<const std::uint8_t>(digest));
}

}  // namespace torvelin::nativeroots
