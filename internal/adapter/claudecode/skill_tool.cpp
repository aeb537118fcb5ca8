#include <map>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/opaque.h"
#include "internal/adapter/secret_config.h"
#include "internal/adapter/skill.h"
#include "internal/adapter/skilldialect/dialect.h"
#include "internal/adapter/tool_settings.h"
#include "internal/base/json_value.h"
#include "internal/base/json_writer.h"
#include "internal/base/paths.h"
#include "internal/mcp/canonical.h"
#include "internal/mcp/json_shapes.h"
#include "internal/secrets/adapter_views.h"

namespace torvelin::adapter::claudecode {
namespace {

using base::Errorf;
using base::W;

constexpr std::string_view kPrefix = "claudecode";

// The counterpart of SkillDecode: both name the same agent, so what one normalises the other can
// turn back.
base::Result<base::RawJSON> SkillEncode(std::string_view bytes) {
  return tcf::EncodePayload(
      tcf::SkillPayload{tcf::kFormatSkillMD, skilldialect::Normalize(kAgentName, bytes)});
}

// Whether the settings file has an "mcpServers" member at its top level.
bool HasMCPServers(std::string_view bytes) {
  auto doc = base::ParseJson(bytes);
  // Text that does not parse gives false here, not an error.
  return doc && doc->Find("mcpServers") != nullptr;
}

// The members of a JSON object, a later duplicate replacing an earlier one, in byte order.
std::map<std::string, base::JsonValue> MembersByName(base::JsonValue&& object) {
  std::map<std::string, base::JsonValue> out;
  // Assigning through the index lets a later duplicate overwrite the earlier one; the map then
  // supplies the byte order.
  for (auto& m : object.Members()) out[m.Key] = std::move(m.Value);
  return out;
}

}  // namespace

base::Result<std::string> SkillDecode(const tcf::Event& ev) {
  auto p = tcf::DecodeSkillPayload(ev);
  if (!p) return std::unexpected(p.error());
  return skilldialect::Denormalize(kAgentName, p->Content);
}

base::Result<std::vector<std::string>> Adapter::ImportSkill(const base::Context& ctx,
                                                            tcf::Store& store,
                                                            const std::string& path) {
  return ImportSkillReconciled(ctx, store, path, SkillEncode, OpaqueParams());
}

base::Error Adapter::ExportSkill(const base::Context& ctx, tcf::Store& store,
                                 const std::string& artifact_id, const std::string& dest_path) {
  return ExportSkillMarked(ctx, store, kAgentName, artifact_id, dest_path, SkillDecode,
                           FilePlace(dest_path));
}

base::Result<std::vector<std::string>> Adapter::ImportTool(const base::Context& ctx,
                                                           tcf::Store& store,
                                                           const std::string& path) {
  // ~/.claude.json and a project's .mcp.json share the shape; a parse error names the file.
  const std::string file_name = base::filepath::Base(path);
  // The reader holds its own copy of the file name rather than a reference to a local variable.
  auto read = [file_name](std::string_view bytes) {
    return mcp::FromMCPServersJSON(bytes, file_name);
  };
  return ImportToolSettings(ctx, store, ToolSecretAccess::Of(SecretsStore.get()), path,
                            ToolSettingsShape{kPrefix, read, HasMCPServers}, OpaqueParams());
}

base::Error Adapter::ExportTool(const base::Context& ctx, tcf::Store& store,
                                const std::string& artifact_id, const std::string& dest_path) {
  auto set = ExpandedToolSettings(ctx, store, ToolSecretAccess::Of(SecretsStore.get()), artifact_id,
                                  kPrefix, dest_path);
  if (!set) return set.error();
  auto rendered = mcp::ToMCPJSON(*set);
  if (!rendered) return Errorf("{}: {}", kPrefix, W(rendered.error()));
  auto abs = base::filepath::Abs(dest_path);
  if (!abs) return Errorf("{}: resolve path: {}", kPrefix, W(abs.error()));
  const agentfile::Place place = FilePlace(*abs);
  const bool user_config = base::filepath::Base(*abs) == ".claude.json";
  std::optional<std::string> existing;
  if (auto read = agentfile::Read(*abs, place, {.Text = true, .PrivateUse = true})) {
    existing = std::move(read->Data);
  } else if (!base::Is(read.error(), base::ErrNotExist)) {
    if (user_config) return Errorf("claudecode: read user config: {}", W(read.error()));
    return Errorf("claudecode: read {}: {}", *abs, W(read.error()));
  }
  // Either file is replaced only while it still holds what was read (or is still absent): a
  // save that lands meanwhile is kept.
  const std::optional<std::optional<std::string>> expected(std::in_place, existing);
  if (!user_config) return WriteSecretConfig(*abs, *rendered, place, expected, ctx);
  auto merged = MergeMCPServersIntoUserConfig(existing, *rendered);
  if (!merged) return merged.error();
  return WriteSecretConfig(*abs, *merged, place, expected, ctx);
}

base::Result<std::string> MergeMCPServersIntoUserConfig(const std::optional<std::string>& existing,
                                                        std::string_view rendered) {
  // Checked before looking at the existing content, so a bad rendering is refused even when there
  // is no file to merge into.
  auto rendered_doc = base::ParseJson(rendered);
  if (!rendered_doc || !rendered_doc->IsObject()) {
    base::Error cause = rendered_doc ? base::NewError("not a JSON object") : rendered_doc.error();
    return std::unexpected(Errorf("claudecode: parse rendered mcp json: {}", W(cause)));
  }
  // With no file to preserve, the rendered text is used as it is; the merge path below re-sorts
  // and indents instead.
  if (!existing) return std::string(rendered);
  base::JsonValue doc = base::JsonValue::Object();
  // An empty file is treated like an empty object, since an empty string would not parse.
  if (!existing->empty()) {
    auto parsed = base::ParseJson(*existing);
    // Rewriting from content that could not be read as an object would lose the user's other
    // settings, so this is an error.
    if (!parsed || !parsed->IsObject()) {
      base::Error cause =
          parsed ? base::NewError("json: top-level value is not an object") : parsed.error();
      return std::unexpected(
          Errorf("claudecode: ~/.claude.json unparseable, refusing to rewrite: {}", W(cause)));
    }
    doc = std::move(*parsed);
  }
  auto members = MembersByName(std::move(doc));
  auto rendered_members = MembersByName(std::move(*rendered_doc));
  // The rendered server list replaces the old one as a whole: with servers a and b in the file and
  // only b rendered, a is gone. Other existing members stay, and other rendered members are not
  // taken over.
  members["mcpServers"] = std::move(rendered_members["mcpServers"]);
  base::JsonWriter w;
  w.BeginObject();
  // Walking the map writes the top-level members in byte order, which may differ from their order
  // in the file.
  for (const auto& [key, value] : members) {
    w.Key(key);
    w.Value(value);
  }
  w.EndObject();
  return base::Indent(w.Str(), "", "  ");
}

}  // namespace torvelin::adapter::claudecode
