/*
 * Overwrites private bytes in place through OpenSSL and tests for zero content through libsodium.
 * The vector overload goes through the span one.
 */
#include "internal/crypto/secret.h"

#include <openssl/crypto.h>
#include <sodium.h>

namespace torvelin::crypto {

void Wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

void Wipe(std::vector<uint8_t>& bytes) { Wipe(std::span<uint8_t>(bytes)); }

bool IsAllZero(std::span<const uint8_t> bytes) {
  // An empty range counts as all zero.
  return bytes.empty() || sodium_is_zero(bytes.data(), bytes.size()) == 1;
}

}  // namespace torvelin::crypto
