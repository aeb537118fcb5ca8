/*
 * Computes a keyed seal over a snapshot's node stamps and manifest MAC, and uses it to avoid
 * hashing unchanged files again. TreeStampDigest walks the tree and hashes each node's path and
 * stamp; SealOf binds that digest to the MAC under the manifest key. The sealed verification first
 * compares the given seal with the present state, and otherwise runs the full check between two
 * stamp digests, renewing the seal only when they agree. The order and width of the hashed fields
 * define the seal, so changing them makes stored seals stop matching and forces a full
 * verification.
 */
#include "internal/nativebackup/verify_seal.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/nativebackup/errors.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/stamp.h"

namespace torvelin::nativebackup {

namespace {

// The domain label in front of the sealed data (followed by one zero byte).
constexpr std::string_view kSealLabel = "torvelin/native-verify-seal/v1";

// Writes eight bytes, lowest first, whatever the host's byte order: 258 becomes 2, 1 and six
// zeros.
void PutU64(base::Sha256& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.Update(std::span<const std::uint8_t>(b, 8));
}

// The length in front marks where the name ends and the stamp begins, so different trees cannot
// run together into the same bytes.
void PutName(base::Sha256& h, std::string_view rel) {
  PutU64(h, rel.size());
  h.Update(rel);
}

// Nine fields of eight bytes, 72 in all. Access time is not among them, so the reads of a full
// verification do not move the digest by themselves.
void PutStamp(base::Sha256& h, const platform::NodeStamp& s) {
  PutU64(h, s.Dev);
  PutU64(h, s.Ino);
  PutU64(h, s.Nlink);
  PutU64(h, s.Mode);
  PutU64(h, s.Uid);
  PutU64(h, s.Gid);
  PutU64(h, static_cast<std::uint64_t>(s.Size));
  PutU64(h, static_cast<std::uint64_t>(s.MtimeNs));
  // The change time also moves when a file is rewritten and its modification time is then set
  // back, which the other fields could miss.
  PutU64(h, static_cast<std::uint64_t>(s.CtimeNs));
}

struct StampFrame {
  std::string Rel;
  // Kept open while the frame is on the stack, because entries are stamped by name relative to it;
  // the walk therefore holds one descriptor per level of depth.
  platform::UniqueFd Fd;
  std::vector<std::string> Names;
  size_t Next = 0;
};

// Opens rel below root_fd as a directory that is still the node stamped through its parent, and
// lists it in lexical order.
base::Result<StampFrame> OpenFrame(int root_fd, const std::string& rel,
                                   const platform::NodeStamp& stamped) {
  TV_ASSIGN_OR_RETURN(platform::UniqueFd fd,
                      platform::OpenBeneath(root_fd, rel, O_RDONLY | O_DIRECTORY));
  TV_ASSIGN_OR_RETURN(platform::NodeStamp opened, platform::StampFd(fd.get()));
  // The directory could be replaced between its stamping and this open. Without the comparison,
  // the digest would join one directory's stamp with another's entries.
  if (opened.Dev != stamped.Dev || opened.Ino != stamped.Ino) {
    return std::unexpected(ErrSnapshotDirectoryIdentityChanged);
  }
  platform::DirListing listing = platform::ReadDirFd(fd.get());
  if (listing.Err) return std::unexpected(listing.Err);
  StampFrame frame{rel, std::move(fd), {}, 0};
  frame.Names.reserve(listing.Entries.size());
  for (platform::DirEntry& e : listing.Entries) frame.Names.push_back(std::move(e.Name));
  std::sort(frame.Names.begin(), frame.Names.end());
  return frame;
}

// SHA-256 over the stamps of snapshot_dir and of every node beneath it, depth first, each
// directory's entries in lexical order, each with its path below the snapshot. Reads no file.
base::Result<base::Sha256Digest> TreeStampDigest(const base::Context& ctx,
                                                 const std::string& snapshot_dir) {
  TV_ASSIGN_OR_RETURN(platform::UniqueFd root_fd, platform::OpenDirPath(snapshot_dir));
  TV_ASSIGN_OR_RETURN(platform::NodeStamp top, platform::StampFd(root_fd.get()));
  base::Sha256 h;
  PutName(h, ".");
  PutStamp(h, top);
  std::vector<StampFrame> stack;
  TV_ASSIGN_OR_RETURN(StampFrame first, OpenFrame(root_fd.get(), ".", top));
  stack.push_back(std::move(first));
  while (!stack.empty()) {
    StampFrame& frame = stack.back();
    if (frame.Next == frame.Names.size()) {
      stack.pop_back();
      continue;
    }
    if (ctx.Done()) return std::unexpected(ctx.Err());
    const std::string& name = frame.Names[frame.Next++];
    const std::string rel = frame.Rel == "." ? name : frame.Rel + "/" + name;
    TV_ASSIGN_OR_RETURN(platform::NodeStamp s, platform::StampAt(frame.Fd.get(), name));
    // A directory's own record is hashed before those of its entries, so the byte sequence follows
    // the walk order exactly.
    PutName(h, rel);
    PutStamp(h, s);
    if (s.IsDir()) {
      TV_ASSIGN_OR_RETURN(StampFrame child, OpenFrame(root_fd.get(), rel, s));
      stack.push_back(std::move(child));
    }
  }
  return h.Finish();
}

// The input is the label, a zero byte, the MAC text, a zero byte and the 32 raw digest bytes. The
// result is 64 hex characters, so a real seal is never empty.
std::string SealOf(const base::Sha256Digest& tree, const Manifest& manifest,
                   const ManifestKey& key) {
  std::string data(kSealLabel);
  data.push_back('\0');
  data += manifest.Auth.MAC;
  data.push_back('\0');
  data.append(reinterpret_cast<const char*>(tree.data()), tree.size());
  const base::Sha256Digest mac =
      base::HmacSha256(std::span<const std::uint8_t>(key),
                       std::span<const std::uint8_t>(
                           reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  return base::HexEncode(std::span<const std::uint8_t>(mac));
}

}  // namespace

// Verifies nothing itself: the caller must have established that the files match this
// authenticated manifest before keeping the result.
base::Result<std::string> SnapshotSeal(const base::Context& ctx, const std::string& snapshot_dir,
                                       const Manifest& manifest, const ManifestKey& key) {
  TV_ASSIGN_OR_RETURN(base::Sha256Digest tree, TreeStampDigest(ctx, snapshot_dir));
  return SealOf(tree, manifest, key);
}

base::Result<Manifest> VerifyAuthenticatedSnapshotSealed(const base::Context& ctx,
                                                         const std::string& snapshot_dir,
                                                         const std::string& key_path,
                                                         std::string_view sealed,
                                                         std::string* renewed) {
  // Cleared before anything can fail, so it is also empty on error and when sealed matches, where
  // the old seal stays valid. sealed must not view this same string, since it is read later.
  renewed->clear();
  TV_ASSIGN_OR_RETURN(ManifestKey key, LoadManifestKey(key_path, /*create=*/false));
  if (!sealed.empty()) {
    // A manifest other than the sealed one carries another MAC, so whichever manifest.json the
    // read meets, a seal over these stamps and its MAC compares equal only for the sealed state.
    auto stamps = TreeStampDigest(ctx, snapshot_dir);
    auto manifest = VerifyAuthenticatedSnapshotWithKey(ctx, snapshot_dir, /*full=*/false, key);
    // A failed walk or manifest check is not returned from here; it falls through to the full
    // verification, which reports its own error.
    if (stamps && manifest && base::ConstantTimeEqual(SealOf(*stamps, *manifest, key), sealed)) {
      return manifest;
    }
  }
  auto before = TreeStampDigest(ctx, snapshot_dir);
  TV_ASSIGN_OR_RETURN(Manifest manifest,
                      VerifyAuthenticatedSnapshotWithKey(ctx, snapshot_dir, /*full=*/true, key));
  auto after = TreeStampDigest(ctx, snapshot_dir);
  // Equal digests on both sides show that no stamp moved during the check. If either walk failed
  // or they differ, the verified manifest is still returned, just without a new seal.
  if (before && after && *before == *after) *renewed = SealOf(*after, manifest, key);
  return manifest;
}

}  // namespace torvelin::nativebackup
