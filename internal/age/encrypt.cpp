/*
 * Builds an age file front to back: Encrypt checks the recipients, wraps a fresh file key, and
 * writes the header and payload nonce before handing out the writer. Write then gathers plaintext
 * in buf_ and Seal turns it into numbered chunks, the last of them from Close. Without Close the
 * output has no final chunk, which Decrypt reports as truncated.
 */
#include "internal/age/encrypt.h"

#include <sodium.h>

#include "internal/age/errors.h"
#include "internal/age/format.h"
#include "internal/base/hash.h"
#include "internal/crypto/aead.h"

namespace torvelin::age {

base::Result<std::unique_ptr<EncryptWriter>> Encrypt(platform::Writer& dst,
                                                     const RecipientList& recipients) {
  if (recipients.empty()) return std::unexpected(base::NewError("age: no recipients"));
  for (const auto& r : recipients) {
    if (!r) return std::unexpected(base::NewError("age: no recipients"));
    if (r->SoleRecipient() && recipients.size() != 1) return std::unexpected(ErrScryptNotAlone);
  }
  FileKey file_key{};
  TV_TRY(base::RandomFill(file_key));
  std::vector<Stanza> stanzas;
  for (const auto& r : recipients) {
    auto wrapped = r->Wrap(file_key);
    if (!wrapped) {
      sodium_memzero(file_key.data(), file_key.size());
      return std::unexpected(base::Errorf("age: wrap file key: {}", base::W(wrapped.error())));
    }
    for (Stanza& s : *wrapped) stanzas.push_back(std::move(s));
  }
  std::string header = MarshalHeader(stanzas, file_key);
  std::array<uint8_t, kPayloadNonceBytes> nonce{};
  if (base::Error err = base::RandomFill(nonce)) {
    sodium_memzero(file_key.data(), file_key.size());
    return std::unexpected(err);
  }
  const crypto::SecretArray<32> key = PayloadKey(file_key, nonce);
  // The payload key is all the writer needs, so the file key is wiped before the write to dst can
  // fail.
  sodium_memzero(file_key.data(), file_key.size());
  header.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  std::unique_ptr<EncryptWriter> w(new EncryptWriter(dst, key));
  TV_TRY(dst.Write(header));
  return w;
}

base::Error EncryptWriter::Seal(bool last) {
  // An inner call holds kChunkSize + 1 bytes and leaves one behind; the final call holds at most
  // kChunkSize and takes them all, down to zero bytes for an empty payload.
  size_t n = std::min(buf_.size(), kChunkSize);
  std::vector<uint8_t> sealed = crypto::ChaCha20Poly1305Seal(
      key_, ChunkNonce(counter_, last),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf_.data()), n));
  ++counter_;
  buf_.erase(0, n);
  if (base::Error err = dst_.Write(
          std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()))) {
    err_ = err;
    return err;
  }
  return {};
}

base::Error EncryptWriter::Write(std::string_view data) {
  if (err_) return err_;
  if (closed_) return ErrWriterClosed;
  while (!data.empty()) {
    // A full chunk is sealed only once more data shows it is not the last one.
    size_t take = std::min(data.size(), kChunkSize + 1 - buf_.size());
    buf_.append(data.substr(0, take));
    data.remove_prefix(take);
    // After 65536 bytes nothing is sealed yet; one more makes 65537, which seals 65536 and keeps
    // 1, so the final chunk is empty only for an empty payload.
    if (buf_.size() > kChunkSize) TV_TRY_ERR(Seal(/*last=*/false));
  }
  return {};
}

base::Error EncryptWriter::Close() {
  if (err_) return err_;
  if (closed_) return ErrWriterClosed;
  closed_ = true;
  return Seal(/*last=*/true);
}

}  // namespace torvelin::age
