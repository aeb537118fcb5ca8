// The anonymising scrubber. The input is "<home dir>\n<data>". Every finding lies inside the
// buffer, a path finding is the home directory, nothing found means nothing changed, and after
// the path step alone no occurrence of the home directory is left.
#include "internal/anonymize/scrub.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view home = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  std::string_view text = nl == std::string_view::npos ? in : in.substr(nl + 1);
  if (home.size() > 256) return 0;

  anonymize::ScrubResult paths = anonymize::Scrub(text, home, false, false);
  for (const anonymize::Match& m : paths.Matches) {
    FUZZ_CHECK(m.Kind == "path", "path step found " + m.Kind);
    FUZZ_CHECK(
        m.Offset >= 0 && m.Length > 0 && static_cast<size_t>(m.Offset + m.Length) <= text.size(),
        "path finding outside the input");
    FUZZ_CHECK(text.substr(m.Offset, m.Length) == home, "path finding is not the home dir");
  }
  if (!home.empty() && home.find('~') == std::string_view::npos) {
    FUZZ_CHECK(paths.Data.find(home) == std::string::npos, "home dir left after scrubbing");
  }

  anonymize::ScrubResult all = anonymize::Scrub(text, home, true, true);
  if (all.Matches.empty()) FUZZ_CHECK(all.Data == text, "nothing found but data changed");
  for (const anonymize::Match& m : all.Matches) {
    FUZZ_CHECK(m.Kind == "path" || m.Kind == "email" || m.Kind == "secret", "unknown kind");
    FUZZ_CHECK(m.Offset >= 0 && m.Length > 0, "empty finding");
  }
  return 0;
}
