// Unsigned rosters exchanged between devices: every refusal is the one renewal error itself, and
// every body taken is exactly the canonical encoding of what was taken.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/check.h"
#include "internal/identity/codec.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const auto body = identity::DecodeCanonicalRosterUnsigned(in);
  if (!body) {
    FUZZ_CHECK(body.error() == identity::ErrInvalidFreshnessRenewal,
               "another refusal: " + body.error().Message());
    return 0;
  }
  const auto again = identity::CanonicalRosterBytes(*body);
  FUZZ_CHECK(again.has_value() && std::ranges::equal(*again, in),
             "a taken body is not its canonical encoding");
  return 0;
}
