#pragma once
// The account's recovery phrase: 24 words of the BIP-39 English list (256 bits of entropy and an
// 8-bit checksum) that the user keeps offline. The phrase as typed may use any white space and
// compatibility forms of the letters (full-width, ligatures); its normalised form (NFKD, split at
// base::IsSpace white space, joined with single spaces) is what the recovery keys are derived from,
// so every way of typing the same words derives the same keys.
//
// The phrase is a secret: every working copy made here is wiped before it is let go, and the
// normalised text handed back is the caller's to wipe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "internal/base/error.h"

namespace torvelin::identity {

inline const base::Error ErrRecoveryPhraseLength =
    base::NewError("identity: recovery phrase length is invalid");
inline const base::Error ErrRecoveryPhraseWordCount =
    base::NewError("identity: recovery phrase must contain 24 words");
// Also an unknown word (the lookup is exact: "Abandon" is unknown) and a normalised phrase
// longer than kMaxRecoveryPhraseBytes.
inline const base::Error ErrRecoveryPhraseChecksum =
    base::NewError("identity: recovery phrase checksum is invalid");

inline constexpr size_t kMaxRecoveryPhraseBytes = 512;
inline constexpr size_t kRecoveryPhraseWords = 24;

// The normalised phrase: the input (1 to kMaxRecoveryPhraseBytes bytes, else
// ErrRecoveryPhraseLength before anything else) in NFKD form, split at runs of white space into
// exactly 24 words (else ErrRecoveryPhraseWordCount) and joined with single spaces; it must be at
// most kMaxRecoveryPhraseBytes and decode as a BIP-39 phrase with a valid checksum (else
// ErrRecoveryPhraseChecksum). Input that is not valid UTF-8 is split as it is; its words never
// match the list. The caller's buffer is not changed.
base::Result<std::string> NormalizeRecoveryMnemonic(std::span<const uint8_t> phrase);

}  // namespace torvelin::identity
