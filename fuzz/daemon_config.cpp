// The daemon settings file (config.json). The input replaces the file; what loads is written
// back, reads to a record that writes the very same bytes again (a settings file must not change
// on every save), and the web section it always writes is found.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "internal/daemon/config.h"

using namespace torvelin;
using fuzz::ReadOrEmpty;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const fuzz::Scratch& s = fuzz::Scratch::Get();
  s.WriteFile("config.json", in);
  auto cfg = daemon::LoadConfig(s.Path("config.json"));
  if (!cfg) return 0;
  base::Error err = daemon::WriteConfig(s.Path("config.json"), *cfg);
  FUZZ_CHECK(!err, "a loaded settings record does not write: " + err.Message());
  const std::string once = ReadOrEmpty(s.Path("config.json"));
  auto back = daemon::LoadConfig(s.Path("config.json"));
  FUZZ_CHECK(back.has_value(), "the written settings do not load: " + back.error().Message());
  err = daemon::WriteConfig(s.Path("config.json"), *back);
  FUZZ_CHECK(!err, "reloaded settings do not write: " + err.Message());
  FUZZ_CHECK(ReadOrEmpty(s.Path("config.json")) == once, "writing the settings is not stable");
  auto web = daemon::ConfigHasWebSection(s.Path("config.json"));
  FUZZ_CHECK(web.has_value() && *web, "the web section the writer always writes is not found");
  return 0;
}
