#pragma once
// The journal of a roster renewal in flight: security-transition.journal.json in the scope's
// folder, written before the renewal touches anything else and removed last. It names the roster
// being replaced, holds the signed next roster and the scope's next security-epoch.json record,
// and carries a checksum. The file name is shared with the other trust coordinators of the scope
// (the existing-account genesis installer and the device transition installer); each tells its own
// journal by its keys and checksum domain and leaves the others alone.
//
// The file is one compact JSON object, keys in this order: "version" (1), "previousRosterHash"
// (32 numbers, not all zero), "nextRoster" (the signed roster in the journal form of
// internal/identity/journal_json_internal.h: "Manifest", "SignerKeyIDs", "Signatures", ...),
// "nextEpoch" (the security-epoch.json record with its own keys) and "checksum" (32 numbers: the
// SHA-256 of "torvelin/roster-renewal-journal/v1", one zero byte and the JSON with the checksum
// set to 32 zeros). <, > and & in texts are escaped as \u003c, \u003e and \u0026; there is no
// white space and no trailing newline. A journal is accepted only in exactly those bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/identity/records.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::trust::rosterenewal {

// The named errors of a renewal pass, compared by identity through any wrapping.
inline const base::Error ErrInvalidSchedulerPolicy =
    base::NewError("roster renewal: invalid scheduler policy");
inline const base::Error ErrRosterExpired =
    base::NewError("roster renewal: roster expired; cloud sync remains paused");
inline const base::Error ErrCredentialRenewalUnavailable =
    base::NewError("roster renewal: credential renewal authority unavailable");
inline const base::Error ErrUnresolvedDurableRenewal =
    base::NewError("roster renewal: unresolved durable renewal");

inline constexpr size_t kMaxJournalBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxEpochFileBytes = 64 * 1024;

struct RenewalJournal {
  uint16_t Version = 0;
  identity::RosterHash PreviousRosterHash{};
  identity::RosterManifestV1 NextRoster;
  securityepoch::SecurityEpochState NextEpoch;
  identity::Bytes32 Checksum{};

  static constexpr auto Fields() {
    using base::Field;
    using R = RenewalJournal;
    return std::tuple{Field("version", &R::Version),
                      Field("previousRosterHash", &R::PreviousRosterHash),
                      Field("nextRoster", &R::NextRoster), Field("nextEpoch", &R::NextEpoch),
                      Field("checksum", &R::Checksum)};
  }
  friend bool operator==(const RenewalJournal&, const RenewalJournal&) = default;
};

// The journal's file bytes, its checksum computed here. ErrUnresolvedDurableRenewal for another
// version or an all-zero previous hash; "security: resource limit exceeded" past kMaxJournalBytes.
base::Result<std::string> EncodeRenewalJournal(RenewalJournal journal);

// A file's bytes read as a renewal journal: one object decoded strictly (unknown keys refused),
// version 1, its checksum right and the bytes exactly its writer's; any refusal is
// ErrUnresolvedDurableRenewal.
base::Result<RenewalJournal> DecodeRenewalJournal(std::string_view data);

// The journal's text in the log: "renewal " and the previous roster hash in 64 lower-case hex
// digits, never the roster.
std::string JournalLabel(const RenewalJournal& journal);

// security-epoch.json read for a renewal: decoded strictly, version 1 and every value a renewal
// carries over set; else "security: metadata mismatch".
base::Result<securityepoch::SecurityEpochState> DecodeEpochRecord(std::string_view data);

}  // namespace torvelin::remote::trust::rosterenewal
