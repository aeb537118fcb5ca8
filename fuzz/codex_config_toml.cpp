// The merge of Codex's config.toml. Whatever the existing text, a merge either refuses it or
// gives a document that parses, keeps every key outside "mcp_servers" and holds exactly the
// rendered servers; merging the same servers into that result changes no byte (an unchanged
// server keeps its lines). Reading the model provider never fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/adapter/codex/config_toml.h"
#include "internal/adapter/codex/session_writer.h"
#include "internal/config/toml_text.h"

using namespace torvelin;

namespace {

constexpr std::string_view kRendered =
    "[mcp_servers.gh]\ncommand = 'gh-mcp'\n\n  [mcp_servers.gh.env]\n  TOKEN = 'x'\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view existing(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(!adapter::codex::CodexConfiguredModelProvider(existing).empty(), "no provider");
  auto merged = adapter::codex::MergeMCPServersIntoConfigTOML(existing, kRendered);
  if (!merged) return 0;
  if (existing.empty()) return 0;
  auto before = config::ParseTOML(existing);
  auto after = config::ParseTOML(*merged);
  auto want = config::ParseTOML(kRendered);
  FUZZ_CHECK(before.has_value() && after.has_value() && want.has_value(),
             "merged config.toml does not parse");
  const toml::table* servers = (*after)["mcp_servers"].as_table();
  FUZZ_CHECK(servers != nullptr && *servers == *(*want)["mcp_servers"].as_table(),
             "servers differ from the rendered ones");
  before->erase("mcp_servers");
  after->erase("mcp_servers");
  FUZZ_CHECK(*before == *after, "a key outside mcp_servers changed");
  auto again = adapter::codex::MergeMCPServersIntoConfigTOML(*merged, kRendered);
  FUZZ_CHECK(again.has_value() && *again == *merged, "merging the same servers again changed it");
  return 0;
}
