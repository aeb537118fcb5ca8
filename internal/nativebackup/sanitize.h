#pragma once
// Sanitizing brings one existing snapshot into line with the exclusion and redaction rules in
// force now. A plan derives the snapshot's new manifest from its authenticated one; when the plan
// changes nothing the snapshot is left untouched. Otherwise the snapshot is rebuilt from its own
// stored files (never from the live agent folders) beside the old tree, verified, and swapped in
// by two renames inside a journaled transaction directory (sanitize_recovery.h), so that a crash
// at any point leaves the old snapshot, the new one, or a transaction that recovery settles. The
// new manifest is signed with the current key and keeps the old creation time, version string
// and folder modification time.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/nativebackup/path_rules.h"
#include "internal/nativebackup/snapshot.h"

namespace torvelin::nativebackup {

inline constexpr std::string_view kSanitizeStatusSanitized = "sanitized";
inline constexpr std::string_view kSanitizeStatusUnchanged = "unchanged";
inline constexpr std::string_view kSanitizeStatusLegacySkipped = "legacy-skipped";

// The rules to apply.
struct SanitizeOptions {
  // The agents as configured now; each one's exclusions and redactions apply to the snapshot's
  // section of the same name.
  std::vector<AgentRoots> CurrentAgentRoots;
  std::string ManifestKeyPath;  // empty: the default location for the snapshot
  // A further exclusion test for the target of each file entry.
  std::function<bool(const NativeTarget&)> ExcludeTarget;
  // The exclusions and redactions of an agent named in the snapshot, from the source roots its
  // manifest records.
  std::function<std::vector<std::string>(const std::string&, const std::vector<std::string>&)>
      KnownAgentExcludePaths;
  std::function<std::vector<FileRedaction>(const std::string&, const std::vector<std::string>&)>
      KnownAgentRedactions;
};

struct SanitizeResult {
  std::string Status;  // one of the kSanitizeStatus values
  int RemovedFiles = 0;
  std::int64_t RemovedBytes = 0;
  int RemovedSkipped = 0;
  int RedactedFiles = 0;
};

base::Result<SanitizeResult> SanitizeSnapshotContext(const base::Context& ctx,
                                                     const std::string& snapshot_dir,
                                                     const SanitizeOptions& opts);

}  // namespace torvelin::nativebackup
