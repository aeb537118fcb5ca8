#pragma once
// Decryption of an age v1 file from a reader, streamed: the header is read under a size bound,
// the file key unwrapped by the first identity that can, the header MAC checked, and the payload
// then decrypted one 64 KiB chunk at a time as the caller reads. A chunk's plaintext is handed
// out only after the chunk authenticated, and the end of the plaintext is reported only after
// the final chunk authenticated and nothing followed it.

#include <array>
#include <memory>
#include <string>

#include "internal/age/format.h"
#include "internal/age/recipient.h"
#include "internal/base/error.h"
#include "internal/platform/file.h"

namespace torvelin::age {

// The default bound on the header: room for hundreds of stanzas.
inline constexpr size_t kDefaultMaxHeaderBytes = 64 * 1024;

struct DecryptLimits {
  size_t MaxHeaderBytes = kDefaultMaxHeaderBytes;
};

// Plaintext of one file. Errors are sticky: after one, every Read returns it again.
class DecryptReader : public platform::Reader {
 public:
  DecryptReader(const DecryptReader&) = delete;
  DecryptReader& operator=(const DecryptReader&) = delete;
  ~DecryptReader() override;

  // Fails with ErrPayloadAuth, ErrTruncated, ErrTrailingData, ErrEmptyFinalChunk or the source's
  // error.
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  friend base::Result<std::unique_ptr<DecryptReader>> Decrypt(platform::Reader&,
                                                              const IdentityList&,
                                                              const DecryptLimits&);
  DecryptReader(platform::Reader& src, const crypto::SecretArray<32>& key, std::string pending)
      : src_(src), key_(key), in_(std::move(pending)) {}
  base::Error NextChunk();
  base::Result<size_t> Fill(size_t want);

  platform::Reader& src_;
  crypto::SecretArray<32> key_;
  std::string in_;     // ciphertext read ahead of the current chunk
  std::string plain_;  // the current chunk's plaintext
  size_t plain_pos_ = 0;
  uint64_t counter_ = 0;
  bool done_ = false;
  base::Error err_;
};

// Reads the header from src and returns the reader of the plaintext; src must outlive it.
// Errors: a malformed header (ErrMalformedHeader), a header above the bound or a passphrase work
// factor above an identity's bound (securewire::ErrResourceLimitExceeded), a passphrase stanza
// beside others (ErrScryptNotAlone), no identity that opens a stanza (ErrNoIdentityMatch), a bad
// header MAC (ErrHeaderMAC), an input that ends before the payload nonce (ErrTruncated).
base::Result<std::unique_ptr<DecryptReader>> Decrypt(platform::Reader& src,
                                                     const IdentityList& identities,
                                                     const DecryptLimits& limits = {});

}  // namespace torvelin::age
