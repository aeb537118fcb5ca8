#pragma once
// Installing a validated bundle, all or nothing across a crash, and finishing what a crashed
// installation left behind.
//
// ValidatedBundle::Commit (declared in bundle_open.h) prepares every file next to its destination
// as ".restore-prepared-<24 hex>" and checks its digest (a file of the store root is the staged
// member itself, moved there from the bundle's work folder in the store's staging folder; a file
// of a separate secrets root is copied), makes them durable with one flush per file system,
// begins an audit transaction, writes a restore journal ".restore-journal-<32 hex>.json" in the
// store root, installs the prepared files one by one without ever replacing an existing file,
// flushes each destination folder once, marks the journal committed, completes the audit
// transaction, marks the journal audit-committed and removes it. The journal is written at those
// phases only: an install that never reached it is told by its missing temporary file. A
// rollback inside Commit moves the files it takes out back to the work folder, so that the next
// Commit of the same bundle finds them again. RecoverRestoreJournals reads every journal left in the store root: before the
// committed mark it removes the files the restore installed (roll back), after it only temporary
// leftovers (roll forward); an open audit transaction is completed with the matching outcome.
//
// Why this journal is not internal/journal's: that one replaces existing files (keeping rollback
// copies under digests), while a restore only adds files and never replaces one; and the restore
// journal's file (".restore-journal-<32 hex>.json" and its record) is already on disk in stores
// that a crashed restore left behind, so recovery must keep reading exactly that format.

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/audit/recorder.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/tcf/bundle/bundle_open.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

// The largest restore journal, written or read. One entry of a typical store takes 300 to 400
// bytes, so a bundle of MaxEntries (100000) members fits with room for long root paths; a commit
// whose journal would be larger is refused before anything is installed, so every journal a
// commit writes can be read back by the recovery.
inline constexpr std::int64_t kMaxRestoreJournalBytes = std::int64_t{64} << 20;

// One prepared file of a restore. temp and final are relative to root (a cleaned absolute path:
// the store root or the secrets root).
struct RestoreJournalEntry {
  std::string Root;
  std::string Temp;
  std::string Final;
  std::array<std::uint8_t, 32> Digest{};  // SHA-256 of the content
  bool Installed = false;

  static constexpr auto Fields() {
    using base::Field;
    using E = RestoreJournalEntry;
    return std::tuple{Field("root", &E::Root), Field("temp", &E::Temp), Field("final", &E::Final),
                      Field("digest", &E::Digest), Field("installed", &E::Installed)};
  }
};

struct RestoreJournal {
  std::uint16_t Version = 1;
  bool Committed = false;       // every file installed: the restore counts as done
  bool AuditCommitted = false;  // the audit transaction completed as success
  std::string AuditTransactionID;
  std::vector<RestoreJournalEntry> Entries;  // install order

  static constexpr auto Fields() {
    using base::Field;
    using J = RestoreJournal;
    return std::tuple{Field("version", &J::Version), Field("committed", &J::Committed),
                      Field("auditCommitted", &J::AuditCommitted),
                      Field("auditTransactionId", &J::AuditTransactionID, base::kOmitEmpty),
                      Field("entries", &J::Entries)};
  }
};

// Finishes or rolls back every restore journal in the store root; see the file comment. A journal
// that cannot be read ("tcf: invalid restore recovery journal") or that names a root other than
// the store root and secrets_root ("tcf: restore journal root mismatch: ...") stays in place and
// fails every call until its cause is removed.
[[nodiscard]] base::Error RecoverRestoreJournals(Store& store, const std::string& secrets_root,
                                                 audit::Recorder* recorder);

// 32 lower-case hex digits from 16 random bytes. Aborts the process when the random source fails.
std::string RandomBundleID();

// Opens bundle for this store and secrets_root ("" : secrets/ members go below the store root),
// verifies it refusing artifacts that already exist, and commits it. The bundle is closed in
// every case; a failure of that close is not reported.
[[nodiscard]] base::Error RestoreWithOptions(Store& store, platform::Reader& bundle,
                                             const std::string& secrets_root,
                                             const RestoreOptions& opts);
// What a restore of bundle would add and what would collide; writes nothing.
base::Result<DryRunResult> RestoreDryRunWithOptions(Store& store, platform::Reader& bundle,
                                                    const std::string& secrets_root,
                                                    const RestoreOptions& opts);
// Refuse every input with securewire::ErrUnsignedInput: a restore needs RestoreOptions.
[[nodiscard]] base::Error Restore(Store& store, platform::Reader& bundle,
                                  const std::string& secrets_root);
base::Result<DryRunResult> RestoreDryRun(Store& store, platform::Reader& bundle);

}  // namespace torvelin::tcf
