// Recent session scans: the Codex scan looks only at the day folders around today under each
// Codex sessions root; the Claude scan looks only at hot Claude Code session files (imported or
// written within the last window). Both hand each chosen file to the scan entry.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>

#include "internal/adapter/codex/adapter.h"
#include "internal/agentfile/agentfile.h"
#include "internal/base/paths.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

namespace {

constexpr size_t kRecentCodexCap = 16;
constexpr size_t kRecentClaudeCap = 32;
constexpr int64_t kReadinessBound = 2LL * 1024 * 1024;
constexpr int64_t kClaudeScanMaxBytes = 64LL * 1024 * 1024;

std::string Slashed(const std::string& path) {
  std::string s = path;
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool isCodexSessionsRoot(const std::string& path) {
  return base::filepath::Base(path) == "sessions" &&
         base::filepath::Base(base::filepath::Dir(path)) == ".codex";
}

bool isCodexSessionPath(const std::string& path) {
  return Slashed(path).find("/.codex/sessions/") != std::string::npos;
}

bool isClaudeSessionPath(const std::string& path) {
  return Slashed(path).find("/.claude/projects/") != std::string::npos;
}

bool fastLaneNativeImport(const std::string& path) {
  if (!isCodexSessionPath(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kFastLaneBytes;
}

// root/YYYY/MM/DD for the days before, of and after today, in local time and then in UTC;
// duplicates dropped, the first kept.
std::vector<std::string> recentCodexSessionDayDirs(const std::string& root, base::Time now) {
  std::vector<std::string> out;
  for (const base::Time& t : {now.Local(), now.UTC()}) {
    for (int delta : {-1, 0, 1}) {
      base::Time d = base::Time::Date(t.Year(), t.Month(), t.Day() + delta, 12, 0, 0, 0, 0);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%04lld/%02d/%02d", static_cast<long long>(d.Year()),
                    d.Month(), d.Day());
      std::string dir = base::filepath::Join({root, buf});
      if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
    }
  }
  return out;
}

// The file's fingerprint when the Codex adapter judges the rollout ready and neither its size nor
// its modification time moved during the check (a file being written is not taken).
std::optional<scanFP> codexSessionReadyForLiveImport(const std::string& path, int64_t bound) {
  auto before = fingerprintPath(path);
  if (!before || (bound > 0 && before->Size > bound)) return std::nullopt;
  auto opened = agentfile::Open(path, agentfile::Strict(base::filepath::Dir(path)),
                                bound > 0 ? bound : agentfile::kMaxBytes);
  if (!opened) return std::nullopt;
  adapter::codex::ByteReader reader = [&opened](char* buf, size_t n) -> base::Result<size_t> {
    return opened->File.Read(std::span<char>(buf, n));
  };
  auto ready = adapter::codex::SessionReadyForImport(reader);
  if (!ready || !*ready) return std::nullopt;
  auto after = fingerprintPath(path);
  if (!after || *after != *before) return std::nullopt;
  return after;
}

std::vector<scanFileCandidate> Orchestrator::RecentCodexSessionCandidates(const std::string& root,
                                                                          base::Time now) {
  std::vector<scanFileCandidate> out;
  for (const auto& dir : recentCodexSessionDayDirs(root, now)) {
    if (!IsDir(dir)) continue;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string path = base::filepath::Join({dir, n});
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || pathExt(n) != ".jsonl")
        continue;
      int64_t limit = core_.IngestSizeLimit(path);
      if (limit > 0 && st.st_size > limit) continue;
      auto fp = fingerprintFromStat(st);
      if (fp && (scanCache_->unchangedAs(path, *fp) || FailedImportAs(path, *fp))) continue;
      if (st.st_size <= kReadinessBound && !codexSessionReadyForLiveImport(path, kReadinessBound)) {
        continue;
      }
      out.push_back({path, base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                     static_cast<int64_t>(st.st_size), fp.has_value()});
    }
  }
  newerScanFileFirst(out);
  if (out.size() > kRecentCodexCap) out.resize(kRecentCodexCap);
  return out;
}

bool Orchestrator::ScanRecentCandidate(const char* scan, const std::string& path) {
  if (cfg_.Logger != nullptr) {
    cfg_.Logger->Info(std::string(scan) + " recent session scan candidate", {{"path", path}});
  }
  bool handled = HandleScanEvent(path);
  if (!handled && cfg_.Logger != nullptr) {
    cfg_.Logger->Warn(std::string(scan) + " recent session scan did not commit", {{"path", path}});
  }
  return handled;
}

void Orchestrator::ProcessRecentCodexCandidate(const base::Context& ctx, const std::string& path,
                                               bool large) {
  struct Release {
    Orchestrator* o;
    const std::string& path;
    bool large;
    ~Release() {
      std::lock_guard lock(o->recentCodexScanMu_);
      o->recentCodexInFlight_.erase(path);
      if (large) o->recentCodexLargeInFlight_ = false;
    }
  } release{this, path, large};
  if (ctx.Done() || bgDone_.Done()) return;
  (void)ScanRecentCandidate(adapter::codex::AdapterName, path);
}

size_t Orchestrator::ScanRecentCodexSessions(const base::Context& ctx) {
  if (!core_.BeginBackground()) return 0;
  EndBackgroundOnExit end{core_};
  std::vector<scanFileCandidate> cands;
  for (const auto& root : cfg_.RecursiveRoots) {
    if (ctx.Done()) return 0;
    auto abs = base::filepath::Abs(root);
    if (!abs || !isCodexSessionsRoot(*abs)) continue;
    auto more = RecentCodexSessionCandidates(*abs, clock_->Now());
    cands.insert(cands.end(), more.begin(), more.end());
  }
  newerScanFileFirst(cands);

  std::vector<std::string> claimed;
  std::optional<std::string> large;
  {
    std::lock_guard lock(recentCodexScanMu_);
    for (const auto& c : cands) {
      if (recentCodexInFlight_.contains(c.path)) continue;
      if (fastLaneNativeImport(c.path)) {
        recentCodexInFlight_.insert(c.path);
        claimed.push_back(c.path);
      } else if (!large && !recentCodexLargeInFlight_) {
        large = c.path;
        recentCodexInFlight_.insert(c.path);
        recentCodexLargeInFlight_ = true;
      }
    }
  }
  bool large_started = false;
  if (large) {
    if (core_.BeginBackground()) {
      large_started = !tasks_.Go([this, ctx, path = *large] {
        ProcessRecentCodexCandidate(ctx, path, true);
        (void)scanCache_->flush();
        core_.EndBackground();
      });
      if (!large_started) core_.EndBackground();
    }
    if (!large_started) {
      std::lock_guard lock(recentCodexScanMu_);
      recentCodexInFlight_.erase(*large);
      recentCodexLargeInFlight_ = false;
    }
  }
  for (const auto& p : claimed) ProcessRecentCodexCandidate(ctx, p, false);
  (void)scanCache_->flush();
  return claimed.size() + (large_started ? 1 : 0);
}

size_t Orchestrator::ScanRecentCodexSessionDays(const std::string& root, base::Time now) {
  std::vector<scanFileCandidate> cands = RecentCodexSessionCandidates(root, now);
  std::vector<std::string> fast, rest;
  for (const auto& c : cands) (fastLaneNativeImport(c.path) ? fast : rest).push_back(c.path);
  std::atomic<size_t> count{0};
  auto process = [this, &count](const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      if (bgDone_.Done()) return;
      (void)ScanRecentCandidate(adapter::codex::AdapterName, p);
      ++count;
    }
  };
  if (fast.empty() || rest.empty()) {
    std::vector<std::string> all;
    for (const auto& c : cands) all.push_back(c.path);
    process(all);
    return count;
  }
  std::promise<void> rest_done;
  bool started = false;
  if (core_.BeginBackground()) {
    started = !tasks_.Go([&] {
      process(rest);
      core_.EndBackground();
      rest_done.set_value();
    });
    if (!started) core_.EndBackground();
  }
  process(fast);
  if (started) rest_done.get_future().wait();
  return count;
}

void Orchestrator::MarkClaudeHotSession(const std::string& path) {
  if (cfg_.RecentClaudeSessionWindow <= base::Duration::zero() || !isClaudeSessionPath(path)) {
    return;
  }
  auto abs = base::filepath::Abs(path);
  const std::string key = abs ? *abs : path;
  base::Time until = clock_->Now().Add(cfg_.RecentClaudeSessionWindow);
  std::lock_guard lock(recentClaudeScanMu_);
  recentClaudeHot_[key] = until;
}

size_t Orchestrator::ScanRecentClaudeSessions(const base::Context& ctx) {
  if (cfg_.RecentClaudeSessionWindow <= base::Duration::zero() || !core_.BeginBackground()) return 0;
  EndBackgroundOnExit end{core_};
  std::unique_lock lock(recentClaudeScanMu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (cfg_.Logger != nullptr) {
      cfg_.Logger->Warn("claude recent session scan skipped; previous scan still running");
    }
    return 0;
  }
  const base::Time now = clock_->Now();
  std::vector<scanFileCandidate> cands;
  for (auto it = recentClaudeHot_.begin(); it != recentClaudeHot_.end();) {
    const std::string& path = it->first;
    if (now.After(it->second)) {
      it = recentClaudeHot_.erase(it);
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {  // a missing file stays hot until its end
      ++it;
      continue;
    }
    if (S_ISDIR(st.st_mode) || pathExt(path) != ".jsonl") {
      it = recentClaudeHot_.erase(it);
      continue;
    }
    base::Time mod = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    int64_t limit = core_.IngestSizeLimit(path);
    auto fp = fingerprintFromStat(st);
    if (now.Sub(mod) >= cfg_.QuietPeriod && st.st_size <= kClaudeScanMaxBytes &&
        (limit <= 0 || st.st_size <= limit) &&
        !(fp && (scanCache_->unchangedAs(path, *fp) || FailedImportAs(path, *fp)))) {
      cands.push_back({path, mod, static_cast<int64_t>(st.st_size), fp.has_value()});
    }
    ++it;  // a file that is not ready yet stays hot
  }
  lock.unlock();
  newerScanFileFirst(cands);
  if (cands.size() > kRecentClaudeCap) cands.resize(kRecentClaudeCap);
  for (const auto& c : cands) {
    if (ctx.Done() || bgDone_.Done()) return 0;
    (void)ScanRecentCandidate("claude", c.path);
  }
  (void)scanCache_->flush();
  return cands.size();
}

}  // namespace torvelin::syncd
