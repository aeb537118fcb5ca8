// Authentication of a snapshot's manifest and the check of its files and inventory. Concurrent
// change is detected, not locked out: the snapshot directory's identity is taken before and
// checked after, each file's identity and size before and after it is hashed, the walk compares
// every file with what was seen right after hashing, and the full check reads the manifest again
// at the end.

#include "internal/nativebackup/verify.h"

#include <fcntl.h>

#include <algorithm>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/nativebackup/copy_internal.h"
#include "internal/nativebackup/errors.h"
#include "internal/nativebackup/listing_internal.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"

namespace torvelin::nativebackup {

namespace {

// What the inventory expects of one manifested file: the state seen right after it was hashed
// (full check), or only its manifested size (inventory only).
struct ExpectedFile {
  // When set, the walk compares node, size and modification time; when empty, it compares size
  // with Bytes and nothing else.
  std::optional<platform::FileInfo> Hashed;
  std::int64_t Bytes = 0;
};
using ExpectedFiles = std::map<std::string, ExpectedFile>;

// "<head><quoted path><tail>".
base::Error QuotedError(std::string_view head, std::string_view p, std::string_view tail) {
  // Only p goes through Quote; head and tail are joined as given, so the callers' literals carry
  // their own spaces around the path.
  return base::NewError(std::string(head) + base::Quote(p) + std::string(tail));
}

// One directory of the walk: its path relative to the snapshot, its entries in lexical order and
// the next one to visit.
struct WalkFrame {
  // "." stands for the snapshot directory itself. Paths built below it leave the "." out, so they
  // have the same form as the cleaned manifest paths used as keys.
  std::string Rel;
  std::vector<std::string> Names;
  size_t Next = 0;
};

// Only names leave this function. The descriptor is local to it, so a deep tree does not keep one
// open per level; each later step reaches its entry again from root_fd by relative path.
base::Result<WalkFrame> ListForWalk(int root_fd, const std::string& rel) {
  TV_ASSIGN_OR_RETURN(platform::UniqueFd fd,
                      platform::OpenBeneath(root_fd, rel, O_RDONLY | O_DIRECTORY));
  platform::DirListing listing = platform::ReadDirFd(fd.get());
  if (listing.Err) return std::unexpected(listing.Err);
  WalkFrame frame{rel, {}, 0};
  frame.Names.reserve(listing.Entries.size());
  for (platform::DirEntry& e : listing.Entries) frame.Names.push_back(std::move(e.Name));
  // Sorting makes the first refusal reported independent of the order in which the file system
  // returns entries.
  std::sort(frame.Names.begin(), frame.Names.end());
  return frame;
}

// Walks the snapshot directory depth first, each directory's entries in lexical order, through a
// directory fd (no link is ever followed), and checks that it holds exactly the expected files
// (plus manifest.json at the top) and directories. inventory_only: an entry whose information
// cannot be read counts as a special file, and a listed file need only keep its size.
base::Error WalkInventory(const base::Context& ctx, const std::string& snapshot_dir,
                          const platform::FileInfo& dir_info, const ExpectedFiles& expected,
                          bool inventory_only) {
  TV_ASSIGN_OR_RETURN_ERR(platform::UniqueFd root_fd, platform::OpenDirPath(snapshot_dir));
  auto top = platform::Lstat(snapshot_dir);
  auto opened = platform::StatFd(root_fd.get(), snapshot_dir);
  // The directory could have been replaced between the caller's look at it and this open. Both the
  // path and the opened descriptor must therefore be the node in dir_info; otherwise the walk
  // would list a different directory from the one the caller examined.
  if (!top || !top->IsDir() || !top->SameNode(dir_info) || !opened || !opened->SameNode(dir_info)) {
    return ErrSnapshotDirectoryIdentityChanged;
  }
  std::vector<WalkFrame> stack;
  TV_ASSIGN_OR_RETURN_ERR(WalkFrame first, ListForWalk(root_fd.get(), "."));
  stack.push_back(std::move(first));
  size_t seen = 0;
  while (!stack.empty()) {
    // frame is a reference into stack, and pushing a child may reallocate the vector. The
    // directory branch below therefore continues right after its push and does not use frame
    // again.
    WalkFrame& frame = stack.back();
    if (frame.Next == frame.Names.size()) {
      stack.pop_back();
      continue;
    }
    if (ctx.Done()) return ctx.Err();
    // Next advances before the entry is handled, so once a child frame is popped the parent
    // resumes at the following sibling. With names {"a", "b"}, Next is already 1 while "a" is
    // being walked.
    const std::string& name = frame.Names[frame.Next++];
    const std::string rel = frame.Rel == "." ? name : frame.Rel + "/" + name;
    const std::string walked = base::filepath::Join({snapshot_dir, rel});
    auto info = platform::StatBeneath(root_fd.get(), rel);
    // In the full check an unreadable entry ends the walk with its own error. In inventory-only
    // mode it passes the link and directory tests, which need info, and is refused as a special
    // file.
    if (!info && !inventory_only) return info.error();
    if (info && info->IsSymlink()) {
      return QuotedError("nativebackup: snapshot contains unmanifested link ", walked, "");
    }
    if (info && info->IsDir()) {
      TV_ASSIGN_OR_RETURN_ERR(WalkFrame child, ListForWalk(root_fd.get(), rel));
      stack.push_back(std::move(child));
      continue;
    }
    if (!info || !info->IsRegular()) {
      return QuotedError("nativebackup: snapshot contains special file ", walked, "");
    }
    // The whole relative path is compared, so only the top-level manifest is exempt; a nested
    // "x/manifest.json" has to be listed like any other file. The exempt file is not added to
    // seen, because expected has no entry made for it.
    if (rel == kManifestFileName) continue;
    auto it = expected.find(rel);
    if (it == expected.end()) {
      return QuotedError("nativebackup: snapshot contains unmanifested file ", rel, "");
    }
    if (it->second.Hashed) {
      const platform::FileInfo& was = *it->second.Hashed;
      // A replaced file shows up as another node, and one rewritten in place at the same length is
      // normally given away by its modification time.
      if (!info->SameNode(was) || info->Size != was.Size || info->MtimeNs != was.MtimeNs) {
        return QuotedError("nativebackup: snapshot file ", rel, " changed during inventory");
      }
    } else if (info->Size != it->second.Bytes) {
      return QuotedError("nativebackup: snapshot file ", rel, " size changed");
    }
    ++seen;
  }
  // Each regular file met was either found in expected or refused, and a path is visited once, so
  // seen counts distinct listed files. With three expected and two met, 2 < 3 reports the loss.
  if (seen < expected.size()) return ErrSnapshotLostFile;
  return VerifyDirectoryIdentity(snapshot_dir, dir_info);
}

// Hashes one manifested file through the open snapshot root and returns its state right after.
base::Result<platform::FileInfo> VerifyFile(const base::Context& ctx, const privatefs::Root& root,
                                            const FileEntry& entry) {
  auto f = root.OpenReadRegularIntegrity(entry.Path);
  if (!f) {
    return std::unexpected(base::Errorf("nativebackup: verify file {}: {}", base::Quote(entry.Path),
                                        base::W(f.error())));
  }
  auto before = f->Stat();
  // A wrong size is refused before any content is read, which spares hashing a file that cannot
  // match.
  if (!before || before->Size != entry.Bytes) {
    (void)f->Close();
    return std::unexpected(QuotedError("nativebackup: verify file ", entry.Path, " size mismatch"));
  }
  HashingWriter hash;
  // The hash is the sink of the copy: nothing is stored, and copied.Written tells how many bytes
  // were actually hashed.
  CopyResult copied = CopyWithContext(ctx, hash, *f);
  auto after = f->Stat();
  // The second stat needs the file still open, and closing comes before any result is examined, so
  // every return below leaves it closed. A copy error, cancellation included, is reported ahead of
  // an identity change or a close error.
  base::Error closed = f->Close();
  if (copied.Err) return std::unexpected(copied.Err);
  if (!after || !after->SameNode(*before) || after->Size != entry.Bytes) {
    return std::unexpected(
        QuotedError("nativebackup: verify file ", entry.Path, " identity changed"));
  }
  if (closed) return std::unexpected(closed);
  const base::Sha256Digest digest = hash.Finish();
  // The byte count is checked as well as the digest, since the sizes before and after describe the
  // file and not what was read. The digest is compared as text, so the manifest must spell it
  // exactly as HexEncode does.
  if (copied.Written != entry.Bytes ||
      base::HexEncode(std::span<const std::uint8_t>(digest)) != entry.SHA256) {
    return std::unexpected(
        QuotedError("nativebackup: verify file ", entry.Path, " digest mismatch"));
  }
  return *after;
}

// Keeps only the verdict of the structure check; the map of resolved paths is dropped because
// verification works on paths inside the snapshot, not on live targets.
base::Error StructureError(const Manifest& manifest) {
  auto resolved = ValidateManifestStructure(manifest);
  return resolved ? base::Error() : resolved.error();
}

}  // namespace

base::Result<platform::FileInfo> RealDirectoryInfo(const std::string& path) {
  TV_ASSIGN_OR_RETURN(platform::FileInfo info, platform::Lstat(path));
  if (!info.IsDir()) return std::unexpected(ErrSnapshotNotRealDirectory);
  return info;
}

base::Error VerifyDirectoryIdentity(const std::string& path, const platform::FileInfo& earlier) {
  auto now = platform::Lstat(path);
  // A path that can no longer be examined counts as changed, so callers get one error whether the
  // directory was removed, replaced or made unreachable.
  if (!now || !now->IsDir() || !now->SameNode(earlier)) return ErrSnapshotDirectoryIdentityChanged;
  return {};
}

base::Error VerifySnapshotFilesAndInventory(const base::Context& ctx,
                                            const std::string& snapshot_dir,
                                            const Manifest& manifest) {
  // The structure is settled before the disk is touched, so entry paths are used for opening files
  // only after they have passed validation.
  TV_TRY_ERR(StructureError(manifest));
  TV_ASSIGN_OR_RETURN_ERR(platform::FileInfo dir_info, RealDirectoryInfo(snapshot_dir));
  TV_ASSIGN_OR_RETURN_ERR(std::string abs, base::filepath::Abs(snapshot_dir));
  TV_ASSIGN_OR_RETURN_ERR(
      privatefs::Root root,
      privatefs::OpenNativeRoot(abs, privatefs::DirPolicy{privatefs::kDirIntegrity}));
  // The hashing loop sits in a lambda so that its early returns all lead to the single
  // root.Close() below.
  auto verify_files = [&]() -> base::Result<ExpectedFiles> {
    // The root must be the directory whose identity the walk and the final check hold.
    auto opened = root.StatRoot();
    if (!opened || !opened->SameNode(dir_info)) {
      return std::unexpected(ErrSnapshotDirectoryIdentityChanged);
    }
    ExpectedFiles expected;
    for (const AgentManifest& agent : manifest.Agents) {
      for (const FileEntry& entry : agent.Roots) {
        if (ctx.Done()) return std::unexpected(ctx.Err());
        TV_ASSIGN_OR_RETURN(platform::FileInfo hashed, VerifyFile(ctx, root, entry));
        // Keys are cleaned to match the paths the walk builds. Entries that clean to the same path
        // share one key, so expected.size() counts distinct files.
        expected[base::path::Clean(entry.Path)] = ExpectedFile{hashed, entry.Bytes};
      }
    }
    return expected;
  };
  auto expected = verify_files();
  (void)root.Close();
  if (!expected) return expected.error();
  // The walk must come after all hashing: it then compares each file with the state recorded in
  // expected, covering the time between hashing that file and reaching it here.
  return WalkInventory(ctx, snapshot_dir, dir_info, *expected, /*inventory_only=*/false);
}

base::Error VerifySnapshotInventoryOnly(const base::Context& ctx, const std::string& snapshot_dir,
                                        const Manifest& manifest) {
  TV_TRY_ERR(StructureError(manifest));
  TV_ASSIGN_OR_RETURN_ERR(platform::FileInfo dir_info, RealDirectoryInfo(snapshot_dir));
  ExpectedFiles expected;
  for (const AgentManifest& agent : manifest.Agents) {
    for (const FileEntry& entry : agent.Roots) {
      // No file is opened for its content here, so a change that keeps the size goes unnoticed in
      // this mode.
      expected[base::path::Clean(entry.Path)] = ExpectedFile{std::nullopt, entry.Bytes};
    }
  }
  return WalkInventory(ctx, snapshot_dir, dir_info, expected, /*inventory_only=*/true);
}

base::Result<Manifest> VerifyAuthenticatedSnapshotWithKey(const base::Context& ctx,
                                                          const std::string& snapshot_dir,
                                                          bool full, const ManifestKey& key) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  TV_ASSIGN_OR_RETURN(platform::FileInfo dir_info, RealDirectoryInfo(snapshot_dir));
  // The stamp is taken before the manifest is read. If the file is replaced in between, the facts
  // are filed under the earlier stamp; a stamp taken afterwards could tie the old content to the
  // new file.
  const std::optional<platform::NodeStamp> stamp = ManifestStamp(snapshot_dir);
  TV_ASSIGN_OR_RETURN(Manifest manifest, ReadManifestStrictIntegrity(snapshot_dir));
  TV_TRY(VerifyManifest(manifest, key));
  // Facts are remembered only after the manifest has authenticated, and before the full check, so
  // they say nothing about the state of the snapshot's files.
  if (stamp) RememberListingFacts(snapshot_dir, manifest, *stamp);
  if (full) {
    TV_TRY(VerifySnapshotFilesAndInventory(ctx, snapshot_dir, manifest));
    TV_ASSIGN_OR_RETURN(Manifest again, ReadManifestStrictIntegrity(snapshot_dir));
    TV_TRY(VerifyManifest(again, key));
    // Both readings have been verified under the same key, so comparing their MACs is enough to
    // tell whether the signed content differs. This also catches a swap for another manifest that
    // is itself validly signed.
    if (again.Auth.MAC != manifest.Auth.MAC) {
      return std::unexpected(ErrManifestChangedDuringVerification);
    }
  }
  // Runs in both modes and last, so the identity taken at the start spans every read above,
  // including the second reading of the manifest.
  TV_TRY(VerifyDirectoryIdentity(snapshot_dir, dir_info));
  return manifest;
}

base::Result<Manifest> VerifyAuthenticatedSnapshot(const base::Context& ctx,
                                                   const std::string& snapshot_dir,
                                                   const std::string& key_path, bool full) {
  // With create off, a missing key is an error here rather than a fresh key under which no
  // existing manifest would verify.
  TV_ASSIGN_OR_RETURN(ManifestKey key, LoadManifestKey(key_path, /*create=*/false));
  return VerifyAuthenticatedSnapshotWithKey(ctx, snapshot_dir, full, key);
}

base::Result<Manifest> AuthenticateSnapshotManifestContext(const base::Context& ctx,
                                                           const std::string& snapshot_dir,
                                                           const std::string& key_path) {
  TV_ASSIGN_OR_RETURN(Manifest manifest,
                      VerifyAuthenticatedSnapshot(ctx, snapshot_dir, key_path, /*full=*/false));
  // The call above checks structure only when full is set, so it is done here, on content that has
  // already authenticated.
  TV_TRY(StructureError(manifest));
  return manifest;
}

base::Result<Manifest> ReadSnapshotManifestContext(const base::Context& ctx,
                                                   const std::string& snapshot_dir) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  TV_ASSIGN_OR_RETURN(platform::FileInfo dir_info, RealDirectoryInfo(snapshot_dir));
  TV_ASSIGN_OR_RETURN(Manifest manifest, ReadManifestStrictIntegrity(snapshot_dir));
  TV_TRY(StructureError(manifest));
  // A cancellation that arrived during the read is reported instead of returning a manifest the
  // caller no longer wants.
  if (ctx.Done()) return std::unexpected(ctx.Err());
  TV_TRY(VerifyDirectoryIdentity(snapshot_dir, dir_info));
  return manifest;
}

base::Error VerifyManifestKeyUnchanged(const std::string& key_path, const ManifestKey& key) {
  auto now = LoadManifestKey(key_path, /*create=*/false);
  // Failure to load the key is kept apart from ErrManifestKeyChanged: the first means the
  // comparison could not be made, the second that the key now differs from the one the caller
  // holds.
  if (!now) return base::Errorf("nativebackup: reload manifest key: {}", base::W(now.error()));
  if (!base::ConstantTimeEqual(std::span<const std::uint8_t>(*now),
                               std::span<const std::uint8_t>(key))) {
    return ErrManifestKeyChanged;
  }
  return {};
}

}  // namespace torvelin::nativebackup
