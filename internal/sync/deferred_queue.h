#pragma once
// The deferred-write queues: per target agent, the writes of committed artifacts that could not
// be made yet, their journal file in the store root, the rules that abandon a write that cannot
// land (escalation), and the rows that show them; and the engine's part that owns them,
// DeferredQueue, with one drain task per target that retries the writes through the writer's
// strict fan-out (deferred_drain.cpp, deferred_gates.cpp).
//
// Who may call: the engine's parts reach the queue through the DeferredWrites seam
// (Config::Deferred, which is this queue unless a test replaces it) and the convergence sweep
// through DeferredQueueInspector; the daemon's status views show and drop its writes through
// Orchestrator::Deferred; tests reach it through EngineTestPeer. The journal functions serve
// commands while no engine runs.
//
// Every field of a queue, its entries and its abandoned records is guarded by
// DeferredQueue::deferredMaterializeMu_; the functions here that take a queue expect the caller
// to hold it, or to own a private copy (the journal functions used while no engine runs).

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/sync/engine_config.h"
#include "internal/sync/loops.h"
#include "internal/sync/suppression.h"

namespace torvelin::syncd {

// The journal's file name in the canonical store's root.
inline constexpr char kDeferredMaterializationJournal[] = ".deferred-materialization-dirty.json";
inline constexpr size_t kMaxDeferredIDs = 4096;
inline constexpr size_t kMaxAbandoned = 64;

struct DeferredMaterializationEntry {
  uint64_t Version = 0;  // the queue's generation at the artifact's last deferral
  bool IncludePrimary = false;
  bool MirrorsOnly = false;
  std::string OriginAgent;
  int Attempts = 0;  // failed attempts
  base::Time FirstDeferred;
  base::Time NextAttempt;  // zero: due now
  std::string LastErr;
  int WithheldAttempts = 0;
  std::string LastHeadHash;
  base::Time QuietSince;
  SessionWriteWitness DestWitness;
  bool DestObserved = false;
  std::string DestPath;
  bool DeclineObserved = false;
  // The destination the write was held for while it was being saved (kept in memory only; a
  // start tries every entry at once anyway).
  std::string SettlingDest;
  // In memory only: the next attempt was brought forward by an import of SettlingDest; and the
  // last attempt so brought forward failed, so no import brings the entry forward again before
  // its back-off has passed (an attempt imports its destination itself: two entries of one file
  // would otherwise bring each other forward without end).
  bool BroughtForward = false;
  bool EarlyFailed = false;
  std::string DeclineReason;
  SuppressionReason WithheldReason;
  bool EscalationHeld = false;
  base::Time LastEscalatedAt;
  std::string EscalatedReason;
  SuppressionReason EscalatedGate;
};

struct AbandonedMaterialization {
  std::string ArtifactID;  // empty for an abandoned reconcile of the whole target
  std::string OriginAgent;
  int Attempts = 0;
  base::Time FirstDeferred;
  base::Time AbandonedAt;
  std::string LastErr;
  bool IncludePrimary = false;
  bool MirrorsOnly = false;
  std::string DeclineReason;
  SuppressionReason WithheldReason;
};

// Wakes a drain task that waits for its next due time; holds at most one pending wake-up.
struct DeferredWakeSignal {
  std::mutex Mu;
  std::condition_variable Cv;
  bool Pending = false;  // a wake-up was posted and not yet taken
  uint64_t Wait = 0;     // number of the current wait (a stale timer of an older one is ignored)
  bool Timer = false;    // the current wait's timer fired
  bool Closing = false;  // the engine is closing
  void Post();
};

struct DeferredMaterializationQueue {
  std::vector<std::string> Ids;  // in order of first deferral; each once
  std::map<std::string, DeferredMaterializationEntry> Entries;
  uint64_t Generation = 0;
  bool Overflow = false;  // the next attempt reconciles the whole target
  bool ConversationsOnly = false;
  bool Draining = false;
  // Set when an unblock reset the queue's waits; an attempt that was under way then and failed
  // does not push its entry back (the block it met is gone).
  bool Resumed = false;
  // The entry whose attempt is under way: its attempt imports its own destination, and that
  // import does not bring the same entry forward.
  std::string Attempting;
  std::shared_ptr<DeferredWakeSignal> Wake = std::make_shared<DeferredWakeSignal>();
  int OverflowAttempts = 0;
  int OverflowWithheldAttempts = 0;
  base::Time OverflowFirstDeferred;
  base::Time OverflowNextAttempt;
  std::string OverflowLastErr;
  base::Time NextHeldSlot;
  std::vector<AbandonedMaterialization> Abandoned;  // oldest first, at most 64

  struct Due {
    std::string ArtifactID;
    base::Time Due;
    DeferredMaterializationEntry Entry;
  };
  // The entry with the earliest nextAttempt (a zero time first, ties in ids order); nothing
  // when the queue holds no entry.
  std::optional<Due> NextDueLocked() const;
  // The next held escalation slot: the later of now + 1 h and nextHeldSlot; moves nextHeldSlot
  // 15 minutes past it.
  base::Time HeldRetryDueLocked(base::Time now);
  // Appends a record after removing the first earlier one of the same artifact; keeps the newest
  // 64.
  void AppendAbandoned(AbandonedMaterialization rec);
  // Work a drain can do: in overflow, or holding IDs.
  bool HasWork() const { return Overflow || !Ids.empty(); }
  // Forgets the overflow and everything it covered.
  void ClearOverflow();
  void RemoveID(const std::string& id);
};

using DeferredQueues = std::map<std::string, std::shared_ptr<DeferredMaterializationQueue>>;

// ---- journal ----
[[nodiscard]] base::Error WriteDeferredMaterializationQueues(const std::string& store_root,
                                                             const DeferredQueues& queues);
// The queues of the journal; none for an empty root or a missing file. Held entries get their
// slot from now.
base::Result<DeferredQueues> LoadDeferredMaterializationQueues(const std::string& store_root,
                                                               base::Time now);
// Whether the journal predates per-artifact tracking (a missing file counts as such).
bool DeferredMaterializationProjectionMigrationNeeded(const std::string& store_root);

// ---- retry and escalation ----
// 250 ms doubled n times, at most 15 minutes (n >= 1).
base::Duration DeferredMaterializationBackoff(int n);
// Whether the error only says that a gate withheld the write (or the attempt was cancelled).
bool DeferredMaterializationWithheld(const base::Error& err);
bool DeferredMaterializationExhausted(int attempts, base::Time first_deferred, base::Time now);
bool DeferredMaterializationQuiescent(base::Time now, const DeferredMaterializationEntry& e);
bool DeferredMaterializationEscalates(base::Time now, const DeferredMaterializationEntry& e);
// Escalations within the 24 hours before now, over every queue.
int EscalationsInWindow(const DeferredQueues& queues, base::Time now);
inline constexpr int kEscalationsPerWindow = 3;
inline constexpr base::Duration kEscalationWindow = std::chrono::hours(24);

std::string EscalatedMaterializationExplain(const std::string& decline_reason,
                                            const SuppressionReason& withheld_reason,
                                            bool repair_supported, bool repair_enabled);
// Empty when there is no remedy.
std::string EscalatedMaterializationRemedy(const std::string& target,
                                           const std::string& artifact_id,
                                           const std::string& decline_reason,
                                           const SuppressionReason& withheld_reason,
                                           bool repair_supported, bool repair_enabled);

// ---- views and drops ----
// Per target agent: whether its adapter reports the automatic rebuild of forked mirrors, and
// whether it is switched on.
struct MaterializationSurface {
  bool MirrorRepairSupported = false;
  bool MirrorRepairEnabled = false;
};

// Rows are JSON objects with their keys in byte order.
std::vector<base::JsonValue> DeferredMaterializationRows(
    const DeferredQueues& queues, const std::map<std::string, MaterializationSurface>& surfaces);
std::vector<base::JsonValue> DeferredMaterializationAbandonedRows(
    const std::string& target, const DeferredMaterializationQueue& q, bool supported, bool enabled);
// The rows of the journal file, for use while no engine runs on the store.
base::Result<std::vector<base::JsonValue>> LoadDeferredMaterializationJournal(
    const std::string& store_root);
// Drops the matching entries, abandoned records and (with no artifact given) overflows; an empty
// agent means every agent, an empty artifact ID every artifact. Returns the count.
int DropDeferredMaterializationsIn(DeferredQueues& queues, const std::string& agent,
                                   const std::string& artifact_id);
struct DropResult {
  int Count = 0;
  base::Error Err;
};
// The same on the journal file, while no engine runs on the store.
DropResult DropDeferredMaterializationJournal(const std::string& store_root,
                                              const std::string& agent,
                                              const std::string& artifact_id);

class AgentNotes;
class Discoveries;
class EngineCore;
class Importer;
class TargetPolicy;
class Writer;

class DeferredQueue : public DeferredWrites, public DeferredQueueInspector {
 public:
  DeferredQueue(EngineCore& core, AgentNotes& notes, Discoveries& discoveries, TargetPolicy& policy,
                Writer& writer, Importer& importer);

  // ---- construction ----
  // Loads the journal (falling back to a reconcile of every agent); after the rest of the
  // engine's construction, seeds the migration repairs and schedules every queue's drain.
  void LoadDeferredMaterialization();
  void SeedDeferredMaterializationMigration();
  void ScheduleAllDeferredMaterializationDrains();
  // Until ReleaseDrains, no queue is drained (the entries wait); ReleaseDrains schedules every
  // queue's drain.
  void HoldDrains();
  void ReleaseDrains();

  // ---- the DeferredWrites and DeferredQueueInspector seams ----
  void Defer(const DeferredWrite& w) override {
    DeferMaterialization(w.Target, w.ArtifactID, w.OriginAgent, w.IncludePrimary, w.MirrorsOnly,
                         w.Conversation);
  }
  void DeferWhileSaved(const DeferredWrite& w, const std::string& dest) override {
    DeferMaterialization(w.Target, w.ArtifactID, w.OriginAgent, w.IncludePrimary, w.MirrorsOnly,
                         w.Conversation, dest);
  }
  QueueState State(const std::string& agent, const std::string& artifact_id) override {
    return OriginSessionQueueState(agent, artifact_id);
  }
  void ScheduleDrain(const std::string& agent) override {
    ScheduleDeferredMaterializationDrain(agent);
  }
  void ReopenForDestination(const std::string& path) override {
    ReopenDeferredMaterializationForDest(path);
  }
  void ResumeAfterUnblock(const std::string& agent) override {
    ResumeDeferredMaterializationAfterUnblock(agent);
  }
  bool OwedWork() override { return DeferredOwedWork(); }
  std::vector<Abandoned> AbandonedWrites() override { return DeferredAbandonedWrites(); }
  void ReofferDeclined(const std::string& agent, const std::string& artifact_id) override {
    ReofferDeferredDecline(agent, artifact_id);
  }

  // ---- deferral and drain ----
  // Queues a write of the artifact into the target and schedules the target's drain.
  void DeferMaterialization(const std::string& target, const std::string& artifact_id,
                            const std::string& origin_agent, bool include_primary,
                            bool mirrors_only, bool conversation, const std::string& settling = "");
  void ScheduleDeferredMaterializationDrain(const std::string& target);
  void ReopenDeferredMaterializationForDest(const std::string& path);
  void ResumeDeferredMaterializationAfterUnblock(const std::string& agent);
  DeferredWrites::QueueState OriginSessionQueueState(const std::string& agent,
                                                     const std::string& artifact_id);
  base::Error ReconcileDeferredMaterializationTarget(const base::Context& ctx,
                                                     const std::string& target,
                                                     bool conversations_only);
  void SeedLocalConversationProjectionRepairs();
  bool ObserveDeferredMaterializationInputs(const std::string& target, base::Time now,
                                            const tcf::Artifact& artifact);
  base::Error MaterializeDeferredArtifact(const base::Context& ctx, const std::string& target,
                                          const std::string& artifact_id,
                                          const DeferredMaterializationEntry& entry);

  // ---- views and drops ----
  std::vector<base::JsonValue> DeferredMaterializations();
  std::map<std::string, MaterializationSurface> MirrorRepairByAgent();
  DropResult DropDeferredMaterializations(const std::string& agent, const std::string& artifact_id);
  // What the convergence sweep and the diverged-session re-read see of the queues.
  bool DeferredOwedWork();
  std::vector<DeferredQueueInspector::Abandoned> DeferredAbandonedWrites();
  void ReofferDeferredDecline(const std::string& agent, const std::string& artifact_id);
  // A re-read refused by its rate limit: the declined write is offered again through the seam.
  void ReofferDivergedNativeNudge(const std::string& agent, const std::string& artifact_id);

 private:
  void RunDeferredMaterializationDrain(const std::string& target,
                                       std::shared_ptr<DeferredMaterializationQueue> q);
  bool WaitDeferredMaterializationRetry(const DeferredMaterializationQueue& q, base::Duration d);
  void RecordDeferredMaterializationFailure(const std::string& target,
                                            DeferredMaterializationQueue& q, bool was_overflow,
                                            const std::string& artifact_id, const base::Error& err,
                                            const DeferredMaterializationEntry& snapshot);
  base::Error PersistDeferredMaterializationLocked();
  std::string DeferredMaterializationSource(const tcf::Artifact& artifact);

  EngineCore& core_;
  const Config& cfg_;
  base::Clock* clock_;
  const base::Context& bg_done_;
  base::TaskGroup& tasks_;
  AgentNotes& notes_;
  Discoveries& discoveries_;
  TargetPolicy& policy_;
  Writer& writer_;
  Importer& importer_;

  std::mutex deferred_materialize_mu_;  // guards every queue, entry and abandoned record
  DeferredQueues deferred_materialize_;
  bool deferred_migration_needed_ = false;
  bool deferred_loaded_ = false;
  bool drains_held_ = false;  // under deferred_materialize_mu_
};

}  // namespace torvelin::syncd
