#pragma once
// The authority set of an account: the devices whose signing keys may sign rosters and
// credentials, with a threshold. Its history is a chain of authority states; the first comes from
// the account's trust anchor, each later one from an authority transition. These functions verify
// one link each and compute the resulting state, whose StateHash the rosters, credentials and
// later transitions must name. They keep nothing; the clock is read for the bound on issue times.

#include <cstdint>
#include <span>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/identity/records.h"

namespace torvelin::identity {

// The genesis authority state of anchor, which must carry expected_root (the recovery root the
// device knows without the relay: derived from the recovery phrase, or pinned in its chain) and be
// signed by it. Refusals wrap "security: untrusted roster" ("invalid trust anchor", "recovery root
// mismatch"); a bad signature is "security: invalid signature" itself.
base::Result<VerifiedAuthorityState> VerifyTrustAnchor(std::span<const uint8_t> expected_root,
                                                       const AccountTrustAnchorV1& anchor);

// The authority state that transition makes of previous, authorised by the recovery root key
// ("recovery") or by a threshold of the previous authorities ("operational"). Refusals wrap
// "security: untrusted roster" ("invalid authority transition", "invalid authorization mode");
// signature failures are "security: invalid signature" itself. That the signers also held active
// roster credentials, and that the new authorities have lineage, is for the atomic roster step
// (roster.h) to check.
base::Result<VerifiedAuthorityState> VerifyAuthorityTransition(
    base::Clock& clock, const VerifiedAuthorityState& previous,
    const AuthorityTransitionV1& transition);

}  // namespace torvelin::identity
