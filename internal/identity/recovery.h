#pragma once
// A device of an account recovers its membership with the account's recovery phrase, from the
// account's trust chain as the relay publishes it (its trust anchor and its roster line):
//   - the phrase derives the recovery keys under the anchor's own KDF profile and salt, so the
//     device derives the recovery root the account already has; a phrase whose root is not the
//     anchor's is refused before anything is signed;
//   - the chain is verified from the anchor against that root, so the relay cannot hand over
//     another account's chain or a forged step;
//   - the recovery root authorises one atomic step on top of the head: an authority transition
//     in mode "recovery" that makes this device (with its current keys) an authority, threshold
//     one, next to the previous authorities that keep an active credential; the recovery
//     enrollment of this device; and the next roster, in which this device's credential (issued
//     in recovery mode, its key epoch one past the one the roster knew for it) replaces the old
//     one and every other credential is carried over unchanged.
// The step passes the ordinary atomic verifier before it is returned. Nothing is written: the
// step is published to the relay, the account's other devices follow it, and this device installs
// the account state one of them hands over (join_install.h), so that its security epoch is the
// account's.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/identity/chain_store.h"
#include "internal/identity/records.h"
#include "internal/keys/device_identity.h"

namespace torvelin::identity {

// Every refusal of a recovery, with a reason: "identity: invalid recovery: <reason>".
inline const base::Error ErrInvalidRecovery = base::NewError("identity: invalid recovery");
// The relay's roster already lists this device with its current keys: a recovery published
// before (the command repeated); nothing is built.
inline const base::Error ErrAlreadyRecovered =
    base::NewError("identity: the account roster already lists this device's keys");
// The phrase derives a recovery root other than the account's.
inline const base::Error ErrRecoveryPhraseMismatch =
    base::NewError("identity: the recovery phrase is not this account's");

// One step of the account's roster line as the relay holds it: a plain roster (kind
// kObjectRoster) or the atomic record of a step that changed the authority set (kind
// kObjectAtomicAuthorityRosterTransition), in canonical CBOR.
struct RelayChainStep {
  std::string Kind;
  uint64_t Epoch = 0;
  std::vector<uint8_t> Blob;

  static constexpr auto Fields() {
    using base::Field;
    using R = RelayChainStep;
    return std::tuple{Field("kind", &R::Kind), Field("epoch", &R::Epoch), Field("blob", &R::Blob)};
  }
};

// The account's chain as the relay publishes it: the trust anchor's canonical CBOR and the
// roster line from epoch 1 on.
struct RelayAccountChain {
  uint16_t Version = 1;
  std::vector<uint8_t> Anchor;
  std::vector<RelayChainStep> Steps;

  static constexpr auto Fields() {
    using base::Field;
    using R = RelayAccountChain;
    return std::tuple{Field("version", &R::Version), Field("anchor", &R::Anchor),
                      Field("steps", &R::Steps)};
  }
};

// Transport forms (JSON) between the daemon and the command; ErrInvalidRecovery when it does not
// decode or is of another version.
base::Result<std::vector<uint8_t>> EncodeRelayAccountChain(const RelayAccountChain& chain);
base::Result<RelayAccountChain> DecodeRelayAccountChain(std::span<const uint8_t> data);

// The objects of a recovery step the relay does not hold yet, as the chain store would publish
// them (chain_store.h), in publication order.
struct RecoveryPublication {
  uint16_t Version = 1;
  std::vector<PublicationObject> Objects;

  static constexpr auto Fields() {
    using base::Field;
    using R = RecoveryPublication;
    return std::tuple{Field("version", &R::Version), Field("objects", &R::Objects)};
  }
};

base::Result<std::vector<uint8_t>> EncodeRecoveryPublication(const RecoveryPublication& p);
base::Result<RecoveryPublication> DecodeRecoveryPublication(std::span<const uint8_t> data);

struct AccountRecoveryInput {
  std::span<uint8_t> RecoveryPhrase;  // as typed; overwritten with zeros on every way out
  std::string AccountID;              // as the plug-in names them
  std::string UserID;
  std::string DeviceID;
  const keys::DeviceIdentity* Identity = nullptr;  // this device's key pairs
  RelayAccountChain Chain;
  std::function<base::Time()> Now;  // empty: the system clock
};

struct AccountRecovery {
  Bytes32 RecoveryRoot{};   // the recovery root public key, the anchor's
  VerifiedRoster Previous;  // the head the relay published
  AtomicAuthorityRosterTransitionV1 Step;
  VerifiedRoster Verified;  // the step as the atomic verifier accepted it
  RecoveryPublication Publication;
};

// Refusals: ErrInvalidRecovery with a reason (no anchor or steps, a step out of order or of an
// unknown kind, an anchor or chain of another account, a chain that does not verify, a roster that
// lists this device for another user or its keys for another device, a clock out of range);
// ErrRecoveryPhraseMismatch; ErrAlreadyRecovered; the phrase's refusals (mnemonic.h) and those
// of the verifiers unchanged.
base::Result<AccountRecovery> BuildAccountRecovery(AccountRecoveryInput input);

}  // namespace torvelin::identity
