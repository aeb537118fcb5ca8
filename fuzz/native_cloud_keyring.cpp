// The cloud keyring decoder. A keyring that decodes validates again, encodes to bytes that
// decode to the same keys, and names its current key and every key by its identifier.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/check.h"
#include "fuzz/cloud_fixture.h"
#include "internal/nativebackup/cloud_keyring_internal.h"

using namespace torvelin;
using namespace torvelin::nativebackup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CloudClockCheck clock{fuzz::kCloudNow, &base::DiscardLogger()};
  auto ring = DecodeKeyring(std::span(data, size), clock);
  if (!ring) return 0;
  FUZZ_CHECK(!ValidateKeyring(*ring, clock), "a decoded keyring does not validate");
  CloudBackupKeyRingV2 copy = *ring;
  auto bytes = EncodeKeyring(copy);
  FUZZ_CHECK(bytes.has_value(), "a decoded keyring does not encode");
  FUZZ_CHECK(copy.Checksum == ring->Checksum, "the checksum changed on encoding");
  auto again = DecodeKeyring(*bytes, clock);
  FUZZ_CHECK(again.has_value(), "the encoded keyring does not decode: " + again.error().Message());
  FUZZ_CHECK(again->Keys.size() == ring->Keys.size(), "the key count changed");
  for (size_t i = 0; i < ring->Keys.size(); ++i) {
    FUZZ_CHECK(again->Keys[i].Key == ring->Keys[i].Key, "a key changed");
    auto found = KeyByID(*ring, ring->Keys[i].KeyID);
    FUZZ_CHECK(found.has_value() && found->Key == ring->Keys[i].Key, "a key is not found by id");
  }
  auto current = CurrentKey(*ring);
  FUZZ_CHECK(current.has_value() && current->State == "current", "no current key");
  return 0;
}
