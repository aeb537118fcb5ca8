// Hermes memories (shared MEMORY.md with project sections), skills and MCP settings (the
// "mcp_servers" mapping of config.yaml), moved with the shared procedures of the adapter package.

#include "internal/adapter/hermes/hermes.h"
#include "internal/adapter/payload_codecs.h"
#include "internal/adapter/shared_memory.h"
#include "internal/adapter/skill.h"
#include "internal/adapter/tool_settings.h"
#include "internal/mcp/yaml_shape.h"
#include "internal/secrets/adapter_views.h"

namespace torvelin::adapter::hermes {

namespace {

constexpr std::string_view kPrefix = "hermes";

ToolSettingsShape Shape() { return {kPrefix, mcp::FromHermesYAML, mcp::HasHermesServers}; }

}  // namespace

base::Result<std::vector<std::string>> Adapter::ImportMemory(const base::Context& ctx,
                                                             tcf::Store& store,
                                                             const std::string& path) {
  return ImportSharedMemory(ctx, store, path, OpaqueParams());
}

base::Error Adapter::ExportMemory(const base::Context& ctx, tcf::Store& store,
                                  const std::string& artifact_id, const std::string& dest_path) {
  return ExportMemoryBesideSharedFile(ctx, store, artifact_id, dest_path, SharedMemoryPath(),
                                      DecodeMemoryContent, FilePlace(dest_path));
}

base::Result<std::vector<std::string>> Adapter::ImportSkill(const base::Context& ctx,
                                                            tcf::Store& store,
                                                            const std::string& path) {
  return ImportSkillReconciled(ctx, store, path, SkillEncoder(kAgentName), OpaqueParams());
}

base::Error Adapter::ExportSkill(const base::Context& ctx, tcf::Store& store,
                                 const std::string& artifact_id, const std::string& dest_path) {
  return ExportSkillMarked(ctx, store, kAgentName, artifact_id, dest_path, SkillDecoder(kAgentName),
                           FilePlace(dest_path));
}

base::Result<std::vector<std::string>> Adapter::ImportTool(const base::Context& ctx,
                                                           tcf::Store& store,
                                                           const std::string& path) {
  return ImportToolSettings(ctx, store, ToolSecretAccess::Of(SecretsStore.get()), path, Shape(),
                            OpaqueParams());
}

base::Error Adapter::ExportTool(const base::Context& ctx, tcf::Store& store,
                                const std::string& artifact_id, const std::string& dest_path) {
  return ExportToolSettings(
      ctx, store, ToolSecretAccess::Of(SecretsStore.get()), artifact_id, dest_path, Shape(),
      [this](const std::string& file) { return FilePlace(file); },
      [](const std::optional<std::string>& existing,
         const mcp::Canonical& set) -> base::Result<std::string> {
        auto out = existing ? mcp::MergeIntoHermesYAML(*existing, set) : mcp::ToHermesYAML(set);
        if (!out) return std::unexpected(base::Errorf("hermes: {}", base::W(out.error())));
        return out;
      });
}

}  // namespace torvelin::adapter::hermes
