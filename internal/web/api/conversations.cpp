/*
 * Answers the conversation search: the query string is parsed into a ConversationSearchQuery,
 * limit and offset are checked, and the accessor does the search. A value that is present but
 * malformed is refused with a 400 before the accessor is called.
 */
#include "internal/web/api/conversations.h"

#include <charconv>

#include "internal/web/api/conventions.h"

namespace torvelin::web::api {

namespace {
constexpr int64_t kDefaultConversationLimit = 25;
}

std::optional<int64_t> ParseDecimalInteger(std::string_view text) {
  std::string_view digits = text;
  // from_chars accepts no leading plus, so one is taken off here: "+5" is parsed as "5". A lone
  // "+" leaves nothing and "++5" still starts with a plus; both are refused next.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, v);
  // The error code catches overflow and text without digits; the end pointer catches leftovers, as
  // in "2.5", where parsing stops at the dot with 2.
  if (ec != std::errc() || p != end) return std::nullopt;
  // from_chars takes "-" only; a "+-5" is not a number.
  if (digits.size() != text.size() && digits.front() == '-') return std::nullopt;
  return v;
}

void ConversationsHandler::Register(httpserver::Router& router) {
  router.Handle("GET /api/conversations", Bind(this, &ConversationsHandler::Search));
}

void ConversationsHandler::Search(httpserver::ResponseWriter& w, httpserver::Request& r) {
  httpserver::Values q;
  (void)httpserver::ParseQuery(r.RawQuery, q);  // a bad pair is skipped, as Go's URL parser does
  // A repeated key counts with its first value. An absent key and an empty value look the same, so
  // "limit=" gets the default and not a 400.
  auto first = [&](const std::string& key) {
    auto it = q.find(key);
    return it == q.end() || it->second.empty() ? std::string() : it->second.front();
  };
  ConversationSearchQuery query;
  query.Limit = kDefaultConversationLimit;
  if (const std::string limit = first("limit"); !limit.empty()) {
    std::optional<int64_t> n = ParseDecimalInteger(limit);
    // Zero is refused here but allowed for offset, where it means the start of the walk. No upper
    // bound is applied to either.
    if (!n || *n <= 0) {
      WriteError(w, 400, kCodeValidation, "limit must be a positive integer");
      return;
    }
    query.Limit = *n;
  }
  if (const std::string offset = first("offset"); !offset.empty()) {
    std::optional<int64_t> n = ParseDecimalInteger(offset);
    if (!n || *n < 0) {
      WriteError(w, 400, kCodeValidation, "offset must be a non-negative integer");
      return;
    }
    query.Offset = *n;
  }
  query.Query = first("q");
  auto answer = accessor_->SearchConversations(query);
  if (!answer) {
    WriteError(w, 500, kCodeInternal, answer.error().Message());
    return;
  }
  WriteJSON(w, 200, *answer);
}

}  // namespace torvelin::web::api
