// The JSON form of a Hermes session (the content of "tcf.hermes.session.v1" payloads, read back
// from the store and from peers): reading never crashes; a bundle that was read writes again
// (unless it holds a number no JSON can carry), reads back to the same value, and writes the
// same bytes the second time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/adapter/hermes/db/rows.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto bundle = adapter::hermes::db::UnmarshalBundle(input);
  if (!bundle) return 0;
  auto json = adapter::hermes::db::MarshalBundle(*bundle);
  if (!json) return 0;
  auto again = adapter::hermes::db::UnmarshalBundle(*json);
  FUZZ_CHECK(again.has_value(), "written bundle does not read: " + again.error().Message());
  FUZZ_CHECK(*again == *bundle, "bundle changed through its JSON form: " + *json);
  auto second = adapter::hermes::db::MarshalBundle(*again);
  FUZZ_CHECK(second.has_value() && *second == *json, "second writing differs: " + *json);
  return 0;
}
