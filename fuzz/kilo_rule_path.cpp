// The rule path of a Kilo memory: the part of a source path (possibly another system's) from its
// first ".kilo" or ".kilocode" folder followed by a rules folder. The result is joined below a
// project or home folder, so it must stay there: it starts with that folder and its rules folder,
// holds no "." or ".." component and no empty one, and is a rule file exactly when it ends in
// ".md".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/adapter/kilo/kilo.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto rel = adapter::kilo::KiloRuleRelPath(in);
  const bool rule = adapter::kilo::IsKiloRuleMarkdown(in);
  if (!rel) {
    FUZZ_CHECK(!rule, "a rule file without a rule path");
    return 0;
  }
  FUZZ_CHECK(rel->starts_with(".kilo/rules") || rel->starts_with(".kilocode/rules"),
             "a rule path that does not start at its rules folder");
  FUZZ_CHECK(rel->find('\\') == std::string::npos, "a rule path with a backslash");
  size_t start = 0;
  for (size_t i = 0; i <= rel->size(); ++i) {
    if (i < rel->size() && (*rel)[i] != '/') continue;
    const std::string_view part = std::string_view(*rel).substr(start, i - start);
    FUZZ_CHECK(!part.empty() && part != "." && part != "..", "a rule path leaves its folder");
    start = i + 1;
  }
  FUZZ_CHECK(adapter::kilo::KiloRuleRelPath(*rel) == rel, "a rule path is not its own rule path");
  return 0;
}
