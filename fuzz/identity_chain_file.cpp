// The reader of chain.cbor: the identity decoder into the chain record, then the verification of
// the whole chain from its anchor at a fixed time. No crash; a decoded chain's canonical encoding
// reads back to the same encoding; and every refusal of the verification is, or wraps, a shared
// security value.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/identity_fixture.h"
#include "internal/base/clock.h"
#include "internal/identity/chain_store_internal.h"
#include "internal/identity/codec.h"
#include "internal/securewire/errors.h"

using namespace torvelin;
using namespace torvelin::identity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto state = DecodeChainState(std::span<const uint8_t>(data, size));
  if (!state) return 0;
  const auto again = Encode(*state);
  FUZZ_CHECK(again.has_value(), "a decoded chain does not encode: " + again.error().Message());
  const auto back = DecodeChainState(*again);
  FUZZ_CHECK(back.has_value(), "a re-encoded chain does not decode: " + back.error().Message());
  // The file need not be canonical (an empty enrollment list reads like an absent one), so the
  // canonical form is what must hold still.
  const auto third = Encode(*back);
  FUZZ_CHECK(third.has_value() && *third == *again, "the canonical encoding is not stable");

  base::FakeClock clock(base::Time::Unix(fuzz::kIdentityNow, 0));
  const auto head = VerifyChain(clock, *state);
  if (head) return 0;
  const base::Error& err = head.error();
  FUZZ_CHECK(base::Is(err, securewire::ErrUntrustedRoster) ||
                 base::Is(err, securewire::ErrMetadataMismatch) ||
                 base::Is(err, securewire::ErrInvalidSignature),
             "a refusal without a shared security value: " + err.Message());
  return 0;
}
