// The reader of the remote plug-in's signed manifest files (strict decode, the manifest rules,
// canonical bytes). No crash; an accepted file is a valid body that is exactly its own canonical
// encoding, and every capability it lists is found.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/check.h"
#include "internal/plugin/remotemanifest/verify.h"
#include "internal/securewire/cbor_record.h"

using namespace torvelin;
using namespace torvelin::plugin::remotemanifest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto manifest = DecodeSignedRemoteManifest(bytes);
  if (!manifest) return 0;
  FUZZ_CHECK(!ValidateRemotePluginManifest(manifest->Manifest), "an invalid body was accepted");
  const auto again = securewire::Canonical(*manifest);
  FUZZ_CHECK(again.has_value() && std::ranges::equal(*again, bytes),
             "an accepted manifest is not its own canonical encoding");
  for (const std::string& c : manifest->Manifest.Capabilities) {
    FUZZ_CHECK(manifest->Manifest.HasCapability(c), "a listed capability is not found");
  }
  return 0;
}
