#pragma once
// A crash-safe journal for one change that spans several files and directories, possibly under
// several private roots. Before touching anything the caller writes a plan: for every object its
// final path, the prepared temporary file, the name the old content is kept under, and the
// SHA-256 digests the final path must show before and after the change. The journal file then
// records, checksummed and with a rising sequence number, which entries were applied and whether
// the change was committed. After a crash RecoverJournals rolls an uncommitted change back or
// finishes a committed one, guided only by the digests, so that recovery itself may be
// interrupted and repeated.
//
// The caller's steps per file entry: write the temporary file (its digest is the expected final
// digest); when the final path exists, note its digest as the expected rollback digest and move it
// to the rollback path; rename the temporary file onto the final path; MarkApplied. After all
// entries: MarkStateCommitted (and, with an audit transaction, complete it and
// MarkAuditCommitted), remove the rollback copies, CloseAndRemove. Recovery of a kind runs before
// each new transaction of that kind, and a caller whose transaction fails before commit runs the
// same recovery at once to roll it back. Recovery of a kind must not run while a transaction of
// that kind is under way; the caller serialises the two.
//
// A journal file lives in the top directory of a control root and is named
// ".journal-<kind>-<transaction id>.json". Its content is one compact JSON record (keys in the
// order of the field tables below, 32-byte values as arrays of 32 integers) whose checksum is the
// SHA-256 of "torvelin/privatefs-journal/v1", a zero byte, and the record's JSON with the checksum
// zeroed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/privatefs/root.h"

namespace torvelin::journal {

// ---- Record -------------------------------------------------------------------------------------

using JournalPhase = std::string;
// Written by BeginJournal; nothing applied yet.
inline constexpr char kJournalPrepared[] = "prepared";
// At least one entry applied.
inline constexpr char kJournalApplying[] = "applying";
// Every entry applied; the change stands.
inline constexpr char kJournalStateCommitted[] = "state-committed";
// Committed and its audit transaction completed.
inline constexpr char kJournalAuditCommitted[] = "audit-committed";

inline constexpr char kObjectFile[] = "file";
inline constexpr char kObjectDirectory[] = "directory";

// A file whose final path did not exist.
inline constexpr char kOperationInstall[] = "install";
// A file whose final path existed.
inline constexpr char kOperationReplace[] = "replace";
inline constexpr char kOperationCreateDir[] = "create-dir";

// The most entries one plan may hold.
inline constexpr size_t kMaxJournalEntries = 100000;
// The largest journal file, in bytes. A plan whose record could grow past it is refused when the
// journal begins, so that every journal written can be read back by recovery.
inline constexpr size_t kMaxJournalBytes = size_t{32} << 20;

struct JournalEntry {
  // The root that holds the object: a key of the roots map handed to recovery.
  std::string RootID;
  std::string ObjectKind;  // ObjectFile or ObjectDirectory
  std::string Operation;   // OperationInstall, OperationReplace or OperationCreateDir
  // Root-relative paths in cleaned form ("/"-separated).
  std::string FinalRel;
  std::string TempRel;        // the prepared file that becomes the final ("" for a directory)
  std::string RollbackRel;    // where the existing final is kept until commit ("" when none)
  bool FinalExisted = false;  // the final path held a file before the change
  bool CreatedByTransaction = false;            // the object did not exist before the change
  base::Sha256Digest ExpectedFinalSHA256{};     // the new content; zero for a directory
  base::Sha256Digest ExpectedRollbackSHA256{};  // the kept old content; zero when none
  bool Applied = false;

  static constexpr auto Fields() {
    using base::Field;
    using E = JournalEntry;
    return std::tuple{Field("rootId", &E::RootID),
                      Field("objectKind", &E::ObjectKind),
                      Field("operation", &E::Operation),
                      Field("finalRel", &E::FinalRel),
                      Field("tempRel", &E::TempRel, base::kOmitEmpty),
                      Field("rollbackRel", &E::RollbackRel, base::kOmitEmpty),
                      Field("finalExisted", &E::FinalExisted),
                      Field("createdByTransaction", &E::CreatedByTransaction),
                      Field("expectedFinalSha256", &E::ExpectedFinalSHA256),
                      Field("expectedRollbackSha256", &E::ExpectedRollbackSHA256),
                      Field("applied", &E::Applied)};
  }
};

struct JournalPlan {
  std::string Kind;           // ^[a-z][a-z0-9_.-]{0,63}$
  std::string TransactionID;  // canonical lower-case UUIDv7
  // An audit transaction that recovery completes ("" for none); canonical UUIDv7 when set.
  std::string AuditTransactionID;
  // Paths follow the native-name component rules instead of the store-name rules.
  bool NativePaths = false;
  std::vector<JournalEntry> Entries;  // 1 to kMaxJournalEntries

  static constexpr auto Fields() {
    using base::Field;
    using P = JournalPlan;
    return std::tuple{Field("kind", &P::Kind), Field("transactionId", &P::TransactionID),
                      Field("auditTransactionId", &P::AuditTransactionID, base::kOmitEmpty),
                      Field("nativePaths", &P::NativePaths, base::kOmitEmpty),
                      Field("entries", &P::Entries)};
  }
};

struct JournalRecord {
  std::uint16_t Version = 0;  // always 1
  JournalPlan Plan;
  JournalPhase Phase;
  // 1 for the first record, one more for every later write; never 0.
  std::uint64_t RecordSequence = 0;
  base::Sha256Digest Checksum{};

  static constexpr auto Fields() {
    using base::Field;
    using R = JournalRecord;
    return std::tuple{Field("version", &R::Version), Field("plan", &R::Plan),
                      Field("phase", &R::Phase), Field("recordSequence", &R::RecordSequence),
                      Field("checksum", &R::Checksum)};
  }
};

// ---- Errors -------------------------------------------------------------------------------------

inline const base::Error ErrControlRootRequired =
    base::NewError("privatefs: journal control root required");
inline const base::Error ErrInvalidApplyTransition =
    base::NewError("privatefs: invalid journal apply transition");
inline const base::Error ErrInvalidEntryTransition =
    base::NewError("privatefs: invalid journal entry transition");
inline const base::Error ErrInvalidStateCommitTransition =
    base::NewError("privatefs: invalid state commit transition");
inline const base::Error ErrUnappliedEntry = base::NewError("privatefs: unapplied journal entry");
inline const base::Error ErrInvalidAuditCommitTransition =
    base::NewError("privatefs: invalid audit commit transition");
inline const base::Error ErrAuditNotCommitted =
    base::NewError("privatefs: journal audit not committed");
inline const base::Error ErrStateNotCommitted =
    base::NewError("privatefs: journal state not committed");
inline const base::Error ErrClosedJournal = base::NewError("privatefs: closed journal");

inline const base::Error ErrUnsupportedRecord =
    base::NewError("privatefs: unsupported journal record");
inline const base::Error ErrInvalidPhase = base::NewError("privatefs: invalid journal phase");
inline const base::Error ErrChecksumMismatch =
    base::NewError("privatefs: journal checksum mismatch");
inline const base::Error ErrInvalidIdentity = base::NewError("privatefs: invalid journal identity");
inline const base::Error ErrInvalidAuditIdentity =
    base::NewError("privatefs: invalid audit transaction identity");
inline const base::Error ErrInvalidEntryCount =
    base::NewError("privatefs: invalid journal entry count");
inline const base::Error ErrInvalidEntryType =
    base::NewError("privatefs: invalid journal entry type");
inline const base::Error ErrInvalidOperation =
    base::NewError("privatefs: invalid journal operation");
inline const base::Error ErrUnsafeFinal = base::NewError("privatefs: unsafe journal final");
inline const base::Error ErrUnsafeOrDuplicatePath =
    base::NewError("privatefs: unsafe or duplicate journal path");
inline const base::Error ErrInvalidFileEntry =
    base::NewError("privatefs: invalid file journal entry");
inline const base::Error ErrInconsistentRollbackEntry =
    base::NewError("privatefs: inconsistent rollback journal entry");
inline const base::Error ErrInvalidDirectoryEntry =
    base::NewError("privatefs: invalid directory journal entry");
inline const base::Error ErrJournalExceedsLimit =
    base::NewError("privatefs: journal exceeds limit");
inline const base::Error ErrTrailingData = base::NewError("privatefs: trailing journal data");

inline const base::Error ErrRootUnavailable = base::NewError("privatefs: journal root unavailable");
inline const base::Error ErrRollbackDigestMismatch =
    base::NewError("privatefs: rollback digest mismatch");
inline const base::Error ErrUnexpectedFinalDuringRollback =
    base::NewError("privatefs: unexpected final during rollback");
inline const base::Error ErrOriginalFinalUnavailable =
    base::NewError("privatefs: original final unavailable during rollback");
inline const base::Error ErrUnexpectedInstalledFinal =
    base::NewError("privatefs: unexpected installed final");
inline const base::Error ErrCommittedDigestMismatch =
    base::NewError("privatefs: committed final digest mismatch");
inline const base::Error ErrInvalidRecoveryRequest =
    base::NewError("privatefs: invalid journal recovery request");
inline const base::Error ErrUnsafeJournalObject =
    base::NewError("privatefs: unsafe journal object");
inline const base::Error ErrKindMismatch = base::NewError("privatefs: journal kind mismatch");
inline const base::Error ErrUnknownRoot =
    base::NewError("privatefs: journal references unknown root");
inline const base::Error ErrAuditCompleterRequired =
    base::NewError("privatefs: audit completer required");

// ---- Journal ------------------------------------------------------------------------------------

// An open journal, owned by the task that began it. It holds no lock; the Root operations take
// their own. Every phase change writes a new record (sequence one higher) atomically and syncs the
// control directory before the call returns; a failed write leaves the previous record both on
// disk and in memory.
class Journal {
 public:
  Journal() = default;  // a missing journal: CloseAndRemove succeeds, the rest fail
  Journal(Journal&&) noexcept = default;
  Journal& operator=(Journal&&) noexcept = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The journal's file name in the control root.
  const std::string& Rel() const { return rel_; }
  // The last record durably written.
  const JournalRecord& Record() const { return record_; }
  bool Closed() const { return control_.Path().empty(); }

  // Marks entry index applied and moves the phase to "applying". Allowed in "prepared" and
  // "applying", for an entry not yet applied.
  [[nodiscard]] base::Error MarkApplied(size_t index);
  // From "applying" with every entry applied, to "state-committed".
  [[nodiscard]] base::Error MarkStateCommitted();
  // From "state-committed", for a plan that names an audit transaction, after that transaction
  // was completed: to "audit-committed". Fails with ErrInvalidAuditCommitTransition otherwise.
  [[nodiscard]] base::Error MarkAuditCommitted();
  // Removes the journal file of a committed journal ("audit-committed" when the plan names an
  // audit transaction) and syncs the control directory; the journal is closed afterwards even
  // when that sync fails (its failure is returned). A failed removal leaves the journal open. A
  // missing or closed journal is success.
  [[nodiscard]] base::Error CloseAndRemove();

 private:
  friend base::Result<Journal> BeginJournal(const privatefs::Root&, std::string_view,
                                            std::string_view, std::string_view, bool,
                                            std::vector<JournalEntry>);
  base::Error Persist(JournalRecord next);

  privatefs::Root control_;  // absent once closed
  std::string rel_;
  JournalRecord record_;
};

// Validates the plan and writes its first record (version 1, phase "prepared", sequence 1) as a new
// journal file in the control root's top directory; an existing file of that name is a failure and
// stays untouched. The file appears whole or not at all: it is written to a temporary name,
// flushed and then renamed into place without replacing.
base::Result<Journal> BeginJournal(const privatefs::Root& control, std::string_view kind,
                                   std::string_view transaction_id,
                                   std::string_view audit_transaction_id, bool native_paths,
                                   std::vector<JournalEntry> entries);

// The completion of an audit transaction, with the shape of the audit recorder's
// CompleteTransaction (context, transaction identifier, outcome). Recovery passes the outcome
// "rolled-back" or "success". An empty function is an absent completer.
using AuditCompleter = std::function<base::Error(
    const base::Context& ctx, const std::string& transaction_id, const std::string& outcome)>;

// Fault injection for recovery. AfterStep is called with a short step name ("remove final",
// "restore rollback", "remove temp", "remove dir", "complete audit", "cleanup", "remove journal")
// after each change recovery makes on disk, so that a test can stop the process there and check
// that a repeated recovery still ends in the old or the new state.
struct RecoveryHooks {
  std::function<void(std::string_view step)> AfterStep;
};

// Finds the journals of kind in the control root's top directory and handles them in byte order
// of their names: an uncommitted change ("prepared", "applying") is rolled back and its audit
// transaction completed "rolled-back"; a committed one is verified, its audit transaction
// completed "success" (not again for "audit-committed") and its leftovers removed; then the
// journal file is removed. The first failure is returned at once; that journal and the later ones
// stay on disk, and the objects are left as they are. ctx is only handed to the completer.
[[nodiscard]] base::Error RecoverJournals(const base::Context& ctx, const privatefs::Root& control,
                                          const std::map<std::string, privatefs::Root>& roots,
                                          std::string_view kind, const AuditCompleter& completer,
                                          const RecoveryHooks& hooks = {});

// ---- Parts used by tests and tools --------------------------------------------------------------

// The journal file name of a kind and transaction.
std::string JournalFileName(std::string_view kind, std::string_view transaction_id);
// The domain-tagged digest of record with its checksum zeroed.
base::Result<base::Sha256Digest> JournalChecksum(const JournalRecord& record);
[[nodiscard]] base::Error ValidateJournalPlan(const JournalPlan& plan);
[[nodiscard]] base::Error ValidateJournalRecord(const JournalRecord& record);
// Reads and validates the named journal file of the control root (at most kMaxJournalBytes,
// exactly one JSON value, unknown keys refused).
base::Result<JournalRecord> ReadJournal(const privatefs::Root& control, std::string_view rel);

}  // namespace torvelin::journal
