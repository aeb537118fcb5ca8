// Deferral, drain and retry of writes into agents that could not be made at once. One drain
// task per target works its queue: the entry due first is tried again through the strict fan-out;
// a write that lands leaves the queue, one that fails backs off (500 ms doubling to 15 minutes)
// and, when it stays stuck, is abandoned and shown as needing attention. The queues reach the
// journal after every change, so a restart (or a crash) loses none of them.

#include "internal/base/paths.h"
#include "internal/sync/deferred_queue.h"
#include "internal/sync/discoveries.h"
#include "internal/sync/engine_core.h"
#include "internal/sync/importer.h"
#include "internal/sync/writer.h"

namespace torvelin::syncd {

namespace {

// Retries writes into agents that could not be made at once, with one queue and at most one drain
// task per target. DeferMaterialization adds or merges an entry, saves the queues and starts or
// wakes the drain; the drain picks what is due, attempts it without the queue lock, then removes
// it or hands the error to RecordDeferredMaterializationFailure. A queue that grows too long turns
// into one reconcile of the whole target. deferred_materialize_mu_ guards the queues, so state is
// copied out before an attempt and checked again after it. Version and Generation reveal whether a
// new deferral came in meanwhile.
std::string QueuedFor(base::Duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

}  // namespace

// ---- construction ----

DeferredQueue::DeferredQueue(EngineCore& core, AgentNotes& notes, Discoveries& discoveries,
                             TargetPolicy& policy, Writer& writer, Importer& importer)
    : core_(core),
      cfg_(core.Cfg()),
      clock_(&core.Clock()),
      bg_done_(core.Closing()),
      tasks_(core.Tasks()),
      notes_(notes),
      discoveries_(discoveries),
      policy_(policy),
      writer_(writer),
      importer_(importer) {}

// Fills the queues from the journal but starts no drain. If the journal cannot be loaded, each
// configured adapter gets an overflowed queue, so unknown lost entries are covered by a full
// reconcile.
void DeferredQueue::LoadDeferredMaterialization() {
  const std::string root = cfg_.Store->Root();
  deferred_migration_needed_ = DeferredMaterializationProjectionMigrationNeeded(root);
  auto loaded = LoadDeferredMaterializationQueues(root, clock_->Now().UTC());
  {
    std::lock_guard lock(deferred_materialize_mu_);
    if (loaded) {
      deferred_materialize_ = std::move(*loaded);
      // Stays unset after a failed load, which keeps SeedDeferredMaterializationMigration from
      // running on top of the full reconciles queued below.
      deferred_loaded_ = true;
    } else {
      // The file's content is not used: every target is reconciled in full instead.
      for (const auto& a : cfg_.Adapters) {
        auto q = std::make_shared<DeferredMaterializationQueue>();
        q->Overflow = true;
        q->Generation = 1;
        deferred_materialize_[a->Name()] = q;
      }
    }
  }
  if (!loaded && cfg_.Logger != nullptr) {
    cfg_.Logger->Warn("recover native materialization deferrals", {{"err", loaded.error()}});
  }
}

// Needs LoadDeferredMaterialization to have run first, since both flags are set there. The seeding
// call is made before the lock is taken; the lock covers the save alone.
void DeferredQueue::SeedDeferredMaterializationMigration() {
  if (!deferred_migration_needed_ || !deferred_loaded_) return;
  SeedLocalConversationProjectionRepairs();
  base::Error err;
  {
    std::lock_guard lock(deferred_materialize_mu_);
    err = PersistDeferredMaterializationLocked();
  }
  if (err && cfg_.Logger != nullptr) {
    cfg_.Logger->Warn("persist native materialization migration state", {{"err", err}});
  }
}

void DeferredQueue::ScheduleAllDeferredMaterializationDrains() {
  // Scheduling takes the same lock, so the names are copied out first.
  std::vector<std::string> targets;
  {
    std::lock_guard lock(deferred_materialize_mu_);
    for (const auto& [t, q] : deferred_materialize_) targets.push_back(t);
  }
  for (const auto& t : targets) ScheduleDeferredMaterializationDrain(t);
}

// Stops new drains from starting and makes a running one leave its loop before its next attempt.
// An attempt already under way finishes. Deferrals are still queued and saved while the hold
// lasts.
void DeferredQueue::HoldDrains() {
  std::lock_guard lock(deferred_materialize_mu_);
  drains_held_ = true;
}

void DeferredQueue::ReleaseDrains() {
  {
    std::lock_guard lock(deferred_materialize_mu_);
    // A release without a hold does nothing, so repeated calls do not reschedule every target.
    if (!drains_held_) return;
    drains_held_ = false;
  }
  ScheduleAllDeferredMaterializationDrains();
}

// The caller must hold deferred_materialize_mu_, because all targets' queues are written together.
// A store without a root has no journal, and that counts as success.
base::Error DeferredQueue::PersistDeferredMaterializationLocked() {
  const std::string& root = cfg_.Store->Root();
  if (root.empty()) return {};
  return WriteDeferredMaterializationQueues(root, deferred_materialize_);
}

// ---- deferral ----

void DeferredQueue::DeferMaterialization(const std::string& target, const std::string& artifact_id,
                                         const std::string& origin_agent, bool include_primary,
                                         bool mirrors_only, bool conversation,
                                         const std::string& settling) {
  // Merges into an existing entry rather than adding a second one, so an artifact has one pending
  // write per target. The queues are saved under the same lock as the change, which keeps saves in
  // the order of the changes.
  if (target.empty() || artifact_id.empty()) return;
  bool coalesced = false;
  base::Error err;
  {
    std::lock_guard lock(deferred_materialize_mu_);
    auto& slot = deferred_materialize_[target];
    if (!slot) {
      slot = std::make_shared<DeferredMaterializationQueue>();
      slot->ConversationsOnly = true;
    }
    DeferredMaterializationQueue& q = *slot;
    const base::Time now = clock_->Now().UTC();
    // Raised even when the queue has overflowed: a reconcile that began at generation 7 may have
    // missed a deferral that made it 8, and the drain then keeps the overflow for another pass.
    const uint64_t gen = ++q.Generation;
    if (q.Overflow) {
      // The next reconcile covers the artifact.
      if (!conversation) q.ConversationsOnly = false;
      if (q.OverflowFirstDeferred.IsZero()) q.OverflowFirstDeferred = now;
    } else {
      // An empty queue takes the flag of its first entry; after that a single non-conversation
      // write turns it off. A conversation followed by a file gives false, and a later
      // conversation does not bring it back.
      q.ConversationsOnly = q.Ids.empty() ? conversation : (q.ConversationsOnly && conversation);
      if (auto it = q.Entries.find(artifact_id); it != q.Entries.end()) {
        auto& e = it->second;
        // Marks the entry as newer than the copy a running attempt holds. If that attempt started
        // with version 4 and this sets 5, its success does not remove the entry.
        e.Version = gen;
        // Merging widens the write: the primary is included if either request wanted it, and the
        // write is limited to mirrors only if both did. The back-off time and failure counts stay
        // as they were.
        e.IncludePrimary = e.IncludePrimary || include_primary;
        e.MirrorsOnly = e.MirrorsOnly && mirrors_only;
        if (!origin_agent.empty()) e.OriginAgent = origin_agent;
        if (e.FirstDeferred.IsZero()) e.FirstDeferred = now;
        // The artifact may have changed since the decline, so the earlier observation must not let
        // the next attempt be skipped.
        e.DeclineObserved = false;
        if (!settling.empty()) e.SettlingDest = base::filepath::Clean(settling);
      } else if (q.Ids.size() >= kMaxDeferredIDs) {
        // Too many single writes: the whole target is reconciled instead. ids and entries stay in
        // memory but are no longer worked.
        q.Overflow = true;
        // The reconcile starts with its own age and attempt count, and the zero next-attempt time
        // makes it due at once.
        q.OverflowFirstDeferred = now;
        q.OverflowAttempts = 0;
        q.OverflowNextAttempt = base::Time();
        coalesced = true;
      } else {
        DeferredMaterializationEntry e;
        e.Version = gen;
        e.IncludePrimary = include_primary;
        e.MirrorsOnly = mirrors_only;
        e.OriginAgent = origin_agent;
        e.FirstDeferred = now;
        if (!settling.empty()) e.SettlingDest = base::filepath::Clean(settling);
        // An abandoned record outlives its entry, so an artifact deferred again can recall what it
        // was last escalated for. RecordDeferredMaterializationFailure compares these fields to
        // tell a repeat from a new problem.
        for (const auto& a : q.Abandoned) {
          if (a.ArtifactID != artifact_id) continue;
          // The escalation memory: a repeat of the same cause is not counted twice.
          e.LastEscalatedAt = a.AbandonedAt;
          e.EscalatedReason = a.DeclineReason;
          e.EscalatedGate = a.WithheldReason;
          break;
        }
        q.Ids.push_back(artifact_id);
        q.Entries.emplace(artifact_id, std::move(e));
      }
    }
    err = PersistDeferredMaterializationLocked();
  }
  if (cfg_.Logger != nullptr) {
    if (coalesced) {
      cfg_.Logger->Warn("native materialization deferrals coalesced to target reconciliation",
                        {{"agent", target}});
    }
    if (err) {
      cfg_.Logger->Warn("persist native materialization deferral",
                        {{"agent", target}, {"err", err}});
    }
  }
  ScheduleDeferredMaterializationDrain(target);
}

// Queued and Abandoned can both be true: the abandoned record stays while a new entry for the same
// artifact waits. An unknown agent gives the default state.
DeferredWrites::QueueState DeferredQueue::OriginSessionQueueState(const std::string& agent,
                                                                  const std::string& artifact_id) {
  DeferredWrites::QueueState s;
  std::lock_guard lock(deferred_materialize_mu_);
  auto it = deferred_materialize_.find(agent);
  if (it == deferred_materialize_.end()) return s;
  const auto& q = *it->second;
  if (auto e = q.Entries.find(artifact_id); e != q.Entries.end()) {
    s.Queued = true;
    // A full write queued for the very agent the conversation came from, as opposed to a copy into
    // another agent.
    s.OriginRepairQueued =
        e->second.IncludePrimary && !e->second.MirrorsOnly && e->second.OriginAgent == agent;
  }
  for (const auto& a : q.Abandoned) s.Abandoned = s.Abandoned || a.ArtifactID == artifact_id;
  return s;
}

// ---- the drain task ----

void DeferredQueue::ScheduleDeferredMaterializationDrain(const std::string& target) {
  if (target.empty()) return;
  bool configured = false;
  for (const auto& a : cfg_.Adapters) configured = configured || a->Name() == target;
  if (!configured) return;  // the queue waits for an adapter of that name
  std::shared_ptr<DeferredMaterializationQueue> q;
  {
    std::lock_guard lock(deferred_materialize_mu_);
    auto it = deferred_materialize_.find(target);
    // During a hold nothing starts here; ReleaseDrains schedules every queue again.
    if (drains_held_ || it == deferred_materialize_.end() || !it->second->HasWork()) return;
    q = it->second;
    // Draining keeps a target to one task. A drain that exists already is woken instead, so it
    // picks again rather than sleeping through its old back-off.
    if (q->Draining) {
      q->Wake->Post();
      return;
    }
    q->Draining = true;
  }
  // Without this, a drain that failed to start would leave Draining set, and later calls would
  // post to a task that does not exist.
  auto undo = [&] {
    std::lock_guard lock(deferred_materialize_mu_);
    q->Draining = false;
  };
  if (!core_.BeginBackground()) {
    undo();
    return;
  }
  // Spawn returns an error on failure. The background count taken above is then given back here;
  // after a successful start the task gives it back itself at its end.
  if (tasks_.Spawn([this, target, q] { RunDeferredMaterializationDrain(target, q); })) {
    core_.EndBackground();
    undo();
  }
}

// Sleeps until the time is up, a wake-up arrives or shutdown begins, and returns false just for
// shutdown. Called without the queue lock, so deferrals can go on meanwhile.
bool DeferredQueue::WaitDeferredMaterializationRetry(const DeferredMaterializationQueue& q,
                                                     base::Duration d) {
  std::shared_ptr<DeferredWakeSignal> sig = q.Wake;  // never replaced
  uint64_t n;
  {
    std::lock_guard lock(sig->Mu);
    // Numbers this wait so that a late timer cannot end a later one: a timer made for wait 5 that
    // fires during wait 6 finds the numbers unequal and sets nothing.
    n = ++sig->Wait;
    sig->Timer = false;
  }
  // The callbacks own the signal through the shared pointer, so one that runs after this function
  // has returned still finds it alive.
  auto timer = clock_->AfterFunc(d, [sig, n] {
    {
      std::lock_guard lock(sig->Mu);
      if (sig->Wait == n) sig->Timer = true;
    }
    sig->Cv.notify_all();
  });
  base::DoneCallback on_close = bg_done_.OnDone([sig] {
    {
      std::lock_guard lock(sig->Mu);
      sig->Closing = true;
    }
    sig->Cv.notify_all();
  });
  bool closing;
  {
    std::unique_lock lock(sig->Mu);
    // Pending is tested before sleeping, so a wake-up set before the wait began is not lost.
    // Asking bg_done_ directly covers a shutdown that preceded the callback's registration.
    sig->Cv.wait(lock,
                 [&] { return sig->Pending || sig->Timer || sig->Closing || bg_done_.Done(); });
    sig->Pending = false;
    closing = sig->Closing || bg_done_.Done();
  }
  timer->Stop();
  return !closing;
}

// Each round copies the state under the lock, attempts without it, and takes the lock again to
// store the outcome. It ends on shutdown, on a hold, or when nothing is left to pick.
void DeferredQueue::RunDeferredMaterializationDrain(
    const std::string& target, std::shared_ptr<DeferredMaterializationQueue> q) {
  while (!bg_done_.Done()) {
    bool overflow, conversations_only;
    uint64_t generation;
    std::optional<DeferredMaterializationQueue::Due> due;
    base::Time due_at;
    {
      std::lock_guard lock(deferred_materialize_mu_);
      if (drains_held_) break;  // ReleaseDrains starts the drain again
      overflow = q->Overflow;
      conversations_only = q->ConversationsOnly;
      generation = q->Generation;
      if (overflow) {
        due_at = q->OverflowNextAttempt;
      } else {
        due = q->NextDueLocked();
        if (!due) break;
        due_at = due->Due;
      }
    }
    const base::Time now = clock_->Now();
    if (!due_at.IsZero() && due_at.After(now)) {
      if (!WaitDeferredMaterializationRetry(*q, due_at.Sub(now))) break;
      continue;  // a wake-up picks again at once
    }
    {
      std::lock_guard lock(deferred_materialize_mu_);
      // Cleared just before the attempt, so finding it set afterwards means an unblock came while
      // the attempt ran. Attempting tells ReopenDeferredMaterializationForDest which entry to
      // leave alone in the meantime.
      q->Resumed = false;
      q->Attempting = overflow ? std::string() : due->ArtifactID;
    }
    // Attempts are never cancelled; shutdown is noticed between them.
    base::Error err =
        overflow
            ? ReconcileDeferredMaterializationTarget(base::Background(), target, conversations_only)
            : MaterializeDeferredArtifact(base::Background(), target, due->ArtifactID, due->Entry);
    if (err) {
      // Must come before the Resumed check: it sets the back-off that the check may then cancel.
      RecordDeferredMaterializationFailure(target, *q, overflow,
                                           overflow ? std::string() : due->ArtifactID, err,
                                           overflow ? DeferredMaterializationEntry{} : due->Entry);
      std::lock_guard lock(deferred_materialize_mu_);
      q->Attempting.clear();
      if (q->Resumed) {
        // An unblock came during the attempt: try again now rather than after the back-off.
        q->Resumed = false;
        if (overflow) {
          q->OverflowNextAttempt = base::Time();
        } else if (auto it = q->Entries.find(due->ArtifactID);
                   it != q->Entries.end() && !it->second.EscalationHeld) {
          // The entry is looked up again because recording the failure may have abandoned and
          // removed it. A held escalation keeps its later time even after an unblock.
          it->second.NextAttempt = base::Time();
        }
      }
      continue;
    }
    base::Error perr;
    {
      std::lock_guard lock(deferred_materialize_mu_);
      q->Attempting.clear();
      if (!overflow) {
        auto it = q->Entries.find(due->ArtifactID);
        // A deferral during the attempt keeps the entry; it is due again at once.
        if (it != q->Entries.end() && it->second.Version == due->Entry.Version) {
          q->RemoveID(due->ArtifactID);
          auto rec = std::find_if(q->Abandoned.begin(), q->Abandoned.end(),
                                  [&](const auto& a) { return a.ArtifactID == due->ArtifactID; });
          // The write has landed, so an earlier abandonment of the same artifact no longer needs
          // attention.
          if (rec != q->Abandoned.end()) q->Abandoned.erase(rec);
        }
      } else if (q->Overflow && q->Generation == generation) {
        q->ClearOverflow();
      }
      perr = PersistDeferredMaterializationLocked();
    }
    if (perr && cfg_.Logger != nullptr) {
      cfg_.Logger->Warn("persist native materialization completion",
                        {{"agent", target}, {"err", perr}});
    }
  }
  bool again;
  {
    std::lock_guard lock(deferred_materialize_mu_);
    q->Draining = false;
    // Work may have been added after the loop found the queue empty but before Draining was
    // cleared, when the caller merely posted a wake-up. Checking under the lock that clears the
    // flag catches it.
    again = q->HasWork();
  }
  // Done before EndBackground, so this task still counts as background work while its successor is
  // started.
  if (again) ScheduleDeferredMaterializationDrain(target);
  core_.EndBackground();
}

// ---- one attempt ----

std::string DeferredQueue::DeferredMaterializationSource(const tcf::Artifact& art) {
  if (!art.SourcePath.empty()) {
    auto owners = core_.PathOwners(art.SourcePath);
    if (owners && owners->size() == 1) return *owners->begin();
  }
  if (!art.RemoteSourceAgent.empty()) return art.RemoteSourceAgent;
  if (auto last = cfg_.Store->LastEventSummary(art.Kind, art.ArtifactID);
      last && last->Found && !last->Header.Provenance.SourceAgent.empty()) {
    return last->Header.Provenance.SourceAgent;
  }
  return cfg_.Adapters.empty() ? std::string() : cfg_.Adapters.front()->Name();
}

base::Error DeferredQueue::MaterializeDeferredArtifact(const base::Context& ctx,
                                                       const std::string& target,
                                                       const std::string& artifact_id,
                                                       const DeferredMaterializationEntry& entry) {
  // A native restore waits for the attempt.
  core_.GateLockRead();
  struct Unlock {
    EngineCore& Core;
    ~Unlock() { Core.GateUnlockRead(); }
  } unlock{core_};

  auto art = core_.FindArtifact(artifact_id);
  // An empty error counts as success, so the drain drops the entry of an artifact that no longer
  // exists.
  if (!art) return {};  // nothing left to write
  std::string source = entry.OriginAgent;
  if (source.empty()) source = DeferredMaterializationSource(*art);
  // Stays null when the source is not among the configured adapters; its name still reaches the
  // fan-out through SourceAgent.
  adapter::Adapter* source_adapter = nullptr;
  for (const auto& a : cfg_.Adapters) {
    if (a->Name() == source) source_adapter = a.get();
  }
  const base::Time now = clock_->Now().UTC();
  auto [reason, withheld] =
      policy_.DeferredMaterializationTargetWithheld(target, source, entry.IncludePrimary, *art);
  if (withheld) {
    (void)ObserveDeferredMaterializationInputs(target, now, *art);
    return NewMaterializationGateError(reason);
  }
  // Wrapping kErrNothingChanged lets the failure path keep the decline reason from the attempt
  // that really ran, as this one did not reach the writer.
  if (ObserveDeferredMaterializationInputs(target, now, *art)) {
    return base::Errorf("{}: {}", base::W(ErrInboundMaterializationIncomplete),
                        base::W(kErrNothingChanged));
  }
  FanOutOptions opts;
  opts.IncludePrimary = entry.IncludePrimary;
  opts.MirrorsOnly = entry.MirrorsOnly;
  opts.Strict = true;
  // The deferral belongs to one agent, so the fan-out is limited to it and the others are not
  // written again.
  opts.Targets = std::set<std::string>{target};
  opts.SourceAgent = source;
  opts.SourcePath = art->SourcePath;
  if (art->Scope == tcf::kScopeProject && art->Project) opts.ContextDir = art->Project->Path;
  return writer_.FanOutWithOptions(ctx, source_adapter, {artifact_id}, opts);
}

// ---- recording a failure ----

void DeferredQueue::RecordDeferredMaterializationFailure(
    const std::string& target, DeferredMaterializationQueue& q, bool was_overflow,
    const std::string& artifact_id, const base::Error& err,
    const DeferredMaterializationEntry& snapshot) {
  // Counts the failure, sets the next attempt, and decides between retrying, abandoning and
  // holding the escalation. State changes are made under the lock; logging, events and the re-read
  // of a diverged session come after it. The text kept in the queue and published has the home
  // directory shortened.
  const base::Time now = clock_->Now().UTC();
  const std::string text = RedactHome(err.Message());
  const bool withheld = DeferredMaterializationWithheld(err);
  const auto* decline = base::As<ConversationDeclineError>(err);

  bool abandoned = false, repeat = false, held = false, write = true, gone = false;
  bool early = false;  // the attempt was brought forward: its back-off step was logged already
  int n = 0, attempts = 0;
  base::Duration retry_in{}, held_in{}, queued_for{};
  base::Error perr;
  {
    std::lock_guard lock(deferred_materialize_mu_);
    if (was_overflow) {
      // Withheld attempts are counted apart. Both counts lengthen the back-off, but the retry
      // budget is charged for real failures alone: 2 failures and 3 withheld attempts give n = 5
      // and attempts = 2.
      if (withheld) {
        ++q.OverflowWithheldAttempts;
      } else {
        ++q.OverflowAttempts;
      }
      if (q.OverflowFirstDeferred.IsZero()) q.OverflowFirstDeferred = now;
      q.OverflowLastErr = text;
      n = q.OverflowAttempts + q.OverflowWithheldAttempts;
      attempts = q.OverflowAttempts;
      retry_in = DeferredMaterializationBackoff(n);
      q.OverflowNextAttempt = now.Add(retry_in);
      if (!withheld &&
          DeferredMaterializationExhausted(q.OverflowAttempts, q.OverflowFirstDeferred, now)) {
        // The record carries no artifact ID, since it stands for the whole target. The queued time
        // is worked out before ClearOverflow resets the overflow state.
        AbandonedMaterialization rec;
        rec.Attempts = q.OverflowAttempts;
        rec.FirstDeferred = q.OverflowFirstDeferred;
        rec.AbandonedAt = now;
        rec.LastErr = text;
        queued_for = now.Sub(q.OverflowFirstDeferred);
        q.AppendAbandoned(std::move(rec));
        q.ClearOverflow();
        abandoned = true;
      }
      // A withheld attempt changes little beyond counters and times, so the journal is not
      // rewritten for it.
      write = !withheld || abandoned;
    } else {
      auto it = q.Entries.find(artifact_id);
      if (it == q.Entries.end()) {
        gone = true;  // dropped, or finished by another path
      } else {
        // Works on a copy, which is stored back further down unless the entry has been abandoned.
        DeferredMaterializationEntry e = it->second;
        early = e.BroughtForward;
        // Remembers that a brought-forward attempt failed, so the next save of the file does not
        // advance the entry again. The following ordinary failure resets this, and a later save
        // may then bring it forward once more.
        e.EarlyFailed = early;
        e.BroughtForward = false;
        if (withheld) {
          ++e.WithheldAttempts;
        } else {
          ++e.Attempts;
        }
        if (e.FirstDeferred.IsZero()) e.FirstDeferred = now;
        e.LastErr = text;
        if (base::Is(err, kErrNothingChanged)) {
          // The skipped attempt changes nothing it observed.
        } else if (decline != nullptr) {
          e.DeclineReason = decline->Reason;
          // A decline replaces an earlier gate as the cause, so the escalation check compares the
          // current reason and not a mix of both.
          e.WithheldReason = SuppressionReason();
          if (!decline->Dest.empty()) {
            e.DestPath = decline->Dest;
            e.DeclineObserved = true;
            // Notes the state of the destination file at the time of the decline, next to the path
            // it belongs to.
            e.DestWitness = WitnessSessionFile(decline->Dest);
            e.DestObserved = true;
          }
        } else {
          e.DeclineObserved = false;
          if (const auto* gate = base::As<MaterializationGateError>(err)) {
            e.WithheldReason = gate->Reason;
          }
        }
        n = e.Attempts + e.WithheldAttempts;
        attempts = e.Attempts;
        retry_in = DeferredMaterializationBackoff(n);
        e.NextAttempt = now.Add(retry_in);
        if (DeferredMaterializationEscalates(now, e)) {
          // A repeat has been escalated before with the same decline reason and the same gate. A
          // change in either one makes it a new problem.
          repeat = !e.LastEscalatedAt.IsZero() && e.EscalatedReason == e.DeclineReason &&
                   e.EscalatedGate == e.WithheldReason;
          // Repeats skip the rate budget and keep their old abandonment time, so a problem already
          // reported does not use up room meant for new ones.
          if (repeat || EscalationsInWindow(deferred_materialize_, now) < kEscalationsPerWindow) {
            e.EscalationHeld = false;
            AbandonedMaterialization rec{artifact_id,
                                         e.OriginAgent,
                                         e.Attempts,
                                         e.FirstDeferred,
                                         repeat ? e.LastEscalatedAt : now,
                                         text,
                                         e.IncludePrimary,
                                         e.MirrorsOnly,
                                         e.DeclineReason,
                                         e.WithheldReason};
            queued_for = now.Sub(e.FirstDeferred);
            q.AppendAbandoned(std::move(rec));
            // From here the iterator must not be used, which is why the copy is stored back only
            // when the entry was not abandoned.
            q.RemoveID(artifact_id);
            abandoned = true;
          } else {
            // Over budget, the entry stays queued with a later retry time. Neither an unblock nor
            // a saved file moves that time forward.
            e.EscalationHeld = true;
            e.NextAttempt = q.HeldRetryDueLocked(now);
            held_in = e.NextAttempt.Sub(now);
            held = true;
          }
        }
        // Compared with the copy taken before the attempt, so changes made while observing the
        // inputs count as well. A withheld attempt is saved just when one of these fields differs.
        const bool changed = !e.QuietSince.Equal(snapshot.QuietSince) ||
                             e.LastHeadHash != snapshot.LastHeadHash ||
                             e.EscalationHeld != snapshot.EscalationHeld ||
                             e.DeclineReason != snapshot.DeclineReason ||
                             e.WithheldReason != snapshot.WithheldReason;
        if (!abandoned) it->second = std::move(e);
        write = !withheld || abandoned || changed;
      }
    }
    if (!gone && write) perr = PersistDeferredMaterializationLocked();
  }
  if (gone) return;
  // A diverged session is re-read so that canonical can absorb its turns; a re-read refused by
  // its rate limit is offered again, so the next attempt writes instead of skipping.
  if (decline != nullptr && decline->Reason == "diverged" && !decline->Dest.empty() &&
      importer_.NudgeDivergedNativeImport(target, artifact_id, decline->Dest)) {
    ReofferDivergedNativeNudge(target, artifact_id);
  }
  base::Logger* log = cfg_.Logger;
  if (perr && log != nullptr) {
    log->Warn("persist native materialization deferral", {{"agent", target}, {"err", perr}});
  }
  // A new abandonment is logged as a warning and published; a repeat gets a quieter log line and
  // no event. For a whole target the artifact ID is empty.
  if (abandoned && !repeat) {
    if (log != nullptr) {
      log->Warn("native materialization abandoned after retry budget",
                {{"agent", target},
                 {"artifact_id", artifact_id},
                 {"attempts", attempts},
                 {"queued_for", QueuedFor(queued_for)},
                 {"err", err}});
    }
    if (cfg_.Events != nullptr) {
      base::JsonValue body = base::JsonValue::Object();
      body.Add("artifact_id", base::JsonValue::String(artifact_id));
      body.Add("agent", base::JsonValue::String(target));
      body.Add("attempts", base::JsonValue::Int(attempts));
      body.Add("reason", base::JsonValue::String(text));
      cfg_.Events->Publish("conversation.materialize_gave_up", body);
    }
  } else if (abandoned) {
    if (log != nullptr) {
      log->Info("native materialization still needs attention",
                {{"agent", target}, {"artifact_id", artifact_id}, {"attempts", attempts}});
    }
  } else if (held) {
    if (log != nullptr) {
      log->Info("native materialization escalation deferred by rate budget",
                {{"agent", target},
                 {"artifact_id", artifact_id},
                 {"per_window", kEscalationsPerWindow},
                 {"window", base::FormatDuration(kEscalationWindow)},
                 {"retry_in", held_in}});
    }
  } else if (log != nullptr && !early && (n <= 3 || n % 8 == 0)) {
    // Reached for the first three steps and then each eighth one, so at n = 1, 2, 3, 8, 16, 24. A
    // failure of a brought-forward attempt is left out.
    if (withheld) {
      log->Info("native materialization withheld", {{"agent", target},
                                                    {"artifact_id", artifact_id},
                                                    {"waits", n},
                                                    {"retry_in", retry_in},
                                                    {"err", err}});
    } else {
      log->Info("native materialization retry deferred", {{"agent", target},
                                                          {"artifact_id", artifact_id},
                                                          {"attempts", attempts},
                                                          {"retry_in", retry_in},
                                                          {"err", err}});
    }
  }
}

// ---- outside events ----

void DeferredQueue::ReopenDeferredMaterializationForDest(const std::string& path) {
  // Called with a destination path whose state may have changed. Declines seen at that path are
  // forgotten, and writes that waited for the file to settle become due.
  if (path.empty()) return;
  const std::string clean = base::filepath::Clean(path);
  const base::Time now = clock_->Now().UTC();
  std::vector<std::string> due;
  {
    std::lock_guard lock(deferred_materialize_mu_);
    for (auto& [target, q] : deferred_materialize_) {
      for (auto& [id, e] : q->Entries) {
        if (e.DeclineObserved && base::filepath::Clean(e.DestPath) == clean) {
          e.DeclineObserved = false;
        }
        // A write held only while the user saved the file is no failure of the target: once the
        // save is imported it is tried again at once, not after a back-off grown while the user
        // kept typing (meanwhile later edits pile up on both sides of it). Once only: when that
        // attempt fails as well, the entry waits out its back-off like any other failure.
        if (e.SettlingDest == clean && !e.EscalationHeld && !e.EarlyFailed && id != q->Attempting) {
          // Set only when a wait is really cut short. An entry that was due anyway is treated as
          // an ordinary attempt, with its failure logged as usual.
          if (!e.NextAttempt.IsZero() && e.NextAttempt.After(now)) e.BroughtForward = true;
          e.NextAttempt = base::Time();
          // The loop goes through one target at a time, so comparing with the last name is enough
          // to avoid duplicates.
          if (due.empty() || due.back() != target) due.push_back(target);
        }
      }
    }
  }
  for (const auto& t : due) ScheduleDeferredMaterializationDrain(t);
}

// Abandoned writes count as owed too: they are no longer retried, but the target still lacks them.
bool DeferredQueue::DeferredOwedWork() {
  std::lock_guard lock(deferred_materialize_mu_);
  for (const auto& [target, q] : deferred_materialize_) {
    if (q->Overflow || !q->Entries.empty() || !q->Abandoned.empty()) return true;
  }
  return false;
}

std::vector<DeferredQueueInspector::Abandoned> DeferredQueue::DeferredAbandonedWrites() {
  std::vector<DeferredQueueInspector::Abandoned> out;
  std::lock_guard lock(deferred_materialize_mu_);
  for (const auto& [target, q] : deferred_materialize_) {
    for (const auto& a : q->Abandoned) {
      // The last field tells whether the artifact has been queued again since it was abandoned.
      // The list is a copy, so callers can use it without the lock.
      out.push_back({target, a.ArtifactID, a.OriginAgent, a.IncludePrimary, a.MirrorsOnly,
                     a.AbandonedAt, q->Entries.contains(a.ArtifactID)});
    }
  }
  return out;
}

// Lets the next attempt run instead of being skipped as unchanged. It neither moves the attempt's
// time nor wakes the drain.
void DeferredQueue::ReofferDeferredDecline(const std::string& agent,
                                           const std::string& artifact_id) {
  std::lock_guard lock(deferred_materialize_mu_);
  auto it = deferred_materialize_.find(agent);
  if (it == deferred_materialize_.end()) return;
  if (auto e = it->second->Entries.find(artifact_id); e != it->second->Entries.end()) {
    e->second.DeclineObserved = false;
  }
}

// Makes the agent's waiting writes due at once after a block on it is lifted, and wakes its drain
// if it is sleeping.
void DeferredQueue::ResumeDeferredMaterializationAfterUnblock(const std::string& agent) {
  if (agent.empty()) return;
  {
    std::lock_guard lock(deferred_materialize_mu_);
    auto it = deferred_materialize_.find(agent);
    if (it == deferred_materialize_.end()) return;
    auto& q = *it->second;
    // An attempt in progress may still fail and set a fresh back-off over the times cleared here;
    // the drain sees this flag and clears that one too.
    q.Resumed = true;
    q.OverflowNextAttempt = base::Time();
    q.OverflowWithheldAttempts = 0;
    for (auto& [id, e] : q.Entries) {
      if (e.EscalationHeld) continue;  // held entries keep their slot
      e.NextAttempt = base::Time();
      // Waits caused by the block should not lengthen later back-offs. With 2 real failures and 6
      // withheld attempts, the next failure counts as step 3 and not 9.
      e.WithheldAttempts = 0;
    }
  }
  ScheduleDeferredMaterializationDrain(agent);
}

}  // namespace torvelin::syncd
