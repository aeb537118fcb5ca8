/*
 * Swaps a staged bundle and signature into the destination folder by renames, with a checksummed
 * journal on disk as the memory of how far it got. Install writes the journal as prepared, does
 * the renames, rewrites it as state-committed and hands over to Recover, so a normal finish and a
 * restart after a crash go through the same code. Recover takes its direction from the phase:
 * prepared rolls back, the later phases check the files against the journal's digests. Leftovers
 * go before the journal does, because their random names are recorded nowhere else.
 */
#include "internal/backuppair/pair.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json_value.h"
#include "internal/platform/file.h"

namespace torvelin::backuppair {
namespace {

using base::Error;
using base::Errorf;

const Error kErrInvalidJournal = base::NewError("backup: invalid recovery journal");
const Error kErrChecksumMismatch = base::NewError("backup: recovery journal checksum mismatch");
const Error kErrDigestMismatch = base::NewError("backup: committed pair digest mismatch");
const Error kErrNoRecorder = base::NewError("backup: audit recorder unavailable during recovery");

// Hashed ahead of the record, so a journal checksum differs from a plain SHA-256 of the same JSON.
constexpr std::string_view kChecksumDomain = "torvelin/backup-pair-journal/v2";

// Lower-case hex SHA-256 of the whole regular file name in root.
base::Result<std::string> DigestOf(const privatefs::Root& root, std::string_view name) {
  TV_ASSIGN_OR_RETURN(platform::File f, root.OpenReadRegularIntegrity(name));
  base::Sha256 h;
  // One fixed buffer keeps memory flat for large bundles: a 150 KiB file takes at least three
  // reads, then an empty one that ends the loop.
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto n = f.Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    h.Update(std::string_view(buf.data(), *n));
  }
  const base::Sha256Digest d = h.Finish();
  return base::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

// Removes name when it is non-empty and stands as a regular file; failures are ignored.
void RemoveIfRegular(const privatefs::Root& root, std::string_view name) {
  // An empty name is ordinary here: an unsigned install has no SigTemp, yet Recover passes it
  // along with the other leftovers.
  if (name.empty()) return;
  auto exists = RegularExists(root, name);
  if (exists && *exists) (void)root.RemoveRegular(name);
}

// Puts the earlier file back under final_name, or clears what the install put there.
Error RollBackOne(const privatefs::Root& root, bool had, std::string_view final_name,
                  std::string_view rollback) {
  if (!had) {
    RemoveIfRegular(root, final_name);
    return {};
  }
  if (rollback.empty()) return {};
  auto saved = RegularExists(root, rollback);
  if (!saved || !*saved) return {};  // never moved: the earlier file is still in place
  // The rollback copy is known to exist by now, so the new file is not dropped before there is
  // something to put in its place.
  RemoveIfRegular(root, final_name);
  return root.Rename(rollback, final_name);
}

// An empty digest means there is nothing to compare, as with the signature of an unsigned install.
// The first open serves only to report an absent or unfit file with its cause; DigestOf then opens
// the file again to hash it.
Error VerifyCommitted(const privatefs::Root& root, std::string_view name, std::string_view digest) {
  if (name.empty() || digest.empty()) return {};
  if (auto opened = root.OpenReadRegularIntegrity(name); !opened) {
    return Errorf("backup: committed pair incomplete: {}", base::W(opened.error()));
  }
  auto got = DigestOf(root, name);
  if (!got || *got != digest) return kErrDigestMismatch;
  return {};
}

}  // namespace

std::string JournalName(std::string_view bundle_name) {
  // The name depends on the bundle name alone, so a run after a crash can find the journal.
  // Keeping 8 of the 32 digest bytes makes it 46 characters, however long the bundle name is.
  const base::Sha256Digest d = base::Sha256Sum(bundle_name);
  return ".torvelin-backup-journal-" + base::HexEncode(std::span<const uint8_t>(d.data(), 8)) +
         ".json";
}

std::string LockName(std::string_view bundle_name) { return JournalName(bundle_name) + ".lock"; }

std::string RandomLocalID() {
  auto hex = base::RandomHex(8);
  if (!hex) {
    // Going on without a value would leave a bare prefix as the rollback name, the same for each
    // install.
    std::fprintf(stderr, "fatal: random source failed: %s\n", hex.error().Message().c_str());
    std::abort();
  }
  return *hex;
}

base::Result<std::string> ChecksumJournal(Journal journal) {
  // The journal is a copy, so ValidateJournal still has the stored checksum to compare with after
  // this clears it.
  journal.Checksum.clear();
  TV_ASSIGN_OR_RETURN(std::string json, base::EncodeJson(journal));
  base::Sha256 h;
  h.Update(kChecksumDomain);
  // The explicit length matters: a view built from the literal alone would stop at the zero byte
  // and be empty.
  h.Update(std::string_view("\0", 1));
  h.Update(json);
  const base::Sha256Digest d = h.Finish();
  return base::HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

Error ValidateJournal(const Journal& journal) {
  const bool phase_known = journal.Phase == kPhasePrepared ||
                           journal.Phase == kPhaseStateCommitted ||
                           journal.Phase == kPhaseAuditCommitted;
  if (journal.Version != 2 || !phase_known || journal.Sequence == 0 ||
      journal.AuditTransactionID.empty()) {
    return kErrInvalidJournal;
  }
  // Runs after the field checks, so a sealed version 1 journal is reported as invalid, while a
  // sequence changed from 1 to 2 without resealing gets this far and is a mismatch.
  auto sum = ChecksumJournal(journal);
  if (!sum || *sum != journal.Checksum) return kErrChecksumMismatch;
  return {};
}

Error WriteJournal(const privatefs::Root& root, std::string_view name, Journal& journal) {
  // The checksum has to be stored before the record is encoded for writing, or the file would
  // carry the old one.
  TV_ASSIGN_OR_RETURN_ERR(journal.Checksum, ChecksumJournal(journal));
  TV_ASSIGN_OR_RETURN_ERR(std::string json, base::EncodeJson(journal));
  TV_TRY_ERR(root.WriteFile(name, json, privatefs::FilePolicy{}));
  return root.SyncDir(".");
}

base::Result<bool> RegularExists(const privatefs::Root& root, std::string_view name) {
  auto f = root.OpenReadRegularIntegrity(name);
  if (f) return true;
  if (base::Is(f.error(), base::ErrNotExist)) return false;
  return std::unexpected(f.error());
}

Error Recover(const privatefs::Root& root, std::string_view journal_name,
              audit::Recorder* recorder) {
  auto opened = root.OpenReadRegularIntegrity(journal_name);
  if (!opened) {
    if (base::Is(opened.error(), base::ErrNotExist)) return {};
    return opened.error();
  }
  auto text = platform::ReadLimited(*opened, kMaxJournalBytes);
  (void)opened->Close();
  if (!text || text->size() > kMaxJournalBytes) return kErrInvalidJournal;
  Journal j;
  base::JsonReadOptions strict = base::JsonReadOptions::Strict();
  strict.ExactKeys = true;
  if (base::DecodeJson(*text, &j, strict)) return kErrInvalidJournal;
  // Names in the journal steer the removes and renames below, so nothing in the folder is touched
  // until it has passed.
  TV_TRY_ERR(ValidateJournal(j));

  // The phase does not tell which moves happened; RollBackOne finds out from the disk. After a
  // crash behind step 2 only the old bundle has a rollback copy, so it is moved back and the
  // signature stays where it is.
  if (j.Phase == kPhasePrepared) {
    TV_TRY_ERR(RollBackOne(root, j.HadData, j.DataFinal, j.DataRollback));
    TV_TRY_ERR(RollBackOne(root, j.HadSig, j.SigFinal, j.SigRollback));
  } else {
    TV_TRY_ERR(VerifyCommitted(root, j.DataFinal, j.DataDigest));
    TV_TRY_ERR(VerifyCommitted(root, j.SigFinal, j.SigDigest));
  }
  if (j.Phase != kPhaseAuditCommitted) {
    if (recorder == nullptr) return kErrNoRecorder;
    const std::string outcome = j.Phase == kPhaseStateCommitted ? "success" : "rolled-back";
    // The phase advances only after the recorder has accepted the outcome; if it fails, the
    // journal keeps its phase and the next run returns to this step.
    TV_TRY_ERR(recorder->CompleteTransaction(base::Background(), j.AuditTransactionID, outcome));
    j.Phase = kPhaseAuditCommitted;
    ++j.Sequence;
    TV_TRY_ERR(WriteJournal(root, journal_name, j));
  }
  for (std::string_view leftover : {j.DataTemp, j.SigTemp, j.DataRollback, j.SigRollback}) {
    RemoveIfRegular(root, leftover);
  }
  TV_TRY_ERR(root.RemoveRegular(journal_name));
  return root.SyncDir(".");
}

Error Install(const privatefs::Root& root, const Staged& staged, audit::Recorder* recorder,
              const StepHook& hook) {
  const auto step = [&hook](int n) {
    if (hook) hook(n);
  };
  const std::string journal_name = JournalName(staged.BundleName);
  Journal j;
  j.DataFinal = staged.BundleName;
  j.SigFinal = staged.BundleName + ".sig";
  j.DataTemp = staged.DataTemp;
  j.SigTemp = staged.SigTemp;
  j.DataRollback = std::string(kDataRollbackPrefix) + RandomLocalID();
  j.SigRollback = std::string(kSigRollbackPrefix) + RandomLocalID();
  j.HadData = staged.HadData;
  j.HadSig = staged.HadSig;
  j.DataDigest = staged.DataDigest;
  // Forced empty for an unsigned install, so VerifyCommitted skips the signature whatever the
  // caller left in SigDigest.
  j.SigDigest = staged.SigTemp.empty() ? std::string() : staged.SigDigest;
  j.AuditTransactionID = staged.AuditTransactionID;
  j.Phase = kPhasePrepared;
  j.Sequence = 1;
  if (Error err = WriteJournal(root, journal_name, j)) {
    RemoveIfRegular(root, staged.DataTemp);
    RemoveIfRegular(root, staged.SigTemp);
    if (recorder != nullptr) {
      (void)recorder->CompleteTransaction(base::Background(), j.AuditTransactionID, "failed");
    }
    return err;
  }
  step(1);

  // A failed rename finds the journal still prepared, so Recover rolls back at once; its own
  // result is dropped in favour of the rename error. Skipped moves do not call the hook: a first
  // signed install reports steps 1, 4, 5, 6 and 7.
  const auto move = [&](bool when, const std::string& from, const std::string& to, int n) -> Error {
    if (!when) return {};
    if (Error err = root.Rename(from, to)) {
      (void)Recover(root, journal_name, recorder);
      return err;
    }
    step(n);
    return {};
  };
  TV_TRY_ERR(move(j.HadData, j.DataFinal, j.DataRollback, 2));
  // The old signature moves aside even when the new backup is unsigned; otherwise it would stay
  // beside a bundle it does not sign.
  TV_TRY_ERR(move(j.HadSig, j.SigFinal, j.SigRollback, 3));
  TV_TRY_ERR(move(true, j.DataTemp, j.DataFinal, 4));
  TV_TRY_ERR(move(!j.SigTemp.empty(), j.SigTemp, j.SigFinal, 5));

  // The turning point: until this write lands a recovery restores the old pair, afterwards it
  // keeps the new one.
  j.Phase = kPhaseStateCommitted;
  ++j.Sequence;
  TV_TRY_ERR(WriteJournal(root, journal_name, j));
  step(6);
  // An error here does not bring the old pair back, since the journal already says
  // state-committed.
  if (Error err = Recover(root, journal_name, recorder)) {
    return Errorf("backup: finalize committed pair: {}", base::W(err));
  }
  step(7);
  return {};
}

}  // namespace torvelin::backuppair
