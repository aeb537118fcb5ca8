#include "internal/age/x25519.h"

#include <sodium.h>

#include "internal/age/bech32.h"
#include "internal/age/crypto.h"
#include "internal/age/errors.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/text.h"

namespace torvelin::age {

namespace {

constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::array<uint8_t, detail::kAeadNonceBytes> kZeroNonce{};

detail::Bytes32 WrapKey(const detail::Bytes32& shared, const detail::Bytes32& share,
                        const detail::Bytes32& recipient) {
  std::array<uint8_t, 64> salt;
  std::copy(share.begin(), share.end(), salt.begin());
  std::copy(recipient.begin(), recipient.end(), salt.begin() + 32);
  return detail::HkdfSha256(shared, salt, kX25519Label);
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
  if (decoded->hrp != kRecipientHRP) {
    return std::unexpected(base::Errorf("age: malformed X25519 recipient {}: unknown type {}",
                                        base::Quote(text), base::Quote(decoded->hrp)));
  }
  if (decoded->data.size() != 32) {
    return std::unexpected(
        base::Errorf("age: malformed X25519 recipient {}: invalid length", base::Quote(text)));
  }
  std::array<uint8_t, 32> pub;
  std::copy(decoded->data.begin(), decoded->data.end(), pub.begin());
  return X25519Recipient(pub);
}

std::string X25519Recipient::String() const { return Bech32Encode(kRecipientHRP, public_key_); }

base::Result<std::vector<Stanza>> X25519Recipient::Wrap(const FileKey& file_key) const {
  detail::Bytes32 ephemeral{};
  TV_TRY(base::RandomFill(ephemeral));
  auto share = detail::X25519Base(ephemeral);
  if (!share) return std::unexpected(share.error());
  auto shared = detail::X25519(ephemeral, public_key_);
  sodium_memzero(ephemeral.data(), ephemeral.size());
  if (!shared) return std::unexpected(shared.error());
  detail::Bytes32 key = WrapKey(*shared, *share, public_key_);
  Stanza s;
  s.type = std::string(kX25519StanzaType);
  s.args.push_back(base::Base64RawStdEncode(*share));
  s.body = detail::AeadSeal(key, kZeroNonce, file_key);
  sodium_memzero(key.data(), key.size());
  std::vector<Stanza> out;
  out.push_back(std::move(s));
  return out;
}

// ---- Identity
// -------------------------------------------------------------------------------------

X25519Identity::~X25519Identity() { sodium_memzero(secret_.data(), secret_.size()); }

base::Result<X25519Identity> X25519Identity::FromSecret(const std::array<uint8_t, 32>& secret) {
  auto pub = detail::X25519Base(secret);
  if (!pub) return std::unexpected(pub.error());
  return X25519Identity(secret, *pub);
}

base::Result<X25519Identity> X25519Identity::Generate() {
  std::array<uint8_t, 32> secret{};
  TV_TRY(base::RandomFill(secret));
  auto id = FromSecret(secret);
  sodium_memzero(secret.data(), secret.size());
  return id;
}

base::Result<X25519Identity> X25519Identity::Parse(std::string_view text) {
  auto decoded = Bech32Decode(text);
  if (!decoded) {
    return std::unexpected(
        base::Errorf("age: malformed X25519 identity: {}", base::W(decoded.error())));
  }
  if (decoded->hrp != kIdentityHRP) {
    return std::unexpected(
        base::Errorf("age: malformed X25519 identity: unknown type {}", base::Quote(decoded->hrp)));
  }
  if (decoded->data.size() != 32) {
    sodium_memzero(decoded->data.data(), decoded->data.size());
    return std::unexpected(base::NewError("age: malformed X25519 identity: invalid length"));
  }
  std::array<uint8_t, 32> secret;
  std::copy(decoded->data.begin(), decoded->data.end(), secret.begin());
  sodium_memzero(decoded->data.data(), decoded->data.size());
  auto id = FromSecret(secret);
  sodium_memzero(secret.data(), secret.size());
  return id;
}

std::string X25519Identity::String() const {
  return base::ToUpper(Bech32Encode(kIdentityHRP, secret_));
}

base::Result<FileKey> X25519Identity::Unwrap(std::span<const Stanza> stanzas) const {
  for (const Stanza& s : stanzas) {
    if (s.type != kX25519StanzaType) continue;
    if (s.args.size() != 1) return std::unexpected(MalformedStanza("wrong argument count"));
    auto share_bytes = base::Base64Decode(s.args[0], base::Base64Kind::kRawStd, /*strict=*/true);
    if (!share_bytes || share_bytes->size() != 32) {
      return std::unexpected(MalformedStanza("invalid ephemeral share"));
    }
    if (s.body.size() != sizeof(FileKey) + detail::kAeadTagBytes) {
      return std::unexpected(MalformedStanza("invalid body length"));
    }
    detail::Bytes32 share;
    std::copy(share_bytes->begin(), share_bytes->end(), share.begin());
    auto shared = detail::X25519(secret_, share);
    if (!shared) return std::unexpected(MalformedStanza("invalid ephemeral share"));
    detail::Bytes32 key = WrapKey(*shared, share, public_key_);
    FileKey file_key{};
    bool opened = detail::AeadOpen(key, kZeroNonce, s.body, file_key.data());
    sodium_memzero(key.data(), key.size());
    if (opened) return file_key;
  }
  return std::unexpected(ErrIncorrectIdentity);
}

}  // namespace torvelin::age
