#pragma once
// The Claude desktop app's session catalog: one small JSON record file ("local_<id>.json") per
// Claude Code session the app knows, somewhere below a "claude-code-sessions" folder. This file
// holds the reading side (roots, the bounded scan and its fingerprint, record parsing) and the
// path tests the worktree mirrors use. Nothing here writes into the catalog.
//
// Linux: the app keeps its catalog under $XDG_CONFIG_HOME/Claude/claude-code-sessions (the
// roaming application-data folder). The packaged-app catalog of other platforms has no Linux
// counterpart and is not a root here.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"

namespace torvelin::adapter::claudecode {

// Most record files one scan visits over all roots together.
inline constexpr int kDesktopScanLimit = 10000;
// Largest record file that is read (8 MiB); a larger one is not a record.
inline constexpr std::int64_t kDesktopRecordMaxBytes = 8388608;

// One record file found by a scan. Information that cannot be read leaves size, time and mode
// zero and regularFile false.
struct DesktopSessionCandidate {
  std::string Path;  // the root joined with the path below it
  std::int64_t Size = 0;
  std::int64_t ModTime = 0;  // nanoseconds since the Unix epoch
  std::uint32_t Mode = 0;    // st_mode: permission and file type bits
  bool RegularFile = false;
};

// The fields of a record file that the adapter reads; other keys are ignored.
struct DesktopSessionRecord {
  std::string SessionID;
  std::string CLISessionID;
  std::string Cwd;
  std::string OriginCwd;
  std::string WorktreePath;
  bool IsArchived = false;
  std::int64_t LastFocusedAt = 0;  // milliseconds since the Unix epoch
  std::int64_t CreatedAt = 0;
  std::int64_t LastActivityAt = 0;
  std::string Title;
  std::string TitleSource;  // "user": a title the user gave in the app

  static constexpr auto Fields() {
    using base::Field;
    using R = DesktopSessionRecord;
    return std::tuple{Field("sessionId", &R::SessionID),
                      Field("cliSessionId", &R::CLISessionID),
                      Field("cwd", &R::Cwd),
                      Field("originCwd", &R::OriginCwd),
                      Field("worktreePath", &R::WorktreePath),
                      Field("isArchived", &R::IsArchived),
                      Field("lastFocusedAt", &R::LastFocusedAt),
                      Field("createdAt", &R::CreatedAt),
                      Field("lastActivityAt", &R::LastActivityAt),
                      Field("title", &R::Title),
                      Field("titleSource", &R::TitleSource)};
  }

  // OriginCwd cleaned when absolute, else Cwd cleaned when absolute, else "".
  std::string ProjectPath() const;
  // The largest of the three times as a UTC instant; the zero time when it is not above 0.
  base::Time LastActive() const;
};

// The adapter's in-memory record cache, keyed by the fingerprint of the scan it came from.
struct DesktopCatalogCache {
  std::mutex DesktopCacheMu;
  std::string DesktopCacheKey;
  std::vector<DesktopSessionRecord> DesktopCacheRecords;
};

// The request of a registration in the catalog.
struct DesktopSessionUpsert {
  std::string SessionID;  // lower-case 8-4-4-4-12 UUID
  std::string Title;
  std::string CWD;      // empty: the adapter's HomeDir
  base::Time Activity;  // zero: now
};

// Where a registration writes: the matching record, or a new file beside the newest record.
struct DesktopUpsertTarget {
  std::string Target;
  std::string TemplatePath;
  bool Exists = false;
};

// Record a is newer than b: a later last activity, on equal activity a later file time.
bool DesktopCandidateNewer(const DesktopSessionCandidate& a, const DesktopSessionRecord& ra,
                           const DesktopSessionCandidate& b, const DesktopSessionRecord& rb);
// Some root contains target strictly, through real folders only (no links), and an existing
// target is a plain file.
bool SafeClaudeDesktopCatalogTarget(const std::vector<std::string>& roots,
                                    const std::string& target, bool exists);
// The record's members as raw JSON and its permission bits; expected_id, when not empty, must be
// the record's cliSessionId or its sessionId without "local_".
base::Result<std::pair<std::map<std::string, base::RawJSON>, mode_t>>
ReadClaudeDesktopSessionFields(const std::string& path, const std::string& expected_id);

// The two default roots for a local and a roaming application-data folder, in that order. On
// Linux the packaged-app root does not exist: only the roaming one is given (local unused).
std::vector<std::string> ClaudeDesktopSessionCatalogRoots(const std::string& local_app_data,
                                                          const std::string& roaming_app_data);
// The roaming application-data folder of home: home/.config, or $XDG_CONFIG_HOME when home is
// the current user's home and that variable holds an absolute path.
std::string ClaudeRoamingAppData(const std::string& home);

// The walk below the roots (depth first, names in byte order, links never followed), stopped
// after limit record files; gives the candidates in scan order and their fingerprint.
std::pair<std::vector<DesktopSessionCandidate>, std::string> ScanDesktopSessionCandidates(
    const std::vector<std::string>& roots, int limit);
std::string DesktopSessionCandidateFingerprint(const std::vector<std::string>& roots,
                                               const std::vector<DesktopSessionCandidate>& cands,
                                               int count, bool limit_reached);
// Appends "<byte length>:<value>;".
void AppendDesktopFingerprintField(std::string& out, std::string_view value);

// The record of a file; nullopt when it cannot be read, is over 8 MiB, does not parse into the
// record's types or has no sessionId.
std::optional<DesktopSessionRecord> ReadDesktopSessionRecord(const std::string& path);

// Both non-empty and equal once cleaned. Linux paths are case-sensitive, so the comparison is
// exact (the app's own platforms compare without regard to case).
bool SameClaudePath(std::string_view a, std::string_view b);
// worktree is a linked git worktree strictly inside project/.claude/worktrees, checked lexically
// and on the resolved paths, not a link itself, with a ".git" pointer file.
bool ValidClaudeDesktopWorktree(const std::string& project, const std::string& worktree);
// Every existing folder of rel's folder part below worktree is a real folder (not a link).
bool SafeClaudeMirrorRelativePath(const std::string& worktree, const std::string& rel);

// Each element of the relative folder path dir, joined in turn onto base, is a folder and not a
// link; an element that does not exist ends the walk, passing only with missing_ok.
bool ClaudeRealFolderChain(const std::string& base, const std::string& dir, bool missing_ok);
// B lies strictly inside A by the lexical relative path (neither ".", "..", nor "../...").
bool ClaudeStrictlyInside(const std::string& a, const std::string& b);
// A plain file: information read without following a final link shows a regular file.
bool ClaudePlainFile(const std::string& path);

}  // namespace torvelin::adapter::claudecode
