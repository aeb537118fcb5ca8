#pragma once
// The parts of secure restore shared inside the package and with its tests: staging of single
// files beside their targets, the redaction policy merge that restore and sanitizing share, and
// removal of a snapshot tree.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/nativebackup/manifest.h"
#include "internal/nativebackup/path_rules.h"
#include "internal/nativebackup/restore.h"
#include "internal/privatefs/root.h"

namespace torvelin::nativebackup {

// Agent name -> target key (ManifestTargetKey) -> kind.
using RedactionPolicies = std::map<std::string, std::map<std::string, FileRedactionKind>>;

// Enters every validated redaction of agent under its target key. A key already present with
// another kind fails ("nativebackup: agent %q redaction path %q has conflicting kinds"); the same
// kind again is accepted.
[[nodiscard]] base::Error MergeRedactionPolicies(
    RedactionPolicies& policies, const std::string& agent,
    const std::map<std::string, FileRedactionKind>& validated);

// Agent name -> validated exclude paths.
using ExclusionPolicies = std::map<std::string, std::vector<std::string>>;

// Adds the validated exclusions and redactions of every current agent; refusals name the
// operation ("restore" or "sanitize"): "nativebackup: <op> agent %q exclusions: %w" and
// "... redactions: %w".
[[nodiscard]] base::Error AddCurrentAgentPolicies(const std::vector<AgentRoots>& agents,
                                                  std::string_view op, ExclusionPolicies& excludes,
                                                  RedactionPolicies& redactions);

// One file a restore will write: where its copy lies in the snapshot, the live target and the
// root it lies under, the manifest's entry, and the redaction kind ("" for a verbatim file).
struct PlannedRestoreFile {
  std::string BackupRel;
  std::string Target;
  NativeTarget Nt;
  FileEntry Want;
  std::string RedactionKind;
};

// The files an authenticated manifest restores under opts' agent filter, current roots,
// exclusions and limits, in manifest order: every manifest path mapped to exactly one root the
// agent uses now. Writes nothing.
base::Result<std::vector<PlannedRestoreFile>> PlanNativeRestore(const Manifest& manifest,
                                                                const NativeRestoreOptions& opts,
                                                                const NativeRestoreLimits& limits);

// A staged file: its name below the target's root, and what it holds.
struct StagedRestoreFile {
  std::string TempRel;
  std::int64_t Bytes = 0;
  std::string SHA256;  // lower-case hex
};

// Copies the snapshot file backup_rel (below snapshot) into the new file temp_rel (which must not
// exist; the restore names it beside final_rel below target), checking size, digest and identity on
// the way. The staged file is flushed and given the mode the installed file will have: a replaced
// file's own mode without group or other write (and without set-id bits), else 0600 with the
// snapshot copy's owner execute bit. A failure leaves no staged file (directories created for it
// stay).
base::Result<StagedRestoreFile> StageRetainedRestoreFile(
    const base::Context& ctx, const privatefs::Root& snapshot, std::string_view backup_rel,
    const privatefs::Root& target, std::string_view final_rel, std::string_view temp_rel,
    const FileEntry& want);
// A configuration held redacted: the snapshot copy redacted again and, when the live file
// exists, its machine values merged in; the result is what is staged (at most 16 MiB).
base::Result<StagedRestoreFile> StageRedactedRestoreFile(
    const base::Context& ctx, const privatefs::Root& snapshot, std::string_view backup_rel,
    const privatefs::Root& target, std::string_view final_rel, std::string_view temp_rel,
    const FileEntry& want, std::string_view kind);

// Removes path and everything below it (links are removed, not followed); a missing path is no
// error.
[[nodiscard]] base::Error RemoveSnapshotTree(const std::string& path);

}  // namespace torvelin::nativebackup
