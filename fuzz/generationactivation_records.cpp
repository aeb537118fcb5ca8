// The activation record readers (the first byte picks one): DecodeCanonical of an attestation
// blob, DecodeUnsignedCanonical of a statement, and ParseAuthorityDigest of a relay digest. No
// crash; whatever a reader accepts is exactly its own canonical form.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/encoding.h"
#include "internal/remote/trust/generationactivation/records.h"
#include "internal/remote/trust/generationactivation/state.h"

using namespace torvelin;
using namespace torvelin::remote::trust::generationactivation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto a = DecodeCanonical(in);
      if (!a) return 0;
      const auto again = EncodeCanonical(*a);
      FUZZ_CHECK(again && std::equal(again->begin(), again->end(), in.begin(), in.end()),
                 "an accepted attestation is not its own canonical form");
      FUZZ_CHECK(BindingDigest(a->Attestation).has_value(), "an accepted statement has no binding");
      break;
    }
    case 1: {
      const auto s = DecodeUnsignedCanonical(in);
      if (!s) return 0;
      const auto again = EncodeUnsignedCanonical(*s);
      FUZZ_CHECK(again && std::equal(again->begin(), again->end(), in.begin(), in.end()),
                 "an accepted statement is not its own canonical form");
      break;
    }
    default: {
      const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
      const auto digest = ParseAuthorityDigest(text);
      if (!digest) return 0;
      FUZZ_CHECK(base::HexEncode(*digest) == text, "an accepted digest is not its own text");
      break;
    }
  }
  return 0;
}
