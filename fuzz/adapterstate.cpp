// The adapter switches file (adapters.json). The input replaces the file; what loads is kept by
// a change: switching a name off adds it to what was there (repeats and unknown names kept as
// set members), switching it on again removes it, and the file the store writes loads to what
// it wrote and is written again to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "internal/adapterstate/adapter_state.h"

using namespace torvelin;
using fuzz::ReadOrEmpty;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const fuzz::Scratch& s = fuzz::Scratch::Get();
  s.WriteFile("adapters.json", in);
  adapterstate::Store store(s.Path("adapters.json"));
  auto names = store.Load();
  if (!names) {
    FUZZ_CHECK(!store.DisabledSet(), "a file that does not load gives a set");
    return 0;
  }
  const std::set<std::string> before(names->begin(), names->end());
  auto set = store.DisabledSet();
  FUZZ_CHECK(set.has_value() && *set == before, "the set differs from the loaded list");

  const std::string name = "fuzz-adapter";
  FUZZ_CHECK(!store.Disable(name), "switching an adapter off failed");
  std::set<std::string> want = before;
  want.insert(name);
  set = store.DisabledSet();
  FUZZ_CHECK(set.has_value() && *set == want, "switching off lost or added a name");

  FUZZ_CHECK(!store.Enable(name), "switching an adapter on failed");
  want.erase(name);
  set = store.DisabledSet();
  FUZZ_CHECK(set.has_value() && *set == want, "switching on lost or kept a name");
  // Switching off a name already listed writes nothing, so the input's own bytes may still be
  // there after the first switch; from the first real write on, the bytes are the store's own.
  FUZZ_CHECK(!store.Disable(name), "switching an adapter off again failed");
  const std::string written = ReadOrEmpty(s.Path("adapters.json"));
  FUZZ_CHECK(!store.Enable(name), "switching an adapter on again failed");
  FUZZ_CHECK(!store.Disable(name), "switching an adapter off a third time failed");
  FUZZ_CHECK(ReadOrEmpty(s.Path("adapters.json")) == written, "the written file is not stable");
  return 0;
}
