// The import scan cache and the runtime discovery cache files in the store root.

#include "internal/sync/scan_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/base/json_value.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/file.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::syncd {

namespace {

// How many of the agents' own newest sessions an upgrade imports again, and their bytes at most.
constexpr int64_t kReimportBudget = 256LL << 20;  // 256 MiB
constexpr size_t kReimportCount = 16;

// A small table is not written again at every few changes: its journal may reach this size.
constexpr size_t kJournalFloor = 64 << 10;  // 64 KiB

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

// The journal's first line: the cache file it continues.
struct JournalHead {
  int Version = 0;
  std::string Base;  // SHA-256 of the cache file, lower-case hex
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("version", &JournalHead::Version), Field("base", &JournalHead::Base)};
  }
};

// One journal line after the first: a fingerprint ("path", "size", "mod_nano"), or an in-step
// entry ("session" with the fields of SessionDisk), which without a path was forgotten.
struct JournalLine {
  std::string Session;
  std::string Path;
  int64_t Size = 0;
  int64_t ModNano = 0;
  int64_t LogSize = 0;
  int64_t LogModNano = 0;
  static constexpr auto Fields() {
    using base::Field;
    using J = JournalLine;
    return std::tuple{Field("session", &J::Session, base::kOmitEmpty),
                      Field("path", &J::Path),
                      Field("size", &J::Size),
                      Field("mod_nano", &J::ModNano),
                      Field("log_size", &J::LogSize, base::kOmitEmpty),
                      Field("log_mod_nano", &J::LogModNano, base::kOmitEmpty)};
  }
};

base::Error AppendLine(std::string& out, const auto& rec) {
  auto line = base::EncodeJson(rec);
  if (!line) return line.error();
  out += *line;
  out += '\n';
  return {};
}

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
  c->journal_path_ = base::filepath::Join({store_root, kImportScanCacheJournalFile});
  auto data = base::ReadFile(c->path_);
  if (!data) return c;
  // No other task sees c yet; the locks are for the analysis, which checks every use of the table.
  base::MutexLock flush_lock(c->flush_mu_);
  base::MutexLock lock(c->mu_);
  CacheDisk disk;
  base::Error err = base::DecodeJson(*data, &disk);
  if (err || !disk.Fingerprints) {
    // The oldest form: a bare object from path to fingerprint.
    std::optional<std::map<std::string, FpDisk>> bare;
    if (base::DecodeJson(*data, &bare) || !bare) return c;
    c->fps_ = FromDisk(*bare);
    InvalidateConversationProjectionFingerprints(c->fps_, layouts);
    c->dirty_ = c->rewrite_ = true;
    return c;
  }
  if (disk.Version == 2 || disk.Version == 3) {
    c->fps_ = FromDisk(*disk.Fingerprints);
    InvalidateConversationProjectionFingerprints(c->fps_, layouts);
    c->dirty_ = c->rewrite_ = true;
  } else if (disk.Version == kImportScanCacheVersion) {
    c->written_ = base::Sha256Sum(*data);
    c->written_bytes_ = data->size();
    c->fps_ = FromDisk(*disk.Fingerprints);
    for (auto& [key, d] : disk.Sessions) {
      if (d.Path.empty()) continue;
      c->sessions_.emplace(key, SessionInStep{std::move(d.Path), ScanFP{d.Size, d.ModNano},
                                              ScanFP{d.LogSize, d.LogModNano}});
    }
    if (auto journal = base::ReadFile(c->journal_path_)) c->ReadJournal(*journal);
  }
  return c;
}

void ImportScanCache::ReadJournal(const std::string& data) {
  size_t pos = data.find('\n');
  if (pos == std::string::npos) return;
  JournalHead head;
  if (base::DecodeJson(std::string_view(data).substr(0, pos), &head) ||
      head.Version != kImportScanCacheVersion || !written_ ||
      head.Base != base::HexEncode(std::span<const uint8_t>(*written_))) {
    return;  // it continues another cache file: that file was replaced after its last line
  }
  size_t good = ++pos;
  while (pos < data.size()) {
    const size_t end = data.find('\n', pos);
    JournalLine line;
    if (end == std::string::npos ||
        base::DecodeJson(std::string_view(data).substr(pos, end - pos), &line) ||
        (line.Session.empty() && line.Path.empty())) {
      break;  // torn by a crash in the middle of an append: what follows is not trusted
    }
    if (!line.Session.empty()) {
      if (line.Path.empty()) {
        sessions_.erase(line.Session);
      } else {
        sessions_[line.Session] =
            SessionInStep{std::move(line.Path), ScanFP{line.Size, line.ModNano},
                          ScanFP{line.LogSize, line.LogModNano}};
      }
    } else {
      fps_[line.Path] = ScanFP{line.Size, line.ModNano};
    }
    pos = good = end + 1;
  }
  journal_live_ = good == data.size();
  journal_bytes_ = good;
  if (!journal_live_) dirty_ = rewrite_ = true;  // appends go after whole lines only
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
  changed_fps_.insert(path);
  dirty_ = true;
}

void ImportScanCache::Invalidate(const std::string& path) {
  base::MutexLock lock(mu_);
  if (fps_.erase(path) > 0) dirty_ = rewrite_ = true;
}

base::Result<std::string> ImportScanCache::EncodeTable() {
  CacheDisk disk;
  disk.Version = kImportScanCacheVersion;
  disk.Fingerprints.emplace();
  for (const auto& [p, f] : fps_) (*disk.Fingerprints)[p] = FpDisk{f.Size, f.ModNano};
  for (const auto& [key, in] : sessions_) {
    disk.Sessions[key] =
        SessionDisk{in.Path, in.File.Size, in.File.ModNano, in.Log.Size, in.Log.ModNano};
  }
  return base::EncodeJson(disk);
}

base::Result<std::string> ImportScanCache::EncodeChanges() {
  std::string out;
  for (const auto& p : changed_fps_) {
    auto it = fps_.find(p);
    if (it == fps_.end()) continue;  // removed since: the removal rewrites the whole table
    JournalLine line;
    line.Path = p;
    line.Size = it->second.Size;
    line.ModNano = it->second.ModNano;
    if (base::Error err = AppendLine(out, line)) return std::unexpected(err);
  }
  for (const auto& key : changed_sessions_) {
    JournalLine line;
    line.Session = key;
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      const SessionInStep& in = it->second;
      line.Path = in.Path;
      line.Size = in.File.Size;
      line.ModNano = in.File.ModNano;
      line.LogSize = in.Log.Size;
      line.LogModNano = in.Log.ModNano;
    }
    if (base::Error err = AppendLine(out, line)) return std::unexpected(err);
  }
  return out;
}

base::Error ImportScanCache::Flush() {
  if (path_.empty()) return {};
  base::MutexLock flush_lock(flush_mu_);
  base::Result<std::string> encoded;
  bool whole = false;
  {
    base::MutexLock lock(mu_);
    if (!dirty_) return {};
    whole = rewrite_ || !written_;
    if (!whole) {
      encoded = EncodeChanges();
      // The journal stays smaller than the file it continues (or 64 KiB): a restart reads at most
      // twice the table, and the table is written again once per as many bytes of changes as it
      // holds.
      whole = encoded && journal_bytes_ + encoded->size() > std::max(written_bytes_, kJournalFloor);
    }
    if (whole) encoded = EncodeTable();
    changed_fps_.clear();
    changed_sessions_.clear();
    dirty_ = false;  // a failed write is retried only after a further change
    rewrite_ = !encoded;
  }
  if (!encoded) return encoded.error();
  base::Error err = whole ? WriteTable(*encoded) : AppendJournal(*encoded);
  if (err) {
    // What the files hold is no longer known to continue into this table.
    journal_live_ = false;
    base::MutexLock lock(mu_);
    rewrite_ = true;
  }
  return err;
}

base::Error ImportScanCache::WriteTable(const std::string& encoded) {
  // The file is this table's own: what it last held is known, and a changed table is written
  // without reading the file first (it grows with every file the engine looked at).
  const base::Sha256Digest digest = base::Sha256Sum(encoded);
  if (written_ && *written_ == digest && journal_bytes_ == 0) return {};
  if (base::Error err = atomicfile::ReplaceFile(path_, encoded, 0600)) return err;
  written_ = digest;
  written_bytes_ = encoded.size();
  // The journal names the file it continued, so one left behind is never read into this one.
  journal_live_ = false;
  journal_bytes_ = 0;
  (void)::unlink(journal_path_.c_str());
  return {};
}

base::Error ImportScanCache::AppendJournal(const std::string& lines) {
  if (!journal_live_) {
    // A new journal appears whole, its first line naming the file it continues.
    std::string data;
    TV_TRY_ERR(AppendLine(data, JournalHead{kImportScanCacheVersion,
                                            base::HexEncode(std::span<const uint8_t>(*written_))}));
    data += lines;
    TV_TRY_ERR(atomicfile::ReplaceFile(journal_path_, data, 0600));
    journal_live_ = true;
    journal_bytes_ = data.size();
    return {};
  }
  int fd;
  do {
    fd = ::open(journal_path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::PathError("open", journal_path_, errno);
  platform::File file(platform::UniqueFd(fd), journal_path_);
  // Owner-only like everything under the data directory, a journal an older version left 0644
  // included.
  if (::fchmod(file.Fd(), 0600) != 0) return base::PathError("chmod", journal_path_, errno);
  TV_TRY_ERR(file.Write(lines));
  TV_TRY_ERR(file.Sync());
  TV_TRY_ERR(file.Close());
  journal_bytes_ += lines.size();
  return {};
}

std::optional<ScanFP> ImportScanCache::Entry(const std::string& path) {
  base::MutexLock lock(mu_);
  auto it = fps_.find(path);
  if (it == fps_.end()) return std::nullopt;
  return it->second;
}

void ImportScanCache::RepackSettled() {
  base::MutexLock lock(mu_);
  if (fps_repack_.Due(fps_.size())) base::RepackTable(fps_);
  if (sessions_repack_.Due(sessions_.size())) base::RepackTable(sessions_);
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
  if (it == sessions_.end() && sessions_.size() >= kMaxSessionsInStep) {
    sessions_.clear();
    rewrite_ = true;
  }
  sessions_[key] = in_step;
  changed_sessions_.insert(key);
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
  if (sessions_.erase(key) == 0) return;
  changed_sessions_.insert(key);
  dirty_ = true;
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
