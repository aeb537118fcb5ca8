#pragma once
// The conversations family: the store's conversations, newest first, each with a short summary
// (title, description, source agent and path, counts), narrowed by a query to those whose
// summary holds its text.
//
//   GET /api/conversations?q=TEXT&limit=N&offset=K
//       200 {"query":..,"conversations":[..],"total":..,"searched":..,"nextOffset":..,
//            "truncated":..};
//       400 validation "limit must be a positive integer", "offset must be a non-negative
//           integer"; 500 internal (the store's listing failed)
//
// The conversations form one walk, newest first, one per native file; offset is a position in
// it. An answer that did not reach the walk's end says where the next one starts (nextOffset),
// so that a page can show every conversation and a query that stopped at its scan budget
// (truncated) can go on from there.

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/httpserver/router.h"
#include "internal/web/server.h"

namespace torvelin::web::api {

struct ConversationSearchQuery {
  std::string Query;
  int64_t Limit = 0;   // 0 or less: the default
  int64_t Offset = 0;  // walk positions passed over before the first one looked at
};

struct ConversationSummary {
  std::string ArtifactID;
  std::string Title;
  std::string Description;
  std::string SourceAgent;
  std::string SourcePath;  // display form (the home directory as "~")
  base::Time CreatedAt;
  base::Time UpdatedAt;
  int64_t TurnCount = 0;
  int64_t BranchCount = 0;
  std::vector<std::string> MaterializedIn;  // sorted
  std::string SearchText;                   // matched against, never written

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using S = ConversationSummary;
    return std::tuple{Field("artifactId", &S::ArtifactID),
                      Field("title", &S::Title),
                      Field("description", &S::Description, kOmitEmpty),
                      Field("sourceAgent", &S::SourceAgent, kOmitEmpty),
                      Field("sourcePath", &S::SourcePath, kOmitEmpty),
                      Field("createdAt", &S::CreatedAt, base::kOmitZero),
                      Field("updatedAt", &S::UpdatedAt, base::kOmitZero),
                      Field("turnCount", &S::TurnCount),
                      Field("branchCount", &S::BranchCount),
                      Field("materializedIn", &S::MaterializedIn)};
  }
};

struct ConversationSearchResponse {
  std::string Query;
  std::vector<ConversationSummary> Conversations;
  int64_t Total = 0;       // positions of the whole walk: the conversations there are
  int64_t Searched = 0;    // positions looked at by this answer
  int64_t NextOffset = 0;  // where the next answer starts; 0 once the walk reached its end
  bool Truncated = false;  // the scan budget ended the walk before the limit was reached

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using R = ConversationSearchResponse;
    return std::tuple{Field("query", &R::Query, kOmitEmpty),
                      Field("conversations", &R::Conversations),
                      Field("total", &R::Total),
                      Field("searched", &R::Searched),
                      Field("nextOffset", &R::NextOffset, kOmitEmpty),
                      Field("truncated", &R::Truncated, kOmitEmpty)};
  }
};

class ConversationsAccessor {
 public:
  virtual ~ConversationsAccessor() = default;
  virtual base::Result<ConversationSearchResponse> SearchConversations(
      const ConversationSearchQuery& query) = 0;
};

class ConversationsHandler final : public HandlerRegistrar {
 public:
  explicit ConversationsHandler(std::shared_ptr<ConversationsAccessor> accessor)
      : accessor_(std::move(accessor)) {}
  void Register(httpserver::Router& router) override;
  void Search(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  std::shared_ptr<ConversationsAccessor> accessor_;
};

// A decimal integer with an optional sign and nothing else, that fits in 64 bits; nullopt
// otherwise ("2.5", "ten", " 5", 20 digits).
std::optional<int64_t> ParseDecimalInteger(std::string_view text);

}  // namespace torvelin::web::api
