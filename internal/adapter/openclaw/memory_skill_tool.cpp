// OpenClaw's MCP settings ("mcp"."servers" of openclaw.json); its memories (the workspace's
// MEMORY.md shared with the project memories, the other workspace files and the daily notes),
// skills and tools move with the shared operations of native_kinds.h.

#include "internal/adapter/openclaw/openclaw.h"
#include "internal/base/json.h"
#include "internal/mcp/json_shapes.h"
#include "internal/secrets/adapter_views.h"

namespace torvelin::adapter::openclaw {

namespace {

constexpr std::string_view kPrefix = "openclaw";

// Whether the configuration has "mcp"."servers" (comments and trailing commas allowed).
bool HasServers(std::string_view bytes) {
  auto doc = base::ParseJson(mcp::StripTrailingCommas(mcp::StripComments(bytes)));
  if (!doc || !doc->IsObject()) return false;
  const base::JsonValue* m = doc->Find("mcp");
  return m != nullptr && m->IsObject() && m->Find("servers") != nullptr;
}

// A server read back in OpenClaw's form (no "type": "stdio" on a command server, "transport" for
// an HTTP one: what its doctor leaves) is the server this system wrote.
ToolSettingsShape Shape() {
  return {kPrefix, mcp::FromOpenClawJSON, HasServers, mcp::SameOpenClawEntry};
}

}  // namespace

ToolSecretAccess Adapter::ToolSecrets() const { return ToolSecretAccess::Of(SecretsStore.get()); }

ToolSettingsShape Adapter::ToolShape() const { return Shape(); }

base::Result<std::string> Adapter::RenderToolSettings(const std::optional<std::string>& existing,
                                                      const mcp::Canonical& set,
                                                      const std::string& dest_path) const {
  if (!existing) {
    auto out = mcp::ToOpenClawJSON(set);
    if (!out) return std::unexpected(base::Errorf("openclaw: {}", base::W(out.error())));
    return out;
  }
  auto out = mcp::MergeIntoOpenClawJSON(*existing, set);
  if (!out) {
    return std::unexpected(
        base::Errorf("openclaw: merge with existing {}: {}", dest_path, base::W(out.error())));
  }
  return out;
}

}  // namespace torvelin::adapter::openclaw
