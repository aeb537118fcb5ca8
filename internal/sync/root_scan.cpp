// Root scans: the agents' native roots listed newest first and handed, file by file, to the
// same import a watcher event takes. The import scan cache lets an unchanged file pass at the
// cost of the one metadata read the listing makes anyway.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/paths.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

namespace {

bool SkippedTreeFolder(std::string_view name) {
  return name == ".git" || name == ".hg" || name == ".jj" || name == ".svn" ||
         name == "node_modules";
}

base::Time ModTime(const struct stat& st) {
  return base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

ScanFileCandidate Candidate(std::string path, const struct stat& st) {
  ScanFileCandidate c{std::move(path), ModTime(st), static_cast<int64_t>(st.st_size), false};
  c.HasFP = S_ISREG(st.st_mode);
  return c;
}

// The names in a directory, in byte order; false when it cannot be listed.
bool ListNames(int dirfd, std::vector<std::string>& names) {
  int fd = ::dup(dirfd);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace

void NewerScanFileFirst(std::vector<ScanFileCandidate>& c) {
  std::stable_sort(c.begin(), c.end(), [](const ScanFileCandidate& a, const ScanFileCandidate& b) {
    return a.Mod.After(b.Mod);
  });
}

bool Orchestrator::HandleScanEvent(const std::string& path) {
  return HandleScanEventWith(path, std::nullopt);
}

bool Orchestrator::HandleScanEventWith(const std::string& path, std::optional<ScanFP> fp) {
  if (!fp) {
    fp = FingerprintPath(path);
  } else if (scan_cache_->UnchangedAs(path, *fp)) {
    // The import would answer handled for an unchanged file; the walk has just read its
    // metadata, so nothing more is read.
    return true;
  }
  // A failed import of this very version of the file waits for its backoff.
  if (fp && FailedImportAs(path, *fp)) return false;
  Disposition d = importer_.HandleEventWithDisposition(path);
  if (d.Handled) {
    ClearFailedImport(path);
    return true;
  }
  // A file nobody took is passed over until it changes; one whose import failed is not, so that
  // a passing fault of its adapter does not keep the change out for good. A failure that holds
  // while the file stays as it is waits for a change or its backoff: such a file is not read
  // again on every scan.
  if (!d.Withheld && !d.Failed && fp) scan_cache_->RecordFingerprint(path, *fp);
  if (d.Failed && d.Lasting && fp) RecordFailedImport(path, *fp);
  return false;
}

bool Orchestrator::CountsInitialProgress() const {
  return initial_scanning_.load() && initial_scan_thread_.load() == std::this_thread::get_id();
}

void Orchestrator::ScanCandidates(std::vector<ScanFileCandidate>& cands) {
  NewerScanFileFirst(cands);
  const bool initial = CountsInitialProgress();
  if (initial) {
    int64_t bytes = 0;
    for (const auto& c : cands) bytes += c.Size;
    CountInitialListed(static_cast<int64_t>(cands.size()), bytes);
  }
  for (const auto& c : cands) {
    if (bg_done_.Done()) return;
    std::optional<ScanFP> fp;
    if (c.HasFP) fp = ScanFP{c.Size, c.Mod.UnixNanos()};
    (void)HandleScanEventWith(c.Path, fp);
    if (initial) CountInitialDone(c.Size);
  }
}

base::Error Orchestrator::ScanRoot(const std::string& dir) {
  if (cfg_.Recursive) return ScanRootRecursive(dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", dir, std::strerror(errno));
  std::vector<std::string> names;
  bool listed = ListNames(fd, names);
  const int list_errno = errno;
  std::vector<ScanFileCandidate> cands;
  if (listed) {
    for (const auto& n : names) {
      struct stat st{};
      if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
      cands.push_back(Candidate(base::filepath::Join({dir, n}), st));
    }
  }
  ::close(fd);
  if (!listed) return base::Errorf("readdirent {}: {}", dir, std::strerror(list_errno));
  ScanCandidates(cands);
  return {};
}

base::Error Orchestrator::ScanRootRecursive(const std::string& root) {
  std::vector<ScanFileCandidate> cands;
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) {
    cands.push_back(Candidate(root, st));
  } else {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    // A later walk (the live scan's, every 30 s) lists only the folders that changed and hands on
    // only the files that did: an unchanged file would be passed over by its scan cache entry
    // anyway. The first import's walk hands on every file, as it counts them all.
    TreeWalk walk;
    walk.Later = !CountsInitialProgress();
    const std::string key = base::filepath::Clean(root);
    {
      std::lock_guard lock(tree_listings_mu_);
      walk.Listings = std::move(tree_listings_[key]);
    }
    WalkTree(walk, fd, key, cands);
    ::close(fd);
    walk.Listings.EndWalk();
    std::lock_guard lock(tree_listings_mu_);
    tree_listings_[key] = std::move(walk.Listings);
  }
  ScanCandidates(cands);
  return {};
}

// Walks a tree in lexical order: every entry that is not a folder (a link counts as a file,
// with its own time) becomes a candidate; entries whose metadata cannot be read are skipped.
void Orchestrator::WalkTree(TreeWalk& walk, int dirfd, const std::string& dir,
                            std::vector<ScanFileCandidate>& out) {
  platform::FolderListings::Entries entries = walk.Listings.List(dirfd, dir);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    const std::string& n = e.Name;
    struct stat st{};
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string path = dir + "/" + n;
    if (!S_ISDIR(st.st_mode)) {
      if (walk.Later) {
        auto fp = FingerprintFromStat(st);
        if (fp && scan_cache_->UnchangedAs(path, *fp)) continue;
      }
      out.push_back(Candidate(std::move(path), st));
      continue;
    }
    if (SkippedTreeFolder(n)) continue;
    int sub = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    WalkTree(walk, sub, path, out);
    ::close(sub);
  }
}

// Steps shared by the configured-roots and native-roots scans.
bool Orchestrator::ScanNativeRootsOf(const base::Context& ctx, bool native) {
  const Config& cfg = cfg_;
  auto stop = [&] { return ctx.Done() || bg_done_.Done(); };
  for (const auto& root : cfg.AdditionalRoots) {
    if (stop()) return false;
    auto abs = base::filepath::Abs(root);
    if (abs) (void)ScanRoot(*abs);
  }
  for (const auto& root : cfg.RecursiveRoots) {
    if (stop()) return false;
    auto abs = base::filepath::Abs(root);
    if (!abs) continue;
    if (auto owner = core_.DatedSessionRootOwner(*abs); owner.Layout != nullptr) {
      if (native && cfg.DedicatedDatedSessionScan) continue;
      (void)ScanRecentSessionDays(owner, *abs, clock_->Now());
    } else {
      (void)ScanRootRecursive(*abs);
    }
  }
  for (const auto& root : cfg.MetadataRoots) {
    if (stop()) return false;
    auto abs = base::filepath::Abs(root);
    if (abs) (void)ScanRootRecursive(*abs);
  }
  for (const auto& file : cfg.WatchFiles) {
    if (stop()) return false;
    auto abs = base::filepath::Abs(file);
    if (!abs) continue;
    struct stat st{};
    if (::stat(abs->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const bool initial = CountsInitialProgress();
    if (initial) CountInitialListed(1, st.st_size);
    (void)HandleScanEvent(*abs);
    if (initial) CountInitialDone(st.st_size);
  }
  (void)ScanCache().Flush();
  return true;
}

base::Error Orchestrator::ScanConfiguredRoots(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  if (base::Error err = ScanRoot(cfg_.Dir)) return err;
  ScanProjectNativeRoots(cfg_.Dir);
  (void)ScanNativeRootsOf(ctx, false);
  return {};
}

void Orchestrator::ScanNativeRoots(const base::Context& ctx) { (void)ScanNativeRootsOf(ctx, true); }

base::Error Orchestrator::InitialScan(const base::Context& ctx) {
  if (!core_.BeginBackground()) return {};
  EndBackgroundOnExit end{core_};
  // Every agent's files are imported before any is written: an agent whose roots come later in
  // the scan must not find its text replaced before the store has seen it.
  importer_.HoldFanOut();
  const base::Time started = clock_->Now();
  initial_scan_thread_ = std::this_thread::get_id();
  initial_scanning_ = true;
  base::Error err = ScanConfiguredRoots(ctx);
  initial_scanning_ = false;
  if (!err) {
    initial_scan_finished_ = true;
    if (cfg_.Logger != nullptr) {
      const ImportProgress p = InitialImportProgress();
      cfg_.Logger->Info(
          "first import finished",
          {{"files", p.FilesDone}, {"bytes", p.BytesDone}, {"took", clock_->Now().Sub(started)}});
    }
  }
  importer_.ReleaseFanOut(ctx);
  deferred_.ReleaseDrains();
  inbound_.StartupImportDone();
  if (err) return base::Errorf("syncd: initial scan: {}", base::W(err));
  return {};
}

Orchestrator::ImportProgress Orchestrator::InitialImportProgress() const {
  ImportProgress p;
  p.FilesDone = initial_files_done_.load();
  p.FilesTotal = initial_files_total_.load();
  p.BytesDone = initial_bytes_done_.load();
  p.BytesTotal = initial_bytes_total_.load();
  p.Finished = initial_scan_finished_.load();
  p.Started = p.Finished || initial_scanning_.load();
  return p;
}

void Orchestrator::ScanRoots(const base::Context&, const std::vector<std::string>& roots) {
  if (!core_.BeginBackground()) return;
  for (const auto& root : roots) {
    if (bg_done_.Done()) break;
    auto abs = base::filepath::Abs(root);
    if (abs) (void)ScanRoot(*abs);
  }
  core_.EndBackground();
}

// Every configured root at LiveScanInterval (the daemon leaves it at zero and runs the native
// live scan instead).
void Orchestrator::RunLiveScan(const base::Context& ctx) {
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  base::DoneCallback on_close = bg_done_.OnDone(cancel);
  base::Ticker ticker(*clock_, cfg_.LiveScanInterval);
  for (;;) {
    if (!ticker.Wait(run_ctx)) break;
    (void)ScanConfiguredRoots(run_ctx);
  }
  ticker.Stop();
  cancel();
}

}  // namespace torvelin::syncd
