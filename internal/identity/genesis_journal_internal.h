#pragma once
// The journal of an existing-account genesis install (security-transition.journal.json in the
// account scope folder) and the exact chain.cbor bytes it stands for, for the installer, its tests
// and the fuzz target of the reader.
//
// The journal is one compact JSON object {"version":1,"chain":{...},"securityEpoch":{...},
// "checksum":[32 numbers]}. Inside "chain" the trust-chain records carry their field names as
// keys ("Anchor", "RecoveryKDFProfileID", "SignerKeyIDs", ...), fixed byte arrays are arrays of
// numbers and ExpectedRecoveryRoot is padded standard base64; "securityEpoch" is the
// security-epoch.json record with its own keys. The checksum is the SHA-256 of
// kGenesisJournalDomain, one zero byte and the journal's JSON with the checksum set to 32 zeros.
// A journal is accepted only when it re-encodes to exactly the bytes read.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/identity/genesis.h"
#include "internal/identity/journal_json_internal.h"
#include "internal/identity/records.h"

namespace torvelin::identity {

inline const base::Error ErrExistingAccountGenesisConflict =
    base::NewError("identity: existing-account genesis conflicts with durable state");

inline constexpr std::string_view kGenesisJournalDomain =
    "torvelin/existing-account-genesis-journal/v1";
inline constexpr size_t kMaxGenesisJournalBytes = 2 * 1024 * 1024;
inline constexpr size_t kMaxGenesisChainBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxGenesisEpochBytes = 64 * 1024;

struct ExistingAccountGenesisJournal {
  uint16_t Version = 0;
  ExistingAccountGenesisChainInputs Chain;
  GenesisSecurityEpochV1 SecurityEpoch;
  Bytes32 Checksum{};

  static constexpr auto Fields() {
    using base::Field;
    using R = ExistingAccountGenesisJournal;
    return std::tuple{Field("version", &R::Version), Field("chain", &R::Chain),
                      Field("securityEpoch", &R::SecurityEpoch), Field("checksum", &R::Checksum)};
  }
};

// The bytes of chain.cbor for the genesis (version 1, the recovery root, the anchor and one step
// holding the roster) and the roster verified from them. Errors: a root that is not 32 bytes
// (ErrExistingAccountGenesisConflict), the chain verifier's, and "security: resource limit
// exceeded" for an encoding failure or more than kMaxGenesisChainBytes.
struct CanonicalGenesisChain {
  std::vector<uint8_t> Bytes;
  VerifiedRoster Roster;
};
base::Result<CanonicalGenesisChain> BuildCanonicalGenesisChain(
    base::Clock& clock, const ExistingAccountGenesisChainInputs& chain);

// The roster verified from a journal that holds exactly one genesis: one authority with threshold
// 1, one device (that authority, with a genesis credential) and one signer, and a security epoch
// of generation 1 that names that roster. Every refusal is ErrExistingAccountGenesisConflict.
base::Result<VerifiedRoster> ValidateGenesisJournal(base::Clock& clock,
                                                    const ExistingAccountGenesisJournal& journal);

// The journal's file bytes: validated, its checksum set. Validation and checksum errors pass
// through; an encoding failure or more than kMaxGenesisJournalBytes is "security: resource limit
// exceeded".
struct EncodedGenesisJournal {
  std::string Bytes;
  VerifiedRoster Roster;
};
base::Result<EncodedGenesisJournal> EncodeGenesisJournal(base::Clock& clock,
                                                         ExistingAccountGenesisJournal journal);

// Reads journal bytes: exactly one JSON value with unknown keys refused (the decoder's error as
// is); trailing bytes, a wrong checksum, a failed validation or bytes other than the journal's
// own encoding are ErrExistingAccountGenesisConflict.
struct DecodedGenesisJournal {
  ExistingAccountGenesisJournal Journal;
  VerifiedRoster Roster;
};
base::Result<DecodedGenesisJournal> DecodeGenesisJournal(base::Clock& clock, std::string_view data);

// Whether data is the roster renewal coordinator's journal of the scope: a JSON object with
// exactly its keys (version, previousRosterHash, nextRoster, nextEpoch, checksum, in that order)
// whose checksum holds under that coordinator's domain. Such a journal is left to its owner.
bool IsRosterRenewalJournal(std::string_view data);

}  // namespace torvelin::identity
