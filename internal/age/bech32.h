#pragma once
// Bech32 (BIP 173 checksum, not Bech32m) as the age key encodings use it: no limit on the total
// length, upper or lower case but never mixed, 8-bit data packed into 5-bit groups with zero
// padding.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace torvelin::age {

// hrp + "1" + data + checksum, all lower case. hrp must be 1 or more characters in 33..126.
std::string Bech32Encode(std::string_view hrp, std::span<const uint8_t> data);

struct Bech32Decoded {
  std::string Hrp;  // as written (upper case stays upper case)
  std::vector<uint8_t> Data;
};

// Decodes s. Fails for mixed case, a missing separator, an empty human-readable part, characters
// outside the alphabet, a bad checksum or non-zero padding bits.
base::Result<Bech32Decoded> Bech32Decode(std::string_view s);

}  // namespace torvelin::age
