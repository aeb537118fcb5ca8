// Staging of single restore files: each is copied from the snapshot into a temporary file in its
// target's folder and verified on the way (size, digest, the snapshot file unchanged while read),
// then flushed. Configuration files held redacted are redacted again and merged with the live
// file's machine values before they are staged.

#include <sys/stat.h>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/nativebackup/copy_internal.h"
#include "internal/nativebackup/redaction.h"
#include "internal/nativebackup/restore_internal.h"

namespace torvelin::nativebackup {

namespace {

constexpr privatefs::DirPolicy kTargetDirs{privatefs::kDirIntegrity, /*RepairOwned=*/false,
                                           /*AllowExisting=*/false};

base::Error EnsureTargetDir(const privatefs::Root& target, std::string_view final_rel) {
  // For "a/b/c.json" this is "a/b"; a file directly below the root gives "." and needs no folder.
  const std::string dir = base::path::Dir(final_rel);
  if (dir.empty() || dir == ".") return {};
  return target.EnsureDir(dir, kTargetDirs);
}

// The mode the installed file gets: the replaced file's, less group/other write and set-id bits;
// a new file is owner read-write, executable when the snapshot copy is.
base::Result<mode_t> InstalledMode(const privatefs::Root& target, std::string_view final_rel,
                                   mode_t snapshot_perm) {
  auto live = target.Lstat(final_rel);
  // A live 0666 becomes 0644, and 04775 becomes 0755.
  if (live && live->IsRegular()) return live->Perm() & 0755;
  // Only a missing file may take the new-file rule; if the live file can't be inspected, its mode
  // is unknown and staging fails.
  if (!live && !base::Is(live.error(), base::ErrNotExist)) return std::unexpected(live.error());
  // A snapshot copy of 0755 gives 0700, and one of 0644 gives 0600: group and other bits are not
  // carried over.
  return static_cast<mode_t>(0600 | (snapshot_perm & 0100));
}

// Writes the staged file's last steps: mode, flush, close. Removes it on any failure.
base::Error FinishStaged(const privatefs::Root& target, privatefs::TempFile& temp, mode_t mode,
                         base::Error err) {
  // Set through the open descriptor, so it reaches the very file that was written and the umask
  // plays no part. It comes before Sync so that the flush follows the mode change too.
  if (!err && ::fchmod(temp.File.Fd(), mode) != 0) err = base::SysError(errno);
  if (!err) err = temp.File.Sync();
  // Closed even after an earlier failure, so the descriptor is not leaked; the first error is the
  // one reported.
  base::Error close_err = temp.File.Close();
  if (!err) err = close_err;
  // A failed removal is ignored in favour of the error that led here.
  if (err) (void)target.RemoveRegular(temp.Rel);
  return err;
}

base::Result<privatefs::TempFile> CreateStaged(const privatefs::Root& target,
                                               std::string_view temp_rel) {
  // Exclusive creation fails on an existing name. So nothing already there is overwritten, and
  // FinishStaged can only remove a file that this staging made.
  TV_ASSIGN_OR_RETURN(platform::File f, target.CreateExclusive(temp_rel));
  return privatefs::TempFile{std::move(f), std::string(temp_rel)};
}

// The snapshot copy of a redacted file, read whole and verified against the manifest.
base::Result<std::string> ReadVerifiedRedactionRestoreSource(const base::Context& ctx,
                                                             const privatefs::Root& snapshot,
                                                             std::string_view backup_rel,
                                                             const FileEntry& want) {
  // Checked before opening, because the whole file is held in memory.
  if (want.Bytes < 0 || want.Bytes > kRedactionLimitBytes || want.SHA256.empty()) {
    return std::unexpected(
        base::NewError("nativebackup: invalid redaction restore manifest entry"));
  }
  TV_ASSIGN_OR_RETURN(platform::File f, snapshot.OpenReadRegularIntegrity(backup_rel));
  auto before = f.Stat();
  if (!before || before->Size != want.Bytes) {
    return std::unexpected(base::NewError("nativebackup: redaction restore source size mismatch"));
  }
  platform::StringWriter out;
  HashingWriter hw(&out);
  // One byte beyond the limit may be read, so a source that grows past its expected size shows up
  // as a wrong count instead of being cut off unnoticed.
  LimitedReader limited(f, kRedactionLimitBytes + 1);
  CopyResult copied = CopyWithContext(ctx, hw, limited);
  if (copied.Err) return std::unexpected(copied.Err);
  // Looks the name up again and compares it with the file opened above, which finds a copy that
  // was swapped or resized during the read.
  auto after = snapshot.IdentityAt(backup_rel);
  if (!after || !after->SameNode(*before) || after->Size != want.Bytes ||
      copied.Written != want.Bytes) {
    return std::unexpected(base::NewError("nativebackup: redaction restore source changed"));
  }
  // The digest is taken from the same pass that filled out, so the text returned is the text
  // verified, with no second read.
  if (base::HexEncode(hw.Finish()) != want.SHA256) {
    return std::unexpected(
        base::NewError("nativebackup: redaction restore source digest mismatch"));
  }
  return out.Str();
}

// The live target of a redacted file: (content, exists).
base::Result<std::pair<std::string, bool>> ReadLiveRedactionRestoreTarget(
    const base::Context& ctx, const privatefs::Root& target, std::string_view final_rel) {
  auto f = target.OpenReadRegularIntegrity(final_rel);
  if (!f) {
    // Only a missing file counts as absent. Any other error fails the staging, since going on
    // would drop the live file's machine values without a word.
    if (base::Is(f.error(), base::ErrNotExist)) return std::pair<std::string, bool>{"", false};
    return std::unexpected(f.error());
  }
  const base::Error unsafe = base::NewError("nativebackup: unsafe or oversized live mixed config");
  auto before = f->Stat();
  if (!before || before->Size < 0 || before->Size > kRedactionLimitBytes) {
    return std::unexpected(unsafe);
  }
  platform::StringWriter out;
  LimitedReader limited(*f, kRedactionLimitBytes + 1);
  CopyResult copied = CopyWithContext(ctx, out, limited);
  if (copied.Err) return std::unexpected(copied.Err);
  auto after = target.IdentityAt(final_rel);
  // There is no manifest entry for the live file, so the size seen at opening is the measure:
  // node, size and bytes read must all still agree with it.
  if (!after || !after->SameNode(*before) || copied.Written != before->Size ||
      after->Size != before->Size) {
    return std::unexpected(
        base::NewError("nativebackup: live mixed config changed during restore staging"));
  }
  return std::pair<std::string, bool>{out.Str(), true};
}

}  // namespace

base::Result<StagedRestoreFile> StageRetainedRestoreFile(
    const base::Context& ctx, const privatefs::Root& snapshot, std::string_view backup_rel,
    const privatefs::Root& target, std::string_view final_rel, std::string_view temp_rel,
    const FileEntry& want) {
  if (want.Bytes < 0 || want.SHA256.empty()) {
    return std::unexpected(base::NewError("nativebackup: invalid manifest digest"));
  }
  TV_TRY(EnsureTargetDir(target, final_rel));
  TV_ASSIGN_OR_RETURN(platform::File src, snapshot.OpenReadRegularIntegrity(backup_rel));
  auto before = src.Stat();
  if (!before || before->Size != want.Bytes) {
    return std::unexpected(base::NewError("nativebackup: source size mismatch"));
  }
  // Found before the staged file exists, so a failure here leaves nothing to clean up.
  TV_ASSIGN_OR_RETURN(mode_t mode, InstalledMode(target, final_rel, before->Perm()));
  // From here to FinishStaged there must be no early return: errors are collected in err, and
  // FinishStaged closes the file and removes it if one is set.
  TV_ASSIGN_OR_RETURN(privatefs::TempFile temp, CreateStaged(target, temp_rel));
  HashingWriter hw(&temp.File);
  // With 100 bytes wanted and a source grown to 120, 101 are copied and the count check fails.
  LimitedReader limited(src, want.Bytes + 1);
  CopyResult copied = CopyWithContext(ctx, hw, limited);
  base::Error err = copied.Err;
  if (!err) {
    auto after = snapshot.IdentityAt(backup_rel);
    if (!after || !after->SameNode(*before) || after->Size != want.Bytes ||
        copied.Written != want.Bytes) {
      err = base::NewError("nativebackup: source identity or size changed");
    } else if (base::HexEncode(hw.Finish()) != want.SHA256) {
      err = base::NewError("nativebackup: source digest mismatch");
    }
  }
  TV_TRY(FinishStaged(target, temp, mode, std::move(err)));
  (void)src.Close();
  // The manifest's size and digest can be returned as they are, since the copy was just shown to
  // match both.
  return StagedRestoreFile{temp.Rel, want.Bytes, want.SHA256};
}

base::Result<StagedRestoreFile> StageRedactedRestoreFile(
    const base::Context& ctx, const privatefs::Root& snapshot, std::string_view backup_rel,
    const privatefs::Root& target, std::string_view final_rel, std::string_view temp_rel,
    const FileEntry& want, std::string_view kind) {
  // Source, redaction and merge are all done in memory first, so a failure in any of them leaves
  // the target's folder untouched.
  TV_ASSIGN_OR_RETURN(std::string source,
                      ReadVerifiedRedactionRestoreSource(ctx, snapshot, backup_rel, want));
  // Only what this returns goes on to the merge, whatever the snapshot copy held.
  auto redacted = RedactBackupFile(kind, source);
  if (!redacted) {
    return std::unexpected(base::Errorf("nativebackup: redact restore source {}: {}",
                                        base::Quote(want.Path), base::W(redacted.error())));
  }
  TV_ASSIGN_OR_RETURN(auto live, ReadLiveRedactionRestoreTarget(ctx, target, final_rel));
  std::string content = std::move(*redacted);
  if (live.second) {
    // Without a live file there are no machine values to bring in, and the redacted text is staged
    // alone.
    TV_ASSIGN_OR_RETURN(content, MergeRedactedBackupFile(kind, content, live.first));
  }
  // Each input was held to the limit, but the merged result can be larger than either.
  if (static_cast<std::int64_t>(content.size()) > kRedactionLimitBytes) {
    return std::unexpected(
        base::NewError("nativebackup: merged redacted restore file exceeds limit"));
  }
  TV_TRY(EnsureTargetDir(target, final_rel));
  // The fixed 0600 has no execute bit, so a new configuration file is never executable; a replaced
  // one keeps its own mode as for verbatim files.
  TV_ASSIGN_OR_RETURN(mode_t mode, InstalledMode(target, final_rel, 0600));
  TV_ASSIGN_OR_RETURN(privatefs::TempFile temp, CreateStaged(target, temp_rel));
  HashingWriter hw(&temp.File);
  platform::StringReader reader(content);
  CopyResult copied = CopyWithContext(ctx, hw, reader);
  base::Error err = copied.Err;
  if (!err && copied.Written != static_cast<std::int64_t>(content.size())) {
    err = base::NewError("nativebackup: short redacted restore staging write");
  }
  // This is the digest of the merged content, which can differ from want.SHA256, so later checks
  // of the staged file must use the returned values and not the manifest's.
  const std::string digest = base::HexEncode(hw.Finish());
  TV_TRY(FinishStaged(target, temp, mode, std::move(err)));
  return StagedRestoreFile{temp.Rel, static_cast<std::int64_t>(content.size()), digest};
}

}  // namespace torvelin::nativebackup
