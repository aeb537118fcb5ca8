/*
 * Finds the record files below the catalog roots, parses them and answers lookups by CLI session
 * id. A scan collects only paths and file metadata and hashes them into a fingerprint. The adapter
 * compares that with the key of its mutex-guarded cache and opens the files only when the two
 * differ. The lookup by CLI id builds on that list, and a record found this way can then be turned
 * into its transcript path. The remaining functions are path tests that combine lexical checks
 * with lstat and resolved paths.
 */
#include "internal/adapter/claudecode/desktop_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/file.h"

namespace torvelin::adapter::claudecode {
namespace fp = base::filepath;

namespace {

// Both the walk and IsDesktopSessionRecordPath use this test, so they agree on which names count.
// The comparison is case-sensitive.
bool IsRecordFileName(std::string_view name) {
  return name.starts_with("local_") && fp::Ext(name) == ".json";
}

// Every link on the path followed; nullopt when any part does not exist.
std::optional<std::string> ResolvePath(const std::string& p) {
  // With a null buffer, realpath allocates the result with malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

std::optional<platform::FileInfo> LstatInfo(const std::string& p) {
  auto st = platform::Lstat(p);
  if (!st) return std::nullopt;
  return *st;
}

// Depth-first walk of dir (already opened as fd), entries in byte order of their names.
// Returns false once the limit ended the whole walk.
bool WalkCatalogDir(int dirfd, const std::string& dir, int limit, int& count,
                    std::vector<DesktopSessionCandidate>& out) {
  platform::DirListing listing = platform::ReadDirFd(dirfd);
  std::vector<platform::DirEntry> entries = std::move(listing.Entries);
  // The order decides the fingerprint and which files fall within the limit, so it must not depend
  // on how the file system lists a folder.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  for (const auto& e : entries) {
    const std::string path = fp::Join({dir, e.Name});
    if (e.Kind == platform::NodeKind::kDirectory) {
      auto sub = platform::OpenBeneath(dirfd, e.Name, O_RDONLY | O_DIRECTORY);
      if (!sub) continue;  // unreadable folder: its content is skipped
      // A false result passes up through each level of the recursion, so reaching the limit deep
      // down also ends the parent folders.
      if (!WalkCatalogDir(sub->get(), path, limit, count, out)) return false;
      continue;
    }
    // Skipped entries do not use up the limit. Other non-regular entries with a matching name are
    // still counted and listed; DesktopSessions drops them later.
    if (e.Kind == platform::NodeKind::kSymlink || !IsRecordFileName(e.Name)) continue;
    ++count;
    DesktopSessionCandidate c;
    c.Path = path;
    // When this fails the candidate stays in the list with zero values, so its path still shapes
    // the fingerprint.
    if (auto st = platform::StatBeneath(dirfd, e.Name)) {
      c.Size = st->Size;
      c.ModTime = st->MtimeNs;
      c.Mode = st->ID.Mode;
      c.RegularFile = st->IsRegular();
    }
    out.push_back(std::move(c));
    // The limit counts as reached when it is met: with limit 2, the second record is stored and
    // the walk stops, even if nothing follows it.
    if (count >= limit) return false;
  }
  return true;
}

}  // namespace

std::string DesktopSessionRecord::ProjectPath() const {
  if (fp::IsAbs(OriginCwd)) return fp::Clean(OriginCwd);
  if (fp::IsAbs(Cwd)) return fp::Clean(Cwd);
  return "";
}

base::Time DesktopSessionRecord::LastActive() const {
  std::int64_t ms = std::max({LastActivityAt, LastFocusedAt, CreatedAt});
  if (ms <= 0) return base::Time();
  // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 and 500000000.
  return base::Time::Unix(ms / 1000, (ms % 1000) * 1000000);
}

std::vector<std::string> ClaudeDesktopSessionCatalogRoots(const std::string& /*local_app_data*/,
                                                          const std::string& roaming_app_data) {
  return {fp::Join({roaming_app_data, "Claude", "claude-code-sessions"})};
}

std::string ClaudeRoamingAppData(const std::string& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The variable describes the user running the process, so it says nothing about another user's
  // home, which gets the .config default.
  if (xdg && fp::IsAbs(xdg) && ClaudeActualUserHome(home)) return xdg;
  return fp::Join({home, ".config"});
}

// The length prefix keeps field boundaries unambiguous: "ab" and "c" give "2:ab;1:c;", while "a"
// and "bc" give "1:a;2:bc;".
void AppendDesktopFingerprintField(std::string& out, std::string_view value) {
  out += std::to_string(value.size());
  out += ':';
  out += value;
  out += ';';
}

std::string DesktopSessionCandidateFingerprint(const std::vector<std::string>& roots,
                                               const std::vector<DesktopSessionCandidate>& cands,
                                               int count, bool limit_reached) {
  std::string text;
  for (const auto& r : roots) AppendDesktopFingerprintField(text, r);
  // File contents are not hashed; an edit shows through size, time or mode. Candidate order
  // matters, so callers pass scan order.
  for (const auto& c : cands) {
    AppendDesktopFingerprintField(text, c.Path);
    AppendDesktopFingerprintField(text, std::to_string(c.Size));
    AppendDesktopFingerprintField(text, std::to_string(c.ModTime));
    AppendDesktopFingerprintField(text, std::to_string(c.Mode));
  }
  AppendDesktopFingerprintField(text, std::to_string(count));
  AppendDesktopFingerprintField(text, limit_reached ? "true" : "false");
  return base::Sha256Hex(text);
}

std::pair<std::vector<DesktopSessionCandidate>, std::string> ScanDesktopSessionCandidates(
    const std::vector<std::string>& roots, int limit) {
  std::vector<DesktopSessionCandidate> out;
  int count = 0;
  // A limit of zero or less visits no root and is reported as reached.
  bool limit_reached = limit <= 0;
  for (const auto& root : roots) {
    if (limit_reached) break;
    if (root.empty()) continue;
    auto fd = platform::OpenDirPath(root);
    // A root that cannot be opened is skipped, but its name still enters the fingerprint.
    if (!fd) continue;
    if (!WalkCatalogDir(fd->get(), root, limit, count, out)) limit_reached = true;
  }
  std::string fingerprint = DesktopSessionCandidateFingerprint(roots, out, count, limit_reached);
  return {std::move(out), std::move(fingerprint)};
}

std::optional<DesktopSessionRecord> ReadDesktopSessionRecord(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging should the path be a FIFO by now; the file type was
  // checked earlier, during the scan.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  platform::File f(platform::UniqueFd(fd), path);
  auto bytes = platform::ReadLimited(f, kDesktopRecordMaxBytes);
  if (!bytes || static_cast<std::int64_t>(bytes->size()) > kDesktopRecordMaxBytes) {
    return std::nullopt;
  }
  DesktopSessionRecord rec;
  if (base::DecodeJson(*bytes, &rec) || rec.SessionID.empty()) return std::nullopt;
  return rec;
}

bool SameClaudePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return fp::Clean(a) == fp::Clean(b);
}

// Purely lexical: from "/p/w", "/p/w/x" gives "x" and passes, "/p/w" gives "." and "/p/v" gives
// "../v", which both fail. A name such as "..x" passes, because only ".." as a whole element leads
// out. Callers that care about links resolve the paths first.
bool ClaudeStrictlyInside(const std::string& a, const std::string& b) {
  auto rel = fp::Rel(a, b);
  if (!rel) return false;
  return *rel != "." && *rel != ".." && !rel->starts_with("../");
}

bool ClaudePlainFile(const std::string& path) {
  auto st = LstatInfo(path);
  return st && st->IsRegular();
}

bool ValidClaudeDesktopWorktree(const std::string& project, const std::string& worktree) {
  if (!fp::IsAbs(worktree)) return false;
  const std::string worktrees = fp::Join({fp::Clean(project), ".claude", "worktrees"});
  const std::string clean_wt = fp::Clean(worktree);
  if (!ClaudeStrictlyInside(worktrees, clean_wt)) return false;
  auto real_worktrees = ResolvePath(worktrees);
  auto real_project = ResolvePath(fp::Clean(project));
  // A link at .claude or worktrees that leads out of the project passes the lexical test but fails
  // here.
  if (!real_worktrees || !real_project || !ClaudeStrictlyInside(*real_project, *real_worktrees)) {
    return false;
  }
  auto real_wt = ResolvePath(clean_wt);
  if (!real_wt || !ClaudeStrictlyInside(*real_worktrees, *real_wt)) return false;
  // Uses the unresolved path on purpose: the resolved one would never show that the worktree
  // itself is a link.
  auto st = LstatInfo(clean_wt);
  if (!st || !st->IsDir()) return false;
  // A linked git worktree has a .git file, whereas a main checkout has a .git folder.
  return ClaudePlainFile(fp::Join({clean_wt, ".git"}));
}

bool ClaudeRealFolderChain(const std::string& base, const std::string& dir, bool missing_ok) {
  std::string cur = base;
  // For "a/b", pos goes 0, 2, 4 and the loop ends, since 4 exceeds the length 3. Doubled or
  // trailing slashes yield empty elements, which are skipped.
  for (size_t pos = 0; pos <= dir.size();) {
    size_t slash = dir.find('/', pos);
    std::string elem =
        dir.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? dir.size() + 1 : slash + 1;
    if (elem.empty() || elem == ".") continue;
    cur = fp::Join({cur, elem});
    struct stat st;
    // Nothing can exist below a missing element, so the walk may stop here. Other errors, such as
    // a denied permission, fail even with missing_ok.
    if (::lstat(cur.c_str(), &st) != 0) return missing_ok && errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return false;  // a link or anything but a folder
  }
  return true;
}

// Tests only the folder part: for "a/b/c.txt" these are "a" and "a/b", and the file itself is left
// to the caller. Folders not yet created pass.
bool SafeClaudeMirrorRelativePath(const std::string& worktree, const std::string& rel) {
  const std::string dir = fp::Dir(rel);
  if (dir == ".") return true;
  return ClaudeRealFolderChain(fp::Clean(worktree), dir, true);
}

// ---- methods of the adapter -----------------------------------------------------------------

std::vector<std::string> Adapter::DesktopSessionCatalogRoots() const {
  // Configured roots replace the default entirely, even when the list is empty.
  if (DesktopSessionRoots) return *DesktopSessionRoots;
  if (HomeDir.empty()) return {};
  return ClaudeDesktopSessionCatalogRoots("", ClaudeRoamingAppData(HomeDir));
}

std::vector<DesktopSessionRecord> Adapter::DesktopSessions() {
  auto [cands, fingerprint] =
      ScanDesktopSessionCandidates(DesktopSessionCatalogRoots(), kDesktopScanLimit);
  // The scan runs before the lock is taken; comparing, parsing and storing happen under it, so
  // threads do not parse at the same time.
  std::lock_guard lock(desktop_cache_.DesktopCacheMu);
  if (fingerprint == desktop_cache_.DesktopCacheKey) return desktop_cache_.DesktopCacheRecords;
  std::vector<DesktopSessionRecord> records;
  for (const auto& c : cands) {
    if (!c.RegularFile) continue;
    // Files that fail to parse are left out, and are tried again only once the fingerprint
    // changes.
    if (auto rec = ReadDesktopSessionRecord(c.Path)) records.push_back(std::move(*rec));
  }
  desktop_cache_.DesktopCacheKey = fingerprint;
  desktop_cache_.DesktopCacheRecords = records;
  return records;
}

std::optional<DesktopSessionRecord> Adapter::DesktopSessionForCLI(const std::string& cli_id) {
  if (cli_id.empty()) return std::nullopt;
  std::optional<DesktopSessionRecord> best;
  for (auto& rec : DesktopSessions()) {
    if (rec.CLISessionID != cli_id) continue;
    // The list is this call's own copy, so moving a record out leaves the cache intact. On equal
    // activity the earlier one in scan order stays.
    if (!best || rec.LastActive().After(best->LastActive())) best = std::move(rec);
  }
  return best;
}

bool Adapter::IsDesktopSessionRecordPath(const std::string& path) const {
  if (!IsRecordFileName(fp::Base(path)) || !ClaudePlainFile(path)) return false;
  auto abs = fp::Abs(path);
  if (!abs) return false;
  for (const auto& root : DesktopSessionCatalogRoots()) {
    auto abs_root = fp::Abs(root);
    if (abs_root && ClaudeStrictlyInside(*abs_root, *abs)) return true;
  }
  return false;
}

std::optional<std::string> Adapter::DesktopTranscriptPath(const DesktopSessionRecord& rec) const {
  if (HomeDir.empty() || rec.CLISessionID.empty()) return std::nullopt;
  // A plain name only; a backslash is refused too, as on the platforms where it separates.
  if (fp::Base(rec.CLISessionID) != rec.CLISessionID ||
      rec.CLISessionID.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string> tried;
  // The order is the preference: the first folder whose transcript exists wins. Empty or relative
  // folders are passed over.
  for (const std::string* folder : {&rec.Cwd, &rec.WorktreePath, &rec.OriginCwd}) {
    if (!fp::IsAbs(*folder)) continue;
    std::string cand =
        fp::Join({HomeDir, ".claude", "projects", EncodeProjectDir(fp::Clean(*folder)),
                  rec.CLISessionID + ".jsonl"});
    // Several of the folders can lead to the same candidate, which is then checked only once.
    if (std::find(tried.begin(), tried.end(), cand) != tried.end()) continue;
    tried.push_back(cand);
    if (ClaudePlainFile(cand)) return cand;
  }
  return std::nullopt;
}

}  // namespace torvelin::adapter::claudecode
