/*
 * Wraps a plan blob in the relay's signed object and checks such an object when it comes back. The
 * metadata repeats facts that the plan states itself, namely namespace, next roster epoch and
 * previous roster hash. Validation first judges the metadata and the blob's hash alone, then
 * decodes the blob and compares the two, so the error tells which half failed.
 */
#include "internal/remote/trust/devicetransition/plan_object.h"

#include <limits>

#include "internal/base/hash.h"
#include "internal/crypto/secret.h"

namespace torvelin::remote::trust::devicetransition {

namespace proto = plugin::proto;

proto::RemoteOpaqueSignedObject TransitionPlanObject(std::span<const uint8_t> blob,
                                                     const PlanV1& plan) {
  proto::RemoteOpaqueSignedObject o;
  o.ScopeType = std::string(identity::kScopeNamespace);
  o.ScopeID = plan.NamespaceID;
  o.Kind = std::string(proto::kSignedObjectDeviceTransitionPlan);
  o.Sequence = plan.NextRoster.Manifest.Epoch;
  o.PreviousHash = plan.PreviousRosterHash;
  o.Hash = base::Sha256Sum(blob);
  o.Blob = std::vector<uint8_t>(blob.begin(), blob.end());
  return o;
}

base::Result<PlanV1> ValidateTransitionPlanObject(std::string_view namespace_id,
                                                  uint64_t from_exclusive,
                                                  const proto::RemoteOpaqueSignedObject& o) {
  const std::vector<uint8_t> none;
  const std::vector<uint8_t>& blob = o.Blob ? *o.Blob : none;
  // The test for the largest value comes before the addition, since from_exclusive + 1 would wrap
  // to 0 there and a sequence of 0 would match.
  if (o.ScopeType != identity::kScopeNamespace || o.ScopeID != namespace_id ||
      o.Kind != proto::kSignedObjectDeviceTransitionPlan ||
      from_exclusive == std::numeric_limits<uint64_t>::max() || o.Sequence != from_exclusive + 1 ||
      crypto::IsAllZero(o.PreviousHash) || o.Hash != base::Sha256Sum(blob) ||
      (o.ProofBlob && !o.ProofBlob->empty())) {
    return std::unexpected(ErrInvalidRemotePlanMetadata);
  }
  // A decoding failure of whatever kind, size included, is reported as a binding mismatch.
  auto plan = DecodePlan(blob);
  if (!plan || plan->NamespaceID != namespace_id || plan->NextRoster.Manifest.Epoch != o.Sequence ||
      plan->PreviousRosterHash != o.PreviousHash) {
    return std::unexpected(ErrRemotePlanBindingMismatch);
  }
  return std::move(*plan);
}

}  // namespace torvelin::remote::trust::devicetransition
