// Configuration load and SetKey. The input is "<key>\n<value>\n<file>": the file is loaded as the
// user layer, then the key is set in it. An edit never makes a loadable file unloadable, a
// refused edit leaves the file's bytes as they were, and an edit that succeeds loads back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "internal/config/edit.h"
#include "internal/config/load.h"
#include "internal/config/validate.h"

using namespace torvelin;

using fuzz::ReadOrEmpty;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t a = in.find('\n');
  if (a == std::string_view::npos) return 0;
  size_t b = in.find('\n', a + 1);
  if (b == std::string_view::npos) return 0;
  const std::string key(in.substr(0, a));
  const std::string value(in.substr(a + 1, b - a - 1));
  const fuzz::Scratch& s = fuzz::Scratch::Get();
  const std::string path = s.Path("config.toml");
  s.WriteFile("config.toml", in.substr(b + 1));

  const std::vector<std::string> env{"TORVELIN_LOG_LEVEL=debug"};
  auto before = config::Load("", path, "", env, {});
  const std::string bytes_before = ReadOrEmpty(path);
  base::Error err = config::SetKey(path, key, value);
  auto after = config::Load("", path, "", env, {});
  if (before) {
    FUZZ_CHECK(after.has_value(),
               "an edit made a loadable file unloadable: " + after.error().Message());
  }
  if (err) {
    FUZZ_CHECK(ReadOrEmpty(path) == bytes_before, "a refused edit changed the file");
  } else if (before) {
    FUZZ_CHECK(after.has_value(), "an accepted edit does not load: " + after.error().Message());
    base::Error unset = config::UnsetKey(path, key);
    auto again = config::Load("", path, "", env, {});
    FUZZ_CHECK(again.has_value() || unset, "removing the key made the file unloadable");
  }
  (void)config::Validate(ReadOrEmpty(path));
  return 0;
}
