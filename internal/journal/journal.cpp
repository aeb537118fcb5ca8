#include "internal/journal/journal.h"

#include <limits>
#include <utility>

#include "internal/base/json.h"

namespace torvelin::journal {
namespace {

// Every journal file is replaced whole under this policy.
constexpr privatefs::FilePolicy kJournalFilePolicy{};

// The temporary name a new journal is written under before it is renamed into place. It cannot
// be mistaken for a journal file (no ".journal-" prefix, no ".json" suffix).
constexpr std::string_view kBeginTempPattern = ".torvelin-journal-";

// The largest the plan's record can become over the journal's life: the longest phase name, the
// largest sequence number and a checksum of three-digit bytes (applied flags only shrink it).
base::Result<size_t> LargestEncodedSize(const JournalRecord& record) {
  JournalRecord worst;
  worst.Version = record.Version;
  worst.Phase = kJournalStateCommitted;
  worst.RecordSequence = std::numeric_limits<std::uint64_t>::max();
  worst.Checksum.fill(255);
  // Encode the plan once, beside the fixed members, instead of copying it.
  TV_ASSIGN_OR_RETURN(std::string frame, base::EncodeJson(worst));
  TV_ASSIGN_OR_RETURN(std::string plan, base::EncodeJson(record.Plan));
  TV_ASSIGN_OR_RETURN(std::string empty_plan, base::EncodeJson(JournalPlan{}));
  return frame.size() - empty_plan.size() + plan.size();
}

// Writes data as the new file name of the control root: complete and flushed under a temporary
// name, then renamed without replacing, so that a crash leaves the whole file or none.
base::Error CreateWhole(const privatefs::Root& control, const std::string& name,
                        std::string_view data) {
  TV_ASSIGN_OR_RETURN_ERR(privatefs::TempFile tmp, control.CreateTemp(".", kBeginTempPattern));
  base::Error err = tmp.File.Write(data);
  if (!err) err = tmp.File.Sync();
  base::Error close_err = tmp.File.Close();
  if (!err) err = close_err;
  if (!err) err = control.InstallNoReplace(tmp.Rel, name);
  if (err) {
    (void)control.RemoveRegular(tmp.Rel);
    return err;
  }
  return {};
}

}  // namespace

base::Result<Journal> BeginJournal(const privatefs::Root& control, std::string_view kind,
                                   std::string_view transaction_id,
                                   std::string_view audit_transaction_id, bool native_paths,
                                   std::vector<JournalEntry> entries) {
  if (control.Path().empty()) return std::unexpected(ErrControlRootRequired);
  JournalRecord record;
  record.Version = 1;
  record.Plan.Kind = kind;
  record.Plan.TransactionID = transaction_id;
  record.Plan.AuditTransactionID = audit_transaction_id;
  record.Plan.NativePaths = native_paths;
  record.Plan.Entries = std::move(entries);
  record.Phase = kJournalPrepared;
  record.RecordSequence = 1;
  TV_TRY(ValidateJournalPlan(record.Plan));
  TV_ASSIGN_OR_RETURN(size_t largest, LargestEncodedSize(record));
  if (largest > kMaxJournalBytes) return std::unexpected(ErrJournalExceedsLimit);
  TV_ASSIGN_OR_RETURN(record.Checksum, JournalChecksum(record));
  TV_ASSIGN_OR_RETURN(std::string data, base::EncodeJson(record));

  std::string name = JournalFileName(kind, transaction_id);
  TV_TRY(CreateWhole(control, name, data));
  if (base::Error err = control.SyncDir(".")) {
    (void)control.RemoveRegular(name);
    return std::unexpected(err);
  }
  Journal j;
  j.control_ = control;
  j.rel_ = std::move(name);
  j.record_ = std::move(record);
  return j;
}

base::Error Journal::Persist(JournalRecord next) {
  if (Closed()) return ErrClosedJournal;
  next.RecordSequence = record_.RecordSequence + 1;
  TV_ASSIGN_OR_RETURN_ERR(next.Checksum, JournalChecksum(next));
  TV_ASSIGN_OR_RETURN_ERR(std::string data, base::EncodeJson(next));
  TV_TRY_ERR(control_.WriteFile(rel_, data, kJournalFilePolicy));
  TV_TRY_ERR(control_.SyncDir("."));
  record_ = std::move(next);
  return {};
}

base::Error Journal::MarkApplied(size_t index) {
  if (record_.Phase != kJournalPrepared && record_.Phase != kJournalApplying) {
    return ErrInvalidApplyTransition;
  }
  if (index >= record_.Plan.Entries.size() || record_.Plan.Entries[index].Applied) {
    return ErrInvalidEntryTransition;
  }
  JournalRecord next = record_;
  next.Plan.Entries[index].Applied = true;
  next.Phase = kJournalApplying;
  return Persist(std::move(next));
}

base::Error Journal::MarkStateCommitted() {
  if (record_.Phase != kJournalApplying) return ErrInvalidStateCommitTransition;
  for (const JournalEntry& e : record_.Plan.Entries) {
    if (!e.Applied) return ErrUnappliedEntry;
  }
  JournalRecord next = record_;
  next.Phase = kJournalStateCommitted;
  return Persist(std::move(next));
}

base::Error Journal::MarkAuditCommitted() {
  if (record_.Phase != kJournalStateCommitted || record_.Plan.AuditTransactionID.empty()) {
    return ErrInvalidAuditCommitTransition;
  }
  JournalRecord next = record_;
  next.Phase = kJournalAuditCommitted;
  return Persist(std::move(next));
}

base::Error Journal::CloseAndRemove() {
  if (Closed()) return {};
  if (!record_.Plan.AuditTransactionID.empty()) {
    if (record_.Phase != kJournalAuditCommitted) return ErrAuditNotCommitted;
  } else if (record_.Phase != kJournalStateCommitted && record_.Phase != kJournalAuditCommitted) {
    return ErrStateNotCommitted;
  }
  TV_TRY_ERR(control_.RemoveRegular(rel_));
  base::Error sync_err = control_.SyncDir(".");
  // Only this journal's reference goes: the control root belongs to the caller.
  control_ = privatefs::Root();
  return sync_err;
}

}  // namespace torvelin::journal
