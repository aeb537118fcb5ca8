#pragma once
// First contact with a native mirror: before the sync engine overwrites an existing worktree
// copy of a project file whose content it has never seen, it asks whether anything would be lost.

#include <optional>
#include <string>

#include "internal/adapter/opaque.h"
#include "internal/base/error.h"
#include "internal/tcf/core/records.h"

namespace torvelin::tcf {
class Store;
}

namespace torvelin::adapter {

// Most bytes of a mirror file that are compared (16 MiB); a larger file is never overwritten.
inline constexpr std::int64_t kMaxNativeMirrorBytes = 16 << 20;

// Safe (true) when the mirror path does not exist, when git holds the file unchanged in its
// linked working tree, or when the file holds exactly a version this system wrote from the
// artifact's history (decoded, and for a skill with its origin marker). A link, a special file,
// an unreadable or oversized file is not safe. The only error is reading the history:
// "adapter: read native-mirror history: <cause>".
base::Result<bool> SafeNativeMirrorFirstContact(const tcf::Store& store,
                                                const tcf::Artifact& artifact,
                                                const std::string& mirror_path,
                                                const Decoder& decode, bool skill);

// The linked working tree (".git" is a regular file) holding path, and path relative to its root.
struct WorktreeFile {
  std::string Root;
  std::string Rel;
};
std::optional<WorktreeFile> LinkedWorktreePath(const std::string& path);

// Whether git, within one 2-second deadline, says that the file is tracked in its linked working
// tree and does not differ from HEAD. Any failure answers false.
bool NativeMirrorTrackedAndUnmodified(const std::string& path);

}  // namespace torvelin::adapter
