// The checkpoint obligation reader. No crash; a refusal is one of the store's record errors; an
// obligation it accepts encodes again with the same checksum and reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/remote/inboundstore/canonical_record.h"
#include "internal/remote/outbound/obligation_store.h"

using namespace torvelin;
using namespace torvelin::remote::outbound;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto o = DecodeObligation(in);
  if (!o) {
    FUZZ_CHECK(base::Is(o.error(), ErrObligationInvalidRecord) ||
                   base::Is(o.error(), ErrObligationChecksumMismatch),
               "an unexpected refusal: " + o.error().Message());
    return 0;
  }
  RemoteCheckpointObligationV1 again = *o;
  auto bytes = EncodeObligation(&again);
  FUZZ_CHECK(bytes.has_value(), "an accepted obligation does not encode");
  FUZZ_CHECK(again.Checksum == o->Checksum, "the checksum depends on more than the values");
  auto back = DecodeObligation(*bytes);
  FUZZ_CHECK(back.has_value(), "a re-encoded obligation is refused");
  FUZZ_CHECK(*remote::inboundstore::EncodeCanonical(*back) == *bytes, "the encoding is not stable");
  return 0;
}
