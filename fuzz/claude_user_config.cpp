// The merge of the MCP servers into ~/.claude.json that the Claude Code adapter's export runs:
// the input is the file found there. What merges is a JSON object whose "mcpServers" is the
// rendered set's, and merging again gives the very same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/adapter/claudecode/claudecode.h"
#include "internal/base/json.h"
#include "internal/mcp/canonical.h"
#include "internal/mcp/json_shapes.h"

using namespace torvelin;

namespace {

const std::string& Rendered() {
  static const std::string* text = [] {
    auto set = mcp::FromMCPJSON(
        R"({"mcpServers":{"files":{"command":"npx","args":["-y","fs"],"env":{"ROOT":"/tmp"}},)"
        R"("web":{"type":"http","url":"https://example.com/mcp"}}})");
    FUZZ_CHECK(set.has_value(), "the fixed set does not read");
    auto rendered = mcp::ToMCPJSON(*set);
    FUZZ_CHECK(rendered.has_value(), "the fixed set does not render");
    return new std::string(*rendered);
  }();
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string existing(reinterpret_cast<const char*>(data), size);
  auto merged = adapter::claudecode::MergeMCPServersIntoUserConfig(existing, Rendered());
  if (!merged) return 0;
  auto doc = base::ParseJson(*merged);
  FUZZ_CHECK(doc.has_value() && doc->IsObject(), "a merged config is not a JSON object");
  const base::JsonValue* servers = doc->Find("mcpServers");
  auto rendered = base::ParseJson(Rendered());
  FUZZ_CHECK(servers != nullptr && rendered.has_value(), "the merged config has no mcpServers");
  auto want = base::EncodeJson(*rendered->Find("mcpServers"));
  auto got = base::EncodeJson(*servers);
  FUZZ_CHECK(want && got && *want == *got, "the merged servers are not the rendered ones");
  auto twice = adapter::claudecode::MergeMCPServersIntoUserConfig(*merged, Rendered());
  FUZZ_CHECK(twice.has_value() && *twice == *merged, "merging again changes the config");
  return 0;
}
