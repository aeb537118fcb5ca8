// The publish watermark reader, as List reads a file: decoded once to learn its key, then
// verified against that key. No crash; a watermark it accepts has a file name, encodes again with
// the same checksum and reads back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/remote/inboundstore/canonical_record.h"
#include "internal/remote/outbound/durable_record.h"
#include "internal/remote/outbound/watermark_store.h"

using namespace torvelin;
using namespace torvelin::remote::outbound;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  DurablePublishWatermark first;
  if (!DecodeRecordJson(in, &first)) return 0;
  auto w = DecodeWatermark(in, first.Key);
  if (!w) {
    FUZZ_CHECK(base::Is(w.error(), ErrWatermarkInvalid), "a refusal is not the invalid error");
    return 0;
  }
  FUZZ_CHECK(WatermarkFileName(w->Key).has_value(), "an accepted watermark has no file name");
  DurablePublishWatermark again = *w;
  auto bytes = EncodeWatermark(&again);
  FUZZ_CHECK(bytes.has_value(), "an accepted watermark does not encode");
  FUZZ_CHECK(again.Checksum == w->Checksum, "the checksum depends on more than the values");
  auto back = DecodeWatermark(*bytes, w->Key);
  FUZZ_CHECK(back.has_value(), "a re-encoded watermark is refused");
  FUZZ_CHECK(*remote::inboundstore::EncodeCanonical(*back) == *bytes, "the encoding is not stable");
  return 0;
}
