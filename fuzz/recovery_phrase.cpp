// The normalisation of a typed recovery phrase (NFKD, base::IsSpace white space, the BIP-39
// checksum).
// No crash; an accepted phrase is 24 single-spaced words of at most 512 bytes that normalise to
// themselves; every refusal is one of the three phrase errors.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/check.h"
#include "internal/identity/mnemonic.h"

using namespace torvelin;
using namespace torvelin::identity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto got = NormalizeRecoveryMnemonic(std::span<const uint8_t>(data, size));
  if (!got) {
    const base::Error& e = got.error();
    FUZZ_CHECK(e == ErrRecoveryPhraseLength || e == ErrRecoveryPhraseWordCount ||
                   e == ErrRecoveryPhraseChecksum,
               "an unexpected refusal: " + e.Message());
    return 0;
  }
  FUZZ_CHECK(got->size() <= kMaxRecoveryPhraseBytes, "a normalised phrase over the bound");
  size_t spaces = 0;
  for (char c : *got) spaces += c == ' ';
  FUZZ_CHECK(spaces == kRecoveryPhraseWords - 1, "not 24 single-spaced words: " + *got);
  const auto again = NormalizeRecoveryMnemonic(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(got->data()), got->size()));
  FUZZ_CHECK(again.has_value() && *again == *got, "normalisation is not idempotent: " + *got);
  return 0;
}
