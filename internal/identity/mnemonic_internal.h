#pragma once
// The BIP-39 English word list behind the recovery phrase, for the phrase codec and its tests.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::identity {

inline constexpr size_t kBip39WordCount = 2048;

// The list's file as compiled in (generated from bip39_english.txt): 2,048 lines, each one
// word and a line feed, in ascending byte order.
std::string_view Bip39EnglishText();

// The words in list order.
std::span<const std::string_view, kBip39WordCount> Bip39EnglishWords();

// The index of word in the list; exact match only (letter case counts).
std::optional<uint16_t> Bip39WordIndex(std::string_view word);

// The 32 bytes of entropy of a normalised phrase: 24 known words whose 264 bits end in the
// first 8 bits of the SHA-256 of the 256 before them; else ErrRecoveryPhraseChecksum. Written
// into out, which is wiped on failure; every scratch copy is wiped.
[[nodiscard]] base::Error RecoveryMnemonicEntropy(std::string_view normalized,
                                                  std::span<uint8_t, 32> out);

}  // namespace torvelin::identity
