// The reader of device transition plan blobs (DecodePlan). No crash; a refusal is the conflict
// error or, for 0 bytes and blobs over 8 MiB, the resource limit; and an accepted blob is exactly
// what EncodePlan writes for the plan read from it, so it reads back to the same plan.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/check.h"
#include "internal/remote/trust/devicetransition/plan.h"
#include "internal/securewire/errors.h"

using namespace torvelin;
using namespace torvelin::remote::trust::devicetransition;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> blob(data, size);
  const auto plan = DecodePlan(blob);
  if (!plan) {
    const bool sized = size == 0 || size > kMaxPlanBytes;
    FUZZ_CHECK(
        plan.error() == (sized ? securewire::ErrResourceLimitExceeded : ErrDurableStateConflict),
        "an unexpected refusal: " + plan.error().Message());
    return 0;
  }
  const auto again = EncodePlan(*plan);
  FUZZ_CHECK(again.has_value(), "an accepted plan does not encode: " + again.error().Message());
  FUZZ_CHECK(std::ranges::equal(*again, blob), "an accepted blob is not the plan's encoding");
  const auto back = DecodePlan(*again);
  FUZZ_CHECK(back.has_value() && *back == *plan, "the plan does not read back to itself");
  return 0;
}
