/*
 * Builds the data and callbacks behind the project endpoints. The pending list merges what the
 * store's artifacts name with the folders discovered on disk, and linking a project accepts only
 * an ID from that list before it reaches the registry. Memory files are rebuilt by replaying each
 * artifact's log. The handler's callbacks keep the sync engine's folder watches in step with
 * registrations and removals, and do nothing when there is no engine.
 */
#include "internal/daemon/projects_web.h"

#include <algorithm>

#include "internal/adapter/opaque.h"
#include "internal/adapter/payload_codecs.h"
#include "internal/base/paths.h"
#include "internal/project/registry.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/core/store.h"

namespace torvelin::daemon {

base::Result<std::vector<pending::Project>> ListPendingProjects(const PendingSources& s) {
  std::optional<std::vector<projectdiscovery::DiscoveredFolder>> discovered;
  if (s.Discovery != nullptr) discovered = s.Discovery->Snapshot();
  // No snapshot means no cache, or one without a harvest so far; the folders are then harvested
  // within this call.
  if (!discovered)
    discovered = projectdiscovery::HarvestAll(s.Harvest, s.StateDir, s.ExcludedRoots);
  TV_ASSIGN_OR_RETURN(std::vector<pending::Project> rows,
                      pending::ListWithDiscovered(s.Store, s.Registry, *discovered));
  // Denials are applied before the suggestions are appended, so they touch only the pending rows;
  // suggestions have their own list, Dismissed.
  if (s.Denied != nullptr) rows = pending::ApplyDenied(rows, s.Denied->List());
  std::vector<pending::Project> suggestions =
      pending::AgentSuggestions(s.Registry, *discovered, s.Dismissed);
  rows.insert(rows.end(), std::make_move_iterator(suggestions.begin()),
              std::make_move_iterator(suggestions.end()));
  return rows;
}

base::Result<std::vector<web::api::ProjectMemoryFile>> ProjectMemoryFiles(const tcf::Store& store,
                                                                          const std::string& id) {
  TV_ASSIGN_OR_RETURN(std::vector<tcf::Artifact> records, store.ListArtifacts(tcf::kKindMemory));
  std::vector<web::api::ProjectMemoryFile> out;
  for (const tcf::Artifact& rec : records) {
    if (rec.Scope != tcf::kScopeProject || !rec.Project || rec.Project->ID != id) continue;
    if (rec.Tombstoned) continue;
    // The record's flag and the replayed state are both checked, because a redaction may stand in
    // the log alone. A record that does not replay is skipped, so one bad log does not hide the
    // other memories.
    auto replayed = adapter::ReplayOpaqueContent(store, rec, adapter::DecodeMemoryContent);
    if (!replayed || replayed->Tombstoned) continue;
    out.push_back({rec.Name, rec.SourcePath, std::move(replayed->Content), rec.SyncedAgents});
  }
  // Stable, so memories of the same name keep the order in which the store listed them.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

base::Result<std::vector<pending::Project>> PendingWebAccessor::List() {
  if (!d_.PendingFn) return std::vector<pending::Project>{};
  return d_.PendingFn();
}

// The list is built afresh for each link, so an ID that has left it meanwhile is refused as not
// found. Without a PendingFn the list is empty and every ID is refused.
base::Error PendingWebAccessor::Link(const std::string& id, const std::string& local_path) {
  if (d_.ProjectReg == nullptr) return base::NewError("pending: project registry not wired");
  TV_ASSIGN_OR_RETURN_ERR(std::vector<pending::Project> listed, List());
  if (std::none_of(listed.begin(), listed.end(),
                   [&](const pending::Project& p) { return p.ID == id; })) {
    return web::api::ErrPendingProjectNotFound;
  }
  auto abs = base::filepath::Abs(local_path);
  if (!abs) return base::Errorf("link: resolve path: {}", base::W(abs.error()));
  project::Entry e;
  e.ID = id;
  e.Path = *abs;
  e.DisplayName = id;
  TV_TRY_ERR(d_.ProjectReg->Add(std::move(e), project::Revoked::kReinstate));
  // The result is dropped: the project is registered by now, and a failed fan-out does not undo or
  // fail the link.
  if (d_.Orch != nullptr) (void)d_.Orch->RefanOutByProject(id);
  return {};
}

// Gives null without a registry. The two callbacks hold deps by reference, so the record must
// outlive the handler; they read deps.Orch when called, not when the handler is built.
std::shared_ptr<web::api::ProjectsHandler> NewProjectsHandler(const WebAPIDeps& deps) {
  if (deps.ProjectReg == nullptr) return nullptr;
  // The watch runs under the serve context, so it outlives the request and ends with the daemon.
  auto on_register = [&deps](const std::string& id, const std::string& path) -> base::Error {
    if (deps.Orch == nullptr) return {};
    // A failed watch is returned to the handler and skips the fan-out.
    TV_TRY_ERR(deps.Orch->WatchFolder(ServeContextOf(deps), path));
    (void)deps.Orch->RefanOutByProject(id);
    return {};
  };
  auto on_unregister = [&deps](const std::string&, const std::string& path) -> base::Error {
    return deps.Orch == nullptr ? base::Error() : deps.Orch->UnwatchFolder(path);
  };
  auto h = std::make_shared<web::api::ProjectsHandler>(
      deps.ProjectReg, deps.Denied, std::move(on_register), std::move(on_unregister));
  h->WithSuggestionsDismissed(deps.SuggestionsDismissed);
  if (deps.Store != nullptr) {
    h->WithProjectMemory(
        [store = deps.Store](const std::string& id) { return ProjectMemoryFiles(*store, id); });
  }
  if (deps.RevokeProject) h->WithRemover(deps.RevokeProject);
  return h;
}

}  // namespace torvelin::daemon
