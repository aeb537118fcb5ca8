/*
 * Carries a pushed delivery to its acknowledgement by passing one Delivery record down a chain of
 * private methods. HandleV2 refuses what cannot be taken and sorts durable from plain; Durable
 * adds restart repair and the predecessor barrier; Admitted writes to the inbox and goes to Repeat
 * if an acknowledgement is already recorded there, otherwise to Import. Import uses Recover and
 * BuildEvidence, stores the acknowledgement and only then moves the cursor. That stored
 * acknowledgement is the pivot: after a failure before it a redelivery imports again, after a
 * later one Repeat finishes the remaining steps.
 */
#include "internal/remote/inbound/delivery_handler.h"

#include <algorithm>

#include "internal/base/hash.h"
#include "internal/remote/inbound/gap_recovery.h"
#include "internal/remote/inbound/reasons.h"
#include "internal/remote/inboundstore/evidence.h"

namespace torvelin::remote::inbound {

namespace {

constexpr std::string_view kUnitCount = "Count";

// Import asks this after everything is committed, so a try that failed is not counted, and a
// delivery with several quarantined events still gives one observation.
bool AnyQuarantined(const proto::RemoteInboundAckV2& ack) {
  return std::ranges::any_of(ack.Outcomes, [](const proto::RemoteInboundEventOutcomeV2& o) {
    return o.Disposition == proto::kDispositionQuarantined;
  });
}

}  // namespace

// One delivery on its way through the v2 handler.
struct InboundHandlers::Delivery {
  // A reference into the caller's delivery: this record lives on HandleV2's stack and must not be
  // kept past that call.
  const proto::RemoteInboundDeliveryV2& Received;
  std::string DeviceID;
  std::optional<DurableInboundCursorBinding> Binding;  // set: durable
  remote::inboundstore::InboundAdmissionV2 Admission;
  proto::RemoteInboundDeliveryV2 ToImport;  // the received one, or with its checkpoint hydrated
  DurableCheckpointCoverageRecord Coverage;

  bool IsDurable() const { return Binding.has_value(); }
  proto::RemoteInboundAckV2 Retry(std::string_view reason) const {
    return RetryableInboundAck(Received, reason);
  }
};

// Outcomes carry the event's index, so two events give entries 0 and 1, and an empty delivery
// gives an acknowledgement without outcomes. Cursor, position and evidence stay unset: a failure
// must not report progress.
proto::RemoteInboundAckV2 RetryableInboundAck(const proto::RemoteInboundDeliveryV2& d,
                                              std::string_view reason) {
  proto::RemoteInboundAckV2 ack;
  ack.DeliveryID = d.DeliveryID;
  for (size_t i = 0; i < d.Events.size(); ++i) {
    ack.Outcomes.push_back(
        {static_cast<uint32_t>(i), std::string(proto::kDispositionRetryable), std::string(reason)});
  }
  return ack;
}

void InboundHandlers::Log(std::string_view msg, const base::Error& err) {
  if (d_.Logger != nullptr) d_.Logger->Info(msg, {{"err", err}});
}

// Best effort: whether the observation was taken is ignored, so it cannot change the answer. The
// subject joins prefix and ID, as in "terminal-quarantine:plain-1".
void InboundHandlers::Observe(std::string_view metric, std::string_view prefix,
                              const std::string& delivery_id) {
  if (d_.Runner == nullptr) return;
  (void)d_.Runner->ObserveSyncV1Async(metric, 1.0, kUnitCount, std::string(prefix) + delivery_id);
}

void InboundHandlers::Step(std::string_view label) {
  if (d_.AfterStep) d_.AfterStep(label);
}

// A delivery without a staged checkpoint counts as cleaned, so callers need not ask first; a
// missing runner counts as a failure. It can run twice for one delivery: when the cursor advance
// after it fails, Repeat calls it again.
bool InboundHandlers::CleanStaged(const proto::RemoteInboundDeliveryV2& d) {
  if (!d.StagedCheckpoint) return true;
  base::Error err = d_.Runner != nullptr
                        ? d_.Runner->CompleteInboundStagedCheckpoint(d)
                        : base::NewError("daemon: staged inbound cleanup unavailable");
  if (err) Log("remote: staged inbound cleanup unavailable (will retry)", err);
  return !err;
}

void InboundHandlers::PrunePlain() {
  if (d_.Inbox == nullptr) return;
  const base::Time now = d_.Clock->Now();
  {
    // The lock covers only the timestamp, not the pruning itself. The time is set before the
    // pruning runs, so a second caller leaves at once and a failure also waits out the interval.
    // After a run at 10:00, a call at 10:59 does nothing and one at 11:00 prunes.
    std::lock_guard lock(prune_mu_);
    if (pruned_at_ && now.Before(pruned_at_->Add(kPlainPruneInterval))) return;
    pruned_at_ = now;
  }
  // A failure is tried again at the next interval; the admission reports a full inbox.
  if (auto removed = d_.Inbox->PruneCompletedPlain(); !removed) {
    Log("remote: inbound inbox pruning unavailable (will retry)", removed.error());
  }
}

// The checks run in numbered order, ahead of admission. The first one also carries later code: it
// guarantees at least one event and a non-null inbox, which Admitted and the steps after it use
// without checking.
proto::RemoteInboundAckV2 InboundHandlers::HandleV2(const proto::RemoteInboundDeliveryV2& d) {
  Delivery w{d, {}, {}, {}, {}, {}};
  // 1.
  if (d.Events.empty() || !d_.Admission || d_.Inbox == nullptr) {
    return w.Retry(kReasonAdmissionUnavailable);
  }
  // 2.
  if (base::Error err = CheckGenerationActivationAdmission(d_.PendingGate, d.Events)) {
    Log("remote: inbound blocked by pending generation activation", err);
    return w.Retry(kReasonGenerationActivationPending);
  }
  // 3.
  w.DeviceID = d_.Runner != nullptr ? d_.Runner->CurrentDeviceID() : std::string();
  // 4.
  if (d.Events.size() > 1 &&
      (d_.Runner == nullptr || !d_.Runner->SignedRedactionSafeBatchReady())) {
    // A single event needs no batch capability. Without a runner the capability counts as absent,
    // so only single events pass.
    return w.Retry(kReasonBatchCapabilityUnavailable);
  }
  // 5.
  const proto::RemoteNegotiateSyncV1Result negotiation =
      d_.Runner != nullptr ? d_.Runner->SyncNegotiation() : proto::RemoteNegotiateSyncV1Result{};
  // Three results are possible: an error for invalid stream metadata, an empty optional for a
  // plain delivery, and a binding for a durable one. From here on IsDurable() decides the path,
  // and *w.Binding may be read only when it is true.
  auto binding = BindDurableInboundCursor(w.DeviceID, negotiation, d);
  if (!binding) return w.Retry(kReasonDurableMetadataInvalid);
  w.Binding = std::move(*binding);
  if (!w.IsDurable()) {
    // 7. A delivery whose every envelope is unusable is recorded as quarantined.
    PrunePlain();
    auto [quarantine, terminal] = TerminalPreAdmissionAck(d);
    if (terminal) {
      // This path ends before the security admission and the backoff gate. The answer is the
      // acknowledgement the inbox hands back, not the one built above.
      auto recorded = d_.Inbox->QuarantineTerminal(d, quarantine);
      if (!recorded) return w.Retry(kReasonQuarantineCommitFailed);
      Observe("Quarantine", "terminal-quarantine:", d.DeliveryID);
      return *recorded;
    }
    return Admitted(w);
  }
  // 6.
  std::unique_lock lock(d_.DurableMu != nullptr ? *d_.DurableMu : own_mu_);
  // The lock stays held until the answer is ready, through import, relay fetches and cursor
  // advance. HandleFinalize passes on the same mutex, so a long recovery can keep a finalize
  // request waiting.
  return Durable(w);
}

// Needs the durable lock. Repair comes first because a restart may have left a completed record
// whose cursor did not move, and the barrier is given that same inbox and cursor state. With
// delivery 1 recorded but not yet finalized, delivery 2 is refused here. Both refusals come before
// the admission gate, so they start no backoff.
proto::RemoteInboundAckV2 InboundHandlers::Durable(Delivery& w) {
  if (base::Error err = repair_.Ensure(d_.Inbox, d_.Cursors)) {
    Log("remote: durable inbound restart repair unavailable (will retry)", err);
    return w.Retry(kReasonCursorRepairFailed);
  }
  if (base::Error err = DurableInboundFinalizeBarrier(d_.Inbox, d_.Cursors, &*w.Binding)) {
    Log("remote: durable inbound predecessor awaits native finalize", err);
    return w.Retry(kReasonPredecessorFinalizeRequired);
  }
  // 7. A durable delivery goes on to admission whatever its envelopes hold.
  return Admitted(w);
}

// The gate spans only the admission: a second delivery arriving meanwhile is turned away, and a
// failed admission starts the backoff, while a later import failure does not.
proto::RemoteInboundAckV2 InboundHandlers::Admitted(Delivery& w) {
  const proto::RemoteInboundDeliveryV2& d = w.Received;
  // 8.
  if (!gate_.Begin(d_.Clock->Now())) return w.Retry(kReasonAdmissionBackoff);
  // 9.
  const std::string scope =
      d.Events.front().NamespaceID.empty() ? std::string("account") : d.Events.front().NamespaceID;
  std::optional<remote::inboundstore::InboundInbox::Admitted> admitted;
  // The callback fills admitted only when the inbox took the delivery. Its error goes back through
  // the security admission, so both kinds of failure end in the same answer.
  base::Error err = d_.Admission(scope, [&](const securityepoch::SecurityEpoch& epoch) {
    auto a =
        w.IsDurable() ? d_.Inbox->AdmitDurable(w.DeviceID, d, epoch) : d_.Inbox->Admit(d, epoch);
    if (!a) return a.error();
    admitted = std::move(*a);
    return base::Error();
  });
  // Guards the dereference below: an admission that reports success without having run the
  // callback leaves no record to go on with.
  if (!err && !admitted) err = base::NewError("remote: inbound admission gave no record");
  // Must follow a successful Begin before any return, for failure as well as success; otherwise
  // the gate would stay in flight and refuse later deliveries.
  gate_.Finish(d_.Clock->Now(), !err);
  if (err) {
    Log("remote: inbound admission unavailable (will retry)", err);
    return w.Retry(kReasonAdmissionUnavailable);
  }
  // Kept because completing the inbox record needs the input digest taken at admission.
  w.Admission = std::move(admitted->Admission);
  // 10.
  if (admitted->Ack) return Repeat(w, *admitted->Ack);
  // 11.
  return Import(w);
}

// A plain repeat has nothing left to do. For a durable one any step after the record may have
// failed, so cleanup, cursor advance and pruning run again in Import's order. They must accept
// work already done: if only the pruning failed, the cursor is already at this delivery's end.
proto::RemoteInboundAckV2 InboundHandlers::Repeat(Delivery& w,
                                                  const proto::RemoteInboundAckV2& cached) {
  const proto::RemoteInboundDeliveryV2& d = w.Received;
  if (!w.IsDurable()) return cached;
  // Checked before the staged file or the cursor is touched, so an unfit recorded answer changes
  // nothing.
  if (!DurableCachedAckSafe(d, cached)) return w.Retry(kReasonDurableTerminalUnsafe);
  if (!CleanStaged(d)) return w.Retry(kReasonStagedCleanupFailed);
  // A crash between the completion and the cursor advance left the cursor at the predecessor.
  if (base::Error err = AdvanceDurableInboundCursor(d_.Cursors, &*w.Binding)) {
    Log("remote: durable inbound cursor repair unavailable (will retry)", err);
    return w.Retry(kReasonCursorCommitFailed);
  }
  if (base::Error err = PruneDurableInboundCompletion(d_.Inbox, d_.Cursors, &*w.Binding)) {
    Log("remote: durable inbound completion pruning unavailable (will retry)", err);
    return w.Retry(kReasonInboxPruneFailed);
  }
  // Counted only once the repair is through; a repeat that fails again is not observed.
  Observe("DuplicateDelivery", "durable-inbox-duplicate:", d.DeliveryID);
  return cached;
}

// Returns before step 7 leave the delivery open, so a redelivery imports the same events again and
// the import must cope with events it already holds.
proto::RemoteInboundAckV2 InboundHandlers::Import(Delivery& w) {
  const proto::RemoteInboundDeliveryV2& d = w.Received;
  const bool durable = w.IsDurable();
  // 1.
  w.ToImport = d;
  // Only the copy in ToImport receives the body. Acknowledgement fields and the staged cleanup
  // keep using the delivery as received.
  if (d.StagedCheckpoint) {
    auto hydrated =
        d_.Runner != nullptr
            ? d_.Runner->HydrateInboundStagedCheckpoint(d_.Ctx, d)
            : std::unexpected(base::NewError("daemon: staged inbound authority unavailable"));
    if (!hydrated) {
      Log("remote: staged inbound checkpoint unavailable (will retry)", hydrated.error());
      return w.Retry(kReasonStagedCheckpointUnavailable);
    }
    w.ToImport = std::move(*hydrated);
  }
  // 2.
  const InboundImportFunction& import =
      durable ? d_.Engine.ImportCanonical : d_.Engine.ImportNative;
  std::vector<ImportOutcome> outcomes;
  if (import) outcomes = import(w.ToImport.Events);
  Step("imported");
  // 3.
  const bool missing = std::ranges::find(outcomes, ImportOutcome::kMissingParent) != outcomes.end();
  // A staged checkpoint gets no gap recovery: nothing is fetched for it, and the relay has to
  // deliver it again.
  if (durable && missing && d.StagedCheckpoint) return w.Retry(kReasonStagedCheckpointGap);
  // The size comparison also protects Recover, which writes outcomes.front(): the delivery has at
  // least one event, so equal sizes mean at least one outcome.
  const bool starts_without_history = durable && !d.StagedCheckpoint &&
                                      outcomes.size() == d.Events.size() && StartsWithoutHistory(w);
  if (durable && (missing || starts_without_history)) {
    outcomes = Recover(w, std::move(outcomes), starts_without_history);
  }
  // 4. Not complete: nothing is recorded and a redelivery imports again.
  AckFromResults result = InboundV2AckFromResults(outcomes, durable, w.ToImport);
  if (!result.Complete) return result.Ack;
  // A stream without a cursor takes a delivery past its start only on a cursor seeded by gap
  // recovery; recorded without one, the completion could never advance and would hold every
  // durable delivery behind it.
  if (durable && w.Binding->Predecessor.Position != 0) {
    // Any load error stops the delivery, not only a missing cursor. Event 5 has predecessor 4 and
    // needs a stored cursor; event 1 has predecessor 0 and skips the check, since its own advance
    // creates the cursor.
    if (auto stored = d_.Cursors->Load(w.Binding->Key); !stored) {
      Log("remote: durable inbound cursor commit unavailable (will retry)", stored.error());
      return w.Retry(kReasonCursorCommitFailed);
    }
  }
  proto::RemoteInboundAckV2& ack = result.Ack;
  // 5.
  if (durable) {
    const DurableInboundCursorBinding& b = *w.Binding;
    // Has to come before the completion is recorded. After that a redelivery goes to Repeat, which
    // does not resolve gaps, and a leftover gap record would stay.
    base::Error err =
        d_.Gaps != nullptr
            ? d_.Gaps->Resolve({w.DeviceID, b.Key.StreamID, b.Key.StreamEpoch, b.Next.Position},
                               d.DeliveryID)
            : base::NewError("daemon: durable gap spool unavailable");
    if (err) {
      Log("remote: durable inbound gap cleanup unavailable (will retry)", err);
      return w.Retry(kReasonGapResolveFailed);
    }
  }
  // 6.
  ack.NextCursor = d.Cursor;
  // These fields must be set before step 7, because the stored acknowledgement is what Repeat
  // later returns. For a delivery of events 5 and 6, the position is 6, that of the last event.
  if (durable) {
    ack.NextCursorDigest = d.CursorDigest;
    ack.NextPosition = d.Position;
    auto evidence = BuildEvidence(w, outcomes);
    if (!evidence) {
      Log("remote: durable inbound canonical evidence unavailable (will retry)", evidence.error());
      return w.Retry(kReasonCanonicalEvidenceUnavailable);
    }
    ack.FinalizeEvidence = std::move(*evidence);
  }
  // 7.
  if (base::Error err = durable
                            ? d_.Inbox->CompleteDurable(d.DeliveryID, w.Admission.InputSHA256, ack)
                            : d_.Inbox->Complete(d.DeliveryID, w.Admission.InputSHA256, ack)) {
    return w.Retry(kReasonAdmissionCommitFailed);
  }
  // From here a redelivery is answered by Repeat. A hook that throws at this point leaves the
  // state a crash would: recorded, with the cursor not yet moved.
  Step("completed");
  // 8.
  if (!CleanStaged(d)) return w.Retry(kReasonStagedCleanupFailed);
  // 9.
  if (durable) {
    if (base::Error err = AdvanceDurableInboundCursor(d_.Cursors, &*w.Binding)) {
      Log("remote: durable inbound cursor commit unavailable (will retry)", err);
      return w.Retry(kReasonCursorCommitFailed);
    }
    Step("advanced");
    // Pruning follows the advance because until the cursor has moved, the completion record is
    // what lets a repeat or the restart repair finish the move.
    if (base::Error err = PruneDurableInboundCompletion(d_.Inbox, d_.Cursors, &*w.Binding)) {
      Log("remote: durable inbound completion pruning unavailable (will retry)", err);
      return w.Retry(kReasonInboxPruneFailed);
    }
  }
  // 10.
  if (AnyQuarantined(ack)) Observe("Quarantine", "terminal-quarantine:", d.DeliveryID);
  return ack;
}

// Only "not found" counts as no history. Another load error gives false here and is caught by
// Import's own cursor check. Reads *w.Binding, so callers must test for a durable delivery first.
bool InboundHandlers::StartsWithoutHistory(const Delivery& w) {
  const DurableInboundCursorBinding& b = *w.Binding;
  if (b.Predecessor.Position == 0) return false;
  auto stored = d_.Cursors->Load(b.Key);
  return !stored && base::Is(stored.error(), remote::inboundstore::ErrDurableCursorNotFound);
}

// A recovery error is not passed on. Import judges by the outcomes returned and, past the stream's
// start, by whether a cursor now exists.
std::vector<ImportOutcome> InboundHandlers::Recover(Delivery& w,
                                                    std::vector<ImportOutcome> outcomes,
                                                    bool starts_without_history) {
  const proto::RemoteInboundDeliveryV2& d = w.Received;
  const std::string& first_parent = w.ToImport.Events.front().ParentHash;
  // A first event without a parent hash keeps its outcome, as there is no parent to ask for; the
  // checkpoint request further down handles it.
  if (starts_without_history && base::IsLowerHexDigest(first_parent)) {
    // Whatever its import said, the stream's history before this delivery is not here: recovered
    // as the missing parent of its first event (fetched from the relay, or a checkpoint when the
    // relay no longer has it).
    outcomes.front() = ImportOutcome::kMissingParent;
  }
  RecoveryResult r{std::move(outcomes), {}};
  if (std::ranges::find(r.Outcomes, ImportOutcome::kMissingParent) != r.Outcomes.end()) {
    // Checkpoints that answer events are noted in w.Coverage, which BuildEvidence reads later;
    // dropping it would lose the link between event and checkpoint.
    r = RecoverDurableInboundGap(d_.Ctx, d_.Gaps, d_.Runner, d_.Cursors, d_.Engine.ImportCanonical,
                                 &*w.Binding, w.ToImport, r.Outcomes, &w.Coverage, *d_.Clock);
  }
  // The stream's cursor starts only at a checkpoint's coverage: a start whose history came from
  // the relay's fetches, or whose first event has no parent (a new artifact), still asks for the
  // checkpoint of its first event's artifact, one that covers that event.
  const bool usable = std::ranges::all_of(r.Outcomes, UsableOutcome);
  // The cursor is looked up afresh, since the gap recovery above may already have seeded it from a
  // checkpoint; then no second request is made.
  if (!r.Err && usable && starts_without_history && StartsWithoutHistory(w)) {
    const DurableInboundCursorBinding& b = *w.Binding;
    const remote::inboundstore::DurableGapKey key{b.Key.RemoteIdentity, b.Key.StreamID,
                                                  b.Key.StreamEpoch, b.Next.Position};
    const proto::RemoteEvent& first = w.ToImport.Events.front();
    auto [deadline, cancel] = base::WithTimeout(d_.Ctx, *d_.Clock, kGapRecoveryDeadline);
    // The hash names what the checkpoint must stand in for. Event 5 with a parent asks with the
    // hash of event 4; an event that opens a new artifact has no parent and asks with its own
    // hash.
    r = RecoverDurableCheckpoint(
        deadline, d_.Runner, d_.Cursors, d_.Engine.ImportCanonical, &b, 0, key, w.ToImport,
        base::IsLowerHexDigest(first.ParentHash) ? first.ParentHash : first.EventHash, &w.Coverage);
    cancel();
  }
  if (r.Err) {
    if (d_.Logger != nullptr) {
      d_.Logger->Info("remote: durable inbound gap remains stopped",
                      {{"delivery_id", d.DeliveryID}, {"err", r.Err}});
    }
    // Other errors that stop the recovery are only logged; a failed restore is observed separately
    // below, whatever the error was.
    if (base::Is(r.Err, remote::inboundstore::ErrDurableGapSpoolFull)) {
      Observe("UnfillableGap", "unfillable-gap:", d.DeliveryID);
    }
    if (w.Coverage.RestoreFailed) {
      Observe("CheckpointRestoreFailure", "checkpoint-restore-failure:", d.DeliveryID);
    }
  }
  return std::move(r.Outcomes);
}

base::Result<Evidence> InboundHandlers::BuildEvidence(Delivery& w,
                                                      const std::vector<ImportOutcome>& outcomes) {
  const proto::RemoteInboundDeliveryV2& d = w.Received;
  if (!d_.Engine.Evidence) return std::unexpected(ErrInvalidDurableInboundBatchEvidence);
  // A batch hands the coverage on to its own builder; the code below handles exactly one event,
  // index 0.
  if (d.Events.size() > 1) {
    return DurableInboundBatchFinalizeEvidence(w.DeviceID, d, outcomes, d_.Engine.Evidence,
                                               &w.Coverage);
  }
  // A checkpoint that answered the event stands for it, applied.
  const proto::RemoteEvent* event = &w.ToImport.Events.front();
  ImportOutcome outcome = outcomes.front();
  // If event 5 was answered by a checkpoint at position 5, the evidence describes the checkpoint's
  // event, and that is what finalization writes, not event 5 itself.
  if (auto it = w.Coverage.Covered.find(0); it != w.Coverage.Covered.end()) {
    event = &it->second.Checkpoint.Event;
    outcome = ImportOutcome::kApplied;
  }
  // An error returned here reaches Import before anything is recorded, so the redelivery builds
  // the evidence anew.
  TV_ASSIGN_OR_RETURN(remote::bridge::InboundCanonicalEvidence canonical,
                      d_.Engine.Evidence(outcome, *event));
  Evidence e = DurableInboundFinalizeEvidence(w.DeviceID, d, canonical);
  TV_ASSIGN_OR_RETURN(DurableCheckpointCoveragePlanText plan,
                      DurableCheckpointCoveragePlan(&w.Coverage, w.ToImport));
  // An empty plan means that no checkpoint was involved, and the kind already set in the evidence
  // stands.
  if (!plan.Plan.empty()) {
    e.FinalizeKind = std::string(remote::inboundstore::kFinalizeKindCheckpointCoveredMaterialize);
  }
  e.CheckpointCoveragePlan = std::move(plan.Plan);
  e.CheckpointCoverageDigest = std::move(plan.Digest);
  return e;
}

// Uses neither the inbox nor the security admission. With no acknowledgement to send, a blocked
// batch leaves only a log line, and import outcomes are dropped.
void InboundHandlers::HandleLegacy(const std::vector<proto::RemoteEvent>& events) {
  if (base::Error err = CheckGenerationActivationAdmission(d_.PendingGate, events)) {
    Log("remote: legacy inbound blocked by pending generation activation", err);
    return;
  }
  if (d_.Engine.ImportNative) (void)d_.Engine.ImportNative(events);
}

proto::RemoteInboundFinalizeV1Result InboundHandlers::HandleFinalize(
    const proto::RemoteInboundFinalizeV1Params& p) {
  if (d_.Runner == nullptr || !d_.Runner->SignedInboundFinalizeReady() ||
      (p.Evidence.BatchEventCount != 0 && !d_.Runner->SignedRedactionSafeBatchReady())) {
    // The other result fields keep their defaults, so the refusal claims neither acceptance nor a
    // write. Evidence with a batch count of 0 needs only the finalize capability; any other count
    // needs the batch capability too.
    proto::RemoteInboundFinalizeV1Result r;
    r.ReasonCode = std::string(kFinalizeReasonCapabilityUnavailable);
    return r;
  }
  // The fallback to own_mu_ must match the one in HandleV2, or the two handlers would no longer
  // exclude each other. Device ID and negotiation are read now, not carried over from the
  // delivery.
  return HandleDurableInboundFinalize(d_.DurableMu != nullptr ? d_.DurableMu : &own_mu_, d_.Inbox,
                                      d_.Cursors, d_.Runner->CurrentDeviceID(), d_.Engine.Finalize,
                                      d_.Runner->SyncNegotiation(), p.Evidence);
}

}  // namespace torvelin::remote::inbound
