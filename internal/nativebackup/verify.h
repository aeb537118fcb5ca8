#pragma once
// Trusting a snapshot. Three strengths: a strict read of manifest.json with structural
// validation; authentication of the manifest under the manifest key; full verification (every
// file's size, SHA-256 and identity, an inventory with nothing unmanifested, and a second
// reading of the manifest). Nothing here writes; every operation reads, then returns the
// manifest or refuses.

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/nativebackup/manifest.h"

namespace torvelin::nativebackup {

// The strict, structurally valid manifest of snapshot_dir, with the directory's identity held
// across the read. Authenticates nothing.
base::Result<Manifest> ReadSnapshotManifestContext(const base::Context& ctx,
                                                   const std::string& snapshot_dir);

// The manifest authenticated under the key at key_path (never created) and structurally valid;
// the snapshot's files are not examined.
base::Result<Manifest> AuthenticateSnapshotManifestContext(const base::Context& ctx,
                                                           const std::string& snapshot_dir,
                                                           const std::string& key_path);

}  // namespace torvelin::nativebackup
