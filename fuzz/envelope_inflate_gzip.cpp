// The gzip inflaters of the envelopes. Invariants: nothing over 256 MiB comes out; the signed
// envelopes' rule and the legacy rule give the same bytes for every body below the bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "internal/remote/wire/compress.h"
#include "internal/remote/wire/records.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto got = remote::wire::DecompressBodyV3(input, remote::wire::kBodyEncodingGzip);
  auto legacy = remote::wire::InflateLegacyGzip(input);
  if (!got) return 0;
  FUZZ_CHECK(got->size() <= remote::wire::kMaxInflatedBodyBytes, "inflated past the bound");
  FUZZ_CHECK(legacy.has_value() && *legacy == *got, "the two rules disagree on a body");
  return 0;
}
