#pragma once
// The identity file: one "AGE-SECRET-KEY-1..." per line; empty lines and lines beginning with
// "#" are skipped; a line may end with "\r\n".

#include <string_view>
#include <vector>

#include "internal/age/x25519.h"
#include "internal/base/error.h"

namespace torvelin::age {

// The identities of an identity file, in file order. Errors: "age: identity file line <n>:
// <reason>" (n counted from 1, the reason never showing the secret) and "age: no identities
// found" for a file without any. The caller bounds the text's size.
base::Result<std::vector<X25519Identity>> ParseIdentities(std::string_view text);

}  // namespace torvelin::age
