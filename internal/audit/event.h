#pragma once
// One record of the security audit log and the closed vocabulary it is written in: 20 event
// codes, five outcomes and four field kinds. Every event is checked, its fields sorted and its
// JSON line bounded before anything is written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"

namespace torvelin::audit {

// ---- Vocabulary ---------------------------------------------------------------------------------

inline constexpr char kCodeDeviceIdentityCreated[] = "device.identity_created";
inline constexpr char kCodeDevicePairingApproved[] = "device.pairing_approved";
inline constexpr char kCodeDevicePairingRejected[] = "device.pairing_rejected";
inline constexpr char kCodeDeviceRevoked[] = "device.revoked";
inline constexpr char kCodeRosterAccepted[] = "security.roster_accepted";
inline constexpr char kCodeRosterRejected[] = "security.roster_rejected";
inline constexpr char kCodeRosterEquivocation[] = "security.roster_equivocation";
inline constexpr char kCodeNamespaceKeyRotated[] = "namespace.key_rotated";
inline constexpr char kCodeRemoteEventQuarantined[] = "remote.event_quarantined";
inline constexpr char kCodeBundleUnsignedAcknowledged[] = "bundle.unsigned_acknowledged";
inline constexpr char kCodeBundleRestoreCompleted[] = "bundle.restore_completed";
inline constexpr char kCodeBackupCreated[] = "backup.created";
inline constexpr char kCodeProjectRevoked[] = "project.revoked";
inline constexpr char kCodeAuditUnavailable[] = "security.audit_unavailable";
inline constexpr char kCodeNativeRestoreCompleted[] = "native.restore_completed";
inline constexpr char kCodePermissionsRepaired[] = "security.permissions_repaired";
inline constexpr char kCodeNativeRestoreLegacyAcknowledged[] = "native.restore_legacy_acknowledged";
inline constexpr char kCodeProjectCredentialsSanitized[] = "project.credentials_sanitized";
inline constexpr char kCodeReleaseInputVerified[] = "release.input_verified";
inline constexpr char kCodeProjectRegistryV3Migrated[] = "project.registry_v3_migrated";

inline constexpr char kOutcomePending[] = "pending";
inline constexpr char kOutcomeSuccess[] = "success";
inline constexpr char kOutcomeDenied[] = "denied";
inline constexpr char kOutcomeFailed[] = "failed";
inline constexpr char kOutcomeRolledBack[] = "rolled-back";

inline constexpr char kFieldKindID[] = "id";                   // text of the identifier pattern
inline constexpr char kFieldKindCount[] = "count";             // the value is in Number
inline constexpr char kFieldKindReason[] = "reason";           // non-empty free text
inline constexpr char kFieldKindHashPrefix[] = "hash_prefix";  // 32 characters

bool IsEventCode(std::string_view code);
bool IsOutcome(std::string_view outcome);
// The outcomes that end a transaction: success, failed, rolled-back.
bool IsTerminalOutcome(std::string_view outcome);

// The longest JSON line of one event, in bytes (without the line feed).
inline constexpr size_t kMaxRecordBytes = 16384;

// ---- Records ------------------------------------------------------------------------------------

struct Field {
  std::string Name;  // ^[a-z][a-z0-9_]{0,63}$, unique within an event
  std::string Kind;  // one of the four field kinds
  std::string Text;
  std::uint64_t Number = 0;

  static constexpr auto Fields() {
    return std::tuple{base::Field("name", &Field::Name), base::Field("kind", &Field::Kind),
                      base::Field("text", &Field::Text, base::kOmitEmpty),
                      base::Field("number", &Field::Number, base::kOmitEmpty)};
  }
  friend bool operator==(const Field&, const Field&) = default;
};

struct Event {
  std::string Code;
  // Stored in UTC. Left zero: the current time (Record) or the transaction's time
  // (BeginTransaction).
  base::Time OccurredAt;
  std::string Outcome;
  std::string TransactionID;  // canonical UUIDv7 when set
  // The JSON member "fields" (named apart from the field table Fields()).
  std::vector<Field> FieldList;

  static constexpr auto Fields() {
    return std::tuple{base::Field("code", &Event::Code),
                      base::Field("occurredAt", &Event::OccurredAt),
                      base::Field("outcome", &Event::Outcome),
                      base::Field("transactionId", &Event::TransactionID, base::kOmitEmpty),
                      base::Field("fields", &Event::FieldList, base::kOmitEmpty)};
  }
};

// ---- Field builders -----------------------------------------------------------------------------

// An "id" field, after checking the name and the value; else ErrUnsafeIDField.
base::Result<Field> SafeID(std::string_view name, std::string_view value);
// A "count" field; checked when the event is written.
Field Count(std::string_view name, std::uint64_t number);
// A "hash_prefix" field: the first 16 bytes of digest in lower-case hex.
Field HashPrefix(std::string_view name, const base::Sha256Digest& digest);
// A "reason" field is built as a plain record: Field{name, FieldKindReason, text}.

// ---- Normalisation ------------------------------------------------------------------------------

struct NormalizedEvent {
  std::string Line;  // compact JSON, without line feed
  Event Normalized;  // UTC time, fields sorted by name
};

// Checks the event, fills a zero time with now, converts the time to UTC, sorts the fields by
// name and encodes the line (at most kMaxRecordBytes). The first failure found is returned.
base::Result<NormalizedEvent> NormalizeEvent(Event event, const base::Time& now);

// The instant of a UUIDv7's time stamp (its first 48 bits, Unix milliseconds), in UTC; the Unix
// epoch when the text does not start with 12 hex digits (dashes ignored).
base::Time TransactionTime(std::string_view transaction_id);

// ---- Errors -------------------------------------------------------------------------------------

inline const base::Error ErrUnsupportedCodeOrOutcome =
    base::NewError("audit: unsupported event code or outcome");
inline const base::Error ErrInvalidTransactionID = base::NewError("audit: invalid transaction id");
inline const base::Error ErrInvalidOrDuplicateField =
    base::NewError("audit: invalid or duplicate field");
inline const base::Error ErrInvalidID = base::NewError("audit: invalid id");
inline const base::Error ErrEmptyReason = base::NewError("audit: empty reason");
inline const base::Error ErrInvalidHashPrefix = base::NewError("audit: invalid hash prefix");
inline const base::Error ErrInvalidFieldKind = base::NewError("audit: invalid field kind");
inline const base::Error ErrRecordExceedsLimit = base::NewError("audit: record exceeds limit");
inline const base::Error ErrUnsafeIDField = base::NewError("audit: unsafe id field");

}  // namespace torvelin::audit
