// Codex Desktop's managed git worktrees (<codex home>/worktrees): finding them without trusting
// links, the worktree copies (native mirrors) of a project's AGENTS.md and skills, the token of
// the worktree set, and the project folders Codex sessions ran in, mapped from a worktree back to
// its repository. Nothing is kept between calls: each one looks at the file system again.
//
// Paths on Linux compare exactly (case-sensitive), so the worktree and mirror comparisons, the
// duplicate test and the topology token use the paths as they are.

#include "internal/adapter/codex/worktrees.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/codex/rollout.h"
#include "internal/adapter/native_mirror.h"
#include "internal/adapter/skilldialect/dialect.h"
#include "internal/agentfile/agentfile.h"
#include "internal/base/clock.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/file.h"
#include "internal/platform/folder_listings.h"
#include "internal/platform/line_scanner.h"
#include "internal/platform/node.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::adapter::codex {

namespace {

// Bounds how many configured roots HasManagedWorktreeRoot tests; ManagedWorktrees does not apply
// it.
constexpr size_t kDiscoveryRoots = 16;
// The visit budget of one root's walk. Another root starts again with a full budget.
constexpr int kWalkEntries = 10000;
// Caps the worktrees found below one root and also the merged list over the roots.
constexpr int kMaxWorktrees = 1000;
// 64 KiB, tested on the file's size before opening it and again on the bytes read.
constexpr int64_t kMaxGitMetadata = 65536;
constexpr size_t kMaxSessionLine = 8 << 20;

namespace fp = base::filepath;

// Writes err only on failure, so callers set it to 0 first. The error lets them tell a missing
// entry from one that could not be examined.
std::optional<struct stat> Lstat(const std::string& path, int* err = nullptr) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (err != nullptr) *err = errno;
    return std::nullopt;
  }
  return st;
}

// A link to a directory gives false, because lstat describes the link itself.
bool IsRealDir(const std::string& path) {
  auto st = Lstat(path);
  return st && S_ISDIR(st->st_mode);
}

// Gives nullopt when some part of the path does not exist; ResolveCodexPath is the variant that
// copes with missing tails.
std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool DirFollowingLinks(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A NUL would cut the path short in system calls such as lstat, so the path checked would differ
// from the string that is kept.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The names in an open directory, sorted (nothing on failure: the caller skips the directory).
std::optional<std::vector<platform::DirEntry>> SortedEntriesOf(int dirfd) {
  platform::DirListing listing = platform::ReadDirFd(dirfd);
  if (listing.Err) return std::nullopt;
  // Sorting makes the walk's order independent of the file system's, so when a limit cuts it off,
  // an unchanged tree yields the same worktrees again.
  std::sort(
      listing.Entries.begin(), listing.Entries.end(),
      [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.Name < b.Name; });
  return std::move(listing.Entries);
}

// The same of the directory at dir.
std::optional<std::vector<platform::DirEntry>> SortedEntries(const std::string& dir) {
  auto fd = platform::OpenDirPath(dir);
  if (!fd) return std::nullopt;
  return SortedEntriesOf(fd->get());
}

// Depth-first walk of root in lexical order, links never followed.
struct WorktreeWalk {
  // The root with its links resolved, used for the containment test. The walk itself builds its
  // paths from the root as it was given, cleaned.
  std::string ResolvedRoot;
  int EntryLimit;
  int WorktreeLimit;
  int Visits = 0;
  // Once set it stays set, and the loops at every level of the recursion end on it.
  bool Stopped = false;
  std::vector<ManagedCodexWorktree> Found;

  // Charges one visit and tells whether to go on. With a limit of 10000 the 10000th visit still
  // passes and the next one stops the walk. A full Found list is noticed at the visit after the
  // last worktree was added.
  bool Count() {
    ++Visits;
    if (Visits > EntryLimit || static_cast<int>(Found.size()) >= WorktreeLimit) Stopped = true;
    return !Stopped;
  }

  void Children(const std::string& dir) {
    auto entries = SortedEntries(dir);
    if (!entries) return;
    for (const platform::DirEntry& e : *entries) {
      if (Stopped) return;
      Visit(fp::Join({dir, e.Name}), e.Kind);
    }
  }

  // A folder holding any .git entry is a leaf: it is either recorded as a worktree or dropped, and
  // its contents are not walked. Files and links are charged to the budget before they are turned
  // away.
  void Visit(const std::string& path, platform::NodeKind kind) {
    if (!Count()) return;
    if (kind != platform::NodeKind::kDirectory) return;  // links and files: nothing below
    int err = 0;
    auto git = Lstat(path + "/.git", &err);
    if (!git) {
      // Just a missing .git marks an ordinary folder. Any other error, such as denied access,
      // leaves the folder's nature unknown, so the subtree is skipped.
      if (err == ENOENT) Children(path);  // an ordinary folder
      return;
    }
    // In a linked worktree .git is a regular file that points elsewhere; a .git directory belongs
    // to a full clone and is passed over.
    if (S_ISREG(git->st_mode)) {
      if (auto wt = LinkedCodexWorktree(path, ResolvedRoot)) Found.push_back(std::move(*wt));
    }
  }
};

}  // namespace

// ---- Path helpers -------------------------------------------------------------------------------

std::string ResolveCodexPath(const std::string& p) {
  // Resolves the longest leading part that exists and appends the rest unchanged. For /a/b/c where
  // /a links to /r and b is missing, c and then b are dropped, /a resolves to /r, and walking
  // dropped backwards gives /r/b/c.
  std::string cur = fp::Clean(p);
  std::vector<std::string> dropped;
  for (;;) {
    if (auto real = RealPath(cur)) {
      std::vector<std::string> parts{*real};
      for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) parts.push_back(*it);
      return fp::Clean(fp::Join(parts));
    }
    std::string parent = fp::Dir(cur);
    // The parent of the top folder is itself, so this ends the loop when not even that resolves.
    if (parent == cur) return fp::Clean(p);
    dropped.push_back(fp::Base(cur));
    cur = parent;
  }
}

bool SameCodexPath(const std::string& a, const std::string& b) {
  // An empty path equals nothing, not even another empty path, so an unset value cannot match by
  // accident.
  if (a.empty() || b.empty()) return false;
  return ResolveCodexPath(a) == ResolveCodexPath(b);
}

// Equality is tested with links resolved, but containment compares the cleaned text. Callers that
// need containment to hold across links must pass resolved paths, as LinkedCodexWorktree does.
// From base /w, target /w/a/b gives a/b, while /wx gives ../wx and is refused.
std::optional<std::string> CodexRelativeWithin(const std::string& base, const std::string& target) {
  if (SameCodexPath(base, target)) return std::string(".");
  auto rel = fp::Rel(fp::Clean(base), fp::Clean(target));
  // The slash matters: a child whose name merely begins with two dots, such as ..x, is still
  // inside.
  if (!rel || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return *rel;
}

// ---- Worktrees ----------------------------------------------------------------------------------

std::optional<std::string> ValidCodexWorktreeRoot(const std::string& root) {
  if (root.empty() || !fp::IsAbs(root)) return std::nullopt;
  // The root's own entry must be a directory rather than a link. Links among its parent folders
  // are accepted, and the next step resolves them.
  if (!IsRealDir(root)) return std::nullopt;
  auto resolved = RealPath(fp::Clean(root));
  if (!resolved || !DirFollowingLinks(*resolved)) return std::nullopt;
  return fp::Clean(*resolved);
}

base::Result<std::string> ReadCodexGitMetadata(const std::string& path) {
  // Looking before opening turns away links, devices and oversized files without touching their
  // contents.
  auto st = Lstat(path);
  if (!st || !S_ISREG(st->st_mode) || st->st_size > kMaxGitMetadata) {
    return std::unexpected(
        base::Errorf("codex: git metadata {} is not a small regular file", path));
  }
  // The entry can be swapped after the lstat above. O_NOFOLLOW makes the open fail on a link, and
  // O_NONBLOCK keeps it from hanging on a named pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
  platform::File f(platform::UniqueFd(fd), path);
  TV_ASSIGN_OR_RETURN(std::string data, platform::ReadLimited(f, kMaxGitMetadata));
  if (base::Error err = f.Close()) return std::unexpected(err);
  // The file may have grown since its size was looked at, so the bytes actually read are measured
  // too.
  if (static_cast<int64_t>(data.size()) > kMaxGitMetadata) {
    return std::unexpected(base::Errorf("codex: git metadata {} is too large", path));
  }
  return std::string(base::TrimSpace(data));
}

// Follows git's pointers from the worktree to its repository and gives up at the first step that
// does not fit. For example, /h/wt/a1/app/.git holds "gitdir: /src/app/.git/worktrees/app"; the
// commondir file there holds "../..", which leads to /src/app/.git, so Origin becomes /src/app.
std::optional<ManagedCodexWorktree> LinkedCodexWorktree(const std::string& dir,
                                                        const std::string& resolved_root) {
  if (!IsRealDir(dir)) return std::nullopt;
  auto resolved_dir = RealPath(dir);
  if (!resolved_dir) return std::nullopt;
  // Both sides are resolved, so a folder that reaches outside the root through a link is refused.
  // The root itself, given as ".", is not a managed worktree.
  auto inside = CodexRelativeWithin(resolved_root, *resolved_dir);
  if (!inside || *inside == ".") return std::nullopt;

  auto dotgit = ReadCodexGitMetadata(dir + "/.git");
  if (!dotgit || !dotgit->starts_with("gitdir:")) return std::nullopt;
  // Seven is the length of "gitdir:". Trimming again removes the space that follows the colon.
  std::string value(base::TrimSpace(std::string_view(*dotgit).substr(7)));
  if (value.empty() || HasNul(value)) return std::nullopt;
  // A relative gitdir is taken from the folder that holds the .git file.
  std::string gitdir = fp::Clean(fp::IsAbs(value) ? value : fp::Join({dir, value}));
  if (!IsRealDir(gitdir)) return std::nullopt;
  auto resolved_gitdir = RealPath(gitdir);
  if (!resolved_gitdir) return std::nullopt;

  auto commondir = ReadCodexGitMetadata(*resolved_gitdir + "/commondir");
  if (!commondir || commondir->empty() || HasNul(*commondir)) return std::nullopt;
  // A relative commondir is taken from the gitdir, not from the worktree.
  std::string common =
      fp::Clean(fp::IsAbs(*commondir) ? *commondir : fp::Join({gitdir, *commondir}));
  if (!IsRealDir(common)) return std::nullopt;
  auto resolved_common = RealPath(common);
  // The origin is derived as the parent of the common folder, which works for a repository whose
  // data lies in .git. A bare repository such as app.git is therefore left out.
  if (!resolved_common || fp::Base(*resolved_common) != ".git") return std::nullopt;

  // Ties the two pointers together: the gitdir must lie below the worktrees folder of the very
  // repository that commondir names. Otherwise a worktree could claim an unrelated repository as
  // its origin.
  auto in_worktrees = CodexRelativeWithin(*resolved_common + "/worktrees", *resolved_gitdir);
  if (!in_worktrees || *in_worktrees == ".") return std::nullopt;

  std::string origin = fp::Dir(common);
  if (!DirFollowingLinks(origin)) return std::nullopt;
  return ManagedCodexWorktree{fp::Clean(dir), origin};
}

std::vector<ManagedCodexWorktree> ScanCodexWorktreeRoot(const std::string& root, int entry_limit,
                                                        int worktree_limit) {
  auto resolved = ValidCodexWorktreeRoot(root);
  // An unusable root and a limit of zero or less both give an empty list, which callers cannot
  // tell from a root without worktrees.
  if (!resolved || entry_limit <= 0 || worktree_limit <= 0) return {};
  WorktreeWalk walk{*resolved, entry_limit, worktree_limit, 0, false, {}};
  // The root itself counts as a visit and is walked into whatever it holds.
  if (walk.Count()) walk.Children(fp::Clean(root));
  return std::move(walk.Found);
}

bool ValidCodexMirrorRelativePath(std::string_view kind, const std::string& rel) {
  // A memory is mirrored just at the project's top level; an AGENTS.md in a subfolder does not
  // qualify.
  if (kind == tcf::kKindMemory) return rel == "AGENTS.md";
  if (kind != tcf::kKindSkill) return false;
  std::vector<std::string_view> parts;
  std::string clean = fp::Clean(rel);
  std::string_view rest = clean;
  for (;;) {
    size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // At least one folder must stand between skills and SKILL.md: .agents/skills/x/SKILL.md has four
  // parts and passes, .agents/skills/SKILL.md has three and fails.
  return parts.size() > 3 && parts[0] == ".agents" && parts[1] == "skills" &&
         parts.back() == "SKILL.md";
}

// Tells whether the folders leading to rel inside the worktree are real directories or still
// missing. The last name, the mirror file itself, is not examined here.
bool SafeCodexMirrorParent(const std::string& worktree, const std::string& rel) {
  if (!CodexRelativeWithin(worktree, fp::Join({worktree, rel}))) return false;
  std::string parent = fp::Dir(rel);
  if (parent == ".") return true;
  std::string cur = fp::Clean(worktree);
  std::string_view rest = parent;
  // Checks one component at a time from the worktree down, because a link at any level would carry
  // a later write out of the worktree. The first missing component ends the check, since nothing
  // can exist below it.
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view comp = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (comp.empty() || comp == ".") continue;
    cur = fp::Join({cur, comp});
    int err = 0;
    auto st = Lstat(cur, &err);
    if (!st) return err == ENOENT;            // created on write
    if (!S_ISDIR(st->st_mode)) return false;  // a file or a link
  }
  return true;
}

// Maps a folder inside a worktree to the same place in its repository. With worktree /h/wt/a1/app
// and origin /src/app, /h/wt/a1/app/lib becomes /src/app/lib; a folder outside the given worktrees
// comes back unchanged.
std::string NormalizeManagedWorktreeCwd(const std::string& dir,
                                        const std::vector<ManagedCodexWorktree>& worktrees) {
  const ManagedCodexWorktree* best = nullptr;
  std::string best_rel;
  for (const ManagedCodexWorktree& wt : worktrees) {
    auto rel = CodexRelativeWithin(wt.Path, dir);
    if (!rel) continue;
    // When worktrees nest, several contain the folder; the longest path is the innermost one and
    // wins.
    if (best == nullptr || wt.Path.size() > best->Path.size()) {
      best = &wt;
      best_rel = *rel;
    }
  }
  if (best == nullptr) return dir;
  return best_rel == "." ? best->Origin : fp::Join({best->Origin, best_rel});
}

namespace {

// The working folder and time a session_meta row names; nullopt for any other line.
std::optional<adapter::ProjectPresence> SessionMetaCwdOfRow(std::string_view line) {
  struct MetaPayload {
    std::string Cwd;
    std::string Timestamp;
    static constexpr auto Fields() {
      using base::Field;
      return std::tuple{Field("cwd", &MetaPayload::Cwd),
                        Field("timestamp", &MetaPayload::Timestamp)};
    }
  };
  struct MetaRow {
    std::string Type;
    MetaPayload Payload;
    static constexpr auto Fields() {
      using base::Field;
      return std::tuple{Field("type", &MetaRow::Type), Field("payload", &MetaRow::Payload)};
    }
  };
  MetaRow row;
  // DecodeJson returns an error that tests true on failure, so malformed lines, other row types
  // and rows without a cwd all end here.
  if (base::DecodeJson(line, &row) || row.Type != "session_meta" || row.Payload.Cwd.empty()) {
    return std::nullopt;
  }
  return adapter::ProjectPresence{row.Payload.Cwd, ParseCodexTime(row.Payload.Timestamp)};
}

// The working folder and time of the first session_meta row that names one, read from file.
std::optional<adapter::ProjectPresence> SessionMetaCwdIn(platform::File& file) {
  platform::LineScanner lines(file, kMaxSessionLine);
  for (;;) {
    auto line = lines.Next();
    // A failed read and the end of the file are treated alike: no working folder was found.
    if (!line || !*line) return std::nullopt;
    // A row that does not qualify is passed over and the search goes on with the next line.
    if (auto seen = SessionMetaCwdOfRow(**line)) return seen;
  }
}

}  // namespace

std::optional<adapter::ProjectPresence> LeadingSessionMetaCwd(std::string_view text) {
  // Without a newline, find gives npos and the whole text counts as the first line. Unlike
  // FirstSessionMetaCwd, later rows are not tried.
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.size() > kMaxSessionLine) return std::nullopt;
  return SessionMetaCwdOfRow(first);
}

std::optional<adapter::ProjectPresence> FirstSessionMetaCwd(const std::string& path) {
  auto opened = agentfile::Open(path, agentfile::Strict(fp::Dir(path)));
  if (!opened) return std::nullopt;
  return SessionMetaCwdIn(opened->File);
}

// ---- Adapter methods --------------------------------------------------------------------------

std::vector<std::string> Adapter::ManagedWorktreeRoots() const {
  // A configured list replaces the default folder entirely, so an empty one switches worktree
  // discovery off.
  if (WorktreeRoots) return *WorktreeRoots;
  if (HomeDir.empty() || CodexDir().empty()) return {};
  return {fp::Join({CodexDir(), "worktrees"})};
}

bool Adapter::HasManagedWorktreeRoot() const {
  std::vector<std::string> roots = ManagedWorktreeRoots();
  for (size_t i = 0; i < roots.size() && i < kDiscoveryRoots; ++i) {
    if (ValidCodexWorktreeRoot(roots[i])) return true;
  }
  return false;
}

// Merges the scans of the roots into one list sorted by path. Nothing is cached, so a caller that
// needs the list repeatedly should keep it, as ProjectDirs does for its walk.
std::vector<ManagedCodexWorktree> Adapter::ManagedWorktrees() const {
  std::vector<ManagedCodexWorktree> out;
  std::set<std::string> seen;
  for (const std::string& root : ManagedWorktreeRoots()) {
    for (ManagedCodexWorktree& wt : ScanCodexWorktreeRoot(root, kWalkEntries, kMaxWorktrees)) {
      if (static_cast<int>(out.size()) >= kMaxWorktrees) break;
      // Roots may overlap or be listed twice; the first find of a path is kept.
      if (!seen.insert(fp::Clean(wt.Path)).second) continue;
      out.push_back(std::move(wt));
    }
    // The inner test leaves just the current root's results; this one keeps further roots from
    // being scanned once the list is full.
    if (static_cast<int>(out.size()) >= kMaxWorktrees) break;
  }
  std::sort(
      out.begin(), out.end(),
      [](const ManagedCodexWorktree& a, const ManagedCodexWorktree& b) { return a.Path < b.Path; });
  return out;
}

// Carries the native file's path relative to the project over to each worktree of that project.
// For project /src/app and native file /src/app/AGENTS.md, the worktree /h/wt/a1/app yields
// /h/wt/a1/app/AGENTS.md. Inputs that do not qualify give an empty list rather than an error.
base::Result<std::vector<std::string>> Adapter::NativeMirrorPaths(const tcf::Artifact& artifact,
                                                                  const std::string& project_dir,
                                                                  const std::string& native_path) {
  std::vector<std::string> out;
  if (artifact.Scope != tcf::kScopeProject || project_dir.empty() || native_path.empty() ||
      (artifact.Kind != tcf::kKindMemory && artifact.Kind != tcf::kKindSkill)) {
    return out;
  }
  auto project = fp::Abs(project_dir);
  auto native = fp::Abs(native_path);
  if (!project || !native) return out;
  std::string resolved_project = ResolveCodexPath(*project);
  auto rel = CodexRelativeWithin(*project, *native);
  // Refuses native files outside the project and those that are not in a mirrored place for their
  // kind.
  if (!rel || !ValidCodexMirrorRelativePath(artifact.Kind, *rel)) return out;
  std::set<std::string> taken;
  for (const ManagedCodexWorktree& wt : ManagedWorktrees()) {
    // Origins are compared with links resolved, so a project opened through a link still finds its
    // worktrees.
    if (!SameCodexPath(wt.Origin, resolved_project) || !SafeCodexMirrorParent(wt.Path, *rel)) {
      continue;
    }
    std::string candidate = fp::Join({wt.Path, *rel});
    // A candidate that resolves to the native file, for instance through a link, is that file and
    // not a copy of it.
    if (SameCodexPath(candidate, *native)) continue;
    if (!taken.insert(fp::Clean(candidate)).second) continue;
    out.push_back(std::move(candidate));
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<bool> Adapter::NativeMirrorFirstContactSafe(tcf::Store& store,
                                                         const tcf::Artifact& artifact,
                                                         const std::string& mirror_path) {
  // The two kinds differ in how an event becomes file text: skills go through Denormalize for this
  // adapter, memories through MemoryDecode. Another kind gets false without the store being
  // consulted.
  if (artifact.Kind == tcf::kKindSkill) {
    auto decode = [](const tcf::Event& event) -> base::Result<std::string> {
      TV_ASSIGN_OR_RETURN(tcf::SkillPayload p, tcf::DecodeSkillPayload(event));
      return skilldialect::Denormalize(kAdapterName, p.Content);
    };
    return adapter::SafeNativeMirrorFirstContact(store, artifact, mirror_path, decode, true);
  }
  if (artifact.Kind == tcf::kKindMemory) {
    return adapter::SafeNativeMirrorFirstContact(store, artifact, mirror_path, MemoryDecode, false);
  }
  return false;
}

// Hashes the pairs of origin and worktree path, so the token changes when a worktree appears,
// disappears or belongs to another repository. File contents inside the worktrees do not affect
// it.
std::string Adapter::NativeMirrorTopologyToken() {
  std::vector<std::string> lines;
  for (const ManagedCodexWorktree& wt : ManagedWorktrees()) {
    lines.push_back(fp::Clean(wt.Origin) + std::string(1, '\0') + fp::Clean(wt.Path));
  }
  // ManagedWorktrees sorts by worktree path, but these lines begin with the origin, so they need
  // an order of their own.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return base::Sha256Hex(joined);
}

base::Result<std::vector<adapter::ProjectPresence>> Adapter::ProjectDirs() {
  std::vector<adapter::ProjectPresence> out;
  std::string sessions = SessionsDir();
  if (sessions.empty()) return out;
  // Scanned once before the walk, so every rollout is mapped against the same set of worktrees.
  std::vector<ManagedCodexWorktree> worktrees = ManagedWorktrees();
  // Holds the newest activity per project folder; order keeps the sequence in which the folders
  // were first met, which is the order of the result.
  std::map<std::string, base::Time> latest;
  std::vector<std::string> order;
  // Depth-first over the sessions folder; unreadable folders are skipped, links not followed.
  // Each rollout is looked at relative to its open folder: the walk goes over every rollout every
  // two minutes, and nearly all are recalled by that one look.
  platform::FolderListings listings;
  {
    std::lock_guard lock(session_listings_mu_);
    // Moved out under the lock and put back after the walk, so the mutex is not held during file
    // access.
    listings = std::move(session_listings_);
  }
  std::vector<std::string> dirs{fp::Clean(sessions)};
  while (!dirs.empty()) {
    std::string dir = std::move(dirs.back());
    dirs.pop_back();
    auto fd = platform::OpenDirPath(dir);
    if (!fd) continue;
    platform::FolderListings::Entries entries = listings.List(fd->get(), dir);
    if (!entries) continue;
    // Going backwards pushes subfolders in reverse, so the stack hands them out in listing order:
    // 02 is pushed before 01, and 01 is opened first.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      if (it->Kind == platform::NodeKind::kDirectory) {
        dirs.push_back(fp::Join({dir, it->Name}));
        continue;
      }
      if (fp::Ext(it->Name) != ".jsonl") continue;
      struct stat st{};
      // For a link this describes the link itself, so the stamp is not that of its target.
      if (::fstatat(fd->get(), it->Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // The folder is clean and a listed name holds no separator: the path as Join makes it.
      const std::string path = dir == "/" ? dir + it->Name : dir + "/" + it->Name;
      auto seen = RolloutCwd(path, platform::FileInfoFromStat(st, it->Name));
      if (!seen) continue;
      // Sessions from several worktrees of one repository fall together here under the
      // repository's folder.
      std::string where = NormalizeManagedWorktreeCwd(seen->Path, worktrees);
      // A folder met for the first time takes this session's time; after that the time moves
      // forward only, whatever order the rollouts come in.
      auto [slot, fresh] = latest.try_emplace(where, seen->LastActive);
      if (fresh) {
        order.push_back(where);
      } else if (seen->LastActive.After(slot->second)) {
        slot->second = seen->LastActive;
      }
    }
  }
  listings.EndWalk();
  {
    std::lock_guard lock(session_listings_mu_);
    session_listings_ = std::move(listings);
  }
  for (const std::string& path : order) out.push_back({path, latest[path]});
  // A memory that could not be saved is only read again at the next start.
  (void)rollout_cwds_.EndWalk();
  return out;
}

// Updates the remembered working folders after this program's own write, so the next walk need not
// read the rollout again. A new file is recorded with its header. An append passes on the stamp
// from before the write and the one after it, with device and inode taken from the latter.
void Adapter::NoteRolloutWrite(const std::string& path, const CodexSessionTail& tail,
                               const std::optional<adapter::ProjectPresence>& header) {
  if (!tail.Valid || !tail.Written) return;
  const projectdiscovery::FileStamp after = projectdiscovery::FileStamp::Of(tail.Info);
  if (tail.Written->Created) {
    // Without a header nothing is recorded, which leaves the file to be read by RolloutCwd.
    if (header) rollout_cwds_.Wrote(path, after, header);
    return;
  }
  // An append keeps the node (the write checks it) and the rows in front of it.
  rollout_cwds_.Grew(path,
                     projectdiscovery::FileStamp{after.Dev, after.Ino, tail.Written->SizeBefore,
                                                 tail.Written->ModNanoBefore},
                     after);
}

std::optional<adapter::ProjectPresence> Adapter::RolloutCwd(const std::string& path,
                                                            const platform::FileInfo& info) {
  // The outer optional says whether the rollout is remembered, the inner one whether it names a
  // folder. A remembered rollout without a working folder thus returns nullopt without being
  // opened.
  if (auto recalled = rollout_cwds_.Recall(path, projectdiscovery::FileStamp::Of(info))) {
    return *recalled;
  }
  // Taken before the open: a write after it leaves a newer time than the one recorded.
  const base::Time read_at = base::RealClock().Now();
  auto opened = agentfile::Open(path, agentfile::Strict(fp::Dir(path)));
  // A failed open is not learned, so the rollout is tried again on a later call.
  if (!opened) return std::nullopt;
  std::optional<adapter::ProjectPresence> seen = SessionMetaCwdIn(opened->File);
  // Uses the stamp of the file that was opened, not the caller's info, because the file may have
  // changed between the two. A missing working folder is learned as well.
  rollout_cwds_.Learn(path, projectdiscovery::FileStamp::Of(opened->Info), seen, read_at);
  return seen;
}

}  // namespace torvelin::adapter::codex
