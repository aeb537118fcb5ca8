// The Hermes watcher's state file (hermeswatch.state.json, which a user may also name with
// `hermes watch --state-file`): reading never crashes; a state that was read writes again (unless
// it holds a number no JSON can carry), reads back to the same value, and writes the same bytes
// the second time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/adapter/hermes/watch/watcher.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto state = adapter::hermes::watch::DecodeState(input);
  if (!state) return 0;
  auto json = adapter::hermes::watch::EncodeState(*state);
  if (!json) return 0;
  auto again = adapter::hermes::watch::DecodeState(*json);
  FUZZ_CHECK(again.has_value(), "written state does not read: " + again.error().Message());
  FUZZ_CHECK(*again == *state, "state changed through its JSON form: " + *json);
  auto second = adapter::hermes::watch::EncodeState(*again);
  FUZZ_CHECK(second.has_value() && *second == *json, "second writing differs: " + *json);
  return 0;
}
