// The project registry reader (projects.json). A file is accepted only in its one canonical
// encoding: whatever reads re-encodes to the very same bytes, and those bytes read to the same
// state again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/project/registry_file.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto state = project::DecodeRegistry(in);
  if (!state) return 0;
  project::RegistryState copy = *state;
  auto bytes = project::MarshalRegistry(copy);
  FUZZ_CHECK(bytes.has_value(), "an accepted registry does not encode: " + bytes.error().Message());
  FUZZ_CHECK(*bytes == in, "an accepted registry re-encodes to other bytes");
  auto again = project::DecodeRegistry(*bytes);
  FUZZ_CHECK(again.has_value() && *again == *state, "a re-encoded registry reads differently");
  return 0;
}
