#include "internal/remote/inbound/gap_recovery.h"

#include <algorithm>
#include <set>

#include "internal/remote/inboundstore/canonical_record.h"

namespace torvelin::remote::inbound {
namespace {

// Records the blocked event in the spool; the selector only moves forward.
base::Error RecordGap(remote::inboundstore::DurableGapStore& spool,
                      const remote::inboundstore::DurableGapKey& key,
                      const proto::RemoteInboundDeliveryV2& delivery,
                      const std::vector<ImportOutcome>& first, uint16_t index,
                      const std::string& parent) {
  auto stored = spool.Load(key);
  if (!stored) {
    if (!base::Is(stored.error(), remote::inboundstore::ErrDurableGapNotFound))
      return stored.error();
    return ResultError(spool.Put(key, delivery, parent, index));
  }
  const uint16_t j = stored->MissingEventIndex;
  if (j == index) return ResultError(spool.Put(key, delivery, parent, index));
  // A selector past the blocked event, or on an event that is still not imported.
  if (j > index || j >= first.size() || !UsableOutcome(first[j])) {
    return remote::inboundstore::ErrDurableGapConflict;
  }
  return ResultError(
      spool.AdvanceSelector(key, delivery, stored->MissingParentHash, j, parent, index));
}

// Releases the recovery's deadline when it returns.
struct DeadlineRelease {
  std::function<void()> Cancel;
  ~DeadlineRelease() { Cancel(); }
};

}  // namespace

RecoveryResult RecoverDurableInboundGap(
    const base::Context& ctx, remote::inboundstore::DurableGapStore* spool, DurableGapRemote* relay,
    remote::inboundstore::DurableCursorStore* cursors, const InboundImportFunction& import,
    const DurableInboundCursorBinding* binding, const proto::RemoteInboundDeliveryV2& delivery,
    const std::vector<ImportOutcome>& first, DurableCheckpointCoverageRecord* coverage,
    base::Clock& clock) {
  auto fail = [&](base::Error err) { return RecoveryResult{FailureOutcomes(delivery), err}; };
  const auto blocked_at = std::ranges::find(first, ImportOutcome::kMissingParent);
  if (blocked_at == first.end()) return {first, {}};
  const size_t n = delivery.Events.size();
  if (spool == nullptr || relay == nullptr || !import || binding == nullptr || n < 1 ||
      n > kMaxDeliveryEvents || first.size() != n) {
    return fail(remote::inboundstore::ErrInvalidDurableGap);
  }
  const auto index = static_cast<uint16_t>(blocked_at - first.begin());
  const proto::RemoteEvent& blocked = delivery.Events[index];
  const remote::inboundstore::DurableGapKey key{binding->Key.RemoteIdentity, binding->Key.StreamID,
                                                binding->Key.StreamEpoch, binding->Next.Position};
  // The gap is on disk before the relay is asked anything.
  if (base::Error err = RecordGap(*spool, key, delivery, first, index, blocked.ParentHash)) {
    return fail(err);
  }
  auto [deadline, cancel] = base::WithTimeout(ctx, clock, kGapRecoveryDeadline);
  const DeadlineRelease release{cancel};

  auto checkpoint = [&](const std::string& missing) {
    RecoveryResult r = RecoverDurableCheckpoint(deadline, relay, cursors, import, binding, index,
                                                key, delivery, missing, coverage);
    if (r.Err) return r;
    if (base::Error err = spool->Resolve(key, delivery.DeliveryID)) return fail(err);
    return r;
  };

  // Walk the missing ancestry back to the part of the history this device has.
  std::string wanted = blocked.ParentHash;
  uint64_t bound = delivery.PredecessorPosition + index + 1;  // the blocked position
  std::set<std::string> visited;
  std::vector<proto::RemoteRecoveryEventV1> fetched;  // the blocked event's parent first
  uint64_t bytes = 0;
  for (size_t requests = 0;; ++requests) {
    if (requests >= kMaxParentRequests) return fail(remote::inboundstore::ErrDurableGapSpoolFull);
    if (!base::IsLowerHexDigest(wanted) || !visited.insert(wanted).second) {
      return fail(ErrMalformedDurableRecoveryRecord);
    }
    proto::RemoteFetchParentV1Params p;
    p.StreamID = key.StreamID;
    p.StreamEpoch = key.StreamEpoch;
    p.NamespaceID = blocked.NamespaceID;
    p.BranchID = blocked.BranchID;
    p.ArtifactID = blocked.ArtifactID;
    p.EventHash = wanted;
    p.AccessGeneration = blocked.AccessGeneration;
    p.AccessSetHash = blocked.AccessSetHash;
    p.SecurityBarrierID = blocked.SecurityBarrierID;
    p.SecurityGeneration = blocked.SecurityGeneration;
    p.KeyMode = blocked.KeyMode;
    p.KeyVersion = blocked.KeyVersion;
    auto answer = relay->FetchParentV1(deadline, p);
    if (!answer) return fail(answer.error());
    if (!answer->Found) return checkpoint(wanted);
    // An ancestor sealed before this device joined is taken here; its import then tells that
    // this device cannot read it, and the branch's state comes from a checkpoint.
    if (!answer->Record ||
        !RecoveryEventValid(&*answer->Record, wanted, bound, false, blocked, true)) {
      return fail(ErrMalformedDurableRecoveryRecord);
    }
    proto::RemoteRecoveryEventV1& record = *answer->Record;
    bytes += record.Event.Bytes.Bytes.size();
    if (bytes > kMaxFetchedAncestorBytes) return fail(remote::inboundstore::ErrDurableGapSpoolFull);
    const std::vector<ImportOutcome> got = import({record.Event});
    if (got.size() != 1) return fail(ErrDurableGapRecoveryPending);
    if (got[0] == ImportOutcome::kApplied || got[0] == ImportOutcome::kAlreadyPresent) break;
    if (got[0] == ImportOutcome::kAuthenticatedNoop || got[0] == ImportOutcome::kRejected) {
      return checkpoint(wanted);
    }
    if (got[0] != ImportOutcome::kMissingParent) return fail(ErrDurableGapRecoveryPending);
    wanted = record.Event.ParentHash;
    bound = record.Position;
    fetched.push_back(std::move(record));
  }
  // Replay, oldest missing ancestor first, then the whole delivery again. An ancestor that still
  // does not apply once its own parent is in forks from this device's history (another device's
  // turn below a head this device moved on from): no later delivery changes that, so the branch's
  // full state comes from a checkpoint, as when the delivery itself does not fit.
  for (auto it = fetched.rbegin(); it != fetched.rend(); ++it) {
    const std::vector<ImportOutcome> got = import({it->Event});
    if (got.size() != 1 || got[0] == ImportOutcome::kLocalStateUnavailable) {
      return fail(ErrDurableGapRecoveryPending);
    }
    if (got[0] != ImportOutcome::kApplied && got[0] != ImportOutcome::kAlreadyPresent) {
      return checkpoint(wanted);
    }
  }
  std::vector<ImportOutcome> again = import(delivery.Events);
  if (again.size() != n || !UsableOutcome(again[index])) return checkpoint(wanted);
  if (base::Error err = spool->Resolve(key, delivery.DeliveryID)) return fail(err);
  return {std::move(again), {}};
}

}  // namespace torvelin::remote::inbound
