#pragma once
// Pending projects: projects that project-scoped artifacts name but the registry does not hold,
// the discovered folders offered beside them, agents proposed for registered projects, and the
// user's refusals (the denied list and the dismissed agent suggestions, both DeniedStores).
//
// The listings keep no state: every call reads the registry, the canonical store and the folders
// it is given afresh, relying on their own locking (the store reads again only the record files
// that changed since its last listing: Store::ListPlacements).

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/pending/denied.h"
#include "internal/project/project_info.h"
#include "internal/project/registry.h"
#include "internal/projectdiscovery/discovery.h"
#include "internal/tcf/core/store.h"

namespace torvelin::pending {

inline constexpr char kSourceArtifact[] = "artifact";
inline constexpr char kSourceDiscovered[] = "discovered";
inline constexpr char kSourceAgentSuggestion[] = "agent-suggestion";

// One row of the pending list.
struct Project {
  std::string ID{};
  std::int64_t ArtifactCount = 0;     // project-scoped artifacts naming it; 0 for other rows
  std::string SamplePath{};           // a folder for the project
  std::string Source{};               // "artifact", "discovered" or "agent-suggestion"
  std::vector<std::string> Agents{};  // the agents that reported the folder
  std::int64_t LastActive = 0;        // Unix seconds
  bool IsGitRepo = false;
  bool Denied = false;
  std::vector<std::string> SuggestAgents{};  // agents proposed for a registered project

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using P = Project;
    return std::tuple{Field("id", &P::ID),
                      Field("artifactCount", &P::ArtifactCount),
                      Field("samplePath", &P::SamplePath, kOmitEmpty),
                      Field("source", &P::Source),
                      Field("agents", &P::Agents, kOmitEmpty),
                      Field("lastActive", &P::LastActive, kOmitEmpty),
                      Field("isGitRepo", &P::IsGitRepo, kOmitEmpty),
                      Field("denied", &P::Denied, kOmitEmpty),
                      Field("suggestAgents", &P::SuggestAgents, kOmitEmpty)};
  }
  friend bool operator==(const Project&, const Project&) = default;
};

// The pending projects named by artifacts of every kind, sorted by ID, from the records' files
// (no event log is read). registry may be null.
base::Result<std::vector<Project>> List(const tcf::Store* store, const project::Registry* registry);

// List, followed by the discovered folders (newest first) that are not registered.
base::Result<std::vector<Project>> ListWithDiscovered(
    const tcf::Store* store, const project::Registry* registry,
    const std::vector<projectdiscovery::DiscoveredFolder>& discovered);

// Rows proposing, for registered projects with an agent list, the agents that reported their
// folder and that neither the entry lists nor the user dismissed (key: ID U+001F agent).
std::vector<Project> AgentSuggestions(
    const project::Registry* registry,
    const std::vector<projectdiscovery::DiscoveredFolder>& discovered,
    const DeniedStore* dismissed);

// The key under which a dismissed agent suggestion is stored.
std::string DismissedSuggestionKey(const std::string& project_id, const std::string& agent);

// Marks denied rows and appends the denied entries that no row names.
std::vector<Project> ApplyDenied(const std::vector<Project>& projects,
                                 const std::vector<DeniedEntry>& denied);

namespace internal {
// The slug of a path-derived ID ("local:" + 6 hex + ":" + slug), or "".
std::string LocalIDSlug(std::string_view id);
// The folder an artifact belongs to: its project path, else its source path's folder.
std::string ArtifactFolderPath(const tcf::Placement& a);
}  // namespace internal

}  // namespace torvelin::pending
