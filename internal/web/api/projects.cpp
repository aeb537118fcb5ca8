/*
 * Answers the requests that list, register, remove, approve and deny projects, and those that link
 * pending ones. Create and Approve differ only in their request record and success status: both
 * end in RegisterFolder, which checks the folder, works out its identity, stores it, runs the
 * register callback and then lifts any denial, in that order. Remove mirrors this by noting the
 * recorded path, removing the entry and then running the unregister callback. A route whose
 * optional store or resolver is not set answers 503.
 */
#include "internal/web/api/projects.h"

#include <sys/stat.h>

#include "internal/base/paths.h"
#include "internal/project/identity.h"
#include "internal/project/registry_file.h"
#include "internal/web/api/conventions.h"

namespace torvelin::web::api {

namespace fp = base::filepath;

// An accessor whose Link returns this error, or wraps it, gets a 404 from PendingHandler::Link;
// its other failures become 400.
const base::Error ErrPendingProjectNotFound = base::NewError("api: pending project not found");

namespace {

// Shows the effective scope, which the entry works out, not its raw Scope field.
ProjectView ViewOf(const project::Entry& e) {
  return ProjectView{e.ID, e.Path, e.EffectiveScope(), e.Agents, e.DisplayName, e.VCS};
}

void NoContent(httpserver::ResponseWriter& w) { w.WriteHeader(204); }

}  // namespace

void ProjectsHandler::Register(httpserver::Router& router) {
  router.Handle("GET /api/projects", Bind(this, &ProjectsHandler::List));
  router.Handle("GET /api/projects/{id}/memory", Bind(this, &ProjectsHandler::ProjectMemory));
  router.Handle("POST /api/projects", Bind(this, &ProjectsHandler::Create));
  router.Handle("DELETE /api/projects/{id}", Bind(this, &ProjectsHandler::Remove));
  router.Handle("POST /api/pending/{id}/approve", Bind(this, &ProjectsHandler::Approve));
  router.Handle("POST /api/pending/{id}/deny", Bind(this, &ProjectsHandler::Deny));
  router.Handle("POST /api/pending/{id}/restore", Bind(this, &ProjectsHandler::Restore));
  router.Handle("POST /api/projects/{id}/dismiss-suggestion",
                Bind(this, &ProjectsHandler::DismissSuggestion));
}

void ProjectsHandler::List(httpserver::ResponseWriter& w, httpserver::Request&) {
  std::vector<ProjectView> out;
  for (const project::Entry& e : reg_->List()) out.push_back(ViewOf(e));
  WriteJSON(w, 200, out);
}

void ProjectsHandler::ProjectMemory(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) return WriteError(w, 400, kCodeValidation, "project id is required");
  if (!project_memory_) return WriteError(w, 503, kCodeInternal, "memory resolver not configured");
  auto files = project_memory_(id);
  if (!files) return WriteError(w, 500, kCodeInternal, files.error().Message());
  WriteJSON(w, 200, *files);
}

void ProjectsHandler::Create(httpserver::ResponseWriter& w, httpserver::Request& r) {
  ProjectCreateReq req;
  if (base::Error err = DecodeBody(r, &req)) {
    return WriteError(w, 400, kCodeValidation, err.Message());
  }
  RegisterFolder(w, 201, req.Path, req.Scope, req.Agents);
}

void ProjectsHandler::Approve(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // The project registered is the one detected at the body's path, whatever {id} says.
  ProjectApproveReq req;
  if (base::Error err = DecodeBody(r, &req)) {
    return WriteError(w, 400, kCodeValidation, err.Message());
  }
  RegisterFolder(w, 200, req.Path, req.Scope, req.Agents);
}

void ProjectsHandler::RegisterFolder(httpserver::ResponseWriter& w, int success,
                                     const std::string& path, const std::string& scope,
                                     const std::vector<std::string>& agents) {
  // The checks on the text come first, so a request they refuse never touches the disk.
  if (path.empty()) return WriteError(w, 400, kCodeValidation, "path is required");
  if (!scope.empty() && scope != "local" && scope != "global") {
    return WriteError(w, 400, kCodeValidation, "scope must be \"local\" or \"global\"");
  }
  // A relative path would depend on the server process's working directory, which the client does
  // not choose.
  if (!fp::IsAbs(path)) {
    return WriteError(w, 400, kCodeValidation, "path must be absolute: " + path);
  }
  const std::string abs = fp::Clean(path);
  struct stat st{};
  // stat follows symbolic links, so a link to a directory passes here and is resolved just below.
  if (::stat(abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return WriteError(w, 400, kCodeValidation, "path does not exist or is not a directory: " + abs);
  }
  // Identity is worked out from the physical folder, so a path through a link and the direct path
  // lead to the same project.
  auto physical = project::EvalSymlinks(abs);
  if (!physical) {
    return WriteError(w, 400, kCodeValidation,
                      "resolve physical path: " + physical.error().Message());
  }
  const std::string dir = fp::Clean(*physical);

  project::Entry e;
  // When Detect finds nothing, the id comes from the path alone, so such a folder gets another id
  // after a move.
  if (auto info = project::Detect(dir)) {
    e.ID = info->ID;
    e.VCS = info->VCS;
  } else {
    e.ID = project::PathDerivedID(dir);
    e.VCS = "none";
  }
  e.Path = dir;  // the folder given, not the repository root Detect walked up to
  e.DisplayName = fp::Base(dir);
  e.Scope = scope.empty() ? "local" : scope;
  e.Agents = agents;
  // A refused displacement is a conflict with what is registered, 409; any other registry failure
  // is 500.
  if (base::Error err = reg_->AddOrUpdate(e, project::Revoked::kReinstate)) {
    if (base::Is(err, project::ErrLocationDisplacementRefused)) {
      return WriteError(w, 409, kCodeConflict, err.Message());
    }
    return WriteError(w, 500, kCodeInternal, err.Message());
  }
  // Read back so that the callback and the answer carry what the registry holds; if the entry is
  // not found, the one built above is used.
  if (std::optional<project::Entry> stored = reg_->Get(e.ID)) e = std::move(*stored);
  // The entry is already stored here: a callback failure answers 500 and does not take it out
  // again.
  if (on_register_) {
    if (base::Error err = on_register_(e.ID, e.Path)) {
      return WriteError(w, 500, kCodeInternal, "register callback: " + err.Message());
    }
  }
  // Comes last, so a registration that failed leaves the denial in place. Its own failure is
  // ignored, since the project is registered by then.
  if (denied_ != nullptr) (void)denied_->Remove(e.ID);
  WriteJSON(w, success, ViewOf(e));
}

void ProjectsHandler::Remove(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) return WriteError(w, 400, kCodeValidation, "project id is required");
  // Every entry, not only the current ones: a project whose folder was moved away or made anew
  // is still watched at its recorded path until the watch is stopped here.
  std::optional<std::string> path;
  // The path has to be noted before the removal, because the unregister callback needs it. An
  // unknown id leaves it unset, and the callback is then skipped.
  for (const project::Entry& e : reg_->ListAll()) {
    if (e.ID == id) path = e.Path;
  }
  // When remove_ is set it takes the place of the registry's own Remove, rather than adding to it.
  if (base::Error err = remove_ ? remove_(id) : reg_->Remove(id)) {
    return WriteError(w, 500, kCodeInternal, err.Message());
  }
  if (path && on_unregister_) {
    if (base::Error err = on_unregister_(id, *path)) {
      return WriteError(w, 500, kCodeInternal, "unregister callback: " + err.Message());
    }
  }
  NoContent(w);
}

void ProjectsHandler::Deny(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) return WriteError(w, 400, kCodeValidation, "pending id is required");
  if (denied_ == nullptr) return WriteError(w, 503, kCodeInternal, "deny store not configured");
  DenyReq req;
  // A missing or malformed body is not refused; the record is reset so that nothing half read is
  // stored.
  if (DecodeBody(r, &req)) req = DenyReq{};  // the path is optional
  if (base::Error err = denied_->Add(id, req.Path)) {
    return WriteError(w, 500, kCodeInternal, err.Message());
  }
  NoContent(w);
}

void ProjectsHandler::Restore(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) return WriteError(w, 400, kCodeValidation, "pending id is required");
  if (denied_ == nullptr) return WriteError(w, 503, kCodeInternal, "deny store not configured");
  // Only the denial is lifted; registering the folder takes a separate Approve or Create.
  if (base::Error err = denied_->Remove(id)) {
    return WriteError(w, 500, kCodeInternal, err.Message());
  }
  NoContent(w);
}

void ProjectsHandler::DismissSuggestion(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) return WriteError(w, 400, kCodeValidation, "project id is required");
  if (sugg_dismissed_ == nullptr) {
    return WriteError(w, 503, kCodeInternal, "suggestions store not configured");
  }
  DismissSuggestionReq req;
  // Unlike in Deny, the body is needed: one that cannot be decoded gets the same answer as one
  // without an agent.
  if (DecodeBody(r, &req) || req.Agent.empty()) {
    return WriteError(w, 400, kCodeValidation, "agent is required");
  }
  // The key is made from project and agent, so a dismissal holds for that agent in that project.
  if (base::Error err = sugg_dismissed_->Add(pending::DismissedSuggestionKey(id, req.Agent), "")) {
    return WriteError(w, 500, kCodeInternal, err.Message());
  }
  NoContent(w);
}

void PendingHandler::Register(httpserver::Router& router) {
  router.Handle("GET /api/pending", Bind(this, &PendingHandler::List));
  router.Handle("POST /api/pending/{id}/link", Bind(this, &PendingHandler::Link));
}

void PendingHandler::List(httpserver::ResponseWriter& w, httpserver::Request&) {
  auto projects = acc_->List();
  if (!projects) return WriteError(w, 500, kCodeInternal, projects.error().Message());
  WriteJSON(w, 200, *projects);
}

void PendingHandler::Link(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) return WriteError(w, 400, kCodeValidation, "project id required");
  LinkReq req;
  if (base::Error err = DecodeBody(r, &req)) {
    return WriteError(w, 400, kCodeValidation, err.Message());
  }
  if (req.LocalPath.empty()) return WriteError(w, 400, kCodeValidation, "localPath is required");
  if (!fp::IsAbs(req.LocalPath)) {
    return WriteError(w, 400, kCodeValidation, "localPath must be absolute: " + req.LocalPath);
  }
  // Failures other than the missing project are reported as a refusal of the request, 400, not as
  // a server error.
  if (base::Error err = acc_->Link(id, req.LocalPath)) {
    if (base::Is(err, ErrPendingProjectNotFound)) {
      return WriteError(w, 404, kCodeNotFound, "pending project not found: " + id);
    }
    return WriteError(w, 400, kCodeValidation, err.Message());
  }
  // The answer repeats the id and path of the request, since Link returns nothing but an error.
  struct Linked {
    std::string Linked;
    std::string LocalPath;
    static constexpr auto Fields() {
      return std::tuple{base::Field("linked", &Linked::Linked),
                        base::Field("localPath", &Linked::LocalPath)};
    }
  };
  WriteJSON(w, 200, Linked{id, req.LocalPath});
}

}  // namespace torvelin::web::api
