/*
 * Wraps a file key for a Curve25519 public key and unwraps it with the matching secret, and
 * converts both kinds of key to and from Bech32 text. Wrapping makes an ephemeral key pair, agrees
 * on a shared secret with the recipient's public key and sends the ephemeral public half as the
 * stanza's argument. Unwrapping reaches the same shared secret from the other side. Both go
 * through one key derivation, so they must feed it the same values in the same order.
 */
#include "internal/age/x25519.h"

#include <sodium.h>

#include "internal/age/bech32.h"
#include "internal/age/errors.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/text.h"
#include "internal/crypto/aead.h"
#include "internal/crypto/kdf.h"
#include "internal/crypto/x25519.h"

namespace torvelin::age {

namespace {

constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
// The nonce can stay constant because the ephemeral key is new for each Wrap, which gives each
// sealed body its own key.
constexpr std::array<uint8_t, crypto::kChaChaNonceBytes> kZeroNonce{};

// Derives the sealing key from the shared secret, salted with both public values: the ephemeral
// share in bytes 0 to 31, the recipient's key in bytes 32 to 63. This ties the key to that pair;
// swapping the halves would make existing stanzas unreadable.
crypto::SecretArray<32> WrapKey(std::span<const uint8_t, 32> shared,
                                std::span<const uint8_t, 32> share,
                                std::span<const uint8_t, 32> recipient) {
  std::array<uint8_t, 64> salt;
  std::copy(share.begin(), share.end(), salt.begin());
  std::copy(recipient.begin(), recipient.end(), salt.begin() + 32);
  return crypto::HkdfSha256(shared, salt, kX25519Label);
}

base::Error MalformedStanza(std::string_view reason) {
  return base::Errorf("{}: X25519 stanza: {}", base::W(ErrMalformedHeader), reason);
}

}  // namespace

// ---- Recipient
// ------------------------------------------------------------------------------------

base::Result<X25519Recipient> X25519Recipient::Parse(std::string_view text) {
  auto decoded = Bech32Decode(text);
  if (!decoded) {
    return std::unexpected(base::Errorf("age: malformed X25519 recipient {}: {}", base::Quote(text),
                                        base::W(decoded.error())));
  }
  if (decoded->Hrp != kRecipientHRP) {
    return std::unexpected(base::Errorf("age: malformed X25519 recipient {}: unknown type {}",
                                        base::Quote(text), base::Quote(decoded->Hrp)));
  }
  // The copy below fills a fixed 32-byte array, so the decoded length has to be settled first.
  if (decoded->Data.size() != 32) {
    return std::unexpected(
        base::Errorf("age: malformed X25519 recipient {}: invalid length", base::Quote(text)));
  }
  std::array<uint8_t, 32> pub;
  std::copy(decoded->Data.begin(), decoded->Data.end(), pub.begin());
  return X25519Recipient(pub);
}

std::string X25519Recipient::String() const { return Bech32Encode(kRecipientHRP, public_key_); }

base::Result<std::vector<Stanza>> X25519Recipient::Wrap(const FileKey& file_key) const {
  crypto::SecretArray<32> ephemeral;
  TV_TRY(base::RandomFill(ephemeral.Span()));
  // The agreement also yields the public half of the ephemeral secret, which goes both into the
  // salt and into the stanza. The secret itself stays local, so the sender keeps nothing that
  // could reopen the stanza later.
  TV_ASSIGN_OR_RETURN(crypto::X25519Agreement agreed, crypto::X25519Agree(ephemeral, public_key_));
  const crypto::SecretArray<32> key = WrapKey(agreed.Shared, agreed.OwnPublic, public_key_);
  Stanza s;
  s.Type = std::string(kX25519StanzaType);
  s.Args.push_back(base::Base64RawStdEncode(agreed.OwnPublic));
  s.Body = crypto::ChaCha20Poly1305Seal(key, kZeroNonce, file_key);
  std::vector<Stanza> out;
  out.push_back(std::move(s));
  return out;
}

// ---- Identity
// -------------------------------------------------------------------------------------

X25519Identity::~X25519Identity() { sodium_memzero(secret_.data(), secret_.size()); }

// The public half is computed once and stored with the secret, because Unwrap needs it for the
// salt on each stanza it tries.
base::Result<X25519Identity> X25519Identity::FromSecret(const std::array<uint8_t, 32>& secret) {
  auto pub = crypto::X25519Base(secret);
  if (!pub) return std::unexpected(pub.error());
  return X25519Identity(secret, *pub);
}

base::Result<X25519Identity> X25519Identity::Generate() {
  std::array<uint8_t, 32> secret{};
  TV_TRY(base::RandomFill(secret));
  auto id = FromSecret(secret);
  // The result is returned only after this wipe, so the local copy is cleared whether or not
  // FromSecret succeeded.
  sodium_memzero(secret.data(), secret.size());
  return id;
}

base::Result<X25519Identity> X25519Identity::Parse(std::string_view text) {
  auto decoded = Bech32Decode(text);
  if (!decoded) {
    return std::unexpected(
        base::Errorf("age: malformed X25519 identity: {}", base::W(decoded.error())));
  }
  if (decoded->Hrp != kIdentityHRP) {
    // Quotes the prefix alone; unlike the recipient's errors, the full text is left out because it
    // would carry the secret.
    return std::unexpected(
        base::Errorf("age: malformed X25519 identity: unknown type {}", base::Quote(decoded->Hrp)));
  }
  if (decoded->Data.size() != 32) {
    sodium_memzero(decoded->Data.data(), decoded->Data.size());
    return std::unexpected(base::NewError("age: malformed X25519 identity: invalid length"));
  }
  std::array<uint8_t, 32> secret;
  std::copy(decoded->Data.begin(), decoded->Data.end(), secret.begin());
  // From here the secret lives in the local array, which is wiped in turn once the identity has
  // its own copy.
  sodium_memzero(decoded->Data.data(), decoded->Data.size());
  auto id = FromSecret(secret);
  sodium_memzero(secret.data(), secret.size());
  return id;
}

std::string X25519Identity::String() const {
  // Upper-casing the whole string keeps the data part in the same case as the prefix, since Bech32
  // does not allow mixed case.
  return base::ToUpper(Bech32Encode(kIdentityHRP, secret_));
}

// A stanza does not say which key it is for, so each X25519 stanza is tried until one
// authenticates. A malformed one ends the search at once, even if a later stanza would have
// opened.
base::Result<FileKey> X25519Identity::Unwrap(std::span<const Stanza> stanzas) const {
  for (const Stanza& s : stanzas) {
    if (s.Type != kX25519StanzaType) continue;
    if (s.Args.size() != 1) return std::unexpected(MalformedStanza("wrong argument count"));
    auto share_bytes = base::Base64Decode(s.Args[0], base::Base64Kind::kRawStd, /*strict=*/true);
    if (!share_bytes || share_bytes->size() != 32) {
      return std::unexpected(MalformedStanza("invalid ephemeral share"));
    }
    if (s.Body.size() != sizeof(FileKey) + crypto::kAeadTagBytes) {
      return std::unexpected(MalformedStanza("invalid body length"));
    }
    std::array<uint8_t, 32> share;
    std::copy(share_bytes->begin(), share_bytes->end(), share.begin());
    auto agreed = crypto::X25519Agree(secret_, share);
    // A share of the right length can still be refused by the agreement; that counts as a
    // malformed stanza, not as one meant for somebody else.
    if (!agreed) return std::unexpected(MalformedStanza("invalid ephemeral share"));
    const crypto::SecretArray<32> key = WrapKey(agreed->Shared, share, public_key_);
    FileKey file_key{};
    // A failed tag check just means another recipient's stanza, so the loop moves on.
    if (crypto::ChaCha20Poly1305Open(key, kZeroNonce, s.Body, {}, file_key)) return file_key;
  }
  return std::unexpected(ErrIncorrectIdentity);
}

}  // namespace torvelin::age
