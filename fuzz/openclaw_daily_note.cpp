// OpenClaw's daily-note names (YYYY-MM-DD.md, YYYY-MM-DD-<slug>.md). A daily note is written to
// the workspace's memory folder under its own name, so a name taken for one must be a plain file
// name: no separator, no "..", and of the shape the test describes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/adapter/openclaw/openclaw.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!adapter::openclaw::IsDailyNoteFilename(in)) return 0;
  FUZZ_CHECK(in.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos,
             "a daily note name with a separator");
  FUZZ_CHECK(in.find("..") == std::string_view::npos, "a daily note name holds \"..\"");
  FUZZ_CHECK(in.size() >= 13 && in.ends_with(".md"), "a daily note name of the wrong shape");
  for (size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    FUZZ_CHECK(dash ? in[i] == '-' : (in[i] >= '0' && in[i] <= '9'), "a daily note without a date");
  }
  return 0;
}
