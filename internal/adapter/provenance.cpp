#include "internal/adapter/provenance.h"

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
  ev.Provenance.AgentVersion = UnknownAgentVersion;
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

std::optional<project::ProjectInfo> DefaultInferProject(const std::string& path) {
  auto info = project::Detect(fp::Dir(path));
  if (!info) return std::nullopt;
  return *info;
}

std::optional<project::ProjectInfo> ProjectFromScope(std::string_view scope,
                                                     const std::string& path) {
  if (scope != tcf::ScopeProject) return std::nullopt;
  return DefaultInferProject(path);
}

std::pair<std::string, std::optional<project::ProjectInfo>> DowngradeAdHocToGlobal(
    std::string scope, std::optional<project::ProjectInfo> project) {
  if (scope == tcf::ScopeProject && project && project->VCS == "none") {
    return {tcf::ScopeGlobal, std::nullopt};
  }
  return {std::move(scope), std::move(project)};
}

namespace {

// Whether path is dir itself or lies below it (both cleaned).
bool pathWithinOrEqual(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  if (dir.empty()) return false;
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  return path.starts_with(prefix);
}

}  // namespace

RegisteredScope ResolveRegisteredScope(const project::Registry* registry, const std::string& path) {
  RegisteredScope out;
  if (registry == nullptr) return out;
  const std::string clean = fp::Clean(path);
  std::optional<project::Entry> best;
  size_t best_len = 0;
  for (auto& entry : registry->List()) {
    const std::string entry_path = fp::Clean(entry.Path);
    if (!pathWithinOrEqual(clean, entry_path)) continue;
    if (best && entry_path.size() <= best_len) continue;
    best_len = entry_path.size();
    best = std::move(entry);
  }
  if (!best) return out;
  out.ProjectID = best->ID;
  out.Found = true;
  out.Scope = best->EffectiveScope() == "local" ? tcf::ScopeProject : tcf::ScopeGlobal;
  return out;
}

NewArtifactPlacement PlaceNewArtifact(const ProvenanceArgs& prov, const std::string& abs_path) {
  NewArtifactPlacement out;
  out.Scope = prov.InferScope ? prov.InferScope(abs_path) : std::string(tcf::ScopeProject);
  if (out.Scope == tcf::ScopeProject && prov.InferProject)
    out.Project = prov.InferProject(abs_path);
  if (out.Scope == tcf::ScopeGlobal) return out;

  const RegisteredScope reg = ResolveRegisteredScope(prov.Registry, abs_path);
  if (reg.Found && reg.Scope == tcf::ScopeProject) {
    out.Scope = tcf::ScopeProject;
    if (auto entry = prov.Registry->Get(reg.ProjectID)) {
      out.Project = project::ProjectInfo{entry->ID, entry->Path, entry->VCS, entry->Ephemeral};
    }
    return out;
  }
  auto [scope, project] = DowngradeAdHocToGlobal(std::move(out.Scope), std::move(out.Project));
  return {std::move(scope), std::move(project)};
}

}  // namespace torvelin::adapter
