#pragma once
// The genesis of an existing account's trust on this device. A device paired with an account
// that exists at the relay, but for which it holds no trust chain, becomes the root of that
// account's trust from the 24-word recovery phrase: BuildExistingAccountGenesis makes, in memory
// only, the trust anchor signed by the recovery root key with this device as the single
// authority (threshold 1), this device's credential issued in recovery mode and signed by itself
// as that authority, the first account roster (epoch 1), its verified form (through the ordinary
// verifiers) and the account scope's genesis security epoch. Nothing is written here; the
// installer (genesis_installer.h) makes the result durable.
//
// The function keeps no state and is deterministic apart from its random source and clock: the
// same inputs, random bytes and time give the same bytes (Ed25519 signatures are deterministic).

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/identity/records.h"
#include "internal/keys/device_identity.h"
#include "internal/platform/file.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::identity {

// Every refusal of the input, the device identity, the clock and a random draw (an all-zero draw
// wraps it: "<text>: zero <label>").
inline const base::Error ErrInvalidExistingAccountGenesisInput =
    base::NewError("identity: invalid existing-account genesis input");
// The causes of a random source that ends early: "EOF" when nothing was read, "unexpected EOF"
// when part of the buffer was.
inline const base::Error ErrRandomEOF = base::NewError("EOF");
inline const base::Error ErrRandomUnexpectedEOF = base::NewError("unexpected EOF");

struct ExistingAccountGenesisInput {
  std::string ServiceOrigin;  // 1 to 512 bytes of valid text
  std::string AccountID;      // 1 to 256 bytes each
  std::string UserID;
  std::string DeviceID;
  bool Confirmed = false;  // the operator typed the exact confirmation
  // The phrase as typed, in the caller's buffer: overwritten with zeros when the call returns,
  // on every way out.
  std::span<uint8_t> RecoveryPhrase;
  keys::DeviceIdentity Identity;       // this device's key pairs
  platform::Reader* Random = nullptr;  // null: the system's cryptographic random source
  std::function<base::Time()> Now;     // empty: the system clock
};

// The records the installer writes into chain.cbor.
struct ExistingAccountGenesisChainInputs {
  AccountTrustAnchorV1 Anchor;
  std::vector<uint8_t> ExpectedRecoveryRoot;  // the recovery root public key (32 bytes)
  RosterManifestV1 Roster;

  static constexpr auto Fields() {
    using base::Field;
    using R = ExistingAccountGenesisChainInputs;
    return std::tuple{Field("anchor", &R::Anchor),
                      Field("expectedRecoveryRoot", &R::ExpectedRecoveryRoot),
                      Field("roster", &R::Roster)};
  }
  friend bool operator==(const ExistingAccountGenesisChainInputs&,
                         const ExistingAccountGenesisChainInputs&) = default;
};

// The account scope's genesis security-epoch record (security-epoch.json).
using GenesisSecurityEpochV1 = securityepoch::SecurityEpochState;

struct ExistingAccountGenesisResult {
  ExistingAccountGenesisChainInputs Chain;
  VerifiedRoster Verified;  // the first roster as VerifyGenesis accepted it
  GenesisSecurityEpochV1 SecurityEpoch;
};

// Builds the genesis. Errors: ErrInvalidExistingAccountGenesisInput (unconfirmed or invalid texts,
// an inconsistent device identity, a clock at or before 1970 or too near the end of time, an
// all-zero random draw), "identity: generate <label>: <cause>" for a random source that fails or
// ends early, and the errors of the key derivation, the verifiers and the CBOR encoder unchanged.
// The phrase, the recovery secrets, expanded private keys and signature scratch are wiped on
// every way out.
base::Result<ExistingAccountGenesisResult> BuildExistingAccountGenesis(
    ExistingAccountGenesisInput input);

}  // namespace torvelin::identity
