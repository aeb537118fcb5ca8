// The reader of the remote plug-in's signed release inventory files (canonical file, signed
// envelope, inventory record) and the provenance rules. No crash; an accepted file holds its
// inventory item's bytes exactly as they stand in it, and those bytes decode to the same record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/check.h"
#include "internal/plugin/remotemanifest/inventory.h"
#include "internal/securewire/cbor_record.h"

using namespace torvelin;
using namespace torvelin::plugin::remotemanifest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto decoded = DecodeRuntimeInventory(bytes);
  if (!decoded) return 0;
  FUZZ_CHECK(std::ranges::search(bytes, decoded->ItemBytes).size() == decoded->ItemBytes.size(),
             "the signed item is not a part of the file");
  RuntimeInventoryV1 again;
  FUZZ_CHECK(!securewire::Unmarshal(InventoryDecMode(), decoded->ItemBytes, &again),
             "the signed item does not decode again");
  const auto first = securewire::Canonical(decoded->Inventory);
  const auto second = securewire::Canonical(again);
  FUZZ_CHECK(first && second && *first == *second, "the signed item decodes to another record");
  (void)ValidateCompleteRuntimeInventory(decoded->Inventory,
                                         ReleaseNames{"torvelin/cloud", "torvelin.dev/cloud"});
  return 0;
}
