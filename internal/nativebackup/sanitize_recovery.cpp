// Recovery of interrupted sanitize transactions. Each of the swap's two renames happens before
// the phase that reports it is written, so the tree may be one step ahead of the journal;
// recovery decides from the journal and from which of the snapshot, "original" and "rebuilt"
// exist. It only ever writes "rolled-back", and every step can itself be interrupted and run
// again from the state it left.

#include "internal/nativebackup/sanitize_recovery.h"

#include <optional>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/sanitize_journal_internal.h"
#include "internal/nativebackup/verify_internal.h"

namespace torvelin::nativebackup {

namespace {

// Builds a path relative to the backups root, such as "<name>/original", in the form the renames
// through the root take.
std::string Child(std::string_view dir, std::string_view name) {
  return std::string(dir) + "/" + std::string(name);
}

// Checks the manifest without the full pass over the files, so a file changed after sealing still
// gets through here. The branches below use it to decide whether a tree may be moved or left in
// place.
base::Error Authenticate(const base::Context& ctx, const std::string& path,
                         const ManifestKey& key) {
  auto m = VerifyAuthenticatedSnapshotWithKey(ctx, path, /*full=*/false, key);
  return m ? base::Error() : m.error();
}

// The full check also notices changed file contents. Finalizing depends on it, because the other
// tree is lost once the transaction directory is removed.
base::Error VerifyFull(const base::Context& ctx, const std::string& path, const ManifestKey& key) {
  auto m = VerifyAuthenticatedSnapshotWithKey(ctx, path, /*full=*/true, key);
  return m ? base::Error() : m.error();
}

// Takes the record by value, since the new phase and the checksum the writer fills in must not
// reach the caller's copy, which still holds the phase read from disk.
base::Error RecordRolledBack(const privatefs::Root& root, std::string_view name,
                             SanitizeJournalRecord record) {
  record.Phase = std::string(kPhaseRolledBack);
  return WriteSanitizeJournal(root, name, record);
}

}  // namespace

// Handles one transaction and returns an outcome that the sweep below counts. A null key is loaded
// from key_path, or from the default location when that is empty.
base::Result<std::string> RecoverSanitizeTransaction(
    const base::Context& ctx, const privatefs::Root& root, const std::string& root_path,
    std::string_view name, const std::string& key_path, const ManifestKey* key, bool finalize,
    const SanitizeOps* ops) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  // Read before anything is touched. A "not found" error from here goes back unchanged, and the
  // sweep relies on it to recognise a directory without a journal.
  TV_ASSIGN_OR_RETURN(SanitizeJournalRecord record, ReadSanitizeJournal(root, name));
  const std::string& id = record.SnapshotID;
  const std::string snapshot_path = base::filepath::Join({root_path, id});
  ManifestKey loaded{};
  if (key == nullptr) {
    const std::string path =
        key_path.empty() ? ManifestKeyPathForBackupDir(snapshot_path) : key_path;
    // With create off, a missing key is an error. A freshly made key could not authenticate any
    // snapshot already signed.
    TV_ASSIGN_OR_RETURN(loaded, LoadManifestKey(path, /*create=*/false));
    key = &loaded;
  }
  const std::string original = Child(name, kSanitizeOriginalName);
  const std::string rebuilt = Child(name, kSanitizeRebuiltName);
  const std::string original_path = base::filepath::Join({root_path, original});
  // These three flags are read once, so code that renames a tree and goes on to use them has to
  // update them itself.
  TV_ASSIGN_OR_RETURN(bool has_snapshot, RealChildDirectoryExists(root, ".", id));
  TV_ASSIGN_OR_RETURN(bool has_original,
                      RealChildDirectoryExists(root, name, kSanitizeOriginalName));
  TV_ASSIGN_OR_RETURN(bool has_rebuilt, RealChildDirectoryExists(root, name, kSanitizeRebuiltName));

  if (record.Phase == kPhaseCommitted) {
    // Also the state left when an earlier finalizing pass stopped between the two renames further
    // down: the bad tree is in "rebuilt" and the name is free for the original.
    if (!has_snapshot) {
      if (!has_original) {
        return std::unexpected(
            base::NewError("committed transaction has neither installed nor rollback snapshot"));
      }
      if (base::Error err = Authenticate(ctx, original_path, *key)) {
        return std::unexpected(base::Errorf("authenticate rollback snapshot: {}", base::W(err)));
      }
      TV_TRY(RenameSanitizePath(root, original, id, ops));
      // Syncs the directory the tree has just left before the journal reports the rollback.
      TV_TRY(root.SyncDir(name));
      TV_TRY(RecordRolledBack(root, name, record));
      // With the flags updated, the full check below sees that no second tree is left to fall back
      // on and returns an error if the restored one is bad.
      has_original = false;
      has_snapshot = true;
    }
    // A fast pass answers pending even when it has just moved the original back. The journal then
    // says "rolled-back", and a later finalizing pass verifies and counts it as recovered.
    if (!finalize) {
      TV_TRY(Authenticate(ctx, snapshot_path, *key));
      return std::string(kOutcomePending);
    }
    if (base::Error installed = VerifyFull(ctx, snapshot_path, *key)) {
      if (!has_original) {
        return std::unexpected(base::Errorf(
            "installed snapshot invalid and rollback unavailable: {}", base::W(installed)));
      }
      // Both trees are judged before either is moved. If neither is valid, both errors are
      // returned and the layout stays as it was.
      if (base::Error rollback = VerifyFull(ctx, original_path, *key)) {
        return std::unexpected(base::Join(
            {installed, base::Errorf("rollback snapshot invalid: {}", base::W(rollback))}));
      }
      if (has_rebuilt) {
        return std::unexpected(
            base::NewError("cannot preserve invalid installed tree: rebuilt slot occupied"));
      }
      // The bad tree is parked in "rebuilt", not deleted, which frees the name for the original
      // and allows the move to be undone if the next rename fails.
      TV_TRY(RenameSanitizePath(root, id, rebuilt, ops));
      if (base::Error err = RenameSanitizePath(root, original, id, ops)) {
        (void)RenameSanitizePath(root, rebuilt, id, ops);
        return std::unexpected(err);
      }
      TV_TRY(RecordRolledBack(root, name, record));
    }
    // Reached with either the sanitized tree or the swapped-back original in place; both count as
    // finalized.
    TV_TRY(RemoveSanitizeTransaction(root, root_path, name, ops));
    return std::string(kOutcomeFinalized);
  }

  bool verify_snapshot = true;  // false: the snapshot was never moved, only clean-up remains
  // An "original" directory proves the snapshot was moved out, even if the phase is still
  // "prepared". Whatever holds the snapshot's name now is the replacement.
  if (has_original) {
    if (base::Error err = Authenticate(ctx, original_path, *key)) {
      return std::unexpected(base::Errorf("authenticate rollback snapshot: {}", base::W(err)));
    }
    if (has_snapshot) {
      // Installing moves "rebuilt" to the snapshot's name, so one swap cannot fill both, and there
      // would be no free slot for the installed tree.
      if (has_rebuilt) {
        return std::unexpected(
            base::NewError("sanitize recovery has both installed and rebuilt trees"));
      }
      // If the pass stops after this rename, the next one finds the name free and needs only the
      // second rename.
      TV_TRY(RenameSanitizePath(root, id, rebuilt, ops));
    }
    if (base::Error err = RenameSanitizePath(root, original, id, ops)) {
      // Undoes the first rename only if it was made; the error returned is that of the failed
      // restore.
      if (has_snapshot) (void)RenameSanitizePath(root, rebuilt, id, ops);
      return std::unexpected(err);
    }
    TV_TRY(root.SyncDir(name));
    TV_TRY(RecordRolledBack(root, name, record));
  } else {
    if (!has_snapshot) {
      return std::unexpected(base::NewError("sanitize recovery cannot find original snapshot"));
    }
    TV_TRY(Authenticate(ctx, snapshot_path, *key));
    // Without "original", these phases mean the first rename never happened. The tree in place is
    // the untouched snapshot, so the journal is left alone and no full check is asked for.
    if (record.Phase == kPhaseBuilding || record.Phase == kPhasePrepared) {
      verify_snapshot = false;
    } else if (record.Phase == kPhaseRolledBack) {
      TV_TRY(RecordRolledBack(root, name, record));
    } else {
      // In the later phases the tree in place could be either one. If "rebuilt" exists, the
      // replacement is there and the tree in place must be the original; otherwise nothing tells
      // them apart.
      if (!has_rebuilt) {
        return std::unexpected(base::NewError("sanitize rollback identity is ambiguous"));
      }
      TV_TRY(RecordRolledBack(root, name, record));
    }
  }
  if (finalize) {
    if (verify_snapshot) {
      if (base::Error err = VerifyFull(ctx, snapshot_path, *key)) {
        return std::unexpected(base::Errorf("verify rolled-back snapshot: {}", base::W(err)));
      }
    }
    TV_TRY(RemoveSanitizeTransaction(root, root_path, name, ops));
    return std::string(kOutcomeRecovered);
  }
  return std::string(verify_snapshot ? kOutcomeRecovered : kOutcomePending);
}

// Sweeps the root one transaction at a time and collects errors as it goes, so counts and errors
// can both be set in one report.
SanitizeRecoveryReport RecoverSanitizeTransactionsContext(const base::Context& ctx,
                                                          const std::string& backups_root,
                                                          const std::string& key_path,
                                                          bool finalize) {
  SanitizeRecoveryReport report;
  if (ctx.Done()) {
    report.Err = ctx.Err();
    return report;
  }
  auto info = platform::Lstat(backups_root);
  if (!info) {
    if (!base::Is(info.error(), base::ErrNotExist)) report.Err = info.error();
    return report;
  }
  auto root = privatefs::OpenRoot(backups_root,
                                  privatefs::DirPolicy{privatefs::kDirPrivate, /*RepairOwned=*/true,
                                                       /*AllowExisting=*/false});
  if (!root) {
    report.Err = root.error();
    return report;
  }
  std::vector<base::Error> errs;
  platform::DirListing listing = root->ReadDir(".");
  // A listing error is kept, but the entries that were read are still recovered.
  if (listing.Err) errs.push_back(listing.Err);
  for (const platform::DirEntry& e : listing.Entries) {
    if (!e.Name.starts_with(kSanitizeTransactionPrefix)) continue;
    auto node = root->Lstat(e.Name);
    if (!node || !node->IsDir()) {
      errs.push_back(
          base::Errorf("nativebackup: unsafe sanitize transaction object {}", base::Quote(e.Name)));
      continue;
    }
    auto outcome = RecoverSanitizeTransaction(ctx, *root, backups_root, e.Name, key_path,
                                              /*key=*/nullptr, finalize, /*ops=*/nullptr);
    if (!outcome) {
      // Removal can fail, decline or succeed. Only success counts as finalized; in the other two
      // cases the original "not found" error is reported.
      if (base::Is(outcome.error(), base::ErrNotExist)) {
        auto removed = RemoveJournalLessSanitizeTransaction(*root, e.Name);
        if (removed && *removed) {
          ++report.Counts.Finalized;
          continue;
        }
      }
      errs.push_back(base::Errorf("nativebackup: recover sanitize transaction {}: {}",
                                  base::Quote(e.Name), base::W(outcome.error())));
      continue;
    }
    if (*outcome == kOutcomeRecovered) ++report.Counts.Recovered;
    if (*outcome == kOutcomeFinalized) ++report.Counts.Finalized;
    if (*outcome == kOutcomePending) ++report.Counts.Pending;
  }
  (void)root->Close();
  if (!errs.empty()) report.Err = base::Join(errs);
  return report;
}

}  // namespace torvelin::nativebackup
