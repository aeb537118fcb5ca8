#include "internal/age/decrypt.h"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include "internal/age/errors.h"
#include "internal/age/scrypt.h"

namespace torvelin::age {

base::Result<std::unique_ptr<DecryptReader>> Decrypt(platform::Reader& src,
                                                     const IdentityList& identities,
                                                     const DecryptLimits& limits) {
  TV_ASSIGN_OR_RETURN(ParsedHeader header, ReadHeader(src, limits.MaxHeaderBytes));
  for (const Stanza& s : header.Stanzas) {
    if (s.Type == kScryptStanzaType && header.Stanzas.size() != 1)
      return std::unexpected(ErrScryptNotAlone);
  }

  std::optional<FileKey> file_key;
  for (const auto& id : identities) {
    if (!id) continue;
    auto key = id->Unwrap(header.Stanzas);
    if (key) {
      file_key = *key;
      break;
    }
    if (!base::Is(key.error(), ErrIncorrectIdentity)) return std::unexpected(key.error());
  }
  if (!file_key) return std::unexpected(ErrNoIdentityMatch);

  bool mac_ok = VerifyHeaderMAC(header, *file_key);
  if (!mac_ok) {
    sodium_memzero(file_key->data(), file_key->size());
    return std::unexpected(ErrHeaderMAC);
  }

  // The payload nonce follows the header; part of it may already be in header.rest.
  std::string pending = std::move(header.Rest);
  while (pending.size() < kPayloadNonceBytes) {
    char tmp[kPayloadNonceBytes];
    auto n = src.Read(std::span<char>(tmp, kPayloadNonceBytes - pending.size()));
    if (!n || *n == 0) {
      sodium_memzero(file_key->data(), file_key->size());
      if (!n) return std::unexpected(n.error());
      return std::unexpected(base::Errorf("{}: missing payload nonce", base::W(ErrTruncated)));
    }
    pending.append(tmp, *n);
  }
  std::array<uint8_t, kPayloadNonceBytes> nonce;
  std::copy(pending.begin(), pending.begin() + kPayloadNonceBytes, nonce.begin());
  pending.erase(0, kPayloadNonceBytes);
  const crypto::SecretArray<32> key = PayloadKey(*file_key, nonce);
  sodium_memzero(file_key->data(), file_key->size());
  return std::unique_ptr<DecryptReader>(new DecryptReader(src, key, std::move(pending)));
}

DecryptReader::~DecryptReader() { sodium_memzero(plain_.data(), plain_.size()); }

// Reads from the source until in_ holds want bytes or the source ends; returns in_'s size.
base::Result<size_t> DecryptReader::Fill(size_t want) {
  while (in_.size() < want) {
    size_t old = in_.size();
    in_.resize(want);
    auto n = src_.Read(std::span<char>(in_.data() + old, want - old));
    if (!n) {
      in_.resize(old);
      return std::unexpected(n.error());
    }
    in_.resize(old + *n);
    if (*n == 0) break;
  }
  return in_.size();
}

base::Error DecryptReader::NextChunk() {
  // One byte beyond a full chunk tells whether this chunk is the last.
  TV_ASSIGN_OR_RETURN_ERR(size_t have, Fill(kEncryptedChunkSize + 1));
  if (have == 0) return base::Errorf("{}: missing final chunk", base::W(ErrTruncated));
  size_t len = std::min(have, kEncryptedChunkSize);
  bool last = have <= kEncryptedChunkSize;
  if (len < crypto::kAeadTagBytes) {
    return base::Errorf("{}: chunk shorter than its tag", base::W(ErrTruncated));
  }
  std::span<const uint8_t> sealed(reinterpret_cast<const uint8_t*>(in_.data()), len);
  plain_.resize(len - crypto::kAeadTagBytes);
  const std::span<uint8_t> out(reinterpret_cast<uint8_t*>(plain_.data()), plain_.size());
  auto open_as = [&](bool final) {
    return crypto::ChaCha20Poly1305Open(key_, ChunkNonce(counter_, final), sealed, {}, out);
  };
  if (!open_as(last)) {
    // A full chunk followed by more data that opens as a final chunk: the file ended there and
    // the rest was appended.
    if (!last && open_as(true)) {
      return ErrTrailingData;
    }
    // A full chunk at the end of the input that opens as an inner chunk: the chunks after it
    // were cut off.
    if (last && len == kEncryptedChunkSize && open_as(false)) {
      return base::Errorf("{}: missing final chunk", base::W(ErrTruncated));
    }
    return ErrPayloadAuth;
  }
  if (last && plain_.empty() && counter_ > 0) return ErrEmptyFinalChunk;
  in_.erase(0, len);
  ++counter_;
  plain_pos_ = 0;
  done_ = last;
  return {};
}

base::Result<size_t> DecryptReader::Read(std::span<char> buf) {
  if (err_) return std::unexpected(err_);
  while (plain_pos_ == plain_.size()) {
    if (done_ || buf.empty()) return 0;
    if (base::Error err = NextChunk()) {
      sodium_memzero(plain_.data(), plain_.size());
      plain_.clear();
      plain_pos_ = 0;
      err_ = err;
      return std::unexpected(err);
    }
  }
  size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
  std::copy_n(plain_.data() + plain_pos_, n, buf.data());
  plain_pos_ += n;
  return n;
}

}  // namespace torvelin::age
