/*
 * Builds adapter events and decides where a native file belongs: its scope, its project and its
 * place. PlaceNewArtifact settles the scope first and then, unless it is global, takes a project
 * from the path, which a local registry entry for exactly the same folder replaces.
 * NativeProjectFolder feeds both the default project inference and that registry lookup, so the
 * two agree on the folder a file belongs to.
 */
#include "internal/adapter/provenance.h"

#include <climits>
#include <cstdlib>

#include "internal/adapter/context_values.h"
#include "internal/base/clock.h"
#include "internal/base/paths.h"
#include "internal/project/identity.h"
#include "internal/project/registry.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::adapter {

namespace fp = base::filepath;

tcf::Event NewAdapterEvent(std::string artifact_id, std::string_view type, base::Time at,
                           std::string device_id, std::string agent_name,
                           std::string adapter_version, std::string caused_by,
                           base::RawJSON payload, std::string parent_hash) {
  tcf::Event ev;
  // Neither overload takes an agent version, so the event carries the unknown marker until a
  // caller overwrites it.
  ev.Provenance.AgentVersion = kUnknownAgentVersion;
  ev.EventID = tcf::NewID();
  ev.ArtifactID = std::move(artifact_id);
  ev.Type = std::string(type);
  ev.Timestamp = at.UTC();
  ev.Provenance.DeviceID = std::move(device_id);
  ev.Provenance.SourceAgent = std::move(agent_name);
  ev.Provenance.AdapterVersion = std::move(adapter_version);
  ev.Provenance.CausedBy = std::move(caused_by);
  ev.Payload = std::move(payload);
  ev.ParentHash = std::move(parent_hash);
  return ev;
}

tcf::Event NewAdapterEvent(const base::Context& ctx, const ProvenanceArgs& prov,
                           std::string artifact_id, std::string_view type, base::Time at,
                           base::RawJSON payload, std::string parent_hash) {
  return NewAdapterEvent(std::move(artifact_id), type, at, prov.DeviceID, prov.AgentName,
                         prov.AdapterVersion, CausedByFromContext(ctx), std::move(payload),
                         std::move(parent_hash));
}

base::Time ImportTime() { return base::RealClock().Now().UTC(); }

agentfile::Place PlaceOfFile(const ProvenanceArgs& prov, const std::string& abs_path) {
  return prov.FilePlace ? prov.FilePlace(abs_path) : agentfile::Place{};
}

namespace {

// realpath fails for a path that does not exist; the input then comes back as given, with its
// symlinks unresolved.
std::string ResolvedOrSelf(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// Whether path is dir itself or lies below it (both cleaned).
bool PathWithinOrEqual(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  if (dir.empty()) return false;
  // The trailing slash keeps siblings apart: /a/bc does not start with /a/b/, so it is not below
  // /a/b. The root already ends in a slash and gets no second one.
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  return path.starts_with(prefix);
}

}  // namespace

// Works on the text of the path alone, so the file need not exist. /p/.x/settings.json and
// /p/.x/skills/foo/SKILL.md both give /p, while /p/src/notes.md gives /p/src.
std::string NativeProjectFolder(const std::string& path) {
  const std::string file = fp::Clean(path);
  const std::string dir = fp::Dir(file);
  const std::string dir_name = fp::Base(dir);
  // <p>/.<agent>/skills/<name>/SKILL.md
  if (fp::Base(file) == "SKILL.md") {
    const std::string skills = fp::Dir(dir);
    const std::string agent = fp::Dir(skills);
    if (fp::Base(skills) == "skills" && fp::Base(agent).starts_with('.') && agent != skills) {
      return fp::Dir(agent);
    }
  }
  // <p>/.<agent>/<settings file>
  if (dir_name.starts_with('.') && dir_name != "." && dir_name != "..") return fp::Dir(dir);
  return dir;
}

// The registry is kept as a plain pointer, so it must outlive the returned args; null is allowed
// and means no registered project is found.
ProvenanceArgs AdapterProvenance(std::string device_id, std::string agent_name,
                                 std::string adapter_version, ScopeInference infer_scope,
                                 PlaceInference file_place, const project::Registry* registry) {
  ProvenanceArgs p;
  p.DeviceID = std::move(device_id);
  p.AgentName = std::move(agent_name);
  p.AdapterVersion = std::move(adapter_version);
  p.InferScope = std::move(infer_scope);
  p.InferProject = DefaultInferProject;
  p.Registry = registry;
  p.FilePlace = std::move(file_place);
  return p;
}

// The added slash makes the test strict: agent_dir itself has project scope, and only paths below
// it are global.
std::string ScopeBelowAgentFolder(const std::string& agent_dir, const std::string& path) {
  if (agent_dir.empty()) return tcf::kScopeProject;
  return path.starts_with(agent_dir + "/") ? tcf::kScopeGlobal : tcf::kScopeProject;
}

agentfile::Place PlaceBelowAgentFolder(const std::string& home, const std::string& agent_dir,
                                       const project::Registry* registry, const std::string& path) {
  auto abs = base::filepath::Abs(path);
  // Cleaning must come before the prefix test: /h/.x/../p/f would otherwise pass as a file below
  // /h/.x, though it is /h/p/f. If Abs fails, the path is used as given.
  const std::string p = abs ? base::filepath::Clean(*abs) : path;
  if (ScopeBelowAgentFolder(agent_dir, p) == tcf::kScopeGlobal) {
    return GlobalFilePlace(home, p, agent_dir);
  }
  return ProjectFilePlace(home, p, registry);
}

std::optional<project::ProjectInfo> DefaultInferProject(const std::string& path) {
  const std::string folder = NativeProjectFolder(path);
  auto info = project::Detect(folder);
  if (!info) return std::nullopt;
  // A folder inside a repository but not its root is a project of its own: its agent files are
  // not the repository's (they would otherwise replace the files at the repository's root).
  if (info->VCS != "none" && info->Path != ResolvedOrSelf(folder)) {
    // The ID comes from the resolved folder, so a folder reached through different symlinks keeps
    // one ID.
    return project::ProjectInfo{project::PathDerivedID(ResolvedOrSelf(folder)),
                                ResolvedOrSelf(folder), "none", false};
  }
  return *info;
}

// The deepest registered folder wins: with /a and /a/b registered, /a/b/c resolves to /a/b. A null
// registry or no match returns the default result.
RegisteredScope ResolveRegisteredScope(const project::Registry* registry, const std::string& path) {
  RegisteredScope out;
  if (registry == nullptr) return out;
  const std::string clean = fp::Clean(path);
  std::optional<project::Entry> best;
  size_t best_len = 0;
  for (auto& entry : registry->List()) {
    const std::string entry_path = fp::Clean(entry.Path);
    if (!PathWithinOrEqual(clean, entry_path)) continue;
    // On equal length the entry listed first stays.
    if (best && entry_path.size() <= best_len) continue;
    best_len = entry_path.size();
    best = std::move(entry);
  }
  if (!best) return out;
  out.ProjectID = best->ID;
  out.Found = true;
  // Only an effective scope of exactly "local" gives project scope; any other value counts as
  // global.
  out.Scope = best->EffectiveScope() == "local" ? tcf::kScopeProject : tcf::kScopeGlobal;
  return out;
}

NewArtifactPlacement PlaceNewArtifact(const ProvenanceArgs& prov, const std::string& abs_path) {
  NewArtifactPlacement out;
  out.Scope = prov.InferScope ? prov.InferScope(abs_path) : std::string(tcf::kScopeProject);
  // A global artifact leaves before any inference, so its Project stays unset.
  if (out.Scope == tcf::kScopeGlobal) return out;
  if (prov.InferProject) out.Project = prov.InferProject(abs_path);
  // A registered local project claims the files of its own folder (and of its agent folders);
  // a file further down belongs to the folder where it lies.
  const std::string folder = NativeProjectFolder(abs_path);
  const RegisteredScope reg = ResolveRegisteredScope(prov.Registry, folder);
  if (reg.Found && reg.Scope == tcf::kScopeProject) {
    // The lookup also matches parent folders, hence the equality test: with only /a registered, a
    // file in /a/b resolves to /a but keeps its inferred project. Found implies a non-null
    // registry, so the pointer can be used here.
    if (auto entry = prov.Registry->Get(reg.ProjectID); entry && fp::Clean(entry->Path) == folder) {
      out.Project = project::ProjectInfo{entry->ID, entry->Path, entry->VCS, entry->Ephemeral};
    }
  }
  return out;
}

}  // namespace torvelin::adapter
