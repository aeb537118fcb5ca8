#pragma once
// Path rules shared by the snapshot engine, redaction, verification, restore and sanitizing.
// Native paths are Linux paths: every comparison is exact (case-sensitive), so README.md and
// readme.md in one folder stay two files.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/nativebackup/manifest.h"
#include "internal/nativebackup/path_rules.h"
#include "internal/platform/node.h"

namespace torvelin::nativebackup {

// Names reserved for restore's temporary files inside the agents' folders; they never enter a
// snapshot.
inline constexpr std::string_view kRestoreVerifiedPrefix = ".torvelin-restore-verified-";
inline constexpr std::string_view kRestoreRollbackPrefix = ".torvelin-restore-rollback-";

// The exclude paths, cleaned, distinct and sorted, after checking that each is absolute and lies
// within or equals one of roots. Errors carry no package prefix; callers wrap them.
base::Result<std::vector<std::string>> ValidateExcludePaths(
    const std::vector<std::string>& roots, const std::vector<std::string>& exclude_paths);
// Redaction key -> kind, after checking that each path is absolute, its kind known, within a
// root, and not named twice with different kinds.
base::Result<std::map<std::string, FileRedactionKind>> ValidateRedactionPaths(
    const std::vector<std::string>& roots, const std::vector<FileRedaction>& redactions);

// Whether path lies within base or is base (lexically; "..cache" below base is within).
bool PathWithinOrEqual(std::string_view path, std::string_view base);
bool PathExcluded(std::string_view path, const std::vector<std::string>& exclude_paths);
// The cleaned path.
std::string RedactionPathKey(std::string_view path);
// The cleaned path without one leading "/": the manifest form of a root ("" for "/").
std::string Relativize(std::string_view path);
// Whether name is one of the rebuildable names left out below a root (exact comparison).
bool GenericRebuildablePath(std::string_view name);
// Whether restore and sanitizing leave a target alone: it lies within an exclusion, or a
// component of its path below the root is a rebuildable name.
bool RestoreTargetExcluded(std::string_view target_path, const NativeTarget& target,
                           const std::vector<std::string>& exclude_paths);
// Whether two looks at a file saw the same regular file unchanged: both present, both regular,
// same device and inode, same size and modification time.
bool SameStableSnapshotFile(const platform::FileInfo* a, const platform::FileInfo* b);
// The skip record of a file left out: its destination relative to the snapshot directory (the
// destination itself when that fails), and "<source>: <reason>".
SkippedFile SkipReason(std::string_view source_path, std::string_view destination,
                       std::string_view snapshot_dir, std::string_view reason);

// Whether a native name can be carried by a manifest path and still name the same file when the
// manifest is read back: a name that Linux allows (safepath::ValidateNativeComponent) and that
// holds no backslash and no control character (below U+0020, or U+007F). Names refused here
// never enter a snapshot; the snapshot engine records such a file as a skip. Fails with
// ErrUnrecordableName (or the native name check's refusal).
[[nodiscard]] base::Error ValidateManifestName(std::string_view name);

}  // namespace torvelin::nativebackup
