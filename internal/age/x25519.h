#pragma once
// The X25519 recipient type: a Curve25519 key pair whose public half is written "age1..." and
// whose secret half "AGE-SECRET-KEY-1..." (Bech32). Each file gets a fresh ephemeral key; the
// file key is sealed with ChaCha20-Poly1305 under HKDF-SHA-256 of the shared secret.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/age/recipient.h"
#include "internal/base/error.h"

namespace torvelin::age {

inline constexpr std::string_view kX25519StanzaType = "X25519";
inline constexpr std::string_view kRecipientHRP = "age";
inline constexpr std::string_view kIdentityHRP = "AGE-SECRET-KEY-";

class X25519Recipient : public Recipient {
 public:
  explicit X25519Recipient(const std::array<uint8_t, 32>& public_key) : public_key_(public_key) {}

  // Parses "age1..." (lower case). Errors: "age: malformed X25519 recipient <q>: <reason>".
  static base::Result<X25519Recipient> Parse(std::string_view text);

  // The "age1..." text.
  std::string String() const;
  const std::array<uint8_t, 32>& PublicKey() const { return public_key_; }

  base::Result<std::vector<Stanza>> Wrap(const FileKey& file_key) const override;

 private:
  std::array<uint8_t, 32> public_key_;
};

class X25519Identity : public Identity {
 public:
  // A new identity from the system's cryptographic random source.
  static base::Result<X25519Identity> Generate();
  // Parses "AGE-SECRET-KEY-1..." (upper case). Errors: "age: malformed X25519 identity:
  // <reason>"; the secret never appears in an error text.
  static base::Result<X25519Identity> Parse(std::string_view text);
  // From the 32 secret bytes; fails only when the public half cannot be derived.
  static base::Result<X25519Identity> FromSecret(const std::array<uint8_t, 32>& secret);

  X25519Identity(const X25519Identity&) = default;
  X25519Identity& operator=(const X25519Identity&) = default;
  ~X25519Identity() override;

  // The "AGE-SECRET-KEY-1..." text.
  std::string String() const;
  X25519Recipient Recipient() const { return X25519Recipient(public_key_); }

  // Opens the first "X25519" stanza sealed to this identity; a stanza with other than one
  // argument, a share that is not 32 bytes or a body that is not 32 bytes is malformed.
  base::Result<FileKey> Unwrap(std::span<const Stanza> stanzas) const override;

 private:
  X25519Identity(const std::array<uint8_t, 32>& secret, const std::array<uint8_t, 32>& pub)
      : secret_(secret), public_key_(pub) {}

  std::array<uint8_t, 32> secret_;
  std::array<uint8_t, 32> public_key_;
};

}  // namespace torvelin::age
