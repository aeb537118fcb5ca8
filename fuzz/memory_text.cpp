// The memory text operations over any bytes (a memory file need not be UTF-8). The input is the
// base text, then the bodies of memory entries, separated by NUL bytes; the first body's first
// line doubles as a project section ID. Composing twice adds nothing new, stripping the bodies
// leaves none of their lines, and a section upserted into a text without section markers is
// found again and stripped away whole.
#include "internal/adapter/memory_text.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/base/text.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (std::string_view rest = in;;) {
    const size_t nul = rest.find('\0');
    parts.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  const std::string base = parts[0];
  const std::vector<std::string> bodies(parts.begin() + 1, parts.end());

  const std::string composed = adapter::ComposeAppendedMemory(base, bodies);
  FUZZ_CHECK(adapter::ComposeAppendedMemory(composed, bodies) == composed,
             "composing the same bodies again changes the memory");
  std::set<std::string_view> body_lines;
  for (const auto& b : bodies) {
    for (std::string_view line : base::Split(b, '\n')) {
      std::string_view t = base::TrimSpace(line);
      if (!t.empty()) body_lines.insert(t);
    }
  }
  const std::string stripped = adapter::StripAppendedMemory(composed, bodies);
  for (std::string_view line : base::Split(stripped, '\n')) {
    FUZZ_CHECK(!body_lines.contains(base::TrimSpace(line)), "a body line survives stripping");
  }

  std::string id = bodies.empty() ? "codehost/team/app" : bodies[0].substr(0, 64);
  id = id.substr(0, id.find('\n'));
  if (id.empty()) id = "local:2b72f9:notes";
  const std::string upserted = adapter::UpsertProjectSection(base, id, "Name", "the body\n");
  const std::string again = adapter::UpsertProjectSection(upserted, id, "Name", "the body\n");
  (void)adapter::StripProjectSections(again);
  if (base.find("torvelin:project-memory:") == std::string::npos &&
      !base::TrimSpace(base).empty()) {
    FUZZ_CHECK(again == upserted, "a section is not found again by its ID");
    FUZZ_CHECK(adapter::StripProjectSections(upserted) == adapter::StripProjectSections(base),
               "stripping does not take the upserted section away whole");
  }
  return 0;
}
