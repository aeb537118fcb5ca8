#pragma once
// The conversation branches family: a conversation's branches with the agents that materialise
// each, a fork at one of its events handed to an agent, and an agent switched to another branch.
//
//   GET  /api/conversations/{id}/branches   200 {"artifactId","branches":[..]};
//                                           404 not_found "conversation not found: <id>"
//   POST /api/conversations/{id}/fork       {"fromEventId","targetAgent","branch"?,"rationale"?}
//   POST /api/conversations/{id}/checkout   {"agent","branch"}
//        200 the mutation (a refusal of the sync engine is its warning); 400 validation for a
//        body that does not decode or lacks a required value; 404 not_found for a missing
//        conversation, fork point or branch; 500 internal for every other failure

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

inline const base::Error ErrConversationNotFound = base::NewError("api: conversation not found");
inline const base::Error ErrConversationBranchNotFound =
    base::NewError("api: conversation branch not found");

struct ConversationBranch {
  std::string Name;
  base::Time CreatedAt;
  base::Time LastEventAt;
  std::string Head;
  std::string ForkedFrom;
  std::string ForkedFromHash;
  std::string OriginAgent;
  std::string Rationale;
  bool Archived = false;
  std::string MergedInto;
  int64_t EventCount = 0;
  std::vector<std::string> MaterializedAgents;  // sorted

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using B = ConversationBranch;
    return std::tuple{Field("name", &B::Name),
                      Field("createdAt", &B::CreatedAt, base::kOmitZero),
                      Field("lastEventAt", &B::LastEventAt, base::kOmitZero),
                      Field("head", &B::Head, kOmitEmpty),
                      Field("forkedFrom", &B::ForkedFrom, kOmitEmpty),
                      Field("forkedFromHash", &B::ForkedFromHash, kOmitEmpty),
                      Field("originAgent", &B::OriginAgent, kOmitEmpty),
                      Field("rationale", &B::Rationale, kOmitEmpty),
                      Field("archived", &B::Archived, kOmitEmpty),
                      Field("mergedInto", &B::MergedInto, kOmitEmpty),
                      Field("eventCount", &B::EventCount),
                      Field("materializedAgents", &B::MaterializedAgents)};
  }
};

struct ConversationBranchesResponse {
  std::string ArtifactID;
  std::vector<ConversationBranch> Branches;

  static constexpr auto Fields() {
    using R = ConversationBranchesResponse;
    return std::tuple{base::Field("artifactId", &R::ArtifactID),
                      base::Field("branches", &R::Branches)};
  }
};

struct ConversationForkRequest {
  std::string FromEventID;  // an event ID or an event hash of the conversation
  std::string TargetAgent;
  std::string Branch;  // optional
  std::string Rationale;

  static constexpr auto Fields() {
    using base::Field;
    using R = ConversationForkRequest;
    return std::tuple{Field("fromEventId", &R::FromEventID), Field("targetAgent", &R::TargetAgent),
                      Field("branch", &R::Branch), Field("rationale", &R::Rationale)};
  }
};

struct ConversationCheckoutRequest {
  std::string Agent;
  std::string Branch;

  static constexpr auto Fields() {
    using R = ConversationCheckoutRequest;
    return std::tuple{base::Field("agent", &R::Agent), base::Field("branch", &R::Branch)};
  }
};

struct ConversationBranchMutationResponse {
  std::string ArtifactID;
  std::string Branch;  // normalised
  std::string Agent;   // as the request names it
  std::string Path;
  bool Materialized = false;
  std::string Warning;
  std::string Operation;  // "fork" or "checkout"
  bool CreatedBranch = false;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using R = ConversationBranchMutationResponse;
    return std::tuple{Field("artifactId", &R::ArtifactID),
                      Field("branch", &R::Branch),
                      Field("agent", &R::Agent),
                      Field("path", &R::Path, kOmitEmpty),
                      Field("materialized", &R::Materialized),
                      Field("warning", &R::Warning, kOmitEmpty),
                      Field("operation", &R::Operation),
                      Field("createdBranch", &R::CreatedBranch, kOmitEmpty)};
  }
};

class ConversationBranchesAccessor {
 public:
  virtual ~ConversationBranchesAccessor() = default;
  virtual base::Result<ConversationBranchMutationResponse> CheckoutConversation(
      const std::string& id, const ConversationCheckoutRequest& req) = 0;
  virtual base::Result<ConversationBranchMutationResponse> ForkConversation(
      const std::string& id, const ConversationForkRequest& req) = 0;
  // nullopt when the conversation has no record.
  virtual base::Result<std::optional<ConversationBranchesResponse>> ListConversationBranches(
      const std::string& id) = 0;
};

class ConversationBranchesHandler final : public HandlerRegistrar {
 public:
  explicit ConversationBranchesHandler(std::shared_ptr<ConversationBranchesAccessor> accessor)
      : accessor_(std::move(accessor)) {}
  void Register(httpserver::Router& router) override;
  void List(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Fork(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Checkout(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  std::shared_ptr<ConversationBranchesAccessor> accessor_;
};

}  // namespace torvelin::web::api
