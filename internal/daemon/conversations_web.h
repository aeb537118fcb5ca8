#pragma once
// The daemon's side of the conversation search: every conversation record of the store, newest
// first (one per native file), summarised from its first (or else its last) event's text turns
// and matched against the query. The records are kept in walk order between requests: a request
// looks again only at the records the store says this process changed since the one before, and
// at every record's stamps only when the kind's folders show a change from elsewhere (another
// process's record write, a restore) or the store lost count; of those it reads again only the
// records whose files moved. Each one's summary and search text are kept in an index by the
// record's identity (its head, event count, times, name, path and branches), so a conversation's
// events are decoded again only once it changed.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/daemon/web_api.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/core/changes.h"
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

  // Bytes of search text the index holds at most; a summary past it is built at each query.
  static constexpr size_t kIndexBudgetBytes = size_t{48} << 20;

 private:
  // A summary without its search text, and the lower-case text a query is matched against.
  struct Indexed {
    std::string Identity;
    web::api::ConversationSummary Summary;
    std::string Haystack;
  };
  // A record as ReadArtifact answered it, with the stamps of its files taken before the read.
  struct Listed {
    tcf::Store::RecordStamps Stamps;
    tcf::Artifact Record;
  };
  // The conversation records in walk order (newest first, equal times by descending ID), read
  // again only where a file's stamp moved; index_mu_ held.
  base::Result<const std::vector<const tcf::Artifact*>*> ListRecords();
  // Every record's stamps looked at (the first request, a change from elsewhere).
  base::Error ListAllRecords();
  // The records of ids looked at again.
  base::Error RelistChanged(const std::vector<std::string>& ids);
  // The summary and lower-case haystack of record: from the index while its identity holds,
  // else built (and kept when the budget allows).
  base::Result<const Indexed*> Lookup(const tcf::Artifact& record, Indexed& scratch);

  const WebAPIDeps& d_;
  ReadFirstEventFn read_first_event_;
  std::mutex index_mu_;  // held for a whole query: the entries handed out stay put
  std::unordered_map<std::string, Indexed> index_;  // by artifact ID
  std::unordered_map<std::string, Listed> listed_;  // by artifact ID
  std::vector<const tcf::Artifact*> order_;         // listed_ in walk order, while !reorder_
  bool reorder_ = true;
  bool listed_all_ = false;           // listed_ holds every record once
  std::uint64_t changes_serial_ = 0;  // the store's change count when listed_ was brought up
  tcf::FolderStamps folders_;         // the kind's folders as they were then
  // The folders' stamps were younger than a clock tick may hide when every record was last
  // looked at: once they are older, every record is looked at once more.
  bool folders_young_ = false;
  size_t index_bytes_ = 0;
};

}  // namespace torvelin::daemon
