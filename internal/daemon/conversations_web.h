#pragma once
// The daemon's side of the conversation search: every conversation record of the store, newest
// first (one per native file), summarised from its first (or else its last) event's text turns
// and matched against the query. The store is read on every request; nothing is cached.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/daemon/web_api.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/core/store.h"
#include "internal/web/api/conversations.h"

namespace torvelin::daemon {

// One turn's text as the summaries use it: what follows a "My request for Codex:" marker, image
// and video blocks as one space each, trimmed, runs of white space as one space.
std::string CompactTurnText(std::string_view text);

struct ConversationTitle {
  std::string Title;
  std::string Description;
  std::string SearchText;  // the first six non-empty compacted texts, joined by spaces
};
// Of the compacted texts of the user's and the assistant's turns (other roles ignored): the first
// user text (else the first assistant text, else the fallback name trimmed, else "Conversation")
// and the last user text as description (the first assistant text when that is the title, none
// when that is the title too).
ConversationTitle TitleOfTurns(const std::vector<tcf::TextTurn>& turns,
                               std::string_view fallback_name);

class ConversationsWebAccessor final : public web::api::ConversationsAccessor {
 public:
  using ReadFirstEventFn =
      std::function<base::Result<tcf::FoundEvent>(std::string_view, std::string_view)>;
  // read_first_event replaces the store's ReadFirstEvent (tests); the daemon leaves it empty.
  explicit ConversationsWebAccessor(const WebAPIDeps& deps, ReadFirstEventFn read_first_event = {})
      : d_(deps), read_first_event_(std::move(read_first_event)) {}
  base::Result<web::api::ConversationSearchResponse> SearchConversations(
      const web::api::ConversationSearchQuery& query) override;

  static constexpr int64_t kDefaultLimit = 25;
  static constexpr int64_t kMaxLimit = 100;
  // Summaries built at most for a query.
  static constexpr int64_t kScanBudget = 500;

  // The summary of one conversation record (the conflicts list titles its conflicts with it).
  base::Result<web::api::ConversationSummary> Summarize(const tcf::Artifact& record);

 private:
  const WebAPIDeps& d_;
  ReadFirstEventFn read_first_event_;
};

}  // namespace torvelin::daemon
