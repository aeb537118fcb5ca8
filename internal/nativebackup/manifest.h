#pragma once
// The manifest of a native snapshot: `manifest.json` in the snapshot directory lists, per agent,
// the roots that were copied, every copied file with its size and SHA-256, and every file left
// out with the reason. An authenticated manifest (schema version 2) carries an HMAC-SHA256 over a
// canonical projection of that content under the per-user manifest key, a 32-byte random key kept
// owner-only in `keys/native-manifest-hmac-v2` of the data directory. A manifest that verifies
// under that key was written by this installation and has not been edited since.
//
// Signing only fills Auth in memory; WriteManifest (manifest_internal.h) puts the record on disk.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"

namespace torvelin::nativebackup {

inline constexpr int kManifestSchemaVersion = 2;
inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kManifestKeyFileName = "native-manifest-hmac-v2";
inline constexpr std::string_view kManifestKeysDirName = "keys";
inline constexpr std::string_view kManifestAuthAlgorithm = "HMAC-SHA256";
// The domain label in front of the projection under the MAC (followed by one zero byte).
inline constexpr std::string_view kManifestMACLabel = "torvelin/native-manifest/v2";
// The largest manifest.json any reader takes, in bytes; readers read at most one byte more.
inline constexpr std::int64_t kMaxManifestBytes = 16 * 1024 * 1024;

using ManifestKey = std::array<std::uint8_t, 32>;

// One copied file. Path is relative to the snapshot directory with "/" separators: the agent's
// name, the source root without its leading "/", and the file's path below that root.
struct FileEntry {
  std::string Path;
  std::int64_t Bytes = 0;
  std::string SHA256;  // 64 lower-case hex digits

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("path", &FileEntry::Path), Field("bytes", &FileEntry::Bytes),
                      Field("sha256", &FileEntry::SHA256)};
  }
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// One file left out: where its copy would have been, and its source path, ": " and the reason.
struct SkippedFile {
  std::string Path;
  std::string Reason;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("path", &SkippedFile::Path), Field("reason", &SkippedFile::Reason)};
  }
  friend bool operator==(const SkippedFile&, const SkippedFile&) = default;
};

struct AgentManifest {
  std::string Name;
  std::vector<std::string> SourceRoots;  // absolute, clean, sorted
  std::vector<FileEntry> Roots;          // sorted by path; written [] when empty
  std::vector<SkippedFile> Skipped;      // sorted by path

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("name", &AgentManifest::Name),
                      Field("sourceRoots", &AgentManifest::SourceRoots, base::kOmitEmpty),
                      Field("roots", &AgentManifest::Roots),
                      Field("skipped", &AgentManifest::Skipped, base::kOmitEmpty)};
  }
  friend bool operator==(const AgentManifest&, const AgentManifest&) = default;
};

// Three empty strings in an unsigned manifest.
struct ManifestAuth {
  std::string Algorithm;
  std::string KeyID;  // lower-case hex SHA-256 of the key
  std::string MAC;    // lower-case hex HMAC-SHA256

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("algorithm", &ManifestAuth::Algorithm),
                      Field("keyId", &ManifestAuth::KeyID), Field("mac", &ManifestAuth::MAC)};
  }
  friend bool operator==(const ManifestAuth&, const ManifestAuth&) = default;
};

struct Manifest {
  int SchemaVersion = 0;  // 2 when authenticated; 0 (left out of the file) when unsigned
  base::Time CreatedAt;
  std::string TorvelinVersion;
  std::vector<AgentManifest> Agents;
  ManifestAuth Auth;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("schemaVersion", &Manifest::SchemaVersion, base::kOmitEmpty),
                      Field("createdAt", &Manifest::CreatedAt),
                      Field("torvelinVersion", &Manifest::TorvelinVersion),
                      Field("agents", &Manifest::Agents), Field("auth", &Manifest::Auth)};
  }
  friend bool operator==(const Manifest& a, const Manifest& b) {
    return a.SchemaVersion == b.SchemaVersion && a.CreatedAt.Equal(b.CreatedAt) &&
           a.CreatedAt.Offset() == b.CreatedAt.Offset() && a.TorvelinVersion == b.TorvelinVersion &&
           a.Agents == b.Agents && a.Auth == b.Auth;
  }
};

// Loads the manifest key from the default location for snapshot_dir (creating it when missing)
// and signs manifest in place.
[[nodiscard]] base::Error SignDefaultManifest(Manifest& manifest, const std::string& snapshot_dir);

// Loads the key at key_path without ever creating it, then checks manifest against it.
[[nodiscard]] base::Error VerifyManifestWithKeyPath(const std::string& key_path,
                                                    const Manifest& manifest);

// The lenient reader: manifest.json of snapshot_dir decoded with keys matched exactly, else
// without regard to case; unknown members ignored, missing ones zero. The file is opened without
// following a link, must be a regular file and is read to at most kMaxManifestBytes; beyond that
// it is refused ("nativebackup: read manifest in <dir>: nativebackup: manifest limit exceeded").
base::Result<Manifest> ReadManifest(const std::string& snapshot_dir);

}  // namespace torvelin::nativebackup
