/*
 * Opens the outbox and its two companion stores, starts the background tasks and moves kept events
 * from disk back into the pump's queues. Data runs from the outbox through the resume order and
 * the dirty-scope check into the resume queue, then through the pump's coalescing into batches for
 * publication. The client pointer is asked by dynamic_cast for each optional ability, and each
 * missing one has its own default. Settings that may change while tasks run are copied out under
 * their mutex and used after it is released. The held-event maps are filled before the tasks start
 * and decide which fresh events must wait behind entries of an earlier run.
 */
#include "internal/remote/outbound/publisher.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/remote/outbound/publisher_queues.h"

namespace torvelin::remote::outbound {

namespace proto = plugin::proto;

base::Error PublisherDrain::ParkRetainedForCheckpoint(std::string_view reason,
                                                      const proto::RemoteEvent& event) {
  (void)reason;
  (void)event;
  // An error instead of a quiet success, so that the caller cannot take the event as kept for a
  // checkpoint.
  return base::NewError("remote publisher: checkpoint drain unavailable");
}

// ---- shared rules ----

bool RemoteEventOversize(const proto::RemoteEvent& event) {
  // The text members count too: a body of exactly 4,194,304 bytes with any non-empty ID is already
  // oversize, while a total of exactly 4,194,304 passes.
  return RemoteEventApproxBytes(event) > kRemoteTransportCeiling;
}

std::string RemoteEventScope(const proto::RemoteEvent& event) {
  return event.NamespaceID.empty() ? std::string(kAccountScope) : event.NamespaceID;
}

std::string SealedBodyDigest(std::string_view bytes) { return base::Sha256Hex(bytes); }

// Copies member by member, so a member added to both structs reaches the outbox and the relay only
// once it is also copied here.
proto::RemoteEvent ToRemoteEvent(const remote::bridge::OutboundEvent& e) {
  proto::RemoteEvent r;
  r.ProjectID = e.ProjectID;
  r.ProjectAuthorizationGeneration = e.ProjectAuthorizationGeneration;
  r.AccessGeneration = e.AccessGeneration;
  r.AccessSetHash = e.AccessSetHash;
  r.SecurityBarrierID = e.SecurityBarrierID;
  r.SecurityGeneration = e.SecurityGeneration;
  r.KeyMode = e.KeyMode;
  r.KeyVersion = e.KeyVersion;
  r.CheckpointCoverage = e.CheckpointCoverage;
  r.CheckpointGeneration = e.CheckpointGeneration;
  r.NamespaceID = e.NamespaceID;
  r.BranchID = e.BranchID;
  r.ArtifactID = e.ArtifactID;
  r.EventID = e.EventID;
  r.ParentHash = e.ParentHash;
  r.CheckpointAlignmentHash = e.CheckpointAlignmentHash;
  r.EventHash = e.EventHash;
  r.Kind = e.Kind;
  r.EventType = e.Type;
  r.TS = e.Timestamp;
  r.Bytes.Bytes = e.Bytes;
  r.Seq = e.Sequence;
  r.Origin = e.Origin;
  r.SourceAgent = e.SourceAgent;
  r.Lane = e.Lane;
  r.Clear = e.Clear;
  // Computed from the bytes at hand, not taken from the engine. An empty body still gets a
  // 64-digit digest, that of zero bytes, so the member is not left empty.
  r.BodyDigest = SealedBodyDigest(e.Bytes);
  return r;
}

// Both bounds are inclusive: 262,144 bytes give 0, 262,145 give 1, 4,194,304 still give 1 and
// 4,194,305 give 2.
int RetainedResumeTier(const proto::RemoteEvent& event) {
  const int64_t n = RemoteEventApproxBytes(event);
  if (n <= kRetainedResumeSmall) return 0;
  if (n <= kRemoteTransportCeiling) return 1;
  return 2;
}

// Lets small retained events go ahead of big ones without moving a live event. With live L1,
// retained R2 of 3 MiB, live L3 and retained R4 of 1 KiB, places are 1 and 3, the sorted retained
// list is R4, R2, and the result is L1, R4, L3, R2.
std::vector<OutboxEntry> OrderResumeEntries(const std::vector<OutboxEntry>& entries) {
  std::vector<OutboxEntry> out = entries;
  if (out.size() < 2) return out;
  std::vector<size_t> places;
  std::vector<OutboxEntry> retained;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].Event.Lane == remote::bridge::kLaneRetained) {
      places.push_back(i);
      retained.push_back(out[i]);
    }
  }
  std::stable_sort(
      retained.begin(), retained.end(), [](const OutboxEntry& a, const OutboxEntry& b) {
        // The tier rises with the size, so smaller events come first and the sequence settles
        // equal sizes in favour of the older entry.
        const auto key = [](const OutboxEntry& e) {
          return std::tuple(RetainedResumeTier(e.Event), RemoteEventApproxBytes(e.Event), e.Seq);
        };
        return key(a) < key(b);
      });
  // Both vectors were filled in the same step, so they have equal length, and the places ascend:
  // the first sorted entry lands in the earliest retained place.
  for (size_t i = 0; i < places.size(); ++i) out[places[i]] = std::move(retained[i]);
  return out;
}

bool LowercaseDigest(std::string_view s) { return base::IsLowerHexDigest(s); }

// ---- construction and tasks ----

RemotePublishAdapter::RemotePublishAdapter(const base::Context& ctx,
                                           RemotePublishAdapterOptions opts)
    : client_(opts.Client),
      log_(opts.Logger),
      clock_(opts.Clock != nullptr ? opts.Clock : &base::RealClock()),
      queues_(std::make_unique<Queues>(kPublishQueueCapacity)) {
  // A child context lets Close end the tasks without cancelling the caller's context, while the
  // end of the caller's context still ends them.
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  if (!opts.OutboxRoot.empty()) {
    // Set before Init and kept when Init fails, so a null outbox_ that was asked for stays
    // distinguishable from one that was not configured.
    durable_required_ = true;
    auto box = std::make_unique<Outbox>();
    box->Root = opts.OutboxRoot;
    box->Logger = log_;
    box->Clock = clock_;
    // A failure at this point does not stop construction: outbox_ stays null, and neither the
    // watermark nor the obligation store is opened.
    if (base::Error err = box->Init()) {
      Err("remote outbox init failed; durable retention disabled", {{"err", err}});
    } else {
      outbox_ = std::move(box);
      auto wm = std::make_unique<DurablePublishWatermarkStore>();
      // The watermarks lie beside the outbox and the obligations inside it: for the root /d/outbox
      // these are /d/publish-watermarks and /d/outbox/checkpoint-obligations.
      wm->Root = base::filepath::Join(
          {base::filepath::Dir(opts.OutboxRoot), std::string(kPublishWatermarkDirName)});
      wm->Now = clock_;
      if (base::Error err = wm->Init()) {
        Err("remote publish watermark init failed; delta publication will remain retryable",
            {{"err", err}});
      } else {
        // Members are assigned after a successful Init, so a non-null store is an opened one. Each
        // of the two stores may be missing without the other.
        watermarks_ = std::move(wm);
      }
      auto ob = std::make_unique<RemoteCheckpointObligationStore>();
      ob->Root = base::filepath::Join({opts.OutboxRoot, std::string(kCheckpointObligationDirName)});
      ob->Now = clock_;
      if (base::Error err = ob->Init()) {
        Err("remote checkpoint obligation store init failed; canonical recovery will remain "
            "paused",
            {{"err", err}});
      } else {
        obligations_ = std::move(ob);
      }
      // Must run before the constructor returns and before any task starts: the listing then holds
      // just the entries of earlier runs. Later, fresh events would be taken for carried-over
      // ones.
      HoldCarriedOver();
    }
  }
  if (!opts.StartTasks) return;
  if (outbox_) (void)tasks_.Spawn([this] { outbox_->SweepDeadLetters(); });
  (void)tasks_.Spawn([this] { Pump(ctx_); });
  // Without an outbox there is nothing to resume or observe, so the pump runs alone, and a drain
  // that has been set gets no periodic pass.
  if (outbox_) {
    (void)tasks_.Spawn([this] { Resume(ctx_); });
    (void)tasks_.Spawn([this] { PeriodicDrain(ctx_); });
    (void)tasks_.Spawn([this] { ObserveOldestOutbox(ctx_); });
  }
}

RemotePublishAdapter::~RemotePublishAdapter() { Close(); }

void RemotePublishAdapter::Close() {
  // The cancel comes before the wait because the loops end through the context. Calling this from
  // one of the publisher's own tasks would make that task wait for itself.
  close_once_.Do([this] {
    cancel_();
    tasks_.Close();
    tasks_.Wait();
  });
}

void RemotePublishAdapter::Pump(const base::Context& ctx) {
  while (!ctx.Done()) {
    std::optional<Next> next = NextEventWithSource(ctx);
    // No event means the pump is to end, not that the queues are empty for the moment.
    if (!next) return;
    std::vector<proto::RemoteEvent> batch = CoalesceFrom(ctx, std::move(next->Event), next->Source);
    Publish(ctx, std::move(batch), next->Source);
  }
}

void RemotePublishAdapter::PeriodicDrain(const base::Context& ctx) {
  base::Ticker ticker(*clock_, kDrainInterval);
  // A wake and a tick both end the wait; the ticker and the wake channel are watched by two
  // waiters that feed one signal.
  Queues::Signal signal;
  // Declared after the ticker and the signal, which its tasks use by reference.
  base::TaskGroup waiters;
  (void)waiters.Spawn([&] {
    while (ticker.Wait(ctx)) signal.Raise();
  });
  (void)waiters.Spawn([&] {
    while (recovery_wake_.Recv(ctx)) signal.Raise();
  });
  while (signal.Wait(ctx)) DrainPass(ctx);
  ticker.Stop();
  // Both waiters refer to locals of this function, so they must have ended before it returns.
  waiters.Close();
  waiters.Wait();
}

void RemotePublishAdapter::DrainPass(const base::Context& ctx) {
  if (PublisherDrain* drain = Drain()) drain->DrainOnce(ctx);
  // Entries stay in the outbox until they are settled, so resuming while events still wait in the
  // queues would offer the same entries again on each pass.
  if (outbox_ && RemoteConnected() && QueuesIdle()) Resume(ctx);
}

void RemotePublishAdapter::ObserveOldestOutbox(const base::Context& ctx) {
  base::Ticker ticker(*clock_, kOutboxObserveInterval);
  while (auto t = ticker.Wait(ctx)) ObserveOldestOutboxOnce(*t);
  ticker.Stop();
}

void RemotePublishAdapter::ObserveOldestOutboxOnce(base::Time t) {
  auto* observer = dynamic_cast<RemoteSyncObservationClient*>(client_);
  if (observer == nullptr || !outbox_ || t.IsZero()) return;
  auto age = outbox_->OldestPendingAge(t);
  // A failed reading sends no sample, since a zero would look like an empty outbox.
  if (!age) {
    Warn("remote outbox age observation unavailable", {{"err", age.error()}});
    return;
  }
  // An empty outbox is reported as 0 seconds, so the metric falls back once everything is settled.
  const double seconds = age->Found ? std::chrono::duration<double>(age->Age).count() : 0.0;
  const base::Time utc = t.UTC();
  // Cuts the time to its minute: second 125 becomes 125 - 5 = 120. Two observations within one
  // minute thus carry the same sample name.
  const base::Time minute = base::Time::Unix(utc.UnixSeconds() - utc.UnixSeconds() % 60, 0);
  (void)observer->ObserveSyncV1Async("OldestOutboxAgeSeconds", seconds, "Seconds",
                                     "oldest-outbox:" + base::FormatRFC3339(minute));
}

// ---- resume ----

void RemotePublishAdapter::Resume(const base::Context& ctx) {
  // Nothing is lost by returning while disconnected: the entries stay on disk and a later drain
  // pass tries again.
  if (!outbox_ || !RemoteConnected()) return;
  auto listed = outbox_->List();
  if (!listed) {
    Err("remote outbox resume: list failed", {{"err", listed.error()}});
    return;
  }
  if (listed->empty()) return;
  Info("remote outbox resume: re-enqueuing pending events",
       {{"count", static_cast<int64_t>(listed->size())}});
  const std::vector<OutboxEntry> ordered = OrderResumeEntries(*listed);
  const bool durable = DurableDeltaMode();
  RemoteMutationCoordinator* rescan = outbox_->RescanCoordinator();
  for (const OutboxEntry& entry : ordered) {
    if (ctx.Done()) return;
    // Dirty scopes matter just in durable mode; otherwise the entries go out as they are listed.
    if (durable && rescan != nullptr) {
      auto dirty = rescan->IsDirty(entry.Event.NamespaceID);
      if (!dirty) {
        Warn("remote outbox resume: scope recovery state unavailable",
             {{"event_id", entry.Event.EventID}, {"err", dirty.error()}});
        // With the scope's state unknown, the entry is left on disk for a later pass; the
        // remaining entries are still tried.
        continue;
      }
      if (*dirty) continue;  // canonical recovery re-creates the scope's events
    }
    // A full queue ends the pass instead of skipping the entry, so later entries do not overtake
    // it. The rest wait on disk until a drain pass finds the queues idle.
    if (!queues_->TryOffer(PublishQueueSource::kResume, entry.Event)) return;
  }
}

bool RemotePublishAdapter::QueuesIdle() { return queues_->Idle(); }

void RemotePublishAdapter::HoldCarriedOver() {
  // Requires an open outbox. When the listing fails nothing is held, and fresh events go out
  // without waiting for earlier entries.
  auto listed = outbox_->List();
  if (!listed) {
    Err("remote outbox resume: list failed", {{"err", listed.error()}});
    return;
  }
  base::MutexLock l(held_mu_);
  for (const OutboxEntry& entry : *listed) {
    const proto::RemoteEvent& e = entry.Event;
    // The count rises only when the ID is new, which keeps held_artifacts_ equal to the number of
    // held_events_ entries of that artifact.
    if (held_events_.emplace(e.EventID, e.ArtifactID).second) ++held_artifacts_[e.ArtifactID];
  }
}

// Both lanes: the retained copy of a new head names its parent as the live delta does, and on the
// relay's ordered stream it must not come first either.
bool RemotePublishAdapter::HoldBehindCarriedOver(const proto::RemoteEvent& event) {
  // Works in three steps: copy the IDs under the lock, look at the outbox without it, then decide
  // under it again. ReleaseHeld takes held_mu_ itself, so calling it inside the first block would
  // deadlock.
  std::vector<std::string> held;
  {
    base::MutexLock l(held_mu_);
    if (!held_artifacts_.contains(event.ArtifactID)) return false;
    for (const auto& [id, artifact] : held_events_) {
      // The event's own ID is left out, as its own pending entry is no reason to keep it waiting.
      if (artifact == event.ArtifactID && id != event.EventID) held.push_back(id);
    }
  }
  // An entry also leaves the outbox by other roads than its settled publication (a project's
  // purge, a checkpoint's finalisation, the canonical recovery of its scope, a newer retained
  // entry of its slot): one no longer pending holds nothing back.
  for (const std::string& id : held) {
    if (!outbox_->HoldsPending(id)) ReleaseHeld(id);
  }
  base::MutexLock l(held_mu_);
  // Looked up again because the releases above, or another thread, may have removed the last held
  // event of the artifact.
  if (!held_artifacts_.contains(event.ArtifactID)) return false;
  // The fresh event joins the held set, so its successors wait too. If e1 is held and e2 arrives,
  // the count becomes 2; after e1 is released it is 1 and e3 still waits. Once all are released,
  // the next event may go live.
  if (held_events_.emplace(event.EventID, event.ArtifactID).second) {
    ++held_artifacts_[event.ArtifactID];
  }
  return true;
}

// An ID that is not held is ignored, so repeated releases do no harm to the count.
void RemotePublishAdapter::ReleaseHeld(const std::string& event_id) {
  base::MutexLock l(held_mu_);
  auto it = held_events_.find(event_id);
  if (it == held_events_.end()) return;
  auto count = held_artifacts_.find(it->second);
  // The key goes at zero because holding is tested by the key's presence, not by the count.
  if (count != held_artifacts_.end() && --count->second == 0) held_artifacts_.erase(count);
  held_events_.erase(it);
}

bool RemotePublishAdapter::EnqueueRecovered(const proto::RemoteEvent& event) {
  // The event is not removed from the outbox here, so a refused offer leaves its entry for a later
  // pass.
  return queues_->TryOffer(PublishQueueSource::kResume, event);
}

bool RemotePublishAdapter::OfferLive(const proto::RemoteEvent& event) {
  return queues_->TryOffer(PublishQueueSource::kLive, event);
}

// ---- state read by every Part ----

bool RemotePublishAdapter::RemoteConnected() {
  auto* c = dynamic_cast<RemotePublishConnState*>(client_);
  // A client that cannot tell its state counts as connected; otherwise resume would not run for it
  // at all.
  return c == nullptr || c->ConnState() == "connected";
}

bool RemotePublishAdapter::DurableDeltaMode() {
  auto* p = dynamic_cast<RemotePublishDurableReceiptPolicy*>(client_);
  // The default is the opposite of the connection test: a client without this policy requires no
  // durable receipts.
  return p != nullptr && p->DurableReceiptRequired();
}

int64_t RemotePublishAdapter::TransportSize(const proto::RemoteEvent& event) {
  return RemoteEventApproxBytes(event);
}

bool RemotePublishAdapter::IsProjectAuthorized(const proto::RemoteEvent& event) {
  // An event outside any project needs no authorisation.
  if (event.ProjectID.empty()) return true;
  std::function<bool(const std::string&, uint64_t)> fn;
  {
    base::MutexLock l(authorizer_mu_);
    fn = project_authorized_;
  }
  // Without an authoriser, an event of a project is refused. The call runs on a copy outside the
  // lock, so the callback may itself change the publisher's settings.
  return fn && fn(event.ProjectID, event.ProjectAuthorizationGeneration);
}

// The channel holds one wake, so a failed send means one is already waiting; several wakes in a
// row merge into one.
void RemotePublishAdapter::WakeOutboundRecovery() { (void)recovery_wake_.TrySend(true); }

RemoteOutboundRecoverySource* RemotePublishAdapter::RecoverySource() {
  base::MutexLock l(recovery_mu_);
  // The lock covers the pointer, not the object: the source must stay alive while any task may
  // still be using it.
  return recovery_source_;
}

base::Result<std::unique_ptr<securityepoch::SecurityPublishLease>>
RemotePublishAdapter::AcquirePublishLease(const base::Context& ctx, std::string_view scope,
                                          const securityepoch::SecurityEpoch& want) {
  SecurityPublishCoordinator* coordinator = nullptr;
  {
    base::MutexLock l(authorizer_mu_);
    coordinator = epoch_coordinator_;
  }
  if (coordinator == nullptr) {
    return std::unexpected(base::NewError("remote publisher: security coordinator unavailable"));
  }
  // Called after the lock is released, so a slow lease does not hold up the setters or the
  // authorisation check.
  return coordinator->AcquirePublish(ctx, scope, want);
}

void RemotePublishAdapter::NotifyEvent(const std::string& kind, const base::JsonValue& fields) {
  std::function<void(const std::string&, const base::JsonValue&)> fn;
  {
    base::MutexLock l(notify_mu_);
    fn = notify_;
  }
  // Runs outside notify_mu_, so a notifier may announce a further event without deadlock.
  if (fn) fn(kind, fields);
}

PublisherDrain* RemotePublishAdapter::Drain() {
  base::MutexLock l(recovery_mu_);
  return drain_;
}

// ---- setters ----

void RemotePublishAdapter::SetSecurityEpochCoordinator(SecurityPublishCoordinator* c) {
  base::MutexLock l(authorizer_mu_);
  epoch_coordinator_ = c;
}

void RemotePublishAdapter::SetGenerationActivationGate(RemoteGenerationActivationGate* g) {
  base::MutexLock l(authorizer_mu_);
  activation_gate_ = g;
}

void RemotePublishAdapter::SetProjectAuthorizer(
    std::function<bool(const std::string&, uint64_t)> fn) {
  base::MutexLock l(authorizer_mu_);
  project_authorized_ = std::move(fn);
}

void RemotePublishAdapter::SetEventNotifier(
    std::function<void(const std::string&, const base::JsonValue&)> fn) {
  base::MutexLock l(notify_mu_);
  notify_ = std::move(fn);
}

void RemotePublishAdapter::SetRecoverySource(RemoteOutboundRecoverySource* source) {
  {
    base::MutexLock l(recovery_mu_);
    recovery_source_ = source;
  }
  // Woken after the store, so the pass this starts finds the new source.
  WakeOutboundRecovery();
}

void RemotePublishAdapter::SetDrain(PublisherDrain* drain) {
  base::MutexLock l(recovery_mu_);
  // Sends no wake: a new drain gets its first pass at the next tick or wake. Null returns the
  // publisher to refusing checkpoint requests.
  drain_ = drain;
}

// ---- forwards ----

bool RemotePublishAdapter::SupportsLargeRetainedCheckpoint(
    const remote::bridge::OutboundEvent& event) {
  auto* staged = dynamic_cast<RemotePublishStagedCheckpointPolicy*>(client_);
  // The conversion copies and hashes the whole body, so it is skipped when the client lacks the
  // policy.
  return staged != nullptr && staged->SupportsLargeRetainedCheckpoint(ToRemoteEvent(event));
}

OutboxEvidence RemotePublishAdapter::OutboxEvidenceStatus(base::Time now) {
  OutboxEvidence out;
  // Zero counts mean an empty outbox only when Available is true; a missing outbox, a zero time
  // and a failed snapshot all leave it false.
  if (!outbox_ || now.IsZero()) return out;
  auto snap = outbox_->PendingSnapshot(now);
  if (!snap) return out;
  out.Available = true;
  out.Pending = snap->Count;
  out.OldestPendingPresent = snap->Found;
  out.DeadLetters = snap->DeadLetters;
  // A negative age, as after a clock set back, stays 0 instead of wrapping in the unsigned member.
  // Fractions are dropped: 1.9 s gives 1.
  if (snap->Found && snap->Age > base::Duration::zero()) {
    out.OldestPendingAgeSeconds =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(snap->Age).count());
  }
  return out;
}

base::Result<int> RemotePublishAdapter::PurgeProject(std::string_view project_id) {
  // With no outbox there are no kept events, so the purge succeeds with a count of 0.
  if (!outbox_) return 0;
  return outbox_->PurgeProject(project_id);
}

base::Result<int> RemotePublishAdapter::PurgeSecurityScope(
    std::string_view scope, const securityepoch::SecurityEpoch& target) {
  // Unlike the project purge, a missing outbox is an error here, so the caller cannot mistake it
  // for a completed purge of nothing.
  if (!outbox_) {
    return std::unexpected(base::NewError("remote publisher: durable outbox unavailable"));
  }
  return outbox_->PurgeSecurityScope(scope, target);
}

base::Error RemotePublishAdapter::RequireSecurityCutover(
    std::string_view scope, const securityepoch::SecurityEpoch& target) {
  RemoteMutationCoordinator* rescan = RescanCoordinator();
  // The coordinator belongs to the outbox, so this is also the answer when the outbox could not be
  // opened.
  if (rescan == nullptr) return base::NewError("remote publisher: rescan coordinator unavailable");
  return rescan->RequireSecurityCutover(scope, target);
}

base::Error RemotePublishAdapter::HandleCheckpointNeededV1(
    const proto::RemoteCheckpointNeededV1Notification& n) {
  // Read once, so the null test and the call below use the same drain even if SetDrain runs in
  // between.
  PublisherDrain* drain = Drain();
  // The caller logs the refusal with the request's ID.
  if (drain == nullptr) return base::NewError("remote publisher: checkpoint requests unavailable");
  return drain->HandleCheckpointNeededV1(n);
}

// ---- logging ----

void RemotePublishAdapter::Info(std::string_view msg, std::initializer_list<base::LogAttr> attrs) {
  if (log_ != nullptr && log_->Enabled(base::LogLevel::kInfo)) {
    // The span points into the caller's initializer list, which lives no longer than the call.
    log_->Log(base::LogLevel::kInfo, msg,
              std::span<const base::LogAttr>(attrs.begin(), attrs.size()));
  }
}
void RemotePublishAdapter::Warn(std::string_view msg, std::initializer_list<base::LogAttr> attrs) {
  if (log_ != nullptr && log_->Enabled(base::LogLevel::kWarn)) {
    log_->Log(base::LogLevel::kWarn, msg,
              std::span<const base::LogAttr>(attrs.begin(), attrs.size()));
  }
}
void RemotePublishAdapter::Err(std::string_view msg, std::initializer_list<base::LogAttr> attrs) {
  if (log_ != nullptr && log_->Enabled(base::LogLevel::kError)) {
    log_->Log(base::LogLevel::kError, msg,
              std::span<const base::LogAttr>(attrs.begin(), attrs.size()));
  }
}

}  // namespace torvelin::remote::outbound
