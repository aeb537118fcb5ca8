/*
 * Serves the branch list, fork and checkout of a conversation. Each handler checks the path value
 * first, then the decoded body, and calls the accessor only when every required value is there.
 * Fork and Checkout share one mapping from accessor errors to statuses, while List tells a missing
 * conversation by an empty optional.
 */
#include "internal/web/api/conversation_branches.h"

#include "internal/web/api/conventions.h"

namespace torvelin::web::api {
namespace {

// A missing conversation gets a message built from the requested ID. A missing branch or fork
// point is matched with base::Is and keeps the error's own text, so any detail the accessor
// wrapped around it reaches the client. Everything else becomes a 500.
void WriteMutationError(httpserver::ResponseWriter& w, const std::string& id,
                        const base::Error& err) {
  if (err == ErrConversationNotFound) {
    WriteError(w, 404, kCodeNotFound, "conversation not found: " + id);
  } else if (base::Is(err, ErrConversationBranchNotFound)) {
    WriteError(w, 404, kCodeNotFound, err.Message());
  } else {
    WriteError(w, 500, kCodeInternal, err.Message());
  }
}

}  // namespace

void ConversationBranchesHandler::Register(httpserver::Router& router) {
  router.Handle("GET /api/conversations/{id}/branches",
                Bind(this, &ConversationBranchesHandler::List));
  router.Handle("POST /api/conversations/{id}/fork",
                Bind(this, &ConversationBranchesHandler::Fork));
  router.Handle("POST /api/conversations/{id}/checkout",
                Bind(this, &ConversationBranchesHandler::Checkout));
}

void ConversationBranchesHandler::List(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) {
    WriteError(w, 400, kCodeValidation, "conversation id required");
    return;
  }
  // The answer has two layers: a failed Result is a 500, a Result holding nullopt is a 404. Both
  // must be ruled out before the double dereference below.
  auto listed = accessor_->ListConversationBranches(id);
  if (!listed) {
    WriteError(w, 500, kCodeInternal, listed.error().Message());
    return;
  }
  if (!*listed) {
    WriteError(w, 404, kCodeNotFound, "conversation not found: " + id);
    return;
  }
  WriteJSON(w, 200, **listed);
}

void ConversationBranchesHandler::Fork(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) {
    WriteError(w, 400, kCodeValidation, "conversation id required");
    return;
  }
  ConversationForkRequest req;
  if (base::Error err = DecodeBody(r, &req)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  // A key absent from the body leaves its field empty, so {} decodes without error and is refused
  // here. Branch and Rationale are passed on even when empty.
  if (req.FromEventID.empty()) {
    WriteError(w, 400, kCodeValidation, "fromEventId is required");
    return;
  }
  if (req.TargetAgent.empty()) {
    WriteError(w, 400, kCodeValidation, "targetAgent is required");
    return;
  }
  auto done = accessor_->ForkConversation(id, req);
  if (!done) {
    WriteMutationError(w, id, done.error());
    return;
  }
  WriteJSON(w, 200, *done);
}

void ConversationBranchesHandler::Checkout(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) {
    WriteError(w, 400, kCodeValidation, "conversation id required");
    return;
  }
  ConversationCheckoutRequest req;
  if (base::Error err = DecodeBody(r, &req)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  // The checks run in order and stop at the first failure: {} is answered with "agent is
  // required", and the branch is named only once an agent is given.
  if (req.Agent.empty()) {
    WriteError(w, 400, kCodeValidation, "agent is required");
    return;
  }
  if (req.Branch.empty()) {
    WriteError(w, 400, kCodeValidation, "branch is required");
    return;
  }
  auto done = accessor_->CheckoutConversation(id, req);
  if (!done) {
    WriteMutationError(w, id, done.error());
    return;
  }
  WriteJSON(w, 200, *done);
}

}  // namespace torvelin::web::api
