#pragma once
// The sanitize journal and the small operations on a transaction directory that the forward
// sanitize path and the recovery share.
//
// transaction.json is one line of compact JSON, keys in the record's order, `<` `>` `&` escaped,
// no final line break; its checksum is the hex SHA-256 of "torvelin/native-sanitize-journal/v1",
// one zero byte and the record's JSON with checksum "". A journal holds at most 64 KiB.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/nativebackup/manifest.h"
#include "internal/privatefs/root.h"

namespace torvelin::nativebackup {

inline constexpr std::string_view kSanitizeTransactionPrefix = ".torvelin-native-sanitize-";
inline constexpr std::string_view kSanitizeJournalName = "transaction.json";
inline constexpr std::string_view kSanitizeRebuiltName = "rebuilt";
inline constexpr std::string_view kSanitizeOriginalName = "original";
inline constexpr std::string_view kSanitizeJournalTempPrefix = ".torvelin-write-";
inline constexpr std::string_view kSanitizeJournalDomain = "torvelin/native-sanitize-journal/v1";
inline constexpr std::int64_t kMaxSanitizeJournalBytes = 65536;
inline constexpr std::size_t kMaxSanitizeSnapshotIDBytes = 240;

inline constexpr std::string_view kPhaseBuilding = "building";
inline constexpr std::string_view kPhasePrepared = "prepared";
inline constexpr std::string_view kPhaseOriginalMoved = "original-moved";
inline constexpr std::string_view kPhaseReplacementInstalled = "replacement-installed";
inline constexpr std::string_view kPhaseCommitted = "committed";
inline constexpr std::string_view kPhaseRolledBack = "rolled-back";

inline constexpr std::string_view kOutcomeRecovered = "recovered";
inline constexpr std::string_view kOutcomeFinalized = "finalized";
inline constexpr std::string_view kOutcomePending = "pending";

inline const base::Error ErrInvalidSanitizeJournal =
    base::NewError("nativebackup: invalid sanitize journal");
inline const base::Error ErrInvalidSanitizeTransactionName =
    base::NewError("nativebackup: invalid sanitize transaction name");
inline const base::Error ErrSanitizeJournalLimit =
    base::NewError("nativebackup: sanitize journal exceeds limit");
inline const base::Error ErrTrailingSanitizeJournalData =
    base::NewError("nativebackup: trailing sanitize journal data");
inline const base::Error ErrUnsupportedSanitizeJournal =
    base::NewError("nativebackup: unsupported sanitize journal");
inline const base::Error ErrSanitizeJournalChecksum =
    base::NewError("nativebackup: sanitize journal checksum mismatch");
inline const base::Error ErrSanitizeTargetNotSnapshot =
    base::NewError("nativebackup: sanitize target is not a native snapshot");
inline const base::Error ErrSanitizePathNotRealDirectory =
    base::NewError("nativebackup: sanitize transaction path is not a real directory");

struct SanitizeJournalRecord {
  int Version = 0;
  std::string Token;
  std::string SnapshotID;
  std::string Phase;
  base::Time CreatedAt;
  std::int64_t OriginalModTimeUnixNano = 0;
  std::string Checksum;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{
        Field("version", &SanitizeJournalRecord::Version),
        Field("token", &SanitizeJournalRecord::Token),
        Field("snapshotId", &SanitizeJournalRecord::SnapshotID),
        Field("phase", &SanitizeJournalRecord::Phase),
        Field("createdAt", &SanitizeJournalRecord::CreatedAt),
        Field("originalModTimeUnixNano", &SanitizeJournalRecord::OriginalModTimeUnixNano),
        Field("checksum", &SanitizeJournalRecord::Checksum)};
  }
};

// The forward path's fault-injection seams; unset members use the root's rename and the
// ordinary recursive removal (links removed, never followed).
struct SanitizeOps {
  std::function<base::Error(const privatefs::Root&, std::string_view, std::string_view)> Rename;
  std::function<base::Error(const std::string&)> RemoveTree;
};

bool ValidSanitizeToken(std::string_view token);
bool ValidSanitizeTransactionName(std::string_view name);
base::Result<std::string> NewSanitizeToken();
[[nodiscard]] base::Error ValidateSanitizeSnapshotID(std::string_view id);
base::Result<std::string> SanitizeJournalChecksum(const SanitizeJournalRecord& record);

// The journal bytes of the transaction named name (its token checked against the record's),
// decoded and checked as the reader does; the reader's file handling aside.
base::Result<SanitizeJournalRecord> ParseSanitizeJournal(std::string_view name,
                                                         std::string_view data);
base::Result<SanitizeJournalRecord> ReadSanitizeJournal(const privatefs::Root& root,
                                                        std::string_view name);
// Sets record.Checksum and replaces the journal atomically.
[[nodiscard]] base::Error WriteSanitizeJournal(const privatefs::Root& root, std::string_view name,
                                               SanitizeJournalRecord& record);

// Whether child of dir (relative to root) exists as a real directory; anything else of that
// name is ErrSanitizePathNotRealDirectory.
base::Result<bool> RealChildDirectoryExists(const privatefs::Root& root, std::string_view dir,
                                            std::string_view child);
[[nodiscard]] base::Error RenameSanitizePath(const privatefs::Root& root, std::string_view from,
                                             std::string_view to, const SanitizeOps* ops);
// Removes a transaction directory that never got its journal, when it holds nothing but small
// journal temporaries; false (no error) when it holds anything else.
base::Result<bool> RemoveJournalLessSanitizeTransaction(const privatefs::Root& root,
                                                        std::string_view name);
[[nodiscard]] base::Error RemoveSanitizeTransaction(const privatefs::Root& root,
                                                    const std::string& root_path,
                                                    std::string_view name, const SanitizeOps* ops);
// One transaction to its end; the outcome is kOutcomeRecovered, kOutcomeFinalized or
// kOutcomePending. key_path empty: the default location; key null: loaded from key_path.
base::Result<std::string> RecoverSanitizeTransaction(
    const base::Context& ctx, const privatefs::Root& root, const std::string& root_path,
    std::string_view name, const std::string& key_path, const ManifestKey* key, bool finalize,
    const SanitizeOps* ops);

}  // namespace torvelin::nativebackup
