// The check of a device transition plan fetched from the relay (ValidateTransitionPlanObject).
// Input: 8 bytes of the chain's epoch (big-endian), then the object as JSON. No crash; a refusal
// is one of the check's two errors; an accepted object carries exactly the blob of the plan it
// gives, of the namespace asked for and following the epoch.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/remote/trust/devicetransition/plan_object.h"

using namespace torvelin;
using namespace torvelin::remote::trust::devicetransition;

// The namespace of the tests' issuer, which the seeds' plans carry.
constexpr std::string_view kNamespace = "0190a5c4-7d2e-7b3a-9c1d-2e4f6a8b0c1d";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t from = 0;
  for (size_t i = 0; i < 8; ++i) from = from << 8 | data[i];
  plugin::proto::RemoteOpaqueSignedObject object;
  const std::string_view json(reinterpret_cast<const char*>(data) + 8, size - 8);
  if (base::DecodeJson(json, &object)) return 0;
  auto plan = ValidateTransitionPlanObject(kNamespace, from, object);
  if (!plan) {
    FUZZ_CHECK(plan.error() == ErrInvalidRemotePlanMetadata ||
                   plan.error() == ErrRemotePlanBindingMismatch,
               "an unexpected refusal: " + plan.error().Message());
    return 0;
  }
  FUZZ_CHECK(plan->NamespaceID == kNamespace && object.Sequence == from + 1 &&
                 plan->NextRoster.Manifest.Epoch == object.Sequence,
             "an accepted object of another scope or place");
  const auto blob = EncodePlan(*plan);
  FUZZ_CHECK(blob && object.Blob && *blob == *object.Blob && base::Sha256Sum(*blob) == object.Hash,
             "an accepted object does not carry its plan's blob");
  return 0;
}
