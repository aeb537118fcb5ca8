// One sanitize transaction: plan, rebuild beside the snapshot, verify, swap by two renames under
// the journal, verify again, commit. Until the first rename the old snapshot stays in place and a
// failure only removes the transaction; from then on a failure is rolled back by the recovery of
// this one transaction, under a context that ignores cancellation.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/nativebackup/copy_internal.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/sanitize_internal.h"
#include "internal/nativebackup/sanitize_journal_internal.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/node.h"
#include "internal/platform/owner_access.h"

namespace torvelin::nativebackup {

namespace {

// Shared by the backups root, the transaction folder and the folders of the rebuilt tree. The old
// snapshot is opened under a different policy, as it is only read.
constexpr privatefs::DirPolicy kPrivateDir{privatefs::kDirPrivate, /*RepairOwned=*/true,
                                           /*AllowExisting=*/false};

// Builds names relative to an open Root. The absolute twins of these paths are joined separately,
// for the functions that take a plain path.
std::string Child(std::string_view dir, std::string_view name) {
  return std::string(dir) + "/" + std::string(name);
}

// Every directory of the rebuilt tree relative to it ("." the top), deepest first; a link
// anywhere fails.
base::Error SyncSnapshotDirectories(const privatefs::Root& root) {
  std::vector<std::string> dirs{"."};
  // The list grows while it is walked, so the loop uses an index; an iterator would be invalidated
  // when push_back reallocates.
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    platform::DirListing listing = root.ReadDir(dirs[i]);
    if (listing.Err) return listing.Err;
    for (const platform::DirEntry& e : listing.Entries) {
      const std::string rel = dirs[i] == "." ? e.Name : dirs[i] + "/" + e.Name;
      TV_ASSIGN_OR_RETURN_ERR(platform::FileInfo info, root.Lstat(rel));
      if (info.IsSymlink()) return base::NewError("nativebackup: rebuilt snapshot contains a link");
      if (info.IsDir()) dirs.push_back(rel);
    }
  }
  std::stable_sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
    const auto depth = [](const std::string& p) {
      // The top must sort last, but "." has no slash and would tie with a first-level folder such
      // as "a". With -1 the order is a/b (1), a (0), "." (-1).
      return p == "." ? -1 : static_cast<int>(std::count(p.begin(), p.end(), '/'));
    };
    return depth(a) > depth(b);
  });
  // Children go before parents, so a folder's own entries are durable before the folder above it
  // is synced.
  for (const std::string& d : dirs) TV_TRY_ERR(root.SyncDir(d));
  return {};
}

// Sets access and modification time to the same value. If path is a link, the link itself is
// changed and not its target.
base::Error SetDirectoryTimes(const std::string& path, std::int64_t mtime_ns) {
  struct timespec times[2];
  times[0].tv_sec = mtime_ns / 1'000'000'000;
  times[0].tv_nsec = mtime_ns % 1'000'000'000;
  // Division truncates toward zero, so -1 ns gives 0 s and -1 ns, which utimensat rejects. The
  // correction turns it into -1 s and 999999999 ns.
  if (times[0].tv_nsec < 0) {
    times[0].tv_nsec += 1'000'000'000;
    times[0].tv_sec -= 1;
  }
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Errorf("nativebackup: set times of {}: {}", path, std::strerror(errno));
  }
  return {};
}

// The snapshot rebuilt in rebuilt_dir from its stored files and the redacted contents.
base::Error RebuildSanitizedSnapshot(const base::Context& ctx, const std::string& snapshot_dir,
                                     const std::string& rebuilt_dir,
                                     const std::map<std::string, std::string>& redacted,
                                     Manifest planned, const ManifestKey& key,
                                     std::int64_t old_mtime_ns) {
  TV_ASSIGN_OR_RETURN_ERR(
      privatefs::Root from,
      privatefs::OpenNativeRoot(snapshot_dir,
                                privatefs::DirPolicy{privatefs::kDirIntegrity, false, false}));
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root to, privatefs::OpenNativeRoot(rebuilt_dir, kPrivateDir));
  // Closes both roots on every return path, including the hidden returns inside the macros.
  struct Closer {
    privatefs::Root& A;
    privatefs::Root& B;
    ~Closer() {
      (void)A.Close();
      (void)B.Close();
    }
  } closer{from, to};
  // Walks the planned manifest and not the old folder. An entry that the plan dropped is simply
  // never copied, which is how excluded files disappear.
  for (const AgentManifest& agent : planned.Agents) {
    for (const FileEntry& e : agent.Roots) {
      if (ctx.Done()) return ctx.Err();
      const std::string parent = base::filepath::Dir(e.Path);
      // A file at the top has "." as its parent, and that folder already exists.
      if (!parent.empty() && parent != ".") TV_TRY_ERR(to.EnsureDir(parent, kPrivateDir));
      privatefs::WriteResult written;
      auto r = redacted.find(e.Path);
      // Keyed by the manifest path. The new text comes from the plan, so the stored original is
      // not opened for these entries.
      if (r != redacted.end()) {
        platform::StringReader reader(r->second);
        written = to.WriteReader(e.Path, reader, e.Bytes, privatefs::FilePolicy{});
        if (written.Err) return written.Err;
        // The planned entry already carries the size and digest of the redacted text, so this ties
        // the bytes on disk to what is about to be signed.
        if (written.Written != e.Bytes || base::HexEncode(written.Digest) != e.SHA256) {
          return base::Errorf(
              "nativebackup: redacted output does not match planned manifest for {}",
              base::Quote(e.Path));
        }
        continue;
      }
      TV_ASSIGN_OR_RETURN_ERR(platform::File src, from.OpenReadRegularIntegrity(e.Path));
      // Asked of the open file, so the mode belongs to the very file being copied, even if the
      // name is replaced meanwhile.
      TV_ASSIGN_OR_RETURN_ERR(platform::FileInfo src_info, src.Stat());
      // A stop of the daemon cuts even one large file short; the caller rolls the rebuild back.
      ContextReader guarded(ctx, src);
      written = to.WriteReader(e.Path, guarded, e.Bytes, privatefs::FilePolicy{});
      // Closed before either error is looked at, so a failed write does not skip the close; the
      // write error is reported first.
      base::Error closed = src.Close();
      if (written.Err) return written.Err;
      if (closed) return closed;
      // Size and digest come from the manifest, so a stored file that changed since it was
      // verified stops the rebuild before anything is signed.
      if (written.Written != e.Bytes || base::HexEncode(written.Digest) != e.SHA256) {
        return base::Errorf("nativebackup: source changed while rebuilding {}",
                            base::Quote(e.Path));
      }
      // The copy keeps the stored file's execute bit (0700), as the snapshot engine wrote it: a
      // restored hook script must still run.
      if ((src_info.Perm() & S_IXUSR) != 0) {
        TV_ASSIGN_OR_RETURN_ERR(platform::UniqueFd dir,
                                platform::OpenDirPath(base::filepath::Join({rebuilt_dir, parent})));
        // Opened relative to its parent folder and changed through the descriptor, so the mode
        // goes to the file that was opened and not to whatever holds the name later.
        TV_ASSIGN_OR_RETURN_ERR(
            platform::UniqueFd copy,
            platform::OpenBeneath(dir.get(), base::filepath::Base(e.Path), O_RDONLY));
        TV_TRY_ERR(platform::ChmodFd(copy.get(), 0700));
      }
    }
  }
  planned.SchemaVersion = kManifestSchemaVersion;
  // planned is this function's own copy. The old signature is dropped because it covers the
  // manifest before the removals.
  planned.Auth = {};
  TV_TRY_ERR(SignManifest(planned, key));
  TV_ASSIGN_OR_RETURN_ERR(std::string data, EncodeManifestFile(planned));
  // Written after all the files, so a rebuild that was cut short has no manifest.
  TV_TRY_ERR(to.WriteFile(kManifestFileName, data, privatefs::FilePolicy{}));
  TV_TRY_ERR(SyncSnapshotDirectories(to));
  // Has to follow the last write into the folder, because adding an entry moves its modification
  // time. The final sync comes after it to cover the restored time.
  TV_TRY_ERR(SetDirectoryTimes(rebuilt_dir, old_mtime_ns));
  return to.SyncDir(".");
}

// The complete check under one fixed key. It is run on the original, the rebuilt tree, the moved
// original and the installed result.
base::Result<Manifest> VerifyFull(const base::Context& ctx, const std::string& dir,
                                  const ManifestKey& key) {
  return VerifyAuthenticatedSnapshotWithKey(ctx, dir, /*full=*/true, key);
}

}  // namespace

base::Result<SanitizeResult> SanitizeSnapshotContext(const base::Context& ctx,
                                                     const std::string& snapshot_dir,
                                                     const SanitizeOptions& opts) {
  return SanitizeSnapshotWithHooks(ctx, snapshot_dir, nullptr, opts);
}

// Ends with a status of legacy skipped, unchanged or sanitized, or with an error. Everything that
// can settle the first two happens before the transaction folder is created, so those outcomes
// leave the disk as it was.
base::Result<SanitizeResult> SanitizeSnapshotWithHooks(const base::Context& ctx,
                                                       const std::string& snapshot_dir,
                                                       const SanitizeHooks* hooks,
                                                       const SanitizeOptions& opts) {
  // Preliminaries: nothing is written.
  if (ctx.Done()) return std::unexpected(ctx.Err());
  TV_ASSIGN_OR_RETURN(std::string abs, base::filepath::Abs(snapshot_dir));
  const std::string path = base::filepath::Clean(abs);
  // The parent and the last component are kept apart because the renames work on id relative to
  // the opened parent, while the verifiers take the full path.
  const std::string root_path = base::filepath::Dir(path);
  const std::string id = base::filepath::Base(path);
  TV_TRY(ValidateSanitizeSnapshotID(id));
  // Lstat does not follow links, so a link to a snapshot folder is refused below as not being a
  // folder.
  TV_ASSIGN_OR_RETURN(platform::FileInfo info, platform::Lstat(path));
  if (!info.IsDir()) {
    return std::unexpected(
        base::NewError("nativebackup: sanitize target is not a real snapshot directory"));
  }
  TV_ASSIGN_OR_RETURN(Manifest manifest, ReadManifestStrictIntegrity(path));
  SanitizeResult result;
  // Version 0 marks a manifest without a signature. It is reported as a normal result and not as
  // an error, so a caller going through many snapshots can go on.
  if (manifest.SchemaVersion == 0) {
    result.Status = std::string(kSanitizeStatusLegacySkipped);
    return result;
  }
  if (manifest.SchemaVersion != kManifestSchemaVersion) {
    return std::unexpected(
        base::Errorf("nativebackup: unsupported manifest schema {}", manifest.SchemaVersion));
  }
  const std::string key_path =
      opts.ManifestKeyPath.empty() ? ManifestKeyPathForBackupDir(path) : opts.ManifestKeyPath;
  // Must not create a key: a new one could not match the existing signature and would only hide
  // that the old one is missing.
  auto key = LoadManifestKey(key_path, /*create=*/false);
  if (!key) {
    return std::unexpected(
        base::Errorf("nativebackup: load manifest key before sanitize: {}", base::W(key.error())));
  }
  if (base::Error err = VerifyManifest(manifest, *key)) {
    return std::unexpected(
        base::Errorf("nativebackup: authenticate snapshot before sanitize: {}", base::W(err)));
  }
  // A first plan from the authenticated manifest lets a snapshot with nothing to remove return
  // before the full verification.
  TV_ASSIGN_OR_RETURN(SanitizePlan first, PlanSanitizedManifest(ctx, path, opts, manifest));
  result.Status = std::string(kSanitizeStatusUnchanged);
  if (!first.Changed) return result;
  auto verified = VerifyFull(ctx, path, *key);
  if (!verified) {
    return std::unexpected(base::Errorf(
        "nativebackup: verify original snapshot before sanitize: {}", base::W(verified.error())));
  }
  // Identifies the exact manifest that the plan is built on. Later checks compare against it,
  // because a different manifest signed with the same key would still verify.
  const std::string reference_mac = verified->Auth.MAC;
  // Planned again from the manifest that the full verification returned; this plan, not the first,
  // drives the rebuild and the reported counts.
  TV_ASSIGN_OR_RETURN(SanitizePlan plan, PlanSanitizedManifest(ctx, path, opts, *verified));
  if (!plan.Changed) return result;

  // The transaction.
  TV_ASSIGN_OR_RETURN(privatefs::Root root, privatefs::OpenRoot(root_path, kPrivateDir));
  struct RootCloser {
    privatefs::Root& R;
    ~RootCloser() { (void)R.Close(); }
  } root_closer{root};
  TV_ASSIGN_OR_RETURN(std::string token, NewSanitizeToken());
  const std::string name = std::string(kSanitizeTransactionPrefix) + token;
  const std::string rebuilt = Child(name, kSanitizeRebuiltName);
  const std::string original = Child(name, kSanitizeOriginalName);
  const std::string rebuilt_path = base::filepath::Join({root_path, name, kSanitizeRebuiltName});
  const std::string original_path = base::filepath::Join({root_path, name, kSanitizeOriginalName});
  // Read before anything moves; the rebuilt folder is given this time, so the snapshot keeps its
  // age.
  TV_ASSIGN_OR_RETURN(platform::FileInfo before, platform::Lstat(path));
  SanitizeJournalRecord record;
  record.Version = 1;
  record.Token = token;
  record.SnapshotID = id;
  record.Phase = std::string(kPhaseBuilding);
  record.CreatedAt = base::RealClock().Now().UTC();
  record.OriginalModTimeUnixNano = before.MtimeNs;
  // Null without hooks, as in the public call.
  const SanitizeOps* ops = hooks != nullptr ? &hooks->Ops : nullptr;

  TV_TRY(root.EnsureDir(name, kPrivateDir));
  // Makes the folder's entry durable before the journal goes into it. On failure the snapshot is
  // still untouched, so removing the folder is enough.
  if (base::Error err = root.SyncDir(".")) {
    (void)RemoveSanitizeTransaction(root, root_path, name, ops);
    return std::unexpected(err);
  }
  if (base::Error err = WriteSanitizeJournal(root, name, record)) {
    (void)RemoveSanitizeTransaction(root, root_path, name, ops);
    return std::unexpected(err);
  }
  // Decides how a failure is undone: by plain removal while false, by recovery once true.
  bool move_begun = false;
  // Does nothing without a hook. An error from the hook is handled like a real failure at that
  // point.
  auto checkpoint = [&](std::string_view at) -> base::Error {
    if (hooks == nullptr || !hooks->Checkpoint) return {};
    return hooks->Checkpoint(at);
  };
  // Rewrites the whole record with a new phase. The order is building, prepared, original moved,
  // replacement installed, committed.
  auto journal = [&](std::string_view phase) -> base::Error {
    record.Phase = std::string(phase);
    return WriteSanitizeJournal(root, name, record);
  };
  // Everything from the journal on: an error is rolled back (or left for recovery).
  auto run = [&]() -> base::Error {
    TV_TRY_ERR(checkpoint("journal-durable"));
    TV_TRY_ERR(root.EnsureDir(rebuilt, kPrivateDir));
    TV_TRY_ERR(RebuildSanitizedSnapshot(ctx, path, rebuilt_path, plan.Redacted, plan.Planned, *key,
                                        before.MtimeNs));
    auto rebuilt_m = VerifyFull(ctx, rebuilt_path, *key);
    if (!rebuilt_m) {
      return base::Errorf("nativebackup: verify rebuilt snapshot: {}", base::W(rebuilt_m.error()));
    }
    // Planning over the rebuilt tree must find nothing left to do; otherwise the swap would
    // install a snapshot that still needs sanitizing.
    TV_ASSIGN_OR_RETURN_ERR(SanitizePlan again,
                            PlanSanitizedManifest(ctx, rebuilt_path, opts, *rebuilt_m));
    if (again.Changed)
      return base::NewError("nativebackup: rebuilt snapshot still contains excluded entries");
    TV_TRY_ERR(journal(kPhasePrepared));
    TV_TRY_ERR(root.SyncDir(rebuilt));
    TV_TRY_ERR(root.SyncDir(name));
    TV_TRY_ERR(checkpoint("rebuilt-verified"));
    TV_TRY_ERR(checkpoint("before-original-verify"));
    // The rebuilt manifest is signed with the key held in memory. If the key file was replaced
    // meanwhile, later readers would reject the new snapshot.
    TV_TRY_ERR(VerifyManifestKeyUnchanged(key_path, *key));
    {
      // A lighter last look at the original, its manifest plus its inventory, since the full check
      // is repeated once it has been moved.
      auto now = VerifyAuthenticatedSnapshotWithKey(ctx, path, /*full=*/false, *key);
      base::Error changed;
      if (!now) {
        changed = now.error();
      } else if (now->Auth.MAC != reference_mac) {
        changed = base::NewError("manifest changed");
      } else {
        changed = VerifySnapshotInventoryOnly(ctx, path, *now);
      }
      if (changed) {
        return base::Errorf("nativebackup: original changed during sanitize rebuild: {}",
                            base::W(changed));
      }
    }
    // Set before the rename and not after it, so an error from the rename itself also goes to
    // recovery.
    move_begun = true;
    // From here until the second rename nothing exists under id.
    TV_TRY_ERR(RenameSanitizePath(root, id, original, ops));
    TV_TRY_ERR(root.SyncDir("."));
    TV_TRY_ERR(checkpoint("original-renamed"));
    {
      // Checks the whole tree at its new place, which catches a change made between the last check
      // and the rename.
      auto moved = VerifyFull(ctx, original_path, *key);
      if (!moved) {
        return base::Errorf("nativebackup: original changed during sanitize rebuild: {}",
                            base::W(moved.error()));
      }
      if (moved->Auth.MAC != reference_mac) {
        return base::NewError("nativebackup: original manifest changed during sanitize rebuild");
      }
    }
    TV_TRY_ERR(VerifyManifestKeyUnchanged(key_path, *key));
    // Recorded before the second rename, so a crash between the two leaves a journal that says the
    // original was moved.
    TV_TRY_ERR(journal(kPhaseOriginalMoved));
    TV_TRY_ERR(checkpoint("move-recorded"));
    TV_TRY_ERR(RenameSanitizePath(root, rebuilt, id, ops));
    TV_TRY_ERR(root.SyncDir(name));
    TV_TRY_ERR(checkpoint("rebuilt-installed"));
    TV_TRY_ERR(journal(kPhaseReplacementInstalled));
    TV_TRY_ERR(checkpoint("install-recorded"));
    // Verified once more under the final name before the commit, while the original still exists
    // and can be put back.
    auto installed = VerifyFull(ctx, path, *key);
    if (!installed) {
      return base::Errorf("nativebackup: verify installed sanitized snapshot: {}",
                          base::W(installed.error()));
    }
    TV_ASSIGN_OR_RETURN_ERR(SanitizePlan last, PlanSanitizedManifest(ctx, path, opts, *installed));
    if (last.Changed) {
      return base::NewError("nativebackup: installed snapshot still contains excluded entries");
    }
    TV_TRY_ERR(VerifyManifestKeyUnchanged(key_path, *key));
    // The turning point: before this phase is recorded a failure restores the original, and after
    // it recovery finishes the job.
    TV_TRY_ERR(journal(kPhaseCommitted));
    TV_TRY_ERR(checkpoint("committed"));
    // Also deletes the original tree kept inside the transaction, and with it the files that were
    // excluded. An error here still goes through recovery below.
    return RemoveSanitizeTransaction(root, root_path, name, ops);
  };
  if (base::Error err = run()) {
    // Leaves the folder and the journal as they are, as a crash would, for a later recovery to
    // find.
    if (hooks != nullptr && hooks->LeaveForRecovery) return std::unexpected(err);
    base::Error rollback;
    if (move_begun) {
      // Puts the old tree back, or completes a committed transaction, whatever ctx says.
      auto outcome = RecoverSanitizeTransaction(base::Background(), root, root_path, name, key_path,
                                                &*key, /*finalize=*/true, ops);
      if (!outcome) rollback = outcome.error();
    } else {
      rollback = RemoveSanitizeTransaction(root, root_path, name, ops);
    }
    if (rollback) {
      // Both errors are returned, with the cause first, so a failed rollback does not hide what
      // started it.
      return std::unexpected(base::Join(
          {err, base::Errorf("nativebackup: sanitize rollback: {}", base::W(rollback))}));
    }
    // The first error is returned even when the rollback succeeded.
    return std::unexpected(err);
  }
  result.Status = std::string(kSanitizeStatusSanitized);
  result.RemovedFiles = plan.RemovedFiles;
  result.RemovedBytes = plan.RemovedBytes;
  result.RemovedSkipped = plan.RemovedSkipped;
  result.RedactedFiles = plan.RedactedFiles;
  return result;
}

}  // namespace torvelin::nativebackup
