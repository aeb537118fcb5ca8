#pragma once
// Freshness renewal of a roster: the next roster of the same scope with nothing changed but its
// epoch, its link to the current roster and its validity window, signed by a threshold of the
// scope's authorities. A round of renewal is four pure steps:
//   PrepareFreshnessRenewal           the proposal (the next unsigned roster) at a given time;
//   FreshnessEndorsementRoundDigest   the name of the round, a function of the current roster
//                                     alone, so that every authority renewing it names one round;
//   SignFreshnessRenewal              this device's endorsement of a proposal (a roster signature,
//                                     so that endorsements become the signed roster's signatures);
//   FinalizeFreshnessRenewal          the signed next roster from a threshold of endorsements,
//                                     verified as a roster transition.
// Device credentials are carried unchanged: a credential that does not cover the new window
// stops the renewal ("identity: credential renewal required before roster renewal") until it is
// renewed itself. RenewCredentialsAsSoleAuthority does that for a scope whose only authority is
// this device: it re-issues the credentials that fall due with the same keys and key epoch.
//
// A roster that has lapsed (its NotAfterUnix passed) may still be renewed: the authorities that
// sign must hold credentials active at the renewal time, exactly as any roster transition needs.
// Without this a scope whose only authority was offline for a day could never sync again.
//
// Every function reads only its arguments (the time is one) and writes nothing; on failure no
// partial result leaves it. Times are whole Unix seconds.

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/identity/codec.h"
#include "internal/identity/records.h"

namespace torvelin::identity {

inline const base::Error ErrCredentialRenewalRequired =
    base::NewError("identity: credential renewal required before roster renewal");
inline const base::Error ErrActiveRosterAuthorityUnavailable =
    base::NewError("identity: active roster authority unavailable");

inline constexpr std::string_view kDomainFreshnessEndorsementRound =
    "torvelin/roster-freshness-endorsement-round/v1";

// Whether proposal is a freshness renewal of current: same scope, authority, access set, minimum
// envelope version and byte-identical devices, the next epoch linked to current's hash, issued
// after current and ending later than current, within a day of its issue, with every credential
// covering the new window. ErrInvalidFreshnessRenewal or ErrCredentialRenewalRequired otherwise
// (an encoding failure of current's devices as it is).
[[nodiscard]] base::Error ValidateFreshnessProposal(const VerifiedRoster& current,
                                                    const RosterManifestUnsignedV1& proposal);

// The proposal of a renewal at now: valid for a day from now, or until the earliest credential
// ends. ErrInvalidFreshnessRenewal for a zero now, a now not after current's issue time, the
// largest epoch or a current hash that does not recompute; ErrCredentialRenewalRequired when a
// credential is not active at now or the window cannot be extended.
base::Result<RosterManifestUnsignedV1> PrepareFreshnessRenewal(const VerifiedRoster& current,
                                                               base::Time now);

// The round digest of current's renewal (ErrInvalidFreshnessRenewal for a zero or wrong hash).
base::Result<Bytes32> FreshnessEndorsementRoundDigest(const VerifiedRoster& current);

// This device's endorsement of proposal with its 64-byte Ed25519 private key (seed, then public
// key). ErrActiveRosterAuthorityUnavailable unless signing_key_id names an authority of current
// with a credential in current active at the proposal's issue time, and the key is whole and that
// authority's.
base::Result<RosterFreshnessEndorsementV1> SignFreshnessRenewal(
    std::span<const uint8_t> signing_private, const VerifiedRoster& current,
    const RosterManifestUnsignedV1& proposal, const DeviceKeyID& signing_key_id);

struct FinalizedRenewal {
  RosterManifestV1 Signed;
  VerifiedRoster Verified;
};

// The signed renewal from endorsements in any order: at least the threshold and at most the
// number of authorities, each by a distinct authority active for the proposal whose signature
// verifies ("security: invalid signature" otherwise). The same endorsements in any order give the
// same roster, its signers ascending. clock bounds the issue time as every roster check does.
base::Result<FinalizedRenewal> FinalizeFreshnessRenewal(
    base::Clock& clock, const std::vector<RosterFreshnessEndorsementV1>& endorsements,
    const VerifiedRoster& current, const RosterManifestUnsignedV1& proposal);

// Credential renewal by the scope's sole authority (one authority, threshold 1) with that
// authority's 64-byte private key: every credential of current that ends within window of now
// is issued again with its keys, key epoch and proofs, valid from now for a year, under the
// current authority state; the next roster (epoch + 1, issued now, valid for a day or until the
// earliest credential ends) carries them and is signed by the same key. The result is verified
// as a roster transition from current. ErrActiveRosterAuthorityUnavailable when the scope has
// other authorities or the key is not its active authority's; ErrInvalidFreshnessRenewal when
// nothing is due or current's hash does not recompute.
base::Result<FinalizedRenewal> RenewCredentialsAsSoleAuthority(
    base::Clock& clock, std::span<const uint8_t> signing_private, const DeviceKeyID& signing_key_id,
    const VerifiedRoster& current, base::Time now, base::Duration window);

}  // namespace torvelin::identity
