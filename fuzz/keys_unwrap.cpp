// Unwrapping content keys from arbitrary bytes (both versions) with a fixed recipient key: no
// crash, and a success only with that key: the same input fails under another private key, under
// another recipient type, and after any single bit of it changes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/sealing_input.h"
#include "internal/keys/sealing.h"

using namespace torvelin;

// A successful unwrap is repeated with one thing changed at a time, so a failing check points at
// the part that was not bound to the key.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::InputReader in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const std::vector<uint8_t> wrapped = in.Rest();
    auto key = keys::UnwrapContentKey(wrapped, fuzz::FixedWrapPrivate());
    if (!key) {
      // Input of a wrong length must end in this same error too, not in one of its own.
      FUZZ_CHECK(key.error() == keys::ErrWrappedKeyAuthentication, "v1: another error text");
      return 0;
    }
    // Beyond checking the format, this guarantees that the copy changed below has a byte to flip.
    FUZZ_CHECK(wrapped.size() == keys::kWrappedKeyBytes, "v1: opened from a wrong length");
    FUZZ_CHECK(!keys::UnwrapContentKey(wrapped, fuzz::FixedWrapPrivate(1)),
               "v1: opened without the key");
    std::vector<uint8_t> changed = wrapped;
    changed[size % changed.size()] ^= 0x01;
    FUZZ_CHECK(!keys::UnwrapContentKey(changed, fuzz::FixedWrapPrivate()),
               "v1: opened after a change");
    return 0;
  }
  // The parsed parts stay as they are from here on; each later check alters a copy or a single
  // argument.
  fuzz::WrapV2Input w = fuzz::ReadWrapV2(in);
  auto key = keys::UnwrapContentKeyV2(w.type, w.id, w.wrapped, fuzz::FixedWrapPrivate(), w.digest,
                                      w.key_id);
  if (!key) {
    FUZZ_CHECK(key.error() == keys::ErrWrappedKeyAuthentication, "v2: another error text");
    return 0;
  }
  // Must come before the ciphertext change at the end, which takes a modulo by this size.
  FUZZ_CHECK(w.wrapped.Ciphertext.size() == keys::kWrappedKeyV2CiphertextBytes,
             "v2: opened from a wrong length");
  FUZZ_CHECK(!keys::UnwrapContentKeyV2(w.type, w.id, w.wrapped, fuzz::FixedWrapPrivate(1), w.digest,
                                       w.key_id),
             "v2: opened without the key");
  // The suffix makes the type differ from the one that opened, whatever text the input gave.
  FUZZ_CHECK(!keys::UnwrapContentKeyV2(w.type + "x", w.id, w.wrapped, fuzz::FixedWrapPrivate(),
                                       w.digest, w.key_id),
             "v2: opened for another recipient type");
  // Changed in a copy, because the last check needs the original digest: with a wrong one it would
  // fail for that reason and prove nothing about the ciphertext.
  auto digest = w.digest;
  digest[size % digest.size()] ^= 0x01;
  FUZZ_CHECK(!keys::UnwrapContentKeyV2(w.type, w.id, w.wrapped, fuzz::FixedWrapPrivate(), digest,
                                       w.key_id),
             "v2: opened for another binding digest");
  // The whole wrapped key is copied but only its ciphertext altered, so the refusal must come from
  // that one bit.
  keys::WrappedKeyV2 changed = w.wrapped;
  changed.Ciphertext[size % changed.Ciphertext.size()] ^= 0x01;
  FUZZ_CHECK(!keys::UnwrapContentKeyV2(w.type, w.id, changed, fuzz::FixedWrapPrivate(), w.digest,
                                       w.key_id),
             "v2: opened after a change");
  return 0;
}
