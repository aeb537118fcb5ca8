#include "internal/retention/gc_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/retention/blob_collect.h"
#include "internal/retention/eviction.h"
#include "internal/retention/prune.h"
#include "internal/retention/snapshots.h"
#include "internal/tcf/core/records.h"

namespace torvelin::retention {

namespace {

constexpr std::string_view kGCEvictReason = "gc";

// The keep count handed to the snapshot-cap planner (which raises it to at least 2).
int KeepCount(std::int64_t keep_last_n) {
  return static_cast<int>(std::clamp<std::int64_t>(keep_last_n, INT_MIN, INT_MAX));
}

// One run or dry run: its inputs and the report it adds to.
class GCPass {
 public:
  GCPass(const base::Context& ctx, tcf::Store& store, const blobstore::Store& blobs,
         bool force_local_only, const PeerAckGate& gate, const Config& settings,
         base::Logger& logger, base::Clock& clock, bool dry_run)
      : ctx_(ctx),
        store_(store),
        blobs_(blobs),
        force_(force_local_only),
        gate_(gate),
        settings_(settings),
        logger_(logger),
        clock_(clock) {
    report_.DryRun = dry_run;
  }

  base::Error Apply() {
    if (settings_.AttachmentsOnly) {
      TV_TRY_ERR(sweepEvictAttachments(ctx_, store_, blobs_, settings_.AttachmentMinAge,
                                       kGCEvictReason, "gc", /*dry_run=*/false, report_, logger_,
                                       clock_));
      TV_TRY_ERR(sweepGCBlobs(ctx_, store_, blobs_, report_, clock_));
      TV_TRY_ERR(ctx_.Err());
    }
    TV_TRY_ERR(runGCSnapshots(/*dry_run=*/false));
    TV_TRY_ERR(ctx_.Err());
    TV_TRY_ERR(runGCPrune(/*keep_snapshots=*/false, /*dry_run=*/false));
    return runGCPrune(/*keep_snapshots=*/true, /*dry_run=*/false);
  }

  base::Error DryRun() {
    if (settings_.AttachmentsOnly) {
      TV_TRY_ERR(sweepEvictAttachments(ctx_, store_, blobs_, settings_.AttachmentMinAge,
                                       kGCEvictReason, "gc", /*dry_run=*/true, report_, logger_,
                                       clock_));
      auto plan = PlanGCBlobs(ctx_, store_, blobs_, clock_);
      if (!plan) return plan.error();
      for (const blobstore::PlanGCEntry& entry : *plan) {
        report_.Add({tcf::KindConversation, "", GCOpBlob, entry.Hash, entry.Bytes});
      }
      TV_TRY_ERR(ctx_.Err());
    }
    TV_TRY_ERR(ctx_.Err());
    return dryRunPlans();
  }

  GCReport& report() { return report_; }

 private:
  bool Allowed(std::string_view kind, std::string_view id) const {
    return force_ || gate_.AllPeersAcked(kind, id);
  }

  // runGCSnapshots and dryRunGCSnapshots: one "snapshot" action when at least one artifact got
  // (or would get) a snapshot. When the step ends early, the snapshots already taken are still
  // recorded.
  base::Error runGCSnapshots(bool dry_run) {
    if (settings_.KeepLastNSnapshots == -1) return base::Error();
    int count = 0;
    base::Error err = snapshotAll(dry_run, count);
    if (count >= 1) report_.Add({tcf::KindConversation, "", GCOpSnapshot, "", 0});
    return err;
  }

  base::Error snapshotAll(bool dry_run, int& count) {
    for (std::string_view kind : tcf::AllKinds) {
      auto artifacts = store_.ListArtifacts(kind);
      if (!artifacts) return artifacts.error();
      for (const tcf::Artifact& artifact : *artifacts) {
        TV_TRY_ERR(ctx_.Err());
        if (IsPinned(artifact) || !Allowed(kind, artifact.ArtifactID)) continue;
        auto last = store_.LastEvent(kind, artifact.ArtifactID);
        if (!last || !last->found || IsSnapshotOrBaseline(last->event)) continue;
        // A failed snapshot is neither logged nor reported.
        if (dry_run || CreateSnapshot(ctx_, store_, kind, artifact.ArtifactID, clock_)) ++count;
      }
    }
    return base::Error();
  }

  // runGCPrune / runGCSnapshotCap and their dry runs.
  base::Error runGCPrune(bool keep_snapshots, bool dry_run) {
    if (settings_.KeepLastNSnapshots == -1) return base::Error();
    const char* plan_failed =
        keep_snapshots ? "gc: plan snapshot-cap failed" : "gc: plan prune failed";
    const char* apply_failed =
        keep_snapshots ? "gc: apply snapshot-cap failed" : "gc: apply prune failed";
    for (std::string_view kind : tcf::AllKinds) {
      auto artifacts = store_.ListArtifacts(kind);
      if (!artifacts) return artifacts.error();
      for (const tcf::Artifact& artifact : *artifacts) {
        TV_TRY_ERR(ctx_.Err());
        const std::string& id = artifact.ArtifactID;
        if (IsPinned(artifact)) continue;
        auto plan = keep_snapshots
                        ? PlanPruneArtifactKeepingSnapshots(ctx_, store_, kind, id,
                                                            KeepCount(settings_.KeepLastNSnapshots),
                                                            base::Time(), clock_)
                        : PlanPruneArtifact(ctx_, store_, kind, id, base::Time(), clock_);
        if (!plan) {
          if (dry_run) return plan.error();
          logger_.Warn(plan_failed, {{"kind", kind}, {"artifact", id}, {"err", plan.error()}});
          continue;
        }
        if (plan->Pruned.empty()) continue;
        if (!Allowed(kind, id)) {
          report_.Add({std::string(kind), id, GCOpPruneBlocked, GCDetailNeedsForce, 0});
          continue;
        }
        if (dry_run) {
          for (const tcf::Event& event : plan->Pruned) {
            report_.Add({std::string(kind), id, GCOpPruneEvents, event.Hash, 0});
          }
          continue;
        }
        auto applied = applyPrunePlan(store_, kind, id, *plan, logger_);
        if (!applied) {
          logger_.Warn(apply_failed, {{"kind", kind}, {"artifact", id}, {"err", applied.error()}});
          continue;
        }
        if (applied->Moved >= 1) report_.Add({std::string(kind), id, GCOpPruneEvents, "", 0});
      }
    }
    return base::Error();
  }

  // The dry run's snapshot, prune and snapshot-cap steps from one listing of each kind and one
  // read of each record and log: the steps' actions are gathered per step and added in step order,
  // so the report (and the error that ends it) is the one the three walks would give.
  base::Error dryRunPlans() {
    if (settings_.KeepLastNSnapshots == -1) return base::Error();
    int snapshots = 0;
    std::vector<GCAction> prune_actions;
    std::vector<GCAction> cap_actions;
    base::Error prune_err;  // ends the run after the prune step's actions
    base::Error cap_err;    // ends it after the snapshot-cap step's actions
    base::Error walk_err;   // a listing or context error: only the snapshots counted so far
    for (std::string_view kind : tcf::AllKinds) {
      base::Error listed = store_.ForEachStoredArtifact(kind, [&](tcf::Store::StoredArtifact& item) {
        if ((walk_err = ctx_.Err())) return walk_err;
        const tcf::Artifact& artifact = item.record;
        if (IsPinned(artifact)) return base::Error();
        const std::string& id = artifact.ArtifactID;
        auto events = item.log_err ? base::Result<std::vector<tcf::Event>>(
                                         std::unexpected(item.log_err))
                                   : tcf::Store::DecodeStoredEvents(item.log, kind, id);
        if (Allowed(kind, id)) {
          bool candidate;
          if (events) {
            candidate = !events->empty() && !IsSnapshotOrBaseline(events->back());
          } else {
            // The tail may still be readable when the whole log is not.
            auto last = store_.LastEvent(kind, id);
            candidate = last && last->found && !IsSnapshotOrBaseline(last->event);
          }
          if (candidate) ++snapshots;
        }
        if (prune_err) return base::Error();  // the prune step ends the run: no later plan
        if (!events) {
          prune_err = base::Errorf("retention: read events: {}", base::W(events.error()));
          return base::Error();
        }
        auto plan = planPruneFromLog(store_, kind, id, artifact, *events, base::Time(), clock_);
        if (!plan) {
          prune_err = plan.error();
          return base::Error();
        }
        addDryRunPlan(kind, id, *plan, prune_actions);
        if (cap_err) return base::Error();
        auto cap = planPruneKeepingSnapshotsFromLog(store_, kind, id, artifact, std::move(*events),
                                                    KeepCount(settings_.KeepLastNSnapshots),
                                                    base::Time(), clock_);
        if (!cap) {
          cap_err = cap.error();
          return base::Error();
        }
        addDryRunPlan(kind, id, *cap, cap_actions);
        return base::Error();
      });
      if (listed && !walk_err) walk_err = listed;
      if (walk_err) break;
    }
    if (snapshots >= 1) report_.Add({tcf::KindConversation, "", GCOpSnapshot, "", 0});
    if (walk_err) return walk_err;
    for (GCAction& action : prune_actions) report_.Add(std::move(action));
    if (prune_err) return prune_err;
    for (GCAction& action : cap_actions) report_.Add(std::move(action));
    return cap_err;
  }

  // A dry run's actions for one plan: one per event that would move, or "prune-blocked".
  void addDryRunPlan(std::string_view kind, const std::string& id, const PrunePlan& plan,
                     std::vector<GCAction>& out) const {
    if (plan.Pruned.empty()) return;
    if (!Allowed(kind, id)) {
      out.push_back({std::string(kind), id, GCOpPruneBlocked, GCDetailNeedsForce, 0});
      return;
    }
    for (const tcf::Event& event : plan.Pruned) {
      out.push_back({std::string(kind), id, GCOpPruneEvents, event.Hash, 0});
    }
  }

  const base::Context& ctx_;
  tcf::Store& store_;
  const blobstore::Store& blobs_;
  const bool force_;
  const PeerAckGate& gate_;
  const Config& settings_;
  base::Logger& logger_;
  base::Clock& clock_;
  GCReport report_;
};

}  // namespace

base::Error sweepEvictAttachments(const base::Context& ctx, tcf::Store& store,
                                  const blobstore::Store& blobs, base::Duration min_age,
                                  std::string_view reason, std::string_view log_prefix,
                                  bool dry_run, GCReport& report, base::Logger& logger,
                                  base::Clock& clock) {
  auto conversations = store.ListArtifacts(tcf::KindConversation);
  if (!conversations) return conversations.error();
  for (const tcf::Artifact& artifact : *conversations) {
    TV_TRY_ERR(ctx.Err());
    const std::string& id = artifact.ArtifactID;
    auto plan = PlanEvictAttachments(ctx, store, tcf::KindConversation, id, min_age, reason, clock);
    if (!plan) {
      if (dry_run) return plan.error();
      logger.Warn(fmt::format("{}: plan attachment eviction failed", log_prefix),
                  {{"artifact", id}, {"err", plan.error()}});
      continue;
    }
    if (!dry_run) {
      EvictResult evicted =
          EvictAttachments(ctx, store, blobs, tcf::KindConversation, id, min_age, reason, clock);
      if (evicted.Err) {
        logger.Warn(fmt::format("{}: evict attachments failed", log_prefix),
                    {{"artifact", id}, {"err", evicted.Err}});
        continue;
      }
    }
    for (const EvictEvent& event : plan->Events) {
      report.Add({tcf::KindConversation, id, GCOpEvictAttachment, "", event.BytesReclaimable});
    }
  }
  return base::Error();
}

base::Error sweepGCBlobs(const base::Context& ctx, const tcf::Store& store,
                         const blobstore::Store& blobs, GCReport& report, base::Clock& clock) {
  auto plan = PlanGCBlobs(ctx, store, blobs, clock);
  if (!plan) return plan.error();
  blobstore::GCResult collected = GCBlobs(ctx, store, blobs, clock);
  if (collected.Err) return collected.Err;
  if (collected.Removed >= 1) {
    std::int64_t bytes = 0;
    for (const blobstore::PlanGCEntry& entry : *plan) bytes += entry.Bytes;
    report.Add({tcf::KindConversation, "", GCOpBlob, "", bytes});
  }
  return base::Error();
}

GCRunResult RunGC(const base::Context& ctx, tcf::Store& store, const blobstore::Store& blobs,
                  bool dry_run, bool force_local_only, const PeerAckGate* gate,
                  const Config& settings, base::Logger& logger, base::Clock& clock) {
  static const NoPeerAck kNoPeerAck;
  GCPass pass(ctx, store, blobs, force_local_only, gate != nullptr ? *gate : kNoPeerAck, settings,
              logger, clock, dry_run);
  base::Error err = dry_run ? pass.DryRun() : pass.Apply();
  return GCRunResult{std::move(pass.report()), std::move(err)};
}

}  // namespace torvelin::retention
