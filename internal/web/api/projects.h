#pragma once
// The projects and pending-projects families of the dashboard's projects pages.
//
// ProjectsHandler works on the daemon's project registry and its two lists of refusals (the
// denied pending projects and the dismissed agent suggestions), with callbacks the daemon
// supplies for what else a change sets off (starting or stopping a folder watch, the revocation
// of a removed project) and for a project's memory files:
//
//   GET    /api/projects                          200 the current projects by ID ([] when none)
//   GET    /api/projects/{id}/memory              200 the project's memory files by name
//   POST   /api/projects                          201 the registered project
//   DELETE /api/projects/{id}                     204
//   POST   /api/pending/{id}/approve              200 the registered project
//   POST   /api/pending/{id}/deny                 204
//   POST   /api/pending/{id}/restore              204
//   POST   /api/projects/{id}/dismiss-suggestion  204
//
// PendingHandler serves the pending projects through its accessor:
//
//   GET    /api/pending                           200 the pending projects ([] when none)
//   POST   /api/pending/{id}/link                 200 {"linked": id, "localPath": as sent}
//
// Paths in bodies must be absolute: the daemon's working directory means nothing to the user,
// so a relative path is refused (400 validation) instead of being resolved against it.

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/httpserver/router.h"
#include "internal/pending/denied.h"
#include "internal/pending/pending.h"
#include "internal/project/registry.h"
#include "internal/web/server.h"

namespace torvelin::web::api {

inline constexpr std::string_view kCodeConflict = "conflict";

// A registered project as the API shows it.
struct ProjectView {
  std::string ID;
  std::string Path;
  std::string Scope;                // "local" or "global"
  std::vector<std::string> Agents;  // [] when the project is not limited to some agents
  std::string DisplayName;
  std::string VCS;  // "git", "hg" or "none"

  static constexpr auto Fields() {
    using base::Field;
    using V = ProjectView;
    return std::tuple{Field("id", &V::ID),
                      Field("path", &V::Path),
                      Field("scope", &V::Scope),
                      Field("agents", &V::Agents),
                      Field("displayName", &V::DisplayName),
                      Field("vcs", &V::VCS)};
  }
};

struct ProjectCreateReq {
  std::string Path;
  std::string Scope;
  std::vector<std::string> Agents;

  static constexpr auto Fields() {
    using base::Field;
    using R = ProjectCreateReq;
    return std::tuple{Field("path", &R::Path), Field("scope", &R::Scope),
                      Field("agents", &R::Agents)};
  }
};

struct ProjectApproveReq {
  std::string Scope;
  std::vector<std::string> Agents;
  std::string Path;

  static constexpr auto Fields() {
    using base::Field;
    using R = ProjectApproveReq;
    return std::tuple{Field("scope", &R::Scope), Field("agents", &R::Agents),
                      Field("path", &R::Path)};
  }
};

struct DenyReq {
  std::string Path;

  static constexpr auto Fields() { return std::tuple{base::Field("path", &DenyReq::Path)}; }
};

struct DismissSuggestionReq {
  std::string Agent;

  static constexpr auto Fields() {
    return std::tuple{base::Field("agent", &DismissSuggestionReq::Agent)};
  }
};

struct LinkReq {
  std::string LocalPath;

  static constexpr auto Fields() {
    return std::tuple{base::Field("localPath", &LinkReq::LocalPath)};
  }
};

// One memory file of a project, with its current content.
struct ProjectMemoryFile {
  std::string Name;
  std::string SourcePath;
  std::string Content;
  std::vector<std::string> SyncedAgents;

  static constexpr auto Fields() {
    using base::Field;
    using F = ProjectMemoryFile;
    return std::tuple{Field("name", &F::Name), Field("sourcePath", &F::SourcePath),
                      Field("content", &F::Content), Field("syncedAgents", &F::SyncedAgents)};
  }
};

// Called with a project's ID and folder after it was registered or removed.
using ProjectCallback = std::function<base::Error(const std::string& id, const std::string& path)>;
// A project's memory files sorted by name.
using ProjectMemoryFn =
    std::function<base::Result<std::vector<ProjectMemoryFile>>(const std::string& id)>;
// Takes the ID out of the registry (an ID that is not registered is no failure).
using ProjectRemoveFn = std::function<base::Error(const std::string& id)>;

class ProjectsHandler final : public HandlerRegistrar {
 public:
  // registry is required; denied and either callback may be null.
  ProjectsHandler(project::Registry* registry, pending::DeniedStore* denied,
                  ProjectCallback on_register, ProjectCallback on_unregister)
      : reg_(registry),
        denied_(denied),
        on_register_(std::move(on_register)),
        on_unregister_(std::move(on_unregister)) {}

  ProjectsHandler& WithSuggestionsDismissed(pending::DeniedStore* store) {
    sugg_dismissed_ = store;
    return *this;
  }
  ProjectsHandler& WithProjectMemory(ProjectMemoryFn fn) {
    project_memory_ = std::move(fn);
    return *this;
  }
  // Replaces the registry's own Remove: the daemon revokes the project (audited, its outbound
  // events quarantined, its watch stopped).
  ProjectsHandler& WithRemover(ProjectRemoveFn fn) {
    remove_ = std::move(fn);
    return *this;
  }

  void Register(httpserver::Router& router) override;
  void List(httpserver::ResponseWriter& w, httpserver::Request& r);
  void ProjectMemory(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Create(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Remove(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Approve(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Deny(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Restore(httpserver::ResponseWriter& w, httpserver::Request& r);
  void DismissSuggestion(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  void RegisterFolder(httpserver::ResponseWriter& w, int success, const std::string& path,
                      const std::string& scope, const std::vector<std::string>& agents);

  project::Registry* const reg_;
  pending::DeniedStore* const denied_;
  pending::DeniedStore* sugg_dismissed_ = nullptr;
  const ProjectCallback on_register_;
  const ProjectCallback on_unregister_;
  ProjectMemoryFn project_memory_;
  ProjectRemoveFn remove_;
};

// The Link failure the handler answers 404 (recognised also when wrapped).
extern const base::Error ErrPendingProjectNotFound;  // "api: pending project not found"

class PendingAccessor {
 public:
  virtual ~PendingAccessor() = default;
  // Registers the pending project id at local_path (absolute).
  [[nodiscard]] virtual base::Error Link(const std::string& id, const std::string& local_path) = 0;
  virtual base::Result<std::vector<pending::Project>> List() = 0;
};

class PendingHandler final : public HandlerRegistrar {
 public:
  explicit PendingHandler(std::shared_ptr<PendingAccessor> accessor) : acc_(std::move(accessor)) {}
  void Register(httpserver::Router& router) override;
  void List(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Link(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  std::shared_ptr<PendingAccessor> acc_;
};

}  // namespace torvelin::web::api
