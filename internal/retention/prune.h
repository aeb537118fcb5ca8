#pragma once
// Pruning: the events before an artifact's newest snapshot or baseline (the anchor) leave the
// active log for its compacted archive, events/.compacted/<kinds>/<id>.jsonl.gz, so that readers
// of the current state read less; the merged read of archive and active log still holds the whole
// history. A prune is planned (nothing written), then applied.
//
// The archive is one gzip member (level 6, no optional header field) whose content is event lines
// exactly as the active log holds them, each ended by one LF, in the order they were archived
// (each prune's lines after the earlier ones). Readers skip blank lines and drop a CR before LF.
//
// Kept in the active log whatever the anchor: the protected history, i.e. the head of every
// branch other than main in the record's branchHeads, the head and fork point of every branch
// other than main in the branch index, and all their ancestors (through parentHash), so that a
// branch's own events and its fork point stay readable from the active log. Artifacts tagged
// "pinned" or "keep-forever" are never pruned.
//
// Apply runs under the artifact's append locks (Store::RewriteEventLog): the log is re-read under
// them, so an event appended after planning stays in the active log, and an event that is no
// longer there (another prune moved it) is not archived again. Both files are written through the
// store's private root (0600, temporary file, flush, rename). The archive is rewritten as a stream
// (old lines inflated and deflated again with the new ones), so the memory an apply needs does not
// grow with the archive; a damaged or unreadable archive fails the apply and is left as it was.
// A line the archive already holds byte for byte (after a crash between the two writes) is not
// added again.

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::retention {

// The two tags that exempt an artifact from pruning and attachment eviction.
inline constexpr char kPinTagPinned[] = "pinned";
inline constexpr char kPinTagKeepForever[] = "keep-forever";

// Whether the record's tags hold "pinned", "keep-forever" or one of extra_pin_tags (exactly).
bool IsPinned(const tcf::Artifact& artifact, std::span<const std::string> extra_pin_tags = {});

// The configured pin tags (retention.pin_tags) that spare the artifacts of this store besides
// "pinned" and "keep-forever", for every pruning, snapshot and eviction step run on it afterwards
// (RunGC sets them from its settings; the other callers set them before they run). Thread-safe.
void SetPinTags(const tcf::Store& store, std::vector<std::string> tags);
// IsPinned with the store's configured pin tags.
bool IsPinned(const tcf::Store& store, const tcf::Artifact& artifact);

struct PrunePlan {
  // Events that move to the archive, and events that stay; each in active-log order. Kept is
  // never empty when Pruned is not (the anchor stays).
  std::vector<tcf::Event> Pruned;
  std::vector<tcf::Event> Kept;
  // Delete the archive once written: set only when the grace cutoff lies after the current time
  // (a negative grace period), never for the zero cutoff.
  bool DeleteArchive = false;

  bool Empty() const { return Pruned.empty(); }
};

// Plans a cut at the newest snapshot or baseline. grace_cutoff is the zero time for the
// garbage-collection passes and the pressure sweep; the prune command passes now less its grace
// period. Errors: the context's; "retention: read artifact: <cause>"; "retention: read events:
// <cause>"; "retention: collect protected ancestors: <cause>".
base::Result<PrunePlan> PlanPruneArtifact(const base::Context& ctx, const tcf::Store& store,
                                          std::string_view kind, std::string_view artifact_id,
                                          base::Time grace_cutoff,
                                          base::Clock& clock = base::RealClock());

// Plans a cut that leaves the newest keep_count snapshot and baseline events in the active log
// (keep_count below 2 counts as 2). Same errors.
base::Result<PrunePlan> PlanPruneArtifactKeepingSnapshots(const base::Context& ctx,
                                                          const tcf::Store& store,
                                                          std::string_view kind,
                                                          std::string_view artifact_id,
                                                          int keep_count, base::Time grace_cutoff,
                                                          base::Clock& clock = base::RealClock());

// The two planners above over a record and active log the caller has already read (a
// garbage-collection pass reads each once): the same plans and errors as the planners give after
// their own reads; a pinned record plans nothing. branch_index_may_exist false (the caller
// listed the branch indexes and this artifact has none) skips the read of its branch index.
base::Result<PrunePlan> PlanPruneFromLog(const tcf::Store& store, std::string_view kind,
                                         std::string_view artifact_id, const tcf::Artifact& record,
                                         std::vector<tcf::Event> events, base::Time grace_cutoff,
                                         base::Clock& clock, bool branch_index_may_exist = true);
base::Result<PrunePlan> PlanPruneKeepingSnapshotsFromLog(
    const tcf::Store& store, std::string_view kind, std::string_view artifact_id,
    const tcf::Artifact& record, std::vector<tcf::Event> events, int keep_count,
    base::Time grace_cutoff, base::Clock& clock, bool branch_index_may_exist = true);

struct PruneApplied {
  int Moved = 0;  // events that left the active log
  bool ArchiveDeleted = false;
};

// Writes a plan: the archive first, then the active log without the moved events. Under the
// append locks the log is read again: only events of Pruned that are still in it move (fewer when
// the artifact was pinned or pruned meanwhile), everything else stays in its order, and when the
// log changed since planning the protected history is collected again and kept. An empty plan
// writes nothing. Errors: "retention: read artifact: <cause>", "retention: read events: <cause>",
// "retention: collect protected ancestors: <cause>", "retention: mkdir compacted: <cause>",
// "retention: open compacted for append: <cause>" (also for a damaged archive),
// "retention: gzip write: <cause>", "retention: gzip close: <cause>",
// "retention: write compacted: <cause>", "retention: rewrite active events: <cause>". After a
// failure the active log is unchanged; the new archive may be in place (its lines are then in
// both files until the next prune). A failed grace deletion is logged at warning level as
// "retention: grace-delete of compacted file failed" (kind, artifact, path, err) and not returned.
base::Result<PruneApplied> ApplyPrunePlan(tcf::Store& store, std::string_view kind,
                                          std::string_view artifact_id, const PrunePlan& plan,
                                          base::Logger& logger = base::DiscardLogger());

struct SnapshotPruneApplied {
  // The plan does not fit the log (an append since planning, a log without its last line feed,
  // no log): nothing was written; take the snapshot and prune the two-step way.
  bool Stale = false;
  bool Snapshotted = false;  // the snapshot is in the log (also when Err is set)
  int Moved = 0;             // events that left the active log
  base::Error Err;           // worded as ApplyPrunePlan's, and "retention: append snapshot event:"
};

// A snapshot and the prune at it in one rewrite of the log: the log, archive and record that
// appending snapshot (made by SnapshotEventFor, its Hash set) and then applying plan (made over
// the active log with snapshot as its newest event) leave, with one archive write, one record
// write and one log replacement. Under the log's locks the snapshot line is appended and flushed,
// the archive and the record (brought up to the log) written; under them again, when the log is
// unchanged, the log is replaced by its kept lines and the snapshot. At every step the record
// file shows an event its log holds, and an archive or record is durable before a log that relies
// on it. A pinned artifact is left alone (nothing set). An append after the snapshot joined the
// log leaves the prune to the next pass (Moved 0).
SnapshotPruneApplied ApplySnapshotAndPrune(tcf::Store& store, std::string_view kind,
                                           std::string_view artifact_id, const tcf::Event& snapshot,
                                           const PrunePlan& plan,
                                           base::Logger& logger = base::DiscardLogger());

// One artifact's part of a batch.
struct SnapshotPruneJob {
  std::string ArtifactID;
  tcf::Event Snapshot;
  PrunePlan Plan;
  SnapshotPruneApplied Result;  // set by the batch
};

// ApplySnapshotAndPrune for several artifacts of one kind, each folder flushed once for the
// batch rather than once per file: every job's first locked step, then the archive and record
// folders, then every job's log, then the log folder. A folder that cannot be flushed fails the
// jobs that wrote into it (and their logs stay as they are).
void ApplySnapshotsAndPrunes(tcf::Store& store, std::string_view kind,
                             std::vector<SnapshotPruneJob>& jobs,
                             base::Logger& logger = base::DiscardLogger());

struct PruneResult {
  int Moved = 0;
  int ArchivesDeleted = 0;  // 1 when the archive was deleted under the grace rule
};

// PlanPruneArtifact, then ApplyPrunePlan when the plan is not empty. A planning error comes back
// as it is and nothing is written.
base::Result<PruneResult> PruneArtifact(const base::Context& ctx, tcf::Store& store,
                                        std::string_view kind, std::string_view artifact_id,
                                        base::Time grace_cutoff,
                                        base::Logger& logger = base::DiscardLogger(),
                                        base::Clock& clock = base::RealClock());

// The protected history of an artifact: event hashes, each with all its ancestors found in the
// merged history. A branch index that cannot be loaded adds nothing. Errors: "read merged events:
// <cause>", "read artifact: <cause>". The archive is read only when a walk leaves the active log,
// and then only hashes and parents are held.
base::Result<std::unordered_set<std::string>> CollectProtectedAncestors(
    const tcf::Store& store, std::string_view kind, std::string_view artifact_id);

}  // namespace torvelin::retention
