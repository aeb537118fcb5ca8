#pragma once
// Encryption to an age v1 file, streamed: the header goes out when the encryptor is made, each
// 64 KiB chunk as soon as the next byte shows it is not the last, and the final chunk on Close.
// At most one chunk of plaintext is held.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/age/recipient.h"
#include "internal/base/error.h"
#include "internal/crypto/secret.h"
#include "internal/platform/file.h"

namespace torvelin::age {

class EncryptWriter : public platform::Writer {
 public:
  EncryptWriter(const EncryptWriter&) = delete;
  EncryptWriter& operator=(const EncryptWriter&) = delete;

  // Encrypts data; full chunks go to the destination.
  base::Error Write(std::string_view data) override;
  // Writes the final chunk. The destination is not closed. Further calls fail with
  // ErrWriterClosed; a failed write makes every later call fail the same way.
  [[nodiscard]] base::Error Close();

 private:
  friend base::Result<std::unique_ptr<EncryptWriter>> Encrypt(platform::Writer&,
                                                              const RecipientList&);
  EncryptWriter(platform::Writer& dst, const crypto::SecretArray<32>& key) : dst_(dst), key_(key) {}
  base::Error Seal(bool last);

  platform::Writer& dst_;
  crypto::SecretArray<32> key_;
  std::string buf_;
  uint64_t counter_ = 0;
  bool closed_ = false;
  base::Error err_;
};

// Makes a new file key, wraps it for every recipient, writes the header and the payload nonce to
// dst, and returns the writer for the plaintext. dst must outlive the writer. Fails without
// writing when there is no recipient or when a recipient that must be alone (a passphrase) is
// given together with any other.
base::Result<std::unique_ptr<EncryptWriter>> Encrypt(platform::Writer& dst,
                                                     const RecipientList& recipients);

}  // namespace torvelin::age
