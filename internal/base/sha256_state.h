#pragma once
// SHA-256 with a state that can be saved (hash.h's Sha256 holds an opaque digest context).

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/hash.h"

namespace torvelin::base {

// SHA-256 whose running state can be written out and taken up again: a hash over a list that only
// grows is carried across a restart without the list being read again. The state is a plain
// value (copies go on apart). Saved gives it as text of this program's own ("sha256-state-1:",
// the eight chaining words, the count of bytes hashed and the bytes of the unfinished block, in
// hex); Restore takes only such a text, nullopt for anything else.
class Sha256State {
 public:
  Sha256State();
  Sha256State& Update(std::string_view data);
  // The digest of the bytes so far; the state goes on from them.
  Sha256Digest Digest() const;
  std::string Saved() const;
  static std::optional<Sha256State> Restore(std::string_view text);

 private:
  // OpenSSL's SHA256_CTX, held by value (its layout is part of OpenSSL's interface).
  alignas(8) std::array<unsigned char, 112> ctx_{};
};

}  // namespace torvelin::base
