#pragma once
// Manifest signing, verification, key handling and writing, shared inside the package (the
// snapshot engine, restore, sanitizing and the cloud staging sign and verify through these).

#include <string>

#include "internal/base/error.h"
#include "internal/nativebackup/manifest.h"

namespace torvelin::nativebackup {

// SignDefaultManifest with an explicit key path (created when missing).
[[nodiscard]] base::Error SignManifestWithKeyPath(Manifest& manifest, const std::string& key_path);
// Sets Auth from a loaded key. Refuses a schema version other than 2, changing nothing.
[[nodiscard]] base::Error SignManifest(Manifest& manifest, const ManifestKey& key);
// Checks, in order: schema 2 and the algorithm name, the key identifier (exact text), the MAC
// (hex of either case, compared in constant time).
[[nodiscard]] base::Error VerifyManifest(const Manifest& manifest, const ManifestKey& key);

// Reads the 32-byte key at key_path: an owner-only regular file with one link in an owner-only
// directory. With create set, a missing key (and its directory chain) is created; of processes
// creating it at once, all end with the one key that reached the disk first. Without create
// nothing is ever created, and a missing key or directory is an error that tests as
// base::ErrNotExist. A key file of the wrong size or that fails the checks is never replaced.
base::Result<ManifestKey> LoadManifestKey(const std::string& key_path, bool create);
// <parent of the snapshot directory's parent>/keys/native-manifest-hmac-v2.
std::string ManifestKeyPathForBackupDir(const std::string& snapshot_dir);
// Lower-case hex SHA-256 of the key bytes.
std::string ManifestKeyID(const ManifestKey& key);

// The exact bytes under the MAC: compact JSON of the sorted projection (schema 2, createdAt in
// UTC, the version, the agents sorted by name with their lists sorted by byte order; empty
// roots and agents written null).
base::Result<std::string> CanonicalManifestProjection(const Manifest& manifest);

// Writes manifest.json (two-space indented, no final line feed, mode 0600) into snapshot_dir
// through a flushed temporary file renamed into place, then flushes the directory: a crash
// leaves the old manifest or the new one, never a torn one.
[[nodiscard]] base::Error WriteManifest(const std::string& snapshot_dir, const Manifest& manifest);

// The file form of a manifest (as WriteManifest writes it).
base::Result<std::string> EncodeManifestFile(const Manifest& manifest);

}  // namespace torvelin::nativebackup
