#pragma once
// A backup bundle and its detached signature, installed side by side in one destination folder
// as a crash-safe pair: after any crash or failure the folder holds the complete old pair or the
// complete new pair, never a mix, and the security audit log records the backup's outcome
// exactly once.
//
// A pair journal beside the bundle (".torvelin-backup-journal-<16 hex>.json") says how far an
// install got; Recover, run before every backup and after every install, finishes a committed
// install or rolls back one that was not, then removes the journal. Every name in a journal is a
// plain name in the destination folder, which the caller opens as a privatefs::Root and holds
// locked (LockName) for the whole recovery and install.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/audit/recorder.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/privatefs/root.h"

namespace torvelin::backuppair {

inline constexpr std::string_view kPhasePrepared = "prepared";
inline constexpr std::string_view kPhaseStateCommitted = "state-committed";
inline constexpr std::string_view kPhaseAuditCommitted = "audit-committed";

inline constexpr std::string_view kDataTempPrefix = ".torvelin-backup-data-";
inline constexpr std::string_view kSigTempPrefix = ".torvelin-backup-sig-";
inline constexpr std::string_view kDataRollbackPrefix = ".torvelin-backup-old-data-";
inline constexpr std::string_view kSigRollbackPrefix = ".torvelin-backup-old-sig-";

// The largest journal recovery reads.
inline constexpr size_t kMaxJournalBytes = 65536;

// The pair journal record. Key names and their order are the file's; the checksum covers the
// compact JSON of the record with Checksum empty.
struct Journal {
  int64_t Version = 2;
  std::string DataFinal;     // the bundle's name
  std::string SigFinal;      // DataFinal + ".sig", set for an unsigned backup too
  std::string DataTemp;      // the staged bundle
  std::string SigTemp;       // the staged signature; empty when unsigned
  std::string DataRollback;  // where the earlier bundle waits during the install
  std::string SigRollback;
  bool HadData = false;    // a regular file stood under DataFinal before the install
  bool HadSig = false;     // the same for SigFinal
  std::string DataDigest;  // lower-case hex SHA-256 of the staged bundle
  std::string SigDigest;   // the same of the staged signature; empty when unsigned
  std::string AuditTransactionID;
  std::string Phase;
  uint64_t Sequence = 0;
  std::string Checksum;

  static constexpr auto Fields() {
    using base::Field;
    using J = Journal;
    return std::tuple{Field("version", &J::Version),
                      Field("DataFinal", &J::DataFinal),
                      Field("SigFinal", &J::SigFinal),
                      Field("DataTemp", &J::DataTemp),
                      Field("SigTemp", &J::SigTemp),
                      Field("DataRollback", &J::DataRollback),
                      Field("SigRollback", &J::SigRollback),
                      Field("HadData", &J::HadData),
                      Field("HadSig", &J::HadSig),
                      Field("DataDigest", &J::DataDigest),
                      Field("SigDigest", &J::SigDigest),
                      Field("auditTransactionId", &J::AuditTransactionID),
                      Field("phase", &J::Phase),
                      Field("sequence", &J::Sequence),
                      Field("checksum", &J::Checksum)};
  }
};

// ".torvelin-backup-journal-" + the first 8 bytes of SHA-256(bundle_name) in hex + ".json".
std::string JournalName(std::string_view bundle_name);
// The destination lock file: the journal's name + ".lock".
std::string LockName(std::string_view bundle_name);
// 8 random bytes as 16 lower-case hex digits; the process stops when the random source fails.
std::string RandomLocalID();

// SHA-256 of "torvelin/backup-pair-journal/v2", a zero byte and the record's compact JSON with
// an empty checksum, in lower-case hex.
base::Result<std::string> ChecksumJournal(Journal journal);
// "backup: invalid recovery journal" for a wrong version or phase, a zero sequence or an empty
// transaction id; "backup: recovery journal checksum mismatch" when the checksum differs.
[[nodiscard]] base::Error ValidateJournal(const Journal& journal);
// Stores the checksum in journal, writes it atomically through root and syncs the folder.
[[nodiscard]] base::Error WriteJournal(const privatefs::Root& root, std::string_view name,
                                       Journal& journal);
// Whether name opens as a regular file (integrity check); false without error when absent.
base::Result<bool> RegularExists(const privatefs::Root& root, std::string_view name);

// Finishes or undoes what the journal describes (nothing when there is none), records the
// outcome through recorder (may be null: then only a journal that already recorded it can be
// finished) and removes the journal.
[[nodiscard]] base::Error Recover(const privatefs::Root& root, std::string_view journal_name,
                                  audit::Recorder* recorder);

// What the caller staged for one install.
struct Staged {
  std::string BundleName;  // DataFinal
  std::string DataTemp;    // staged bundle
  std::string SigTemp;     // staged signature; empty when unsigned
  bool HadData = false;
  bool HadSig = false;
  std::string DataDigest;
  std::string SigDigest;
  std::string AuditTransactionID;  // opened (pending) by the caller
};

// The install steps, for the crash tests: the hook runs after each step that completed (1 the
// prepared journal, 2 and 3 the rollback moves when they happen, 4 and 5 the new files, 6 the
// committed journal, 7 the finished recovery). Empty in the program.
using StepHook = std::function<void(int step)>;

// Writes the prepared journal, moves the earlier pair aside, puts the staged files in place,
// commits the journal and finalises through Recover. Any failure leaves the folder holding the
// old pair (or the new one once committed) and the journal for the next run where one remains.
[[nodiscard]] base::Error Install(const privatefs::Root& root, const Staged& staged,
                                  audit::Recorder* recorder, const StepHook& hook = {});

}  // namespace torvelin::backuppair
