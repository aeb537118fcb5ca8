#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/opaque.h"
#include "internal/adapter/secret_config.h"
#include "internal/adapter/skill.h"
#include "internal/adapter/skilldialect/dialect.h"
#include "internal/adapter/tool_import.h"
#include "internal/adapter/tool_secrets.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/mcp/canonical.h"
#include "internal/mcp/json_shapes.h"
#include "internal/secrets/adapter_views.h"

namespace torvelin::adapter::claudecode {
namespace {

base::Result<base::RawJSON> skillEncode(std::string_view bytes) {
  return tcf::EncodePayload(
      tcf::SkillPayload{tcf::FormatSkillMD, skilldialect::Normalize(AgentName, bytes)});
}

}  // namespace

base::Result<std::string> skillDecode(const tcf::Event& ev) {
  auto p = tcf::DecodeSkillPayload(ev);
  if (!p) return std::unexpected(p.error());
  return skilldialect::Denormalize(AgentName, p->Content);
}

base::Result<std::vector<std::string>> Adapter::ImportSkill(const base::Context& ctx,
                                                            tcf::Store& store,
                                                            const std::string& path) {
  return ImportSkillReconciled(ctx, store, path, skillEncode, opaqueParams());
}

base::Error Adapter::ExportSkill(const base::Context& ctx, tcf::Store& store,
                                 const std::string& artifact_id, const std::string& dest_path) {
  return ExportSkillMarked(ctx, store, AgentName, artifact_id, dest_path, skillDecode);
}

base::Result<std::vector<std::string>> Adapter::ImportTool(const base::Context& ctx,
                                                           tcf::Store& store,
                                                           const std::string& path) {
  if (ctx.Done()) {
    return std::unexpected(base::Errorf("claudecode: import cancelled: {}", base::W(ctx.Err())));
  }
  auto data = base::ReadFile(path);
  if (!data) {
    return std::unexpected(base::Errorf("claudecode: read {}: {}", path, base::W(data.error())));
  }
  auto set = mcp::FromMCPJSON(*data);
  if (!set) return std::unexpected(set.error());
  const ToolSecrets secrets = mcp::ExtractSecrets(*set);
  // The payload keeps only references: without a store the values would be lost.
  if (!secrets.empty() && !SecretsStore) {
    return std::unexpected(base::NewError("claudecode: ImportTool requires a SecretsStore"));
  }
  auto content = mcp::Encode(*set);
  if (!content) return std::unexpected(content.error());
  auto encode = [](std::string_view bytes) {
    return tcf::EncodePayload(tcf::ToolPayload{tcf::FormatMCPV1, std::string(bytes)});
  };
  auto ids = ImportOpaqueContent(ctx, store, tcf::KindTool, path, *content, encode, opaqueParams());
  if (!ids || ids->empty() || !SecretsStore) return ids;
  auto payload = encode(*content);
  if (!payload) return std::unexpected(payload.error());
  const std::string& tool_id = ids->front();
  auto unchanged = ToolImportUnchanged(store, *SecretsStore, tool_id, *payload, secrets);
  if (!unchanged) return std::unexpected(unchanged.error());
  if (!*unchanged) {
    if (auto err = WriteToolSecrets(*SecretsStore, tool_id, secrets)) {
      return std::unexpected(base::Errorf("claudecode: store tool secrets: {}", base::W(err)));
    }
  }
  return ids;
}

base::Error Adapter::ExportTool(const base::Context& ctx, tcf::Store& store,
                                const std::string& artifact_id, const std::string& dest_path) {
  (void)ctx;
  if (!SecretsStore) return base::NewError("claudecode: ExportTool requires a SecretsStore");
  auto tool = ReplayToolPayload(store, artifact_id);
  if (!tool) return tool.error();
  if (tool->Format != tcf::FormatMCPV1) {
    return base::Errorf("claudecode: tool artifact {} has format {}, want {}", artifact_id,
                        base::Quote(tool->Format), base::Quote(tcf::FormatMCPV1));
  }
  auto set = mcp::Decode(tool->Content);
  if (!set) return set.error();
  std::map<std::string, std::string> values;
  auto keys = SecretsStore->ListForArtifact(artifact_id);
  if (!keys) return keys.error();
  for (const auto& key : *keys) {
    auto v = SecretsStore->Get(artifact_id, key);
    if (!v) return v.error();
    values[key] = *v;
  }
  if (auto err = mcp::ExpandSecrets(*set, values)) return err;
  base::Result<std::string> out;
  if (base::filepath::Base(dest_path) == ".claude.json") {
    std::string existing;
    if (auto data = base::ReadFile(dest_path)) {
      existing = std::move(*data);
    } else if (!base::Is(data.error(), base::ErrNotExist)) {
      return data.error();
    }
    out = mcp::MergeIntoClaudeJSON(existing, *set);
    if (!out) {
      return base::Errorf("claudecode: ~/.claude.json unparseable, refusing to rewrite: {}",
                          base::W(out.error()));
    }
  } else {
    out = mcp::ToMCPJSON(*set);
    if (!out) return out.error();
  }
  return WriteSecretConfig(dest_path, *out);
}

}  // namespace torvelin::adapter::claudecode
