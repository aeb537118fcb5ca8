#pragma once
// The fixed refusals of native snapshots. Callers test them by identity with base::Is; texts with
// a varying part (a path, a count) are made where they are raised and wrap none of these.

#include "internal/base/error.h"

namespace torvelin::nativebackup {

// Manifest signing and authentication.
inline const base::Error ErrManifestV2Required =
    base::NewError("nativebackup: manifest v2 required");
inline const base::Error ErrAuthenticatedManifestRequired =
    base::NewError("nativebackup: authenticated manifest v2 required");
inline const base::Error ErrManifestKeyIDMismatch =
    base::NewError("nativebackup: manifest key id mismatch");
inline const base::Error ErrManifestAuthenticationFailed =
    base::NewError("nativebackup: manifest authentication failed");
inline const base::Error ErrInvalidManifestKey =
    base::NewError("nativebackup: invalid manifest authentication key");

// Strict reading.
inline const base::Error ErrManifestLimitExceeded =
    base::NewError("nativebackup: manifest limit exceeded");
inline const base::Error ErrTrailingManifestData =
    base::NewError("nativebackup: trailing manifest data");
inline const base::Error ErrDuplicateManifestKey =
    base::NewError("nativebackup: duplicate manifest key");

// Structure.
inline const base::Error ErrUnsafeManifestAgent =
    base::NewError("nativebackup: unsafe or duplicate manifest agent");
inline const base::Error ErrSourceRootsMissing = base::NewError("source roots missing");
inline const base::Error ErrUnsafeSourceRoot = base::NewError("unsafe or duplicate source root");
inline const base::Error ErrManifestFileLimits =
    base::NewError("nativebackup: manifest file limits exceeded");
inline const base::Error ErrInvalidManifestDigest =
    base::NewError("nativebackup: invalid manifest digest");
inline const base::Error ErrDuplicateManifestTarget =
    base::NewError("nativebackup: duplicate manifest target");
inline const base::Error ErrManifestPathEscapesRoot =
    base::NewError("nativebackup: manifest path escapes source root");
// A name that a manifest cannot carry so that it still names the same file after the manifest
// was written and read back (see ValidateManifestName).
inline const base::Error ErrUnrecordableName =
    base::NewError("name cannot be recorded in a manifest");

// Verification.
inline const base::Error ErrManifestChangedDuringVerification =
    base::NewError("nativebackup: manifest changed during snapshot verification");
inline const base::Error ErrManifestKeyChanged =
    base::NewError("nativebackup: manifest key changed during sanitize");
inline const base::Error ErrSnapshotDirectoryIdentityChanged =
    base::NewError("nativebackup: snapshot directory identity changed");
inline const base::Error ErrSnapshotLostFile =
    base::NewError("nativebackup: snapshot lost a manifested file during inventory");
inline const base::Error ErrSnapshotNotRealDirectory =
    base::NewError("nativebackup: snapshot path is not a real directory");

}  // namespace torvelin::nativebackup
