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

const base::ContextKey<std::vector<std::string>*> kWithheldSecretsKey("adapter.withheldSecrets");

void NoteWithheldSecrets(const base::Context& ctx, const std::set<std::string>& names) {
  std::vector<std::string>* const* sink = ctx.Value(kWithheldSecretsKey);
  if (sink == nullptr || *sink == nullptr) return;
  (*sink)->insert((*sink)->end(), names.begin(), names.end());
}

std::string ToolSource(const tcf::Store& store, const std::string& tool_id) {
  auto art = store.ReadArtifact(tcf::kKindTool, tool_id);
  if (!art || art->SourcePath.empty()) return {};
  return base::filepath::Clean(art->SourcePath);
}

// The secrets of a tool's set as the file at dest gets them. A value may leave the file it was
// read from only when the user turned its sync on: with sync off, only a tool whose own file is
// dest gives its value there, and a name that tools elsewhere hold is withheld (its entries are
// left out of dest). With sync on, the tool's own value goes first, then that of any tool holding
// one. A name nobody holds is in neither list (the expansion reports it missing).
struct FileSecrets {
  std::map<std::string, std::string> Values;
  std::set<std::string> Withheld;
};

base::Result<FileSecrets> SecretsForFile(const tcf::Store& store, const ToolSecretAccess& secrets,
                                         const std::string& tool_id, const mcp::Canonical& set,
                                         const std::string& dest, bool read_values) {
  FileSecrets out;
  SecretsReader& reader = *secrets.Reader;
  const std::vector<std::string> names = mcp::ReferencedSecrets(set);
  if (names.empty()) return out;
  std::map<std::string, std::set<std::string>> held;  // tool -> the names it holds a value for
  auto holds = [&](const std::string& tool, const std::string& name) -> base::Result<bool> {
    auto it = held.find(tool);
    if (it == held.end()) {
      auto keys = reader.ListForArtifact(tool);
      // The tool's own list must read; another tool whose values cannot be listed holds none.
      if (!keys && tool == tool_id) {
        return std::unexpected(Errorf("list secrets: {}", W(keys.error())));
      }
      it = held.emplace(tool, keys ? std::set<std::string>(keys->begin(), keys->end())
                                   : std::set<std::string>{})
               .first;
    }
    return it->second.contains(name);
  };
  std::map<std::string, std::string> sources;  // tool -> its file, read once
  auto source_is_dest = [&](const std::string& tool) {
    auto it = sources.find(tool);
    if (it == sources.end()) it = sources.emplace(tool, ToolSource(store, tool)).first;
    return !dest.empty() && it->second == dest;
  };
  for (const std::string& name : names) {
    const SecretUse use = secrets.Use ? secrets.Use(name) : SecretUse{};
    std::vector<std::string> holders{tool_id};
    for (const std::string& tool : use.UsedByTools) {
      if (tool != tool_id) holders.push_back(tool);
    }
    std::optional<std::string> from;
    bool elsewhere = false;
    for (const std::string& tool : holders) {
      auto has = holds(tool, name);
      if (!has) return std::unexpected(has.error());
      if (!*has) continue;
      if (!use.SyncEnabled && !source_is_dest(tool)) {
        elsewhere = true;
        continue;
      }
      from = tool;
      break;
    }
    if (from) {
      if (!read_values) continue;
      auto value = reader.Get(*from, name);
      if (!value) return std::unexpected(Errorf("get secret {}: {}", name, W(value.error())));
      out.Values[name] = std::move(*value);
    } else if (elsewhere) {
      out.Withheld.insert(name);
    }
  }
  return out;
}

// The tool artifacts a read of the file at abs_path is compared with: the file's own first, then
// every other.
std::vector<std::string> ToolsToCompare(const tcf::Store& store, const std::string& abs_path) {
  std::vector<std::string> ids;
  if (auto own = store.FindBySourcePath(tcf::kKindTool, abs_path); own && own->has_value()) {
    ids.push_back((*own)->ArtifactID);
  }
  if (auto all = store.ListArtifacts(tcf::kKindTool)) {
    for (const tcf::Artifact& a : *all) {
      if (ids.empty() || a.ArtifactID != ids.front()) ids.push_back(a.ArtifactID);
    }
  }
  return ids;
}

// A secret withheld from a file was never in it: its absence there is no edit. Each server of
// set takes back, from the first tool artifact holding a server of that name, the entries whose
// secrets that artifact's export withholds from this file, so that no read of the file drops a
// secret that stays in another file.
void RestoreWithheldSecrets(const tcf::Store& store, const ToolSecretAccess& secrets,
                            const std::string& abs_path, mcp::Canonical& set) {
  if (set.Servers.empty()) return;
  const std::string dest = base::filepath::Clean(abs_path);
  std::set<std::string> done;
  for (const std::string& id : ToolsToCompare(store, abs_path)) {
    auto tool = ReplayToolPayload(store, id);
    if (!tool) continue;
    auto current = mcp::Decode(tool->Content);
    if (!current) continue;
    std::optional<std::set<std::string>> withheld;  // made when first needed
    for (auto& [name, server] : set.Servers) {
      auto held = current->Servers.find(name);
      if (held == current->Servers.end() || !done.insert(name).second) continue;
      if (!withheld) {
        auto file = SecretsForFile(store, secrets, id, *current, dest, /*read_values=*/false);
        withheld = file ? std::move(file->Withheld) : std::set<std::string>{};
      }
      mcp::RestoreSecretRefs(server, held->second, *withheld);
    }
    if (done.size() == set.Servers.size()) return;
  }
}

// The servers of set that are, in the file's form, servers the store holds take the store's
// spelling: the file's own artifact's first, then those of the other tool artifacts (the
// fan-out writes a server of another agent's set into this file). The file read back as this
// system wrote it then appends nothing.
void KeepCurrentServers(const tcf::Store& store, const std::string& abs_path,
                        const ToolSettingsShape& shape, mcp::Canonical& set) {
  if (!shape.SameServer || set.Servers.empty()) return;
  std::set<std::string> kept;
  for (const std::string& id : ToolsToCompare(store, abs_path)) {
    auto tool = ReplayToolPayload(store, id);
    if (!tool) continue;
    auto current = mcp::Decode(tool->Content);
    if (!current) continue;
    for (auto& [name, server] : set.Servers) {
      if (kept.contains(name)) continue;
      auto held = current->Servers.find(name);
      if (held == current->Servers.end() || !shape.SameServer(server, held->second)) continue;
      server = held->second;
      kept.insert(name);
    }
    if (kept.size() == set.Servers.size()) return;
  }
}

// Whether the servers read from a file are the set: each one equal, or the set's server in the
// file's own form (shape.SameServer).
bool ReadsAsSet(const mcp::Canonical& read, const mcp::Canonical& set,
                const ToolSettingsShape& shape) {
  if (read == set) return true;
  if (!shape.SameServer || read.Servers.size() != set.Servers.size()) return false;
  for (const auto& [name, server] : read.Servers) {
    auto it = set.Servers.find(name);
    if (it == set.Servers.end()) return false;
    if (server != it->second && !shape.SameServer(server, it->second)) return false;
  }
  return true;
}

}  // namespace

base::Context WithWithheldSecrets(const base::Context& ctx, std::vector<std::string>* names) {
  return base::WithValue(ctx, kWithheldSecretsKey, names);
}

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
  RestoreWithheldSecrets(store, secrets, *abs, *set);
  KeepCurrentServers(store, *abs, shape, *set);
  auto content = mcp::Encode(*set);
  if (!content) return std::unexpected(Errorf("{}: {}", p, W(content.error())));

  // A project's settings file never takes a global slot: outside a repository it stays the
  // project artifact of its folder.
  const NewArtifactPlacement place = PlaceNewArtifact(prov, *abs);

  auto found = store.FindBySourcePath(tcf::kKindTool, *abs);
  if (!found) return std::unexpected(found.error());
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
    auto unchanged =
        ToolImportUnchanged(store, *secrets.Reconciler, record.ArtifactID, *payload, extracted);
    if (!unchanged) return std::unexpected(unchanged.error());
    if (*unchanged) return std::vector<std::string>{record.ArtifactID};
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
    if (place.Scope != tcf::kScopeGlobal) record.Project = place.Project;
    record.Name = base::filepath::Base(*abs);
    record.SourcePath = *abs;
    record.CreatedAt = now;
    record.UpdatedAt = now;
    type = tcf::kEventTypeCreate;
  }
  if (auto err = store.WriteArtifact(record)) return std::unexpected(err);

  const std::string id = record.ArtifactID;
  // A failure from here on leaves no trace of a file imported for the first time.
  auto undo = [&](base::Error err) -> base::Result<std::vector<std::string>> {
    if (created) {
      (void)store.DeleteArtifact(tcf::kKindTool, id);
      RollbackToolSecrets(*secrets.Unlinker, id, extracted);
    }
    return std::unexpected(err);
  };
  if (auto err = WriteToolSecrets(*secrets.Writer, id, extracted)) {
    return undo(Errorf("{}: {}", p, W(err)));
  }
  tcf::Event ev = NewAdapterEvent(ctx, prov, id, type, now, std::move(*payload), parent);
  if (auto err = store.AppendEvent(tcf::kKindTool, std::move(ev))) return undo(err);
  return std::vector<std::string>{id};
}

base::Result<mcp::Canonical> ExpandedToolSettings(const base::Context& ctx, const tcf::Store& store,
                                                  const ToolSecretAccess& secrets,
                                                  const std::string& artifact_id,
                                                  std::string_view prefix,
                                                  const std::string& dest_path) {
  const std::string_view p = prefix;
  if (ctx.Done()) return std::unexpected(Errorf("{}: export cancelled: {}", p, W(ctx.Err())));
  if (!secrets) return std::unexpected(Errorf("{}: ExportTool requires a SecretsStore", p));
  auto tool = ReplayToolPayload(store, artifact_id);
  if (!tool) return std::unexpected(Errorf("{}: {}", p, W(tool.error())));
  if (tool->Format != tcf::kFormatMCPV1) {
    return std::unexpected(Errorf(
        "{}: tool artifact {} has Format {} (expected {}) — re-import the source file to migrate "
        "(an earlier version changed the canonical tool format)",
        p, artifact_id, base::Quote(tool->Format), base::Quote(tcf::kFormatMCPV1)));
  }
  auto set = mcp::Decode(tool->Content);
  if (!set) return std::unexpected(Errorf("{}: {}", p, W(set.error())));
  std::string dest;
  if (auto abs = base::filepath::Abs(dest_path); abs && !dest_path.empty()) {
    dest = base::filepath::Clean(*abs);
  }
  auto file = SecretsForFile(store, secrets, artifact_id, *set, dest, /*read_values=*/true);
  if (!file) return std::unexpected(Errorf("{}: {}", p, W(file.error())));
  mcp::DropSecretRefs(*set, file->Withheld);
  NoteWithheldSecrets(ctx, file->Withheld);
  if (auto err = mcp::ExpandSecrets(*set, file->Values)) {
    return std::unexpected(Errorf("{}: {}", p, W(err)));
  }
  return std::move(*set);
}

base::Error ExportToolSettings(const base::Context& ctx, const tcf::Store& store,
                               const ToolSecretAccess& secrets, const std::string& artifact_id,
                               const std::string& dest_path, const ToolSettingsShape& shape,
                               const PlaceInference& place_of, const ToolSettingsMerge& merge) {
  const std::string_view p = shape.Prefix;
  auto set = ExpandedToolSettings(ctx, store, secrets, artifact_id, p, dest_path);
  if (!set) return set.error();
  auto abs = base::filepath::Abs(dest_path);
  if (!abs) return Errorf("{}: resolve path: {}", p, W(abs.error()));
  const agentfile::Place place = place_of ? place_of(*abs) : agentfile::Place{};
  std::optional<std::string> existing;  // the text the merge is made from (none: no file)
  if (auto read = agentfile::Read(*abs, place, {.Text = true, .PrivateUse = true})) {
    existing = std::move(read->Data);
  } else if (!base::Is(read.error(), base::ErrNotExist)) {
    return Errorf("{}: read {}: {}", p, *abs, W(read.error()));
  }
  if (existing && shape.Read) {
    // Already this set: nothing is rewritten (the agent's own layout stays as it is).
    if (auto now = shape.Read(*existing); now && ReadsAsSet(*now, *set, shape)) return {};
  }
  auto merged = merge(existing, *set);
  if (!merged) return merged.error();
  // Replaced only while it is still what was read; a file that was absent must still be absent.
  return WriteSecretConfig(*abs, *merged, place,
                           std::optional<std::optional<std::string>>(std::in_place, existing), ctx);
}

}  // namespace torvelin::adapter
