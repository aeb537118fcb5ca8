#pragma once
// Writing a bundle: the portable, gzip-compressed tar form of a canonical store (the member names
// and meta.json are described in bundle_members.h), and the small types that the restore side
// shares with it.
//
// Store::Bundle (declared in store.h) collects every member into a private scratch spool under
// the system's temporary folder, hashing each body on the way in, then writes meta.json with the
// digests of all of them and replays the spool into the sink. Sources are read once; the spool is
// written once and read once; nothing larger than one copy buffer, the plan (one small entry per
// member) and meta.json is held in memory, except a store file of an anonymised export (at most
// 256 MiB, scrubbed whole).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/tcf/bundle/bundle_members.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

class Store;

// What Store::Bundle exports.
struct BundleOpts {
  std::string TorvelinVersion;   // copied into meta.json's torvelinVersion
  std::string SecretsRoot;       // root of the secret store to export; empty: no secrets
  bool Anonymize = false;        // scrub every exported store file and leave out the blobs
  std::string AnonymizeHomeDir;  // the home directory the scrubber replaces by "~"
  Scope ScopeFilter;             // only artifacts of this scope; empty: any
  std::vector<std::string> ProjectFilter;  // only artifacts whose project ID is listed; empty: any
  // Carried for the caller; not read here (a caller that includes pending projects leaves
  // PendingIDs empty).
  bool IncludePending = false;
  std::set<std::string, std::less<>> PendingIDs;  // leave out artifacts of these project IDs
  bool RespectSyncFlags = false;                  // only the named secrets whose sync flag is on

  bool HasFilters() const {
    return !ScopeFilter.empty() || !ProjectFilter.empty() || !PendingIDs.empty();
  }
};

// One staged member of an opened bundle. Path has no trailing "/"; a directory has size 0 and an
// all-zero digest.
struct PlannedBundleEntry {
  std::string Path;
  std::int64_t Size = 0;
  base::Sha256Digest SHA256{};
  bool Dir = false;
};

// Where a restore goes. SecretsRoot is empty when secrets are not restored into a separate root.
struct BundleTarget {
  tcf::Store* Store = nullptr;
  std::string SecretsRoot;
};

// What a restore would do to one kind.
struct KindDryRun {
  std::int64_t Adds = 0;                  // artifacts the restore would add
  std::vector<std::string> CollisionIDs;  // artifacts already present, sorted

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("adds", &KindDryRun::Adds),
                      Field("collisionIds", &KindDryRun::CollisionIDs, base::kOmitEmpty)};
  }
};

struct DryRunResult {
  std::map<std::string, KindDryRun> ByKind;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("byKind", &DryRunResult::ByKind)};
  }

  // The sum of Adds over all kinds.
  std::int64_t TotalAdds() const;
  // The number of collision IDs over all kinds.
  std::int64_t TotalCollisions() const;
  // Every kind's collision IDs in one list, sorted ascending.
  std::vector<std::string> CollisionIDs() const;
};

// The artifact a per-artifact member belongs to: the record tcf/<kinds>/<id>.json, the live log
// events/<kinds>/<id>.jsonl, the compacted log events/.compacted/<kinds>/<id>.jsonl.gz and the
// side files eventTags/<kinds>/<id>.json and branches/<kinds>/<id>.json. Every other path (and
// one whose id part is empty) is nullopt. Filtered exports leave out all five with their artifact.
std::optional<ArtifactRef> ParseArchivePath(std::string_view path);

// The member name of the blob with the given hash in the blob store at blobs_dir:
// "blobs/<h0h1>/<h2h3>/<h>" for a hash of four or more characters.
std::string BlobArchivePath(std::string_view blobs_dir, std::string_view hash);

// Writes one complete bundle of the store to sink: meta.json, the record, log, event-tag and
// branch files (with filters: of the included artifacts only), the attachment blobs that the
// exported conversations still reference (none when anonymising) and, with a SecretsRoot, the
// secret store's files. Nothing reaches the sink before every member has been collected and
// hashed; after a failure the sink may hold a partial stream, which the caller discards.
// Files of the four store trees whose names no restore accepts (temporary and other stray
// files) are left out; any other member that the restore would refuse fails the export.
[[nodiscard]] base::Error Bundle(Store& store, platform::Writer& sink,
                                 const BundleOpts& opts);

}  // namespace torvelin::tcf
