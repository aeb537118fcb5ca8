// Recovery of interrupted journaled changes. Every step looks at what is on disk and is
// idempotent: the digests tell old content from new, so recovery can stop anywhere and run again.

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/journal/journal.h"
#include "internal/journal/journal_internal.h"

namespace torvelin::journal {
namespace {

using internal::Digested;
using internal::HashRegular;
using Roots = std::map<std::string, privatefs::Root>;

// Finishes or undoes changes whose journals are still on disk. RecoverJournals collects the
// journals of one kind, reads them in name order and uses the recorded phase to pick a direction:
// prepared and applying changes are rolled back, committed ones are verified and cleaned up. The
// Recovery object does the file work for one record at a time and holds only references to the
// caller's roots and hooks, which must outlive it. A journal is removed last, so a failure or
// crash before that leaves it for the next run, which repeats the steps against whatever is then
// on disk.
class Recovery {
 public:
  Recovery(const Roots& roots, const RecoveryHooks& hooks) : roots_(roots), hooks_(hooks) {}

  base::Error Rollback(const JournalRecord& record) const;
  base::Error VerifyCommitted(const JournalRecord& record) const;
  base::Error Cleanup(const JournalRecord& record) const;
  void Step(std::string_view name) const {
    if (hooks_.AfterStep) hooks_.AfterStep(name);
  }

 private:
  base::Result<const privatefs::Root*> RootOf(const JournalEntry& e) const {
    auto it = roots_.find(e.RootID);
    // RecoverJournals has already checked the plan's root identifiers against the same map, so
    // this guards calls made without that check.
    if (it == roots_.end()) return std::unexpected(ErrRootUnavailable);
    return &it->second;
  }
  base::Error RollbackFile(const privatefs::Root& root, const JournalEntry& e) const;
  // Removes rel when a regular file is there; a missing file is no failure.
  base::Error RemoveIfPresent(const privatefs::Root& root, const std::string& rel,
                              std::string_view step) const;

  const Roots& roots_;
  const RecoveryHooks& hooks_;
};

base::Error Recovery::RemoveIfPresent(const privatefs::Root& root, const std::string& rel,
                                      std::string_view step) const {
  // Directory entries have neither path and a fresh install has no rollback path, so callers can
  // pass both fields without testing them.
  if (rel.empty()) return {};
  base::Error err = root.RemoveRegular(rel);
  if (base::Is(err, base::ErrNotExist)) return {};
  TV_TRY_ERR(err);
  Step(step);
  return {};
}

base::Error Recovery::RollbackFile(const privatefs::Root& root, const JournalEntry& e) const {
  // Both digests are taken before anything is changed, so a mismatch found below leaves the files
  // as they were.
  TV_ASSIGN_OR_RETURN_ERR(Digested final_state, HashRegular(root, e.FinalRel));
  Digested kept;
  if (!e.RollbackRel.empty()) {
    TV_ASSIGN_OR_RETURN_ERR(kept, HashRegular(root, e.RollbackRel));
  }
  if (e.FinalExisted && kept.Present) {
    // The old content was moved aside: put it back in place of whatever the change installed.
    if (kept.Digest != e.ExpectedRollbackSHA256) return ErrRollbackDigestMismatch;
    if (final_state.Present) {
      // Take an original "old" and a replacement "new", with "old" now at RollbackRel. A final
      // holding "new" is removed and the kept copy renamed over; a final holding anything else
      // stops the rollback. After a crash between removal and rename, the next run finds no final
      // and goes straight to the rename.
      if (final_state.Digest != e.ExpectedFinalSHA256) return ErrUnexpectedFinalDuringRollback;
      TV_TRY_ERR(root.RemoveRegular(e.FinalRel));
      Step("remove final");
    }
    TV_TRY_ERR(root.Rename(e.RollbackRel, e.FinalRel));
    Step("restore rollback");
  } else if (e.FinalExisted) {
    // The old content never moved (or was already put back).
    if (!final_state.Present || final_state.Digest != e.ExpectedRollbackSHA256) {
      return ErrOriginalFinalUnavailable;
    }
  } else if (final_state.Present) {
    // There was no original here, so a file at the final path may be deleted only if its digest
    // shows that this change installed it.
    if (final_state.Digest != e.ExpectedFinalSHA256) return ErrUnexpectedInstalledFinal;
    TV_TRY_ERR(root.RemoveRegular(e.FinalRel));
    Step("remove final");
  }
  // The temporary file goes last and without a digest check; when a branch above returns an error,
  // it stays on disk.
  return RemoveIfPresent(root, e.TempRel, "remove temp");
}

base::Error Recovery::Rollback(const JournalRecord& record) const {
  const auto& entries = record.Plan.Entries;
  // Reverse order empties directories before removing them: a plan of "d", then "d/b.txt", is
  // undone as "d/b.txt", then "d".
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const JournalEntry& e = *it;
    TV_ASSIGN_OR_RETURN_ERR(const privatefs::Root* root, RootOf(e));
    if (e.ObjectKind == kObjectFile) {
      TV_TRY_ERR(RollbackFile(*root, e));
    } else if (e.Applied || e.CreatedByTransaction) {
      base::Error err = root->RemoveEmptyDir(e.FinalRel);
      if (err && !base::Is(err, base::ErrNotExist)) return err;
      if (!err) Step("remove dir");
    }
  }
  return {};
}

base::Error Recovery::VerifyCommitted(const JournalRecord& record) const {
  for (const JournalEntry& e : record.Plan.Entries) {
    TV_ASSIGN_OR_RETURN_ERR(const privatefs::Root* root, RootOf(e));
    if (e.ObjectKind == kObjectDirectory) {
      // A directory has no digest to compare, so being able to list it is the whole check.
      TV_TRY_ERR(root->ReadDir(e.FinalRel).Err);
      continue;
    }
    auto d = HashRegular(*root, e.FinalRel);
    // A file that cannot be read is reported in the same way as one that is missing or altered.
    if (!d || !d->Present || d->Digest != e.ExpectedFinalSHA256) {
      return ErrCommittedDigestMismatch;
    }
  }
  return {};
}

base::Error Recovery::Cleanup(const JournalRecord& record) const {
  for (const JournalEntry& e : record.Plan.Entries) {
    TV_ASSIGN_OR_RETURN_ERR(const privatefs::Root* root, RootOf(e));
    TV_TRY_ERR(RemoveIfPresent(*root, e.TempRel, "cleanup"));
    TV_TRY_ERR(RemoveIfPresent(*root, e.RollbackRel, "cleanup"));
  }
  return {};
}

// The first 8 bytes of the name's SHA-256 in hex: names a journal in errors without showing it.
std::string NameDigest(std::string_view name) {
  base::Sha256Digest d = base::Sha256Sum(name);
  return base::HexEncode(std::span<const uint8_t>(d.data(), 8));
}

}  // namespace

base::Error RecoverJournals(const base::Context& ctx, const privatefs::Root& control,
                            const Roots& roots, std::string_view kind,
                            const AuditCompleter& completer, const RecoveryHooks& hooks) {
  if (control.Path().empty() || !internal::IsJournalName(kind)) return ErrInvalidRecoveryRequest;

  const std::string prefix = ".journal-" + std::string(kind) + "-";
  platform::DirListing listing = control.ReadDir(".");
  if (listing.Err) return listing.Err;
  std::vector<std::string> names;
  for (const platform::DirEntry& entry : listing.Entries) {
    const std::string& n = entry.Name;
    if (!n.starts_with(prefix) || !n.ends_with(".json")) continue;
    // The whole listing is checked before the first journal is read, so one odd object stops the
    // run before any file changes.
    if (entry.Kind != platform::NodeKind::kRegular) return ErrUnsafeJournalObject;
    names.push_back(n);
  }
  // Names of one kind differ only in the transaction ID. Version 7 UUIDs begin with a timestamp,
  // so sorting puts older transactions first, to millisecond precision.
  std::sort(names.begin(), names.end());

  Recovery recovery(roots, hooks);
  for (const std::string& name : names) {
    auto read = ReadJournal(control, name);
    if (!read)
      return base::Errorf("privatefs: recover {}: {}", NameDigest(name), base::W(read.error()));
    const JournalRecord& record = *read;
    // The prefix alone is not enough: a search for "native-restore" also matches journals of kind
    // "native-restore-0".
    if (record.Plan.Kind != kind) return ErrKindMismatch;
    for (const JournalEntry& e : record.Plan.Entries) {
      // Checked for the whole plan up front, so a missing root cannot stop a rollback halfway
      // through its entries.
      if (!roots.contains(e.RootID)) return ErrUnknownRoot;
    }
    const std::string& audit_id = record.Plan.AuditTransactionID;
    if (record.Phase == kJournalPrepared || record.Phase == kJournalApplying) {
      TV_TRY_ERR(recovery.Rollback(record));
      if (!audit_id.empty()) {
        // The files are already rolled back at this point. The journal stays, and a later run with
        // a completer repeats the rollback harmlessly before reporting the outcome.
        if (!completer) return ErrAuditCompleterRequired;
        // A crash after this call but before the journal is removed makes the next run call it
        // again with the same ID and outcome, so a completer must accept repeats.
        TV_TRY_ERR(completer(ctx, audit_id, "rolled-back"));
        recovery.Step("complete audit");
      }
    } else {
      // Verification comes before the audit and the cleanup, so a mismatch neither reports success
      // nor deletes the kept original.
      TV_TRY_ERR(recovery.VerifyCommitted(record));
      if (record.Phase == kJournalStateCommitted && !audit_id.empty()) {
        if (!completer) return ErrAuditCompleterRequired;
        TV_TRY_ERR(completer(ctx, audit_id, "success"));
        recovery.Step("complete audit");
      }
      TV_TRY_ERR(recovery.Cleanup(record));
    }
    TV_TRY_ERR(control.RemoveRegular(name));
    // Syncing the directory makes the removal durable before the next journal is handled.
    TV_TRY_ERR(control.SyncDir("."));
    recovery.Step("remove journal");
  }
  return {};
}

}  // namespace torvelin::journal
