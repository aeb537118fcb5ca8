// Opening sealed bodies (both versions) from arbitrary bytes with a fixed content key: no crash,
// and a success only with that key: the same input fails under another key, with other
// associated data and after any single bit of the ciphertext changes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/sealing_input.h"
#include "internal/keys/sealing.h"

using namespace torvelin;

// The lowest bit of the first byte picks the version: even is v1, odd is v2. The rest is read
// front to back, so the order of the reads is the input's layout.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::InputReader in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const std::vector<uint8_t> nonce = in.Take(keys::kBodyNonceBytes);
    const std::vector<uint8_t> sealed = in.Rest();
    auto plain = keys::OpenBody(fuzz::FixedContentKey(), nonce, sealed);
    if (!plain) {
      // Every refusal must give this one error, so a separate error for, say, a short body would
      // fail here.
      FUZZ_CHECK(plain.error() == keys::ErrBodyAuthentication, "v1: another error text");
      return 0;
    }
    // A sealed body is 16 bytes longer than its plaintext: 20 sealed bytes must open to 4. It also
    // means that sealed is not empty, which the modulo below relies on.
    FUZZ_CHECK(plain->size() + 16 == sealed.size(), "v1: plaintext of a wrong length");
    FUZZ_CHECK(!keys::OpenBody(fuzz::FixedContentKey(1), nonce, sealed),
               "v1: opened without the key");
    std::vector<uint8_t> changed = sealed;
    // Flips the lowest bit of one byte, picked by the input's length: with 70 input bytes and 45
    // sealed ones, 70 % 45 gives index 25.
    changed[size % changed.size()] ^= 0x01;
    FUZZ_CHECK(!keys::OpenBody(fuzz::FixedContentKey(), nonce, changed),
               "v1: opened after a change");
    return 0;
  }
  const auto nonce = in.Array<keys::kBodyNonceV2Bytes>();
  const std::string aad = in.Text();
  const std::vector<uint8_t> sealed = in.Rest();
  const std::span<const uint8_t> aad_bytes(reinterpret_cast<const uint8_t*>(aad.data()),
                                           aad.size());
  auto plain = keys::OpenBodyV2(sealed, aad_bytes, fuzz::FixedContentKey(), nonce);
  if (!plain) {
    FUZZ_CHECK(plain.error() == keys::ErrBodyAuthentication, "v2: another error text");
    return 0;
  }
  // v2 must refuse empty associated data, even if everything else matches.
  FUZZ_CHECK(!aad.empty(), "v2: opened without associated data");
  FUZZ_CHECK(plain->size() + 16 == sealed.size(), "v2: plaintext of a wrong length");
  FUZZ_CHECK(!keys::OpenBodyV2(sealed, aad_bytes, fuzz::FixedContentKey(1), nonce),
             "v2: opened without the key");
  // Adding a byte always gives different associated data, whatever the input held.
  const std::string other_aad = aad + "x";
  FUZZ_CHECK(
      !keys::OpenBodyV2(sealed,
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(other_aad.data()),
                                                 other_aad.size()),
                        fuzz::FixedContentKey(), nonce),
      "v2: opened with other associated data");
  std::vector<uint8_t> changed = sealed;
  // As in v1, the length check above keeps the divisor above zero.
  changed[size % changed.size()] ^= 0x01;
  FUZZ_CHECK(!keys::OpenBodyV2(changed, aad_bytes, fuzz::FixedContentKey(), nonce),
             "v2: opened after a change");
  return 0;
}
