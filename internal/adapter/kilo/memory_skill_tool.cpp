// Kilo memories (instruction and rule files, each its own file) and MCP settings (the "mcp"
// member of kilo.jsonc; the older mcp.json is read); its skills and tools move with the shared
// operations of native_kinds.h.

#include "internal/adapter/kilo/kilo.h"
#include "internal/adapter/opaque.h"
#include "internal/adapter/payload_codecs.h"
#include "internal/base/json.h"
#include "internal/mcp/json_shapes.h"
#include "internal/secrets/adapter_views.h"

namespace torvelin::adapter::kilo {

namespace {

// Both shapes below carry this one prefix, so the current and the older settings file go through
// the shared operations under the same name.
constexpr std::string_view kPrefix = "kilo";

// Whether a JSON (or, with comments, JSONC) document has the member key at its top level.
bool HasTopLevel(std::string_view bytes, std::string_view key, bool comments) {
  // Text that does not parse, or whose top level is not an object, answers false instead of giving
  // an error.
  auto doc = base::ParseJson(comments ? mcp::StripComments(bytes) : std::string(bytes));
  return doc && doc->IsObject() && doc->Find(key) != nullptr;
}

ToolSettingsShape KiloShape() {
  return {kPrefix, mcp::FromKiloJSONC,
          [](std::string_view b) { return HasTopLevel(b, "mcp", true); }, mcp::SameKiloEntry};
}

// The older layout keeps its servers under "mcpServers", not "mcp", and its check parses the bytes
// as they are, without stripping comments. No comparison function is passed, so that member keeps
// its default.
ToolSettingsShape LegacyShape() {
  return {kPrefix, mcp::FromMCPJSON,
          [](std::string_view b) { return HasTopLevel(b, "mcpServers", false); }};
}

}  // namespace

base::Result<std::vector<std::string>> Adapter::ImportMemory(const base::Context& ctx,
                                                             tcf::Store& store,
                                                             const std::string& path) {
  TV_ASSIGN_OR_RETURN(OpaqueImport imported,
                      ImportOpaqueWithHeadEvent(ctx, store, tcf::kKindMemory, path,
                                                EncodeMarkdownMemory, OpaqueParams()));
  return std::move(imported.IDs);
}

base::Error Adapter::ExportMemory(const base::Context& ctx, tcf::Store& store,
                                  const std::string& artifact_id, const std::string& dest_path) {
  return ExportOpaque(ctx, store, tcf::kKindMemory, artifact_id, dest_path, DecodeMemoryContent,
                      FilePlace(dest_path));
}

base::Result<std::vector<std::string>> Adapter::ImportLegacyMCPTool(const base::Context& ctx,
                                                                    tcf::Store& store,
                                                                    const std::string& path) {
  // Only this import uses the legacy shape. ToolShape() and RenderToolSettings() deal in
  // kilo.jsonc alone, so nothing here writes mcp.json back.
  return ImportToolSettings(ctx, store, ToolSecrets(), path, LegacyShape(), OpaqueParams());
}

// The pointer is borrowed: SecretsStore keeps ownership, and it is null when no store has been
// set.
ToolSecretAccess Adapter::ToolSecrets() const { return ToolSecretAccess::Of(SecretsStore.get()); }

ToolSettingsShape Adapter::ToolShape() const { return KiloShape(); }

base::Result<std::string> Adapter::RenderToolSettings(const std::optional<std::string>& existing,
                                                      const mcp::Canonical& set,
                                                      const std::string& /*dest_path*/) const {
  // The test is whether a file was there, not whether it has content: an existing empty text still
  // goes to the merge, and only an absent one gets a new document.
  auto out = existing ? mcp::MergeIntoKiloJSONC(*existing, set) : mcp::ToKiloJSONC(set);
  if (!out) return std::unexpected(base::Errorf("kilo: {}", base::W(out.error())));
  return out;
}

}  // namespace torvelin::adapter::kilo
