#pragma once
// The passphrase recipient type ("scrypt"): the file key is sealed under scrypt(passphrase,
// label || 16-byte salt, N = 2^work factor, r = 8, p = 1). A header with a passphrase stanza must
// hold no other stanza. The work factor is written in the stanza, so a reader bounds it before
// doing the work: scrypt's memory is 1 KiB times 2^work factor.

#include <span>
#include <string>
#include <vector>

#include "internal/age/recipient.h"
#include "internal/base/error.h"

namespace torvelin::age {

inline constexpr std::string_view kScryptStanzaType = "scrypt";
// The work factor used for encryption unless the caller chooses another (256 MiB, about a
// second).
inline constexpr int kDefaultScryptWorkFactor = 18;
// The highest work factor decryption accepts unless the caller chooses another (1 GiB).
inline constexpr int kDefaultMaxScryptWorkFactor = 20;
// The range a work factor may take at all.
inline constexpr int kMinScryptWorkFactor = 1;
inline constexpr int kMaxScryptWorkFactor = 30;

class ScryptRecipient : public Recipient {
 public:
  explicit ScryptRecipient(std::string passphrase, int work_factor = kDefaultScryptWorkFactor)
      : passphrase_(std::move(passphrase)), work_factor_(work_factor) {}
  ~ScryptRecipient() override;

  // Fails for a work factor outside 1..30.
  base::Result<std::vector<Stanza>> Wrap(const FileKey& file_key) const override;
  bool SoleRecipient() const override { return true; }

 private:
  std::string passphrase_;
  int work_factor_;
};

class ScryptIdentity : public Identity {
 public:
  explicit ScryptIdentity(std::string passphrase, int max_work_factor = kDefaultMaxScryptWorkFactor)
      : passphrase_(std::move(passphrase)), max_work_factor_(max_work_factor) {}
  ~ScryptIdentity() override;

  // Opens the "scrypt" stanza. A stanza whose work factor is above the bound fails wrapping
  // securewire::ErrResourceLimitExceeded before any work is done; a wrong passphrase is
  // ErrIncorrectIdentity; a malformed stanza is ErrMalformedHeader.
  base::Result<FileKey> Unwrap(std::span<const Stanza> stanzas) const override;

 private:
  std::string passphrase_;
  int max_work_factor_;
};

}  // namespace torvelin::age
