#pragma once
// Shared pieces of every path that writes a conversation into an agent: the head of one branch
// with its folded payload, the session writer and planner reached through the adapters'
// optional interfaces, and the errors of a declined or withheld conversation write.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/base/error.h"
#include "internal/sync/scan_cache.h"
#include "internal/sync/suppression.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::syncd {

inline const base::Error ErrInboundMaterializationIncomplete =
    base::NewError("syncd: inbound native materialization incomplete");
inline const base::Error ErrMaterializationWithheld =
    base::NewError("syncd: native materialization withheld by policy");
// A retried write found nothing changed since its previous attempt; wraps
// ErrMaterializationWithheld.
extern const base::Error kErrNothingChanged;

// The detail of a declined conversation write (found with base::As<ConversationDeclineError>).
// The error wraps ErrInboundMaterializationIncomplete.
struct ConversationDeclineError : base::ErrorDetail {
  std::string Agent;
  std::string ArtifactID;
  std::string Branch;
  std::string Reason;
  std::string RetryClass;
  std::string Path;  // the destination with the home directory shown as "~"
  std::string Dest;  // the destination as it is
};

// The detail of a deferred write that a gate withheld; the error wraps both
// ErrInboundMaterializationIncomplete and ErrMaterializationWithheld.
struct MaterializationGateError : base::ErrorDetail {
  SuppressionReason Reason;
};

// "race", "opt_out", "structural" or "unknown" for a decline reason.
std::string ConversationRetryClass(const std::string& reason);
base::Error NewConversationDeclineError(const std::string& agent, const std::string& artifact_id,
                                        const std::string& branch, const std::string& reason,
                                        const std::string& dest);
base::Error NewMaterializationGateError(const SuppressionReason& reason);

// The user's home directory shown as "~" in a text kept for display: wherever a path in the text
// is the home or lies inside it (the home starts the text or follows a space, quote, bracket, ":",
// "=", "," or ";", and ends there or is followed by "/" or one of those). Nothing changes while the
// home is "/" or unknown.
std::string RedactHome(const std::string& text);
// The same for a given home directory (trailing slashes ignored).
std::string RedactHomeIn(std::string_view text, std::string_view home);

struct ConversationHeadResult {
  tcf::Event Head;  // MaterializedConversation holds the branch's fold; Branch its normal name
  bool Found = false;
  // The head event's payload length as stored (the fold cache may keep a long one's head without
  // its payload).
  int64_t HeadPayloadBytes = 0;
};

base::Result<ConversationHeadResult> ConversationHeadForBranch(const tcf::Store& store,
                                                               const std::string& artifact_id,
                                                               const std::string& branch);
base::Result<ConversationHeadResult> ProjectedConversationHeadForBranch(
    const tcf::Store& store, const std::string& artifact_id, const std::string& branch,
    bool include_compacted);

struct PayloadBearing {
  tcf::Event Event;
  bool Found = false;
  bool RedactedWithoutPayload = false;
};
PayloadBearing LatestPayloadBearingEvent(const std::vector<tcf::Event>& events);

// The session planner and writer, preferring the adapters' variants that report a reason. The
// head event's branch is the branch written; source_agent is the agent the conversation came
// from ("torvelin" when unknown).
base::Result<adapter::SessionAnswer> PlanConversationSessionPath(adapter::Adapter& target,
                                                                 const tcf::Artifact& artifact,
                                                                 const tcf::Event& head,
                                                                 const std::string& source_agent);
base::Result<adapter::SessionAnswer> MaterializeConversationSessionInto(
    adapter::Adapter& target, const tcf::Artifact& artifact, const tcf::Event& head,
    const std::string& source_agent);
// The conversation's event log as it stands now (its size and modification time); none when it
// cannot be told. Taken before a head is read, it is older than or as new as that head.
std::optional<ScanFP> ConversationLogStamp(const tcf::Store& store, const std::string& artifact_id);

// The source agent of a materialised conversation: the head event's, else "torvelin".
std::string ConversationSourceAgent(const tcf::Event& head);

}  // namespace torvelin::syncd
