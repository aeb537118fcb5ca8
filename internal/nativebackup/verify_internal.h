#pragma once
// The layers of snapshot verification, shared inside the package by restore, sanitizing, the
// safety gate's helpers and pruning.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/nativebackup/manifest.h"
#include "internal/nativebackup/path_rules.h"
#include "internal/platform/node.h"

namespace torvelin::nativebackup {

// Limits of one manifest.
inline constexpr std::uint64_t kMaxManifestFileBytes = 64ull << 30;  // one file entry
inline constexpr std::uint64_t kMaxManifestTotalBytes = 1ull << 40;  // all file entries
inline constexpr std::size_t kMaxManifestFiles = 100000;             // skipped not counted

// ---- Strict reading -----------------------------------------------------------------------------

// Refuses, over any JSON document: a key repeated in one object at any depth (keys compared
// exactly after unquoting; "path" and "Path" differ) with ErrDuplicateManifestKey, anything but
// white space after the top-level value with ErrTrailingManifestData. Syntax errors (and nesting
// beyond the JSON reader's depth bound) come back as the reader's errors; empty input fails with
// its end-of-input error. The walk keeps its own stack, so no input can exhaust the call stack.
[[nodiscard]] base::Error RejectDuplicateJsonKeys(std::string_view data);

// The strict decoding of manifest.json's bytes: the duplicate-key check, then a decode that
// refuses members the records do not have. Checks no value.
base::Result<Manifest> ParseManifestStrict(std::string_view data);

// manifest.json of snapshot_dir, read strictly. The private form opens the directory and the file
// owner-only, repairing nodes the user owns (the restore reads this way); the integrity form
// requires only that nobody else may write them and repairs nothing.
base::Result<Manifest> ReadManifestStrict(const std::string& snapshot_dir);
base::Result<Manifest> ReadManifestStrictIntegrity(const std::string& snapshot_dir);

// ---- Structure ----------------------------------------------------------------------------------

// Where one manifest path lives: the live path, and the target it maps to.
struct ResolvedManifestPath {
  std::string Target;
  NativeTarget Nt;

  friend bool operator==(const ResolvedManifestPath&, const ResolvedManifestPath&) = default;
};

// Agent names, source roots, limits, digests, and the resolution of every file and skipped entry
// to exactly one source root. The result maps each manifest path to its resolution.
base::Result<std::map<std::string, ResolvedManifestPath>> ValidateManifestStructure(
    const Manifest& manifest);
// At least one root; each absolute, clean and distinct. Errors: ErrSourceRootsMissing,
// ErrUnsafeSourceRoot (no package prefix; the structure check wraps them).
base::Result<std::vector<std::string>> StrictManifestSourceRoots(
    const std::vector<std::string>& roots);
// Resolves a manifest path of agent against its checked source roots.
base::Result<ResolvedManifestPath> ResolveManifestPath(std::string_view agent,
                                                       std::string_view manifest_path,
                                                       const std::vector<std::string>& roots);
// Two paths with the same key are the same live file: the cleaned path (exact comparison).
std::string ManifestTargetKey(std::string_view path);

// ---- Authentication and files -------------------------------------------------------------------

// Authenticates snapshot_dir's manifest under the key at key_path (never created); with full,
// also the files, the inventory and a second reading of the manifest.
base::Result<Manifest> VerifyAuthenticatedSnapshot(const base::Context& ctx,
                                                   const std::string& snapshot_dir,
                                                   const std::string& key_path, bool full);
base::Result<Manifest> VerifyAuthenticatedSnapshotWithKey(const base::Context& ctx,
                                                          const std::string& snapshot_dir,
                                                          bool full, const ManifestKey& key);
// Reloads the key at key_path and requires it to equal key (compared without an early exit).
[[nodiscard]] base::Error VerifyManifestKeyUnchanged(const std::string& key_path,
                                                     const ManifestKey& key);

// Every manifested file present, regular, of its size and digest and unchanged while hashed; the
// snapshot holds nothing but those files, manifest.json at the top and directories. Does not
// authenticate.
[[nodiscard]] base::Error VerifySnapshotFilesAndInventory(const base::Context& ctx,
                                                          const std::string& snapshot_dir,
                                                          const Manifest& manifest);
// The inventory alone: every manifested file present with its manifested size, nothing else.
[[nodiscard]] base::Error VerifySnapshotInventoryOnly(const base::Context& ctx,
                                                      const std::string& snapshot_dir,
                                                      const Manifest& manifest);

// The information of path itself (a final link not followed): a real directory, else
// ErrSnapshotNotRealDirectory.
base::Result<platform::FileInfo> RealDirectoryInfo(const std::string& path);
// path is still the directory `earlier` described (same device and inode), else
// ErrSnapshotDirectoryIdentityChanged.
[[nodiscard]] base::Error VerifyDirectoryIdentity(const std::string& path,
                                                  const platform::FileInfo& earlier);

}  // namespace torvelin::nativebackup
