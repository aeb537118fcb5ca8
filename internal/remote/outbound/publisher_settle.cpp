// Publication of one batch through the client and the settlement of each event by its outcome.

#include <algorithm>
#include <map>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/remote/outbound/checkpoint_generation.h"
#include "internal/remote/outbound/publisher.h"
#include "internal/remote/outbound/publisher_queues.h"
#include "internal/securewire/errors.h"

namespace torvelin::remote::outbound {

namespace proto = plugin::proto;

namespace {

// Sends one batch to the relay and gives each answered event its fate: removed from the outbox,
// queued for another try, parked for a checkpoint, or dead-lettered. Publish drives it: it fills
// in body digests, filters, takes one lease per security scope when a coordinator is set, calls
// the client and walks the outcomes by index. Where a path calls for a stored receipt or
// watermark, that is written before the outbox entry goes, so a failure in between leaves the
// entry for another try. The leases are held until settlement ends.
securityepoch::SecurityEpoch WantedEpoch(const proto::RemoteEvent& e) {
  securityepoch::SecurityEpoch w;
  w.CoordinatorGeneration = e.SecurityGeneration;
  w.AccessGeneration = e.AccessGeneration;
  w.AccessSetHash = e.AccessSetHash;
  w.BarrierID = e.SecurityBarrierID;
  w.KeyMode = e.KeyMode;
  w.KeyVersion = e.KeyVersion;
  return w;
}

bool SameEpoch(const securityepoch::SecurityEpoch& a, const securityepoch::SecurityEpoch& b) {
  return a.CoordinatorGeneration == b.CoordinatorGeneration &&
         a.AccessGeneration == b.AccessGeneration && a.AccessSetHash == b.AccessSetHash &&
         a.BarrierID == b.BarrierID && a.KeyMode == b.KeyMode && a.KeyVersion == b.KeyVersion;
}

// Walks the list backwards so the last lease taken is the first closed. Close errors are dropped,
// and clearing the list makes a second call do nothing.
void CloseLeases(std::vector<std::unique_ptr<securityepoch::SecurityPublishLease>>& leases) {
  for (auto it = leases.rbegin(); it != leases.rend(); ++it) (void)(*it)->Close();
  leases.clear();
}

}  // namespace

// ReleaseHeld runs only after the entry has been removed: on a failed removal the function returns
// first, so whatever the entry holds back stays held. OutboxDeadletter keeps the same order.
void RemotePublishAdapter::OutboxRemove(const std::string& event_id) {
  if (!outbox_) return;
  if (base::Error err = outbox_->Remove(event_id)) {
    Warn("remote outbox remove failed", {{"event_id", event_id}, {"err", err}});
    return;
  }
  ReleaseHeld(event_id);
}

void RemotePublishAdapter::OutboxDeadletter(const std::string& event_id) {
  if (!outbox_) return;
  if (base::Error err = outbox_->Deadletter(event_id)) {
    Warn("remote outbox deadletter failed", {{"event_id", event_id}, {"err", err}});
    return;
  }
  ReleaseHeld(event_id);
}

// Keeps the order of the events that pass. A refused one is not moved from, so its ids can still
// be used to clear its retry record, dead-letter its entry and log it.
std::vector<proto::RemoteEvent> RemotePublishAdapter::FilterAuthorized(
    std::vector<proto::RemoteEvent> events) {
  std::vector<proto::RemoteEvent> out;
  for (proto::RemoteEvent& e : events) {
    if (IsProjectAuthorized(e)) {
      out.push_back(std::move(e));
      continue;
    }
    ForgetRetry(e.EventID);
    OutboxDeadletter(e.EventID);
    Warn("remote queued event quarantined after project revocation",
         {{"project_id", e.ProjectID}, {"event_id", e.EventID}});
  }
  return out;
}

// Folds the batch into one wanted epoch per scope, asks the activation gate about each scope, then
// acquires. On an error no lease stays held; without a coordinator the result is an empty list,
// with which Publish goes on.
base::Result<std::vector<std::unique_ptr<securityepoch::SecurityPublishLease>>>
RemotePublishAdapter::AcquireSecurityLeases(const base::Context& ctx,
                                            const std::vector<proto::RemoteEvent>& events) {
  SecurityPublishCoordinator* coordinator = nullptr;
  RemoteGenerationActivationGate* gate = nullptr;
  {
    base::MutexLock l(authorizer_mu_);
    coordinator = epoch_coordinator_;
    gate = activation_gate_;
  }
  // Sorted by the scope text's bytes.
  std::map<std::string, securityepoch::SecurityEpoch> wanted;
  for (const proto::RemoteEvent& e : events) {
    const securityepoch::SecurityEpoch want = WantedEpoch(e);
    // emplace leaves an existing entry alone, so later events of a scope are compared with its
    // first. Two events of one scope with security generations 4 and 5 fail the whole batch here,
    // before the gate or the coordinator is asked.
    auto [it, inserted] = wanted.emplace(RemoteEventScope(e), want);
    if (!inserted && !SameEpoch(it->second, want)) {
      return std::unexpected(securewire::ErrMetadataMismatch);
    }
  }
  if (gate != nullptr) {
    for (const auto& [scope, want] : wanted) {
      if (base::Error err = gate->Check(scope)) return std::unexpected(err);
    }
  }
  std::vector<std::unique_ptr<securityepoch::SecurityPublishLease>> leases;
  if (coordinator == nullptr) return leases;
  // Map order makes the sequence independent of the batch: events of ns-b, account and ns-a
  // acquire account, ns-a, ns-b.
  for (const auto& [scope, want] : wanted) {
    auto lease = coordinator->AcquirePublish(ctx, scope, want);
    if (!lease) {
      CloseLeases(leases);
      return std::unexpected(lease.error());
    }
    leases.push_back(std::move(*lease));
  }
  return leases;
}

// Takes a receipt as proof of a durable commit only when it names the event, says committed at a
// nonzero position and repeats the body digest. That digest may differ in letter case; the
// receipt's identity and metadata digests may not, and they go into the watermark unchanged.
bool RemotePublishAdapter::ValidDurableReceipt(const proto::RemoteEvent& event,
                                               const proto::RemotePublishOutcome& o) {
  return o.EventID == event.EventID && o.Durability == "committed" && !o.CommitCursor.empty() &&
         o.CommitPosition != 0 && !o.StreamID.empty() && !o.StreamEpoch.empty() &&
         event.Lane == remote::bridge::kLaneLive && LowercaseDigest(event.EventHash) &&
         ValidRemoteEventRecoveryGeneration(event) && LowercaseDigest(o.EventIdentityDigest) &&
         LowercaseDigest(o.MetadataDigest) && LowercaseDigest(event.BodyDigest) &&
         base::EqualFold(event.BodyDigest, o.BodyDigest);
}

// Returns an empty error when the event may be settled: the watermark moved forward, or the stored
// one already covers this very event. On another result Publish keeps the entry and retries.
base::Error RemotePublishAdapter::CommitDurableWatermark(const proto::RemoteEvent& event,
                                                         const proto::RemotePublishOutcome& o) {
  if (!watermarks_ || !ValidDurableReceipt(event, o)) return ErrWatermarkInvalid;
  DurablePublishWatermark w;
  w.Key = {o.StreamID, o.StreamEpoch, event.ArtifactID, event.BranchID};
  w.CanonicalEventID = event.EventID;
  w.CanonicalEventHash = event.EventHash;
  w.Position = o.CommitPosition;
  w.RecipientFingerprint = base::HexEncode(event.AccessSetHash);
  w.AccessGeneration = event.AccessGeneration;
  w.SecurityGeneration = event.SecurityGeneration;
  w.KeyMode = event.KeyMode;
  w.KeyVersion = event.KeyVersion;
  w.SecurityBarrier = base::HexEncode(event.SecurityBarrierID);
  w.BodyDigest = event.BodyDigest;
  w.EventIdentityDigest = o.EventIdentityDigest;
  w.MetadataDigest = o.MetadataDigest;
  // Copied before w is moved into Advance; the Load after a refusal still needs it.
  const DurablePublishWatermarkKey key = w.Key;
  auto advanced = watermarks_->Advance(std::move(w));
  if (advanced) return {};
  // The engine may forward an artifact's head again after its first copy settled; sealed anew,
  // the copy carries other bytes, and the relay answers it as the event it holds already, at the
  // first copy's position. A watermark that names this very event there, or past it (a checkpoint
  // of it), shows it durable: the copy is settled, and the watermark stays as the first copy left
  // it. (Retried, the copy met the same refusal for good and stayed in the outbox.)
  if (base::Is(advanced.error(), ErrWatermarkConflict) ||
      base::Is(advanced.error(), ErrWatermarkRegression)) {
    // A failed Load falls through to the original refusal. With this receipt at position 7, a
    // stored mark for the same id and hash at 7 or 9 settles the event; one at 9 for another event
    // does not.
    auto stored = watermarks_->Load(key);
    if (stored && stored->CanonicalEventID == event.EventID &&
        stored->CanonicalEventHash == event.EventHash && stored->Position >= o.CommitPosition) {
      Info("remote publish event already durable under its watermark; settled",
           {{"event_id", event.EventID},
            {"artifact_id", event.ArtifactID},
            {"position", static_cast<int64_t>(o.CommitPosition)}});
      return {};
    }
  }
  return advanced.error();
}

void RemotePublishAdapter::Publish(const base::Context& ctx, std::vector<proto::RemoteEvent> batch,
                                   PublishQueueSource source) {
  for (proto::RemoteEvent& e : batch) {
    if (e.BodyDigest.empty()) e.BodyDigest = SealedBodyDigest(e.Bytes.Bytes);
  }
  batch = FilterAuthorized(FilterOversize(std::move(batch), "queued"));
  if (batch.empty()) return;
  if (!RemoteConnected()) {
    Requeue(ctx, std::move(batch), source, kPublishRetryBackoff);
    return;
  }
  auto leases = AcquireSecurityLeases(ctx, batch);
  if (!leases) {
    Warn("remote publish blocked by security epoch", {{"err", leases.error()}});
    Requeue(ctx, std::move(batch), source, kPublishRetryBackoff);
    return;
  }
  // Closed, the last acquired first, however this call ends.
  struct LeaseCloser {
    // Refers into leases, which is declared earlier and so is destroyed after this closer.
    std::vector<std::unique_ptr<securityepoch::SecurityPublishLease>>& Leases;
    ~LeaseCloser() { CloseLeases(Leases); }
  } closer{*leases};

  const bool durable = DurableDeltaMode();
  bool any_retained = false;
  for (const proto::RemoteEvent& e : batch) any_retained = any_retained || e.Lane == "retained";
  base::Result<proto::RemotePublishResult> result;
  {
    auto [cctx, cancel] =
        base::WithTimeout(ctx, *clock_, any_retained ? kPublishRetainedTimeout : kPublishTimeout);
    result = client_->Publish(cctx, batch);
    cancel();
  }
  if (!result) {
    // The caller's context is tested, not the timed one: a timeout goes on to the requeue, while a
    // stop returns quietly and leaves the entries in the outbox for a resume.
    if (ctx.Done()) return;
    Warn("remote publish failed; will retry",
         {{"count", static_cast<int64_t>(batch.size())}, {"err", result.error()}});
    Requeue(ctx, std::move(batch), source, kPublishRetryBackoff);
    return;
  }
  const std::vector<proto::RemotePublishOutcome>& outcomes = result->Outcomes;
  // Surplus outcomes are ignored. An event without one is neither settled nor requeued: of three
  // events with two outcomes, the third just stays in the outbox.
  const size_t n = std::min(outcomes.size(), batch.size());
  // Outcome j settles event j only when it names it: an answer in another order, or about other
  // events, would remove an entry the relay never took and dead-letter one it did.
  for (size_t j = 0; j < n; ++j) {
    // The names are checked for the whole batch before an event is settled, so a mismatch at index
    // 1 also holds back index 0.
    if (outcomes[j].EventID == batch[j].EventID) continue;
    Warn("remote publish outcomes do not name the batch's events in order; will retry",
         {{"count", static_cast<int64_t>(batch.size())},
          {"index", static_cast<int64_t>(j)},
          {"event_id", batch[j].EventID},
          {"outcome_event_id", outcomes[j].EventID}});
    Requeue(ctx, std::move(batch), source, kPublishRetryBackoff);
    return;
  }

  std::vector<proto::RemoteEvent> retry;
  base::Duration delay{};
  // Requeue takes one delay for the whole list, so the longest wins: events asking for 0 s and 5 s
  // both wait 5 s.
  auto retry_at_least = [&](const proto::RemoteEvent& e, base::Duration d) {
    retry.push_back(e);
    delay = std::max(delay, d);
  };
  auto settle = [&](const proto::RemoteEvent& e) {
    ForgetRetry(e.EventID);
    OutboxRemove(e.EventID);
    PublisherStep("publish-settled");
  };
  PublisherDrain* drain = Drain();
  for (size_t j = 0; j < n; ++j) {
    const proto::RemoteEvent& e = batch[j];
    const proto::RemotePublishOutcome& o = outcomes[j];
    const bool live_durable = durable && e.Lane == remote::bridge::kLaneLive;
    PublisherDrain::ObligationMatch match;
    if (drain != nullptr) {
      // An event whose obligation cannot be looked up is retried whatever its outcome says, since
      // it is not known which of the paths below applies.
      auto m = drain->CheckpointObligationForEvent(e);
      if (!m) {
        retry_at_least(e, kPublishRetryBackoff);
        continue;
      }
      match = *m;
    }
    if (o.Accepted && match.Fulfils) {
      if (drain->ValidDurableCheckpointReceipt(e, o)) {
        auto stored = drain->PersistCheckpointReceipt(e, o);
        if (!stored || !*stored) {
          retry_at_least(e, kPublishRetryBackoff);
        } else {
          settle(e);
          WakeOutboundRecovery();
        }
      } else if (!o.Durability.empty() || !o.CommitCursor.empty() || o.CommitPosition != 0) {
        // The receipt shows some sign of durability but failed the check, for instance a position
        // with no cursor. One with none of the three signs is settled below as a plain acceptance.
        retry_at_least(e, kPublishRetryBackoff);
      } else {
        settle(e);
        WakeOutboundRecovery();
      }
      continue;
    }
    if (o.Accepted && live_durable && !ValidDurableReceipt(e, o)) {
      // Incomplete generation fields belong to the event itself, so sending it again cannot mend
      // the receipt, and it is parked. With complete fields a retry may bring a valid receipt.
      if (ValidRemoteEventRecoveryGeneration(e)) {
        Warn("remote durable receipt invalid; will retry",
             {{"event_id", e.EventID}, {"artifact_id", e.ArtifactID}});
        retry_at_least(e, kPublishRetryBackoff);
      } else {
        if (base::Error err = ParkLive("publish-generation-authority-incomplete", e)) {
          Warn("remote invalid generation checkpoint persist failed",
               {{"event_id", e.EventID}, {"err", err}});
        }
        ForgetRetry(e.EventID);
      }
      continue;
    }
    if (o.Accepted && live_durable) {
      // The watermark is stored before the outbox entry is removed. A stop between the two leaves
      // an entry whose next publication meets its own watermark and settles.
      if (base::Error err = CommitDurableWatermark(e, o)) {
        Warn("remote durable watermark persist failed; will retry",
             {{"event_id", e.EventID}, {"artifact_id", e.ArtifactID}, {"err", err}});
        retry_at_least(e, kPublishRetryBackoff);
      } else {
        PublisherStep("settle-watermark-advanced");
        settle(e);
        WakeOutboundRecovery();
      }
      continue;
    }
    if (o.Accepted) {
      settle(e);
      continue;
    }
    if (o.Retryable) {
      Info("remote publish event retryable",
           {{"event_id", e.EventID}, {"artifact_id", e.ArtifactID}, {"err", o.Error}});
      retry_at_least(e, o.RetryAfter);
      continue;
    }
    // In this mode a final rejection does not dead-letter a live event: its outbox entry stays,
    // and recovery is woken to cover it by a checkpoint.
    if (live_durable) {
      ForgetRetry(e.EventID);
      if (base::Error err = ParkLive("terminal-publish-rejection", e)) {
        Warn("remote publish rejection checkpoint persist failed",
             {{"event_id", e.EventID}, {"err", err}});
      }
      Info("remote publish event rejected; exact live intent parked for checkpoint",
           {{"event_id", o.EventID}, {"err", o.Error}});
      WakeOutboundRecovery();
      continue;
    }
    if (e.Lane == remote::bridge::kLaneRetained && e.DaemonStagedPayloadV1) {
      ForgetRetry(e.EventID);
      if (base::Error err = ParkRetained("terminal-staged-checkpoint-rejection", e)) {
        Warn("remote staged checkpoint rejection recovery persist failed",
             {{"event_id", e.EventID}, {"err", err}});
      }
      continue;
    }
    ForgetRetry(e.EventID);
    OutboxDeadletter(e.EventID);
    Info("remote publish event rejected (non-retryable; dead-lettered)",
         {{"event_id", o.EventID}, {"err", o.Error}});
  }
  // The cap applies to the combined delay: 2 min becomes 30 s, while zero stays zero.
  if (!retry.empty()) Requeue(ctx, std::move(retry), source, std::min(delay, kPublishRetryCap));
}

}  // namespace torvelin::remote::outbound
