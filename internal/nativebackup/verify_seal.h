#pragma once
// Verification seals. A full verification reads every file of a snapshot; repeating it at every
// start of the daemon costs more than the home it protects. A seal records, under the manifest
// key, that the snapshot was verified (or written by the engine) with a given authenticated
// manifest while its nodes had given stamps (platform/stamp.h). While the manifest still
// authenticates with the same MAC and no node under the snapshot has moved its stamp, the files
// are the ones verified and need not be read again. Any moved stamp, an added or removed node
// (it moves its directory's stamp), another manifest or a seal that does not match means a full
// verification, which renews the seal when it passes.
//
// The seal is a short text (a hex HMAC-SHA256) kept outside the snapshot by the caller: the
// snapshot itself may hold nothing but its manifest and files.

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/nativebackup/manifest.h"

namespace torvelin::nativebackup {

// The seal of snapshot_dir as it is now, for the authenticated manifest (its MAC is bound in).
base::Result<std::string> SnapshotSeal(const base::Context& ctx, const std::string& snapshot_dir,
                                       const Manifest& manifest, const ManifestKey& key);

// The full authenticated verification of snapshot_dir (VerifyAuthenticatedSnapshot with full),
// trusting sealed: when sealed is the seal of the snapshot as it is now, only the manifest is
// read and authenticated. Otherwise the full verification runs; when it passes and no stamp moved
// while it ran, *renewed is the seal to keep (else it is left empty).
base::Result<Manifest> VerifyAuthenticatedSnapshotSealed(const base::Context& ctx,
                                                         const std::string& snapshot_dir,
                                                         const std::string& key_path,
                                                         std::string_view sealed,
                                                         std::string* renewed);

}  // namespace torvelin::nativebackup
