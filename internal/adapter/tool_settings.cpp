/*
 * Moves MCP server settings between an agent's native file and the tool artifact that stands for
 * it. Import reads the file, takes the secret values out, encodes what is left and stops early
 * when nothing changed; otherwise it writes the record, then the secrets, then the event. Export
 * replays the artifact, puts the values back, merges the set into the destination's text and
 * writes the result unless the file already reads as that set. The artifact ID ties the two stores
 * together: the payload holds references, and the secret store holds the values under the same ID.
 */
#include "internal/adapter/tool_settings.h"

#include <set>
#include <vector>

#include "internal/adapter/native_file.h"
#include "internal/adapter/opaque.h"
#include "internal/adapter/secret_config.h"
#include "internal/adapter/tool_import.h"
#include "internal/adapter/tool_secrets.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter {

using base::Errorf;
using base::W;

namespace {

// The servers of set that are, in the file's form, servers the store holds take the store's
// spelling: the file's own artifact's first, then those of the other tool artifacts (the
// fan-out writes a server of another agent's set into this file). The file read back as this
// system wrote it then appends nothing.
void KeepCurrentServers(const tcf::Store& store, const std::string& abs_path,
                        const ToolSettingsShape& shape, mcp::Canonical& set) {
  // Without a comparison there is nothing to match by, and the servers keep the spelling of the
  // file.
  if (!shape.SameServer || set.Servers.empty()) return;
  std::vector<std::string> ids;
  if (auto own = store.FindBySourcePath(tcf::kKindTool, abs_path); own && own->has_value()) {
    ids.push_back((*own)->ArtifactID);
  }
  if (auto all = store.ListArtifacts(tcf::kKindTool)) {
    for (const tcf::Artifact& a : *all) {
      // The file's own artifact is already at the front and is not added twice. With no own
      // artifact, the first one listed takes the front place.
      if (ids.empty() || a.ArtifactID != ids.front()) ids.push_back(a.ArtifactID);
    }
  }
  // Names already settled. The first artifact that matches a server wins, so the order of ids
  // decides between several matches.
  std::set<std::string> kept;
  for (const std::string& id : ids) {
    auto tool = ReplayToolPayload(store, id);
    // An artifact that cannot be replayed or decoded is passed over and does not fail the import;
    // its servers are just not candidates.
    if (!tool) continue;
    auto current = mcp::Decode(tool->Content);
    if (!current) continue;
    for (auto& [name, server] : set.Servers) {
      if (kept.contains(name)) continue;
      auto held = current->Servers.find(name);
      // A server of the same name that differs by more than form is a real edit and keeps the
      // file's content, unless a later artifact matches it.
      if (held == current->Servers.end() || !shape.SameServer(server, held->second)) continue;
      server = held->second;
      kept.insert(name);
    }
    // Once every server is matched, the remaining artifacts need not be replayed.
    if (kept.size() == set.Servers.size()) return;
  }
}

}  // namespace

base::Result<std::vector<std::string>> ImportToolSettings(
    const base::Context& ctx, tcf::Store& store, const ToolSecretAccess& secrets,
    const std::string& path, const ToolSettingsShape& shape, const ProvenanceArgs& prov) {
  const std::string_view p = shape.Prefix;
  if (ctx.Done()) return std::unexpected(Errorf("{}: import cancelled: {}", p, W(ctx.Err())));
  if (!secrets) {
    return std::unexpected(Errorf(
        "{}: ImportTool requires a SecretsStore (call New() or set Adapter.SecretsStore)", p));
  }
  auto abs = base::filepath::Abs(path);
  if (!abs) return std::unexpected(Errorf("{}: resolve path: {}", p, W(abs.error())));
  // Settings go only into the secret store and owner-only settings files.
  auto data = ReadNativeText(prov, *abs, /*private_use=*/true);
  if (!data) return std::unexpected(Errorf("{}: read {}: {}", p, *abs, W(data.error())));
  auto set = shape.Read(*data);
  if (!set) return std::unexpected(Errorf("{}: {}", p, W(set.error())));
  // The payload keeps only references; the values go to the secret store.
  const ToolSecrets extracted = mcp::ExtractSecrets(*set);
  KeepCurrentServers(store, *abs, shape, *set);
  auto content = mcp::Encode(*set);
  if (!content) return std::unexpected(Errorf("{}: {}", p, W(content.error())));

  // A project's settings file never takes a global slot: outside a repository it stays the
  // project artifact of its folder.
  const NewArtifactPlacement place = PlaceNewArtifact(prov, *abs);

  auto found = store.FindBySourcePath(tcf::kKindTool, *abs);
  if (!found) return std::unexpected(found.error());
  // Applies only while no artifact exists. For a known file the same missing section goes on and
  // is imported as an empty set.
  if (!found->has_value() && shape.HasServerSection && !shape.HasServerSection(*data)) {
    return std::vector<std::string>{};
  }
  auto payload = tcf::EncodePayload(tcf::ToolPayload{tcf::kFormatMCPV1, std::move(*content)});
  if (!payload)
    return std::unexpected(Errorf("{}: encode tool payload: {}", p, W(payload.error())));

  const base::Time now = ImportTime();
  tcf::Artifact record;
  std::string parent;
  std::string type;
  const bool created = !found->has_value();
  if (!created) {
    record = std::move(**found);
    // The payload alone cannot show a changed secret: if a token goes from "2" to "3", its
    // reference stays the same. The extracted values are therefore compared as well.
    auto unchanged =
        ToolImportUnchanged(store, *secrets.Reconciler, record.ArtifactID, *payload, extracted);
    if (!unchanged) return std::unexpected(unchanged.error());
    if (*unchanged) return std::vector<std::string>{record.ArtifactID};
    // Takes the record by pointer, so it has to run before the record is written below. The head
    // it returns becomes the parent of the new event.
    auto head = RefreshMainBranchHead(store, tcf::kKindTool, &record);
    if (!head) return std::unexpected(head.error());
    parent = *head;
    record.UpdatedAt = now;
    type = tcf::kEventTypeUpdate;
  } else {
    record.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
    record.ArtifactID = tcf::NewID();
    record.Kind = tcf::kKindTool;
    record.Scope = place.Scope;
    // A global artifact belongs to no project, so its Project stays empty.
    if (place.Scope != tcf::kScopeGlobal) record.Project = place.Project;
    record.Name = base::filepath::Base(*abs);
    record.SourcePath = *abs;
    record.CreatedAt = now;
    record.UpdatedAt = now;
    type = tcf::kEventTypeCreate;
  }
  // Nothing else has been written at this point, so a failure returns directly and does not go
  // through undo.
  if (auto err = store.WriteArtifact(record)) return std::unexpected(err);

  const std::string id = record.ArtifactID;
  // A failure from here on leaves no trace of a file imported for the first time.
  auto undo = [&](base::Error err) -> base::Result<std::vector<std::string>> {
    // An existing artifact is left alone: the rollback deletes every value stored under the ID,
    // which would also remove values that its current payload refers to.
    if (created) {
      (void)store.DeleteArtifact(tcf::kKindTool, id);
      RollbackToolSecrets(*secrets.Unlinker, id, extracted);
    }
    return std::unexpected(err);
  };
  // Secrets go in before the event, so that a payload never becomes current while the values it
  // refers to are still unwritten.
  if (auto err = WriteToolSecrets(*secrets.Writer, id, extracted)) {
    return undo(Errorf("{}: {}", p, W(err)));
  }
  // For a first import parent is still empty, as there is no earlier event to follow.
  tcf::Event ev = NewAdapterEvent(ctx, prov, id, type, now, std::move(*payload), parent);
  if (auto err = store.AppendEvent(tcf::kKindTool, std::move(ev))) return undo(err);
  return std::vector<std::string>{id};
}

base::Result<mcp::Canonical> ExpandedToolSettings(const base::Context& ctx, const tcf::Store& store,
                                                  const ToolSecretAccess& secrets,
                                                  const std::string& artifact_id,
                                                  std::string_view prefix) {
  const std::string_view p = prefix;
  if (ctx.Done()) return std::unexpected(Errorf("{}: export cancelled: {}", p, W(ctx.Err())));
  if (!secrets) return std::unexpected(Errorf("{}: ExportTool requires a SecretsStore", p));
  auto tool = ReplayToolPayload(store, artifact_id);
  if (!tool) return std::unexpected(Errorf("{}: {}", p, W(tool.error())));
  // Checked before decoding, so that a payload in another format gives the advice to import again
  // and not a decode error.
  if (tool->Format != tcf::kFormatMCPV1) {
    return std::unexpected(Errorf(
        "{}: tool artifact {} has Format {} (expected {}) — re-import the source file to migrate "
        "(an earlier version changed the canonical tool format)",
        p, artifact_id, base::Quote(tool->Format), base::Quote(tcf::kFormatMCPV1)));
  }
  auto set = mcp::Decode(tool->Content);
  if (!set) return std::unexpected(Errorf("{}: {}", p, W(set.error())));
  auto keys = secrets.Reader->ListForArtifact(artifact_id);
  if (!keys) return std::unexpected(Errorf("{}: list secrets: {}", p, W(keys.error())));
  std::map<std::string, std::string> values;
  // Fetches every key listed for the artifact. One failed read ends the call, so no partly
  // expanded set is returned.
  for (const auto& key : *keys) {
    auto value = secrets.Reader->Get(artifact_id, key);
    if (!value) return std::unexpected(Errorf("{}: get secret {}: {}", p, key, W(value.error())));
    values[key] = std::move(*value);
  }
  if (auto err = mcp::ExpandSecrets(*set, values)) {
    return std::unexpected(Errorf("{}: {}", p, W(err)));
  }
  return std::move(*set);
}

base::Error ExportToolSettings(const base::Context& ctx, const tcf::Store& store,
                               const ToolSecretAccess& secrets, const std::string& artifact_id,
                               const std::string& dest_path, const ToolSettingsShape& shape,
                               const PlaceInference& place_of, const ToolSettingsMerge& merge) {
  const std::string_view p = shape.Prefix;
  // Expanded before the destination is looked at, so a missing secret or a bad payload fails the
  // export with the file untouched.
  auto set = ExpandedToolSettings(ctx, store, secrets, artifact_id, p);
  if (!set) return set.error();
  auto abs = base::filepath::Abs(dest_path);
  if (!abs) return Errorf("{}: resolve path: {}", p, W(abs.error()));
  const agentfile::Place place = place_of ? place_of(*abs) : agentfile::Place{};
  // Serves twice: as input to the merge and as the expected content at the write. There it is
  // wrapped in a second optional that is engaged even when this one is empty, which keeps "must be
  // absent" distinct from having no expectation.
  std::optional<std::string> existing;  // the text the merge is made from (none: no file)
  if (auto read = agentfile::Read(*abs, place, {.Text = true, .PrivateUse = true})) {
    // Only ErrNotExist counts as no file. Treating another read error that way would let the merge
    // build a file without the settings already in it.
    existing = std::move(read->Data);
  } else if (!base::Is(read.error(), base::ErrNotExist)) {
    return Errorf("{}: read {}: {}", p, *abs, W(read.error()));
  }
  // Compares parsed sets, not text, so differences in layout cause no write. A text that Read
  // rejects goes on to the merge, which decides whether it can be used.
  if (existing && shape.Read) {
    // Already this set: nothing is rewritten (the agent's own layout stays as it is).
    if (auto now = shape.Read(*existing); now && *now == *set) return {};
  }
  auto merged = merge(existing, *set);
  if (!merged) return merged.error();
  // Replaced only while it is still what was read; a file that was absent must still be absent.
  return WriteSecretConfig(*abs, *merged, place,
                           std::optional<std::optional<std::string>>(std::in_place, existing), ctx);
}

}  // namespace torvelin::adapter
