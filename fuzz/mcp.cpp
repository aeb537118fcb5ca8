// The MCP settings codecs. The first input byte picks the shape the rest is read in (Claude
// Code's JSON, Kilo's JSONC, OpenClaw's JSON, Codex's TOML, Hermes' YAML, the canonical JSON).
// Whatever reads writes back in that shape to bytes that read to the same set and, from the
// second write on, write the very same bytes (a set that changed on every round would sync
// without end), and merging a set into any file
// either fails or gives a file that reads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/mcp/canonical.h"
#include "internal/mcp/json_shapes.h"
#include "internal/mcp/toml_shape.h"
#include "internal/mcp/yaml_shape.h"

using namespace torvelin;

namespace {

struct Shape {
  const char* name;
  std::function<base::Result<mcp::Canonical>(std::string_view)> read;
  std::function<base::Result<std::string>(const mcp::Canonical&)> write;
};

const Shape kShapes[] = {
    {"mcp json", mcp::FromMCPJSON, mcp::ToMCPJSON},
    {"kilo jsonc", mcp::FromKiloJSONC, mcp::ToKiloJSONC},
    {"openclaw json", mcp::FromOpenClawJSON, mcp::ToOpenClawJSON},
    {"toml", mcp::FromMCPTOML, mcp::ToMCPTOML},
    {"hermes yaml", mcp::FromHermesYAML, mcp::ToHermesYAML},
    {"canonical", mcp::Decode, mcp::Encode},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Shape& shape = kShapes[data[0] % std::size(kShapes)];
  auto set = shape.read(rest);
  if (!set) return 0;
  const std::string name = shape.name;
  if (auto once = shape.write(*set)) {
    // The first write may normalise (invalid UTF-8 becomes U+FFFD, which can reorder keys); from
    // then on the set must not change and the bytes must stay the same.
    auto back = shape.read(*once);
    FUZZ_CHECK(back.has_value(), name + ": written set does not read: " + back.error().Message());
    auto twice = shape.write(*back);
    FUZZ_CHECK(twice.has_value(), name + ": a set read from our own file does not write");
    auto again = shape.read(*twice);
    FUZZ_CHECK(again.has_value() && *again == *back, name + ": the set changes on a round trip");
    auto thrice = shape.write(*again);
    FUZZ_CHECK(thrice.has_value() && *thrice == *twice, name + ": writing is not stable");
  }
  if (auto merged = mcp::MergeIntoClaudeJSON(rest, *set)) {
    auto back = mcp::FromMCPJSON(*merged);
    FUZZ_CHECK(back.has_value(), "merged Claude file does not read: " + back.error().Message());
  }
  if (auto merged = mcp::MergeIntoOpenClawJSON(rest, *set)) {
    auto back = mcp::FromOpenClawJSON(*merged);
    FUZZ_CHECK(back.has_value(), "merged OpenClaw file does not read: " + back.error().Message());
  }
  return 0;
}
