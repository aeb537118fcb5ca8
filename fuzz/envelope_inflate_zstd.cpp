// The Zstandard inflater of version 3. Invariants: nothing over 256 MiB comes out, and what comes
// out compresses and inflates again to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "internal/remote/wire/compress.h"
#include "internal/remote/wire/records.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto got = remote::wire::DecompressBodyV3(input, remote::wire::kBodyEncodingZstd);
  if (!got) return 0;
  FUZZ_CHECK(got->size() <= remote::wire::kMaxInflatedBodyBytes, "inflated past the bound");
  const remote::wire::EncodedBody again =
      remote::wire::MaybeCompressBodyV3(*got, remote::wire::kBodyEncodingZstd, 3);
  FUZZ_CHECK(remote::wire::DecompressBodyV3(again.Bytes, again.Encoding).value_or("x") == *got ||
                 (got->empty() && again.Bytes.empty()),
             "a body does not come back through the compressor");
  return 0;
}
