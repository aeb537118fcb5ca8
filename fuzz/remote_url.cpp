// Remote-derived project identifiers. The first input byte picks the version control system
// (git or hg), the rest is a remote text. An identifier made from a remote is its own remote
// identity, and an ordinary one (no "@%?#", edge blanks or suffix) also comes back unchanged when
// normalised again as a remote; the remote identity of any text is itself a fixed point.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/text.h"
#include "internal/project/identity.h"

using namespace torvelin;

namespace {

bool Ordinary(std::string_view id, std::string_view vcs) {
  if (id.find_first_of("@%?#") != std::string_view::npos) return false;
  if (base::TrimSpace(id) != id) return false;
  const std::string_view suffix = vcs == "git" ? ".git" : ".hg";
  return id.size() < suffix.size() ||
         !base::EqualFoldASCII(id.substr(id.size() - suffix.size()), suffix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view vcs = data[0] % 2 == 0 ? "git" : "hg";
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string where = std::string(vcs) + " remote";

  auto id = project::internal::NormalizeRemoteURL(rest, vcs);
  if (id) {
    auto identity = project::NormalizeRemoteIdentity(*id, vcs);
    FUZZ_CHECK(identity.has_value() && *identity == *id,
               where + ": a remote-derived identifier is not its own remote identity");
  }
  if (id && Ordinary(*id, vcs)) {
    auto twice = project::internal::NormalizeRemoteURL(*id, vcs);
    FUZZ_CHECK(twice.has_value(),
               where + ": its own identifier is refused: " + twice.error().Message());
    FUZZ_CHECK(*twice == *id, where + ": normalising is not idempotent: " + *id + " -> " + *twice);
  }
  auto identity = project::NormalizeRemoteIdentity(rest, vcs);
  if (identity) {
    auto again = project::NormalizeRemoteIdentity(*identity, vcs);
    FUZZ_CHECK(again.has_value() && *again == *identity,
               where + ": a remote identity is not its own remote identity");
  }
  return 0;
}
