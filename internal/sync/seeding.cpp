// Two repairs that only queue work for the deferred-write queues: the origin-session repair after
// an agent's own session was imported, and the seeding of sessions for conversations that came
// from another device.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/paths.h"
#include "internal/sync/importer.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

namespace {

// The cut to this number comes before the origin check, so local conversations use up places too:
// of 60 listed, the 10 least recently updated are not looked at, even if they came from another
// device.
constexpr size_t kSeedLimit = 50;

// An inspection that gives another reason queues nothing, even when the session does not present
// the conversation.
bool AcceptedRepairReason(const std::string& r) {
  return r == "diverged" || r == "forked_mirror" || r == "chain_unspanned";
}

}  // namespace

// Narrows the ids to conversations whose source is this very file, then asks the agent's inspector
// whether that file still presents the head. A non-null records is the only place artifacts are
// looked up: an id absent from it is skipped, without falling back to core_.
void Importer::QueueOriginSessionRepairs(adapter::Adapter* ad, const std::string& path,
                                         const std::vector<std::string>& ids,
                                         const Records* records) {
  if (ad == nullptr || path.empty() || ids.empty() || cfg_.Store == nullptr ||
      cfg_.Deferred == nullptr) {
    return;
  }
  auto* inspector = adapter::Extension<adapter::ConversationSessionSourceInspector>(*ad);
  if (inspector == nullptr) return;
  const std::string agent = ad->Name();
  const std::string clean = base::filepath::Clean(path);
  for (const auto& id : ids) {
    std::optional<tcf::Artifact> art;
    if (records == nullptr) {
      art = core_.FindArtifact(id);
    } else if (auto known = records->find(id); known != records->end()) {
      art = known->second;
    }
    if (!art || art->Kind != tcf::kKindConversation) continue;
    // Both paths are compared in cleaned form, so a difference in spelling alone does not hide the
    // match. An artifact with a remote origin is left out whatever its path.
    if (art->SourcePath.empty() || !art->RemoteOriginDeviceID.empty() ||
        base::filepath::Clean(art->SourcePath) != clean) {
      continue;
    }
    // Work already queued is not queued twice, and an abandoned repair is not started again by a
    // later import.
    auto state = cfg_.Deferred->State(agent, id);
    if (state.Queued || state.Abandoned) continue;
    // An origin the agent knows needs no repair at the log as it stands is not inspected: the
    // inspection folds the conversation (after a start, from its log) and may read the session.
    if (auto log = ConversationLogStamp(*cfg_.Store, id)) {
      auto known =
          inspector->ConversationSessionSourceNeedsNoRepair(*art, log->Size, log->ModNano);
      // Only a definite yes skips the inspection; no answer, or a no, goes on to it.
      if (known && *known) continue;
    }
    auto head = ConversationHeadForBranch(*cfg_.Store, id, SelectedBranchForAgent(agent, *art));
    if (!head || !head->Found) continue;
    auto inspection = inspector->InspectConversationSessionSource(*art, head->Head);
    if (!inspection || !inspection->Inspected || inspection->Presents) continue;
    if (!AcceptedRepairReason(inspection->Reason)) continue;
    if (cfg_.Logger != nullptr) {
      cfg_.Logger->Info("origin session cannot present the canonical conversation; queued its repair",
                        {{"agent", agent},
                         {"artifact_id", id},
                         {"reason", inspection->Reason},
                         {"path", RedactHome(path)}});
    }
    // The agent stands as both target and source, because the session is written back to the agent
    // it was imported from.
    cfg_.Deferred->Defer({agent, id, agent, true, false, true});
  }
}

// Tries each recent remote conversation against each adapter that can name a session path, and
// queues a write only where nothing exists at that path. A failed listing ends the pass without an
// error.
void Orchestrator::SeedMissingRemoteConversationProjections() {
  if (cfg_.Store == nullptr || cfg_.Deferred == nullptr) return;
  auto listed = cfg_.Store->ListArtifacts(tcf::kKindConversation);
  if (!listed) return;
  std::vector<tcf::Artifact> arts = std::move(*listed);
  // Newest first, so that the resize below drops the oldest; equal times keep their listed order.
  std::stable_sort(arts.begin(), arts.end(), [](const tcf::Artifact& a, const tcf::Artifact& b) {
    return a.UpdatedAt.After(b.UpdatedAt);
  });
  if (arts.size() > kSeedLimit) arts.resize(kSeedLimit);
  std::vector<adapter::Adapter*> targets;
  for (const auto& a : cfg_.Adapters) {
    if (adapter::Extension<adapter::ConversationSessionPathTarget>(*a) != nullptr) {
      targets.push_back(a.get());
    }
  }
  const std::string own = core_.LocalDeviceID();
  // Read once, so that pauses and quarantines are judged at the same instant for every pair.
  const base::Time now = clock_->Now();
  for (const auto& art : arts) {
    if (art.RemoteOriginDeviceID.empty() || art.RemoteOriginDeviceID == own) continue;
    for (adapter::Adapter* t : targets) {
      const std::string name = t->Name();
      // Looked up per target, since the selected branch depends on the agent.
      auto head = ConversationHeadForBranch(*cfg_.Store, art.ArtifactID,
                                            SelectedBranchForAgent(name, art));
      if (!head || !head->Found) continue;
      const std::string source = head->Head.Provenance.SourceAgent;
      // The gates a deferred conversation write into the target would meet now (the source
      // agent's own switch and block are not consulted).
      if (!discoveries_.AdapterAvailable(name) || core_.AdapterBlocked(name).second ||
          core_.InUnresolvedConflict(art.ArtifactID) || !policy_.FanOutEnabled(name) ||
          (cfg_.Pauses != nullptr && cfg_.Pauses->IsPaused(name, now).Paused) ||
          (cfg_.Quarantine != nullptr && cfg_.Quarantine->IsQuarantined(name, now)) ||
          !policy_.ConversationRuleAllowsTarget(source, name, SelectedBranchForAgent(name, art), art)) {
        continue;
      }
      auto where = PlanConversationSessionPath(*t, art, head->Head, source);
      if (!where || !where->OK || where->Path.empty()) continue;
      struct stat st {};
      // Only ENOENT counts as missing. lstat does not follow a final link, so a dangling link
      // counts as present, and an error such as EACCES queues nothing.
      if (::lstat(where->Path.c_str(), &st) == 0 || errno != ENOENT) continue;
      cfg_.Deferred->Defer({name, art.ArtifactID, source, true, false, true});
    }
  }
}

}  // namespace torvelin::syncd
