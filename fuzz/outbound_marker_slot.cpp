// The rescan marker's slot decoder and the choice between two slots: an input of exactly two
// slots goes through the choice, any other through the decoder of one slot. No crash; a record
// either accepts encodes again and decodes to the same fields; the choice never reports a slot
// that does not decode on its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/remote/outbound/rescan_marker.h"

using namespace torvelin;
using namespace torvelin::remote::outbound;

namespace {

void CheckRoundTrip(const RemoteRescanMarkerV1& m) {
  auto slot = EncodeMarkerSlot(m);
  FUZZ_CHECK(slot.has_value(), "an accepted marker does not encode");
  auto back = DecodeMarkerSlot(*slot);
  FUZZ_CHECK(back.has_value(), "a re-encoded marker is refused: " + back.error().Message());
  RemoteRescanMarkerV1 a = m, b = *back;
  a.Checksum = b.Checksum = {};  // the reserved bytes are not kept
  FUZZ_CHECK(a == b, "the marker does not survive a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() == kMarkerFileBytes) {
    auto picked = PickMarkerSlot(in);
    if (!picked) return 0;
    auto own = DecodeMarkerSlot(
        in.substr(static_cast<size_t>(picked->Slot) * kMarkerSlotBytes, kMarkerSlotBytes));
    FUZZ_CHECK(own.has_value() && *own == picked->Marker, "the chosen slot is not its own");
    CheckRoundTrip(picked->Marker);
    return 0;
  }
  if (auto m = DecodeMarkerSlot(in)) CheckRoundTrip(*m);
  return 0;
}
