/*
 * Seals a file key under a key stretched from a passphrase, and opens it again. Wrapping draws a
 * fresh salt and stores it in the stanza beside the work factor; unwrapping checks both and
 * repeats the same derivation, so label, salt order and nonce must match on the two sides. The
 * authentication tag tells a right passphrase from a wrong one. Both classes keep the passphrase
 * until their destructor wipes it.
 */
#include "internal/age/scrypt.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>

#include "internal/age/errors.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/crypto/aead.h"
#include "internal/crypto/kdf.h"
#include "internal/securewire/errors.h"

namespace torvelin::age {

namespace {

constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
constexpr size_t kSaltBytes = 16;
// A fixed nonce works here because each Wrap derives its key from a new random salt, so a key
// seals one file key.
constexpr std::array<uint8_t, crypto::kChaChaNonceBytes> kZeroNonce{};

// Gives the 28 label bytes followed by the salt, 44 bytes for a 16-byte salt. Changing either part
// changes the derived key, and existing files would no longer open.
std::vector<uint8_t> LabelledSalt(std::span<const uint8_t> salt) {
  std::vector<uint8_t> out(kScryptLabel.size() + salt.size());
  std::memcpy(out.data(), kScryptLabel.data(), kScryptLabel.size());
  if (!salt.empty()) std::memcpy(out.data() + kScryptLabel.size(), salt.data(), salt.size());
  return out;
}

base::Error MalformedStanza(std::string_view reason) {
  return base::Errorf("{}: scrypt stanza: {}", base::W(ErrMalformedHeader), reason);
}

// A work factor as written in a stanza: decimal, no sign, no leading zero.
std::optional<int> ParseWorkFactor(std::string_view text) {
  // "18" becomes 1, then 1 * 10 + 8 = 18; "08", "+8" and "100" are refused. Values up to 99 pass,
  // so the caller still has to apply the range.
  if (text.empty() || text.size() > 2 || text[0] == '0') return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

ScryptRecipient::~ScryptRecipient() { sodium_memzero(passphrase_.data(), passphrase_.size()); }

base::Result<std::vector<Stanza>> ScryptRecipient::Wrap(const FileKey& file_key) const {
  if (work_factor_ < kMinScryptWorkFactor || work_factor_ > kMaxScryptWorkFactor) {
    return std::unexpected(base::Errorf("age: invalid scrypt work factor {}", work_factor_));
  }
  std::array<uint8_t, kSaltBytes> salt{};
  TV_TRY(base::RandomFill(salt));
  auto key = crypto::Scrypt(passphrase_, LabelledSalt(salt), work_factor_);
  if (!key) return std::unexpected(key.error());
  Stanza s;
  s.Type = std::string(kScryptStanzaType);
  s.Args.push_back(base::Base64RawStdEncode(salt));
  s.Args.push_back(std::to_string(work_factor_));
  s.Body = crypto::ChaCha20Poly1305Seal(*key, kZeroNonce, file_key);
  std::vector<Stanza> out;
  out.push_back(std::move(s));
  return out;
}

ScryptIdentity::~ScryptIdentity() { sodium_memzero(passphrase_.data(), passphrase_.size()); }

base::Result<FileKey> ScryptIdentity::Unwrap(std::span<const Stanza> stanzas) const {
  for (const Stanza& s : stanzas) {
    if (s.Type != kScryptStanzaType) continue;
    if (s.Args.size() != 2) return std::unexpected(MalformedStanza("wrong argument count"));
    auto salt = base::Base64Decode(s.Args[0], base::Base64Kind::kRawStd, /*strict=*/true);
    if (!salt || salt->size() != kSaltBytes) {
      return std::unexpected(MalformedStanza("invalid salt"));
    }
    std::optional<int> work_factor = ParseWorkFactor(s.Args[1]);
    if (!work_factor) return std::unexpected(MalformedStanza("invalid work factor"));
    // With the default limit of 20, a factor of 21 stops here; a limit set above 30 is still
    // capped at 30.
    if (*work_factor > max_work_factor_ || *work_factor > kMaxScryptWorkFactor) {
      return std::unexpected(base::Errorf("age: scrypt work factor {} above the limit {}: {}",
                                          *work_factor, max_work_factor_,
                                          base::W(securewire::ErrResourceLimitExceeded)));
    }
    // 16 key bytes plus a 16-byte tag make 32. Checking this first spares the costly derivation
    // for a body that could not open.
    if (s.Body.size() != sizeof(FileKey) + crypto::kAeadTagBytes) {
      return std::unexpected(MalformedStanza("invalid body length"));
    }
    auto key = crypto::Scrypt(passphrase_, LabelledSalt(*salt), *work_factor);
    if (!key) return std::unexpected(key.error());
    FileKey file_key{};
    if (crypto::ChaCha20Poly1305Open(*key, kZeroNonce, s.Body, {}, file_key)) return file_key;
    return std::unexpected(ErrIncorrectIdentity);  // a wrong passphrase
  }
  return std::unexpected(ErrIncorrectIdentity);
}

}  // namespace torvelin::age
