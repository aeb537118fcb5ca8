#pragma once
// The secret store's audit log: one JSON line per audited store operation in
// <parent of root>/logs/secrets-audit.jsonl, shared by every process that opens a store on the
// root. Every step runs under a process-wide mutex and the lock file ".secrets-audit.lock". The
// live log is rotated into a gzip archive "secrets-audit-<stamp>-<sha256>.jsonl.gz" (stamp: the
// live log's modification time, UTC, nine fraction digits; digest: of the uncompressed bytes) when
// it reaches kAuditRotateBytes, and archives are pruned kAuditArchiveMaxAge after their newest
// record. A rotation interrupted after placing its archive is healed by MaintainAuditLog, which
// removes archives whose content is still the start of the live log.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"

namespace torvelin::secrets {

inline constexpr std::int64_t kAuditRotateBytes = 8388608;                 // 8 MiB
inline constexpr std::int64_t kAuditArchiveMaxAge = 2592000;               // seconds (30 days)
inline constexpr size_t kAuditPruneScanLimit = 4096;                       // entries of the folder
inline constexpr std::int64_t kAuditLegacyCleanupMaxLiveBytes = 67108864;  // 64 MiB
inline constexpr size_t kAuditLegacyCleanupMaxEntries = 16384;

inline constexpr std::string_view kAuditLiveName = "secrets-audit.jsonl";
inline constexpr std::string_view kAuditLockName = ".secrets-audit.lock";

// One record. The value of an entry is never part of it.
struct SecretAuditEntry {
  std::string At;  // RFC 3339 UTC with up to nine fraction digits
  std::string Op;
  std::string Scope;
  std::string Ref;
  std::string Result;  // "ok" or "error"

  static constexpr auto Fields() {
    using base::Field;
    using E = SecretAuditEntry;
    return std::tuple{Field("at", &E::At), Field("op", &E::Op), Field("scope", &E::Scope),
                      Field("ref", &E::Ref), Field("result", &E::Result)};
  }
};

inline const base::Error ErrUnsafeAuditLiveFile = base::NewError("secrets: unsafe audit live file");
inline const base::Error ErrAuditChangedDuringRotation =
    base::NewError("secrets: audit log changed during rotation");
inline const base::Error ErrAuditChangedBeforeCommit =
    base::NewError("secrets: audit log changed before rotation commit");
inline const base::Error ErrAuditChangedBeforeTruncate =
    base::NewError("secrets: audit log changed before rotation truncate");
inline const base::Error ErrAuditArchiveNotRegular =
    base::NewError("archive is not a regular file");
inline const base::Error ErrAuditArchiveMismatch =
    base::NewError("archive content does not match live audit log");
inline const base::Error ErrAuditCleanupEntryLimit =
    base::NewError("secrets: legacy audit prefix cleanup exceeds bounded entry limit");
inline const base::Error ErrAuditLiveChangedDuringCleanup =
    base::NewError("secrets: audit live file changed during legacy prefix cleanup");
inline const base::Error ErrAuditArchiveChangedDuringCleanup =
    base::NewError("secrets: audit archive changed during legacy prefix cleanup");
inline const base::Error ErrAuditArchiveTooShort =
    base::NewError("secrets: audit archive is too short");

// The log folder of a store root: its parent joined with "logs".
std::string AuditDir(const std::string& root);

// Appends one record (result "ok" when ok) at time now, pruning and rotating first. The error
// says why the record was not written; a failed rotation alone does not stop the append.
[[nodiscard]] base::Error AppendAuditRecord(const std::string& root, std::string_view op,
                                            std::string_view scope, std::string_view ref, bool ok,
                                            base::Time now);

// The maintenance run at time now: redundant-archive cleanup, pruning, rotation of a full log.
[[nodiscard]] base::Error MaintainAuditLogAt(const std::string& root, base::Time now);

// Rotates the live log of the log folder dir whatever its size (an empty log stays as it is), under
// the locks. For tests and tools; appends and maintenance rotate on their own.
[[nodiscard]] base::Error RotateAuditLog(const std::string& dir);

}  // namespace torvelin::secrets
