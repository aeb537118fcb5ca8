#pragma once
// Recipients and identities: the two sides of a header stanza. A recipient wraps the file key of
// one file into stanzas; an identity finds the stanzas meant for it and unwraps the file key.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace torvelin::age {

// The random symmetric key of one file; everything else is derived from it.
using FileKey = std::array<uint8_t, 16>;

// One recipient stanza of a header: "-> <type> <args...>" and its decoded body.
struct Stanza {
  std::string Type;
  std::vector<std::string> Args;
  std::vector<uint8_t> Body;
};

class Recipient {
 public:
  virtual ~Recipient() = default;
  // The stanzas that carry file_key to this recipient.
  virtual base::Result<std::vector<Stanza>> Wrap(const FileKey& file_key) const = 0;
  // Whether the header may hold no other stanza (the passphrase recipient: a file encrypted with
  // a passphrase must not be decryptable by anything but that passphrase).
  virtual bool SoleRecipient() const { return false; }
};

class Identity {
 public:
  virtual ~Identity() = default;
  // The file key from the first stanza this identity opens; ErrIncorrectIdentity (by identity)
  // when none is meant for it; any other error for a malformed stanza of its type, which ends
  // the decryption.
  virtual base::Result<FileKey> Unwrap(std::span<const Stanza> stanzas) const = 0;
};

using IdentityList = std::vector<std::shared_ptr<const Identity>>;
using RecipientList = std::vector<std::shared_ptr<const Recipient>>;

}  // namespace torvelin::age
