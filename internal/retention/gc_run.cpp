#include "internal/retention/gc_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/retention/blob_collect.h"
#include "internal/retention/eviction.h"
#include "internal/retention/prune.h"
#include "internal/retention/snapshots.h"
#include "internal/tcf/annotate/branches.h"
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
      TV_TRY_ERR(SweepEvictAttachments(ctx_, store_, blobs_, settings_.AttachmentMinAge,
                                       kGCEvictReason, "gc", /*dry_run=*/false, report_, logger_,
                                       clock_));
      TV_TRY_ERR(SweepGCBlobs(ctx_, store_, blobs_, report_, clock_));
      TV_TRY_ERR(ctx_.Err());
    }
    return ApplyPlans();
  }

  base::Error DryRun() {
    if (settings_.AttachmentsOnly) {
      TV_TRY_ERR(SweepEvictAttachments(ctx_, store_, blobs_, settings_.AttachmentMinAge,
                                       kGCEvictReason, "gc", /*dry_run=*/true, report_, logger_,
                                       clock_));
      auto plan = PlanGCBlobs(ctx_, store_, blobs_, clock_);
      if (!plan) return plan.error();
      for (const blobstore::PlanGCEntry& entry : *plan) {
        report_.Add({tcf::kKindConversation, "", kGCOpBlob, entry.Hash, entry.Bytes});
      }
      TV_TRY_ERR(ctx_.Err());
    }
    TV_TRY_ERR(ctx_.Err());
    return DryRunPlans();
  }

  GCReport& Report() { return report_; }

 private:
  bool Allowed(std::string_view kind, std::string_view id) const {
    return force_ || gate_.AllPeersAcked(kind, id);
  }

  // Lists the folder of kind's branch indexes once for a walk of the kind: an artifact without
  // one is planned without looking for it. A folder that cannot be listed leaves every artifact
  // to its own read.
  void ListBranchIndexes(std::string_view kind) {
    branch_indexes_.reset();
    const std::string rel = tcf::BranchIndexRel(kind, "x");
    auto entries = store_.ReadPrivateDir(rel.substr(0, rel.rfind('/')));
    if (!entries) return;
    branch_indexes_.emplace();
    for (const platform::DirEntry& entry : *entries) branch_indexes_->insert(entry.Name);
  }

  bool MayHaveBranchIndex(std::string_view kind, std::string_view id) const {
    if (!branch_indexes_) return true;
    const std::string rel = tcf::BranchIndexRel(kind, id);
    return branch_indexes_->contains(rel.substr(rel.rfind('/') + 1));
  }

  // The run's snapshot, prune and snapshot-cap steps from one listing of each kind and one read
  // of each record and log. Where an artifact gets a snapshot and a prune at it, both are written
  // in one rewrite of its log, kFoldBatch artifacts at a time so that each folder is flushed once
  // per batch (ApplySnapshotsAndPrunes); when its log moved on since it was read, the two are
  // taken the separate way. The actions are gathered per step and added in step order, as the
  // three walks of the steps added them. A failure of one artifact is logged and passed over as
  // each step did; a listing error or a cancelled context ends the run.
  base::Error ApplyPlans() {
    if (settings_.KeepLastNSnapshots == -1) return base::Error();
    Steps steps;
    base::Error walk_err;
    for (std::string_view kind : tcf::kAllKinds) {
      std::vector<Work> batch;
      ListBranchIndexes(kind);
      base::Error listed =
          store_.ForEachStoredArtifact(kind, [&](tcf::Store::StoredArtifact& item) {
            if ((walk_err = ctx_.Err())) return walk_err;
            if (IsPinned(store_, item.Record)) return base::Error();
            batch.push_back(Prepare(kind, item, steps));
            if (batch.size() >= kFoldBatch) RunBatch(kind, batch, steps);
            return base::Error();
          });
      RunBatch(kind, batch, steps);
      if (listed && !walk_err) walk_err = listed;
      if (walk_err) break;
    }
    if (steps.Snapshots >= 1) report_.Add({tcf::kKindConversation, "", kGCOpSnapshot, "", 0});
    for (GCAction& action : steps.Prune) report_.Add(std::move(action));
    for (GCAction& action : steps.Cap) report_.Add(std::move(action));
    return walk_err;
  }

  // The events of a listed artifact, decoded from the log bytes the listing read.
  static base::Result<std::vector<tcf::Event>> StoredEvents(
      std::string_view kind, const tcf::Store::StoredArtifact& item) {
    if (item.LogErr) return std::unexpected(item.LogErr);
    return tcf::Store::DecodeStoredEvents(item.Log, kind, item.Record.ArtifactID);
  }

  // Whether an artifact's newest event is no snapshot (nor baseline), so a snapshot is due: seen
  // in the events read, else in the log's tail, which may still be readable when the whole log
  // is not.
  bool NeedsSnapshot(std::string_view kind, const std::string& id,
                     const base::Result<std::vector<tcf::Event>>& events) const {
    if (events) return !events->empty() && !IsSnapshotOrBaseline(events->back());
    auto last = store_.LastEvent(kind, id);
    return last && last->Found && !IsSnapshotOrBaseline(last->Header);
  }

  // Artifacts whose snapshot and prune are written together, per batch.
  static constexpr size_t kFoldBatch = 32;

  // What the steps have done so far.
  struct Steps {
    int Snapshots = 0;
    std::vector<GCAction> Prune;
    std::vector<GCAction> Cap;
  };

  // One artifact between its planning and the rest of its steps.
  struct Work {
    std::string ID;
    tcf::Artifact Record;
    bool Allowed = false;
    bool BranchIndex = true;  // whether the artifact may have a branch index
    // The log as it stands after each step, while this pass knows it; nullopt once it must be
    // read again.
    std::optional<std::vector<tcf::Event>> Active;
    std::optional<tcf::Event> Snapshot;  // made, not yet written
    std::optional<PrunePlan> Plan;       // the prune at the newest snapshot
    bool Fold = false;                   // snapshot and plan go to the batch
    SnapshotPruneApplied Folded;
  };

  // The snapshot and the prune plan of one artifact, nothing written yet (but for a snapshot of
  // a log that cannot be read, taken the separate way).
  Work Prepare(std::string_view kind, const tcf::Store::StoredArtifact& item, Steps& steps) {
    Work w;
    w.Record = item.Record;
    w.ID = w.Record.ArtifactID;
    w.Allowed = Allowed(kind, w.ID);
    auto events = StoredEvents(kind, item);
    // A failed snapshot is neither logged nor reported.
    if (w.Allowed && NeedsSnapshot(kind, w.ID, events)) {
      if (events) {
        if (auto made = SnapshotEventFor(ctx_, store_, kind, w.Record, *events, clock_)) {
          w.Snapshot = std::move(*made);
        }
      } else if (CreateSnapshot(ctx_, store_, kind, w.ID, clock_)) {
        ++steps.Snapshots;
      }
    }
    if (!events) return w;
    w.Active = std::move(*events);
    if (w.Snapshot) w.Active->push_back(*w.Snapshot);
    w.BranchIndex = MayHaveBranchIndex(kind, w.ID);
    auto plan = PlanPruneFromLog(store_, kind, w.ID, w.Record, *w.Active, base::Time(), clock_,
                                 w.BranchIndex);
    if (plan) {
      w.Fold = w.Snapshot && w.Allowed && !plan->Pruned.empty();
      w.Plan = std::move(*plan);
    }
    return w;
  }

  // Writes the batch's folded snapshots and prunes, then takes the rest of every artifact's
  // steps in listing order.
  void RunBatch(std::string_view kind, std::vector<Work>& batch, Steps& steps) {
    // A cancelled run writes nothing more: the planned artifacts are left as they are.
    if (batch.empty() || ctx_.Err()) {
      batch.clear();
      return;
    }
    std::vector<SnapshotPruneJob> jobs;
    for (Work& w : batch) {
      if (!w.Fold) continue;
      jobs.push_back(SnapshotPruneJob{w.ID, *w.Snapshot, *w.Plan, {}});
    }
    if (!jobs.empty()) ApplySnapshotsAndPrunes(store_, kind, jobs, logger_);
    size_t next = 0;
    for (Work& w : batch) {
      if (w.Fold) w.Folded = std::move(jobs[next++].Result);
      Finish(kind, w, steps);
    }
    batch.clear();
  }

  // The prune (unless folded) and the snapshot-cap step of one artifact.
  void Finish(std::string_view kind, Work& w, Steps& steps) {
    const std::string& id = w.ID;
    bool prune_done = false;
    if (w.Fold && !w.Folded.Stale) {
      if (w.Folded.Snapshotted) ++steps.Snapshots;
      if (w.Folded.Err) {
        logger_.Warn("gc: apply prune failed",
                     {{"kind", kind}, {"artifact", id}, {"err", w.Folded.Err}});
        w.Active.reset();
      } else if (w.Folded.Moved >= 1) {
        steps.Prune.push_back({std::string(kind), id, kGCOpPruneEvents, "", 0});
        w.Active = std::move(w.Plan->Kept);
      } else {
        w.Active.reset();  // pinned, or appended to meanwhile: read again
      }
      prune_done = true;
    } else if (w.Fold) {
      w.Active.reset();  // the separate way below reads the log again
    } else if (!w.Plan) {
      w.Active.reset();  // no plan from what was read: the separate way reports it
    } else if (!w.Plan->Pruned.empty() && !w.Allowed) {
      steps.Prune.push_back({std::string(kind), id, kGCOpPruneBlocked, kGCDetailNeedsForce, 0});
      prune_done = true;
    } else if (!w.Plan->Pruned.empty()) {
      ApplyPrune(kind, id, *w.Plan, "gc: apply prune failed", steps.Prune);
      w.Active.reset();
      prune_done = true;
    } else if (w.Snapshot) {
      // Nothing to prune: the snapshot is appended on its own, or (when the log moved on since
      // it was read) made again from the log as it is now.
      if (!store_.AppendEvent(kind, *w.Snapshot)) {
        ++steps.Snapshots;  // the log is what this pass read, and the snapshot
      } else {
        if (CreateSnapshot(ctx_, store_, kind, id, clock_)) ++steps.Snapshots;
        w.Active.reset();
      }
      w.Snapshot.reset();
      prune_done = true;
    } else {
      prune_done = true;
    }
    if (!prune_done) {
      // The separate way: the snapshot appended, then the prune planned over the log as it is.
      if (w.Snapshot && CreateSnapshot(ctx_, store_, kind, id, clock_)) ++steps.Snapshots;
      if (ctx_.Err()) return;
      PruneStep(kind, id, /*keep_snapshots=*/false, steps.Prune);
    }

    // Prune down to the snapshot cap.
    if (ctx_.Err()) return;
    if (!w.Active) {
      PruneStep(kind, id, /*keep_snapshots=*/true, steps.Cap);
      return;
    }
    auto cap = PlanPruneKeepingSnapshotsFromLog(store_, kind, id, w.Record, std::move(*w.Active),
                                                KeepCount(settings_.KeepLastNSnapshots),
                                                base::Time(), clock_, w.BranchIndex);
    if (!cap) {
      logger_.Warn("gc: plan snapshot-cap failed",
                   {{"kind", kind}, {"artifact", id}, {"err", cap.error()}});
      return;
    }
    ApplyCapOrPrune(kind, id, *cap, "gc: apply snapshot-cap failed", steps.Cap);
  }

  // One prune or snapshot-cap step over the log read again, as the separate steps took it.
  void PruneStep(std::string_view kind, const std::string& id, bool keep_snapshots,
                 std::vector<GCAction>& out) {
    auto plan = keep_snapshots ? PlanPruneArtifactKeepingSnapshots(
                                     ctx_, store_, kind, id,
                                     KeepCount(settings_.KeepLastNSnapshots), base::Time(), clock_)
                               : PlanPruneArtifact(ctx_, store_, kind, id, base::Time(), clock_);
    if (!plan) {
      logger_.Warn(keep_snapshots ? "gc: plan snapshot-cap failed" : "gc: plan prune failed",
                   {{"kind", kind}, {"artifact", id}, {"err", plan.error()}});
      return;
    }
    ApplyCapOrPrune(kind, id, *plan,
                    keep_snapshots ? "gc: apply snapshot-cap failed" : "gc: apply prune failed",
                    out);
  }

  void ApplyCapOrPrune(std::string_view kind, const std::string& id, const PrunePlan& plan,
                       const char* apply_failed, std::vector<GCAction>& out) {
    if (plan.Pruned.empty()) return;
    if (!Allowed(kind, id)) {
      out.push_back({std::string(kind), id, kGCOpPruneBlocked, kGCDetailNeedsForce, 0});
      return;
    }
    ApplyPrune(kind, id, plan, apply_failed, out);
  }

  void ApplyPrune(std::string_view kind, const std::string& id, const PrunePlan& plan,
                  const char* apply_failed, std::vector<GCAction>& out) {
    auto applied = ApplyPrunePlan(store_, kind, id, plan, logger_);
    if (!applied) {
      logger_.Warn(apply_failed, {{"kind", kind}, {"artifact", id}, {"err", applied.error()}});
      return;
    }
    if (applied->Moved >= 1) out.push_back({std::string(kind), id, kGCOpPruneEvents, "", 0});
  }

  // The dry run's snapshot, prune and snapshot-cap steps from one listing of each kind and one
  // read of each record and log: the steps' actions are gathered per step and added in step order,
  // so the report (and the error that ends it) is the one the three walks would give.
  base::Error DryRunPlans() {
    if (settings_.KeepLastNSnapshots == -1) return base::Error();
    int snapshots = 0;
    std::vector<GCAction> prune_actions;
    std::vector<GCAction> cap_actions;
    base::Error prune_err;  // ends the run after the prune step's actions
    base::Error cap_err;    // ends it after the snapshot-cap step's actions
    base::Error walk_err;   // a listing or context error: only the snapshots counted so far
    for (std::string_view kind : tcf::kAllKinds) {
      ListBranchIndexes(kind);
      base::Error listed =
          store_.ForEachStoredArtifact(kind, [&](tcf::Store::StoredArtifact& item) {
            if ((walk_err = ctx_.Err())) return walk_err;
            const tcf::Artifact& artifact = item.Record;
            if (IsPinned(store_, artifact)) return base::Error();
            const std::string& id = artifact.ArtifactID;
            auto events = StoredEvents(kind, item);
            if (Allowed(kind, id) && NeedsSnapshot(kind, id, events)) ++snapshots;
            if (prune_err) return base::Error();  // the prune step ends the run: no later plan
            if (!events) {
              prune_err = base::Errorf("retention: read events: {}", base::W(events.error()));
              return base::Error();
            }
            const bool branch_index = MayHaveBranchIndex(kind, id);
            auto plan = PlanPruneFromLog(store_, kind, id, artifact, *events, base::Time(), clock_,
                                         branch_index);
            if (!plan) {
              prune_err = plan.error();
              return base::Error();
            }
            AddDryRunPlan(kind, id, *plan, prune_actions);
            if (cap_err) return base::Error();
            auto cap = PlanPruneKeepingSnapshotsFromLog(
                store_, kind, id, artifact, std::move(*events),
                KeepCount(settings_.KeepLastNSnapshots), base::Time(), clock_, branch_index);
            if (!cap) {
              cap_err = cap.error();
              return base::Error();
            }
            AddDryRunPlan(kind, id, *cap, cap_actions);
            return base::Error();
          });
      if (listed && !walk_err) walk_err = listed;
      if (walk_err) break;
    }
    if (snapshots >= 1) report_.Add({tcf::kKindConversation, "", kGCOpSnapshot, "", 0});
    if (walk_err) return walk_err;
    for (GCAction& action : prune_actions) report_.Add(std::move(action));
    if (prune_err) return prune_err;
    for (GCAction& action : cap_actions) report_.Add(std::move(action));
    return cap_err;
  }

  // A dry run's actions for one plan: one per event that would move, or "prune-blocked".
  void AddDryRunPlan(std::string_view kind, const std::string& id, const PrunePlan& plan,
                     std::vector<GCAction>& out) const {
    if (plan.Pruned.empty()) return;
    if (!Allowed(kind, id)) {
      out.push_back({std::string(kind), id, kGCOpPruneBlocked, kGCDetailNeedsForce, 0});
      return;
    }
    for (const tcf::Event& event : plan.Pruned) {
      out.push_back({std::string(kind), id, kGCOpPruneEvents, event.Hash, 0});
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
  // File names in the branch-index folder of the kind being walked; nullopt when not listed.
  std::optional<std::unordered_set<std::string>> branch_indexes_;
};

}  // namespace

base::Error SweepEvictAttachments(const base::Context& ctx, tcf::Store& store,
                                  const blobstore::Store& blobs, base::Duration min_age,
                                  std::string_view reason, std::string_view log_prefix,
                                  bool dry_run, GCReport& report, base::Logger& logger,
                                  base::Clock& clock) {
  auto conversations = store.ListArtifacts(tcf::kKindConversation);
  if (!conversations) return conversations.error();
  for (const tcf::Artifact& artifact : *conversations) {
    TV_TRY_ERR(ctx.Err());
    const std::string& id = artifact.ArtifactID;
    auto plan =
        PlanEvictAttachments(ctx, store, tcf::kKindConversation, id, min_age, reason, clock);
    if (!plan) {
      if (dry_run) return plan.error();
      logger.Warn(fmt::format("{}: plan attachment eviction failed", log_prefix),
                  {{"artifact", id}, {"err", plan.error()}});
      continue;
    }
    if (!dry_run) {
      EvictResult evicted =
          EvictAttachments(ctx, store, blobs, tcf::kKindConversation, id, min_age, reason, clock);
      if (evicted.Err) {
        logger.Warn(fmt::format("{}: evict attachments failed", log_prefix),
                    {{"artifact", id}, {"err", evicted.Err}});
        continue;
      }
    }
    for (const EvictEvent& event : plan->Events) {
      report.Add({tcf::kKindConversation, id, kGCOpEvictAttachment, "", event.BytesReclaimable});
    }
  }
  return base::Error();
}

base::Error SweepGCBlobs(const base::Context& ctx, const tcf::Store& store,
                         const blobstore::Store& blobs, GCReport& report, base::Clock& clock) {
  auto plan = PlanGCBlobs(ctx, store, blobs, clock);
  if (!plan) return plan.error();
  blobstore::GCResult collected = GCBlobs(ctx, store, blobs, clock);
  if (collected.Err) return collected.Err;
  if (collected.Removed >= 1) {
    std::int64_t bytes = 0;
    for (const blobstore::PlanGCEntry& entry : *plan) bytes += entry.Bytes;
    report.Add({tcf::kKindConversation, "", kGCOpBlob, "", bytes});
  }
  return base::Error();
}

GCRunResult RunGC(const base::Context& ctx, tcf::Store& store, const blobstore::Store& blobs,
                  bool dry_run, bool force_local_only, const PeerAckGate* gate,
                  const Config& settings, base::Logger& logger, base::Clock& clock) {
  static const NoPeerAck kNoPeerAck;
  SetPinTags(store, settings.PinTags);
  GCPass pass(ctx, store, blobs, force_local_only, gate != nullptr ? *gate : kNoPeerAck, settings,
              logger, clock, dry_run);
  base::Error err = dry_run ? pass.DryRun() : pass.Apply();
  return GCRunResult{std::move(pass.Report()), std::move(err)};
}

}  // namespace torvelin::retention
