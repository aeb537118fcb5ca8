#pragma once
// The daemon's side of the conversation branches endpoints: the branches of a conversation with
// the agents that materialise each, a fork at one of its events for an agent, and the switch of
// an agent to another branch; after a fork or a checkout the sync engine writes the branch into
// the agent at once. The agent's pointer is changed by one locked read-modify-write of the record
// (UpdateArtifactRecord), so an engine append landing meanwhile keeps its head and count.

#include "internal/daemon/web_api.h"
#include "internal/web/api/conversation_branches.h"

namespace torvelin::daemon {

class ConversationBranchesWebAccessor final : public web::api::ConversationBranchesAccessor {
 public:
  explicit ConversationBranchesWebAccessor(const WebAPIDeps& deps) : d_(deps) {}
  base::Result<web::api::ConversationBranchMutationResponse> CheckoutConversation(
      const std::string& id, const web::api::ConversationCheckoutRequest& req) override;
  base::Result<web::api::ConversationBranchMutationResponse> ForkConversation(
      const std::string& id, const web::api::ConversationForkRequest& req) override;
  base::Result<std::optional<web::api::ConversationBranchesResponse>> ListConversationBranches(
      const std::string& id) override;

 private:
  // Path, Materialized and Warning of r from the engine's write of the branch into the agent.
  web::api::ConversationBranchMutationResponse MaterializeInto(
      web::api::ConversationBranchMutationResponse r);

  const WebAPIDeps& d_;
};

}  // namespace torvelin::daemon
