#pragma once
// The snapshot engine: copies the native folders of a set of agents, byte for byte, into a new
// snapshot directory and writes its manifest last. Every root is opened once by handle and walked
// through it; links and special files are never followed or copied; exclusions and redactions are
// applied; a file is recorded only when its identity, size and modification time stayed the same
// from the listing through the end of its copy. A file that cannot be read safely is left out and
// named in the manifest with its reason; anything that makes the snapshot unsound (cancellation, a
// root swapped while opening, a failure to write the copy, limits the verifier refuses) fails the
// whole snapshot, and the caller removes the partial directory.
//
// Layout: <snapshot>/<agent>/<root without its leading "/">/<path below the root>; directories
// 0700, files 0600 (0700 when the source's owner may execute it), manifest.json last.

#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/nativebackup/manifest.h"
#include "internal/nativebackup/path_rules.h"

namespace torvelin::nativebackup {

// One agent's backup roots: its native folders or single files, the paths below them that are
// left out with everything beneath, the files held only in redacted form, and the base names of
// the files sync writes in them (a link or special file of such a name cannot be copied, so the
// manifest names it as left out). Only the name and the roots are ever serialised.
struct AgentRoots {
  std::string Name;
  std::vector<std::string> Roots;
  std::vector<std::string> ExcludePaths;
  std::vector<FileRedaction> RedactFiles;
  std::vector<std::string> WrittenNames;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("name", &AgentRoots::Name), Field("roots", &AgentRoots::Roots)};
  }
  friend bool operator==(const AgentRoots& a, const AgentRoots& b) {
    return a.Name == b.Name && a.Roots == b.Roots && a.ExcludePaths == b.ExcludePaths &&
           a.WrittenNames == b.WrittenNames && a.RedactFiles.size() == b.RedactFiles.size() &&
           std::equal(a.RedactFiles.begin(), a.RedactFiles.end(), b.RedactFiles.begin(),
                      [](const FileRedaction& x, const FileRedaction& y) {
                        return x.Path == y.Path && x.Kind == y.Kind;
                      });
  }
};

// The snapshot of agents into snapshot_dir, which must not exist yet (its missing parents are
// created). With sign set the manifest is authenticated under the default manifest key of the
// backups folder holding snapshot_dir. On success the manifest returned is the one written.
base::Result<Manifest> SnapshotContext(const base::Context& ctx,
                                       const std::vector<AgentRoots>& agents,
                                       const std::string& snapshot_dir, bool sign);
// SnapshotContext signed.
base::Result<Manifest> SnapshotContextAuthenticated(const base::Context& ctx,
                                                    const std::vector<AgentRoots>& agents,
                                                    const std::string& snapshot_dir);
// Signed, under a context that never ends.
base::Result<Manifest> SnapshotAuthenticated(const std::vector<AgentRoots>& agents,
                                             const std::string& snapshot_dir);

}  // namespace torvelin::nativebackup
