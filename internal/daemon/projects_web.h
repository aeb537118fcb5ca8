#pragma once
// The daemon's side of the projects and pending-projects endpoints: the one lister of pending
// projects (the dashboard and the control socket's status read the same list), a project's
// memory files from the canonical store, the pending accessor and the projects handler wired to
// the registry, the refusal lists and the sync engine.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/daemon/web_api.h"
#include "internal/pending/denied.h"
#include "internal/pending/pending.h"
#include "internal/projectdiscovery/discovery.h"
#include "internal/web/api/projects.h"

namespace torvelin::daemon {

// What the pending list is made of. Every pointer may be null but Store.
struct PendingSources {
  const tcf::Store* Store = nullptr;
  const project::Registry* Registry = nullptr;
  const projectdiscovery::Cache* Discovery = nullptr;  // the last harvest
  std::vector<projectdiscovery::HarvestSource*> Harvest;
  std::string StateDir;
  std::vector<std::string> ExcludedRoots;
  const pending::DeniedStore* Denied = nullptr;
  const pending::DeniedStore* Dismissed = nullptr;
};

// The pending projects: those the store's artifacts name and the discovered folders (the cache's
// last harvest, or one made now before the first), denied ones marked and appended, then the
// agent suggestions.
base::Result<std::vector<pending::Project>> ListPendingProjects(const PendingSources& s);

// The project's memories in the store, each replayed to its current content, sorted by name.
// Tombstoned artifacts and those whose log does not replay are left out; only a failure to list
// the store's memories fails.
base::Result<std::vector<web::api::ProjectMemoryFile>> ProjectMemoryFiles(const tcf::Store& store,
                                                                          const std::string& id);

class PendingWebAccessor final : public web::api::PendingAccessor {
 public:
  explicit PendingWebAccessor(const WebAPIDeps& deps) : d_(deps) {}
  // Registers a listed pending project at local_path as it is (no repository detection, no
  // folder check of its own: the registry refuses a missing folder), then re-fans its artifacts
  // out.
  base::Error Link(const std::string& id, const std::string& local_path) override;
  base::Result<std::vector<pending::Project>> List() override;

 private:
  const WebAPIDeps& d_;
};

// The projects handler over the record: a registration starts watching the folder under the
// serve context and re-fans the project out; a removal revokes the project (when the record has
// a revoker) and stops the folder's watch.
std::shared_ptr<web::api::ProjectsHandler> NewProjectsHandler(const WebAPIDeps& deps);

}  // namespace torvelin::daemon
