/*
 * Serves the conflict routes by turning accessor results into JSON answers and status codes. The
 * handler keeps no state of its own beyond the shared accessor, so each request stands alone. List
 * and Get strip full payloads from the records before writing them, and Resolve checks the body
 * completely before the accessor is asked to change anything. Every failing branch writes its
 * error and returns at once, so a request gets one answer.
 */
#include "internal/web/api/conflicts.h"

#include "internal/web/api/conventions.h"

namespace torvelin::web::api {

// The exact length test comes first: the prefix has 7 characters, so only 8-character actions
// pass. "accept-ab" (9) and "accept-" (7) are refused, and back() never meets an empty string.
std::optional<size_t> AcceptedHead(std::string_view action) {
  constexpr std::string_view kPrefix = "accept-";
  if (action.size() != kPrefix.size() + 1 || !action.starts_with(kPrefix)) return std::nullopt;
  const char letter = action.back();
  if (letter < 'a' || letter > 'z') return std::nullopt;
  // For example "accept-c" gives 'c' - 'a' = 2, the index of the third head.
  return static_cast<size_t>(letter - 'a');
}

void ConflictsHandler::Register(httpserver::Router& router) {
  router.Handle("GET /api/conflicts", Bind(this, &ConflictsHandler::List));
  router.Handle("GET /api/conflicts/{id}", Bind(this, &ConflictsHandler::Get));
  router.Handle("POST /api/conflicts/{id}/resolve", Bind(this, &ConflictsHandler::Resolve));
}

void ConflictsHandler::List(httpserver::ResponseWriter& w, httpserver::Request& /*r*/) {
  auto listed = accessor_->List();
  if (!listed) {
    WriteError(w, 500, kCodeInternal, listed.error().Message());
    return;
  }
  std::vector<ConflictListItem> items;
  items.reserve(listed->size());
  for (conflicts::Conflict& c : *listed) {
    ConflictListItem item;
    // Only the record part is moved in; Title and Description stay empty and are then omitted from
    // the JSON unless a summary fills them.
    static_cast<conflicts::Conflict&>(item) = std::move(c);
    for (conflicts::Head& h : item.Heads) {
      h.PayloadPreview.clear();
      h.FullPayload = {};
    }
    // Asked after the payloads are cleared, so a summary can't be drawn from them.
    if (auto summary = accessor_->ListSummary(item)) {
      item.Title = summary->Title;
      item.Description = summary->Description;
    }
    items.push_back(std::move(item));
  }
  WriteJSON(w, 200, items);
}

void ConflictsHandler::Get(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) {
    WriteError(w, 400, kCodeValidation, "conflict id required");
    return;
  }
  std::optional<ConflictDetail> found = accessor_->Get(id);
  if (!found) {
    WriteError(w, 404, kCodeNotFound, "conflict not found: " + id);
    return;
  }
  // A failed analysis fails the whole request, even though the record itself was found.
  if (found->AnalysisErr) {
    WriteError(w, 500, kCodeInternal, found->AnalysisErr.Message());
    return;
  }
  ConflictDetailResponse out;
  static_cast<conflicts::Conflict&>(out) = std::move(found->Record);
  // Previews stay here, unlike in the list.
  for (conflicts::Head& h : out.Heads) h.FullPayload = {};
  out.Analysis = std::move(found->Analysis);
  WriteJSON(w, 200, out);
}

void ConflictsHandler::Resolve(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) {
    WriteError(w, 400, kCodeValidation, "conflict id required");
    return;
  }
  ResolveRequest req;
  if (base::Error err = DecodeBody(r, &req)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  if (req.Action == "manual") {
    if (req.ManualBody.empty()) {
      WriteError(w, 400, kCodeValidation, "manualBody is required when action=manual");
      return;
    }
  } else if (!AcceptedHead(req.Action)) {
    WriteError(w, 400, kCodeValidation,
               "action must be one of accept-a, accept-b, ... (a letter for each head), manual");
    return;
  }
  if (base::Error err = accessor_->Resolve(id, req.Action, req.ManualBody)) {
    // Only this one error becomes 404; any other failure is a 500 with its own message.
    if (base::Is(err, ErrConflictNotFound)) {
      WriteError(w, 404, kCodeNotFound, "conflict not found: " + id);
    } else {
      WriteError(w, 500, kCodeInternal, err.Message());
    }
    return;
  }
  WriteJSON(w, 200, ResolveResponse{req.Action, id});
}

}  // namespace torvelin::web::api
