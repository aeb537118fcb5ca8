#pragma once
// The steps of the recovery key derivation, for the oracle tests that check each against an
// independent implementation.

#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "internal/crypto/secret.h"
#include "internal/identity/recovery_keys.h"

namespace torvelin::identity {

// Argon2id of a normalised phrase with the profile's work: 3 passes, 262,144 KiB, one lane.
inline constexpr uint32_t kRecoveryArgon2Passes = 3;
inline constexpr uint32_t kRecoveryArgon2MemoryKiB = 262'144;

base::Result<crypto::SecretArray<32>> RecoveryMasterSecret(
    std::span<const uint8_t> normalized, std::span<const uint8_t, kRecoverySaltBytes> salt);

}  // namespace torvelin::identity
