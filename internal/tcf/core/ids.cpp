#include "internal/tcf/core/ids.h"

#include <cstdio>
#include <cstdlib>

#include "internal/base/uuid.h"
#include "internal/securewire/errors.h"

namespace torvelin::tcf {
namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether s matches the pattern, where 'x' is a lower-case hex digit, 'v' one of 8, 9, a, b and
// any other byte stands for itself.
bool MatchesShape(std::string_view s, std::string_view shape) {
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char want = shape[i];
    const char c = s[i];
    if (want == 'x') {
      if (!IsLowerHex(c)) return false;
    } else if (want == 'v') {
      if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
    } else if (c != want) {
      return false;
    }
  }
  return true;
}

// A relayed copy of an event: the original version-7 identifier, "-r-" and 8 hex digits.
bool IsRelayedEventID(std::string_view id) {
  return MatchesShape(id, "xxxxxxxx-xxxx-7xxx-vxxx-xxxxxxxxxxxx-r-xxxxxxxx");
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
  if (ValidateWireUUIDv7(id).Ok()) return {};
  if (IsRelayedEventID(id)) return {};
  return base::Errorf("tcf: wire event id: {}", base::W(securewire::ErrUnsafeIdentifier));
}

}  // namespace torvelin::tcf
