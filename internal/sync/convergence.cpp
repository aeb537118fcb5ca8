// The convergence sweep: a slow loop that re-admits deferred writes that ran out of retries and
// queues repairs of origin sessions that drifted from their canonical conversation, sweeping
// ever more rarely while the store is quiet.

#include <algorithm>

#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

namespace {

constexpr base::Duration kConvergenceWake = std::chrono::minutes(5);
constexpr base::Duration kConvergenceMinSpacing = std::chrono::minutes(15);
constexpr base::Duration kConvergenceMaxInterval = std::chrono::hours(6);
constexpr base::Duration kReadmitAfter = std::chrono::hours(24);
constexpr base::Duration kInspectWithin = std::chrono::hours(24 * 7);
constexpr size_t kMaxReadmissions = 2;
constexpr size_t kMaxOriginQueued = 2;
constexpr size_t kMaxInspections = 16;

bool RepairableReason(const std::string& r) {
  return r == "diverged" || r == "forked_mirror" || r == "chain_unspanned";
}

}  // namespace

void Orchestrator::RunConvergence(const base::Context& ctx) {
  if (!core_.BeginBackground()) return;
  EndBackgroundOnExit end{core_};
  if (cfg_.Store == nullptr) return;
  MarkConvergenceBaseline(clock_->Now().UTC());
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  base::DoneCallback on_close = bgDone_.OnDone(cancel);
  base::Ticker ticker(*clock_, kConvergenceWake);
  while (ticker.Wait(run_ctx)) ConvergenceSweepOnce(run_ctx, clock_->Now().UTC());
  ticker.Stop();
  cancel();
}

std::pair<convergenceFingerprint, bool> Orchestrator::StoreFingerprint() {
  convergenceFingerprint fp;
  bool valid = true;
  for (const char* kind : {tcf::KindMemory, tcf::KindSkill, tcf::KindTool, tcf::KindConversation}) {
    auto listed = cfg_.Store->ListArtifacts(kind);
    if (!listed) {
      valid = false;
      continue;
    }
    for (const auto& a : *listed) {
      ++fp.artifacts;
      if (a.UpdatedAt.After(fp.latest)) fp.latest = a.UpdatedAt;
    }
  }
  return {fp, valid};
}

void Orchestrator::MarkConvergenceBaseline(base::Time now) {
  auto [fp, valid] = StoreFingerprint();
  std::lock_guard lock(mu_);
  convergence_.everSwept = true;
  convergence_.lastSweepAt = now;
  convergence_.nextInterval = kConvergenceMinSpacing;
  if (valid) convergence_.lastFingerprint = fp;
}

bool Orchestrator::ConvergenceOwedWork() {
  DeferredQueueInspector* q = DeferredInspector();
  return q != nullptr && q->OwedWork();
}

Orchestrator::ConvergenceDecision Orchestrator::ConvergenceWorthSweeping(base::Time now) {
  ConvergenceDecision d;
  std::tie(d.fp, d.fpValid) = StoreFingerprint();
  convergenceState st;
  {
    std::lock_guard lock(mu_);
    st.lastFingerprint = convergence_.lastFingerprint;
    st.lastSweepAt = convergence_.lastSweepAt;
    st.nextInterval = convergence_.nextInterval;
    st.everSwept = convergence_.everSwept;
  }
  if (!st.everSwept) return d;
  const base::Duration since = now.Sub(st.lastSweepAt);
  if (!st.lastSweepAt.IsZero() && since < kConvergenceMinSpacing) return d;
  if (ConvergenceOwedWork() || !d.fpValid || d.fp.artifacts != st.lastFingerprint.artifacts ||
      !d.fp.latest.Equal(st.lastFingerprint.latest)) {
    d.sweep = true;
    return d;
  }
  base::Duration interval =
      st.nextInterval > base::Duration::zero() ? st.nextInterval : kConvergenceMinSpacing;
  d.sweep = since >= interval;
  return d;
}

void Orchestrator::NoteConvergenceSweep(base::Time now, const convergenceFingerprint& fp,
                                        bool fpValid, bool productive) {
  std::lock_guard lock(mu_);
  convergence_.lastSweepAt = now;
  convergence_.everSwept = true;
  if (fpValid) convergence_.lastFingerprint = fp;
  if (productive) {
    convergence_.nextInterval = kConvergenceMinSpacing;
  } else {
    convergence_.nextInterval =
        std::clamp(convergence_.nextInterval * 2, kConvergenceMinSpacing, kConvergenceMaxInterval);
  }
}

void Orchestrator::ConvergenceSweepOnce(const base::Context& ctx, base::Time now) {
  ConvergenceDecision d = ConvergenceWorthSweeping(now);
  if (!d.sweep || ctx.Done() || bgDone_.Done()) return;
  size_t readmitted = ReadmitStuckMaterializations(now);
  size_t queued = QueueForkedOriginSessions(now);
  if (cfg_.Logger != nullptr && readmitted > 0) {
    cfg_.Logger->Info("convergence sweep re-admitted stuck writes",
                      {{"writes", static_cast<int64_t>(readmitted)}});
  }
  if (cfg_.Logger != nullptr && queued > 0) {
    cfg_.Logger->Info("convergence sweep queued forked origin sessions",
                      {{"writes", static_cast<int64_t>(queued)}});
  }
  bool productive = readmitted > 0 || queued > 0 || ConvergenceOwedWork();
  NoteConvergenceSweep(now, d.fp, d.fpValid, productive);
}

size_t Orchestrator::ReadmitStuckMaterializations(base::Time now) {
  DeferredQueueInspector* q = DeferredInspector();
  if (q == nullptr || cfg_.Deferred == nullptr) return 0;
  std::vector<DeferredWrite> readmissions;
  for (const auto& a : q->AbandonedWrites()) {
    if (readmissions.size() >= kMaxReadmissions) break;
    if (a.artifactID.empty() || a.pendingAgain) continue;
    if (!a.abandonedAt.IsZero() && now.Sub(a.abandonedAt) < kReadmitAfter) continue;
    readmissions.push_back(
        {a.agent, a.artifactID, a.originAgent, a.includePrimary, a.mirrorsOnly, false});
  }
  for (const auto& w : readmissions) cfg_.Deferred->Defer(w);
  return readmissions.size();
}

size_t Orchestrator::QueueForkedOriginSessions(base::Time now) {
  if (cfg_.Store == nullptr || cfg_.Deferred == nullptr) return 0;
  auto listed = cfg_.Store->ListArtifacts(tcf::KindConversation);
  if (!listed) return 0;
  std::vector<tcf::Artifact> convs = std::move(*listed);
  std::stable_sort(convs.begin(), convs.end(), [](const tcf::Artifact& a, const tcf::Artifact& b) {
    return a.UpdatedAt.After(b.UpdatedAt);
  });
  size_t queued = 0, inspections = 0;
  for (const auto& art : convs) {
    if (queued >= kMaxOriginQueued || inspections >= kMaxInspections) break;
    if (now.Sub(art.UpdatedAt) > kInspectWithin) break;
    if (art.SourcePath.empty() || !art.RemoteOriginDeviceID.empty()) continue;
    auto owners = core_.PathOwners(art.SourcePath);
    if (!owners || owners->size() != 1) continue;
    const std::string agent = *owners->begin();
    adapter::Adapter* ad = core_.AdapterNamed(agent);
    if (ad == nullptr) continue;
    auto* inspector = adapter::Extension<adapter::ConversationSessionSourceInspector>(*ad);
    if (inspector == nullptr) continue;
    auto state = cfg_.Deferred->State(agent, art.ArtifactID);
    if (state.abandoned || state.originRepairQueued) continue;
    auto head =
        conversationHeadForBranch(*cfg_.Store, art.ArtifactID, selectedBranchForAgent(agent, art));
    if (!head || !head->found) continue;
    const std::string head_hash = head->head.Hash;
    std::optional<scanFP> fp = fingerprintPath(art.SourcePath);
    if (fp) {
      std::lock_guard lock(mu_);
      auto it = convergence_.originSessionVerdicts.find(art.ArtifactID);
      if (it != convergence_.originSessionVerdicts.end() && it->second.size == fp->Size &&
          it->second.modNano == fp->ModNano && it->second.head == head_hash) {
        continue;
      }
    }
    ++inspections;
    auto inspection = inspector->InspectConversationSessionSource(art, head->head);
    if (!inspection) continue;
    if (inspection->Inspected && !inspection->Presents && RepairableReason(inspection->Reason)) {
      if (cfg_.Logger != nullptr) {
        cfg_.Logger->Info(
            "convergence sweep queued a forked origin session",
            {{"agent", agent}, {"artifact_id", art.ArtifactID}, {"reason", inspection->Reason}});
      }
      cfg_.Deferred->Defer({agent, art.ArtifactID, agent, true, false, true});
      ++queued;
      continue;
    }
    if (fp) {
      std::lock_guard lock(mu_);
      convergence_.originSessionVerdicts[art.ArtifactID] = {fp->Size, fp->ModNano, head_hash};
    }
  }
  return queued;
}

convergenceState Orchestrator::ConvergenceSnapshot() {
  std::lock_guard lock(mu_);
  return convergence_;
}

}  // namespace torvelin::syncd
