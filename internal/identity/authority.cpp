/*
 * Verifies in a fixed order: plain field checks, then signatures, then the hashes that make the
 * new authority state. A trust anchor gives the state of epoch 1, and a transition turns a state
 * handed in by the caller into the next one. State hashes form a chain, since genesis digests the
 * anchor hash and a transition digests the previous state hash, so the caller must pass the
 * returned state into the next call.
 */
#include "internal/identity/authority.h"

#include "internal/base/hash.h"
#include "internal/identity/checks_internal.h"
#include "internal/identity/codec.h"

namespace torvelin::identity {

namespace {

// The wrap key ID must be the SHA-256 of the wrap public key, so it cannot name another key. The
// salt is not looked at here: an all-zero one passes, covered by the signature alone.
bool AnchorStructureValid(const AccountTrustAnchorUnsignedV1& a) {
  return a.Version == 1 && a.AuthorityEpoch == 1 &&
         a.RecoveryKDFProfileID == kRecoveryKDFProfileID &&
         ValidText(a.ServiceOrigin, kMaxServiceOriginBytes) &&
         ValidText(a.AccountID, kMaxAccountIDBytes) &&
         ValidText(a.PersonalScopeID, kMaxPersonalScopeIDBytes) &&
         Nonzero32(a.RecoveryRootPublicKey) && Nonzero32(a.RecoveryWrapPublicKey) &&
         a.RecoveryWrapKeyID == base::Sha256Sum(a.RecoveryWrapPublicKey) &&
         AuthoritiesValid(a.Authorities, a.AuthorityThreshold);
}

// Ties the transition to one predecessor by account, anchor hash, state hash and epoch. From epoch
// 1 the new epoch 2 passes and 3 does not.
bool TransitionBindingValid(base::Clock& clock, const VerifiedAuthorityState& previous,
                            const AuthorityTransitionUnsignedV1& t) {
  return t.Version == 1 && t.AccountID == previous.Anchor.Anchor.AccountID &&
         t.TrustAnchorHash == previous.AnchorHash && t.PreviousStateHash == previous.StateHash &&
         t.PreviousAuthorityEpoch == previous.AuthorityEpoch &&
         NextCounter(previous.AuthorityEpoch, t.NewAuthorityEpoch) &&
         AuthoritiesValid(t.NewAuthorities, t.NewThreshold) && FutureSane(clock, t.IssuedAtUnix) &&
         Nonzero32(t.Nonce);
}

}  // namespace

base::Result<VerifiedAuthorityState> VerifyTrustAnchor(std::span<const uint8_t> expected_root,
                                                       const AccountTrustAnchorV1& anchor) {
  const AccountTrustAnchorUnsignedV1& body = anchor.Anchor;
  if (!AnchorStructureValid(body)) return std::unexpected(Untrusted("invalid trust anchor"));
  // The length goes first because expected_root is a span of any size: 31 bytes are a mismatch.
  if (expected_root.size() != body.RecoveryRootPublicKey.size() ||
      !base::ConstantTimeEqual(expected_root, body.RecoveryRootPublicKey)) {
    return std::unexpected(Untrusted("recovery root mismatch"));
  }
  // The key comes from the anchor itself, which proves something only because it was just matched
  // to expected_root.
  TV_TRY(VerifySig(body.RecoveryRootPublicKey, kDomainTrustAnchor, body, anchor.RecoverySignature));
  TV_ASSIGN_OR_RETURN(const TrustAnchorHash anchor_hash, Digest(kDomainTrustAnchorHash, anchor));
  TV_ASSIGN_OR_RETURN(const Bytes32 state_hash,
                      Digest(kDomainAuthorityStateGenesis, anchor_hash, body.AuthorityEpoch,
                             body.Authorities, body.AuthorityThreshold));
  return VerifiedAuthorityState{.Anchor = anchor,
                                .AnchorHash = anchor_hash,
                                .StateHash = state_hash,
                                .AuthorityEpoch = 1,
                                .Authorities = MapAuthorities(body.Authorities),
                                .Threshold = body.AuthorityThreshold};
}

base::Result<VerifiedAuthorityState> VerifyAuthorityTransition(
    base::Clock& clock, const VerifiedAuthorityState& previous,
    const AuthorityTransitionV1& transition) {
  const AuthorityTransitionUnsignedV1& body = transition.Transition;
  if (!TransitionBindingValid(clock, previous, body)) {
    return std::unexpected(Untrusted("invalid authority transition"));
  }
  if (body.AuthorizationMode == kAuthorizationRecovery) {
    const Bytes32& root = previous.Anchor.Anchor.RecoveryRootPublicKey;
    const auto signers = Items(transition.SignerKeyIDs);
    const auto signatures = Items(transition.Signatures);
    // The counts are tested before signers[0] is read, and a second entry is refused even beside a
    // good first one.
    if (signers.size() != 1 || signatures.size() != 1 || signers[0] != base::Sha256Sum(root)) {
      return std::unexpected(securewire::ErrInvalidSignature);
    }
    TV_TRY(VerifySig(root, kDomainAuthorityRecovery, body, signatures[0]));
  } else if (body.AuthorizationMode == kAuthorizationOperational) {
    // Threshold and keys are those of previous, so a device that only the new set names cannot
    // help to authorise its own entry.
    TV_TRY(VerifyThreshold(transition.SignerKeyIDs, transition.Signatures, previous.Threshold,
                           previous.Authorities, kDomainAuthorityTransition, body));
  } else {
    return std::unexpected(Untrusted("invalid authorization mode"));
  }
  // The hash takes in the signer lists, so one body signed by different devices leads to different
  // states.
  TV_ASSIGN_OR_RETURN(const Bytes32 transition_hash, AuthorityTransitionHash(transition));
  TV_ASSIGN_OR_RETURN(const Bytes32 state_hash,
                      Digest(kDomainAuthorityStateNext, previous.StateHash, transition_hash,
                             body.NewAuthorityEpoch, body.NewAuthorities, body.NewThreshold));
  return VerifiedAuthorityState{.Anchor = previous.Anchor,
                                .AnchorHash = previous.AnchorHash,
                                .StateHash = state_hash,
                                .AuthorityEpoch = body.NewAuthorityEpoch,
                                .Authorities = MapAuthorities(body.NewAuthorities),
                                .Threshold = body.NewThreshold};
}

}  // namespace torvelin::identity
