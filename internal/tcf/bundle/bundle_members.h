#pragma once
// What a bundle may contain, judged one tar header at a time before its body is read, and the
// few format facts both the writer and the reader of bundles need (the metadata record, the
// version rule, the artifact-record member names).
//
// A bundle is one gzip stream around a tar archive whose first member is meta.json. Member names
// are "/"-separated store paths:
//   meta.json
//   tcf/<kinds>/<id>.json                      artifact record
//   events/<kinds>/<id>.jsonl                  live event log
//   events/.compacted/<kinds>/<id>.jsonl.gz    compacted event log
//   eventTags/<kinds>/<id>.json, branches/<kinds>/<id>.json
//   blobs/<h0h1>/<h2h3>/<h>                    attachment blob, h = 64 lower-case hex digits
//   secrets/<c1>/.../<cn>                      a file of the secret store (directories allowed)
// where <kinds> is memories, skills, tools or conversations.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/targz/gzip.h"
#include "internal/targz/tar_reader.h"

namespace torvelin::tcf {

// ---- Format facts -------------------------------------------------------------------------------

// A body or stream that ended before its announced size.
using targz::ErrUnexpectedEOF;

// The version this build writes; readers accept every version of the same major number.
inline constexpr char kBundleVersion[] = "1.1";
inline constexpr char kBundleMetaName[] = "meta.json";

// The first member of every bundle. TotalBytes is the sum of the bodies of every member but
// meta.json; hashes maps each such regular member to the lower-case hex SHA-256 of its body.
struct BundleMeta {
  std::string BundleVersion;
  base::Time CreatedAt;
  std::string TorvelinVersion;
  std::map<std::string, std::int64_t> ArtifactCounts;  // kind -> records exported
  bool IncludesSecrets = false;
  bool Anonymized = false;
  std::string Hostname;
  std::int64_t TotalBytes = 0;
  std::map<std::string, std::string> Hashes;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using M = BundleMeta;
    return std::tuple{Field("bundleVersion", &M::BundleVersion),
                      Field("createdAt", &M::CreatedAt),
                      Field("torvelinVersion", &M::TorvelinVersion),
                      Field("artifactCounts", &M::ArtifactCounts),
                      Field("includesSecrets", &M::IncludesSecrets),
                      Field("anonymized", &M::Anonymized, kOmitEmpty),
                      Field("hostname", &M::Hostname, kOmitEmpty),
                      Field("totalBytes", &M::TotalBytes, kOmitEmpty),
                      Field("hashes", &M::Hashes, kOmitEmpty)};
  }
};

// True when the text before the first "." is "1" (the major number of kBundleVersion).
bool VersionCompatible(std::string_view version);

// The kind of a per-kind directory name (memories -> memory, ...); nullopt for any other name.
std::optional<std::string> KindFromDir(std::string_view dir);

struct ArtifactRef {
  std::string Kind;
  std::string ID;
};
// The (kind, id) of an artifact-record member "tcf/<kinds>/<id>.json" (exactly three parts);
// nullopt for every other name.
std::optional<ArtifactRef> TCFArtifactRef(std::string_view path);

// ---- Limits -------------------------------------------------------------------------------------

// Bounds on everything a bundle restore reads. Byte limits are in bytes.
struct BundleLimits {
  std::int64_t MaxCompressedBytes = 0;    // the bundle file as read (encrypted or not)
  std::int64_t MaxSignatureBytes = 0;     // the signature record file
  std::int64_t MaxTrustedKeyBytes = 0;    // the trusted public-key file
  std::int64_t MaxIdentityFileBytes = 0;  // the age identity file
  std::int64_t MaxIdentities = 0;         // identities in that file and in the options
  std::int64_t MaxMetaBytes = 0;          // meta.json
  std::int64_t MaxPathBytes = 0;          // one member name
  std::int64_t MaxEntries = 0;            // tar headers; entries of a restore journal
  std::int64_t MaxEntryBytes = 0;         // one member other than meta.json, secrets and blobs
  std::int64_t MaxTotalBytes = 0;         // all member bodies together
  std::int64_t MaxSecretBytes = 0;        // one secrets/ member
  std::int64_t MaxBlobBytes = 0;          // one blobs/ member

  friend bool operator==(const BundleLimits&, const BundleLimits&) = default;
};

BundleLimits DefaultBundleLimits();

// ---- Member rules -------------------------------------------------------------------------------

// One tar header as the member checker sees it: extended (PAX) and long-name records already
// merged into it by the tar reader. '0' or '\0' regular file, '5' directory, anything else refused.
using BundleTarHeader = targz::TarHeader;

// Judges the headers of one bundle in archive order. Refusals read "tcf: bundle <reason>: <cause>"
// with cause one of the shared security errors (resource limit, unsafe identifier, unsafe
// filesystem node), or "tcf: bundle name: <cause>" for a name the archive-name rules refuse.
// After a refusal the checker is of no further use. Not thread-safe.
class BundlePathValidator {
 public:
  explicit BundlePathValidator(const BundleLimits& limits) : limits_(limits) {}

  // Judges one header (nullptr: the reader produced none) and records it when it passes: the
  // header count, the type, the name's length, archive-name rules and shape, its collision with
  // earlier names, a directory's empty body, the member's own size limit and the running total.
  [[nodiscard]] base::Error ValidateHeader(const BundleTarHeader* header);
  // The name bookkeeping: refuses a name seen before, a file where an earlier name implied a
  // directory and a name below an earlier file; then records it.
  [[nodiscard]] base::Error RecordName(const std::string& name, bool is_dir);

  std::int64_t TotalBytes() const { return total_; }

 private:
  BundleLimits limits_;
  std::int64_t count_ = 0;
  std::int64_t total_ = 0;
  std::unordered_set<std::string> files_;
  std::unordered_set<std::string> dirs_;
  std::unordered_set<std::string> implied_;  // parents of recorded names
};

inline BundlePathValidator NewBundlePathValidator(const BundleLimits& limits) {
  return BundlePathValidator(limits);
}

// The member shapes a bundle may hold (names without a trailing "/").
bool AllowedBundleFile(std::string_view name);
bool AllowedBundleDirectory(std::string_view name);
// leaf ends with suffix and the rest is a non-empty valid store component.
bool ValidBundleLeaf(std::string_view leaf, std::string_view suffix);
// parts of a blobs/ file name: "blobs", <aa>, <bb>, <h> with aa/bb the first two digit pairs of h.
bool ValidBlobArchiveParts(std::span<const std::string_view> parts);
// Exactly length bytes of lower-case hex digits.
bool IsLowerHex(std::string_view text, std::size_t length);

}  // namespace torvelin::tcf
