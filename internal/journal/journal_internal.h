#pragma once
// Pieces shared by the files of the journal package.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"

namespace torvelin::journal::internal {

// ^[a-z][a-z0-9_.-]{0,63}$: a journal kind or a root identifier.
bool IsJournalName(std::string_view s);


// The SHA-256 of a private regular file of root, opened with the integrity check when the root
// is a DirIntegrity root. A missing path is "absent" without error.
struct Digested {
  bool Present = false;
  base::Sha256Digest Digest{};
};
base::Result<Digested> HashRegular(const privatefs::Root& root, std::string_view rel);

}  // namespace torvelin::journal::internal
