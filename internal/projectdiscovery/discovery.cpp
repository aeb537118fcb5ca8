/*
 * Turns the folders that agents report into one merged list of project candidates, newest first,
 * and remembers per file what earlier reads have shown. HarvestAll resolves the excluded roots
 * once, passes each report through ResolveCandidateWithin and merges on the resolved path; Cache
 * then publishes the list and hands the agent names to the registry. PresenceMemory stands apart
 * from that path: KeepIn loads it, Recall, Learn, Wrote and Grew mark entries as visited during a
 * walk, and EndWalk drops the unmarked ones and saves. Each class guards its state with its own
 * lock, and Cache does not hold its lock while harvesting.
 */
#include "internal/projectdiscovery/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/platform/dir_fd.h"
#include "internal/project/identity.h"

namespace torvelin::projectdiscovery {
namespace {

namespace fp = base::filepath;

base::Error Fail(const char* text) { return base::NewError(text); }

// Whether path lies at or below root (both absolute and clean).
bool PathWithin(const std::string& root, const std::string& path) {
  auto rel = fp::Rel(root, path);
  if (!rel) return false;
  // ".." and "../" are tested apart because a name may begin with two dots: "/a/..b" relative to
  // "/a" is "..b" and lies inside.
  return *rel == "." || (*rel != ".." && !rel->starts_with("../") && !fp::IsAbs(*rel));
}

// An excluded root with its links resolved; a root that does not exist yet is resolved through
// its nearest existing ancestor, so that a folder created there later is still excluded.
base::Result<std::string> ResolveRoot(const std::string& root) {
  TV_ASSIGN_OR_RETURN(std::string cur, fp::Abs(root));
  cur = fp::Clean(cur);
  std::vector<std::string> missing;
  while (true) {
    auto resolved = project::EvalSymlinks(cur);
    if (resolved) {
      std::vector<std::string> parts{*resolved};
      // The names were collected from the end upwards, so they are joined in reverse. For "/a/b/c"
      // where only "/a" exists and links to "/r", missing holds "c", "b" and the result is
      // "/r/b/c".
      parts.insert(parts.end(), missing.rbegin(), missing.rend());
      return fp::Clean(fp::Join(parts));
    }
    // Only a missing path is climbed past. Other failures, such as a denied access, become an
    // error that makes ResolveCandidateWithin refuse candidates, so an exclusion is not silently
    // lost.
    if (!base::Is(resolved.error(), base::ErrNotExist)) {
      return std::unexpected(
          base::Errorf("projectdiscovery: unsafe exclusion root: {}", base::W(resolved.error())));
    }
    std::string parent = fp::Dir(cur);
    // The parent of "/" is "/" itself, which ends the climb.
    if (parent == cur) {
      return std::unexpected(Fail("projectdiscovery: exclusion root has no resolvable ancestor"));
    }
    std::string last = fp::Base(cur);
    if (last == "." || last == ".." || last.find('/') != std::string::npos) {
      return std::unexpected(Fail("projectdiscovery: unsafe exclusion component"));
    }
    missing.push_back(std::move(last));
    cur = std::move(parent);
  }
}

bool HasExcludedSegment(const std::string& path) {
  static constexpr std::string_view kSegments[] = {".git", ".hg", ".jj", ".svn", "node_modules"};
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // Whole components are compared, so ".github" is not taken for ".git".
    if (std::find(std::begin(kSegments), std::end(kSegments), seg) != std::end(kSegments)) {
      return true;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

// The merge key of a registry entry or a discovered folder: links resolved and absolute, each
// step falling back to the path as it was.
std::string RefreshKey(const std::string& path) {
  auto resolved = project::EvalSymlinks(path);
  std::string key = resolved ? *resolved : path;
  auto abs = fp::Abs(key);
  return abs ? *abs : key;
}

// One file of a PresenceMemory as its file keeps it; an empty Cwd: the file names no folder.
struct PresenceDisk {
  std::string Path;
  std::uint64_t Dev = 0, Ino = 0;
  std::int64_t Size = 0, ModNano = 0;
  std::string Cwd;
  base::Time At;
  static constexpr auto Fields() {
    using base::Field;
    using R = PresenceDisk;
    // These names are the saved format. When their meaning changes, kVersion has to change too, so
    // that KeepIn drops the older files.
    return std::tuple{Field("path", &R::Path),
                      Field("dev", &R::Dev),
                      Field("ino", &R::Ino),
                      Field("size", &R::Size),
                      Field("mod_nano", &R::ModNano),
                      Field("cwd", &R::Cwd, base::kOmitEmpty),
                      Field("at", &R::At, base::kOmitZero)};
  }
};

struct PresencesDisk {
  // Starts at 0, which differs from kVersion, so a record whose version was never filled in is not
  // accepted.
  int Version = 0;
  std::vector<PresenceDisk> Files;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("version", &PresencesDisk::Version),
                      Field("files", &PresencesDisk::Files)};
  }
};

}  // namespace

FileStamp FileStamp::Of(const platform::FileInfo& info) {
  // Device and inode are part of the stamp so that a file replaced by another one is noticed even
  // when size and time agree.
  return FileStamp{info.ID.Dev, info.ID.Ino, info.Size, info.MtimeNs};
}

void PresenceMemory::KeepIn(const std::string& file) {
  PresencesDisk disk;
  auto data = base::ReadFile(file);
  // Clearing also removes whatever a failed decode had already filled in. Reading and decoding
  // happen before the lock is taken, so other tasks don't wait for the disk.
  if (!data || base::DecodeJson(*data, &disk) || disk.Version != kVersion) disk.Files.clear();
  base::MutexLock lock(mu_);
  file_ = file;
  for (PresenceDisk& d : disk.Files) {
    if (d.Path.empty() || d.Size < 0) continue;
    // Walked stays false: a loaded entry must be recalled or learnt again in the next walk, or
    // EndWalk drops it.
    Entry e{FileStamp{d.Dev, d.Ino, d.Size, d.ModNano}, std::nullopt};
    if (!d.Cwd.empty()) e.Seen = adapter::ProjectPresence{std::move(d.Cwd), d.At};
    // What this run learnt already knows better than the file.
    entries_.try_emplace(std::move(d.Path), std::move(e));
  }
}

// The result has two levels. An empty outer value means the file must be read; a present one
// holding an empty Learnt means the file is known to name no folder.
std::optional<PresenceMemory::Learnt> PresenceMemory::Recall(const std::string& path,
                                                             const FileStamp& now) {
  base::MutexLock lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end() || it->second.Stamp != now) return std::nullopt;
  // Counts as a visit, so EndWalk keeps the entry although the file was not opened.
  it->second.Walked = true;
  return it->second.Seen;
}

void PresenceMemory::Learn(const std::string& path, const FileStamp& stamp, Learnt learnt,
                           base::Time read_at) {
  base::MutexLock lock(mu_);
  // Still being written: a later write in the same tick would leave this stamp.
  if (!base::Time::UnixNano(stamp.ModNano).Before(read_at.Add(-kSettle))) {
    // An older entry for the path goes as well, and only a real removal asks for a save.
    changed_ |= entries_.erase(path) > 0;
    return;
  }
  Entry& e = entries_[path];
  // Time offers Before here, so two times count as equal when neither is before the other.
  auto same = [](const Learnt& a, const Learnt& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return a->Path == b->Path && !a->LastActive.Before(b->LastActive) &&
           !b->LastActive.Before(a->LastActive);
  };
  // Must run before e is overwritten and learnt is moved from. The |= keeps a change noted earlier
  // in the walk.
  changed_ |= e.Stamp != stamp || !same(e.Seen, learnt);
  e = Entry{stamp, std::move(learnt), true};
}

void PresenceMemory::Wrote(const std::string& path, const FileStamp& stamp, Learnt learnt) {
  base::MutexLock lock(mu_);
  // Walked: a walk under way that listed path before this write keeps it all the same.
  entries_[path] = Entry{stamp, std::move(learnt), true};
  changed_ = true;
}

// Moves an answer over to the new stamp without a read. An entry under a stamp other than before
// is left alone, so a later Recall with the new stamp misses and the file is read.
void PresenceMemory::Grew(const std::string& path, const FileStamp& before,
                          const FileStamp& after) {
  base::MutexLock lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end() || it->second.Stamp != before || !it->second.Seen) return;
  it->second.Stamp = after;
  it->second.Walked = true;
  changed_ = true;
}

// Call it once after a complete walk. The marks are cleared here, so a second call with no visits
// in between would forget every entry.
base::Error PresenceMemory::EndWalk() {
  base::MutexLock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second.Walked) {
      it = entries_.erase(it);
      changed_ = true;
      continue;
    }
    it->second.Walked = false;
    ++it;
  }
  // Without a file changed_ stays set, so the first EndWalk after KeepIn still saves what was
  // learnt before.
  if (file_.empty() || !changed_) return {};
  PresencesDisk disk{kVersion, {}};
  for (const auto& [path, e] : entries_) {
    PresenceDisk d{path, e.Stamp.Dev, e.Stamp.Ino, e.Stamp.Size, e.Stamp.ModNano, {}, {}};
    if (e.Seen) {
      d.Cwd = e.Seen->Path;
      d.At = e.Seen->LastActive;
    }
    disk.Files.push_back(std::move(d));
  }
  // The map has no fixed order; sorting makes equal contents give the same file.
  std::sort(disk.Files.begin(), disk.Files.end(),
            [](const PresenceDisk& a, const PresenceDisk& b) { return a.Path < b.Path; });
  TV_ASSIGN_OR_RETURN_ERR(std::string encoded, base::EncodeJson(disk));
  // On failure changed_ stays true, so the next EndWalk tries again. Mode 0600 keeps the recorded
  // folders readable by the owner only.
  if (base::Error err = atomicfile::ReplaceFile(file_, encoded, 0600)) {
    return base::Errorf("projectdiscovery: save presence memory: {}", base::W(err));
  }
  changed_ = false;
  return {};
}

namespace {

// The state directory and the excluded roots, each resolved (or the error that makes every
// candidate fail), in that order; empty entries are left out.
std::vector<base::Result<std::string>> ResolvedRoots(const PathPolicy& policy) {
  std::vector<base::Result<std::string>> out;
  if (!policy.StateDir.empty()) out.push_back(ResolveRoot(policy.StateDir));
  for (const std::string& r : policy.ExcludedRoots) {
    if (!r.empty()) out.push_back(ResolveRoot(r));
  }
  return out;
}

// ResolveCandidate with the policy's roots resolved already: a harvest resolves them once, not
// once for each of its candidates.
base::Result<ResolvedCandidate> ResolveCandidateWithin(
    const std::string& candidate, const std::vector<base::Result<std::string>>& roots) {
  auto abs = fp::Abs(candidate);
  if (!abs) {
    return std::unexpected(
        base::Errorf("projectdiscovery: absolute candidate: {}", base::W(abs.error())));
  }
  std::string clean = fp::Clean(*abs);
  if (clean.empty() || clean == "." || clean == "/") {
    return std::unexpected(Fail("projectdiscovery: root is not a project candidate"));
  }
  auto resolved_raw = project::EvalSymlinks(clean);
  if (!resolved_raw) {
    return std::unexpected(
        base::Errorf("projectdiscovery: resolve candidate: {}", base::W(resolved_raw.error())));
  }
  TV_ASSIGN_OR_RETURN(std::string resolved, fp::Abs(*resolved_raw));
  resolved = fp::Clean(resolved);

  // The handle stays open while the checks run, so the identity read at the end is that of the
  // directory that was checked.
  int fd = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // The path is already resolved, so O_NOFOLLOW refuses a last component that has become a link
  // since. O_NONBLOCK keeps the open from waiting on a FIFO, which the directory check then
  // refuses.
  if (fd < 0) return std::unexpected(base::PathError("open", resolved, errno));
  platform::UniqueFd dir(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(base::PathError("fstat", resolved, errno));
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(Fail("projectdiscovery: candidate is not a directory"));
  }

  for (const base::Result<std::string>& resolved_root : roots) {
    // A root that could not be resolved refuses the candidate, since nobody can tell whether it
    // lies below that root.
    if (!resolved_root) return std::unexpected(resolved_root.error());
    // Both spellings count: clean catches a link inside an excluded root that points out of it,
    // resolved a link elsewhere that points in.
    if (PathWithin(*resolved_root, clean) || PathWithin(*resolved_root, resolved)) {
      return std::unexpected(Fail("projectdiscovery: candidate is under an excluded root"));
    }
  }
  if (HasExcludedSegment(clean) || HasExcludedSegment(resolved)) {
    return std::unexpected(Fail("projectdiscovery: candidate contains an excluded segment"));
  }

  struct stat now;
  if (::fstat(fd, &now) != 0) {
    return std::unexpected(base::Errorf("projectdiscovery: read file identity: {}",
                                        base::W(base::PathError("fstat", resolved, errno))));
  }
  if (!S_ISDIR(now.st_mode))
    return std::unexpected(Fail("projectdiscovery: invalid directory handle"));
  // A zero device or inode is treated as no identity, so it can't make two folders look like one.
  if (now.st_dev == 0 || now.st_ino == 0) {
    return std::unexpected(Fail("projectdiscovery: unavailable file identity"));
  }
  project::FileIdentity id;
  id.Platform = "unix";
  id.UnixDevice = static_cast<std::uint64_t>(now.st_dev);
  id.UnixInode = static_cast<std::uint64_t>(now.st_ino);
  return ResolvedCandidate{resolved, id};
}

}  // namespace

base::Result<ResolvedCandidate> PathPolicy::ResolveCandidate(const std::string& candidate) const {
  return ResolveCandidateWithin(candidate, ResolvedRoots(*this));
}

std::vector<DiscoveredFolder> HarvestAll(const std::vector<HarvestSource*>& sources,
                                         const std::string& state_dir,
                                         const std::vector<std::string>& excluded_roots) {
  const std::vector<base::Result<std::string>> roots =
      ResolvedRoots(PathPolicy{state_dir, excluded_roots});
  struct Merged {
    std::string Path;
    std::vector<std::string> Agents;
    std::int64_t LastActive = 0;
  };
  std::vector<std::string> order;  // merge keys in first-report order
  std::map<std::string, Merged> merged;
  for (HarvestSource* source : sources) {
    if (source == nullptr) continue;
    auto presences = source->ProjectDirs();
    if (!presences) continue;
    const std::string name = source->Name();
    for (const adapter::ProjectPresence& p : *presences) {
      auto candidate = ResolveCandidateWithin(p.Path, roots);
      if (!candidate) continue;
      // Done before try_emplace, so a failure leaves no entry in merged that order doesn't know.
      auto abs = fp::Abs(p.Path);
      if (!abs) continue;
      // The key is the resolved path, while the entry shows the first reported one: "/l" linking
      // to "/r", followed by "/r", gives one folder shown as "/l".
      auto [it, fresh] = merged.try_emplace(candidate->Path);
      if (fresh) {
        it->second.Path = *abs;
        order.push_back(candidate->Path);
      }
      it->second.Agents.push_back(name);
      std::int64_t seen = p.LastActive.UnixSeconds();
      // Starts from 0, so a report from before 1970 leaves it at 0.
      if (seen > it->second.LastActive) it->second.LastActive = seen;
    }
  }

  std::string state_abs;
  if (auto a = fp::Abs(state_dir); a && !state_dir.empty()) state_abs = *a;
  std::vector<DiscoveredFolder> out;
  for (const std::string& key : order) {
    Merged& m = merged[key];
    // The added slashes keep "/s/state2" from counting as below "/s/state". An empty state_dir
    // leaves state_abs empty and turns the test off.
    if (!state_abs.empty() && (m.Path + "/").starts_with(state_abs + "/")) continue;
    std::sort(m.Agents.begin(), m.Agents.end());
    // std::unique removes only neighbouring duplicates, which is why the names are sorted first.
    m.Agents.erase(std::unique(m.Agents.begin(), m.Agents.end()), m.Agents.end());
    auto info = project::Detect(key);
    out.push_back(
        DiscoveredFolder{m.Path, std::move(m.Agents), m.LastActive, info && info->VCS != "none"});
  }
  // Stable, so folders with equal times keep the order in which they were first reported.
  std::stable_sort(out.begin(), out.end(),
                   [](const DiscoveredFolder& a, const DiscoveredFolder& b) {
                     return a.LastActive > b.LastActive;
                   });
  return out;
}

std::optional<std::vector<DiscoveredFolder>> Cache::Snapshot() const {
  std::shared_lock lock(mu_);
  return discovered_;
}

void Cache::Reharvest(const std::vector<HarvestSource*>& sources, project::Registry* registry,
                      const std::string& state_dir,
                      const std::vector<std::string>& excluded_roots) {
  // Runs without the lock, so Snapshot goes on returning the previous list while the sources are
  // read.
  std::vector<DiscoveredFolder> found = HarvestAll(sources, state_dir, excluded_roots);
  {
    std::unique_lock lock(mu_);
    // Copied rather than moved, because the loop below still needs found.
    discovered_ = found;
  }
  if (registry == nullptr) return;
  std::map<std::string, int> registered;
  for (const project::Entry& e : registry->List()) registered[RefreshKey(e.Path)]++;
  for (const DiscoveredFolder& f : found) {
    // Both sides go through RefreshKey, so a project registered through a link matches a folder
    // reported by its real path. Only the presence of the key matters, not its count.
    if (registered.count(RefreshKey(f.Path))) (void)registry->RefreshAgents(f.Path, f.Agents);
  }
}

void Cache::Run(const base::Context& ctx, const std::vector<HarvestSource*>& sources,
                project::Registry* registry, const std::string& state_dir, base::Duration interval,
                const std::vector<std::string>& excluded_roots, base::Clock& clock) {
  // The first harvest comes before the ticker, so the list doesn't have to wait for a whole
  // interval. Run then blocks its caller until ctx is done, and its harvests never overlap one
  // another.
  Reharvest(sources, registry, state_dir, excluded_roots);
  base::Ticker ticker(clock, interval);
  while (ticker.Wait(ctx)) Reharvest(sources, registry, state_dir, excluded_roots);
  ticker.Stop();
}

}  // namespace torvelin::projectdiscovery
