// The import scan cache and the runtime discovery cache files in the store root.

#include "internal/sync/scan_cache.h"

#include <algorithm>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/json_value.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace torvelin::syncd {

namespace {

// How many of the agents' own newest sessions an upgrade imports again, and their bytes at most.
constexpr int64_t kReimportBudget = 256LL << 20;  // 256 MiB
constexpr size_t kReimportCount = 16;

struct FpDisk {
  int64_t Size = 0;
  int64_t ModNano = 0;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("size", &FpDisk::Size), Field("mod_nano", &FpDisk::ModNano)};
  }
};

struct SessionDisk {
  std::string Path;
  int64_t Size = 0;
  int64_t ModNano = 0;
  int64_t LogSize = 0;
  int64_t LogModNano = 0;
  static constexpr auto Fields() {
    using base::Field;
    using S = SessionDisk;
    return std::tuple{Field("path", &S::Path), Field("size", &S::Size),
                      Field("mod_nano", &S::ModNano), Field("log_size", &S::LogSize),
                      Field("log_mod_nano", &S::LogModNano)};
  }
};

struct CacheDisk {
  int Version = 0;
  std::optional<std::map<std::string, FpDisk>> Fingerprints;
  std::map<std::string, SessionDisk> Sessions;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("version", &CacheDisk::Version),
                      Field("fingerprints", &CacheDisk::Fingerprints),
                      Field("sessions", &CacheDisk::Sessions, base::kOmitEmpty)};
  }
};

std::unordered_map<std::string, ScanFP> FromDisk(const std::map<std::string, FpDisk>& m) {
  std::unordered_map<std::string, ScanFP> out;
  out.reserve(m.size());
  for (const auto& [p, f] : m) out.emplace(p, ScanFP{f.Size, f.ModNano});
  return out;
}

}  // namespace

std::string PathExt(const std::string& path) {
  std::string base = base::filepath::Base(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

std::optional<ScanFP> FingerprintFromStat(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return ScanFP{static_cast<int64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

std::optional<ScanFP> FingerprintPath(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FingerprintFromStat(st);
}

// ---- the import scan cache ----

std::unique_ptr<ImportScanCache> ImportScanCache::Load(const std::string& store_root,
                                                       const SessionLayouts& layouts) {
  auto c = std::make_unique<ImportScanCache>();
  if (store_root.empty()) return c;
  c->path_ = base::filepath::Join({store_root, kImportScanCacheFile});
  auto data = base::ReadFile(c->path_);
  if (!data) return c;
  // No other task sees c yet; the lock is for the analysis, which checks every use of the table.
  base::MutexLock lock(c->mu_);
  CacheDisk disk;
  base::Error err = base::DecodeJson(*data, &disk);
  if (err || !disk.Fingerprints) {
    // The oldest form: a bare object from path to fingerprint.
    std::optional<std::map<std::string, FpDisk>> bare;
    if (base::DecodeJson(*data, &bare) || !bare) return c;
    c->fps_ = FromDisk(*bare);
    InvalidateConversationProjectionFingerprints(c->fps_, layouts);
    c->dirty_ = true;
    return c;
  }
  if (disk.Version == 2 || disk.Version == 3) {
    c->fps_ = FromDisk(*disk.Fingerprints);
    InvalidateConversationProjectionFingerprints(c->fps_, layouts);
    c->dirty_ = true;
  } else if (disk.Version == kImportScanCacheVersion) {
    c->written_ = base::Sha256Sum(*data);
    c->fps_ = FromDisk(*disk.Fingerprints);
    for (auto& [key, d] : disk.Sessions) {
      if (d.Path.empty()) continue;
      c->sessions_.emplace(key, SessionInStep{std::move(d.Path), ScanFP{d.Size, d.ModNano},
                                              ScanFP{d.LogSize, d.LogModNano}});
    }
  }
  return c;
}

bool ImportScanCache::Unchanged(const std::string& path) {
  auto now = FingerprintPath(path);
  return now && UnchangedAs(path, *now);
}

bool ImportScanCache::UnchangedAs(const std::string& path, const ScanFP& now) {
  base::MutexLock lock(mu_);
  auto it = fps_.find(path);
  return it != fps_.end() && it->second == now;
}

void ImportScanCache::RecordFingerprint(const std::string& path, const ScanFP& fp) {
  base::MutexLock lock(mu_);
  auto [it, inserted] = fps_.try_emplace(path, ScanFP{});
  if (it->second == fp) return;  // an absent entry counts as the zero fingerprint
  it->second = fp;
  dirty_ = true;
}

void ImportScanCache::Invalidate(const std::string& path) {
  base::MutexLock lock(mu_);
  if (fps_.erase(path) > 0) dirty_ = true;
}

base::Error ImportScanCache::Flush() {
  if (path_.empty()) return {};
  base::Result<std::string> encoded;
  {
    base::MutexLock lock(mu_);
    if (!dirty_) return {};
    CacheDisk disk;
    disk.Version = kImportScanCacheVersion;
    disk.Fingerprints.emplace();
    for (const auto& [p, f] : fps_) (*disk.Fingerprints)[p] = FpDisk{f.Size, f.ModNano};
    for (const auto& [key, in] : sessions_) {
      disk.Sessions[key] =
          SessionDisk{in.Path, in.File.Size, in.File.ModNano, in.Log.Size, in.Log.ModNano};
    }
    encoded = base::EncodeJson(disk);
    dirty_ = false;  // a failed write is retried only after a further change
  }
  if (!encoded) return encoded.error();
  // The file is this table's own: what it last held is known, and a changed table is written
  // without reading the file first (it grows with every file the engine looked at).
  const base::Sha256Digest digest = base::Sha256Sum(*encoded);
  {
    base::MutexLock lock(mu_);
    if (written_ && *written_ == digest) return {};
  }
  if (base::Error err = atomicfile::ReplaceFile(path_, *encoded, 0644)) return err;
  base::MutexLock lock(mu_);
  written_ = digest;
  return {};
}

std::optional<ScanFP> ImportScanCache::Entry(const std::string& path) {
  base::MutexLock lock(mu_);
  auto it = fps_.find(path);
  if (it == fps_.end()) return std::nullopt;
  return it->second;
}

size_t ImportScanCache::size() {
  base::MutexLock lock(mu_);
  return fps_.size();
}

bool ImportScanCache::Dirty() {
  base::MutexLock lock(mu_);
  return dirty_;
}

std::string SessionWritesFileName(const std::string& agent) {
  return ".session-writes-" + agent + ".json";
}

std::string SessionInStepKey(const std::string& agent, const std::string& artifact_id,
                             const std::string& branch) {
  // Agent names and artifact IDs hold no space; the branch name comes last.
  return agent + ' ' + artifact_id + ' ' + branch;
}

void ImportScanCache::RecordSessionInStep(const std::string& key, const SessionInStep& in_step) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(key);
  if (it != sessions_.end() && it->second == in_step) return;
  if (it == sessions_.end() && sessions_.size() >= kMaxSessionsInStep) sessions_.clear();
  sessions_[key] = in_step;
  dirty_ = true;
}

std::optional<SessionInStep> ImportScanCache::SessionInStepOf(const std::string& key) {
  base::MutexLock lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void ImportScanCache::ForgetSessionInStep(const std::string& key) {
  base::MutexLock lock(mu_);
  if (sessions_.erase(key) > 0) dirty_ = true;
}

// ---- upgrade invalidation ----

SessionLayouts SessionLayoutsOf(const std::vector<std::shared_ptr<adapter::Adapter>>& adapters) {
  SessionLayouts out;
  for (const auto& a : adapters) {
    if (const auto* layout = adapter::Extension<adapter::SessionFileLayout>(*a)) {
      out.push_back(layout);
    }
  }
  return out;
}

void InvalidateNewestNativeSessionFingerprints(std::unordered_map<std::string, ScanFP>& fps,
                                               const SessionLayouts& layouts, int64_t budget_bytes,
                                               size_t count) {
  struct Cand {
    std::string Path;
    ScanFP Fp;
  };
  auto asked = [&layouts](const std::string& path) {
    return std::any_of(layouts.begin(), layouts.end(), [&path](const auto* layout) {
      return layout->ReimportAfterScanCacheUpgrade(path);
    });
  };
  std::vector<Cand> cands;
  for (const auto& [p, f] : fps) {
    auto now = FingerprintPath(p);
    if (!now || *now != f || !asked(p)) continue;
    cands.push_back({p, f});
  }
  std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    if (a.Fp.ModNano != b.Fp.ModNano) return a.Fp.ModNano > b.Fp.ModNano;
    return a.Path < b.Path;
  });
  size_t removed = 0;
  int64_t total = 0;
  for (const auto& c : cands) {
    if (removed >= count) break;
    if (c.Fp.Size < 0) continue;
    if (removed > 0 && total + c.Fp.Size > budget_bytes) break;
    fps.erase(c.Path);
    ++removed;
    total += c.Fp.Size;
    if (total > budget_bytes) break;  // the first entry alone exceeded the budget
  }
}

void InvalidateConversationProjectionFingerprints(std::unordered_map<std::string, ScanFP>& fps,
                                                  const SessionLayouts& layouts) {
  for (auto it = fps.begin(); it != fps.end();) {
    const std::string& path = it->first;
    bool generated = std::any_of(layouts.begin(), layouts.end(), [&path](const auto* layout) {
      return layout->GeneratedMainSession(path);
    });
    it = generated ? fps.erase(it) : std::next(it);
  }
  InvalidateNewestNativeSessionFingerprints(fps, layouts, kReimportBudget, kReimportCount);
}

// ---- the runtime discovery cache ----

std::optional<RuntimeDiscoveryTable> LoadRuntimeDiscoveryCache(const std::string& store_root) {
  if (store_root.empty()) return std::nullopt;
  auto data = base::ReadFile(base::filepath::Join({store_root, kRuntimeDiscoveryCacheFile}));
  if (!data) return std::nullopt;
  std::optional<RuntimeDiscoveryTable> table;
  if (base::DecodeJson(*data, &table)) return std::nullopt;
  return table;  // JSON null leaves it absent
}

base::Error WriteRuntimeDiscoveryCache(const std::string& store_root,
                                       const RuntimeDiscoveryTable& table) {
  if (store_root.empty()) return {};
  auto encoded = base::EncodeJson(table);
  if (!encoded) return encoded.error();
  return atomicfile::WriteFile(base::filepath::Join({store_root, kRuntimeDiscoveryCacheFile}),
                               *encoded, 0600);
}

}  // namespace torvelin::syncd
