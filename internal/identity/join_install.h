#pragma once
// The two durable halves of a join (join.h), each on its own device:
//   - on the approving authority, CommitJoinApproval appends the roster that adds the candidate
//     to the account chain and moves the account's security epoch one generation with it (the
//     new roster hash, access generation and access set; the barrier and tree head stay), inside
//     one security-epoch transition, and returns what the candidate needs: the whole chain file
//     and the epoch record, as JoinedAccount;
//   - on the candidate, InstallJoinedAccount checks that package and makes it this device's
//     account state: chain.cbor, security-epoch.json and the coordinator record at the
//     account's generation (Coordinator::Adopt). It never replaces an account state the device
//     already holds, so a device with a chain of its own (a genesis) never takes a second one.
// The candidate trusts the chain's recovery root as the approver pinned it; what it checks is
// that the chain verifies from its anchor, that the account is the one its plug-in is paired
// with and that the head roster lists this device with its own keys.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/identity/records.h"
#include "internal/keys/device_identity.h"
#include "internal/securityepoch/coordinator.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::identity {

// The account state an approval hands to the candidate: chain.cbor's bytes and the account
// scope's security-epoch record, as the approver holds them after the commit.
struct JoinedAccount {
  uint16_t Version = 1;
  std::vector<uint8_t> Chain;
  securityepoch::SecurityEpochState SecurityEpoch;

  static constexpr auto Fields() {
    using base::Field;
    using R = JoinedAccount;
    return std::tuple{Field("version", &R::Version), Field("chain", &R::Chain),
                      Field("securityEpoch", &R::SecurityEpoch)};
  }
};

// Its transport form (JSON) and back; a package of another version or that does not decode is
// ErrInvalidJoin.
base::Result<std::vector<uint8_t>> EncodeJoinedAccount(const JoinedAccount& joined);
base::Result<JoinedAccount> DecodeJoinedAccount(std::span<const uint8_t> data);

// The join request's transport form (its canonical CBOR) and back (ErrInvalidJoin when it does
// not decode).
base::Result<std::vector<uint8_t>> EncodeJoinRequest(const DeviceCertificateUnsignedV1& request);
base::Result<DeviceCertificateUnsignedV1> DecodeJoinRequest(std::span<const uint8_t> data);

// What the user compares on both devices: the first 8 bytes of the request's signing key ID as
// four groups of four hexadecimal digits ("1a2b-3c4d-5e6f-7a8b").
std::string JoinComparisonCode(const DeviceCertificateUnsignedV1& request);

struct JoinCommitInput {
  std::string IdentityRoot;  // absolute: the state directory's "identity" folder
  securityepoch::Coordinator* Coordinator = nullptr;  // its root is IdentityRoot
  const keys::DeviceIdentity* Approver = nullptr;
  std::string ApproverDeviceID;
  DeviceCertificateUnsignedV1 Request;
  std::function<base::Time()> Now;  // empty: the system clock
};

// Errors: ErrInvalidJoin (no chain on this device, an epoch record that is not the head's, and
// ApproveJoin's refusals), those of the chain store, the coordinator and the file layer. A
// request whose device the head roster already lists with the same keys is answered with the
// current state and changes nothing (a repeated approval).
base::Result<JoinedAccount> CommitJoinApproval(const base::Context& ctx,
                                               const JoinCommitInput& input);

struct AccountRosterFollowInput {
  std::string IdentityRoot;
  securityepoch::Coordinator* Coordinator = nullptr;
  // The roster an authority of the account signed next after this device's head, as the relay
  // published it; nullopt: only the head is looked at.
  std::optional<RosterManifestV1> Next;
  // Instead of Next: the atomic step (an authority transition with its roster, e.g. a recovery)
  // that follows the head; the chain store verifies it as the head's atomic transition.
  std::optional<AtomicAuthorityRosterTransitionV1> NextAtomic;
  base::Clock* Clock = nullptr;  // null: the real clock
};

// A device of the account follows the roster steps its authorities make (a join, a renewal):
// Next (or NextAtomic) is appended on top of the head (the chain store verifies it as the head's
// transition) and the account's security epoch moves one generation with it, as on the
// authority. The appended
// roster; nullopt when this device holds no account chain or Next is the head already. Errors:
// those of the verifier (a roster that is not the head's next), ErrInvalidJoin for an epoch
// record that is not the head's, and those of the coordinator and the file layer.
base::Result<std::optional<VerifiedRoster>> FollowAccountRoster(
    const base::Context& ctx, const AccountRosterFollowInput& input);

// The epoch of this device's account roster head (and its scope ID into *scope_id); nullopt
// without an account chain.
base::Result<std::optional<uint64_t>> AccountRosterEpoch(const std::string& identity_root,
                                                         std::string* scope_id);

struct JoinInstallInput {
  std::string IdentityRoot;
  securityepoch::Coordinator* Coordinator = nullptr;
  const keys::DeviceIdentity* Identity = nullptr;  // this device's key pairs
  std::string DeviceID;                            // as the plug-in names this device
  std::string AccountID;                           // as the plug-in names the account
  JoinedAccount Joined;
  base::Clock* Clock = nullptr;  // null: the real clock
};

// Installs the joined account. Refusals (ErrInvalidJoin with a reason): a chain that does not
// verify, of another account, whose head does not list this device with its keys, an epoch
// record that is not the head's; ErrChainAlreadyInitialized when this device holds another
// account state (the same state again is success). The verified head on success.
base::Result<VerifiedRoster> InstallJoinedAccount(const base::Context& ctx,
                                                  const JoinInstallInput& input);

}  // namespace torvelin::identity
