// Recent session scans, over the session folders the adapters describe
// (adapter::SessionFileLayout): the dated scan looks only at the day folders around today under
// each session root kept by day; the hot scan looks only at hot session files (imported or written
// within the last window; an imported file only when it was itself modified within it). Both hand
// each chosen file to the scan entry.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <limits>

#include "internal/base/paths.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

namespace {

constexpr size_t kRecentDatedCap = 16;
constexpr size_t kRecentHotCap = 32;
constexpr int64_t kReadinessBound = 2LL * 1024 * 1024;
constexpr int64_t kHotScanMaxBytes = 64LL * 1024 * 1024;
constexpr int64_t kDayListingSettledNanos = platform::FolderStamp::kSettledNanos;
constexpr size_t kMaxDayListings = 64;
// A day folder's file unchanged since its last import and last written longer ago than this is
// looked at by the dated scan only every kQuietFileRecheck.
constexpr base::Duration kQuietFileAge = std::chrono::minutes(10);
constexpr base::Duration kQuietFileRecheck = std::chrono::seconds(30);

}  // namespace

// root/YYYY/MM/DD for the days before, of and after today, in local time and then in UTC;
// duplicates dropped, the first kept.
std::vector<std::string> RecentSessionDayDirs(const std::string& root, base::Time now) {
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

// The file's fingerprint when its agent judges the session ready and neither its size nor its
// modification time moved during the check (a file being written is not taken).
std::optional<ScanFP> SessionReadyForLiveImport(adapter::SessionFileLayout& layout,
                                                const std::string& path, int64_t bound) {
  auto before = FingerprintPath(path);
  if (!before || (bound > 0 && before->Size > bound)) return std::nullopt;
  auto ready = layout.SessionFileReady(path, bound);
  if (!ready || !*ready) return std::nullopt;
  auto after = FingerprintPath(path);
  if (!after || *after != *before) return std::nullopt;
  return after;
}

std::vector<ScanFileCandidate> Orchestrator::RecentDatedSessionCandidates(
    adapter::SessionFileLayout& layout, const std::string& root, base::Time now) {
  std::vector<ScanFileCandidate> out;
  const int64_t now_ns = now.UnixNanos();
  for (const auto& dir : RecentSessionDayDirs(root, now)) {
    // A folder still as listed whose files are all quiet is passed over after one look at it.
    struct stat dst{};
    if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) ||
        DayFolderQuiet(dir, FolderStamp::Of(dst), now_ns)) {
      continue;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;
    // The earliest time a quiet file is due again; 0 when some file is looked at every poll.
    int64_t all_quiet_until = std::numeric_limits<int64_t>::max();
    const std::shared_ptr<const std::vector<std::string>> listed =
        DaySessionFileNames(dir, dfd, now_ns);
    const std::vector<std::string>& names = *listed;
    for (const auto& n : names) {
      // Every 500 ms each file of the day folders is looked at: its metadata is read relative to
      // the folder, and an unchanged file (nearly all of them) is passed over before anything
      // else is asked; the size limit asks which agent's session file the path is. A file found
      // unchanged and last written long ago is looked at again only after a while: the folder's
      // watch tells its next change at once, this poll within kQuietFileRecheck. A folder whose
      // files are all so is not gone through at all until the first of them is due.
      if (const int64_t until = QuietDayFileUntil(dir, n); now_ns < until) {
        all_quiet_until = std::min(all_quiet_until, until);
        continue;
      }
      struct stat st{};
      if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
        all_quiet_until = 0;
        continue;
      }
      std::string path = dir + "/" + n;
      auto fp = FingerprintFromStat(st);
      const bool unchanged = fp && scan_cache_->UnchangedAs(path, *fp);
      // A rollout still as the engine last wrote (or imported) it holds nothing the store lacks:
      // taking it again would only repeat the write's plans. One still as the engine wrote it
      // counts as quiet whatever its age (the write records it in the scan cache too), as a first
      // start leaves one such fresh rollout per conversation in today's folder; so does one the
      // scan cache lacks that is still as last imported or written.
      const bool seen = fp && fingerprints_.StillAsRecorded(path, fp->Size, fp->ModNano);
      const bool own =
          seen && (!unchanged || fingerprints_.StillAsWritten(path, fp->Size, fp->ModNano));
      // After a restart the same holds of a file still as an earlier run recorded it (the scan
      // cache outlives the run), that this run has neither imported nor written and nobody has
      // written since before this run began: a restart soon after a first start would otherwise
      // look at every rollout that start wrote at every poll for ten minutes, and find each one
      // unchanged.
      const bool left_as_recorded =
          unchanged && !seen && fp->ModNano < run_start_nano_ - kDayListingSettledNanos;
      if (own || left_as_recorded || (unchanged && now_ns - fp->ModNano > kQuietFileAge.count())) {
        // Due at the next whole kQuietFileRecheck of the clock (within it): the files of a folder
        // fall due together, and the folder is gone through once a re-check, not at every poll.
        const int64_t until = (now_ns / kQuietFileRecheck.count() + 1) * kQuietFileRecheck.count();
        MarkQuietDayFile(dir, n, until);
        all_quiet_until = std::min(all_quiet_until, until);
      } else {
        all_quiet_until = 0;
      }
      if (seen || unchanged) continue;
      if (fp && FailedImportAs(path, *fp)) continue;
      // A rollout the engine is writing right now (marked, its fingerprint not recorded yet) is
      // its own write: taken now it would come back as an update of the conversation. It is
      // looked at again at the next poll; once the write has recorded it, it counts as quiet.
      if (guard_->Suppressed(path)) continue;
      int64_t limit = core_.IngestSizeLimit(path);
      if (limit > 0 && st.st_size > limit) continue;
      if (st.st_size <= kReadinessBound &&
          !SessionReadyForLiveImport(layout, path, kReadinessBound)) {
        continue;
      }
      out.push_back({std::move(path), base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                     static_cast<int64_t>(st.st_size), fp.has_value()});
    }
    if (!names.empty()) MarkQuietDayFolder(dir, all_quiet_until);
    ::close(dfd);
  }
  NewerScanFileFirst(out);
  if (out.size() > kRecentDatedCap) out.resize(kRecentDatedCap);
  return out;
}

int64_t Orchestrator::QuietDayFileUntil(const std::string& dir, const std::string& name) {
  std::lock_guard lock(day_listings_mu_);
  auto it = day_listings_.find(dir);
  if (it == day_listings_.end()) return 0;
  auto q = it->second.QuietUntilNano.find(name);
  return q != it->second.QuietUntilNano.end() ? q->second : 0;
}

void Orchestrator::MarkQuietDayFile(const std::string& dir, const std::string& name,
                                    int64_t until_ns) {
  std::lock_guard lock(day_listings_mu_);
  auto it = day_listings_.find(dir);
  if (it != day_listings_.end()) it->second.QuietUntilNano[name] = until_ns;
}

void Orchestrator::MarkQuietDayFolder(const std::string& dir, int64_t until_ns) {
  std::lock_guard lock(day_listings_mu_);
  auto it = day_listings_.find(dir);
  if (it != day_listings_.end()) it->second.AllQuietUntilNano = until_ns;
}

bool Orchestrator::DayFolderQuiet(const std::string& dir, const FolderStamp& stamp,
                                  int64_t now_ns) {
  std::lock_guard lock(day_listings_mu_);
  auto it = day_listings_.find(dir);
  return it != day_listings_.end() && stamp.Settled() && it->second.Stamp == stamp &&
         now_ns < it->second.AllQuietUntilNano;
}

std::shared_ptr<const std::vector<std::string>> Orchestrator::DaySessionFileNames(
    const std::string& dir, int dfd, int64_t now_ns) {
  static const auto kNone = std::make_shared<const std::vector<std::string>>();
  struct stat dst{};
  if (::fstat(dfd, &dst) != 0) return kNone;
  // A listing is kept only once its folder has been still for a while.
  const FolderStamp stamp = FolderStamp::Of(dst);
  const bool settled = stamp.Settled();
  {
    std::lock_guard lock(day_listings_mu_);
    auto it = day_listings_.find(dir);
    if (it != day_listings_.end() && settled && it->second.Stamp == stamp) {
      if (now_ns < it->second.AllQuietUntilNano) return kNone;
      return it->second.Names;
    }
  }
  auto listed = std::make_shared<std::vector<std::string>>();
  std::vector<std::string>& names = *listed;
  int fd = ::dup(dfd);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    return kNone;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != ".." && PathExt(std::string(n)) == ".jsonl") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::lock_guard lock(day_listings_mu_);
  // Only the folders around today are listed: the table is dropped when the days move on.
  if (day_listings_.size() >= kMaxDayListings && !day_listings_.contains(dir)) {
    day_listings_.clear();
  }
  DayListing& listing = day_listings_[dir];
  // A quiet file still listed stays quiet: a file added beside it (a first start writes one
  // rollout after another into today's folder) leaves it as it was, and its own change its
  // folder's watch tells at once. A listing taken while the folder is still changing is used
  // once only (its stamp is left empty), but keeps the marks.
  std::map<std::string, int64_t> kept;
  for (const auto& n : names) {
    if (auto q = listing.QuietUntilNano.find(n); q != listing.QuietUntilNano.end()) {
      kept.emplace(n, q->second);
    }
  }
  listing = DayListing{settled ? stamp : FolderStamp{}, listed, std::move(kept)};
  return listed;
}

bool Orchestrator::ScanRecentCandidate(const std::string& agent, const std::string& path) {
  if (cfg_.Logger != nullptr) {
    cfg_.Logger->Info(agent + " recent session scan candidate", {{"path", path}});
  }
  bool handled = HandleScanEvent(path);
  if (!handled && cfg_.Logger != nullptr) {
    cfg_.Logger->Warn(agent + " recent session scan did not commit", {{"path", path}});
  }
  return handled;
}

void Orchestrator::ProcessRecentDatedCandidate(const base::Context& ctx, const std::string& agent,
                                               const std::string& path, bool large) {
  struct Release {
    Orchestrator* O;
    const std::string& Path;
    bool Large;
    ~Release() {
      std::lock_guard lock(O->recent_dated_scan_mu_);
      O->recent_dated_in_flight_.erase(Path);
      if (Large) O->recent_dated_large_in_flight_ = false;
    }
  } release{this, path, large};
  if (ctx.Done() || bg_done_.Done()) return;
  (void)ScanRecentCandidate(agent, path);
}

size_t Orchestrator::ScanDatedSessionFolders(const base::Context& ctx) {
  if (!core_.BeginBackground()) return 0;
  EndBackgroundOnExit end{core_};
  // Each candidate with the agent whose session root holds it.
  std::vector<ScanFileCandidate> cands;
  std::map<std::string, std::string> agent_of;
  for (const auto& root : cfg_.RecursiveRoots) {
    if (ctx.Done()) return 0;
    auto abs = base::filepath::Abs(root);
    if (!abs) continue;
    auto owner = core_.DatedSessionRootOwner(*abs);
    if (owner.Layout == nullptr) continue;
    auto more = RecentDatedSessionCandidates(*owner.Layout, *abs, clock_->Now());
    for (const auto& c : more) agent_of.emplace(c.Path, owner.Agent->Name());
    cands.insert(cands.end(), more.begin(), more.end());
  }
  NewerScanFileFirst(cands);

  std::vector<std::string> claimed;
  std::optional<std::string> large;
  {
    std::lock_guard lock(recent_dated_scan_mu_);
    for (const auto& c : cands) {
      if (recent_dated_in_flight_.contains(c.Path)) continue;
      if (core_.FastLaneImport(c.Path)) {
        recent_dated_in_flight_.insert(c.Path);
        claimed.push_back(c.Path);
      } else if (!large && !recent_dated_large_in_flight_) {
        large = c.Path;
        recent_dated_in_flight_.insert(c.Path);
        recent_dated_large_in_flight_ = true;
      }
    }
  }
  bool large_started = false;
  if (large) {
    if (core_.BeginBackground()) {
      large_started = !tasks_.Spawn([this, ctx, agent = agent_of[*large], path = *large] {
        ProcessRecentDatedCandidate(ctx, agent, path, true);
        (void)scan_cache_->Flush();
        core_.EndBackground();
      });
      if (!large_started) core_.EndBackground();
    }
    if (!large_started) {
      std::lock_guard lock(recent_dated_scan_mu_);
      recent_dated_in_flight_.erase(*large);
      recent_dated_large_in_flight_ = false;
    }
  }
  for (const auto& p : claimed) ProcessRecentDatedCandidate(ctx, agent_of[p], p, false);
  (void)scan_cache_->Flush();
  return claimed.size() + (large_started ? 1 : 0);
}

size_t Orchestrator::ScanRecentSessionDays(const SessionFileOwner& owner, const std::string& root,
                                           base::Time now) {
  std::vector<ScanFileCandidate> cands = RecentDatedSessionCandidates(*owner.Layout, root, now);
  // The initial scan counts these files in its progress too (its other half runs on a task).
  const bool initial = CountsInitialProgress();
  std::vector<ScanFileCandidate> fast, rest;
  for (const auto& c : cands) {
    (core_.FastLaneImport(c.Path) ? fast : rest).push_back(c);
    if (initial) CountInitialListed(1, c.Size);
  }
  std::atomic<size_t> count{0};
  const std::string name = owner.Agent->Name();
  auto process = [this, &count, &name, initial](const std::vector<ScanFileCandidate>& files) {
    for (const auto& c : files) {
      if (bg_done_.Done()) return;
      (void)ScanRecentCandidate(name, c.Path);
      ++count;
      if (initial) CountInitialDone(c.Size);
    }
  };
  if (fast.empty() || rest.empty()) {
    process(cands);
    return count;
  }
  std::promise<void> rest_done;
  bool started = false;
  if (core_.BeginBackground()) {
    started = !tasks_.Spawn([&] {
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

void Orchestrator::MarkHotSession(const std::string& path) {
  if (cfg_.HotSessionWindow <= base::Duration::zero()) return;
  auto owner = core_.SessionFileOwnerOf(path);
  if (owner.Layout == nullptr ||
      owner.Layout->SessionScan() != adapter::SessionScanStyle::kHotFiles) {
    return;
  }
  auto abs = base::filepath::Abs(path);
  const std::string key = abs ? *abs : path;
  base::Time until = clock_->Now().Add(cfg_.HotSessionWindow);
  std::lock_guard lock(recent_hot_scan_mu_);
  recent_hot_[key] = {until, owner.Agent->Name()};
}

void Orchestrator::MarkImportedHotSession(const std::string& path) {
  if (cfg_.HotSessionWindow <= base::Duration::zero()) return;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    const base::Time mod = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (clock_->Now().Sub(mod) > cfg_.HotSessionWindow) return;
  }
  MarkHotSession(path);
}

size_t Orchestrator::ScanHotSessionFiles(const base::Context& ctx) {
  if (cfg_.HotSessionWindow <= base::Duration::zero() || !core_.BeginBackground()) return 0;
  EndBackgroundOnExit end{core_};
  std::unique_lock lock(recent_hot_scan_mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (cfg_.Logger != nullptr) {
      cfg_.Logger->Warn("hot session scan skipped; previous scan still running");
    }
    return 0;
  }
  const base::Time now = clock_->Now();
  std::vector<ScanFileCandidate> cands;
  std::map<std::string, std::string> agent_of;
  for (auto it = recent_hot_.begin(); it != recent_hot_.end();) {
    const std::string& path = it->first;
    if (now.After(it->second.Until)) {
      it = recent_hot_.erase(it);
      continue;
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {  // a missing file stays hot until its end
      ++it;
      continue;
    }
    if (S_ISDIR(st.st_mode) || PathExt(path) != ".jsonl") {
      it = recent_hot_.erase(it);
      continue;
    }
    base::Time mod = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    auto fp = FingerprintFromStat(st);
    // The size limit (which agent's session file the path is) is asked last, of a changed file.
    if (now.Sub(mod) >= cfg_.QuietPeriod && st.st_size <= kHotScanMaxBytes &&
        !(fp && (scan_cache_->UnchangedAs(path, *fp) || FailedImportAs(path, *fp))) && [&] {
          const int64_t limit = core_.IngestSizeLimit(path);
          return limit <= 0 || st.st_size <= limit;
        }()) {
      cands.push_back({path, mod, static_cast<int64_t>(st.st_size), fp.has_value()});
      agent_of.emplace(path, it->second.Agent);
    }
    ++it;  // a file that is not ready yet stays hot
  }
  lock.unlock();
  NewerScanFileFirst(cands);
  if (cands.size() > kRecentHotCap) cands.resize(kRecentHotCap);
  for (const auto& c : cands) {
    if (ctx.Done() || bg_done_.Done()) return 0;
    (void)ScanRecentCandidate(agent_of[c.Path], c.Path);
  }
  (void)scan_cache_->Flush();
  return cands.size();
}

}  // namespace torvelin::syncd
