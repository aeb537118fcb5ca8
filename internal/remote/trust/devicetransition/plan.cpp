/*
 * Computes the hashes that hold a transition plan together and checks a plan against the device's
 * roster chain. VerifyPlan looks up the previous roster, checks the signatures through
 * VerifyPlanAuthorization, then the next roster, the rotation statement and the key manifest.
 * After that it recomputes the staged package hash, the barrier ID and the rescan obligation ID in
 * this order, because each is an input of the next.
 */
#include "internal/remote/trust/devicetransition/plan.h"

#include "internal/base/paths.h"
#include "internal/crypto/secret.h"
#include "internal/identity/roster.h"
#include "internal/keyrotation/rotation.h"

namespace torvelin::remote::trust::devicetransition {

namespace {

using identity::VerifiedRoster;
using keyrotation::RotationDigest;

bool Zero(const Bytes32& b) { return crypto::IsAllZero(b); }

base::Error Conflict() { return ErrDurableStateConflict; }

// A plan's epoch record is well formed for roster and key version.
bool EpochMatches(const SecurityEpochRecordV1& e, const VerifiedRoster& roster,
                  uint64_t key_version) {
  const auto& m = roster.Manifest.Manifest;
  // The coordinator generation, barrier ID and tree head digest need only be non-zero here;
  // VerifyPlan goes on to compare the two generations and to recompute the following barrier ID.
  return e.Version == 1 && e.ScopeType == identity::kScopeNamespace &&
         e.RosterHash == roster.Hash && e.AccessGeneration == m.AccessGeneration &&
         e.AccessSetHash == m.AccessSetHash && e.KeyMode == securityepoch::kKeyModeNamespaceKeyV1 &&
         e.KeyVersion == key_version && e.CoordinatorGeneration != 0 && !Zero(e.BarrierID) &&
         !Zero(e.TreeHeadDigest);
}

}  // namespace

base::Result<std::vector<uint8_t>> PlanSignaturePreimage(const PlanV1& plan) {
  // Works on a copy without signer IDs, signatures and checksum, since a signature cannot cover
  // itself. Signing and checking must clear the same fields, or the bytes differ.
  PlanV1 body = plan;
  body.SignerKeyIDs.reset();
  body.Signatures.reset();
  body.Checksum = Bytes32{};
  return keyrotation::SignedBytes(kDomainPlanSignature, body);
}

base::Result<Bytes32> StagedPackageHash(const PlanV1& plan) {
  // The epoch records stay out of this hash: the next one holds the barrier ID, which is itself
  // derived from this hash.
  return RotationDigest(kDomainStagedPackage, plan.NamespaceID, plan.PreviousRosterHash,
                        plan.NextRoster, plan.Statement, plan.KeyManifest, plan.AuthorizedAtUnix);
}

base::Result<Bytes32> BarrierID(const SecurityBarrierPreimageV1& p) {
  // The maximum is ruled out before the addition, so it cannot wrap to 0. From access generation 7
  // only 8 is accepted; 7 and 9 are refused.
  if (p.ScopeID.empty() || Zero(p.PreviousBarrierID) || p.CurrentAccessGeneration == 0 ||
      Zero(p.CurrentAccessSetHash) || p.CurrentAccessGeneration == UINT64_MAX ||
      p.NextAccessGeneration != p.CurrentAccessGeneration + 1 || Zero(p.NextAccessSetHash) ||
      p.NextKeyMode != securityepoch::kKeyModeNamespaceKeyV1 || p.NextKeyVersion == 0 ||
      Zero(p.NextKeyManifestHash) || Zero(p.StagedPackageHash)) {
    return std::unexpected(ErrDurableStateConflict);
  }
  return RotationDigest(kDomainSecurityBarrier, p);
}

base::Result<Bytes32> RescanObligationID(const Bytes32& next_roster_hash,
                                         const Bytes32& manifest_hash, const Bytes32& barrier_id) {
  return RotationDigest(kDomainRescanObligation, next_roster_hash, manifest_hash, barrier_id);
}

base::Error VerifyPlanAuthorization(const VerifiedRoster& previous, const PlanV1& plan) {
  const auto signers = identity::Items(plan.SignerKeyIDs);
  const auto signatures = identity::Items(plan.Signatures);
  // Signers are judged by the previous roster, so the next roster cannot vouch for its own
  // arrival.
  if (!keyrotation::AuthoritySignerCountValid(previous, signers.size(), signatures.size())) {
    return Conflict();
  }
  TV_ASSIGN_OR_RETURN_ERR(const std::vector<uint8_t> message, PlanSignaturePreimage(plan));
  // The signers are checked as of the time the plan was authorised, not the time of this call.
  if (keyrotation::CheckAuthoritySignatures(previous, signers, signatures, message,
                                            plan.AuthorizedAtUnix) !=
      keyrotation::SignerFault::kNone) {
    return Conflict();
  }
  return {};
}

base::Result<VerifiedPlan> VerifyPlan(base::Clock& clock, identity::ChainStore& chain,
                                      const PlanV1& plan) {
  const auto conflict = [] { return std::unexpected(ErrDurableStateConflict); };
  // Encoding is run only for its checks: the bytes are dropped, and an error goes back to the
  // caller unchanged.
  if (const auto encoded = EncodePlan(plan); !encoded) return std::unexpected(encoded.error());
  TV_ASSIGN_OR_RETURN(VerifiedRoster previous, chain.VerifiedByHash(plan.PreviousRosterHash));
  TV_TRY(VerifyPlanAuthorization(previous, plan));
  auto next = identity::VerifyTransition(clock, previous, previous.Authority, plan.NextRoster);
  if (!next) return conflict();
  // The rotation statement is judged at the plan's own time, so installing later does not change
  // the result; the clock goes only to the roster transition.
  const base::Time at = base::Time::Unix(plan.AuthorizedAtUnix, 0);
  if (keyrotation::VerifyRotationStatement(at, previous, *next, plan.Statement) ||
      keyrotation::VerifyNamespaceKeyManifest(*next, plan.Statement, plan.KeyManifest)) {
    return conflict();
  }

  const SecurityEpochRecordV1& current = plan.CurrentSecurityEpoch;
  const SecurityEpochRecordV1& following = plan.SecurityEpoch;
  const keyrotation::RotationStatementUnsignedV1& s = plan.Statement.Statement;
  // The next roster and both epoch records must name the plan's namespace, so that parts of
  // different scopes cannot be combined.
  if (plan.NamespaceID != next->Manifest.Manifest.ScopeID || plan.NamespaceID != current.ScopeID ||
      plan.NamespaceID != following.ScopeID) {
    return conflict();
  }
  // The key versions come from the rotation statement, and the coordinator generation must rise by
  // exactly one, as from 4 to 5. The maximum is refused before the addition could wrap.
  if (!EpochMatches(current, previous, s.PreviousVersion) ||
      !EpochMatches(following, *next, s.NewVersion) ||
      current.CoordinatorGeneration == UINT64_MAX ||
      following.CoordinatorGeneration != current.CoordinatorGeneration + 1) {
    return conflict();
  }
  const auto staged = StagedPackageHash(plan);
  if (!staged || *staged != plan.StagedPackageHash) return conflict();
  TV_ASSIGN_OR_RETURN(const Bytes32 manifest_hash, keyrotation::ManifestHash(plan.KeyManifest));
  // The previous barrier ID comes from the current epoch, so each barrier ID depends on the one
  // before it.
  const SecurityBarrierPreimageV1 preimage{.ScopeID = plan.NamespaceID,
                                           .PreviousBarrierID = current.BarrierID,
                                           .CurrentAccessGeneration = current.AccessGeneration,
                                           .CurrentAccessSetHash = current.AccessSetHash,
                                           .NextAccessGeneration = following.AccessGeneration,
                                           .NextAccessSetHash = following.AccessSetHash,
                                           .NextKeyMode = following.KeyMode,
                                           .NextKeyVersion = following.KeyVersion,
                                           .NextKeyManifestHash = manifest_hash,
                                           .StagedPackageHash = plan.StagedPackageHash};
  const auto barrier = BarrierID(preimage);
  if (!barrier || *barrier != following.BarrierID) return conflict();
  const auto rescan = RescanObligationID(next->Hash, manifest_hash, *barrier);
  // Uses the barrier ID just recomputed, so the obligation is tied to this roster, key manifest
  // and barrier together.
  if (!rescan || *rescan != plan.RescanObligationID) return conflict();
  // Both rosters are handed back so that the caller can go on with the ones verified here.
  return VerifiedPlan{.Previous = std::move(previous), .Next = std::move(*next)};
}

// Accepts only an absolute path already in its cleaned form: /a/b passes, while a/b and /a/../b
// are refused.
bool ValidRoot(std::string_view path) {
  return !path.empty() && path.front() == '/' && base::filepath::Clean(path) == path;
}

}  // namespace torvelin::remote::trust::devicetransition
