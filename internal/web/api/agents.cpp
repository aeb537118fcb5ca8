/*
 * Answers two GET routes, the list and a single agent by name, with JSON built from what accessor_
 * returns at each request.
 */
#include "internal/web/api/agents.h"

#include "internal/web/api/conventions.h"

namespace torvelin::web::api {

void AgentsHandler::Register(httpserver::Router& router) {
  router.Handle("GET /api/agents", Bind(this, &AgentsHandler::List));
  router.Handle("GET /api/agents/{name}", Bind(this, &AgentsHandler::Get));
}

void AgentsHandler::List(httpserver::ResponseWriter& w, httpserver::Request&) {
  WriteJSON(w, 200, accessor_->List());
}

void AgentsHandler::Get(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string name = r.PathValue("name");
  // Checked before the lookup, so an empty name gets 400, not 404.
  if (name.empty()) {
    WriteError(w, 400, kCodeValidation, "name path segment required");
    return;
  }
  std::optional<AgentDetail> detail = accessor_->Get(name);
  // An empty optional means no such agent; past this check, detail can be dereferenced.
  if (!detail) {
    WriteError(w, 404, kCodeNotFound, "agent not found: " + name);
    return;
  }
  WriteJSON(w, 200, *detail);
}

}  // namespace torvelin::web::api
