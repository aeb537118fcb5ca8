#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/paths.h"
#include "internal/nativebackup/archive_packaging_internal.h"
#include "internal/nativebackup/copy_internal.h"
#include "internal/nativebackup/errors.h"
#include "internal/privatefs/root.h"
#include "internal/safepath/safepath.h"
#include "internal/targz/gzip.h"
#include "internal/targz/tar_reader.h"
#include "internal/targz/tar_writer.h"

namespace torvelin::nativebackup {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

namespace {

constexpr std::uint32_t kDirPerm = 0700;
constexpr std::uint32_t kFilePerm = 0600;
constexpr std::int64_t kNanosPerSecond = 1000000000;

// The snapshot is read, never changed: nobody else may write the folders and files on the way,
// and nothing is repaired or created.
constexpr privatefs::DirPolicy kSnapshotRead{privatefs::kDirIntegrity, /*RepairOwned=*/false,
                                             /*AllowExisting=*/false};
// The destination is created owner-only; a folder the user owns that is open to others is made
// private first.
constexpr privatefs::DirPolicy kDestination{privatefs::kDirPrivate, /*RepairOwned=*/true,
                                            /*AllowExisting=*/true};
// Folders made inside the destination: private, nothing repaired, an existing one accepted.
constexpr privatefs::DirPolicy kInsideDestination{privatefs::kDirPrivate, false, false};

struct RootCloser {
  privatefs::Root& Root;
  ~RootCloser() { (void)Root.Close(); }
};

std::string JoinRel(std::string_view dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

// Whole seconds of a modification time, rounded down.
std::int64_t Seconds(std::int64_t ns) {
  std::int64_t s = ns / kNanosPerSecond;
  if (ns % kNanosPerSecond < 0) --s;
  return s;
}

class Packer {
 public:
  Packer(const base::Context& ctx, const privatefs::Root& root, targz::TarWriter& tar)
      : ctx_(ctx), root_(root), tar_(tar) {}

  // Packs the entries of the folder rel ("." for the snapshot directory) and everything below.
  Error PackDir(const std::string& rel) {
    if (ctx_.Done()) return ctx_.Err();
    platform::DirListing listing = root_.ReadDir(rel);
    if (ctx_.Done()) return ctx_.Err();
    if (listing.Err) return listing.Err;
    std::vector<std::string> names;
    names.reserve(listing.Entries.size());
    for (const platform::DirEntry& e : listing.Entries) names.push_back(e.Name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) TV_TRY_ERR(PackObject(JoinRel(rel, name)));
    return {};
  }

 private:
  Error PackObject(const std::string& rel) {
    if (ctx_.Done()) return ctx_.Err();
    if (!SafeTarName(rel)) return ErrUnsafeArchivePath;
    TV_ASSIGN_OR_RETURN_ERR(platform::FileInfo info, root_.Lstat(rel));
    if (info.IsSymlink()) return ErrSourceLinksNotAllowed;
    if (info.IsDir()) {
      TV_TRY_ERR(tar_.WriteHeader(targz::TarEntry{rel, '5', kDirPerm, 0, Seconds(info.MtimeNs)}));
      return PackDir(rel);
    }
    if (!info.IsRegular()) return ErrSpecialSourceFile;
    TV_TRY_ERR(
        tar_.WriteHeader(targz::TarEntry{rel, '0', kFilePerm, info.Size, Seconds(info.MtimeNs)}));
    TV_ASSIGN_OR_RETURN_ERR(platform::File f, root_.OpenReadRegularIntegrity(rel));
    CopyResult copied = CopyWithContext(ctx_, tar_, f);
    Error closed = f.Close();
    return copied.Err ? copied.Err : closed;
  }

  const base::Context& ctx_;
  const privatefs::Root& root_;
  targz::TarWriter& tar_;
};

// Copies exactly size bytes of src into a new private file rel of root, flushed and closed. The
// folders already made are in made; the file's folder joins them.
Error ExtractFile(const privatefs::Root& root, const std::string& rel, platform::Reader& src,
                  std::int64_t size, std::set<std::string, std::less<>>& made) {
  if (std::string parent = base::path::Dir(rel); parent != "." && !made.contains(parent)) {
    TV_TRY_ERR(root.EnsureDir(parent, kInsideDestination));
    made.insert(std::move(parent));
  }
  TV_ASSIGN_OR_RETURN_ERR(platform::File f, root.CreateExclusive(rel));
  LimitedReader body(src, size);
  CopyResult copied = CopyWithContext(base::Context(), f, body);
  Error err = copied.Err;
  if (!err && copied.Written < size) err = targz::ErrUnexpectedEOF;
  if (!err) err = f.Sync();
  Error closed = f.Close();
  return err ? err : closed;
}

}  // namespace

bool SafeTarName(std::string_view name) { return !safepath::ValidateNativeArchiveName(name); }

Result<PackedPayload> WriteSnapshotTarGzContext(const base::Context& ctx,
                                                const std::string& snapshot_dir,
                                                platform::Writer& out) {
  HashingWriter counted(&out);
  targz::GzipWriter gz(counted, targz::kBestSpeed);
  TV_TRY(gz.Start());
  targz::TarWriter tar(gz);
  Error err = [&]() -> Error {
    if (ctx.Done()) return ctx.Err();
    TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root,
                            privatefs::OpenNativeRoot(snapshot_dir, kSnapshotRead));
    RootCloser closer{root};
    return Packer(ctx, root, tar).PackDir(".");
  }();
  // The end-of-archive marker and the gzip trailer only follow a complete walk.
  if (!err) err = tar.Close();
  if (!err) err = gz.Finish();
  if (err) return std::unexpected(err);
  const base::Sha256Digest sum = counted.Finish();
  return PackedPayload{counted.Written(), base::HexEncode(sum)};
}

Error ExtractSnapshotTarGzReader(platform::Reader& in, const std::string& dest_dir,
                                 std::int64_t byte_bound) {
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, privatefs::OpenNativeRoot(dest_dir, kDestination));
  RootCloser closer{root};
  const std::int64_t input_bound =
      byte_bound < std::numeric_limits<std::int64_t>::max() ? byte_bound + 1 : byte_bound;
  LimitedReader bounded(in, input_bound);
  targz::GzipReader gz(bounded);
  if (Error err = gz.Start()) return Errorf("nativebackup: read gzip archive: {}", W(err));
  targz::TarReader tar(gz);
  std::int64_t entries = 0;
  std::int64_t written = 0;
  std::set<std::string, std::less<>> made;  // folders that exist below the root
  for (;;) {
    auto next = tar.Next();
    if (!next) {
      if (base::Is(next.error(), targz::ErrTarSparse)) return ErrUnsupportedArchiveEntryType;
      return next.error();
    }
    if (!*next) break;
    const targz::TarHeader& h = **next;
    if (++entries > kMaxArchiveEntries) return ErrArchiveEntryLimit;
    if (!SafeTarName(h.Name)) return ErrUnsafeRestorePath;
    if (h.Typeflag == '0' || h.Typeflag == '\0') {
      if (h.Size < 0 || h.Size > byte_bound - written) return ErrArchiveSizeLimit;
      TV_TRY_ERR(ExtractFile(root, h.Name, tar.Body(), h.Size, made));
      written += h.Size;
    } else if (h.Typeflag == '5') {
      Error err = root.EnsureDir(h.Name, kInsideDestination);
      if (err && !base::Is(err, base::ErrExist)) return err;
      made.insert(h.Name);
    } else {
      return ErrUnsupportedArchiveEntryType;
    }
  }
  // The rest of the stream after the end-of-archive marker (writers may pad it with zero blocks)
  // is read to its end: the gzip trailer is checked and the input is consumed.
  return Drain(gz);
}

}  // namespace torvelin::nativebackup
