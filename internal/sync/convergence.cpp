// The convergence sweep: a slow loop that re-admits deferred writes that ran out of retries and
// queues repairs of origin sessions that drifted from their canonical conversation, sweeping
// ever more rarely while the store is quiet.

#include <algorithm>

#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

namespace {

// A tick is only a chance to sweep. With fifteen minutes of minimum spacing, at least two ticks
// out of three end at the spacing check.
constexpr base::Duration kConvergenceWake = std::chrono::minutes(5);
constexpr base::Duration kConvergenceMinSpacing = std::chrono::minutes(15);
constexpr base::Duration kConvergenceMaxInterval = std::chrono::hours(6);
constexpr base::Duration kReadmitAfter = std::chrono::hours(24);
constexpr base::Duration kInspectWithin = std::chrono::hours(24 * 7);
// Limits for one sweep, so a large backlog is worked off over several sweeps and not queued at
// once.
constexpr size_t kMaxReadmissions = 2;
constexpr size_t kMaxOriginQueued = 2;
constexpr size_t kMaxInspections = 16;

// A narrower set than the "structural" class of ConversationRetryClass: graph_malformed and
// mirror_diverged do not lead to a repair.
bool RepairableReason(const std::string& r) {
  return r == "diverged" || r == "forked_mirror" || r == "chain_unspanned";
}

}  // namespace

// Blocks until the context ends or background work is closed. The exit guard is set up right after
// BeginBackground succeeds, so the early return for a missing store also ends the background slot.
// Taking the baseline first makes the start count as a sweep, and the first real one waits for the
// spacing.
void Orchestrator::RunConvergence(const base::Context& ctx) {
  if (!core_.BeginBackground()) return;
  EndBackgroundOnExit end{core_};
  if (cfg_.Store == nullptr) return;
  MarkConvergenceBaseline(clock_->Now().UTC());
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  // Ties the shutdown signal to the same cancel, so the ticker's wait ends for either cause.
  base::DoneCallback on_close = bg_done_.OnDone(cancel);
  base::Ticker ticker(*clock_, kConvergenceWake);
  while (ticker.Wait(run_ctx)) ConvergenceSweepOnce(run_ctx, clock_->Now().UTC());
  ticker.Stop();
  cancel();
}

// Reduces the store to an artifact count and the newest update time. A kind that cannot be listed
// clears the flag while the others are still counted, so an invalid fingerprint is partial and
// must not be kept as a baseline.
std::pair<ConvergenceFingerprint, bool> Orchestrator::StoreFingerprint() {
  ConvergenceFingerprint fp;
  bool valid = true;
  for (const char* kind :
       {tcf::kKindMemory, tcf::kKindSkill, tcf::kKindTool, tcf::kKindConversation}) {
    auto listed = cfg_.Store->ListArtifacts(kind);
    if (!listed) {
      valid = false;
      continue;
    }
    for (const auto& a : *listed) {
      ++fp.Artifacts;
      if (a.UpdatedAt.After(fp.Latest)) fp.Latest = a.UpdatedAt;
    }
  }
  return {fp, valid};
}

// The store is read before the lock is taken, so mu_ is not held during the listing. After a
// failed read the old fingerprint stays.
void Orchestrator::MarkConvergenceBaseline(base::Time now) {
  auto [fp, valid] = StoreFingerprint();
  base::MutexLock lock(mu_);
  convergence_.EverSwept = true;
  convergence_.LastSweepAt = now;
  convergence_.NextInterval = kConvergenceMinSpacing;
  if (valid) convergence_.LastFingerprint = fp;
}

bool Orchestrator::ConvergenceOwedWork() {
  DeferredQueueInspector* q = DeferredInspector();
  return q != nullptr && q->OwedWork();
}

// Decides in order of cost: the state under the lock, then the spacing, then the store
// fingerprint. Changes and owed work bypass the growing interval but never the minimum spacing.
Orchestrator::ConvergenceDecision Orchestrator::ConvergenceWorthSweeping(base::Time now) {
  ConvergenceDecision d;
  ConvergenceState st;
  {
    // Fields are copied one by one to leave the per-session verdict map behind.
    base::MutexLock lock(mu_);
    st.LastFingerprint = convergence_.LastFingerprint;
    st.LastSweepAt = convergence_.LastSweepAt;
    st.NextInterval = convergence_.NextInterval;
    st.EverSwept = convergence_.EverSwept;
  }
  if (!st.EverSwept) return d;
  const base::Duration since = now.Sub(st.LastSweepAt);
  // If the clock moves backwards the elapsed time is negative, which also counts as too soon.
  if (!st.LastSweepAt.IsZero() && since < kConvergenceMinSpacing) return d;
  // Taken only once a sweep may be due: it reads every artifact record, and most five-minute
  // ticks come before the spacing has passed (the one at five minutes after a first start among
  // them), where the fingerprint decides nothing.
  std::tie(d.Fp, d.FpValid) = StoreFingerprint();
  // An invalid fingerprint is treated as a change, since a quiet store cannot be proven.
  if (ConvergenceOwedWork() || !d.FpValid || d.Fp.Artifacts != st.LastFingerprint.Artifacts ||
      !d.Fp.Latest.Equal(st.LastFingerprint.Latest)) {
    d.Sweep = true;
    return d;
  }
  // In a quiet store the back-off applies: with an interval of one hour, a tick 45 minutes after
  // the last sweep does nothing and one at 60 minutes sweeps.
  base::Duration interval =
      st.NextInterval > base::Duration::zero() ? st.NextInterval : kConvergenceMinSpacing;
  d.Sweep = since >= interval;
  return d;
}

void Orchestrator::NoteConvergenceSweep(base::Time now, const ConvergenceFingerprint& fp,
                                        bool fp_valid, bool productive) {
  base::MutexLock lock(mu_);
  convergence_.LastSweepAt = now;
  convergence_.EverSwept = true;
  // This fingerprint was taken before the sweep's own work, so updates made since then show up as
  // a change at the next decision.
  if (fp_valid) convergence_.LastFingerprint = fp;
  if (productive) {
    convergence_.NextInterval = kConvergenceMinSpacing;
  } else {
    // Unproductive sweeps double the wait from 15 minutes to 30, then 1, 2 and 4 hours; the next
    // doubling, 8 hours, is cut to 6. A zero interval is raised to 15 minutes.
    convergence_.NextInterval =
        std::clamp(convergence_.NextInterval * 2, kConvergenceMinSpacing, kConvergenceMaxInterval);
  }
}

void Orchestrator::ConvergenceSweepOnce(const base::Context& ctx, base::Time now) {
  ConvergenceDecision d = ConvergenceWorthSweeping(now);
  // Cancellation is checked again because the fingerprint may have taken a while. Returning here
  // records nothing, so the sweep stays due.
  if (!d.Sweep || ctx.Done() || bg_done_.Done()) return;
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
  // Work still owed keeps the interval short even if this sweep queued nothing.
  bool productive = readmitted > 0 || queued > 0 || ConvergenceOwedWork();
  NoteConvergenceSweep(now, d.Fp, d.FpValid, productive);
}

// Gives abandoned writes another try once they have rested for a day. An entry without an
// abandonment time is taken at once, and one that is already pending again is skipped. The picks
// are collected first, so no Defer runs while the list is being walked.
size_t Orchestrator::ReadmitStuckMaterializations(base::Time now) {
  DeferredQueueInspector* q = DeferredInspector();
  if (q == nullptr || cfg_.Deferred == nullptr) return 0;
  std::vector<DeferredWrite> readmissions;
  for (const auto& a : q->AbandonedWrites()) {
    if (readmissions.size() >= kMaxReadmissions) break;
    if (a.ArtifactID.empty() || a.PendingAgain) continue;
    if (!a.AbandonedAt.IsZero() && now.Sub(a.AbandonedAt) < kReadmitAfter) continue;
    readmissions.push_back(
        {a.Agent, a.ArtifactID, a.OriginAgent, a.IncludePrimary, a.MirrorsOnly, false});
  }
  for (const auto& w : readmissions) cfg_.Deferred->Defer(w);
  return readmissions.size();
}

// Looks for conversations whose origin session no longer presents the canonical head, and defers a
// write back to the origin agent. Cheap exclusions come first and do not use up the inspection
// limit.
size_t Orchestrator::QueueForkedOriginSessions(base::Time now) {
  if (cfg_.Store == nullptr || cfg_.Deferred == nullptr) return 0;
  auto listed = cfg_.Store->ListArtifacts(tcf::kKindConversation);
  if (!listed) return 0;
  std::vector<tcf::Artifact> convs = std::move(*listed);
  // Newest first, so the limits go to recent conversations and the age test in the loop can stop
  // it outright.
  std::stable_sort(convs.begin(), convs.end(), [](const tcf::Artifact& a, const tcf::Artifact& b) {
    return a.UpdatedAt.After(b.UpdatedAt);
  });
  size_t queued = 0, inspections = 0;
  for (const auto& art : convs) {
    if (queued >= kMaxOriginQueued || inspections >= kMaxInspections) break;
    if (now.Sub(art.UpdatedAt) > kInspectWithin) break;
    if (art.SourcePath.empty() || !art.RemoteOriginDeviceID.empty()) continue;
    auto owners = core_.PathOwners(art.SourcePath);
    // With several owners of the path it would be unclear which agent's session to repair.
    if (!owners || owners->size() != 1) continue;
    const std::string agent = *owners->begin();
    adapter::Adapter* ad = core_.AdapterNamed(agent);
    if (ad == nullptr) continue;
    auto* inspector = adapter::Extension<adapter::ConversationSessionSourceInspector>(*ad);
    if (inspector == nullptr) continue;
    auto state = cfg_.Deferred->State(agent, art.ArtifactID);
    // Abandoned writes are left to ReadmitStuckMaterializations, and a repair already queued is
    // not queued twice.
    if (state.Abandoned || state.OriginRepairQueued) continue;
    auto head =
        ConversationHeadForBranch(*cfg_.Store, art.ArtifactID, SelectedBranchForAgent(agent, art));
    if (!head || !head->Found) continue;
    const std::string head_hash = head->Head.Hash;
    // The file is stamped before it is inspected. If it changes meanwhile, the remembered stamp is
    // the older one and a later sweep inspects it again.
    std::optional<ScanFP> fp = FingerprintPath(art.SourcePath);
    if (fp) {
      base::MutexLock lock(mu_);
      auto it = convergence_.OriginSessionVerdicts.find(art.ArtifactID);
      if (it != convergence_.OriginSessionVerdicts.end() && it->second.Size == fp->Size &&
          it->second.ModNano == fp->ModNano && it->second.Head == head_hash) {
        continue;
      }
    }
    // Counted before the call, so failed inspections use up the limit too.
    ++inspections;
    auto inspection = inspector->InspectConversationSessionSource(art, head->Head);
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
    // Remembers that this file and head need no repair, including mismatches whose reason is not
    // repairable, until either changes. Failed inspections and queued repairs are not remembered.
    // Without a stamp there is nothing to compare later, so the session is inspected each time it
    // is reached.
    if (fp) {
      base::MutexLock lock(mu_);
      convergence_.OriginSessionVerdicts[art.ArtifactID] = {fp->Size, fp->ModNano, head_hash};
    }
  }
  return queued;
}

ConvergenceState Orchestrator::ConvergenceSnapshot() {
  base::MutexLock lock(mu_);
  return convergence_;
}

}  // namespace torvelin::syncd
