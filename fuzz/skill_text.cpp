// The texts a skill import reads from another agent's SKILL.md and memory folder: the origin
// marker, the "allowed-tools:" front matter of every dialect and an auto-memory entry's front
// matter. A marker appended to any content is found again with the content it closed; the
// dialect mappings are idempotent; an entry's body comes back trimmed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/skill.h"
#include "internal/adapter/skilldialect/dialect.h"
#include "internal/base/text.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  adapter::SkillMarker found = adapter::ParseSkillMarker(in);
  if (found.Found) {
    FUZZ_CHECK(!found.ArtifactID.empty(), "a marker without an ID is found");
    FUZZ_CHECK(found.Content.ends_with('\n') && !found.Content.ends_with("\n\n"),
               "the content before a marker does not end in one line feed");
  }
  const std::string id = "0190a1b2-c3d4-7e5f-8a6b-000000000001";
  const adapter::SkillMarker back = adapter::ParseSkillMarker(adapter::AppendSkillMarker(in, id));
  FUZZ_CHECK(back.Found && back.ArtifactID == id, "an appended marker is not found again");
  std::string want(in);
  while (want.ends_with('\n')) want.pop_back();
  FUZZ_CHECK(back.Content == want + "\n", "the content a marker closes changes");

  for (const char* agent : {"claude-code", "codex", "kilo", "hermes", "openclaw", "other"}) {
    const std::string norm = adapter::skilldialect::Normalize(agent, in);
    FUZZ_CHECK(adapter::skilldialect::Normalize(agent, norm) == norm,
               std::string("normalising twice differs for ") + agent);
    const std::string native = adapter::skilldialect::Denormalize(agent, norm);
    FUZZ_CHECK(adapter::skilldialect::Denormalize(agent, native) == native,
               std::string("denormalising twice differs for ") + agent);
  }

  const adapter::claudecode::AutoMemoryEntry entry = adapter::claudecode::ParseAutoMemoryEntry(in);
  FUZZ_CHECK(base::TrimSpace(entry.Body) == entry.Body, "an entry's body is not trimmed");
  FUZZ_CHECK(base::TrimSpace(entry.Type) == entry.Type, "an entry's type is not trimmed");
  return 0;
}
