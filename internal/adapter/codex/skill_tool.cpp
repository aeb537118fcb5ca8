// Codex skills (SKILL.md under .agents/skills) and MCP settings (the "mcp_servers" table of
// config.toml), moved with the shared skill and tool-settings procedures.

#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/codex/config_toml.h"
#include "internal/adapter/secret_config.h"
#include "internal/adapter/skill.h"
#include "internal/adapter/skilldialect/dialect.h"
#include "internal/adapter/tool_settings.h"
#include "internal/base/paths.h"
#include "internal/config/toml_text.h"
#include "internal/mcp/toml_shape.h"
#include "internal/secrets/adapter_views.h"
#include "internal/tcf/core/records.h"

namespace torvelin::adapter::codex {

namespace {

using base::Errorf;
using base::W;

// Starts the error texts built in ExportTool, such as "codex: read config.toml: ...", and is
// handed to the shared tool-settings procedures.
constexpr std::string_view kPrefix = "codex";

// Whether config.toml has an "mcp_servers" key at its top level.
bool HasMCPServers(std::string_view bytes) {
  auto doc = config::ParseTOML(bytes);
  // Text that fails to parse gives false. Only the presence of the key counts, so "mcp_servers =
  // 3" and an empty [mcp_servers] table both give true; rejecting the wrong shape is left to the
  // conversion.
  return doc && doc->contains("mcp_servers");
}

}  // namespace

// Turns Codex's dialect into the shared form before wrapping it as a payload. SkillDecode reverses
// this, so both must pass the same adapter name for a skill to survive a round trip.
base::Result<base::RawJSON> SkillEncode(std::string_view bytes) {
  return tcf::EncodePayload(
      tcf::SkillPayload{tcf::kFormatSkillMD, skilldialect::Normalize(kAdapterName, bytes)});
}

base::Result<std::string> SkillDecode(const tcf::Event& event) {
  auto p = tcf::DecodeSkillPayload(event);
  if (!p) return std::unexpected(p.error());
  return skilldialect::Denormalize(kAdapterName, p->Content);
}

base::Result<std::vector<std::string>> Adapter::ImportSkill(const base::Context& ctx,
                                                            tcf::Store& store,
                                                            const std::string& path) {
  return adapter::ImportSkillReconciled(ctx, store, path, SkillEncode, Provenance());
}

base::Error Adapter::ExportSkill(const base::Context& ctx, tcf::Store& store,
                                 const std::string& artifact_id, const std::string& dest_path) {
  return adapter::ExportSkillMarked(ctx, store, kAdapterName, artifact_id, dest_path, SkillDecode,
                                    FilePlace(dest_path));
}

base::Result<std::vector<std::string>> Adapter::ImportTool(const base::Context& ctx,
                                                           tcf::Store& store,
                                                           const std::string& path) {
  // HasMCPServers lets the import tell a file that never mentions servers from one with an empty
  // table: an untracked config.toml holding only a model creates no artifact, while an empty
  // [mcp_servers] is stored as an empty set.
  return adapter::ImportToolSettings(ctx, store, ToolSecretAccess::Of(SecretsStore.get()), path,
                                     ToolSettingsShape{kPrefix, mcp::FromMCPTOML, HasMCPServers},
                                     Provenance());
}

base::Error Adapter::ExportTool(const base::Context& ctx, tcf::Store& store,
                                const std::string& artifact_id, const std::string& dest_path) {
  auto set = adapter::ExpandedToolSettings(ctx, store, ToolSecretAccess::Of(SecretsStore.get()),
                                           artifact_id, kPrefix, dest_path);
  if (!set) return set.error();
  auto rendered = mcp::ToMCPTOML(*set);
  if (!rendered) return Errorf("{}: {}", kPrefix, W(rendered.error()));
  auto abs = base::filepath::Abs(dest_path);
  if (!abs) return Errorf("{}: resolve path: {}", kPrefix, W(abs.error()));
  const agentfile::Place place = FilePlace(*abs);
  std::string existing;
  std::optional<std::string> read_as;  // the file the merge is made from (none: absent)
  if (auto read = agentfile::Read(*abs, place, {.Text = true, .PrivateUse = true})) {
    existing = std::move(read->Data);
    read_as = existing;
  } else if (!base::Is(read.error(), base::ErrNotExist)) {
    return Errorf("{}: read config.toml: {}", kPrefix, W(read.error()));
  }
  auto merged = MergeMCPServersIntoConfigTOML(existing, *rendered);
  if (!merged) return merged.error();
  // Replaced only while it still holds what the merge was made from (or is still absent).
  return adapter::WriteSecretConfig(
      *abs, *merged, place, std::optional<std::optional<std::string>>(std::in_place, read_as), ctx);
}

}  // namespace torvelin::adapter::codex
