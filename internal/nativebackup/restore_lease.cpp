// Restore leases over the lock file, pre-restore snapshots, and the bound on their history.

#include <algorithm>
#include <filesystem>

#include "internal/base/file_util.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/time.h"
#include "internal/filelock/lock.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/restore.h"
#include "internal/nativebackup/restore_internal.h"
#include "internal/nativebackup/verify.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/platform/node.h"

namespace torvelin::nativebackup {

namespace {

const base::Error ErrLeaseClosed = base::NewError("nativebackup: restore lease closed");

class LocalRestoreLease final : public NativeRestoreLease {
 public:
  explicit LocalRestoreLease(filelock::Lock lock) : lock_(std::move(lock)) {}
  // Asks the lock object on every call, so a lease that has been closed or has lost its lock
  // answers with the one shared ErrLeaseClosed value.
  base::Error CheckCurrent() override { return lock_.Held() ? base::Error() : ErrLeaseClosed; }
  base::Error Close() override { return lock_.Close(); }

 private:
  filelock::Lock lock_;
};

// One snapshot that passed every check in PrunePreRestoreHistory. Only these compete for the
// places to keep; incomplete or unverifiable snapshots never become candidates.
struct PreRestoreCandidate {
  std::string Name;
  std::string Path;
  base::Time CreatedAt;
  bool Preserve = false;
};

// Whether a pre-restore snapshot's manifest read failed because the snapshot never got that far:
// no manifest yet (the engine writes it last), or the unsigned one written before the signed
// rewrite.
bool IncompleteManifest(const base::Result<Manifest>& m) {
  // Any other read error, such as a refused permission, does not count as incomplete, because the
  // caller deletes what is incomplete.
  if (!m) return base::Is(m.error(), base::ErrNotExist);
  // Both must hold: a manifest with a schema version or any authentication data is past the
  // unsigned stage, and is then judged by its inventory instead.
  return m->SchemaVersion == 0 && m->Auth == ManifestAuth{};
}

}  // namespace

base::Error RemoveSnapshotTree(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure without throwing. A failure may leave part of the tree
  // behind, so callers can't assume it is whole or gone.
  std::filesystem::remove_all(path, ec);
  if (ec) return base::SysError(ec.value());
  return {};
}

std::string RestoreLockPathForBackupsRoot(const std::string& backups_root) {
  // Clean comes first so that a trailing slash does not count as a level: "/data/backups/" gives
  // "/data/state/native-restore.lock".
  return base::filepath::Join(
      {base::filepath::Dir(base::filepath::Clean(backups_root)), "state", kRestoreLockFileName});
}

base::Result<std::unique_ptr<NativeRestoreLease>> LocalRestoreCoordinator::AcquireRestoreLease(
    const base::Context&, const std::vector<NativeTarget>&) {
  if (lock_path_.empty()) {
    return std::unexpected(base::NewError("nativebackup: local restore lock path required"));
  }
  // Only an absolute path gets its folder made; a relative one goes to Acquire as it is, and its
  // folder must already exist.
  if (base::filepath::IsAbs(lock_path_)) {
    TV_TRY(base::MkdirAll(base::filepath::Dir(lock_path_), 0700));
  }
  TV_ASSIGN_OR_RETURN(filelock::Lock lock, filelock::Acquire(lock_path_, kRestoreLockTimeout));
  // The lock moves into the lease, so from here on the caller's lease object alone controls it.
  return std::make_unique<LocalRestoreLease>(std::move(lock));
}

base::Result<std::string> UniquePreRestoreDir(const std::string& parent, const base::Time& now) {
  const base::Time u = now.UTC();
  // Rebuilding the time from whole seconds drops the fraction, which would otherwise show up in
  // the name.
  std::string stamp = base::FormatRFC3339(base::Time::Unix(u.UnixSeconds(), 0));
  // The first 10 characters are the date, which holds no colons; only the rest is changed.
  // 2024-05-01T10:20:30Z becomes 2024-05-01T10-20-30Z.
  std::replace(stamp.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(stamp.size(), 10)),
               stamp.end(), ':', '-');
  const std::string plain = std::string(kPreRestorePrefix) + stamp;
  // A name is free only when Lstat says that nothing is there. Any other failure counts as taken,
  // and so does a dangling link, since Lstat does not follow it.
  auto free = [](const std::string& path) {
    auto info = platform::Lstat(path);
    return !info && base::Is(info.error(), base::ErrNotExist);
  };
  std::string path = base::filepath::Join({parent, plain});
  if (free(path)) return path;
  for (int i = 0; i < 100; ++i) {
    TV_ASSIGN_OR_RETURN(std::string suffix, base::RandomHex(4));
    path = base::filepath::Join({parent, plain + "-" + suffix});
    if (free(path)) return path;
  }
  // Also reached when parent can't be inspected, for then no name ever counts as free.
  return std::unexpected(
      base::Errorf("could not allocate a unique pre-restore dir under {}", parent));
}

base::Error CreateAuthenticatedPreRestoreSnapshot(const base::Context& ctx,
                                                  const std::vector<AgentRoots>& roots,
                                                  const std::string& dir,
                                                  const std::string& key_path) {
  // The first of two manifest writes. A stop between here and the last line leaves schema version
  // 0 and no authentication data, which is exactly what IncompleteManifest looks for.
  TV_ASSIGN_OR_RETURN_ERR(Manifest manifest, SnapshotContext(ctx, roots, dir, /*sign=*/false));
  // Set before signing, so that the manifest that is signed and the one that is written carry the
  // same version.
  manifest.SchemaVersion = kManifestSchemaVersion;
  TV_TRY_ERR(SignManifestWithKeyPath(manifest, key_path));
  return WriteManifest(dir, manifest);
}

// Works in two passes: the first reads and judges each snapshot and removes incomplete ones, the
// second removes complete ones beyond keep. Single failures are gathered and joined into Err at
// the end, so one bad folder does not stop the cleanup of the others.
PreRestorePruneResult PrunePreRestoreHistory(const base::Context& ctx,
                                             const std::string& backups_root, int keep,
                                             const std::string& preserve, base::Logger* logger) {
  PreRestorePruneResult out;
  if (keep < 0) {
    out.Err = base::Errorf("nativebackup: invalid pre-restore retention {}", keep);
    return out;
  }
  auto abs_root = base::filepath::Abs(backups_root);
  if (!abs_root) {
    out.Err = abs_root.error();
    return out;
  }
  const std::string root = base::filepath::Clean(*abs_root);
  std::string preserved;
  if (!preserve.empty()) {
    if (auto p = base::filepath::Abs(preserve); p) {
      const std::string clean = base::filepath::Clean(*p);
      // A preserve path outside this root, or without the prefix, is ignored: preserved stays
      // empty and matches no snapshot below.
      if (base::filepath::Dir(clean) == root &&
          base::filepath::Base(clean).starts_with(kPreRestorePrefix)) {
        preserved = clean;
      }
    }
  }
  std::vector<std::string> names;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    // No backups folder yet means no history, which is not an error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    if (ec) {
      out.Err = base::Errorf("nativebackup: enumerate pre-restore history: {}",
                             base::W(base::SysError(ec.value())));
      return out;
    }
    for (const auto& e : it) {
      std::error_code tec;
      if (!e.is_directory(tec)) continue;
      // Names are gathered before anything is removed, so the deletions below do not disturb a
      // running directory iteration.
      names.push_back(e.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<base::Error> failures;
  std::vector<PreRestoreCandidate> candidates;
  for (const std::string& name : names) {
    if (ctx.Done()) {
      out.Err = ctx.Err();
      return out;
    }
    if (!name.starts_with(kPreRestorePrefix)) continue;
    const std::string path = base::filepath::Join({root, name});
    auto info = platform::Lstat(path);
    if (!info) {
      failures.push_back(base::Errorf("inspect {}: {}", name, base::W(info.error())));
      continue;
    }
    // is_directory above follows links while Lstat does not, so a link to a folder is dropped here
    // and never read or removed.
    if (!info->IsDir()) continue;
    const bool is_preserved = path == preserved;
    auto manifest = ReadSnapshotManifestContext(ctx, path);
    base::Error bad;
    if (!manifest) {
      bad = manifest.error();
    } else if (IncompleteManifest(manifest)) {
      bad = base::NewError("nativebackup: unsigned pre-restore manifest");
    } else {
      bad = VerifySnapshotInventoryOnly(ctx, path, *manifest);
    }
    if (bad) {
      if (is_preserved) {
        // The caller's own undo point is broken, so stop here, before the second pass can remove
        // any complete snapshot that might still serve.
        out.Err = base::Errorf("nativebackup: preserved pre-restore snapshot {} is incomplete: {}",
                               name, base::W(bad));
        return out;
      }
      // Judges the manifest, not bad: a snapshot whose signed manifest was read but whose
      // inventory check failed takes the warning branch and stays.
      if (IncompleteManifest(manifest)) {
        if (base::Error err = RemoveSnapshotTree(path)) {
          failures.push_back(
              base::Errorf("remove incomplete pre-restore snapshot {}: {}", name, base::W(err)));
        } else {
          ++out.Removed;
        }
      } else if (logger != nullptr) {
        // A signed snapshot that fails to read or verify may still be the user's only way back:
        // it stays, and takes no place among the ones kept.
        logger->Warn("native restore: kept unreadable pre-restore snapshot",
                     {{"snapshot", name}, {"err", bad}});
      }
      continue;
    }
    base::Time created = manifest->CreatedAt;
    // A manifest without a time falls back to the folder's modification time, so that it still
    // gets a place in the order.
    if (created.IsZero()) created = info->ModTime().UTC();
    candidates.push_back(PreRestoreCandidate{name, path, created, is_preserved});
  }
  // Newest first. Equal times are ordered by name, descending, which gives the same result on
  // every run.
  std::sort(candidates.begin(), candidates.end(),
            [](const PreRestoreCandidate& a, const PreRestoreCandidate& b) {
              if (!a.CreatedAt.Equal(b.CreatedAt)) return b.CreatedAt.Before(a.CreatedAt);
              return a.Name > b.Name;
            });
  // The preserved snapshot takes its place before the others are counted. With keep 2, a preserved
  // one and three others, kept starts at 1, the newest other makes it 2, and the remaining two are
  // removed. With keep 0 the preserved one still stays.
  int kept = static_cast<int>(std::count_if(candidates.begin(), candidates.end(),
                                            [](const auto& c) { return c.Preserve; }));
  for (const PreRestoreCandidate& c : candidates) {
    if (c.Preserve) continue;
    if (kept < keep) {
      ++kept;
      continue;
    }
    if (ctx.Done()) {
      out.Err = ctx.Err();
      return out;
    }
    if (base::Error err = RemoveSnapshotTree(c.Path)) {
      failures.push_back(
          base::Errorf("remove expired pre-restore snapshot {}: {}", c.Name, base::W(err)));
    } else {
      ++out.Removed;
    }
  }
  if (!failures.empty()) {
    out.Err = base::Errorf("nativebackup: pre-restore cleanup incomplete: {}",
                           base::W(base::Join(failures)));
  }
  return out;
}

}  // namespace torvelin::nativebackup
