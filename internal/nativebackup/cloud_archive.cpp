#include "internal/nativebackup/cloud_archive.h"

#include <fcntl.h>

#include "internal/base/encoding.h"
#include "internal/base/paths.h"
#include "internal/nativebackup/archive_packaging_internal.h"
#include "internal/nativebackup/cloud_archive_internal.h"
#include "internal/nativebackup/copy_internal.h"
#include "internal/nativebackup/errors.h"
#include "internal/platform/dir_fd.h"
#include "internal/privatefs/root.h"

namespace torvelin::nativebackup {

using base::Error;
using base::Result;

namespace {

constexpr std::string_view kArchiveTempPrefix = ".torvelin-cloud-archive-";

// The archive's folder is the user's alone: created when missing, made private again when the
// user owns it and it is open to others.
constexpr privatefs::DirPolicy kArchiveDir{privatefs::kDirPrivate, /*RepairOwned=*/true,
                                           /*AllowExisting=*/true};

// Opens the archive for reading: links are followed, but only a regular file of 1 byte up to
// kMaxCloudArchiveBytes is taken. The open does not wait for a writer (a pipe put there), and the
// checks are made on the open file, so what was checked is what is read.
Result<platform::File> OpenArchive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
  platform::File f(platform::UniqueFd(fd), path);
  TV_ASSIGN_OR_RETURN(platform::FileInfo info, f.Stat());
  if (!info.IsRegular() || info.Size <= 0 || info.Size > kMaxCloudArchiveBytes) {
    return std::unexpected(ErrEncryptedArchiveExceedsLimit);
  }
  TV_TRY(platform::ClearNonblock(f.Fd()));
  return f;
}

// Seals the payload of snapshot_dir into file, then flushes and closes it. The first failure
// wins; the close counts only when nothing failed before.
Result<CloudArchiveResult> Encrypt(const base::Context& ctx, const std::string& snapshot_dir,
                                   platform::File& file, const CloudBackupKeyRecordV2& key) {
  HashingWriter sink(&file);
  TV_ASSIGN_OR_RETURN(std::unique_ptr<CloudEncryptWriter> writer,
                      CloudEncryptWriter::New(sink, key, base::RealClock().Now().UnixSeconds()));
  auto payload = WriteSnapshotTarGzContext(ctx, snapshot_dir, *writer);
  Error err = payload ? Error() : payload.error();
  if (!err) err = writer->Close();
  if (!err) err = file.Sync();
  Error closed = file.Close();
  if (!err) err = closed;
  if (err) return std::unexpected(err);
  return CloudArchiveResult{std::string(kCloudArchiveAlgorithm),
                            base::HexEncode(key.KeyID),
                            payload->Bytes,
                            payload->SHA256,
                            sink.Written(),
                            base::HexEncode(sink.Finish())};
}

}  // namespace

Result<CloudArchiveResult> EncryptSnapshotDirContext(const base::Context& ctx,
                                                     const std::string& snapshot_dir,
                                                     const std::string& encrypted_path,
                                                     const std::string& key_path) {
  if (snapshot_dir.empty() || encrypted_path.empty() || key_path.empty()) {
    return std::unexpected(ErrCloudArchivePathsRequired);
  }
  if (ctx.Done()) return std::unexpected(ctx.Err());
  TV_ASSIGN_OR_RETURN(CloudBackupKeyRingV2 ring, CloudBackupKeyStore(key_path).LoadOrCreate());
  TV_ASSIGN_OR_RETURN(CloudBackupKeyRecordV2 key, CurrentKey(ring));

  TV_ASSIGN_OR_RETURN(std::string abs, base::filepath::Abs(encrypted_path));
  TV_ASSIGN_OR_RETURN(privatefs::Root root,
                      privatefs::OpenRoot(base::filepath::Dir(abs), kArchiveDir));
  struct Closer {
    privatefs::Root& Root;
    ~Closer() { (void)Root.Close(); }
  } closer{root};
  TV_ASSIGN_OR_RETURN(privatefs::TempFile temp, root.CreateTemp(".", kArchiveTempPrefix));
  auto result = Encrypt(ctx, snapshot_dir, temp.File, key);
  Error err = result ? root.Rename(temp.Rel, base::filepath::Base(abs)) : result.error();
  if (err) {
    if (temp.File.IsOpen()) (void)temp.File.Close();
    (void)root.RemoveRegular(temp.Rel);
    return std::unexpected(err);
  }
  return result;
}

Result<CloudArchiveResult> DecryptSnapshotArchive(const std::string& archive_path,
                                                  const std::string& dest_dir,
                                                  const std::string& key_path,
                                                  base::Logger& logger) {
  TV_ASSIGN_OR_RETURN(platform::File file, OpenArchive(archive_path));
  struct FileCloser {
    platform::File& F;
    ~FileCloser() { (void)F.Close(); }
  } file_closer{file};
  base::Clock& clock = base::RealClock();
  TV_ASSIGN_OR_RETURN(CloudBackupKeyRingV2 ring,
                      CloudBackupKeyStore(key_path, clock, logger).Load());

  LimitedReader bounded(file, kMaxCloudArchiveBytes + 1);
  HashingReader archive(bounded);
  const CloudDecryptLimits limits{kMaxCloudArchiveBytes, kMaxCloudArchiveBytes, kMaxCloudChunks};
  TV_ASSIGN_OR_RETURN(
      OpenedCloudArchive opened,
      NewCloudDecryptReaderAny(archive, limits, ring,
                               CloudClockCheck{clock.Now().UnixSeconds(), &logger}));
  HashingReader payload(*opened.Reader);
  TV_TRY(ExtractSnapshotTarGzReader(payload, dest_dir, kMaxCloudArchiveBytes));
  // The payload has been read to the end of its gzip stream; the rest of the plaintext, if any,
  // is read as well, so that the end marker and the final record are reached and checked.
  TV_TRY(Drain(payload));
  TV_TRY(opened.Reader->VerifyComplete());
  return CloudArchiveResult{opened.Algorithm, opened.KeyID,
                            payload.Read(),   base::HexEncode(payload.Finish()),
                            archive.Read(),   base::HexEncode(archive.Finish())};
}

}  // namespace torvelin::nativebackup
