// OpenClaw memories (the workspace's MEMORY.md shared with the project memories, the other
// workspace files and the daily notes), skills and MCP settings ("mcp"."servers" of
// openclaw.json), moved with the shared procedures of the adapter package.

#include "internal/adapter/openclaw/openclaw.h"
#include "internal/adapter/payload_codecs.h"
#include "internal/adapter/shared_memory.h"
#include "internal/adapter/skill.h"
#include "internal/adapter/tool_settings.h"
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

ToolSettingsShape Shape() { return {kPrefix, mcp::FromOpenClawJSON, HasServers}; }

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
      [&dest_path](const std::optional<std::string>& existing,
                   const mcp::Canonical& set) -> base::Result<std::string> {
        if (!existing) {
          auto out = mcp::ToOpenClawJSON(set);
          if (!out) return std::unexpected(base::Errorf("openclaw: {}", base::W(out.error())));
          return out;
        }
        auto out = mcp::MergeIntoOpenClawJSON(*existing, set);
        if (!out) {
          return std::unexpected(base::Errorf("openclaw: merge with existing {}: {}", dest_path,
                                              base::W(out.error())));
        }
        return out;
      });
}

}  // namespace torvelin::adapter::openclaw
