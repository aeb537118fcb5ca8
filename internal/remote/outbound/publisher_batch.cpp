// Admission of sealed events into the publisher, the oversize rules, and the pump's choice of the
// next event, its batches and its retries.

#include <utility>

#include "internal/remote/outbound/publisher.h"
#include "internal/remote/outbound/publisher_queues.h"

namespace torvelin::remote::outbound {

namespace proto = plugin::proto;

namespace {

// Guards the function behind StepHook(), which hands out a bare reference: hold this lock while
// reading or assigning it.
base::Mutex hook_mu;
std::function<void(std::string_view)>& StepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

bool IsRetained(const proto::RemoteEvent& e) { return e.Lane == remote::bridge::kLaneRetained; }

// The remote runner's staged-checkpoint candidate test.
bool StagedCandidate(const proto::RemoteEvent& e) {
  // An event qualifies in either of two forms: still carrying its bytes, judged by their count, or
  // already staged, judged by its descriptor. Both size bounds are inclusive, and a clear
  // qualifies in neither form.
  if (e.Lane != remote::bridge::kLaneRetained || e.Clear) return false;
  if (!e.DaemonStagedPayloadV1) {
    const uint64_t n = e.Bytes.Bytes.size();
    return n >= kStagedPayloadMinBytes && n <= kStagedPayloadMaxBytes;
  }
  // A staged event must carry no inline bytes, and the digest in its descriptor must equal the
  // event's own. If any test fails, PublishOutbound skips its staging block and goes on with the
  // event as an ordinary one.
  const auto& p = *e.DaemonStagedPayloadV1;
  return e.Bytes.Bytes.empty() && ValidRemoteTransferToken(p.FileID) &&
         p.SealedBytes >= kStagedPayloadMinBytes && p.SealedBytes <= kStagedPayloadMaxBytes &&
         ValidRemoteTransferToken(p.BodyDigest) && p.BodyDigest == e.BodyDigest;
}

}  // namespace

namespace testing {
void SetPublisherStepHook(std::function<void(std::string_view step)> hook) {
  base::MutexLock l(hook_mu);
  StepHook() = std::move(hook);
}
}  // namespace testing

// Copies the hook under the lock and calls the copy after releasing it, so a hook that installs
// another one does not wait on a lock its own caller holds.
void PublisherStep(std::string_view step) {
  std::function<void(std::string_view)> hook;
  {
    base::MutexLock l(hook_mu);
    hook = StepHook();
  }
  if (hook) hook(step);
}

// ---- admission ----

void RemotePublishAdapter::PublishOutbound(const remote::bridge::OutboundEvent& outbound) {
  proto::RemoteEvent event = ToRemoteEvent(outbound);
  // With durability required, an event that cannot be recorded is not published at all, so this
  // test comes before any other work.
  if (durable_required_ && !outbox_) {
    Err("remote publication paused: durable outbox unavailable",
        {{"event_id", event.EventID}, {"artifact_id", event.ArtifactID}});
    return;
  }
  // Checked ahead of staging and the append, so an event of a revoked project reaches neither the
  // outbox nor a queue.
  if (!IsProjectAuthorized(event)) {
    Warn("remote publish rejected for revoked project",
         {{"project_id", event.ProjectID}, {"event_id", event.EventID}});
    return;
  }
  if (StagedCandidate(event)) {
    // Staging is an optional ability of the client. Without it, a candidate that still has its
    // bytes goes on inline.
    auto* staged = dynamic_cast<RemotePublishStagedCheckpointPolicy*>(client_);
    if (staged != nullptr && staged->SupportsLargeRetainedCheckpoint(event)) {
      // Not tied to the serve context: a staging already begun finishes or times out.
      auto [sctx, cancel] = base::WithTimeout(base::Background(), *clock_, kStagedPrepareTimeout);
      auto prepared = staged->PrepareLargeRetainedCheckpoint(sctx, event);
      cancel();
      if (!prepared) {
        Warn("remote staged checkpoint persist failed; retained recovery remains pending",
             {{"event_id", event.EventID},
              {"artifact_id", event.ArtifactID},
              {"err", prepared.error()}});
        NotifyOversized(event);
        return;
      }
      // From here on the prepared form stands in for the original: it is what gets appended,
      // size-checked and queued.
      event = std::move(*prepared);
    } else if (event.DaemonStagedPayloadV1) {
      // An event that arrives already staged has no inline bytes to fall back on, so a client that
      // cannot take it ends the publication here.
      NotifyOversized(event);
      return;
    }
  }
  if (outbox_) {
    // Holds event by reference, so it sees the staged form when staging took place. The oversize
    // notice goes out here because a failed append returns before DeadletterIfOversize is reached.
    auto failed = [&](const base::Error& err) {
      if (event.DaemonStagedPayloadV1) (void)outbox_->ReconcileStagedPayloads();
      Err("remote outbox append failed; will recover via fetch/resume",
          {{"event_id", event.EventID}, {"artifact_id", event.ArtifactID}, {"err", err}});
      if (RemoteEventOversize(event)) NotifyOversized(event);
    };
    if (DurableDeltaMode()) {
      PublishAppend appended = outbox_->AppendForPublish(event);
      if (appended.Err) {
        failed(appended.Err);
        WakeOutboundRecovery();
        return;
      }
      // Held is not a failure: the append went through, but the event must not be offered now, so
      // recovery is woken and the queue is left alone.
      if (appended.Held) {
        Info("remote publish held behind canonical range recovery",
             {{"event_id", event.EventID}, {"artifact_id", event.ArtifactID}});
        WakeOutboundRecovery();
        return;
      }
      // What is queued has to be the event the outbox handed back, not the one passed in.
      event = std::move(appended.Event);
    } else if (base::Error err = outbox_->Append(event)) {
      failed(err);
      return;
    }
    // Marks the point where the event is in the outbox but in no queue. The append must stay ahead
    // of the offer, since a process that dies here leaves an entry for the next start to resume.
    PublisherStep("publish-appended");
  }
  if (DeadletterIfOversize("outbound", event)) return;
  // Offering this event now would let it overtake earlier events of its artifact that still wait
  // in the outbox.
  if (outbox_ && HoldBehindCarriedOver(event)) {
    Info("remote publish waits behind pending outbox events of its artifact",
         {{"event_id", event.EventID}, {"artifact_id", event.ArtifactID}});
    WakeOutboundRecovery();
    return;
  }
  if (!OfferLive(event)) {
    Info("remote publish queue full; event persisted to outbox (will drain)",
         {{"event_id", event.EventID}, {"artifact_id", event.ArtifactID}});
  }
}

// True means the event is finished with and must not be queued or sent, even when parking or
// persisting it failed. In durable delta mode live-lane events are parked for a checkpoint;
// retained ones, and both lanes outside that mode, are dead-lettered.
bool RemotePublishAdapter::DeadletterIfOversize(std::string_view label,
                                                const proto::RemoteEvent& event) {
  if (!RemoteEventOversize(event)) return false;
  const int64_t bytes = RemoteEventApproxBytes(event);
  if (DurableDeltaMode() && event.Lane == remote::bridge::kLaneLive) {
    if (outbox_) {
      if (base::Error err = ParkLive("live-event-exceeds-transport-ceiling", event)) {
        Warn("remote oversized live event could not reserve checkpoint recovery",
             {{"event_id", event.EventID},
              {"artifact_id", event.ArtifactID},
              {"bytes", bytes},
              {"limit", kRemoteTransportCeiling},
              {"err", err}});
      }
    }
    ForgetRetry(event.EventID);
    Warn("remote oversized live event parked for checkpoint recovery",
         {{"event_id", event.EventID},
          {"artifact_id", event.ArtifactID},
          {"bytes", bytes},
          {"limit", kRemoteTransportCeiling},
          {"source", label}});
  } else {
    if (outbox_) {
      // OutboxDeadletter is given only the ID, so the event itself is appended first; if that
      // fails there is nothing to mark, and only the notice remains.
      if (base::Error err = outbox_->Append(event)) {
        Warn("remote publish oversized event could not be persisted before dead-letter",
             {{"event_id", event.EventID},
              {"artifact_id", event.ArtifactID},
              {"bytes", bytes},
              {"limit", kRemoteTransportCeiling},
              {"err", err}});
        NotifyOversized(event);
        return true;
      }
      OutboxDeadletter(event.EventID);
    }
    ForgetRetry(event.EventID);
    Warn("remote publish oversized event dead-lettered; live sync will use later smaller events",
         {{"event_id", event.EventID},
          {"artifact_id", event.ArtifactID},
          {"bytes", bytes},
          {"limit", kRemoteTransportCeiling},
          {"source", label}});
  }
  NotifyOversized(event);
  return true;
}

std::vector<proto::RemoteEvent> RemotePublishAdapter::FilterOversize(
    std::vector<proto::RemoteEvent> events, std::string_view label) {
  std::vector<proto::RemoteEvent> out;
  for (proto::RemoteEvent& e : events) {
    // An event is moved out only after the check has let it through, and survivors keep their
    // order.
    if (!DeadletterIfOversize(label, e)) out.push_back(std::move(e));
  }
  return out;
}

void RemotePublishAdapter::NotifyOversized(const proto::RemoteEvent& event) {
  // Filled under notify_mu_ but called after its release, so the callback can cause another notice
  // without blocking on this lock.
  std::function<void(const std::string&, const base::JsonValue&)> fn;
  {
    base::MutexLock l(notify_mu_);
    if (!notify_) return;
    const base::Time now = clock_->Now();
    auto it = last_oversized_notify_.find(event.ArtifactID);
    // One notice per artifact and interval; one that comes exactly an interval after the last is
    // let through. The time is stored before the call, so two threads reporting the same artifact
    // together produce a single notice.
    if (it != last_oversized_notify_.end() && now.Sub(it->second) < kOversizeNotifyInterval) {
      return;
    }
    last_oversized_notify_[event.ArtifactID] = now;
    fn = notify_;
  }
  base::JsonValue body = base::JsonValue::Object({
      {"artifact_id", base::JsonValue::String(event.ArtifactID)},
      {"event_id", base::JsonValue::String(event.EventID)},
      {"bytes", base::JsonValue::Int(RemoteEventApproxBytes(event))},
      {"limit", base::JsonValue::Int(kRemoteTransportCeiling)},
      {"retained_too_large", base::JsonValue::Bool(IsRetained(event))},
  });
  fn(std::string(kOutboundOversizedKind), body);
}

base::Error RemotePublishAdapter::ParkLive(std::string_view reason,
                                           const proto::RemoteEvent& event) {
  PublisherDrain* drain = Drain();
  if (drain == nullptr) return base::NewError("remote publisher: checkpoint drain unavailable");
  base::Error err = drain->ParkLiveForCheckpoint(reason, event);
  if (!err) ReleaseHeld(event.EventID);  // the checkpoint that replaces it comes in its place
  return err;
}

// Works as ParkLive does for the other lane: the hold is released only once parking has succeeded,
// so a failure leaves it in place.
base::Error RemotePublishAdapter::ParkRetained(std::string_view reason,
                                               const proto::RemoteEvent& event) {
  PublisherDrain* drain = Drain();
  if (drain == nullptr) return base::NewError("remote publisher: checkpoint drain unavailable");
  base::Error err = drain->ParkRetainedForCheckpoint(reason, event);
  if (!err) ReleaseHeld(event.EventID);
  return err;
}

// ---- retry counts ----

void RemotePublishAdapter::ForgetRetry(const std::string& event_id) {
  base::MutexLock l(retries_mu_);
  // Without a count the ID starts from zero again, with its full retry budget.
  retries_.erase(event_id);
}

int RemotePublishAdapter::RetryCount(const std::string& event_id) {
  base::MutexLock l(retries_mu_);
  // Looks up with find, because operator[] would add a zero entry for each ID merely asked about.
  auto it = retries_.find(event_id);
  return it == retries_.end() ? 0 : it->second;
}

// ---- the pump ----

bool RemotePublishAdapter::BlockedByPendingRetry(const proto::RemoteEvent& event) const {
  // Keeps live-lane events of one artifact in order. While e1 of artifact A waits for its retry,
  // e2 of A is blocked but an event of B passes. Retained events neither block nor are blocked.
  if (IsRetained(event)) return false;
  for (const proto::RemoteEvent& r : pending_retry_) {
    if (!IsRetained(r) && r.ArtifactID == event.ArtifactID) return true;
  }
  return false;
}

// Tries the sources in a fixed order: a retry that is due, the retained event that closed an
// earlier batch, the live queue, then a wait on both queues. Returns nullopt only when ctx has
// ended.
std::optional<RemotePublishAdapter::Next> RemotePublishAdapter::NextEventWithSource(
    const base::Context& ctx) {
  for (;;) {
    if (ctx.Done()) return std::nullopt;
    if (!pending_retry_.empty() && !clock_->Now().Before(pending_retry_not_before_)) {
      Next n{std::move(pending_retry_.front()), pending_retry_source_};
      pending_retry_.erase(pending_retry_.begin());
      return n;
    }
    if (pending_retained_) {
      Next n{std::move(*pending_retained_), pending_retained_source_};
      pending_retained_.reset();
      return n;
    }
    if (auto live = queues_->TryTake(PublishQueueSource::kLive)) {
      if (BlockedByPendingRetry(*live)) {
        // Goes to the back of the retry list, behind the event that blocks it, and the list's due
        // time stays as it was.
        pending_retry_.push_back(std::move(*live));
        continue;
      }
      return Next{std::move(*live), PublishQueueSource::kLive};
    }
    // With no retry waiting there is no timer, and the wait ends only on an event or the end of
    // ctx.
    std::optional<base::Time> due;
    if (!pending_retry_.empty()) due = pending_retry_not_before_;
    Queues::Took took = queues_->Wait(ctx, *clock_, due, std::nullopt);
    switch (took.Why) {
      case Queues::Woke::kDone:
        return std::nullopt;
      case Queues::Woke::kTimer:
        continue;
      case Queues::Woke::kEvent:
        // The check is repeated because this event arrived during the wait and did not pass the
        // one above.
        if (took.Source == PublishQueueSource::kLive && BlockedByPendingRetry(took.Event)) {
          pending_retry_.push_back(std::move(took.Event));
          continue;
        }
        return Next{std::move(took.Event), took.Source};
    }
  }
}

std::vector<proto::RemoteEvent> RemotePublishAdapter::CoalesceFrom(const base::Context& ctx,
                                                                   proto::RemoteEvent first,
                                                                   PublishQueueSource source) {
  std::vector<proto::RemoteEvent> batch;
  int64_t bytes = RemoteEventApproxBytes(first);
  // Large and retained events travel alone, without waiting for the batch window.
  const bool alone = bytes >= kBatchSoloBytes || IsRetained(first);
  batch.push_back(std::move(first));
  if (alone) return batch;
  // Tested before an event is added, so the last one may carry the batch past the byte limit: with
  // a limit of 100 and 90 collected, an event of 30 still joins.
  auto full = [&] { return batch.size() >= kBatchMaxEvents || bytes >= kBatchMaxBytes; };
  // Due retries join ahead of anything from the queue, since they are older. A retained one at the
  // front stops the loop and stays for its own turn.
  if (!clock_->Now().Before(pending_retry_not_before_)) {
    while (!pending_retry_.empty() && !IsRetained(pending_retry_.front()) && !full()) {
      bytes += RemoteEventApproxBytes(pending_retry_.front());
      batch.push_back(std::move(pending_retry_.front()));
      pending_retry_.erase(pending_retry_.begin());
    }
    if (full()) return batch;
  }
  // Set once, so a steady trickle of events cannot keep extending the window.
  const base::Time deadline = clock_->Now().Add(kBatchWindow);
  while (!full()) {
    Queues::Took took = queues_->Wait(ctx, *clock_, deadline, source);
    // The timer and the end of ctx both close the batch, and what was collected is still returned.
    if (took.Why != Queues::Woke::kEvent) break;
    // The event has already left its queue, so it is set aside for NextEventWithSource instead of
    // joining the batch.
    if (IsRetained(took.Event)) {
      pending_retained_ = std::move(took.Event);
      pending_retained_source_ = source;
      break;
    }
    if (source == PublishQueueSource::kLive && BlockedByPendingRetry(took.Event)) {
      pending_retry_.push_back(std::move(took.Event));
      continue;
    }
    bytes += RemoteEventApproxBytes(took.Event);
    batch.push_back(std::move(took.Event));
  }
  return batch;
}

void RemotePublishAdapter::Requeue(const base::Context& ctx, std::vector<proto::RemoteEvent> events,
                                   PublishQueueSource source, base::Duration delay) {
  std::vector<proto::RemoteEvent> kept;
  for (proto::RemoteEvent& e : events) {
    bool exhausted = false;
    {
      base::MutexLock l(retries_mu_);
      int& n = retries_[e.EventID];
      // Counts from zero, so with a budget of 3 the third failure is still kept and the fourth
      // gives up. The erase ends the life of n, which must not be used after it.
      if (++n > kPublishRetryBudget) {
        retries_.erase(e.EventID);
        exhausted = true;
      }
    }
    if (exhausted) {
      Info(
          "remote publish in-memory retry budget exhausted; event persists in outbox (resume "
          "will retry)",
          {{"event_id", e.EventID}, {"artifact_id", e.ArtifactID}});
      continue;
    }
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return;
  if (source == PublishQueueSource::kLive) {
    // The failed batch goes in front, because events already on the list may be later ones of the
    // same artifacts, held back on its account.
    for (proto::RemoteEvent& e : pending_retry_) kept.push_back(std::move(e));
    pending_retry_ = std::move(kept);
    pending_retry_source_ = PublishQueueSource::kLive;
    // The live path does not sleep: the due time covers the whole list, and the pump can serve
    // other artifacts meanwhile.
    pending_retry_not_before_ = clock_->Now().Add(delay);
    return;
  }
  // The resume path waits here, on the caller's thread. If the sleep is cut short, nothing goes
  // back into the queue.
  if (delay > base::Duration::zero() && clock_->Sleep(ctx, delay)) return;
  // What the resume queue still holds came after these in the outbox's order, later events of
  // their artifacts among them (a child whose parent is in this batch, the retained copy of a new
  // head): offered behind them, those would reach the relay first, and a device that takes the
  // stream in order would find the child's parent missing. They go back in front, in order: the
  // failed batch, the retained event that closed it, then the rest of the queue.
  if (pending_retained_ && pending_retained_source_ == PublishQueueSource::kResume) {
    kept.push_back(std::move(*pending_retained_));
    pending_retained_.reset();
  }
  // Offers join at the back, so the queue has to be emptied first for the failed batch to come out
  // ahead.
  while (auto later = queues_->TryTake(PublishQueueSource::kResume)) {
    kept.push_back(std::move(*later));
  }
  for (proto::RemoteEvent& e : kept) {
    if (ctx.Done()) return;
    // Offers a copy, as the log line still needs the IDs. When room runs out it is the latest
    // events that are refused: 3 failed and 7 waiting, at a capacity of 8, leave the last 2 out.
    if (!queues_->TryOffer(PublishQueueSource::kResume, e)) {
      Info("remote publish queue full on retry; event persists in outbox (resume will retry)",
           {{"event_id", e.EventID}, {"artifact_id", e.ArtifactID}});
    }
  }
}

}  // namespace torvelin::remote::outbound
