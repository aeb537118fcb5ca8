// What decides a deferred write: the gates that withhold it from its target now, the reconcile
// of a whole target whose queue overflowed, the start-up repairs of lagging session projections,
// the observation of an attempt's inputs, and the engine's views of its deferred writes and
// suppressions.

#include <algorithm>

#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/sync/conversation_heads.h"
#include "internal/sync/deferred_queue.h"
#include "internal/sync/discoveries.h"
#include "internal/sync/engine_core.h"
#include "internal/sync/target_policy.h"

namespace torvelin::syncd {

namespace {

// Rebuilds a target's writes from the store when its queue has lost track of single artifacts, and
// at start-up queues local sessions whose newest turn came from another agent. The reconcile takes
// no queue lock itself: it makes a temporary entry for each artifact and hands it to
// MaterializeDeferredArtifact, while the start-up repair goes through DeferMaterialization like an
// ordinary deferral. The observation and the list and drop methods work on the shared queues and
// hold deferred_materialize_mu_ while they do.
constexpr int kDefaultBackfillDepth = 10;

// The head the target would receive: the head of its selected branch for a conversation.
std::string HeadWitness(const std::string& target, const tcf::Artifact& art) {
  // A conversation whose selected branch is missing or has an empty head falls through to the
  // artifact's own head.
  if (art.Kind == tcf::kKindConversation) {
    auto it = art.BranchHeads.find(SelectedBranchForAgent(target, art));
    if (it != art.BranchHeads.end() && !it->second.empty()) return it->second;
  }
  return art.HeadEventHash;
}

}  // namespace

// ---- the gate test ----

// ---- the reconcile of a whole target ----

base::Error DeferredQueue::ReconcileDeferredMaterializationTarget(const base::Context& ctx,
                                                                  const std::string& target,
                                                                  bool conversations_only) {
  bool configured = false;
  for (const auto& a : cfg_.Adapters) configured = configured || a->Name() == target;
  if (!configured || !discoveries_.AdapterAvailable(target)) {
    // Both refusals carry ErrMaterializationWithheld, which marks them as a closed gate and not as
    // a failed write.
    return base::Errorf("native materialization target {} is unavailable ({})", base::Quote(target),
                        base::W(ErrMaterializationWithheld));
  }
  if (core_.AdapterBlocked(target).second) {
    return base::Errorf("{} ({})", base::W(ErrInboundMaterializationIncomplete),
                        base::W(ErrMaterializationWithheld));
  }
  std::vector<const char*> kinds = {tcf::kKindMemory, tcf::kKindSkill, tcf::kKindTool,
                                    tcf::kKindConversation};
  // Conversations come last in the full list; this narrows the pass to them alone.
  if (conversations_only) kinds = {tcf::kKindConversation};
  const std::string local = core_.LocalDeviceID();
  for (const char* kind : kinds) {
    auto listed = cfg_.Store->ListArtifacts(kind);
    if (!listed) return listed.error();
    for (const auto& art : *listed) {
      // Checked before each artifact, so closing the engine stops a long reconcile between two
      // writes.
      if (bg_done_.Done()) return base::ErrCanceled;
      auto last = cfg_.Store->LastEventSummary(kind, art.ArtifactID);
      if (!last) return last.error();
      DeferredMaterializationEntry e;
      if (last->Found) {
        const std::string& device = last->Header.Provenance.DeviceID;
        // The primary is included only when both device IDs are known and differ. With local
        // device A, a last event from B gives true; one from A, or one without a device, gives
        // false.
        e.IncludePrimary = !local.empty() && !device.empty() && device != local;
        e.OriginAgent = last->Header.Provenance.SourceAgent;
      }
      if (art.Kind == tcf::kKindConversation) {
        // The artifact's last event may belong to another branch, so the head of the branch this
        // target receives decides the origin agent. IncludePrimary still follows the last event.
        auto head = ConversationHeadForBranch(*cfg_.Store, art.ArtifactID,
                                              SelectedBranchForAgent(target, art));
        if (!head) return head.error();
        if (head->Found && !head->Head.Provenance.SourceAgent.empty()) {
          e.OriginAgent = head->Head.Provenance.SourceAgent;
        }
      }
      // The first failure ends the pass. Artifacts before it have already been handled, and a
      // later call starts again from the first kind.
      if (base::Error err = MaterializeDeferredArtifact(ctx, target, art.ArtifactID, e)) {
        return err;
      }
    }
  }
  return {};
}

// ---- start-up projection repairs ----

void DeferredQueue::SeedLocalConversationProjectionRepairs() {
  auto listed = cfg_.Store->ListArtifacts(tcf::kKindConversation);
  if (!listed) return;
  std::vector<tcf::Artifact> arts = std::move(*listed);
  // Newest first, because the limit per owner below keeps whichever sessions come first; equal
  // times keep the store's order.
  std::stable_sort(arts.begin(), arts.end(), [](const tcf::Artifact& a, const tcf::Artifact& b) {
    return a.UpdatedAt.After(b.UpdatedAt);
  });
  std::map<std::string, int> seeded;
  for (const auto& art : arts) {
    if (art.SourcePath.empty() || !art.RemoteOriginDeviceID.empty()) continue;
    auto owners = core_.PathOwners(art.SourcePath);
    // With no owner or several, there is no single agent to repair the file for.
    if (!owners || owners->size() != 1) continue;
    const std::string owner = *owners->begin();
    adapter::Adapter* ad = nullptr;
    for (const auto& a : cfg_.Adapters) {
      if (a->Name() == owner) ad = a.get();
    }
    // A session writer, in either of its forms.
    if (ad == nullptr ||
        (adapter::Extension<adapter::ConversationSessionTarget>(*ad) == nullptr &&
         adapter::Extension<adapter::ConversationSessionDeclineReporter>(*ad) == nullptr)) {
      continue;
    }
    // The count rises only after the last check, so skipped sessions use up no place. If 12
    // sessions of one owner qualify, the 10 most recently updated are queued and the other 2 are
    // left.
    if (seeded[owner] >= kDefaultBackfillDepth) continue;
    auto head =
        ConversationHeadForBranch(*cfg_.Store, art.ArtifactID, SelectedBranchForAgent(owner, art));
    if (!head || !head->Found) continue;
    const std::string source = head->Head.Provenance.SourceAgent;
    // When the owner itself wrote the branch's head, its session is not behind.
    if (source.empty() || source == owner) continue;
    if (policy_.DeferredMaterializationTargetWithheld(owner, source, false, art).second) continue;
    ++seeded[owner];
    DeferMaterialization(owner, art.ArtifactID, source, false, false, true);
  }
}

// ---- the observation of an attempt's inputs ----

bool DeferredQueue::ObserveDeferredMaterializationInputs(const std::string& target, base::Time now,
                                                         const tcf::Artifact& art) {
  const std::string witness = HeadWitness(target, art);
  std::lock_guard lock(deferred_materialize_mu_);
  auto qit = deferred_materialize_.find(target);
  // An overflowed queue is handled as a whole target, so there is no single entry to observe.
  if (qit == deferred_materialize_.end() || qit->second->Overflow) return false;
  auto eit = qit->second->Entries.find(art.ArtifactID);
  if (eit == qit->second->Entries.end()) return false;
  DeferredMaterializationEntry& e = eit->second;
  // A new entry has an empty LastHeadHash, so its first sight of a real head counts as a change
  // and starts the quiet period.
  bool unchanged = e.LastHeadHash == witness;
  SessionWriteWitness seen;
  if (!e.DestPath.empty()) {
    seen = WitnessSessionFile(e.DestPath);
    // The first look at a destination has nothing to compare with and does not count as a change.
    // This matters after a restart, since the journal keeps the head hash but not the file
    // witness.
    unchanged = unchanged && (!e.DestObserved || seen == e.DestWitness);
  }
  if (unchanged) {
    // QuietSince marks the start of the unchanged stretch, not the latest look. Head h1 seen at
    // 10:00, 10:05 and 10:20 leaves it at 10:00; h2 at 10:30 moves it to 10:30 and lifts the
    // escalation hold.
    if (e.QuietSince.IsZero()) e.QuietSince = now;
  } else {
    e.QuietSince = now;
    e.EscalationHeld = false;
  }
  e.LastHeadHash = witness;
  if (!e.DestPath.empty()) {
    e.DestWitness = seen;
    e.DestObserved = true;
  }
  // False does not prove that an input changed: it also covers a missing entry, an overflowed
  // queue and an entry without DeclineObserved.
  return unchanged && e.DeclineObserved;
}

// ---- views ----

std::map<std::string, MaterializationSurface> DeferredQueue::MirrorRepairByAgent() {
  std::map<std::string, MaterializationSurface> out;
  for (const auto& a : cfg_.Adapters) {
    if (auto* r = adapter::Extension<adapter::ConversationMirrorRepairReporter>(*a)) {
      out[a->Name()] = {true, r->ForkedMirrorRepairEnabled()};
    }
  }
  return out;
}

std::vector<base::JsonValue> DeferredQueue::DeferredMaterializations() {
  auto surfaces = MirrorRepairByAgent();  // asked before the lock
  std::lock_guard lock(deferred_materialize_mu_);
  return DeferredMaterializationRows(deferred_materialize_, surfaces);
}

DropResult DeferredQueue::DropDeferredMaterializations(const std::string& agent,
                                                       const std::string& artifact_id) {
  std::lock_guard lock(deferred_materialize_mu_);
  int count = DropDeferredMaterializationsIn(deferred_materialize_, agent, artifact_id);
  // Dropped and saved under one lock, so no other change to the queues comes between. Count tells
  // what left memory even when Err is set.
  return {count, PersistDeferredMaterializationLocked()};
}

}  // namespace torvelin::syncd
