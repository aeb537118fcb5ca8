// The journal record: identities, plan rules, checksum and strict reading.

#include <set>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/uuid.h"
#include "internal/journal/journal.h"
#include "internal/journal/journal_internal.h"
#include "internal/safepath/safepath.h"

namespace torvelin::journal {
namespace internal {

// Validates, digests and reads journal records. ReadJournal is the path in from disk: it loads the
// file under a size limit, decodes it strictly and passes the record to ValidateJournalRecord,
// which checks version, phase, plan and lastly the checksum. JournalChecksum works on a fresh
// encoding of the record rather than on the file's bytes, so a change to how a record is encoded
// also changes its checksum. HashRegular produces the content digests that recovery compares with
// the ones stored in the plan.
bool IsJournalName(std::string_view s) {
  // The empty test has to come first because s[0] is read after it. "native-restore" passes and
  // "Native" fails on its first letter. A slash is refused below, so a kind stays a single
  // component inside a journal's file name.
  if (s.empty() || s.size() > 64 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s.substr(1)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Result<Digested> HashRegular(const privatefs::Root& root, std::string_view rel) {
  // The root's access mode picks the open call, so callers hash the same way in either sort of
  // root.
  auto opened = root.Access() == privatefs::kDirIntegrity ? root.OpenReadRegularIntegrity(rel)
                                                          : root.OpenReadRegular(rel);
  if (!opened) {
    // Absence is a result here, not an error: callers look at Present to tell a missing file from
    // one that could not be read.
    if (base::Is(opened.error(), base::ErrNotExist)) return Digested{};
    return std::unexpected(opened.error());
  }
  base::Sha256 sha;
  char buf[64 * 1024];
  for (;;) {
    auto n = opened->Read(std::span<char>(buf, sizeof buf));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    sha.Update(std::string_view(buf, *n));
  }
  TV_TRY(opened->Close());
  return Digested{true, sha.Finish()};
}

}  // namespace internal

namespace {

constexpr std::string_view kChecksumDomain = "torvelin/privatefs-journal/v1";

bool IsZero(const base::Sha256Digest& d) {
  for (uint8_t b : d) {
    if (b != 0) return false;
  }
  return true;
}

// A path in the cleaned form of a root: not empty, not absolute, unchanged by cleaning, and every
// component valid under the store-name or native-name rules.
bool ValidPlanPath(std::string_view path, bool native) {
  if (path.empty() || path.front() == '/' || base::filepath::Clean(path) != path) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // For "d/b.txt" the first pass takes "d" and moves start to 2; the second finds no slash,
    // takes "b.txt" to the end and returns true.
    std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    base::Error err =
        native ? safepath::ValidateNativeComponent(piece) : safepath::ValidateStoreComponent(piece);
    if (err) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool IsPhase(std::string_view p) {
  return p == kJournalPrepared || p == kJournalApplying || p == kJournalStateCommitted ||
         p == kJournalAuditCommitted;
}

}  // namespace

std::string JournalFileName(std::string_view kind, std::string_view transaction_id) {
  std::string name = ".journal-";
  name += kind;
  name += '-';
  name += transaction_id;
  name += ".json";
  return name;
}

base::Result<base::Sha256Digest> JournalChecksum(const JournalRecord& record) {
  JournalRecord zeroed = record;
  // The checksum is a field of the record it covers, so it is cleared in a copy first; the result
  // is then the same whether or not the field was already filled in.
  zeroed.Checksum = {};
  TV_ASSIGN_OR_RETURN(std::string json, base::EncodeJson(zeroed));
  base::Sha256 sha;
  sha.Update(kChecksumDomain);
  // The zero byte separates the domain from the JSON. The length must be given, since a view made
  // from the bare literal would stop at the zero and be empty.
  sha.Update(std::string_view("\0", 1));
  sha.Update(json);
  return sha.Finish();
}

base::Error ValidateJournalPlan(const JournalPlan& plan) {
  if (!internal::IsJournalName(plan.Kind) || !base::IsCanonicalUUIDv7(plan.TransactionID)) {
    return ErrInvalidIdentity;
  }
  if (!plan.AuditTransactionID.empty() && !base::IsCanonicalUUIDv7(plan.AuditTransactionID)) {
    return ErrInvalidAuditIdentity;
  }
  if (plan.Entries.empty() || plan.Entries.size() > kMaxJournalEntries) {
    return ErrInvalidEntryCount;
  }
  // Paths of different roots never collide, so the key is (root identifier, path).
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const JournalEntry& e : plan.Entries) {
    const bool is_file = e.ObjectKind == kObjectFile;
    if (!internal::IsJournalName(e.RootID) || (!is_file && e.ObjectKind != kObjectDirectory)) {
      return ErrInvalidEntryType;
    }
    if (e.Operation != kOperationInstall && e.Operation != kOperationReplace &&
        e.Operation != kOperationCreateDir) {
      return ErrInvalidOperation;
    }
    if (!ValidPlanPath(e.FinalRel, plan.NativePaths)) return ErrUnsafeFinal;
    for (const std::string* p : {&e.FinalRel, &e.TempRel, &e.RollbackRel}) {
      if (p->empty()) continue;
      // With "a.txt", "a.tmp" and "a.old" under root "data", three keys are added; a later entry
      // using "a.tmp" under "data" fails, while the same path under another root is accepted. The
      // final path has already passed the path check above, so for it a failure here means a
      // duplicate.
      if (!ValidPlanPath(*p, plan.NativePaths) || !seen.emplace(e.RootID, *p).second) {
        return ErrUnsafeOrDuplicatePath;
      }
    }
    if (is_file) {
      // Recovery recognises installed content by its digest, so a file entry without a final
      // digest could not be rolled back or verified.
      if (e.Operation == kOperationCreateDir || e.TempRel.empty() ||
          IsZero(e.ExpectedFinalSHA256)) {
        return ErrInvalidFileEntry;
      }
      const bool has_rollback_path = !e.RollbackRel.empty();
      const bool has_rollback_digest = !IsZero(e.ExpectedRollbackSHA256);
      // All three must agree: an original that existed needs both a place to be moved to and a
      // digest, and one that did not exist has neither. RollbackFile chooses its branch by
      // FinalExisted and relies on this.
      if (e.FinalExisted != has_rollback_path || e.FinalExisted != has_rollback_digest) {
        return ErrInconsistentRollbackEntry;
      }
    } else if (e.Operation != kOperationCreateDir || !e.TempRel.empty() || !e.RollbackRel.empty() ||
               !IsZero(e.ExpectedFinalSHA256) || !IsZero(e.ExpectedRollbackSHA256)) {
      return ErrInvalidDirectoryEntry;
    }
  }
  return {};
}

base::Error ValidateJournalRecord(const JournalRecord& record) {
  if (record.Version != 1 || record.RecordSequence == 0) return ErrUnsupportedRecord;
  if (!IsPhase(record.Phase)) return ErrInvalidPhase;
  TV_TRY_ERR(ValidateJournalPlan(record.Plan));
  // This runs over the decoded record, after the plan checks, so a malformed plan is reported as
  // such and not as a checksum mismatch.
  TV_ASSIGN_OR_RETURN_ERR(base::Sha256Digest sum, JournalChecksum(record));
  if (!base::ConstantTimeEqual(sum, record.Checksum)) return ErrChecksumMismatch;
  return {};
}

base::Result<JournalRecord> ReadJournal(const privatefs::Root& control, std::string_view rel) {
  TV_ASSIGN_OR_RETURN(platform::File f, control.OpenReadRegular(rel));
  TV_ASSIGN_OR_RETURN(std::string data, platform::ReadLimited(f, kMaxJournalBytes));
  TV_TRY(f.Close());
  if (data.size() > kMaxJournalBytes) return std::unexpected(ErrJournalExceedsLimit);

  base::JsonReadOptions options = base::JsonReadOptions::Strict();
  options.AllowTrailingData = true;  // told apart below, with its own error
  JournalRecord record;
  TV_TRY(base::DecodeJson(data, &record, options));
  // The decoder stops after the first value, so a good record followed by "{}" gets this far; the
  // whole text is then not one JSON value and is refused here.
  if (!base::ValidJson(data)) return std::unexpected(ErrTrailingData);
  TV_TRY(ValidateJournalRecord(record));
  return record;
}

}  // namespace torvelin::journal
