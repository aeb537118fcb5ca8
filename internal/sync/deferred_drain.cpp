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
      bgDone_(core.Closing()),
      tasks_(core.Tasks()),
      notes_(notes),
      discoveries_(discoveries),
      policy_(policy),
      writer_(writer),
      importer_(importer) {}

void DeferredQueue::LoadDeferredMaterialization() {
  const std::string root = cfg_.Store->Root();
  deferredMigrationNeeded_ = deferredMaterializationProjectionMigrationNeeded(root);
  auto loaded = loadDeferredMaterializationQueues(root, clock_->Now().UTC());
  {
    std::lock_guard lock(deferredMaterializeMu_);
    if (loaded) {
      deferredMaterialize_ = std::move(*loaded);
      deferredLoaded_ = true;
    } else {
      // The file's content is not used: every target is reconciled in full instead.
      for (const auto& a : cfg_.Adapters) {
        auto q = std::make_shared<deferredMaterializationQueue>();
        q->overflow = true;
        q->generation = 1;
        deferredMaterialize_[a->Name()] = q;
      }
    }
  }
  if (!loaded && cfg_.Logger != nullptr) {
    cfg_.Logger->Warn("recover native materialization deferrals", {{"err", loaded.error()}});
  }
}

void DeferredQueue::SeedDeferredMaterializationMigration() {
  if (!deferredMigrationNeeded_ || !deferredLoaded_) return;
  SeedLocalConversationProjectionRepairs();
  base::Error err;
  {
    std::lock_guard lock(deferredMaterializeMu_);
    err = PersistDeferredMaterializationLocked();
  }
  if (err && cfg_.Logger != nullptr) {
    cfg_.Logger->Warn("persist native materialization migration state", {{"err", err}});
  }
}

void DeferredQueue::ScheduleAllDeferredMaterializationDrains() {
  std::vector<std::string> targets;
  {
    std::lock_guard lock(deferredMaterializeMu_);
    for (const auto& [t, q] : deferredMaterialize_) targets.push_back(t);
  }
  for (const auto& t : targets) ScheduleDeferredMaterializationDrain(t);
}

base::Error DeferredQueue::PersistDeferredMaterializationLocked() {
  const std::string& root = cfg_.Store->Root();
  if (root.empty()) return {};
  return writeDeferredMaterializationQueues(root, deferredMaterialize_);
}

// ---- deferral ----

void DeferredQueue::DeferMaterialization(const std::string& target, const std::string& artifact_id,
                                         const std::string& origin_agent, bool include_primary,
                                         bool mirrors_only, bool conversation) {
  if (target.empty() || artifact_id.empty()) return;
  bool coalesced = false;
  base::Error err;
  {
    std::lock_guard lock(deferredMaterializeMu_);
    auto& slot = deferredMaterialize_[target];
    if (!slot) {
      slot = std::make_shared<deferredMaterializationQueue>();
      slot->conversationsOnly = true;
    }
    deferredMaterializationQueue& q = *slot;
    const base::Time now = clock_->Now().UTC();
    const uint64_t gen = ++q.generation;
    if (q.overflow) {
      // The next reconcile covers the artifact.
      if (!conversation) q.conversationsOnly = false;
      if (q.overflowFirstDeferred.IsZero()) q.overflowFirstDeferred = now;
    } else {
      q.conversationsOnly = q.ids.empty() ? conversation : (q.conversationsOnly && conversation);
      if (auto it = q.entries.find(artifact_id); it != q.entries.end()) {
        auto& e = it->second;
        e.version = gen;
        e.includePrimary = e.includePrimary || include_primary;
        e.mirrorsOnly = e.mirrorsOnly && mirrors_only;
        if (!origin_agent.empty()) e.originAgent = origin_agent;
        if (e.firstDeferred.IsZero()) e.firstDeferred = now;
        e.declineObserved = false;
      } else if (q.ids.size() >= kMaxDeferredIDs) {
        // Too many single writes: the whole target is reconciled instead. ids and entries stay in
        // memory but are no longer worked.
        q.overflow = true;
        q.overflowFirstDeferred = now;
        q.overflowAttempts = 0;
        q.overflowNextAttempt = base::Time();
        coalesced = true;
      } else {
        deferredMaterializationEntry e;
        e.version = gen;
        e.includePrimary = include_primary;
        e.mirrorsOnly = mirrors_only;
        e.originAgent = origin_agent;
        e.firstDeferred = now;
        for (const auto& a : q.abandoned) {
          if (a.artifactID != artifact_id) continue;
          // The escalation memory: a repeat of the same cause is not counted twice.
          e.lastEscalatedAt = a.abandonedAt;
          e.escalatedReason = a.declineReason;
          e.escalatedGate = a.withheldReason;
          break;
        }
        q.ids.push_back(artifact_id);
        q.entries.emplace(artifact_id, std::move(e));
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

DeferredWrites::QueueState DeferredQueue::OriginSessionQueueState(const std::string& agent,
                                                                  const std::string& artifact_id) {
  DeferredWrites::QueueState s;
  std::lock_guard lock(deferredMaterializeMu_);
  auto it = deferredMaterialize_.find(agent);
  if (it == deferredMaterialize_.end()) return s;
  const auto& q = *it->second;
  if (auto e = q.entries.find(artifact_id); e != q.entries.end()) {
    s.queued = true;
    s.originRepairQueued =
        e->second.includePrimary && !e->second.mirrorsOnly && e->second.originAgent == agent;
  }
  for (const auto& a : q.abandoned) s.abandoned = s.abandoned || a.artifactID == artifact_id;
  return s;
}

// ---- the drain task ----

void DeferredQueue::ScheduleDeferredMaterializationDrain(const std::string& target) {
  if (target.empty()) return;
  bool configured = false;
  for (const auto& a : cfg_.Adapters) configured = configured || a->Name() == target;
  if (!configured) return;  // the queue waits for an adapter of that name
  std::shared_ptr<deferredMaterializationQueue> q;
  {
    std::lock_guard lock(deferredMaterializeMu_);
    auto it = deferredMaterialize_.find(target);
    if (it == deferredMaterialize_.end() || !it->second->hasWork()) return;
    q = it->second;
    if (q->draining) {
      q->wake->Post();
      return;
    }
    q->draining = true;
  }
  auto undo = [&] {
    std::lock_guard lock(deferredMaterializeMu_);
    q->draining = false;
  };
  if (!core_.BeginBackground()) {
    undo();
    return;
  }
  if (tasks_.Spawn([this, target, q] { RunDeferredMaterializationDrain(target, q); })) {
    core_.EndBackground();
    undo();
  }
}

bool DeferredQueue::WaitDeferredMaterializationRetry(const deferredMaterializationQueue& q,
                                                     base::Duration d) {
  std::shared_ptr<deferredWakeSignal> sig = q.wake;  // never replaced
  uint64_t n;
  {
    std::lock_guard lock(sig->mu);
    n = ++sig->wait;
    sig->timer = false;
  }
  auto timer = clock_->AfterFunc(d, [sig, n] {
    {
      std::lock_guard lock(sig->mu);
      if (sig->wait == n) sig->timer = true;
    }
    sig->cv.notify_all();
  });
  base::DoneCallback on_close = bgDone_.OnDone([sig] {
    {
      std::lock_guard lock(sig->mu);
      sig->closing = true;
    }
    sig->cv.notify_all();
  });
  bool closing;
  {
    std::unique_lock lock(sig->mu);
    sig->cv.wait(lock,
                 [&] { return sig->pending || sig->timer || sig->closing || bgDone_.Done(); });
    sig->pending = false;
    closing = sig->closing || bgDone_.Done();
  }
  timer->Stop();
  return !closing;
}

void DeferredQueue::RunDeferredMaterializationDrain(
    const std::string& target, std::shared_ptr<deferredMaterializationQueue> q) {
  while (!bgDone_.Done()) {
    bool overflow, conversations_only;
    uint64_t generation;
    std::optional<deferredMaterializationQueue::Due> due;
    base::Time due_at;
    {
      std::lock_guard lock(deferredMaterializeMu_);
      overflow = q->overflow;
      conversations_only = q->conversationsOnly;
      generation = q->generation;
      if (overflow) {
        due_at = q->overflowNextAttempt;
      } else {
        due = q->nextDueLocked();
        if (!due) break;
        due_at = due->due;
      }
    }
    const base::Time now = clock_->Now();
    if (!due_at.IsZero() && due_at.After(now)) {
      if (!WaitDeferredMaterializationRetry(*q, due_at.Sub(now))) break;
      continue;  // a wake-up picks again at once
    }
    {
      std::lock_guard lock(deferredMaterializeMu_);
      q->resumed = false;
    }
    // Attempts are never cancelled; shutdown is noticed between them.
    base::Error err =
        overflow
            ? ReconcileDeferredMaterializationTarget(base::Background(), target, conversations_only)
            : MaterializeDeferredArtifact(base::Background(), target, due->artifactID, due->entry);
    if (err) {
      RecordDeferredMaterializationFailure(target, *q, overflow,
                                           overflow ? std::string() : due->artifactID, err,
                                           overflow ? deferredMaterializationEntry{} : due->entry);
      std::lock_guard lock(deferredMaterializeMu_);
      if (q->resumed) {
        // An unblock came during the attempt: try again now rather than after the back-off.
        q->resumed = false;
        if (overflow) {
          q->overflowNextAttempt = base::Time();
        } else if (auto it = q->entries.find(due->artifactID);
                   it != q->entries.end() && !it->second.escalationHeld) {
          it->second.nextAttempt = base::Time();
        }
      }
      continue;
    }
    base::Error perr;
    {
      std::lock_guard lock(deferredMaterializeMu_);
      if (!overflow) {
        auto it = q->entries.find(due->artifactID);
        // A deferral during the attempt keeps the entry; it is due again at once.
        if (it != q->entries.end() && it->second.version == due->entry.version) {
          q->removeID(due->artifactID);
          auto rec = std::find_if(q->abandoned.begin(), q->abandoned.end(),
                                  [&](const auto& a) { return a.artifactID == due->artifactID; });
          if (rec != q->abandoned.end()) q->abandoned.erase(rec);
        }
      } else if (q->overflow && q->generation == generation) {
        q->clearOverflow();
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
    std::lock_guard lock(deferredMaterializeMu_);
    q->draining = false;
    again = q->hasWork();
  }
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
      last && last->found && !last->event.Provenance.SourceAgent.empty()) {
    return last->event.Provenance.SourceAgent;
  }
  return cfg_.Adapters.empty() ? std::string() : cfg_.Adapters.front()->Name();
}

base::Error DeferredQueue::MaterializeDeferredArtifact(const base::Context& ctx,
                                                       const std::string& target,
                                                       const std::string& artifact_id,
                                                       const deferredMaterializationEntry& entry) {
  // A native restore waits for the attempt.
  core_.GateLockRead();
  struct Unlock {
    EngineCore& core;
    ~Unlock() { core.GateUnlockRead(); }
  } unlock{core_};

  auto art = core_.FindArtifact(artifact_id);
  if (!art) return {};  // nothing left to write
  std::string source = entry.originAgent;
  if (source.empty()) source = DeferredMaterializationSource(*art);
  adapter::Adapter* source_adapter = nullptr;
  for (const auto& a : cfg_.Adapters) {
    if (a->Name() == source) source_adapter = a.get();
  }
  const base::Time now = clock_->Now().UTC();
  auto [reason, withheld] =
      policy_.DeferredMaterializationTargetWithheld(target, source, entry.includePrimary, *art);
  if (withheld) {
    (void)ObserveDeferredMaterializationInputs(target, now, *art);
    return newMaterializationGateError(reason);
  }
  if (ObserveDeferredMaterializationInputs(target, now, *art)) {
    return base::Errorf("{}: {}", base::W(ErrInboundMaterializationIncomplete),
                        base::W(errNothingChanged));
  }
  FanOutOptions opts;
  opts.includePrimary = entry.includePrimary;
  opts.mirrorsOnly = entry.mirrorsOnly;
  opts.strict = true;
  opts.targets = std::set<std::string>{target};
  opts.sourceAgent = source;
  opts.sourcePath = art->SourcePath;
  if (art->Scope == tcf::ScopeProject && art->Project) opts.contextDir = art->Project->Path;
  return writer_.FanOutWithOptions(ctx, source_adapter, {artifact_id}, opts);
}

// ---- recording a failure ----

void DeferredQueue::RecordDeferredMaterializationFailure(
    const std::string& target, deferredMaterializationQueue& q, bool was_overflow,
    const std::string& artifact_id, const base::Error& err,
    const deferredMaterializationEntry& snapshot) {
  const base::Time now = clock_->Now().UTC();
  const std::string text = RedactHome(err.Message());
  const bool withheld = deferredMaterializationWithheld(err);
  const auto* decline = base::As<ConversationDeclineError>(err);

  bool abandoned = false, repeat = false, held = false, write = true, gone = false;
  int n = 0, attempts = 0;
  base::Duration retry_in{}, held_in{}, queued_for{};
  base::Error perr;
  {
    std::lock_guard lock(deferredMaterializeMu_);
    if (was_overflow) {
      if (withheld) {
        ++q.overflowWithheldAttempts;
      } else {
        ++q.overflowAttempts;
      }
      if (q.overflowFirstDeferred.IsZero()) q.overflowFirstDeferred = now;
      q.overflowLastErr = text;
      n = q.overflowAttempts + q.overflowWithheldAttempts;
      attempts = q.overflowAttempts;
      retry_in = deferredMaterializationBackoff(n);
      q.overflowNextAttempt = now.Add(retry_in);
      if (!withheld &&
          deferredMaterializationExhausted(q.overflowAttempts, q.overflowFirstDeferred, now)) {
        abandonedMaterialization rec;
        rec.attempts = q.overflowAttempts;
        rec.firstDeferred = q.overflowFirstDeferred;
        rec.abandonedAt = now;
        rec.lastErr = text;
        queued_for = now.Sub(q.overflowFirstDeferred);
        q.appendAbandoned(std::move(rec));
        q.clearOverflow();
        abandoned = true;
      }
      write = !withheld || abandoned;
    } else {
      auto it = q.entries.find(artifact_id);
      if (it == q.entries.end()) {
        gone = true;  // dropped, or finished by another path
      } else {
        deferredMaterializationEntry e = it->second;
        if (withheld) {
          ++e.withheldAttempts;
        } else {
          ++e.attempts;
        }
        if (e.firstDeferred.IsZero()) e.firstDeferred = now;
        e.lastErr = text;
        if (base::Is(err, errNothingChanged)) {
          // The skipped attempt changes nothing it observed.
        } else if (decline != nullptr) {
          e.declineReason = decline->Reason;
          e.withheldReason = SuppressionReason();
          if (!decline->dest.empty()) {
            e.destPath = decline->dest;
            e.declineObserved = true;
            e.destWitness = witnessSessionFile(decline->dest);
            e.destObserved = true;
          }
        } else {
          e.declineObserved = false;
          if (const auto* gate = base::As<materializationGateError>(err)) {
            e.withheldReason = gate->Reason;
          }
        }
        n = e.attempts + e.withheldAttempts;
        attempts = e.attempts;
        retry_in = deferredMaterializationBackoff(n);
        e.nextAttempt = now.Add(retry_in);
        if (deferredMaterializationEscalates(now, e)) {
          repeat = !e.lastEscalatedAt.IsZero() && e.escalatedReason == e.declineReason &&
                   e.escalatedGate == e.withheldReason;
          if (repeat || escalationsInWindow(deferredMaterialize_, now) < kEscalationsPerWindow) {
            e.escalationHeld = false;
            abandonedMaterialization rec{artifact_id,
                                         e.originAgent,
                                         e.attempts,
                                         e.firstDeferred,
                                         repeat ? e.lastEscalatedAt : now,
                                         text,
                                         e.includePrimary,
                                         e.mirrorsOnly,
                                         e.declineReason,
                                         e.withheldReason};
            queued_for = now.Sub(e.firstDeferred);
            q.appendAbandoned(std::move(rec));
            q.removeID(artifact_id);
            abandoned = true;
          } else {
            e.escalationHeld = true;
            e.nextAttempt = q.heldRetryDueLocked(now);
            held_in = e.nextAttempt.Sub(now);
            held = true;
          }
        }
        const bool changed = !e.quietSince.Equal(snapshot.quietSince) ||
                             e.lastHeadHash != snapshot.lastHeadHash ||
                             e.escalationHeld != snapshot.escalationHeld ||
                             e.declineReason != snapshot.declineReason ||
                             e.withheldReason != snapshot.withheldReason;
        if (!abandoned) it->second = std::move(e);
        write = !withheld || abandoned || changed;
      }
    }
    if (!gone && write) perr = PersistDeferredMaterializationLocked();
  }
  if (gone) return;
  // A diverged session is re-read so that canonical can absorb its turns; a re-read refused by
  // its rate limit is offered again, so the next attempt writes instead of skipping.
  if (decline != nullptr && decline->Reason == "diverged" && !decline->dest.empty() &&
      importer_.NudgeDivergedNativeImport(target, artifact_id, decline->dest)) {
    ReofferDivergedNativeNudge(target, artifact_id);
  }
  base::Logger* log = cfg_.Logger;
  if (perr && log != nullptr) {
    log->Warn("persist native materialization deferral", {{"agent", target}, {"err", perr}});
  }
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
  } else if (log != nullptr && (n <= 3 || n % 8 == 0)) {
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
  if (path.empty()) return;
  const std::string clean = base::filepath::Clean(path);
  std::lock_guard lock(deferredMaterializeMu_);
  for (auto& [target, q] : deferredMaterialize_) {
    for (auto& [id, e] : q->entries) {
      if (e.declineObserved && base::filepath::Clean(e.destPath) == clean) {
        e.declineObserved = false;
      }
    }
  }
}

bool DeferredQueue::DeferredOwedWork() {
  std::lock_guard lock(deferredMaterializeMu_);
  for (const auto& [target, q] : deferredMaterialize_) {
    if (q->overflow || !q->entries.empty() || !q->abandoned.empty()) return true;
  }
  return false;
}

std::vector<DeferredQueueInspector::Abandoned> DeferredQueue::DeferredAbandonedWrites() {
  std::vector<DeferredQueueInspector::Abandoned> out;
  std::lock_guard lock(deferredMaterializeMu_);
  for (const auto& [target, q] : deferredMaterialize_) {
    for (const auto& a : q->abandoned) {
      out.push_back({target, a.artifactID, a.originAgent, a.includePrimary, a.mirrorsOnly,
                     a.abandonedAt, q->entries.contains(a.artifactID)});
    }
  }
  return out;
}

void DeferredQueue::ReofferDeferredDecline(const std::string& agent,
                                           const std::string& artifact_id) {
  std::lock_guard lock(deferredMaterializeMu_);
  auto it = deferredMaterialize_.find(agent);
  if (it == deferredMaterialize_.end()) return;
  if (auto e = it->second->entries.find(artifact_id); e != it->second->entries.end()) {
    e->second.declineObserved = false;
  }
}

void DeferredQueue::ResumeDeferredMaterializationAfterUnblock(const std::string& agent) {
  if (agent.empty()) return;
  {
    std::lock_guard lock(deferredMaterializeMu_);
    auto it = deferredMaterialize_.find(agent);
    if (it == deferredMaterialize_.end()) return;
    auto& q = *it->second;
    q.resumed = true;
    q.overflowNextAttempt = base::Time();
    q.overflowWithheldAttempts = 0;
    for (auto& [id, e] : q.entries) {
      if (e.escalationHeld) continue;  // held entries keep their slot
      e.nextAttempt = base::Time();
      e.withheldAttempts = 0;
    }
  }
  ScheduleDeferredMaterializationDrain(agent);
}

}  // namespace torvelin::syncd
