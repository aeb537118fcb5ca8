#pragma once
// The key derivations behind the wraps, shared by sealing.cpp and its tests.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/crypto/secret.h"

namespace torvelin::keys::internal {

inline constexpr std::string_view kWrapInfoV1 = "torvelin/v1/wrap";
inline constexpr std::string_view kWrapContextDomain = "torvelin/wrap-context/v2";
inline constexpr std::string_view kWrapSaltDomain = "torvelin/wrap-salt/v2";
inline constexpr std::string_view kWrapKeyDomain = "torvelin/wrap-key/v2";

// Version 1: HKDF-SHA256 of the shared secret, salt = ephemeral public || recipient public,
// info "torvelin/v1/wrap".
crypto::SecretArray<32> DeriveWrapKey(std::span<const uint8_t, 32> shared,
                                      std::span<const uint8_t, 32> ephemeral_public,
                                      std::span<const uint8_t, 32> recipient_public);

// The canonical CBOR array [domain, binding digest, recipient type, recipient id, wrap key id].
base::Result<std::vector<uint8_t>> WrapContext(std::string_view recipient_type,
                                               std::string_view recipient_id,
                                               std::span<const uint8_t, 32> binding_digest,
                                               std::span<const uint8_t, 32> wrap_key_id);

// Version 2: HKDF-SHA256 of the shared secret with salt SHA-256(salt domain || ephemeral public
// || recipient public) and info key domain || SHA-256(wrap context).
crypto::SecretArray<32> DeriveWrapKeyV2(std::span<const uint8_t, 32> shared,
                                        std::span<const uint8_t, 32> ephemeral_public,
                                        std::span<const uint8_t, 32> recipient_public,
                                        std::span<const uint8_t> wrap_context);

}  // namespace torvelin::keys::internal
