/*
 * Signs, checks, writes and reads manifests. Signing and verifying both run the manifest through
 * CanonicalManifestProjection and ComputeMAC, so a change to the projection's fields, their order
 * or their encoding makes existing signatures fail. A manifest is signed before it is written,
 * since writing stores Auth as it stands. Reading only decodes; a caller that needs authenticity
 * has to verify the result with the key.
 */
#include "internal/nativebackup/manifest.h"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/nativebackup/errors.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/file.h"
#include "internal/privatefs/errors.h"
#include "internal/privatefs/root.h"

namespace torvelin::nativebackup {

namespace {

// The view under the MAC. Unlike the file form, empty roots and an empty agent list are null.
struct ProjectionAgent {
  std::string Name;
  std::vector<std::string> SourceRoots;
  std::optional<std::vector<FileEntry>> Roots;
  std::vector<SkippedFile> Skipped;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("name", &ProjectionAgent::Name),
                      Field("sourceRoots", &ProjectionAgent::SourceRoots, base::kOmitEmpty),
                      Field("roots", &ProjectionAgent::Roots),
                      Field("skipped", &ProjectionAgent::Skipped, base::kOmitEmpty)};
  }
};

// SchemaVersion is not copied from the manifest: it stays at the constant, and signing and
// verifying refuse any other version before they project. Auth is left out because the MAC cannot
// cover itself; verifying compares the algorithm and key identifier separately.
struct ManifestProjection {
  int SchemaVersion = kManifestSchemaVersion;
  std::string CreatedAt;
  std::string TorvelinVersion;
  std::optional<std::vector<ProjectionAgent>> Agents;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("schemaVersion", &ManifestProjection::SchemaVersion),
                      Field("createdAt", &ManifestProjection::CreatedAt),
                      Field("torvelinVersion", &ManifestProjection::TorvelinVersion),
                      Field("agents", &ManifestProjection::Agents)};
  }
};

// Byte order of the UTF-8 texts (std::string compares as unsigned bytes).
template <class T>
void SortByPath(std::vector<T>& items) {
  // Entries with equal paths keep their given order, so swapping two that differ in size or hash
  // changes the bytes under the MAC.
  std::stable_sort(items.begin(), items.end(),
                   [](const T& a, const T& b) { return a.Path < b.Path; });
}

base::Sha256Digest ComputeMAC(const ManifestKey& key, std::string_view projection) {
  std::string input(kManifestMACLabel);
  // The label contains no zero byte, so this one marks where it ends and the projection begins.
  input.push_back('\0');
  input.append(projection);
  return base::HmacSha256(std::span<const std::uint8_t>(key),
                          std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

}  // namespace

// Lets a manifest name its key without revealing it.
std::string ManifestKeyID(const ManifestKey& key) {
  return base::Sha256Hex(std::span<const std::uint8_t>(key));
}

// Sorts copies, so the caller's manifest keeps its own order. Agents given as "zeta", "alpha" or
// as "alpha", "zeta" produce the same bytes, provided their names are distinct.
base::Result<std::string> CanonicalManifestProjection(const Manifest& manifest) {
  ManifestProjection p;
  // Converted to UTC so that one instant has one text: 02:00 at offset +02:00 and 00:00Z are
  // signed alike.
  p.CreatedAt = base::FormatRFC3339Nano(manifest.CreatedAt.UTC());
  p.TorvelinVersion = manifest.TorvelinVersion;
  if (!manifest.Agents.empty()) {
    std::vector<ProjectionAgent> agents;
    agents.reserve(manifest.Agents.size());
    for (const AgentManifest& a : manifest.Agents) {
      ProjectionAgent out;
      out.Name = a.Name;
      out.SourceRoots = a.SourceRoots;
      std::stable_sort(out.SourceRoots.begin(), out.SourceRoots.end());
      if (!a.Roots.empty()) {
        out.Roots = a.Roots;
        SortByPath(*out.Roots);
      }
      out.Skipped = a.Skipped;
      SortByPath(out.Skipped);
      agents.push_back(std::move(out));
    }
    std::stable_sort(
        agents.begin(), agents.end(),
        [](const ProjectionAgent& a, const ProjectionAgent& b) { return a.Name < b.Name; });
    p.Agents = std::move(agents);
  }
  return base::EncodeJson(p);
}

base::Error SignManifest(Manifest& manifest, const ManifestKey& key) {
  if (manifest.SchemaVersion != kManifestSchemaVersion) return ErrManifestV2Required;
  TV_ASSIGN_OR_RETURN_ERR(std::string projection, CanonicalManifestProjection(manifest));
  const base::Sha256Digest mac = ComputeMAC(key, projection);
  // Auth is touched only once the projection has succeeded, so a failed encoding leaves the
  // manifest as it was.
  manifest.Auth.Algorithm = std::string(kManifestAuthAlgorithm);
  manifest.Auth.KeyID = ManifestKeyID(key);
  manifest.Auth.MAC = base::HexEncode(std::span<const std::uint8_t>(mac));
  return {};
}

base::Error VerifyManifest(const Manifest& manifest, const ManifestKey& key) {
  if (manifest.SchemaVersion != kManifestSchemaVersion ||
      manifest.Auth.Algorithm != kManifestAuthAlgorithm) {
    return ErrAuthenticatedManifestRequired;
  }
  // Compared before the MAC, so that a manifest signed under another key gets its own error and
  // not a general authentication failure.
  if (manifest.Auth.KeyID != ManifestKeyID(key)) return ErrManifestKeyIDMismatch;
  TV_ASSIGN_OR_RETURN_ERR(std::string projection, CanonicalManifestProjection(manifest));
  auto got = base::HexDecode(manifest.Auth.MAC);
  // Text that is not hex, or that decodes to anything but 32 bytes (64 digits), counts as a failed
  // authentication and not as a separate kind of error.
  if (!got || got->size() != 32) return ErrManifestAuthenticationFailed;
  const base::Sha256Digest want = ComputeMAC(key, projection);
  // An ordinary comparison may stop at the first differing byte, and its duration would then tell
  // how much of the MAC was right.
  if (!base::ConstantTimeEqual(std::span<const std::uint8_t>(*got),
                               std::span<const std::uint8_t>(want))) {
    return ErrManifestAuthenticationFailed;
  }
  return {};
}

base::Error SignManifestWithKeyPath(Manifest& manifest, const std::string& key_path) {
  TV_ASSIGN_OR_RETURN_ERR(ManifestKey key, LoadManifestKey(key_path, /*create=*/true));
  return SignManifest(manifest, key);
}

base::Error SignDefaultManifest(Manifest& manifest, const std::string& snapshot_dir) {
  return SignManifestWithKeyPath(manifest, ManifestKeyPathForBackupDir(snapshot_dir));
}

base::Error VerifyManifestWithKeyPath(const std::string& key_path, const Manifest& manifest) {
  // A missing key is an error here: a newly made key could not match a manifest signed earlier.
  TV_ASSIGN_OR_RETURN_ERR(ManifestKey key, LoadManifestKey(key_path, /*create=*/false));
  return VerifyManifest(manifest, key);
}

base::Result<std::string> EncodeManifestFile(const Manifest& manifest) {
  // Indentation and escaping do not affect the signature, because verifying encodes the decoded
  // values afresh in the compact form.
  return base::EncodeJson(manifest, base::JsonWriteOptions{.EscapeHtml = true, .Indent = true});
}

base::Error WriteManifest(const std::string& snapshot_dir, const Manifest& manifest) {
  // Encoded before anything is opened, so a failure here leaves the disk untouched.
  auto data = EncodeManifestFile(manifest);
  if (!data) return base::Errorf("nativebackup: marshal manifest: {}", base::W(data.error()));
  const std::string file = base::filepath::Join({snapshot_dir, kManifestFileName});
  auto fail = [&](const base::Error& err) {
    return base::Errorf("nativebackup: write manifest {}: {}", file, base::W(err));
  };
  auto dir = base::filepath::Abs(snapshot_dir);
  if (!dir) return fail(dir.error());
  // The snapshot directory holds the user's copies: it must be the user's and writable by nobody
  // else, as every reader of snapshots requires; it is never created here.
  auto root = privatefs::OpenNativeRoot(*dir, privatefs::DirPolicy{privatefs::kDirIntegrity});
  if (!root) return fail(root.error());
  // The error is held and not returned at once, so that the root is closed on success and failure
  // alike.
  base::Error err = root->WriteFile(kManifestFileName, *data, privatefs::FilePolicy{});
  (void)root->Close();
  if (err) return fail(err);
  return {};
}

base::Result<Manifest> ReadManifest(const std::string& snapshot_dir) {
  auto fail = [&](const base::Error& err) -> base::Result<Manifest> {
    return std::unexpected(
        base::Errorf("nativebackup: read manifest in {}: {}", snapshot_dir, base::W(err)));
  };
  // The manifest is opened relative to this handle, so a rename of the directory in between cannot
  // switch the read to another one.
  auto dir = platform::OpenDirPath(snapshot_dir);
  if (!dir) return fail(dir.error());
  // Non-blocking, so that a FIFO put in the manifest's place cannot hold the open.
  auto fd = platform::OpenBeneath(dir->get(), kManifestFileName, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(fd.error());
  // Asks the open descriptor and not the path, so the file that is checked is the file that is
  // read.
  auto info = platform::StatFd(fd->get(), kManifestFileName);
  if (!info) return fail(info.error());
  if (!info->IsRegular()) return fail(privatefs::ErrExpectedRegularFile);
  // Only the open needed the flag; the reads below go through an ordinary blocking descriptor.
  if (base::Error err = platform::ClearNonblock(fd->get())) return fail(err);
  platform::File f(std::move(*fd), std::string(kManifestFileName));
  auto data = platform::ReadLimited(f, kMaxManifestBytes);
  if (!data) return fail(data.error());
  // The read may return one byte more than the limit, which tells a file of exactly 16777216
  // bytes, accepted, from a longer one, refused.
  if (static_cast<std::int64_t>(data->size()) > kMaxManifestBytes) {
    return fail(ErrManifestLimitExceeded);
  }
  Manifest m;
  // A decoding failure is worded "parse" where the earlier ones say "read", and the partly filled
  // m is dropped.
  if (base::Error err = base::DecodeJson(*data, &m)) {
    return std::unexpected(
        base::Errorf("nativebackup: parse manifest in {}: {}", snapshot_dir, base::W(err)));
  }
  return m;
}

}  // namespace torvelin::nativebackup
