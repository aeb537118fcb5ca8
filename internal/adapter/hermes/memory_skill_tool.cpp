// Hermes' MCP settings (the "mcp_servers" mapping of config.yaml); its memories (shared MEMORY.md
// with project sections), skills and tools move with the shared operations of native_kinds.h.

#include "internal/adapter/hermes/hermes.h"
#include "internal/mcp/yaml_shape.h"
#include "internal/secrets/adapter_views.h"

namespace torvelin::adapter::hermes {

namespace {

constexpr std::string_view kPrefix = "hermes";

ToolSettingsShape Shape() { return {kPrefix, mcp::FromHermesYAML, mcp::HasHermesServers}; }

}  // namespace

ToolSecretAccess Adapter::ToolSecrets() const { return ToolSecretAccess::Of(SecretsStore.get()); }

ToolSettingsShape Adapter::ToolShape() const { return Shape(); }

base::Result<std::string> Adapter::RenderToolSettings(const std::optional<std::string>& existing,
                                                      const mcp::Canonical& set,
                                                      const std::string& /*dest_path*/) const {
  auto out = existing ? mcp::MergeIntoHermesYAML(*existing, set) : mcp::ToHermesYAML(set);
  if (!out) return std::unexpected(base::Errorf("hermes: {}", base::W(out.error())));
  return out;
}

}  // namespace torvelin::adapter::hermes
