#pragma once
// A device joins an account whose trust chain already exists by pairing. Two steps, on two
// devices, in memory only:
//   - the candidate (the joining device) makes a join request: the body of its own credential
//     with its keys, a fresh join nonce and its possession proof (its signing key over the
//     possession record), nothing of the account's authority in it;
//   - an authority of the account approves it: it names itself as the approver and signs the
//     pairing approval over the candidate's possession and the current roster's hash, issues the
//     credential under the current authority state, and signs the next account roster that adds
//     it. The result passes the ordinary roster verifier (VerifyTransition) before it is returned.
// The candidate's proof covers only its own key material, the mode, the nonce and the context, so
// what the approver fills in (validity, issuer state, approver) leaves it valid.

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/identity/records.h"
#include "internal/keys/device_identity.h"

namespace torvelin::identity {

// Every refusal of a request or an approval, with a reason: "identity: invalid join: <reason>".
inline const base::Error ErrInvalidJoin = base::NewError("identity: invalid join");

struct JoinRequestInput {
  std::string AccountID;  // 1 to 256 bytes each
  std::string UserID;
  std::string DeviceID;
  const keys::DeviceIdentity* Identity = nullptr;  // the candidate's key pairs
};

// The candidate's credential body: mode "pairing", key epoch 1, envelope versions 2 and 3, a
// random join nonce, a zero enrollment context and the possession proof. Errors: ErrInvalidJoin
// for invalid texts or an inconsistent identity, the random source's and the signer's failures.
base::Result<DeviceCertificateUnsignedV1> BuildJoinRequest(const JoinRequestInput& input);

struct JoinApprovalInput {
  const VerifiedRoster* Current = nullptr;         // the account roster this device trusts now
  const keys::DeviceIdentity* Approver = nullptr;  // this device's key pairs
  std::string ApproverDeviceID;
  DeviceCertificateUnsignedV1 Request;  // as the candidate made it
  std::function<base::Time()> Now;      // empty: the system clock
};

struct JoinApproval {
  RosterManifestV1 Roster;  // the next account roster, with the candidate
  VerifiedRoster Verified;  // as VerifyTransition accepted it
};

// The approval. Refusals (ErrInvalidJoin with a reason): a request of another account, of another
// mode or key epoch, with a device ID or keys the current roster already lists; an approver that
// is not an authority with a credential of its keys in the current roster; an authority threshold
// above one (the approver alone cannot sign). The credential is valid a year from now and the
// roster a day; the verifier's errors come back unchanged.
base::Result<JoinApproval> ApproveJoin(const JoinApprovalInput& input);

}  // namespace torvelin::identity
