#pragma once
// Whether a roster may follow what a device already trusts. A roster is the signed list of the
// device credentials of one scope (the account's personal scope or a namespace) for a validity
// window of at most a day; senders seal events for the devices it lists and receivers accept only
// senders it lists.
//
// Refusals wrap "security: untrusted roster" or "security: metadata mismatch" with a reason
// ("security: untrusted roster: invalid roster transition"); every signature or threshold failure
// is "security: invalid signature" itself. The first failing check decides the error and nothing
// is partly accepted. The functions keep nothing; the clock is read for the bound on issue times.

#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/identity/records.h"

namespace torvelin::identity {

// The first roster of a chain, signed by the anchor's authority state, with every credential
// issued by that state.
base::Result<VerifiedRoster> VerifyGenesis(base::Clock& clock,
                                           const VerifiedAuthorityState& authority,
                                           const RosterManifestV1& roster);

// A plain next roster (freshness renewal, newly paired devices, key replacements, removals)
// signed by the unchanged authority set; authority is the previous roster's own.
base::Result<VerifiedRoster> VerifyTransition(base::Clock& clock, const VerifiedRoster& previous,
                                              const VerifiedAuthorityState& authority,
                                              const RosterManifestV1& next);

// An authority transition, its recovery enrollments and the next roster (the three parts of one
// AtomicAuthorityRosterTransitionV1), accepted together or not at all.
base::Result<VerifiedRoster> VerifyAtomicAuthorityRosterTransition(
    base::Clock& clock, const VerifiedRoster& previous, const AuthorityTransitionV1& transition,
    const List<RecoveryEnrollmentV1>& enrollments, const RosterManifestV1& next);

// The digest of the scope, the minimum envelope version and the devices with their keys: what a
// roster that only renews validity leaves unchanged.
base::Result<Bytes32> AccessSetHash(const RosterManifestUnsignedV1& body);

}  // namespace torvelin::identity
