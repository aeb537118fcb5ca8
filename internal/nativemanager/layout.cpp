// The backups folder's layout, snapshot identifiers and the selection of agents.

#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativemanager/manager.h"
#include "internal/nativeroots/roots.h"
#include "internal/platform/node.h"

namespace torvelin::nativemanager {

// Builds snapshot directory names, turns identifiers back into directories, and derives the paths
// a manager keeps its state and keys under. A new name is the caller's kind prefix, the segment of
// a lone agent's name and a UTC time, and AllocateBackupDestinationIn adds a number when that is
// taken. It only looks and creates nothing, so the result stays free only until something else
// takes the name. ResolveBackupDir goes the other way and accepts only a real directory directly
// under the root. The Manager methods derive their paths from backups_root_, while CloudKeyPath
// starts from the home folder.
std::string SafeBackupIDSegment(std::string_view agent) {
  std::string out;
  for (size_t i = 0; i < agent.size();) {
    const auto c = static_cast<unsigned char>(agent[i]);
    size_t len = 1;
    // The lead byte gives the length of the UTF-8 sequence: 0xc3 is at least 0xc0, so two bytes
    // are consumed and one '-' is written. A stray continuation byte (0x80 to 0xbf) keeps length 1
    // and gets a '-' of its own.
    if (c >= 0xf0) {
      len = 4;
    } else if (c >= 0xe0) {
      len = 3;
    } else if (c >= 0xc0) {
      len = 2;
    }
    if (c < 0x80) {
      const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      const bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') ||
                        lower == '-' || lower == '_';
      out += keep ? lower : '-';
    } else {
      out += '-';
    }
    // A sequence cut short by the end of the name moves i exactly to agent.size(), which ends the
    // loop.
    i += std::min(len, agent.size() - i);
  }
  const size_t first = out.find_first_not_of("-_");
  // An empty name ends here, as does one of separators only: "!!!" has become "---". Different
  // names can share a segment ("a.b" and "a-b"), so it can't be mapped back to an agent.
  if (first == std::string::npos) return "agent";
  const size_t last = out.find_last_not_of("-_");
  return out.substr(first, last - first + 1);
}

std::string FormatBackupIDTime(const base::Time& t) {
  const base::Time u = t.UTC();
  // Rebuilding the time from whole seconds drops the nanoseconds, so the text carries no fraction.
  std::string text = base::FormatRFC3339(base::Time::Unix(u.UnixSeconds(), 0));  // ...THH:MM:SSZ
  // Index 10 is the 'T' after the date, and only the colons of the time follow it. The min keeps
  // the start within a shorter text.
  std::replace(text.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(text.size(), 10)),
               text.end(), ':', '-');
  return text;
}

base::Result<std::string> BackupPrefixForKind(std::string_view kind) {
  if (kind.empty() || kind == nativebackup::kSnapshotKindManual) return std::string("manual-");
  if (kind == nativebackup::kSnapshotKindScheduled) return std::string("scheduled-");
  if (kind == nativebackup::kSnapshotKindPreSync) return std::string("pre-sync-");
  return std::unexpected(base::Errorf("unsupported backup kind {}", base::Quote(kind)));
}

base::Result<std::pair<std::string, std::string>> AllocateBackupDestinationIn(
    const std::string& dir, std::string_view prefix, const std::vector<AgentRoots>& agents,
    const base::Time& t) {
  std::string base_name(prefix);
  // Only a lone agent is named; with several, the name is just prefix and time.
  if (agents.size() == 1) base_name += SafeBackupIDSegment(agents[0].Name) + "-";
  base_name += FormatBackupIDTime(t);
  // The first candidate has no number, then come -02, -03 and so on; the width of two is a
  // minimum, so the last is -100.
  for (int n = 1; n <= kMaxAllocationCandidates; ++n) {
    const std::string name = n == 1 ? base_name : base_name + fmt::format("-{:02d}", n);
    const std::string path = base::filepath::Join({dir, name});
    // Lstat looks at the entry itself, so a file or even a dangling link counts as taken.
    auto info = platform::Lstat(path);
    if (!info) {
      // Only "does not exist" proves a name free. Another failure ends the search, since it says
      // nothing about whether the name is in use.
      if (base::Is(info.error(), base::ErrNotExist)) return std::pair{name, path};
      return std::unexpected(info.error());
    }
  }
  return std::unexpected(base::Errorf("could not allocate unique native backup id under {}", dir));
}

base::Result<std::string> ResolveBackupDir(const std::string& root, std::string_view id) {
  if (id.empty()) return std::unexpected(base::NewError("backup id is required"));
  // With separators and dot names refused, Join can't lead out of root or back to root itself. A
  // NUL would end the path early once it is handed on as a C string.
  if (id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return std::unexpected(base::Errorf("invalid backup id {}", base::Quote(id)));
  }
  const std::string dir = base::filepath::Join({root, id});
  auto info = platform::Lstat(dir);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) {
      return std::unexpected(base::Errorf("no such backup {} under {}", base::Quote(id), root));
    }
    return std::unexpected(info.error());
  }
  // A link is not followed: a snapshot directory is never reached through one.
  if (!info->IsDir()) {
    return std::unexpected(base::Errorf("backup {} is not a directory", base::Quote(id)));
  }
  return dir;
}

base::Result<std::vector<AgentRoots>> SelectAgentRoots(const std::vector<AgentRoots>& roots,
                                                       const std::vector<std::string>& requested) {
  // An empty list means all agents, but a list holding only empty names is not an empty list and
  // fails further down.
  if (requested.empty()) {
    if (roots.empty()) return std::unexpected(base::NewError("no agents with backup roots"));
    return roots;
  }
  // The set merges repeated requests and keeps the leftovers sorted for the error message.
  std::set<std::string> want;
  for (const std::string& name : requested) {
    if (!name.empty()) want.insert(name);
  }
  std::vector<AgentRoots> out;
  for (const AgentRoots& r : roots) {
    // Erasing both tests for the name and ticks it off, so what remains in want matched no agent.
    // One such leftover fails the whole request, even if others matched.
    if (want.erase(r.Name) > 0) out.push_back(r);
  }
  if (!want.empty()) {
    return std::unexpected(base::Errorf("unknown or rootless agents: {}", fmt::join(want, ", ")));
  }
  // Reached with nothing selected only when each requested name was empty.
  if (out.empty()) return std::unexpected(base::NewError("no agents selected"));
  return out;
}

std::vector<std::string> AgentNames(const std::vector<AgentRoots>& roots) {
  std::vector<std::string> names;
  for (const AgentRoots& r : roots) names.push_back(r.Name);
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::string> CloudKeyPath() {
  // The backups folder is <home>/.torvelin/backups; its home rule (and its error without an
  // absolute home) is the keyring's too.
  TV_ASSIGN_OR_RETURN(std::string backups, nativeroots::NativeBackupsRoot());
  return base::filepath::Join(
      {base::filepath::Dir(backups), "keys", "native-cloud-keyring-v2.cbor"});
}

// local_restore_ must read the member backups_root_, because the parameter has been moved from by
// then; this relies on backups_root_ being declared first. A null clock becomes the real one, but
// a null logger stays null, so check logger_ before use.
Manager::Manager(std::string backups_root, std::function<std::vector<AgentRoots>()> agent_roots,
                 base::Logger* logger, base::Clock* clock, ManagerOps ops)
    : backups_root_(std::move(backups_root)),
      agent_roots_(std::move(agent_roots)),
      logger_(logger),
      clock_(clock != nullptr ? clock : &base::RealClock()),
      ops_(std::move(ops)),
      local_restore_(nativebackup::RestoreLockPathForBackupsRoot(backups_root_)) {}

// The keys folder lies beside the backups folder, not in it, so it never shows up among the
// snapshots.
std::string Manager::ManifestKeyPath() const {
  return base::filepath::Join({base::filepath::Dir(backups_root_),
                               nativebackup::kManifestKeysDirName,
                               nativebackup::kManifestKeyFileName});
}

std::string Manager::SafetyPath() const {
  return base::filepath::Join({backups_root_, std::string(kSafetyFileName)});
}

std::string Manager::RetentionPath() const {
  return base::filepath::Join({backups_root_, std::string(kRetentionFileName)});
}

nativebackup::SanitizeRecoveryReport Manager::RecoverSanitize(const base::Context& ctx,
                                                              bool finalize) {
  // An unset std::function tests false. The replacement gets the same arguments as the default,
  // including the derived key path.
  if (ops_.RecoverSanitizeTransactions) {
    return ops_.RecoverSanitizeTransactions(ctx, backups_root_, ManifestKeyPath(), finalize);
  }
  return nativebackup::RecoverSanitizeTransactionsContext(ctx, backups_root_, ManifestKeyPath(),
                                                          finalize);
}

}  // namespace torvelin::nativemanager
