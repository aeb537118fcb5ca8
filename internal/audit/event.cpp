/*
 * Decides which events may enter the audit log and turns an accepted one into the exact line to
 * write. NormalizeEvent is the gate: code and outcome come first, then the time, the transaction
 * identifier and each field, and only then are the fields sorted and the line encoded and
 * measured. SafeID checks its input at once, while Count and HashPrefix accept a name as it is and
 * leave a bad one for NormalizeEvent to refuse. Nothing here keeps state between calls.
 */
#include "internal/audit/event.h"

#include <algorithm>
#include <array>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/uuid.h"

namespace torvelin::audit {
namespace {

// A code constant is refused until it is listed here too. The size must equal the number of
// entries: a larger one would leave empty views at the end, and IsEventCode("") would become true.
constexpr std::array<std::string_view, 20> kCodes = {
    kCodeDeviceIdentityCreated,
    kCodeDevicePairingApproved,
    kCodeDevicePairingRejected,
    kCodeDeviceRevoked,
    kCodeRosterAccepted,
    kCodeRosterRejected,
    kCodeRosterEquivocation,
    kCodeNamespaceKeyRotated,
    kCodeRemoteEventQuarantined,
    kCodeBundleUnsignedAcknowledged,
    kCodeBundleRestoreCompleted,
    kCodeBackupCreated,
    kCodeProjectRevoked,
    kCodeAuditUnavailable,
    kCodeNativeRestoreCompleted,
    kCodePermissionsRepaired,
    kCodeNativeRestoreLegacyAcknowledged,
    kCodeProjectCredentialsSanitized,
    kCodeReleaseInputVerified,
    kCodeProjectRegistryV3Migrated,
};

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsLower(c) || IsDigit(c) || (c >= 'A' && c <= 'Z'); }

// ^[a-z][a-z0-9_]{0,63}$
bool IsFieldName(std::string_view s) {
  if (s.empty() || s.size() > 64 || !IsLower(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return IsLower(c) || IsDigit(c) || c == '_'; });
}

// ^[A-Za-z0-9][A-Za-z0-9._:/@+-]{0,255}$
bool IsIDText(std::string_view s) {
  if (s.empty() || s.size() > 256 || !IsAlnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return IsAlnum(c) || c == '.' || c == '_' || c == ':' || c == '/' || c == '@' || c == '+' ||
           c == '-';
  });
}

// Judges only the kind and its value; NormalizeEvent has already checked the name.
base::Error CheckField(const Field& f) {
  if (f.Kind == kFieldKindID) {
    if (!IsIDText(f.Text)) return ErrInvalidID;
  } else if (f.Kind == kFieldKindCount) {
    // The value is the number; nothing to check.
  } else if (f.Kind == kFieldKindReason) {
    if (f.Text.empty()) return ErrEmptyReason;
  } else if (f.Kind == kFieldKindHashPrefix) {
    // 32 is two hex characters for each of the 16 bytes HashPrefix encodes.
    if (f.Text.size() != 32) return ErrInvalidHashPrefix;
  } else {
    return ErrInvalidFieldKind;
  }
  return {};
}

}  // namespace

bool IsEventCode(std::string_view code) {
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

bool IsOutcome(std::string_view o) {
  return o == kOutcomePending || o == kOutcomeDenied || IsTerminalOutcome(o);
}

bool IsTerminalOutcome(std::string_view o) {
  return o == kOutcomeSuccess || o == kOutcomeFailed || o == kOutcomeRolledBack;
}

base::Result<Field> SafeID(std::string_view name, std::string_view value) {
  if (!IsFieldName(name) || !IsIDText(value)) return std::unexpected(ErrUnsafeIDField);
  return Field{std::string(name), kFieldKindID, std::string(value), 0};
}

Field Count(std::string_view name, std::uint64_t number) {
  return Field{std::string(name), kFieldKindCount, "", number};
}

Field HashPrefix(std::string_view name, const base::Sha256Digest& digest) {
  return Field{std::string(name), kFieldKindHashPrefix,
               base::HexEncode(std::span<const uint8_t>(digest.data(), 16)), 0};
}

base::Result<NormalizedEvent> NormalizeEvent(Event event, const base::Time& now) {
  if (!IsEventCode(event.Code) || !IsOutcome(event.Outcome)) {
    return std::unexpected(ErrUnsupportedCodeOrOutcome);
  }
  // Must come before the UTC conversion, so that a filled-in time is converted as well.
  if (event.OccurredAt.IsZero()) event.OccurredAt = now;
  event.OccurredAt = event.OccurredAt.UTC();
  if (!event.TransactionID.empty() && !base::IsCanonicalUUIDv7(event.TransactionID)) {
    return std::unexpected(ErrInvalidTransactionID);
  }
  // The views point into the names in FieldList, so the set must not be used once the sort below
  // moves those strings.
  std::set<std::string_view> names;
  for (const Field& f : event.FieldList) {
    if (!IsFieldName(f.Name) || !names.insert(f.Name).second) {
      return std::unexpected(ErrInvalidOrDuplicateField);
    }
    TV_TRY(CheckField(f));
  }
  // Names are unique by now, so the order is fully determined and the same fields give the same
  // bytes in whatever order they came. BeginTransaction hashes this line to recognise a repeated
  // call.
  std::sort(event.FieldList.begin(), event.FieldList.end(),
            [](const Field& a, const Field& b) { return a.Name < b.Name; });
  auto line = base::EncodeJson(event);
  // The limit applies to the encoded line, so JSON escapes and member names count towards it.
  if (!line || line->size() > kMaxRecordBytes) return std::unexpected(ErrRecordExceedsLimit);
  return NormalizedEvent{std::move(*line), std::move(event)};
}

base::Time TransactionTime(std::string_view transaction_id) {
  std::uint64_t ms = 0;
  int digits = 0;
  for (char c : transaction_id) {
    // Twelve digits are 48 bits, so ms cannot overflow; whatever follows them is not looked at.
    if (digits == 12) break;
    if (c == '-') continue;
    int v;
    if (IsDigit(c)) {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return base::Time::Unix(0, 0);
    }
    ms = ms * 16 + static_cast<std::uint64_t>(v);
    ++digits;
  }
  if (digits < 12) return base::Time::Unix(0, 0);
  // For 0190a1b2-c3d4 ms is 1720699765716, which gives 1720699765 seconds and 716000000
  // nanoseconds.
  return base::Time::Unix(static_cast<int64_t>(ms / 1000),
                          static_cast<int64_t>(ms % 1000) * 1000000);
}

}  // namespace torvelin::audit
