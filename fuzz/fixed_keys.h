#pragma once
// The fixed keys of the fuzz targets and their seeds: an age identity that encrypted seeds are
// made for, and an Ed25519 signing key whose signatures the keys target knows.
#include <array>
#include <cstdint>

#include "fuzz/check.h"
#include "internal/age/x25519.h"
#include "internal/tcf/bundle/bundle_keys.h"

namespace torvelin::fuzz {

inline const age::X25519Identity& FixedIdentity() {
  static const age::X25519Identity id = [] {
    std::array<uint8_t, 32> secret{};
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 7 + 1);
    auto made = age::X25519Identity::FromSecret(secret);
    FUZZ_CHECK(made.has_value(), "fixed identity");
    return *made;
  }();
  return id;
}

inline const tcf::Ed25519PrivateKey& FixedSigningKey() {
  static const tcf::Ed25519PrivateKey key = [] {
    std::array<uint8_t, 32> seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(3 * i + 5);
    auto made = crypto::Ed25519KeyFromSeed(seed);
    FUZZ_CHECK(made.has_value(), "fixed signing key");
    return *made;
  }();
  return key;
}

}  // namespace torvelin::fuzz
