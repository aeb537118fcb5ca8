/*
 * Decides from names and tar headers alone whether a member may be in a bundle. ValidateHeader is
 * the way in: it checks type, name length, archive-name rules and shape, passes the name to
 * RecordName, then applies the size limits. The shape checks are stateless and work on the
 * "/"-separated parts of a name, whereas the validator carries its count, byte total and name sets
 * from one header to the next. One validator must therefore see all the headers of a bundle in
 * order.
 */
#include "internal/tcf/bundle/bundle_members.h"

#include <limits>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/safepath/safepath.h"
#include "internal/securewire/errors.h"
#include "internal/tcf/conversation/blob_hydrate.h"

namespace torvelin::tcf {
namespace {

// 64-bit on purpose: 4 GiB and 16 GiB do not fit in 32 bits.
constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;
constexpr std::int64_t kGiB = 1024 * kMiB;

// Returns at least one part even for an empty string, so callers may read parts[0] unchecked.
// Empty parts are kept: "a//b" gives "a", "", "b". The views point into s, which must outlive
// them.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find('/', start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool IsKindDir(std::string_view dir) { return KindFromDir(dir).has_value(); }

// The safepath call returns an error, which is true on refusal, hence the negation.
bool ValidComponent(std::string_view c) { return !safepath::ValidateStoreComponent(c); }

// Wrapping the cause with base::W keeps it findable through base::Is while the text gains the
// reason.
base::Error Refuse(std::string_view reason, const base::Error& cause) {
  return base::Errorf("tcf: bundle {}: {}", reason, base::W(cause));
}

}  // namespace

bool VersionCompatible(std::string_view version) {
  // Without a dot, find returns npos and the whole text is compared, so "1" passes; "11.0" gives
  // "11" and fails.
  return version.substr(0, version.find('.')) == "1";
}

// The one list of kind directories: a name added here becomes valid at once in the tcf, events,
// eventTags and branches trees.
std::optional<std::string> KindFromDir(std::string_view dir) {
  if (dir == "memories") return std::string("memory");
  if (dir == "skills") return std::string("skill");
  if (dir == "tools") return std::string("tool");
  if (dir == "conversations") return std::string("conversation");
  return std::nullopt;
}

// Extracts the id without checking it as a store component; AllowedBundleFile does that.
std::optional<ArtifactRef> TCFArtifactRef(std::string_view path) {
  if (!path.starts_with("tcf/") || !path.ends_with(".json")) return std::nullopt;
  std::vector<std::string_view> parts = SplitSlash(path);
  if (parts.size() != 3) return std::nullopt;
  std::optional<std::string> kind = KindFromDir(parts[1]);
  if (!kind) return std::nullopt;
  std::string_view leaf = parts[2];
  leaf.remove_suffix(std::string_view(".json").size());
  return ArtifactRef{*kind, std::string(leaf)};
}

BundleLimits DefaultBundleLimits() {
  BundleLimits l;
  l.MaxCompressedBytes = 4 * kGiB;
  l.MaxSignatureBytes = 1024;
  l.MaxTrustedKeyBytes = 256;
  l.MaxIdentityFileBytes = 64 * kKiB;
  l.MaxIdentities = 32;
  // meta.json lists a digest for every member: it must hold MaxEntries of them (about 150 bytes
  // each for the store's usual paths), or a large store could be exported but never restored.
  l.MaxMetaBytes = 64 * kMiB;
  l.MaxPathBytes = 1024;
  // Tied to MaxMetaBytes: 100000 digests of about 150 bytes take some 15 MB, well within 64 MiB.
  // Raise the two together.
  l.MaxEntries = 100000;
  l.MaxEntryBytes = 256 * kMiB;
  l.MaxTotalBytes = 16 * kGiB;
  l.MaxSecretBytes = 16 * kMiB;
  l.MaxBlobBytes = kMaxAttachmentBlobBytes;
  return l;
}

bool IsLowerHex(std::string_view text, std::size_t length) {
  // Comparing with the lowered text rules out upper case only; "zz" gets past this line and is
  // caught by the decoding below.
  if (text.size() != length || text != base::ToLower(text)) return false;
  auto decoded = base::HexDecode(text);
  return decoded && decoded->size() == length / 2;
}

bool ValidBundleLeaf(std::string_view leaf, std::string_view suffix) {
  // Must come first: it guarantees that the subtraction below cannot wrap around for a leaf
  // shorter than the suffix.
  if (!leaf.ends_with(suffix)) return false;
  std::string_view stem = leaf.substr(0, leaf.size() - suffix.size());
  return !stem.empty() && ValidComponent(stem);
}

bool ValidBlobArchiveParts(std::span<const std::string_view> parts) {
  // The length test comes first, so the indexing that follows stays in range.
  if (parts.size() != 4 || parts[0] != "blobs") return false;
  std::string_view aa = parts[1], bb = parts[2], h = parts[3];
  return IsLowerHex(aa, 2) && IsLowerHex(bb, 2) && IsLowerHex(h, 64) && h.substr(0, 2) == aa &&
         h.substr(2, 2) == bb;
}

bool AllowedBundleFile(std::string_view name) {
  if (name == kBundleMetaName) return true;
  std::vector<std::string_view> parts = SplitSlash(name);
  std::string_view top = parts[0];
  if (top == "tcf" || top == "eventTags" || top == "branches") {
    return parts.size() == 3 && IsKindDir(parts[1]) && ValidBundleLeaf(parts[2], ".json");
  }
  // A three-part name below ".compacted" fails because ".compacted" is not a kind directory;
  // compacted logs need the fourth part.
  if (top == "events") {
    if (parts.size() == 3) return IsKindDir(parts[1]) && ValidBundleLeaf(parts[2], ".jsonl");
    return parts.size() == 4 && parts[1] == ".compacted" && IsKindDir(parts[2]) &&
           ValidBundleLeaf(parts[3], ".jsonl.gz");
  }
  if (top == "blobs") return ValidBlobArchiveParts(parts);
  if (top == "secrets") {
    // "secrets" alone is a directory, not a file; below it any depth is allowed as long as each
    // component is valid.
    if (parts.size() < 2) return false;
    for (size_t i = 1; i < parts.size(); ++i) {
      if (!ValidComponent(parts[i])) return false;
    }
    return true;
  }
  return false;
}

bool AllowedBundleDirectory(std::string_view name) {
  std::vector<std::string_view> parts = SplitSlash(name);
  std::string_view top = parts[0];
  if (top == "tcf" || top == "eventTags" || top == "branches") {
    return parts.size() == 1 || (parts.size() == 2 && IsKindDir(parts[1]));
  }
  if (top == "events") {
    if (parts.size() == 1) return true;
    if (parts.size() == 2) return IsKindDir(parts[1]) || parts[1] == ".compacted";
    return parts.size() == 3 && parts[1] == ".compacted" && IsKindDir(parts[2]);
  }
  if (top == "blobs") {
    if (parts.size() == 1) return true;
    return (parts.size() == 2 || parts.size() == 3) && IsLowerHex(parts.back(), 2);
  }
  if (top == "secrets") {
    for (size_t i = 1; i < parts.size(); ++i) {
      if (!ValidComponent(parts[i])) return false;
    }
    return true;
  }
  return false;
}

base::Error BundlePathValidator::RecordName(const std::string& name, bool is_dir) {
  if (files_.contains(name) || dirs_.contains(name)) {
    return Refuse("duplicate or prefix collision", securewire::ErrUnsafeIdentifier);
  }
  // Applies to files only, since an archive may list a directory after its contents:
  // "tcf/memories/x.json" followed by the directory "tcf/memories" passes.
  if (!is_dir && implied_.contains(name)) {
    return Refuse("file replaces directory prefix", securewire::ErrUnsafeIdentifier);
  }
  // Walks up the parents: "secrets/a/b" yields "secrets/a", then "secrets". The test end > 0 keeps
  // end - 1 from wrapping around.
  for (size_t end = name.rfind('/'); end != std::string::npos && end > 0;
       end = name.rfind('/', end - 1)) {
    std::string parent = name.substr(0, end);
    if (files_.contains(parent)) {
      return Refuse("directory descends from file", securewire::ErrUnsafeIdentifier);
    }
    implied_.insert(std::move(parent));
  }
  (is_dir ? dirs_ : files_).insert(name);
  return {};
}

base::Error BundlePathValidator::ValidateHeader(const BundleTarHeader* header) {
  if (header == nullptr) return Refuse("missing header", securewire::ErrUnsafeIdentifier);
  // Counts directories as well as files, before any other check of the header.
  ++count_;
  if (count_ > limits_.MaxEntries) {
    return Refuse("entry count", securewire::ErrResourceLimitExceeded);
  }
  const char type = header->Typeflag;
  const bool is_dir = type == '5';
  if (!is_dir && type != '0' && type != '\0') {
    return Refuse("unsupported entry type", securewire::ErrUnsafeFilesystemNode);
  }
  std::string name = header->Name;
  // Drops the slash so that "tcf/" and "tcf" count as the same name in the sets. A file name keeps
  // its slash and is left to the name rules.
  if (is_dir && name.ends_with('/')) name.pop_back();
  if (name.empty() || static_cast<std::int64_t>(name.size()) > limits_.MaxPathBytes) {
    return Refuse("entry path length", securewire::ErrResourceLimitExceeded);
  }
  if (base::Error err = safepath::ValidateArchiveName(name)) {
    return base::Errorf("tcf: bundle name: {}", base::W(err));
  }
  if (is_dir ? !AllowedBundleDirectory(name) : !AllowedBundleFile(name)) {
    return Refuse(is_dir ? "unsupported directory" : "unsupported file shape",
                  securewire::ErrUnsafeIdentifier);
  }
  // Runs before the size checks, so a member refused for its size is already recorded.
  TV_TRY_ERR(RecordName(name, is_dir));
  if (is_dir) {
    if (header->Size != 0) return Refuse("directory body", securewire::ErrUnsafeIdentifier);
    return {};
  }
  const std::int64_t size = header->Size;
  // Has to precede the sum: a negative size would lower the running total.
  if (size < 0) return Refuse("negative entry size", securewire::ErrResourceLimitExceeded);
  std::int64_t limit = limits_.MaxEntryBytes;
  if (name == kBundleMetaName) {
    limit = limits_.MaxMetaBytes;
  } else if (name.starts_with("secrets/")) {
    limit = limits_.MaxSecretBytes;
  } else if (name.starts_with("blobs/")) {
    limit = limits_.MaxBlobBytes;
  }
  if (size > limit) return Refuse("entry body size", securewire::ErrResourceLimitExceeded);
  // Compares by subtraction first, because adding could overflow; total_ is never negative, so the
  // subtraction cannot.
  if (size > std::numeric_limits<std::int64_t>::max() - total_ ||
      total_ + size > limits_.MaxTotalBytes) {
    return Refuse("aggregate body size", securewire::ErrResourceLimitExceeded);
  }
  // Includes meta.json, unlike the TotalBytes field of BundleMeta.
  total_ += size;
  return {};
}

}  // namespace torvelin::tcf
