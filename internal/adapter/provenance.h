#pragma once
// What every shared import helper is told about who imports, and how a new artifact finds its
// scope and project.
//
// Every import helper of this package takes, after its own arguments, one ProvenanceArgs: the
// six values device ID, agent name, adapter version, scope inference, project inference and
// project registry, in that order. The events the helpers append carry the first three in their
// provenance, with the agent version "unknown" (NewAdapterEvent).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/adapter/file_place.h"
#include "internal/base/context.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/project/project_info.h"
#include "internal/tcf/core/records.h"

namespace torvelin::project {
class Registry;
}

namespace torvelin::adapter {

// The agent version of every event an adapter appends: adapters do not learn the agent's own.
inline constexpr char kUnknownAgentVersion[] = "unknown";

// The scope ("global", "project", "namespace") for a file, given its absolute path.
using ScopeInference = std::function<std::string(const std::string& abs_path)>;
// The project holding a file, given its absolute path; nullopt for none.
using ProjectInference =
    std::function<std::optional<project::ProjectInfo>(const std::string& abs_path)>;

// The provenance arguments, in their fixed order.
struct ProvenanceArgs {
  std::string DeviceID;                         // deviceId of the appended events
  std::string AgentName;                        // sourceAgent
  std::string AdapterVersion;                   // adapterVersion
  ScopeInference InferScope;                    // may be empty: every new file is then "project"
  ProjectInference InferProject;                // may be empty; adapters pass DefaultInferProject
  const project::Registry* Registry = nullptr;  // may be null
  // Where a file read by the helpers lies (agentfile). May be empty: every file then counts as
  // lying in its own folder, and no link is followed.
  PlaceInference FilePlace;
};

// The provenance arguments of an adapter: its identity, its own scope and place rules,
// DefaultInferProject and the registry.
ProvenanceArgs AdapterProvenance(std::string device_id, std::string agent_name,
                                 std::string adapter_version, ScopeInference infer_scope,
                                 PlaceInference file_place, const project::Registry* registry);

// The scope of a file of an agent whose global files all lie below one folder, agent_dir:
// "global" below it, "project" anywhere else and always when agent_dir is empty (no home).
std::string ScopeBelowAgentFolder(const std::string& agent_dir, const std::string& path);
// The place of a file of such an agent (path made absolute and clean first): GlobalFilePlace
// below agent_dir, ProjectFilePlace anywhere else.
agentfile::Place PlaceBelowAgentFolder(const std::string& home, const std::string& agent_dir,
                                       const project::Registry* registry, const std::string& path);

// The place of the file at abs_path by prov.FilePlace.
agentfile::Place PlaceOfFile(const ProvenanceArgs& prov, const std::string& abs_path);

// An event of the fixed adapter template: only the agent version is preset ("unknown"); the
// caller's values fill ID (a new one), artifact, type, time (converted to UTC), provenance,
// payload and parent. Branch and every other field stay empty.
tcf::Event NewAdapterEvent(std::string artifact_id, std::string_view type, base::Time at,
                           std::string device_id, std::string agent_name,
                           std::string adapter_version, std::string caused_by,
                           base::RawJSON payload, std::string parent_hash);
// The same with the first three provenance arguments and the cause the context carries.
tcf::Event NewAdapterEvent(const base::Context& ctx, const ProvenanceArgs& prov,
                           std::string artifact_id, std::string_view type, base::Time at,
                           base::RawJSON payload, std::string parent_hash);

// The current time in UTC, the stamp of an import.
base::Time ImportTime();

// The folder a project's agent file belongs to: the folder holding it, or, for a file in an
// agent's folder of the project (<p>/.codex/config.toml, <p>/.claude/skills/<name>/SKILL.md),
// the project folder above it.
std::string NativeProjectFolder(const std::string& path);

// The project of a project's agent file: project detection for its NativeProjectFolder, which
// is the repository when that folder is a repository's root. A folder without version control,
// or one inside a repository below its root, is a project of its own (a path-derived ID and VCS
// "none"); nullopt when detection fails.
std::optional<project::ProjectInfo> DefaultInferProject(const std::string& path);

// The registered project holding path.
struct RegisteredScope {
  std::string Scope = tcf::kScopeProject;  // "project", or "global" for a global-scope entry
  std::string ProjectID;                   // empty when nothing matched
  bool Found = false;
};
// The valid registry entry whose cleaned path equals the cleaned path or is a folder above it,
// the longest such path winning (the first in list order among equals). An entry of scope
// "local" (or none) answers "project", any other scope "global". No registry or no match:
// ("project", "", false). Paths are compared byte for byte.
RegisteredScope ResolveRegisteredScope(const project::Registry* registry, const std::string& path);

// The scope and project of a new artifact for the absolute path: the scope inference's answer
// ("project" without one) and, for "project", the project inference's project, or the
// registered local project whose folder is the file's NativeProjectFolder. A project's file
// never takes the global scope because its folder has no version control: it stays a project
// artifact, written nowhere until its folder is a registered project.
struct NewArtifactPlacement {
  std::string Scope;
  std::optional<project::ProjectInfo> Project;
};
NewArtifactPlacement PlaceNewArtifact(const ProvenanceArgs& prov, const std::string& abs_path);

}  // namespace torvelin::adapter
