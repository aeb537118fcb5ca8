/*
 * Turns the query string of a backfill request into an EventQuery and the accessor's answer into
 * JSON. Both parameters are checked before the accessor is called, so a refused request never
 * reaches it.
 */
#include "internal/web/api/events.h"

#include <algorithm>

#include "internal/httpserver/header.h"
#include "internal/web/api/conventions.h"
#include "internal/web/api/conversations.h"

namespace torvelin::web::api {

void EventsHandler::Register(httpserver::Router& router) {
  router.Handle("GET /api/events", Bind(this, &EventsHandler::Backfill));
}

void EventsHandler::Backfill(httpserver::ResponseWriter& w, httpserver::Request& r) {
  httpserver::Values q;
  (void)httpserver::ParseQuery(r.RawQuery, q);  // a bad pair is skipped
  // An absent key and an empty value both give "", so "?before=" means the default; of a repeated
  // key the first value counts.
  auto first = [&](const std::string& key) {
    auto it = q.find(key);
    return it == q.end() || it->second.empty() ? std::string() : it->second.front();
  };
  EventQuery query{0, kDefaultLimit};
  if (const std::string before = first("before"); !before.empty()) {
    std::optional<int64_t> n = ParseDecimalInteger(before);
    if (!n || *n < 0) {
      WriteError(w, 400, kCodeValidation, "before must be a non-negative integer");
      return;
    }
    query.Before = *n;
  }
  if (const std::string limit = first("limit"); !limit.empty()) {
    std::optional<int64_t> n = ParseDecimalInteger(limit);
    if (!n || *n <= 0) {
      WriteError(w, 400, kCodeValidation, "limit must be a positive integer");
      return;
    }
    // A limit above the maximum is lowered, not refused: 5000 becomes 1000.
    query.Limit = std::min(*n, kMaxLimit);
  }
  auto page = accessor_->Backfill(query);
  if (!page) {
    WriteError(w, 500, kCodeInternal, page.error().Message());
    return;
  }
  WriteJSON(w, 200, *page);
}

}  // namespace torvelin::web::api
