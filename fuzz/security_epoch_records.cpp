// The readers of a trust scope's two epoch records (the first byte picks one):
// security-coordinator.json and security-epoch.json. No crash; an accepted coordinator record is
// well formed; and whatever either reader accepts encodes, reads back to itself and encodes to the
// same bytes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/securityepoch/epoch.h"

using namespace torvelin;
using namespace torvelin::securityepoch;

namespace {

template <class T, class Decode, class Encode>
void CheckStable(const T& record, Decode decode, Encode encode) {
  const auto bytes = encode(record);
  FUZZ_CHECK(bytes.has_value(), "an accepted record does not encode");
  const auto back = decode(*bytes);
  FUZZ_CHECK(back.has_value(), "a re-encoded record is refused: " + back.error().Message());
  FUZZ_CHECK(*back == record, "the re-read record differs");
  FUZZ_CHECK(*encode(*back) == *bytes, "the encoding is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto epoch = DecodeSecurityEpoch(in);
    if (!epoch) return 0;
    FUZZ_CHECK(!ValidateEpoch(*epoch), "a malformed coordinator record was accepted");
    CheckStable(*epoch, DecodeSecurityEpoch, EncodeSecurityEpoch);
  } else {
    const auto state = DecodeSecurityEpochState(in);
    if (!state) return 0;
    CheckStable(*state, DecodeSecurityEpochState, EncodeSecurityEpochState);
  }
  return 0;
}
