/*
 * Lists, forks and checks out the branches of a conversation held in the canonical store. Each
 * request first needs a store and a readable conversation record. Fork adds an event to the log
 * and checkout adds none, but both then point the agent at a branch, note that in the journal and
 * end in MaterializeInto. From there on an engine failure is a warning in a successful response,
 * because the pointer has already been saved.
 */
#include "internal/daemon/conversation_branches_web.h"

#include "internal/base/text.h"
#include "internal/safepath/safepath.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/annotate/branch_ops.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/store.h"

namespace torvelin::daemon {
namespace {

using base::Errorf;
using web::api::ConversationBranchMutationResponse;
using web::api::ErrConversationBranchNotFound;
using web::api::ErrConversationNotFound;

// Both go into the provenance of the fork event, so it shows who wrote the fork; the agent being
// forked from is kept apart, in ForkOriginAgent.
constexpr char kForkSourceAgent[] = "torvelin:web-fork";
constexpr char kForkAdapterVersion[] = "torvelin:web";

base::Error NotWired() {
  return base::NewError("conversation branches: canonical store not wired");
}

// The conversation's record; ErrConversationNotFound itself when it has none. An id that is not
// one store component (a "..", a decoded "/") names no record.
base::Result<tcf::Artifact> ReadConversation(tcf::Store& store, const std::string& id) {
  // ValidateStoreComponent answers with an error for a bad id, and this runs before the read so
  // that such an id never reaches ReadArtifact.
  if (safepath::ValidateStoreComponent(id)) return std::unexpected(ErrConversationNotFound);
  auto record = store.ReadArtifact(tcf::kKindConversation, id);
  // Only absence becomes "not found"; another read failure is passed on as it is, so an unreadable
  // record is not reported as a missing one.
  if (!record && base::Is(record.error(), base::ErrNotExist)) {
    return std::unexpected(ErrConversationNotFound);
  }
  return record;
}

}  // namespace

base::Result<std::optional<web::api::ConversationBranchesResponse>>
ConversationBranchesWebAccessor::ListConversationBranches(const std::string& id) {
  if (d_.Store == nullptr) return std::unexpected(NotWired());
  auto record = ReadConversation(*d_.Store, id);
  if (!record) {
    // Plain equality works because ReadConversation returns the sentinel unwrapped. Listing
    // answers an unknown conversation with an empty optional, whereas fork and checkout return the
    // sentinel as their error.
    if (record.error() == ErrConversationNotFound) {
      return std::optional<web::api::ConversationBranchesResponse>();
    }
    return std::unexpected(record.error());
  }
  TV_ASSIGN_OR_RETURN(std::vector<tcf::BranchInfo> branches,
                      tcf::ListBranches(*d_.Store, tcf::kKindConversation, id, true));
  const auto agents = tcf::MaterializedAgentsByBranch(*record);
  web::api::ConversationBranchesResponse out{id, {}};
  for (tcf::BranchInfo& b : branches) {
    web::api::ConversationBranch c;
    c.Name = b.Name;
    c.CreatedAt = b.CreatedAt;
    c.LastEventAt = b.LastEventAt;
    c.Head = b.Head;
    c.ForkedFrom = b.ForkedFrom;
    c.ForkedFromHash = b.ForkedFromHash;
    c.OriginAgent = b.OriginAgent;
    c.Rationale = b.Rationale;
    c.Archived = b.Archived;
    c.MergedInto = b.MergedInto;
    c.EventCount = b.EventCount;
    // A branch that no agent has materialised is not in the map and keeps its empty list.
    if (auto it = agents.find(b.Name); it != agents.end()) c.MaterializedAgents = it->second;
    out.Branches.push_back(std::move(c));
  }
  return out;
}

// Nothing is written until the fork point and the branch name are settled, so a refusal up to
// there leaves the log and the pointer alone. The journal's result is discarded: failing to note
// the fork does not make it an error.
base::Result<ConversationBranchMutationResponse> ConversationBranchesWebAccessor::ForkConversation(
    const std::string& id, const web::api::ConversationForkRequest& req) {
  if (d_.Store == nullptr) return std::unexpected(NotWired());
  tcf::Store& store = *d_.Store;
  // Only the existence of the conversation matters here; the record's content is not used.
  if (auto record = ReadConversation(store, id); !record) {
    return std::unexpected(record.error());
  }
  TV_ASSIGN_OR_RETURN(std::vector<tcf::Event> events, store.ReadEvents(tcf::kKindConversation, id));
  const tcf::Event* parent = nullptr;
  for (const tcf::Event& ev : events) {
    // The whole ID or the whole hash must match; a prefix of either finds nothing.
    if (ev.EventID == req.FromEventID || ev.Hash == req.FromEventID) {
      parent = &ev;
      break;
    }
  }
  if (parent == nullptr) {
    return std::unexpected(Errorf("{}: event {} not found on conversation {}",
                                  base::W(ErrConversationBranchNotFound),
                                  base::Quote(req.FromEventID), id));
  }
  std::string wanted(base::TrimSpace(req.Branch));
  // A missing or blank name gets a default: hash "3fa9c1d2..." and agent "codex" give
  // "3fa9c1d2-codex".
  if (wanted.empty()) wanted = parent->Hash.substr(0, 8) + "-" + req.TargetAgent;
  TV_ASSIGN_OR_RETURN(std::string branch, tcf::NormalizeBranchName(wanted));

  tcf::Event fork = tcf::NewForkEvent(id, *parent, branch, kForkSourceAgent, kForkAdapterVersion);
  // The origin is the agent of the fork point, not the target of the fork.
  fork.ForkOriginAgent =
      parent->Provenance.SourceAgent.empty() ? "torvelin" : parent->Provenance.SourceAgent;
  fork.ForkRationale = std::string(base::TrimSpace(req.Rationale));
  const std::string from = parent->Hash;
  // The append is what refuses main and a branch that already has events. The pointer is set after
  // it, so a refused fork leaves the agent where it was.
  TV_TRY(store.AppendEvent(tcf::kKindConversation, std::move(fork)));
  if (auto set =
          tcf::SetMaterializedBranch(store, tcf::kKindConversation, id, req.TargetAgent, branch);
      !set) {
    return std::unexpected(set.error());
  }
  if (tcf::BranchIndexRefresh r = tcf::RefreshBranchIndex(store, tcf::kKindConversation, id);
      r.Err) {
    return std::unexpected(r.Err);
  }
  (void)tcf::JournalBranchOp(store.Root(), "web-fork",
                             {{"artifactId", id},
                              {"kind", tcf::kKindConversation},
                              {"branch", branch},
                              {"from", from},
                              {"toAgent", req.TargetAgent},
                              {"rationale", req.Rationale}});
  ConversationBranchMutationResponse r;
  r.ArtifactID = id;
  r.Branch = branch;
  r.Agent = req.TargetAgent;
  r.Operation = "fork";
  r.CreatedBranch = true;
  return MaterializeInto(std::move(r));
}

base::Result<ConversationBranchMutationResponse>
ConversationBranchesWebAccessor::CheckoutConversation(
    const std::string& id, const web::api::ConversationCheckoutRequest& req) {
  if (d_.Store == nullptr) return std::unexpected(NotWired());
  tcf::Store& store = *d_.Store;
  if (auto record = ReadConversation(store, id); !record) {
    return std::unexpected(record.error());
  }
  // Normalised as in a fork, so "Feature X Try 2" finds "feature-x-try-2".
  TV_ASSIGN_OR_RETURN(std::string branch, tcf::NormalizeBranchName(req.Branch));
  tcf::BranchIndexRefresh idx = tcf::RefreshBranchIndex(store, tcf::kKindConversation, id);
  if (idx.Err) return std::unexpected(idx.Err);
  auto it = idx.Index.Branches.find(branch);
  if (it == idx.Index.Branches.end()) {
    return std::unexpected(Errorf("{}: branch {} does not exist on conversation {}",
                                  base::W(ErrConversationBranchNotFound), base::Quote(branch), id));
  }
  // Checked before the pointer changes. The error wraps no sentinel, so it is not taken for a
  // missing branch.
  if (it->second.Archived) {
    return std::unexpected(Errorf("conversation branch {} is archived", base::Quote(branch)));
  }
  // Yields the branch the agent was on, empty if it had none, for the journal entry below.
  TV_ASSIGN_OR_RETURN(
      std::string previous,
      tcf::SetMaterializedBranch(store, tcf::kKindConversation, id, req.Agent, branch));
  (void)tcf::JournalBranchOp(
      store.Root(), "web-checkout",
      {{"artifactId", id}, {"agent", req.Agent}, {"branch", branch}, {"previous", previous}});
  ConversationBranchMutationResponse r;
  r.ArtifactID = id;
  r.Branch = branch;
  r.Agent = req.Agent;
  r.Operation = "checkout";
  return MaterializeInto(std::move(r));
}

// ArtifactID, Agent and Branch of r must be set by the caller, as they select what the engine
// writes.
ConversationBranchMutationResponse ConversationBranchesWebAccessor::MaterializeInto(
    ConversationBranchMutationResponse r) {
  if (d_.Orch == nullptr) {
    r.Warning = "daemon materializer is not wired; branch pointer was saved";
    return r;
  }
  syncd::Orchestrator::BranchMaterialized m =
      d_.Orch->MaterializeConversationBranch(r.ArtifactID, r.Agent, r.Branch);
  // Path and Materialized keep their defaults here; only the warning tells the caller that the
  // write failed.
  if (m.Err) {
    r.Warning = m.Err.Message();
    return r;
  }
  r.Path = m.Path;
  r.Materialized = m.Materialized;
  return r;
}

}  // namespace torvelin::daemon
