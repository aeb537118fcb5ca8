#pragma once
// A device transition plan as the relay stores it: a signed object of kind
// "device-transition-plan" in the namespace's scope whose sequence is the epoch of the plan's
// next roster and whose blob is the plan's JSON blob (not CBOR).

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/plugin/proto/remote_identity_messages.h"
#include "internal/remote/trust/devicetransition/plan.h"

namespace torvelin::remote::trust::devicetransition {

inline const base::Error ErrInvalidRemotePlanMetadata =
    base::NewError("device transition: invalid remote plan metadata");
inline const base::Error ErrRemotePlanBindingMismatch =
    base::NewError("device transition: remote plan binding mismatch");

// The relay object of a plan and its blob (EncodePlan of plan).
plugin::proto::RemoteOpaqueSignedObject TransitionPlanObject(std::span<const uint8_t> blob,
                                                             const PlanV1& plan);

// The plan of an object fetched for namespace_id after the roster epoch from_exclusive.
// ErrInvalidRemotePlanMetadata unless the object is a namespace plan object of namespace_id with
// sequence from_exclusive + 1, a non-zero previous hash, the SHA-256 of its blob as its hash and
// no proof; ErrRemotePlanBindingMismatch unless its blob is a plan of that namespace whose next
// roster has that epoch and whose previous roster hash is the object's.
base::Result<PlanV1> ValidateTransitionPlanObject(std::string_view namespace_id,
                                                  uint64_t from_exclusive,
                                                  const plugin::proto::RemoteOpaqueSignedObject& o);

}  // namespace torvelin::remote::trust::devicetransition
