#include "internal/tcf/ids.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/uuid.h"
#include "internal/securewire/errors.h"

namespace torvelin::tcf {
namespace {

// A relayed copy of an event: the original version-7 identifier, "-r-" and 8 hex digits.
const re2::RE2& RelayedEventIDRE() {
  static const re2::RE2* re = new re2::RE2(
      "^([0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})-r-([0-9a-f]{8})$");
  return *re;
}

}  // namespace

std::string NewID() {
  auto id = base::NewUUIDv7();
  if (!id) {
    std::fprintf(stderr, "uuid: NewV7 failed: %s\n", id.error().Message().c_str());
    std::abort();
  }
  return id->String();
}

base::Error ValidateWireUUIDv7(std::string_view id) {
  // Parsing accepts braced, URN and 32-digit forms and either case; requiring the canonical
  // rendering to equal the input byte for byte refuses all of those.
  if (!base::IsCanonicalUUIDv7(id)) {
    return base::Errorf("tcf: uuidv7: {}", base::W(securewire::ErrUnsafeIdentifier));
  }
  return {};
}

base::Error ValidateWireEventID(std::string_view id) {
  if (ValidateWireUUIDv7(id).ok()) return {};
  if (re2::RE2::FullMatch(id, RelayedEventIDRE())) return {};
  return base::Errorf("tcf: wire event id: {}", base::W(securewire::ErrUnsafeIdentifier));
}

}  // namespace torvelin::tcf
